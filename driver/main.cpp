// The program's entry point.
#include "driver/entry.h"

namespace {

void PauseWithSleep(DWORD dwMilliseconds) { Sleep(dwMilliseconds); }

// Restricts every later library load of the process (by the message box, the
// shell or the library) to the system folder, so that nothing is loaded from
// the folder an updater downloaded us into. Looked up at run time: Windows 7
// has the call only with its security update.
void LoadLibrariesFromSystemFolderOnly() {
#ifdef _WIN32
  HMODULE hKernel = GetModuleHandleW(L"kernel32.dll");
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  auto pfnSetDefaultDllDirectories =
      hKernel ? reinterpret_cast<SetDefaultDllDirectoriesFunction>(
                    reinterpret_cast<void*>(GetProcAddress(hKernel, "SetDefaultDllDirectories")))
              : nullptr;
  if (pfnSetDefaultDllDirectories) pfnSetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif
}

}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
  LoadLibrariesFromSystemFolderOnly();
  if (argc == 2) {
    std::wstring strInformation = quastor::InformationText(argv[1]);
    if (!strInformation.empty()) {
      quastor::PrintToCaller(strInformation);
      return quastor::kExitDone;
    }
  }
  return quastor::RunGuarded(argc, argv, quastor::RunQuastor, PauseWithSleep);
}
