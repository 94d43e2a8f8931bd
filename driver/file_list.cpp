#include "driver/file_list.h"

#include "fsutil/bom.h"
#include "trust/signature.h"
#include "platform/owned_handle.h"
#include "platform/wide_text.h"

#include <cwctype>
#include <set>

namespace quastor {

namespace {

// The largest list file read: ten thousand lines of two long paths each.
constexpr DWORD kMaxListBytes = 64u << 20;

// UTF-16 code units to wide text; false on a lone surrogate.
bool DecodeUtf16(const BYTE* p, size_t cb, bool bBigEndian, std::wstring& str) {
  if (cb % 2 != 0) return false;
  std::u16string units;
  units.reserve(cb / 2);
  for (size_t i = 0; i < cb; i += 2)
    units.push_back(static_cast<char16_t>(bBigEndian ? (p[i] << 8 | p[i + 1]) : (p[i] | p[i + 1] << 8)));
  return WideFromUtf16(units.data(), units.size(), str);
}

// UTF-8 to wide text as the system converts arguments: on Windows invalid
// bytes are refused; on POSIX each becomes the escape that names it, so a
// file name that is no UTF-8 can still be listed.
bool DecodeUtf8(const BYTE* p, size_t cb, std::wstring& str) {
  if (cb == 0) return true;
  if (cb > static_cast<size_t>(INT32_MAX)) return false;
  const char* sz = reinterpret_cast<const char*>(p);
  int cch = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, sz, static_cast<int>(cb), nullptr, 0);
  if (cch <= 0) return false;
  str.resize(static_cast<size_t>(cch));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, sz, static_cast<int>(cb), &str[0], cch) == cch;
}

// The form in which two old paths are compared: Windows names without case,
// as its file systems compare them.
std::wstring ComparedForm(std::wstring str) {
#ifdef _WIN32
  for (wchar_t& ch : str) ch = static_cast<wchar_t>(std::towupper(ch));
#endif
  return str;
}

// The folder part (with its last separator) and the name of `path`; a
// path without a separator is a name in the current folder.
void SplitFolderAndName(const std::wstring& path, std::wstring& strFolder, std::wstring& strName) {
#ifdef _WIN32
  size_t nSeparator = path.find_last_of(L"\\/");
#else
  size_t nSeparator = path.rfind(L'/');
#endif
  strFolder = nSeparator == std::wstring::npos ? std::wstring(L".") : path.substr(0, nSeparator + 1);
  strName = nSeparator == std::wstring::npos ? path : path.substr(nSeparator + 1);
}

// What tells the entry at `path` apart from every other: its volume and file
// index as text, or empty when it cannot be opened. A folder is the one a
// link leads to; a file named by a link is the link itself, as the run moves
// and replaces it.
std::wstring IdentityOf(const std::wstring& path, bool bFolder) {
  DWORD dwFlags = FILE_FLAG_BACKUP_SEMANTICS | (bFolder ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  OwnedHandle hEntry(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, dwFlags, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!hEntry || !GetFileInformationByHandle(hEntry.Get(), &info)) return std::wstring();
  return FormatWide(L"%08x:%08x%08x", static_cast<unsigned>(info.dwVolumeSerialNumber),
                    static_cast<unsigned>(info.nFileIndexHigh), static_cast<unsigned>(info.nFileIndexLow));
}

// The key of a name in a folder: the folder's identity (its text, compared
// as names are, when it cannot be opened) and the name as names compare.
std::wstring NameKey(const std::wstring& strFolder, const std::wstring& strName) {
  std::wstring strIdentity = IdentityOf(strFolder, true);
  std::wstring strKey = strIdentity.empty() ? L"?" + ComparedForm(strFolder) : L"#" + strIdentity;
  return strKey + L'\n' + ComparedForm(strName);
}

bool Refuse(ListError& error, unsigned nLine, const wchar_t* tszReason) {
  error.nLine = nLine;
  error.tszReason = tszReason;
  return false;
}

}  // namespace

