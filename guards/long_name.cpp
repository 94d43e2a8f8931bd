/*
 * Swaps a short alias at the end of a path for the name the system's long-name lookup reports. The
 * path is split after its last separator, its file-call form goes to the lookup, and only the last
 * element of the answer is joined back on. A failure at any step returns the path as given, so it
 * looks the same as a name that needed no change.
 */
#include "guards/long_name.h"

#include "guards/long_path.h"

#include <cwctype>

namespace quastor {

namespace {

bool IsSeparator(wchar_t ch) {
#ifdef _WIN32
  return ch == L'\\' || ch == L'/';
#else
  return ch == L'/';
#endif
}

// Where the last element of `path` starts.
size_t LastElementStart(const std::wstring& path) {
  size_t n = path.size();
  while (n > 0 && !IsSeparator(path[n - 1])) --n;
#ifdef _WIN32
  // Without a separator the drive prefix still belongs to the folder part: "C:name" splits into
  // "C:" and "name".
  if (n == 0 && path.size() >= 2 && path[1] == L':') n = 2;  // "C:name"
#endif
  return n;
}

bool EqualIgnoringCase(const std::wstring& strA, const std::wstring& strB) {
  if (strA.size() != strB.size()) return false;
  for (size_t i = 0; i < strA.size(); ++i)
    if (std::towupper(strA[i]) != std::towupper(strB[i])) return false;
  return true;
}

}  // namespace

DWORD WINAPI SystemLongPathName(LPCWSTR tszShortPath, LPWSTR tszLongPath, DWORD cchBuffer) {
#ifdef _WIN32
  return GetLongPathNameW(tszShortPath, tszLongPath, cchBuffer);
#else
  (void)tszShortPath;
  (void)tszLongPath;
  (void)cchBuffer;
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
#endif
}

std::wstring ExpandShortFileName(const std::wstring& path, LongPathNameFunction pfnLongPathName) {
  size_t nName = LastElementStart(path);
  std::wstring strName = path.substr(nName);
  if (strName.empty() || strName == L"." || strName == L"..") return path;

  std::wstring pathCall = FileCallPath(path);
  if (pathCall.empty()) return path;
  std::wstring strLong(MAX_PATH, L'\0');
  for (int nTries = 0;; ++nTries) {
    DWORD cch = pfnLongPathName(pathCall.c_str(), &strLong[0], static_cast<DWORD>(strLong.size()));
    if (cch == 0) return path;  // no such file, or no answer
    // A count below the buffer size is the name's length without its terminator; otherwise it is
    // the size needed. An answer of 300 for 260 characters grows the buffer to 300, and the next
    // call then returns 299.
    if (cch < strLong.size()) {
      strLong.resize(cch);
      break;
    }
    if (nTries == 2) return path;  // the name keeps changing under us
    strLong.assign(cch, L'\0');    // cch is the size needed, terminator included
  }
  std::wstring strLongName = strLong.substr(LastElementStart(strLong));
  if (strLongName.empty() || EqualIgnoringCase(strLongName, strName)) return path;
  return path.substr(0, nName) + strLongName;
}

}  // namespace quastor
