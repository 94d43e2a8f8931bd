// The levelled logger: optionally enabled lines written to a UTF-16 file.
#pragma once

#include "platform/owned_handle.h"
#include "platform/system.h"

#include <cstdint>
#include <string>

namespace quastor {

// One bit per level; a line is written when its level shares a bit with the
// logger's mask.
struct LogLevel {
  enum : DWORD {
    None = 0,
    Diagnostic = 1,
    Trace = 2,
    Debug = 4,
    Information = 8,
    Warning = 16,
    Error = 32,
    Fatal = 64,
    All = 0xFFFF,  // the low 16 bits, not all 32
  };
};

// Writes levelled lines to a UTF-16LE file: an optional "[date time] " prefix,
// an optional "[Level] " prefix, the printf-style message ("%s" takes a wide
// string) and an optional CR LF, each line with one WriteFile call. A logger
// whose logging is switched off succeeds at everything without touching any
// file. Not safe for use from several threads.
class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Records the name and the enabled state. When enabled, opens the file for
  // writing, shared with readers only: emptied (or created) and started with
  // the mark FF FE when `bCreate` is set, else opened (or created empty) for
  // appending. Only a plain disk file with one name is used, never one reached
  // through a link. False when the file cannot be opened or is not such a
  // file; the logger then stays enabled without a file, and a file that was
  // refused is left as it was.
  bool Open(const std::wstring& strName, bool bEnable, bool bCreate);

  // Lets those who may list `strFolder` read the open log, and nobody but its
  // owner write it (ShareReadingAsFolder; empty: its owner alone). Nothing
  // without a file; a failure leaves the mode as it was.
  void ShareReadingAsFolder(const std::wstring& strFolder);

  // Closes the file. True when disabled; false when no file is open.
  bool Close();

  // Forces the file's data to disk. True when disabled; false without a file.
  bool Flush();

  // Writes one line. Returns the bytes written (twice the line's UTF-16 code
  // units), 0 when logging is off, -1 when no file is open, the level is
  // filtered out, the format is unknown or the write failed.
  int Write(DWORD dwLevel, const wchar_t* tszFormat, ...);

  bool IsLevelEnabled(DWORD dwLevel) const { return (dwLevelMask & dwLevel) != 0; }

  // The display name of a level; "Unknown" for any value not in the table.
  static std::wstring GetLevelName(DWORD dwLevel);

  // The level whose display name matches, ignoring the case of A-Z;
  // LogLevel::All when none does.
  static DWORD ParseLevelName(const std::wstring& strName);

  // The size of the first directory entry that matches the name or pattern;
  // 0 when nothing matches.
  static uint64_t QueryFileSize(const std::wstring& strName);

  // For a last line when the process ends unexpectedly: the logger whose
  // file was opened last and is still open, or null.
  static Logger* CurrentlyOpen();
  // The name of the last file a logger of this process opened, kept after it
  // closed, so that a last line can be appended to it; empty when none.
  static const std::wstring& LastOpenedName();

  void SetLevelMask(DWORD dwMask) { dwLevelMask = dwMask; }
  void SetFlushAfterWrite(bool bFlush) { bFlushAfterWrite = bFlush; }
  void SetTimePrefix(bool bPrefix) { bTimePrefix = bPrefix; }
  void SetLineBreak(bool bBreak) { bLineBreak = bBreak; }
  void SetLevelPrefix(bool bPrefix) { bLevelPrefix = bPrefix; }

  // Local wall-clock texts; each call reads the clock afresh.
  static std::wstring GetLocalDateText(bool bWithDashes);  // 20240105 or 2024-01-05
  static std::wstring GetLocalTimeText();                  // 09:03:07
  static std::wstring GetLocalDateTimeText();              // 2024-01-05 09h 03m 07s
  // The same texts of a given time.
  static std::wstring FormatDateText(const SYSTEMTIME& time, bool bWithDashes);
  static std::wstring FormatTimeText(const SYSTEMTIME& time);
  static std::wstring FormatDateTimeText(const SYSTEMTIME& time);
  // Hours, minutes and seconds of a count of seconds: " 0:00:05", "100:00:00".
  static std::wstring FormatElapsedTime(DWORD dwSeconds);

 private:
  std::wstring strFileName;  // the name given to the last Open, enabled or not
  OwnedHandle hLogFile;      // the open log file, or none
  DWORD dwLevelMask;         // levels that are written
  bool bFlushAfterWrite;     // flush after every successful write
  bool bTimePrefix;          // begin each line with "[date time] "
  bool bLineBreak;           // end each line with CR LF
  bool bLevelPrefix;         // put "[Level] " after the time prefix
  bool bEnabled;             // logging is switched on; set only by Open
};

}  // namespace quastor
