// Network path conversion.
#include "fsutil/network_path.h"

#include "fsutil/paths.h"
#include "platform/owned_handle.h"
#include "platform/wide_text.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>

namespace quastor {

namespace {

const DWORD kEnumBufferSize = 0x4000;  // bytes of the enumeration buffer

wchar_t FoldAsciiCase(wchar_t ch) { return (ch >= L'A' && ch <= L'Z') ? static_cast<wchar_t>(ch - L'A' + L'a') : ch; }

// Whether the connection to `tszRemoteName` serves `tszPath`: the path begins
// with the remote name (letters A to Z in either case) and the match ends at
// a separator or at the end of the path, so that \\host\sh never serves
// \\host\share. `ptszRest` receives what follows the name and its separator.
bool ServesPath(const wchar_t* tszRemoteName, const wchar_t* tszPath, const wchar_t** ptszRest) {
  if (!tszRemoteName || !*tszRemoteName) return false;
  size_t cch = 0;
  for (; tszRemoteName[cch]; ++cch) {
    if (!tszPath[cch] || FoldAsciiCase(tszPath[cch]) != FoldAsciiCase(tszRemoteName[cch])) return false;
  }
  if (IsSeparatorChar(tszPath[cch])) {
    *ptszRest = tszPath + cch + 1;
    return true;
  }
  if (tszPath[cch] == 0 || IsSeparatorChar(tszRemoteName[cch - 1])) {
    *ptszRest = tszPath + cch;
    return true;
  }
  return false;
}

}  // namespace

int FormatToBuffer(wchar_t* tszBuffer, size_t cchBuffer, const wchar_t* tszFormat, ...) {
  va_list args;
  va_start(args, tszFormat);
  int cch = FormatIntoV(tszBuffer, cchBuffer, tszFormat, args);
  va_end(args);
  return cch;
}

BOOL ConvertUNCPathToLocal(const wchar_t* tszPath, wchar_t* tszLocalPath, size_t cchLocalPath) {
  if (!IsUNCPath(tszPath)) {
    CopyText(tszLocalPath, cchLocalPath, tszPath);
    return FALSE;
  }

  wchar_t tszUNCHostName[MAX_PATH];
  wchar_t tszUNCSubPath[MAX_PATH];
  std::memset(tszUNCHostName, 0, sizeof(tszUNCHostName));
  std::memset(tszUNCSubPath, 0, sizeof(tszUNCSubPath));
  if (SplitUNCPath(tszPath, tszUNCHostName, MAX_PATH, tszUNCSubPath, MAX_PATH) != 1) return FALSE;

  DWORD dwBufferSize = kEnumBufferSize;
  HANDLE hOpened = nullptr;
  if (WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &hOpened) != NO_ERROR) return FALSE;
  OwnedNetworkEnum hEnum(hOpened);
  OwnedGlobalMemory buffer(GlobalAlloc(GPTR, kEnumBufferSize));
  if (!buffer) return FALSE;
  LPNETRESOURCEW pNetResources = static_cast<LPNETRESOURCEW>(buffer.Get());

  DWORD dwEntries = 0xFFFFFFFF;
  DWORD dwResult = NO_ERROR;
  BOOL bFound = FALSE;
  BOOL bFailed = FALSE;
  do {
    std::memset(pNetResources, 0, kEnumBufferSize);
    // The system raises the size when not even one record fits; the buffer
    // is never described as larger than it is.
    dwBufferSize = kEnumBufferSize;
    dwResult = WNetEnumResourceW(hEnum.Get(), &dwEntries, pNetResources, &dwBufferSize);
    if (dwResult == ERROR_NO_MORE_ITEMS) break;
    if (dwResult != NO_ERROR) {
      bFailed = TRUE;
      break;
    }
    // Nothing delivered would leave nothing to ask for next time.
    if (dwEntries == 0) break;
    const DWORD cFit = kEnumBufferSize / sizeof(NETRESOURCEW);
    for (DWORD i = 0; i < dwEntries && i < cFit && !bFound; ++i) {
      const NETRESOURCEW& stResource = pNetResources[i];
      const wchar_t* tszRest = nullptr;
      if (!ServesPath(stResource.lpRemoteName, tszPath, &tszRest)) continue;
      if (stResource.lpLocalName && *stResource.lpLocalName) {
        FormatToBuffer(tszLocalPath, cchLocalPath, L"%s\\%s", stResource.lpLocalName, tszRest);
      } else {
        CopyText(tszLocalPath, cchLocalPath, tszPath);
      }
      bFound = TRUE;
    }
  } while (!bFound);

  if (!bFound && !bFailed) {
    if (IsDotEntry(tszUNCHostName)) {
      FormatToBuffer(tszLocalPath, cchLocalPath, L"%s\\%s", tszUNCHostName, tszUNCSubPath);
    } else {
      FormatToBuffer(tszLocalPath, cchLocalPath, L"%s:\\%s", tszUNCHostName, tszUNCSubPath);
    }
  }

  return bFailed ? FALSE : TRUE;
}

}  // namespace quastor
