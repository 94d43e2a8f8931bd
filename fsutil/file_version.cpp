// File version query and version texts.
#include "fsutil/file_version.h"

#include "platform/owned_handle.h"
#include "platform/system_library.h"

#include <climits>
#include <cwchar>
#include <memory>
#include <string>

namespace quastor {

namespace {

// These types must match the system's signatures and calling convention, as the looked-up
// addresses are called through them.
typedef DWORD(WINAPI* PfnGetFileVersionInfoSizeW)(LPCWSTR, LPDWORD);
typedef BOOL(WINAPI* PfnGetFileVersionInfoW)(LPCWSTR, DWORD, DWORD, LPVOID);
typedef BOOL(WINAPI* PfnVerQueryValueW)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

// The address of a function looked up by name, as the pointer type it has.
template <typename Pfn>
Pfn LookUp(HMODULE hModule, const char* szName) {
  FARPROC pfn = GetProcAddress(hModule, szName);
  // The step through a plain function pointer type avoids compiler warnings about casting between
  // unlike signatures.
  return reinterpret_cast<Pfn>(reinterpret_cast<void (*)()>(pfn));
}

}  // namespace

BOOL GetFileVersion(const wchar_t* tszPath, std::uint64_t* pu64FileVersion, std::uint64_t* pu64FileDate) {
  // From the system folder only: a "version.dll" planted beside the program
  // or in the current directory is never loaded.
  OwnedModule versionDll(LoadSystemLibrary(L"version.dll"));
  if (!versionDll) return FALSE;
  HMODULE hVersionDll = versionDll.Get();

  PfnGetFileVersionInfoW pfnGetFileVersionInfoW = LookUp<PfnGetFileVersionInfoW>(hVersionDll, "GetFileVersionInfoW");
  PfnGetFileVersionInfoSizeW pfnGetFileVersionInfoSizeW =
      LookUp<PfnGetFileVersionInfoSizeW>(hVersionDll, "GetFileVersionInfoSizeW");
  PfnVerQueryValueW pfnVerQueryValueW = LookUp<PfnVerQueryValueW>(hVersionDll, "VerQueryValueW");
  // The pointers are valid only while versionDll holds the library, so they stay local to this
  // call.
  if (!pfnGetFileVersionInfoW || !pfnGetFileVersionInfoSizeW || !pfnVerQueryValueW) return FALSE;

  DWORD dwHandle = 0;
  DWORD dwVersionInfoSize = pfnGetFileVersionInfoSizeW(tszPath, &dwHandle);
  if (dwVersionInfoSize == 0) return FALSE;
  if (!pu64FileVersion && !pu64FileDate) return TRUE;

  // Cleared before the steps that can still fail, so a failure from here on leaves 0 and no stale
  // value.
  if (pu64FileVersion) *pu64FileVersion = 0;
  if (pu64FileDate) *pu64FileDate = 0;

  std::unique_ptr<BYTE[]> pVersionData(new BYTE[dwVersionInfoSize]);
  if (!pfnGetFileVersionInfoW(tszPath, dwHandle, dwVersionInfoSize, pVersionData.get())) return FALSE;

  VS_FIXEDFILEINFO* pstVersion = nullptr;
  UINT cbVersion = 0;
  // The backslash asks for the root block, the fixed information. The pointer received leads into
  // pVersionData, so it is read before that buffer goes.
  if (!pfnVerQueryValueW(pVersionData.get(), L"\\", reinterpret_cast<LPVOID*>(&pstVersion), &cbVersion) ||
      !pstVersion) {
    return FALSE;
  }

  if (pu64FileVersion) {
    *pu64FileVersion = (static_cast<std::uint64_t>(pstVersion->dwFileVersionMS) << 32) | pstVersion->dwFileVersionLS;
  }
  if (pu64FileDate) {
    *pu64FileDate = (static_cast<std::uint64_t>(pstVersion->dwFileDateMS) << 32) | pstVersion->dwFileDateLS;
  }
  return TRUE;
}

BOOL ParseVersionText(wchar_t* tszText, std::uint64_t* pu64Version) {
  if (!tszText || !pu64Version) return FALSE;
  *pu64Version = 0;
  // Counts down from the most significant field, so "1.2" gives 0x0001000200000000. The tokenizer
  // skips empty parts: "1..2" reads the same as "1.2".
  int nPart = 3;
  wchar_t* tszLast = nullptr;
  for (wchar_t* tszPart = TokenizeText(tszText, L".,", &tszLast); tszPart;
       tszPart = TokenizeText(nullptr, L".,", &tszLast)) {
    if (nPart < 0) continue;
    // Going through an unsigned type makes the cut to 16 bits well defined for negative values
    // too: 65537 gives 1 and -1 gives 65535.
    std::uint16_t wField = static_cast<std::uint16_t>(static_cast<std::uint32_t>(TextToLong(tszPart)) & 0xFFFFu);
    *pu64Version |= static_cast<std::uint64_t>(wField) << (16 * nPart);
    --nPart;
  }
  return TRUE;
}

BOOL ParseVersionTextHighLow(wchar_t* tszText, DWORD* pdwVersionHigh, DWORD* pdwVersionLow) {
  std::uint64_t u64Version = 0;
  if (!ParseVersionText(tszText, &u64Version)) return FALSE;
  if (pdwVersionHigh) *pdwVersionHigh = static_cast<DWORD>(u64Version >> 32);
  if (pdwVersionLow) *pdwVersionLow = static_cast<DWORD>(u64Version & 0xFFFFFFFFu);
  return TRUE;
}

std::wstring VersionText(std::uint64_t u64Version) {
  std::wstring str;
  for (int nPart = 3; nPart >= 0; --nPart) {
    str += std::to_wstring((u64Version >> (16 * nPart)) & 0xFFFFu);
    if (nPart) str += L'.';
  }
  return str;
}

wchar_t* TokenizeText(wchar_t* tszText, const wchar_t* tszDelimiters, wchar_t** ptszLast) {
  // The position is kept in the caller's pointer, not in the runtime, so separate texts can be
  // split at the same time.
  return wcstok_s(tszText, tszDelimiters, ptszLast);
}

std::int32_t TextToLong(const wchar_t* tszText) {
  if (!tszText) return 0;
  // long is 64 bits wide on some platforms and 32 on others: clamp to 32 bits
  // so that every build gives the same answer.
  long long nValue = std::wcstol(tszText, nullptr, 10);
  // With a 64-bit long, 3000000000 arrives whole and is cut to 2147483647 here; with a 32-bit
  // long, wcstol has already clamped it.
  if (nValue > INT32_MAX) return INT32_MAX;
  if (nValue < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(nValue);
}

}  // namespace quastor