bool CheckListIdentities(const std::vector<ListEntry>& arrEntries, const std::vector<const wchar_t*>& arrMarkers,
                         const std::vector<const wchar_t*>& arrFolderNames, ListError& error) {
  // Each line's old and new path as a name in a folder, and as a file where
  // there is one; then every name a marker makes beside an old file.
  struct Line {
    std::wstring strOldKey, strOldFile, strNewKey;
  };
  std::vector<Line> arrLines(arrEntries.size());
  std::set<std::wstring> setMadeNames, setOldKeys, setOldFiles;
  for (size_t i = 0; i < arrEntries.size(); ++i) {
    std::wstring strFolder, strName;
    SplitFolderAndName(arrEntries[i].pathOld, strFolder, strName);
    std::wstring strFolderKey = NameKey(strFolder, L"");
    arrLines[i].strOldKey = strFolderKey + ComparedForm(strName);
    arrLines[i].strOldFile = IdentityOf(arrEntries[i].pathOld, false);
    for (const wchar_t* tszMarker : arrMarkers) setMadeNames.insert(strFolderKey + ComparedForm(tszMarker + strName));
    for (const wchar_t* tszName : arrFolderNames) setMadeNames.insert(strFolderKey + ComparedForm(tszName));
    if (arrEntries[i].pathNew.empty()) continue;  // a delete has no download
    SplitFolderAndName(arrEntries[i].pathNew, strFolder, strName);
    arrLines[i].strNewKey = NameKey(strFolder, strName);
  }
  for (size_t i = 0; i < arrEntries.size(); ++i) {
    const Line& line = arrLines[i];
    bool bNamedBefore = !setOldKeys.insert(line.strOldKey).second;
    if (!line.strOldFile.empty() && !setOldFiles.insert(line.strOldFile).second) bNamedBefore = true;
    if (bNamedBefore) return Refuse(error, arrEntries[i].nLine, L"the old path names the same file as an earlier line");
  }
  for (size_t i = 0; i < arrEntries.size(); ++i) {
    const Line& line = arrLines[i];
    if (setMadeNames.count(line.strOldKey) || (!line.strNewKey.empty() && setMadeNames.count(line.strNewKey)))
      return Refuse(error, arrEntries[i].nLine, L"a path of the line is a name the run makes beside a listed file");
  }
  return true;
}

const wchar_t* ListKindName(ListKind kind) {
  switch (kind) {
    case ListKind::Add:
      return L"add";
    case ListKind::Delete:
      return L"delete";
    default:
      return L"replace";
  }
}

bool IsSha256Text(const std::wstring& str) {
  if (str.size() != 64) return false;
  for (wchar_t ch : str)
    if (!((ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'f') || (ch >= L'A' && ch <= L'F'))) return false;
  return true;
}

