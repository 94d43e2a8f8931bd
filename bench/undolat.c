/* Times the health check's undo: runs quastor, whose follow-up is this
 * program in its child mode (it notes the time and exits with 1 at once),
 * and measures, in microseconds, from the follow-up's exit to the moment the
 * old file's name comes back in FOLDER (the undo's move back), seen through
 * inotify.
 *
 *   undolat FOLDER NAME STAMP QUASTOR [ARG...]  prints "MICROSECONDS", or
 *                                               "none" without a move back
 *   undolat --child STAMP                       the follow-up: notes the time
 *                                               in STAMP unless it exists
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long NowMicroseconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--child") == 0) {
    /* Only the first start, the watched one, notes its exit: the old
     * version started again after the undo finds the file there. */
    int fdStamp = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fdStamp >= 0) {
      char sz[32];
      int cch = snprintf(sz, sizeof sz, "%lld\n", NowMicroseconds());
      if (write(fdStamp, sz, (size_t)cch) != cch) return 2;
      close(fdStamp);
    }
    return 1;
  }
  if (argc < 5) return 2;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, argv[1], IN_MOVED_TO) < 0) return 2;
  unlink(argv[3]);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[4], argv + 4);
    _exit(127);
  }
  /* Every arrival of NAME, timed as it is read: the placing, then the move back. */
  long long arrArrivals[16];
  int nArrivals = 0;
  int nStatus = 0;
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    poll(&pfd, 1, 5);
    char buffer[8192] __attribute__((aligned(__alignof__(struct inotify_event))));
    ssize_t cb = read(fd, buffer, sizeof buffer);
    long long now = NowMicroseconds();
    for (char* p = buffer; cb > 0 && p < buffer + cb;) {
      struct inotify_event* pEvent = (struct inotify_event*)p;
      if (pEvent->len && strcmp(pEvent->name, argv[2]) == 0 && nArrivals < 16) arrArrivals[nArrivals++] = now;
      p += sizeof(struct inotify_event) + pEvent->len;
    }
    if (waitpid(pid, &nStatus, WNOHANG) == pid) break;
  }
  long long exitAt = 0;
  FILE* f = fopen(argv[3], "r");
  if (!f || fscanf(f, "%lld", &exitAt) != 1) {
    puts("none");
    return 0;
  }
  fclose(f);
  for (int i = 0; i < nArrivals; ++i) {
    if (arrArrivals[i] >= exitAt) {
      printf("%lld\n", arrArrivals[i] - exitAt);
      return 0;
    }
  }
  puts("none");
  return 0;
}
