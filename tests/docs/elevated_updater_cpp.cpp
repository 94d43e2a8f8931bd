// The C++ elevation example of docs/integration.md as the body of the
// application's function: 0 once the updater it starts has run.
#include <windows.h>
#include <shellapi.h>

int wmain() {
#include "elevated-updater-cpp.cpp"
  return GetFileAttributesW(L"C:\\ProgramData\\App\\updater.exe.ran") != INVALID_FILE_ATTRIBUTES ? 0 : 1;
}
