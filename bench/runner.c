/* Times one run of a program, process start included: the wall time from
 * just before fork to the end of wait, in microseconds, then its exit code.
 * The program's output goes to /dev/null so that no terminal slows it.
 *
 *   runner PROGRAM [ARG...]      prints "MICROSECONDS EXITCODE"
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long NowMicroseconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  long long llStart = NowMicroseconds();
  pid_t pid = fork();
  if (pid < 0) return perror("fork"), 2;
  if (pid == 0) {
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int nStatus = 0;
  if (waitpid(pid, &nStatus, 0) != pid) return perror("waitpid"), 2;
  long long llEnd = NowMicroseconds();
  printf("%lld %d\n", llEnd - llStart, WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus));
  return 0;
}
