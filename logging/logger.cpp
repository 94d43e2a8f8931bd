/*
 * Writes levelled lines to one file as UTF-16LE and turns levels, clock values and durations into
 * text. Open has to succeed before Write can put anything out: it takes the file, checks it
 * through its handle and leaves the file pointer where the first line goes. Write then builds the
 * whole line in memory and hands it over in one call. A successful Open also sets two process-wide
 * pointers, to the logger holding a file and to the name last used; Close clears the first and
 * leaves the second.
 */
#include "logging/logger.h"

#include "platform/file_kind.h"
#include "platform/file_metadata.h"
#include "platform/wide_text.h"

#include <cstdarg>
#include <vector>

namespace quastor {

namespace {

struct LevelName {
  DWORD dwLevel;           // the level's value
  const wchar_t* tszName;  // its display name
};

// Both lookups compare whole values, not bits, so a combined mask such as 48 (Warning and Error)
// comes out as "Unknown".
const LevelName kLevelNames[] = {
    {LogLevel::None, L"None"},       {LogLevel::Diagnostic, L"Diagnostic"},
    {LogLevel::Trace, L"Trace"},     {LogLevel::Debug, L"Debug"},
    {LogLevel::Information, L"Information"}, {LogLevel::Warning, L"Warning"},
    {LogLevel::Error, L"Error"},     {LogLevel::Fatal, L"Fatal"},
    {LogLevel::All, L"All"},
};

// Folds A to Z alone, so the result does not depend on the locale.
std::wstring LowerAsciiLetters(std::wstring str) {
  for (auto& ch : str)
    if (ch >= L'A' && ch <= L'Z') ch = static_cast<wchar_t>(ch - L'A' + L'a');
  return str;
}

Logger* g_pCurrentlyOpen = nullptr;  // the logger whose file was opened last, while it is open
std::wstring* g_pLastOpenedName = nullptr;  // that file's name, kept after it closes; never freed

}  // namespace

Logger* Logger::CurrentlyOpen() { return g_pCurrentlyOpen; }

const std::wstring& Logger::LastOpenedName() {
  static const std::wstring strNone;
  return g_pLastOpenedName ? *g_pLastOpenedName : strNone;
}

Logger::Logger()
    : dwLevelMask(LogLevel::All),
      bFlushAfterWrite(false),
      bTimePrefix(true),
      bLineBreak(false),
      bLevelPrefix(true),
      bEnabled(true) {}

Logger::~Logger() {
  Close();
  if (g_pCurrentlyOpen == this) g_pCurrentlyOpen = nullptr;
}

bool Logger::Open(const std::wstring& strName, bool bEnable, bool bCreate) {
  strFileName = strName;
  bEnabled = bEnable;
  if (!bEnabled) return true;
  // The earlier file is given up before the new one is tried, so a failed Open leaves no file at
  // all. Reopening the same name needs this too: the old handle shares reading only and would
  // block a second open for writing.
  hLogFile.Close();
  if (g_pCurrentlyOpen == this) g_pCurrentlyOpen = nullptr;
  // Never through a link, and only into a plain file with no other name: the
  // file is examined on the handle before a byte of it changes, so a link,
  // FIFO or device planted under the log's name gets no line. Emptying an
  // existing file therefore comes after the open, not with it.
  // A log the call makes is its owner's alone (POSIX), whatever the umask;
  // ShareReadingAsFolder opens it to more readers.
  SECURITY_ATTRIBUTES security = {sizeof(security), nullptr, FALSE};
  // OPEN_ALWAYS keeps existing content. The reparse flag opens a link as itself, so that
  // IsPlainDiskFile can see its attribute and turn it down.
  hLogFile.Reset(CreateFileW(strFileName.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &security, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!hLogFile) return false;
  DWORD dwLinks = 0;
  // A file with a second hard link has a count of 2 and is refused, since lines written here would
  // also appear under its other name.
  bool bUsable = IsPlainDiskFile(hLogFile.Get(), &dwLinks) && dwLinks == 1;
  if (bUsable && bCreate)
    bUsable = SetFilePointer(hLogFile.Get(), 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(hLogFile.Get());
  if (!bUsable) {
    // The owner's Close puts the last-error code back, so it stays as the checks left it.
    hLogFile.Close();
    return false;
  }
  ShareReadingAsFolder(std::wstring());  // an earlier log's mode does not carry over
  if (bCreate) {
    const wchar_t cHeader = 0xFEFF;
    std::string strBytes;
    AppendUtf16LE(strBytes, &cHeader, 1);
    DWORD dwWritten = 0;
    WriteFile(hLogFile.Get(), strBytes.data(), static_cast<DWORD>(strBytes.size()), &dwWritten, nullptr);
  } else {
    SetFilePointer(hLogFile.Get(), 0, nullptr, FILE_END);
  }
  // Reached only after the checks have passed, so a refused file never shows up in either global.
  g_pCurrentlyOpen = this;
  if (!g_pLastOpenedName) g_pLastOpenedName = new std::wstring;
  *g_pLastOpenedName = strFileName;
  return true;
}

void Logger::ShareReadingAsFolder(const std::wstring& strFolder) {
  // The qualifier picks the free function; the bare name would find this member again.
  if (hLogFile) quastor::ShareReadingAsFolder(hLogFile.Get(), strFolder.empty() ? nullptr : strFolder.c_str());
}

bool Logger::Close() {
  // Comes before the early returns, so the pointer is cleared even when logging is off or the
  // close fails.
  if (g_pCurrentlyOpen == this) g_pCurrentlyOpen = nullptr;
  if (!bEnabled) return true;
  // Tested here because the owner's Close returns true for an empty handle, where this method has
  // to return false.
  if (!hLogFile) return false;
  return hLogFile.Close();
}

bool Logger::Flush() {
  if (!bEnabled) return true;
  if (!hLogFile) return false;
  return FlushFileBuffers(hLogFile.Get()) != FALSE;
}

int Logger::Write(DWORD dwLevel, const wchar_t* tszFormat, ...) {
  if (!bEnabled) return 0;
  if (!hLogFile) return -1;
  // LogLevel::None is 0 and shares no bit with any mask, so a line of that level is never written.
  if (!IsLevelEnabled(dwLevel)) return -1;

  va_list args;
  va_start(args, tszFormat);
  int cchMessage = FormatCountV(tszFormat, args);
  std::vector<wchar_t> message;
  if (cchMessage >= 0) {
    message.resize(static_cast<size_t>(cchMessage) + 2);
    if (FormatIntoV(message.data(), message.size(), tszFormat, args) < 0) cchMessage = -1;
  }
  // Runs on the failure path as well, which is why the count is tested only afterwards.
  va_end(args);
  if (cchMessage < 0) return -1;

  std::wstring strMessage;
  std::wstring strTemp;
  // With both prefixes a line reads "[2024-01-05 09h 03m 07s] [Error] text".
  if (bTimePrefix) {
    strTemp = FormatWide(L"[%s] ", GetLocalDateTimeText().c_str());
    strMessage += strTemp;
  }
  if (bLevelPrefix) {
    strTemp = FormatWide(L"[%s] ", GetLevelName(dwLevel).c_str());
    strMessage += strTemp;
  }
  strMessage.append(message.data(), static_cast<size_t>(cchMessage));
  if (bLineBreak) strMessage += L"\r\n";

  std::string strBytes;
  AppendUtf16LE(strBytes, strMessage.data(), strMessage.size());
  DWORD dwWritten = 0;
  BOOL bWritten = WriteFile(hLogFile.Get(), strBytes.data(), static_cast<DWORD>(strBytes.size()), &dwWritten, nullptr);
  // The result of the flush is not passed on: the line has been written, so its byte count is
  // still returned.
  if (bWritten && bFlushAfterWrite) Flush();
  return bWritten ? static_cast<int>(dwWritten) : -1;
}

std::wstring Logger::GetLevelName(DWORD dwLevel) {
  for (const auto& entry : kLevelNames)
    if (entry.dwLevel == dwLevel) return entry.tszName;
  return L"Unknown";
}

DWORD Logger::ParseLevelName(const std::wstring& strName) {
  std::wstring strLower = LowerAsciiLetters(strName);
  for (const auto& entry : kLevelNames)
    if (strLower == LowerAsciiLetters(entry.tszName)) return entry.dwLevel;
  // A caller that gets All cannot tell an unknown name from the name "All" itself.
  return LogLevel::All;
}

uint64_t Logger::QueryFileSize(const std::wstring& strName) {
  WIN32_FIND_DATAW fd;
  OwnedFindHandle hFind(FindFirstFileW(strName.c_str(), &fd));
  if (!hFind) return 0;
  // The cast has to come before the shift, as a 32-bit value cannot be shifted by 32. High 1 and
  // low 5 give 4294967301.
  return (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) + fd.nFileSizeLow;
}

std::wstring Logger::FormatDateText(const SYSTEMTIME& time, bool bWithDashes) {
  return FormatWide(bWithDashes ? L"%d-%02d-%02d" : L"%d%02d%02d", int(time.wYear), int(time.wMonth), int(time.wDay));
}

std::wstring Logger::FormatTimeText(const SYSTEMTIME& time) {
  return FormatWide(L"%02d:%02d:%02d", int(time.wHour), int(time.wMinute), int(time.wSecond));
}

std::wstring Logger::FormatDateTimeText(const SYSTEMTIME& time) {
  return FormatWide(L"%d-%02d-%02d %02dh %02dm %02ds", int(time.wYear), int(time.wMonth), int(time.wDay),
                    int(time.wHour), int(time.wMinute), int(time.wSecond));
}

std::wstring Logger::GetLocalDateText(bool bWithDashes) {
  SYSTEMTIME time;
  GetLocalTime(&time);
  return FormatDateText(time, bWithDashes);
}

std::wstring Logger::GetLocalTimeText() {
  SYSTEMTIME time;
  GetLocalTime(&time);
  return FormatTimeText(time);
}

std::wstring Logger::GetLocalDateTimeText() {
  // One clock reading supplies both halves, so date and time cannot fall on different sides of
  // midnight.
  SYSTEMTIME time;
  GetLocalTime(&time);
  return FormatDateTimeText(time);
}

std::wstring Logger::FormatElapsedTime(DWORD dwSeconds) {
  // 3725 seconds are 62 whole minutes, so 1 hour, 2 minutes and 5 seconds: " 1:02:05". Hours do
  // not wrap at 24.
  DWORD dwHours = dwSeconds / 60 / 60;
  DWORD dwMinutes = (dwSeconds / 60) % 60;
  return FormatWide(L"%2d:%02d:%02d", int(dwHours), int(dwMinutes), int(dwSeconds % 60));
}

}  // namespace quastor
