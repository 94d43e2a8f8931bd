#include "platform/system_library.h"

#include <string>

namespace quastor {

HMODULE LoadSystemLibrary(LPCWSTR tszName) {
  HMODULE hModule = LoadLibraryExW(tszName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
#ifdef _WIN32
  if (hModule || GetLastError() != ERROR_INVALID_PARAMETER) return hModule;
  wchar_t tszSystem[MAX_PATH] = {};
  UINT cch = GetSystemDirectoryW(tszSystem, MAX_PATH);
  if (cch == 0 || cch >= MAX_PATH) return nullptr;
  std::wstring pathLibrary(tszSystem, cch);
  if (pathLibrary.back() != L'\\') pathLibrary += L'\\';
  pathLibrary += tszName;
  // A full path is not searched for; its own imports are searched for from
  // the system folder first.
  hModule = LoadLibraryExW(pathLibrary.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
#endif
  return hModule;
}

}  // namespace quastor