bool ParseFileList(const BYTE* pBytes, size_t cbBytes, std::vector<ListEntry>& arrEntries, ListError& error) {
  arrEntries.clear();
  DWORD cbMark = 0;
  BomKind kind = DetectBomKind(pBytes, cbBytes > 3 ? 3 : static_cast<DWORD>(cbBytes), &cbMark);
  std::wstring strText;
  bool bDecoded = kind == BOM_UTF16LE || kind == BOM_UTF16BE
                      ? DecodeUtf16(pBytes + cbMark, cbBytes - cbMark, kind == BOM_UTF16BE, strText)
                      : DecodeUtf8(pBytes + cbMark, cbBytes - cbMark, strText);
  if (!bDecoded) return Refuse(error, 0, L"the text is neither UTF-8 nor UTF-16 with its mark");
  if (strText.find(L'\0') != std::wstring::npos) return Refuse(error, 0, L"the text holds a zero character");

  std::set<std::wstring> setOldPaths;
  unsigned nLine = 0;
  size_t nStart = 0;
  while (nStart < strText.size()) {
    size_t nEnd = strText.find(L'\n', nStart);
    if (nEnd == std::wstring::npos) nEnd = strText.size();
    if (++nLine > kMaxListLines) return Refuse(error, nLine, L"the list has more than 10000 lines");
    std::wstring strLine = strText.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    if (!strLine.empty() && strLine.back() == L'\r') strLine.pop_back();
    if (strLine.empty() || strLine[0] == L'#') continue;
    if (strLine.find(L'\r') != std::wstring::npos) return Refuse(error, nLine, L"a CR inside the line");

    ListEntry entry;
    entry.nLine = nLine;
    std::vector<std::wstring> arrFields;
    for (size_t nField = 0;;) {
      size_t nTab = strLine.find(L'\t', nField);
      arrFields.push_back(strLine.substr(nField, nTab == std::wstring::npos ? std::wstring::npos : nTab - nField));
      if (nTab == std::wstring::npos) break;
      nField = nTab + 1;
    }
    size_t nFirstPath = 0;
    if (arrFields[0] == L"add") {
      entry.kind = ListKind::Add;
      nFirstPath = 1;
      if (arrFields.size() < 3) return Refuse(error, nLine, L"an add without its path and new path");
    } else if (arrFields[0] == L"delete") {
      entry.kind = ListKind::Delete;
      if (arrFields.size() != 2) return Refuse(error, nLine, L"a delete takes its path alone");
    } else if (arrFields.size() < 2) {
      return Refuse(error, nLine, L"no TAB between the old and the new path");
    } else if (!arrFields[0].empty() && arrFields[0].find(QUASTOR_PATH_SEPARATOR) == std::wstring::npos) {
      return Refuse(error, nLine, L"the old path has no folder, and is neither add nor delete");
    }
    if (arrFields.size() > nFirstPath + 4) return Refuse(error, nLine, L"more than four fields");
    entry.pathOld = entry.kind == ListKind::Delete ? arrFields[1] : arrFields[nFirstPath];
    if (entry.kind != ListKind::Delete) entry.pathNew = arrFields[nFirstPath + 1];
    if (entry.kind != ListKind::Delete && arrFields.size() > nFirstPath + 2) {
      entry.strSha256 = arrFields[nFirstPath + 2];
      bool bSigned = arrFields.size() == nFirstPath + 4;
      if (bSigned) {
        entry.strSignature = arrFields[nFirstPath + 3];
        EcdsaSignature signature;
        if (!ParseSignatureText(entry.strSignature, signature))
          return Refuse(error, nLine, L"the signature is not base64 of a DER ECDSA signature");
      }
      if ((!bSigned || !entry.strSha256.empty()) && !IsSha256Text(entry.strSha256))
        return Refuse(error, nLine, L"the digest is not 64 hex digits");
    }
    if (entry.pathOld.empty()) return Refuse(error, nLine, L"an empty old path");
    if (entry.pathOld.find(QUASTOR_PATH_SEPARATOR) == std::wstring::npos)
      return Refuse(error, nLine, L"the old path has no folder");
    if (entry.kind != ListKind::Delete && entry.pathNew.empty()) return Refuse(error, nLine, L"an empty new path");
    if (!setOldPaths.insert(ComparedForm(entry.pathOld)).second)
      return Refuse(error, nLine, L"the old path is named twice");
    arrEntries.push_back(entry);
  }
  if (arrEntries.empty()) return Refuse(error, 0, L"the list names no file");
  return true;
}

bool ReadFileList(const std::wstring& pathList, std::vector<ListEntry>& arrEntries, ListError& error, DWORD& dwError) {
  dwError = ERROR_SUCCESS;
  // A link at the last element is not followed, and a folder is opened
  // only to be told apart; nothing but a regular file is read, so that no
  // FIFO or device holds the run.
  OwnedHandle hFile(CreateFileW(pathList.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!hFile) {
    dwError = GetLastError();
    // The POSIX stand-in refuses a link with this code where Windows opens it.
    if (dwError == ERROR_CANT_RESOLVE_FILENAME) return Refuse(error, 0, L"the list is not a regular file");
    return Refuse(error, 0, L"the list cannot be opened");
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(hFile.Get()) != FILE_TYPE_DISK) return Refuse(error, 0, L"the list is not a regular file");
  if (!GetFileInformationByHandle(hFile.Get(), &info)) {
    dwError = GetLastError();
    return Refuse(error, 0, L"the list cannot be read");
  }
  const DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
  if (info.dwFileAttributes & kNotRegular) return Refuse(error, 0, L"the list is not a regular file");
  std::vector<BYTE> arrBytes;
  BYTE buffer[65536];
  bool bRead = true;
  for (;;) {
    DWORD cbRead = 0;
    if (!ReadFile(hFile.Get(), buffer, sizeof buffer, &cbRead, nullptr)) {
      dwError = GetLastError();
      bRead = false;
      break;
    }
    if (cbRead == 0) break;
    if (arrBytes.size() + cbRead > kMaxListBytes) return Refuse(error, 0, L"the list is larger than 64 MiB");
    arrBytes.insert(arrBytes.end(), buffer, buffer + cbRead);
  }
  hFile.Close();
  if (!bRead) return Refuse(error, 0, L"the list cannot be read");
  return ParseFileList(arrBytes.data(), arrBytes.size(), arrEntries, error);
}

}  // namespace quastor
