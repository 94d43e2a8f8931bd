/*
 * Turns a caller's path into one that file calls accept at any length. FileCallPath first makes
 * the path absolute and normalised, then ExtendedFrom adds a prefix if the result is long enough
 * and has a drive or network form. That order matters, because the system takes a prefixed path
 * literally and would no longer resolve ".." or forward slashes in it.
 */
#include "guards/long_path.h"

namespace quastor {

namespace {

const wchar_t kLocalPrefix[] = L"\\\\?\\";
const wchar_t kUncPrefix[] = L"\\\\?\\UNC\\";

bool IsDriveLetter(wchar_t ch) { return (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z'); }

}  // namespace

namespace {

// ExtendedLengthPath with the prefix from `cchLimit` characters on.
std::wstring ExtendedFrom(const std::wstring& pathFull, size_t cchLimit) {
  // With MAX_PATH at 260, a file path of 259 characters stays as it is and one of 260 goes on; for
  // a folder the limit is 248.
  if (pathFull.size() < cchLimit) return pathFull;
  // "\\?\..." and "\\.\..." are already device-namespace paths.
  if (pathFull.size() >= 4 && pathFull[0] == L'\\' && pathFull[1] == L'\\' && (pathFull[2] == L'?' || pathFull[2] == L'.') &&
      pathFull[3] == L'\\')
    return pathFull;
  if (pathFull.size() >= 3 && IsDriveLetter(pathFull[0]) && pathFull[1] == L':' && pathFull[2] == L'\\')
    return kLocalPrefix + pathFull;
  // "\\server\share...": a server name follows the two backslashes.
  if (pathFull.size() >= 3 && pathFull[0] == L'\\' && pathFull[1] == L'\\' && pathFull[2] != L'\\')
    return kUncPrefix + pathFull.substr(2);
  return pathFull;
}

}  // namespace

std::wstring ExtendedLengthPath(const std::wstring& pathFull) { return ExtendedFrom(pathFull, MAX_PATH); }

std::wstring ExtendedLengthFolderPath(const std::wstring& pathFull) { return ExtendedFrom(pathFull, MAX_PATH - 12); }

std::wstring FileCallPath(const std::wstring& path) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::wstring();
  }
#ifdef _WIN32
  if (path.compare(0, 4, kLocalPrefix) == 0) return path;
  std::wstring pathFull(MAX_PATH, L'\0');
  for (;;) {
    DWORD cch = GetFullPathNameW(path.c_str(), static_cast<DWORD>(pathFull.size()), &pathFull[0], nullptr);
    if (cch == 0) return std::wstring();
    if (cch < pathFull.size()) {
      pathFull.resize(cch);
      break;
    }
    pathFull.assign(cch, L'\0');  // cch is the size needed, terminator included
  }
  return ExtendedLengthPath(pathFull);
#else
  return path;
#endif
}

}  // namespace quastor
