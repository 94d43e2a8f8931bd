/*
 * Tests names, splits network paths, builds search patterns, and creates or removes directories.
 * The rules common to both character widths are templates in the unnamed namespace, so a wide
 * function and its A form cannot drift apart. The pattern operations fit together in a directory
 * walk: AppendWildcard starts from a directory, MakeChildPattern goes one level down, and
 * StripWildcard leads back to the directory. They build on CopyText and AppendText and stop as
 * soon as a needed one reports failure. The code keeps no variables between calls; the current
 * directory it reads and changes belongs to the whole process.
 */
#include "fsutil/paths.h"

#include "platform/shell_ui.h"
#include "platform/wide_text.h"

#include <cwchar>
#include <cstring>
#include <memory>

namespace quastor {

namespace {

template <typename Char>
bool IsDot(Char ch) {
  return ch == static_cast<Char>('.');
}

template <typename Char>
bool IsSeparator(Char ch) {
  return ch == static_cast<Char>('\\') || ch == static_cast<Char>('/');
}

// Each test guards the next read: element 1 is read only after a dot in element 0, and element 2
// only after two dots. So "" and "a" end at the first line, and ".a" at the third.
template <typename Char>
int IsDotEntryOf(const Char* tszName) {
  if (!IsDot(tszName[0])) return 0;
  if (tszName[1] == 0) return 1;
  if (!IsDot(tszName[1])) return 0;
  return tszName[2] == 0 ? 1 : 0;
}

template <typename Char>
int IsUNCPathOf(const Char* tszPath) {
  if (!IsSeparator(tszPath[0])) return 0;
  // Comparing with the first character, not with the separator set, refuses mixed starts such as
  // "\/host". When the path is one separator long, this reads its terminator, which differs.
  return tszPath[1] == tszPath[0] ? 1 : 0;
}

template <typename Char>
size_t LengthOf(const Char* tsz) {
  size_t cch = 0;
  while (tsz[cch] != 0) ++cch;
  return cch;
}

// Copies the first `cchText` characters of `tszText` and a terminator; the
// caller has made sure that they fit.
template <typename Char>
void CopyCounted(Char* tszTarget, const Char* tszText, size_t cchText) {
  for (size_t i = 0; i < cchText; ++i) tszTarget[i] = tszText[i];
  tszTarget[cchText] = 0;
}

// With "\\srv\share\a" the host part is "srv" (3 characters) and the rest "share\a" (7), so the
// buffers need at least 4 and 8. An empty part is accepted: "\\srv\" splits into "srv" and "".
template <typename Char>
int SplitUNCPathOf(const Char* tszPath, Char* tszHost, size_t cchHost, Char* tszRest, size_t cchRest) {
  if (!IsUNCPathOf(tszPath)) return 0;
  const Char* pHost = tszPath + 2;
  const Char* pSeparator = pHost;
  while (*pSeparator != 0 && !IsSeparator(*pSeparator)) ++pSeparator;
  // The scan stopped at the terminator, so there is no rest to point at; stepping one further
  // would leave the string.
  if (*pSeparator == 0) return 0;
  size_t cchHostPart = static_cast<size_t>(pSeparator - pHost);
  const Char* pRest = pSeparator + 1;
  size_t cchRestPart = LengthOf(pRest);
  // Either part that does not fit fails the whole split before anything is written.
  if (tszHost && cchHostPart >= cchHost) return 0;
  if (tszRest && cchRestPart >= cchRest) return 0;
  if (tszHost) CopyCounted(tszHost, pHost, cchHostPart);
  if (tszRest) CopyCounted(tszRest, pRest, cchRestPart);
  return 1;
}

// Makes a buffer of at least one character the empty string.
void MakeEmpty(wchar_t* tszBuffer, size_t cchBuffer) {
  if (tszBuffer && cchBuffer > 0) tszBuffer[0] = 0;
}

}  // namespace

int IsDotChar(wchar_t ch) { return IsDot(ch) ? 1 : 0; }
int IsDotCharA(char ch) { return IsDot(ch) ? 1 : 0; }
int IsSeparatorChar(wchar_t ch) { return IsSeparator(ch) ? 1 : 0; }
int IsSeparatorCharA(char ch) { return IsSeparator(ch) ? 1 : 0; }
int IsNullChar(wchar_t ch) { return ch == 0 ? 1 : 0; }
int IsNullCharA(char ch) { return ch == 0 ? 1 : 0; }
int IsAsteriskChar(wchar_t ch) { return ch == L'*' ? 1 : 0; }

int IsDotEntry(const wchar_t* tszName) { return IsDotEntryOf(tszName); }
int IsDotEntryA(const char* szName) { return IsDotEntryOf(szName); }

// Accepts ".", "..", ".\" and "..\" (or with a slash) by the same stepwise reads as IsDotEntryOf.
// A second separator, as in ".\\", or a further name gives 0.
int IsDotPath(const wchar_t* tszName) {
  if (!IsDot(tszName[0])) return 0;
  if (tszName[1] == 0) return 1;
  if (IsSeparator(tszName[1])) return tszName[2] == 0 ? 1 : 0;
  if (!IsDot(tszName[1])) return 0;
  if (tszName[2] == 0) return 1;
  if (!IsSeparator(tszName[2])) return 0;
  return tszName[3] == 0 ? 1 : 0;
}

int IsUNCPath(const wchar_t* tszPath) { return IsUNCPathOf(tszPath); }
int IsUNCPathA(const char* szPath) { return IsUNCPathOf(szPath); }

int SplitUNCPath(const wchar_t* tszPath, wchar_t* tszUNCHostName, size_t cchUNCHostName, wchar_t* tszUNCSubPath,
                 size_t cchUNCSubPath) {
  return SplitUNCPathOf(tszPath, tszUNCHostName, cchUNCHostName, tszUNCSubPath, cchUNCSubPath);
}

int SplitUNCPathA(const char* szPath, char* szUNCHostName, size_t cchUNCHostName, char* szUNCSubPath,
                  size_t cchUNCSubPath) {
  return SplitUNCPathOf(szPath, szUNCHostName, cchUNCHostName, szUNCSubPath, cchUNCSubPath);
}

void AppendWildcard(wchar_t* tszPattern, size_t cchPattern, const wchar_t* tszDirectory) {
  wchar_t tszExtra[3] = {0, 0, 0};
  // A directory that does not fit leaves the empty string, never a bare wildcard.
  if (!CopyText(tszPattern, cchPattern, tszDirectory)) return;
  size_t cchDirectory = LengthOf(tszDirectory);
  // An empty directory must stay empty, because "\*" would search the root of the current drive.
  // The check also keeps the index of the last character from wrapping below zero.
  if (cchDirectory == 0) return;
  wchar_t chLast = tszDirectory[cchDirectory - 1];
  if (IsAsteriskChar(chLast)) return;
  if (IsSeparator(chLast)) {
    tszExtra[0] = L'*';
  } else {
    tszExtra[0] = L'\\';
    tszExtra[1] = L'*';
  }
  // "C:\dir" becomes "C:\dir\*" and "C:\" becomes "C:\*", so the separator is never doubled.
  AppendText(tszPattern, cchPattern, tszExtra);
}

void MakeChildPattern(wchar_t* tszPattern, size_t cchPattern, const wchar_t* tszParentPattern, const wchar_t* tszName) {
  if (!CopyText(tszPattern, cchPattern, tszParentPattern)) return;
  size_t cchParent = LengthOf(tszPattern);
  if (cchParent == 0) return;  // no parent: the empty string
  // Cuts the asterisk but keeps the separator before it, so the name can follow directly: "C:\a\*"
  // becomes "C:\a\", then "C:\a\b", then "C:\a\b\*". The last character is cut without being
  // looked at, so the parent has to be a pattern, not a plain directory.
  tszPattern[cchParent - 1] = 0;
  // Either append that does not fit leaves the empty string, and the second
  // one is then not made, so no bare wildcard is handed back.
  if (!AppendText(tszPattern, cchPattern, tszName)) return;
  AppendText(tszPattern, cchPattern, L"\\*");
}

void StripWildcard(wchar_t* tszDirectory, size_t cchDirectory, const wchar_t* tszPattern) {
  if (!CopyText(tszDirectory, cchDirectory, tszPattern)) return;
  size_t cchCopy = LengthOf(tszDirectory);
  if (cchCopy < 2) {
    MakeEmpty(tszDirectory, cchDirectory);  // too short to be a pattern
    return;
  }
  wchar_t chBeforeLast = tszDirectory[cchCopy - 2];
  // Ending the text at the second last position drops both characters: "C:\a\*" becomes "C:\a".
  // The root pattern "C:\*" becomes "C:", without its separator.
  if (IsSeparator(chBeforeLast) || IsAsteriskChar(chBeforeLast)) tszDirectory[cchCopy - 2] = 0;
}

int ChangeCurrentDirectory(const wchar_t* tszPath) { return SetCurrentDirectoryW(tszPath) ? 1 : 0; }

DWORD ReadCurrentDirectory(wchar_t* tszBuffer, DWORD cchBuffer) {
  DWORD dwResult = GetCurrentDirectoryW(cchBuffer, tszBuffer);
  // When the directory does not fit, the system does not promise usable contents, so this keeps
  // the buffer terminated. A directory that fits is not harmed, since its own terminator lies at
  // this element or before it.
  if (tszBuffer && cchBuffer > 0) tszBuffer[cchBuffer - 1] = 0;
  return dwResult;
}

int MakeDirectory(const wchar_t* tszPath) { return CreateDirectoryW(tszPath, nullptr); }

int DeleteDirectory(const wchar_t* tszPath, int bRecursive) {
  // Compares with 1, not with zero, so that a stray non-zero value cannot start a recursive
  // removal.
  if (bRecursive != 1) return RemoveDirectoryW(tszPath) ? 1 : 0;
  size_t cchPath = LengthOf(tszPath);
  std::unique_ptr<wchar_t[]> tszFrom(new wchar_t[cchPath + 2]);
  for (size_t i = 0; i < cchPath; ++i) tszFrom[i] = tszPath[i];
  tszFrom[cchPath] = 0;
  tszFrom[cchPath + 1] = 0;  // the list of one name ends in two terminators
  SHFILEOPSTRUCTW stFileOperation;
  std::memset(&stFileOperation, 0, sizeof stFileOperation);
  stFileOperation.wFunc = FO_DELETE;
  stFileOperation.pFrom = tszFrom.get();
  // Without FOF_ALLOWUNDO the shell deletes for good; the three flags suppress progress, questions
  // and error messages.
  stFileOperation.fFlags = static_cast<FILEOP_FLAGS>(FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI);
  int nResult = RunShellFileOperation(&stFileOperation);
  return nResult == 0 ? 1 : 0;
}

}  // namespace quastor
