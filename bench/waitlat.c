/* Times the waitpid wait: runs CALLER (which starts quastor with waitpid:<its
 * own id> and exits a little later) and measures, in microseconds, from the
 * moment the caller has exited to the moment NAME is renamed away in FOLDER
 * (the start of quastor's move), seen through inotify. Then waits until the
 * moved-aside file is deleted, the end of the replacement.
 *
 *   waitlat FOLDER NAME CALLER [ARG...]   prints "MICROSECONDS", or "early"
 *                                         when the move came before the exit
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long NowMicroseconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* Reads the pending events; returns the mask bits seen for `szName`. */
static unsigned ReadEvents(int fd, const char* szName, const char* szTempName) {
  char buffer[8192] __attribute__((aligned(__alignof__(struct inotify_event))));
  unsigned uSeen = 0;
  ssize_t cb = read(fd, buffer, sizeof buffer);
  for (char* p = buffer; cb > 0 && p < buffer + cb;) {
    struct inotify_event* pEvent = (struct inotify_event*)p;
    if (pEvent->len && (pEvent->mask & IN_MOVED_FROM) && strcmp(pEvent->name, szName) == 0) uSeen |= IN_MOVED_FROM;
    if (pEvent->len && (pEvent->mask & IN_DELETE) && strcmp(pEvent->name, szTempName) == 0) uSeen |= IN_DELETE;
    p += sizeof(struct inotify_event) + pEvent->len;
  }
  return uSeen;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  char szTempName[4096];
  snprintf(szTempName, sizeof szTempName, "__quastor_temp__%s", argv[2]);
  int fdNotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fdNotify < 0 || inotify_add_watch(fdNotify, argv[1], IN_MOVED_FROM | IN_DELETE) < 0) return perror("inotify"), 2;
  pid_t pid = fork();
  if (pid < 0) return perror("fork"), 2;
  if (pid == 0) {
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) dup2(fd, 0), dup2(fd, 1), dup2(fd, 2);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int fdCaller = (int)syscall(SYS_pidfd_open, pid, 0);
  if (fdCaller < 0) return perror("pidfd_open"), 2;
  unsigned uSeen = 0;
  long long llExit = 0, llMove = 0;
  long long llDeadline = NowMicroseconds() + 180 * 1000000LL;
  while (!(uSeen & IN_DELETE) && NowMicroseconds() < llDeadline) {
    struct pollfd arrPoll[2] = {{fdNotify, POLLIN, 0}, {fdCaller, POLLIN, 0}};
    int n = poll(arrPoll, llExit ? 1 : 2, 1000);
    long long llNow = NowMicroseconds();
    if (n <= 0) continue;
    if (!llExit && (arrPoll[1].revents & POLLIN)) {
      llExit = llNow;
      waitpid(pid, NULL, 0);
    }
    if (arrPoll[0].revents & POLLIN) {
      unsigned u = ReadEvents(fdNotify, argv[2], szTempName);
      if ((u & IN_MOVED_FROM) && !llMove) {
        if (!llExit) return puts("early"), 1;
        llMove = llNow;
      }
      uSeen |= u;
    }
  }
  if (!llExit || !llMove) return fprintf(stderr, "no exit or no move seen\n"), 2;
  printf("%lld\n", llMove - llExit);
  return 0;
}
