/*
 * Finds out whether the process runs where a user can see a message box. QueryWindowStationFlags
 * fetches the flags through functions looked up at run time, and CanShowBox turns them into yes or
 * no, with "not known" as no. The query is a parameter, so a caller can supply another answer.
 */
#include "platform/window_station.h"

#include "platform/system_library.h"

namespace quastor {

namespace {

const DWORD kVisible = 0x0001;  // WSF_VISIBLE

}  // namespace

WindowStationFlags QueryWindowStationFlags() {
#ifdef _WIN32
  using GetProcessWindowStationFunction = HWINSTA(WINAPI*)();
  using GetUserObjectInformationFunction = BOOL(WINAPI*)(HANDLE, int, PVOID, DWORD, LPDWORD);
  // Kept loaded, as the message box that follows needs the same library.
  static HMODULE s_hUser = LoadSystemLibrary(L"user32.dll");
  // Starts as "not known", which the early returns below hand back.
  WindowStationFlags stAnswer = {false, 0};
  // The static is set once, so a failed load is not tried again.
  if (!s_hUser) return stAnswer;
  auto pfnGetStation = reinterpret_cast<GetProcessWindowStationFunction>(
      reinterpret_cast<void*>(GetProcAddress(s_hUser, "GetProcessWindowStation")));
  auto pfnGetInformation = reinterpret_cast<GetUserObjectInformationFunction>(
      reinterpret_cast<void*>(GetProcAddress(s_hUser, "GetUserObjectInformationW")));
  if (!pfnGetStation || !pfnGetInformation) return stAnswer;
  HWINSTA hStation = pfnGetStation();  // not to be closed
  if (!hStation) return stAnswer;
  USEROBJECTFLAGS stFlags = {};
  DWORD cbNeeded = 0;
  if (!pfnGetInformation(hStation, UOI_FLAGS, &stFlags, sizeof stFlags, &cbNeeded)) return stAnswer;
  stAnswer.bKnown = true;
  stAnswer.dwFlags = stFlags.dwFlags;
  return stAnswer;
#else
  return WindowStationFlags{true, kVisible};
#endif
}

bool CanShowBox(WindowStationFlags (*pfnQuery)()) {
  WindowStationFlags stAnswer = pfnQuery();
  return stAnswer.bKnown && (stAnswer.dwFlags & kVisible) != 0;
}

}  // namespace quastor
