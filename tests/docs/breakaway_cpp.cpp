// The C++ job example of docs/integration.md, given the command line of
// "quastor.exe --version": the exit code of the program it started.
#include <windows.h>

#include <string>

int wmain() {
  std::wstring cmd = L"\"C:\\App\\quastor.exe\" --version";
  STARTUPINFOW si = {sizeof si};
  PROCESS_INFORMATION pi = {};
#include "breakaway-cpp.cpp"
  if (!bStarted) return 100;
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD dwExit = 101;
  GetExitCodeProcess(pi.hProcess, &dwExit);
  return static_cast<int>(dwExit);
}
