/* The updater of the waitpid benchmark: starts PROGRAM with its arguments and
 * "waitpid:<our own process id>" without waiting for it, sleeps, then exits.
 * Built natively and, for the Windows program under Wine, with mingw-w64.
 *
 *   caller MILLISECONDS PROGRAM [ARG...]
 */
#ifdef _WIN32
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  /* Each argument in double quotes; the benchmark's paths hold no quote. */
  size_t cch = 64;
  for (int i = 2; i < argc; ++i) cch += wcslen(argv[i]) + 3;
  wchar_t* tszCommand = calloc(cch, sizeof(wchar_t));
  if (!tszCommand) return 2;
  for (int i = 2; i < argc; ++i) {
    wcscat(tszCommand, L"\"");
    wcscat(tszCommand, argv[i]);
    wcscat(tszCommand, L"\" ");
  }
  swprintf(tszCommand + wcslen(tszCommand), cch - wcslen(tszCommand), L"waitpid:%lu",
           (unsigned long)GetCurrentProcessId());
  STARTUPINFOW stStartup = {sizeof stStartup};
  PROCESS_INFORMATION stProcess;
  if (!CreateProcessW(NULL, tszCommand, NULL, NULL, FALSE, 0, NULL, NULL, &stStartup, &stProcess)) return 3;
  CloseHandle(stProcess.hThread);
  CloseHandle(stProcess.hProcess);
  Sleep((DWORD)wcstoul(argv[1], NULL, 10));
  return 0;
}
#else
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  char szWait[32];
  snprintf(szWait, sizeof szWait, "waitpid:%d", (int)getpid());
  char** arrArgv = calloc((size_t)argc, sizeof(char*));
  if (!arrArgv) return 2;
  for (int i = 2; i < argc; ++i) arrArgv[i - 2] = argv[i];
  arrArgv[argc - 2] = szWait;
  pid_t pid = fork();
  if (pid < 0) return 3;
  if (pid == 0) {
    execv(arrArgv[0], arrArgv);
    _exit(127);
  }
  long nMilliseconds = strtol(argv[1], NULL, 10);
  struct timespec ts = {nMilliseconds / 1000, (nMilliseconds % 1000) * 1000000L};
  nanosleep(&ts, NULL);
  return 0;
}
#endif
