// Libraries of the system folder, loaded by name at run time.
#pragma once

#include "platform/system.h"

namespace quastor {

// Loads `tszName` ("user32.dll") from the system folder only, never from the
// program's folder or the current one: LoadLibraryExW with
// LOAD_LIBRARY_SEARCH_SYSTEM32, or, where Windows refuses that flag (Windows 7
// without its security update KB2533623), the full path in the system folder.
// Null with the loader's error when it cannot be loaded. POSIX: the
// stand-in's LoadLibraryExW ("version.dll" and "bcrypt.dll").
HMODULE LoadSystemLibrary(LPCWSTR tszName);

// The procedure `szName` of `hModule` as a `Function` pointer; null when the
// module has none (or is null).
template <typename Function>
Function ProcedureOf(HMODULE hModule, const char* szName) {
  return hModule ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(hModule, szName))) : nullptr;
}

}  // namespace quastor
