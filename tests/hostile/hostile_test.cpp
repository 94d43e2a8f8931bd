// Hostile command lines run end to end through the built program, and the
// security promises: no shell starts the follow-up program, the tree delete
// does not follow links, and the version library comes from the system only.
#include "fsutil/file_version.h"
#include "fsutil/paths.h"
#include "support/test_support.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quastor {
namespace test {
namespace {

namespace fs = std::filesystem;

const wchar_t kSep[] = {QUASTOR_PATH_SEPARATOR, 0};
#ifdef _WIN32
#define WIDE_SEP L"\\"
#else
#define WIDE_SEP L"/"
#endif

// The file name of a path as the program sees it: on POSIX bytes that are no
// UTF-8 become U+DC80..U+DCFF, as they do for the program's arguments.
std::wstring NameOf(const fs::path& path) {
#ifdef _WIN32
  return path.filename().wstring();
#else
  std::string strBytes = path.filename().string();
  int cch = MultiByteToWideChar(CP_UTF8, 0, strBytes.data(), static_cast<int>(strBytes.size()), nullptr, 0);
  std::wstring str(cch > 0 ? cch : 0, L'\0');
  if (cch > 0) MultiByteToWideChar(CP_UTF8, 0, strBytes.data(), static_cast<int>(strBytes.size()), &str[0], cch);
  return str;
#endif
}

// What a folder holds: name to content, "<dir>" for a folder, "<special>" for
// a FIFO, device or socket. Log files are left out.
std::map<std::wstring, std::string> ListFolder(const std::wstring& strFolder) {
  std::map<std::wstring, std::string> mapFiles;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(strFolder), ec)) {
    std::wstring strName = NameOf(entry.path());
    if (strName.rfind(L"_replace_log_", 0) == 0) continue;
    if (entry.is_directory()) mapFiles[strName] = "<dir>";
    else if (!entry.is_regular_file()) mapFiles[strName] = "<special>";  // a FIFO is never opened
    else mapFiles[strName] = ReadBytes(JoinPath(strFolder, strName));
  }
  return mapFiles;
}

std::string Describe(const std::map<std::wstring, std::string>& mapFiles) {
  std::string str;
  for (const auto& item : mapFiles)
    str += "[" + Utf8(item.first) + "]=" + std::to_string(item.second.size()) + " bytes; ";
  return str.empty() ? "(empty)" : str;
}

// The text of the log file in `strFolder` (UTF-16LE), as UTF-8; empty without one.
std::string ReadLog(const std::wstring& strFolder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(strFolder), ec)) {
    if (NameOf(entry.path()).rfind(L"_replace_log_", 0) != 0) continue;
    std::string strBytes = ReadBytes(JoinPath(strFolder, NameOf(entry.path())));
    std::wstring strText;
    for (size_t i = 2; i + 1 < strBytes.size(); i += 2)
      strText.push_back(static_cast<wchar_t>(static_cast<unsigned char>(strBytes[i]) |
                                             (static_cast<unsigned char>(strBytes[i + 1]) << 8)));
    return Utf8(strText);
  }
  return std::string();
}

bool Contains(const std::string& strHay, const std::string& strNeedle) { return strHay.find(strNeedle) != std::string::npos; }

// One hostile run: its arguments, the exit codes it may end with, what its
// folder must hold afterwards and the error text it must report.
struct Row {
  std::string strName;                             // names the row in failures
  std::vector<std::wstring> arrArgs;               // arguments after the program
  std::set<DWORD> setExitCodes;                    // the designed exit codes
  std::map<std::wstring, std::string> mapAfter;    // the folder afterwards
  std::string strErrorText;                        // the box and Error line text; empty for success
  std::function<void(const std::wstring&)> check;  // further checks on the folder, or none
};

class HostileCommandLines : public TempDirTest {
 protected:
  // A new folder of the row's own, with its files.
  std::wstring RowFolder(const std::string& strName, const std::map<std::wstring, std::string>& mapFiles) {
    std::wstring strFolder = dir / std::wstring(strName.begin(), strName.end());
    EXPECT_TRUE(CreateDirectoryW(strFolder.c_str(), nullptr)) << strName;
    for (const auto& item : mapFiles) {
      if (item.second == "<dir>") CreateDirectoryW(JoinPath(strFolder, item.first).c_str(), nullptr);
      else WriteBytes(JoinPath(strFolder, item.first), item.second);
    }
    return strFolder;
  }

  // Starts every row at once (several wait out their retry pauses), then checks each.
  void RunRows(std::vector<Row>& arrRows, std::vector<std::wstring>& arrFolders) {
    std::vector<std::unique_ptr<Process>> arrProcesses;
    for (size_t i = 0; i < arrRows.size(); ++i) {
      std::wstring strCommand = QuoteArgument(BuiltProgram(L"quastor"));
      for (const auto& strArg : arrRows[i].arrArgs) strCommand += L" " + QuoteArgument(strArg);
      arrProcesses.emplace_back(new Process(strCommand, arrFolders[i], dir / (L"stderr" + std::to_wstring(i))));
    }
    for (size_t i = 0; i < arrRows.size(); ++i) {
      const Row& row = arrRows[i];
      SCOPED_TRACE(row.strName);
      if (!arrProcesses[i]->Started()) {
        ADD_FAILURE() << row.strName << ": the program did not start, error " << arrProcesses[i]->StartError();
        continue;  // the other rows still report their own outcome
      }
      DWORD dwExit = arrProcesses[i]->Wait(120000);
      std::set<DWORD> setNeverCrash = {0, 3, 4, 5, 6, 7, 8, 9};
      EXPECT_TRUE(setNeverCrash.count(dwExit)) << row.strName << ": exit code " << dwExit << " is no exit code of the program";
      EXPECT_TRUE(row.setExitCodes.count(dwExit)) << row.strName << ": exit code " << dwExit;
      std::map<std::wstring, std::string> mapNow = ListFolder(arrFolders[i]);
      if (!row.check) {
        EXPECT_EQ(mapNow, row.mapAfter) << row.strName << ": expected " << Describe(row.mapAfter) << " got "
                                        << Describe(mapNow);
      } else {
        row.check(arrFolders[i]);
      }
      std::string strStderr = ReadBytes(dir / (L"stderr" + std::to_wstring(i)));
      if (!row.strErrorText.empty() && row.arrArgs[0] == L"-enablelog") {
        EXPECT_TRUE(Contains(ReadLog(arrFolders[i]), row.strErrorText))
            << row.strName << ": the log lacks \"" << row.strErrorText << "\"";
      }
#ifndef _WIN32
      if (!row.strErrorText.empty()) {
        EXPECT_TRUE(Contains(strStderr, "Brintho Quastor Error: " + row.strErrorText))
            << row.strName << ": the box said \"" << strStderr << "\"";
      }
#endif
      EXPECT_FALSE(Contains(strStderr, "Sanitizer")) << row.strName << ": " << strStderr;
    }
  }
};

std::wstring Key(const wchar_t* tszKey, const std::wstring& strValue) { return tszKey + strValue; }

// A path of exactly `cch` characters below `strFolder` that names nothing:
// components of 200 characters.
std::wstring LongMissingPath(const std::wstring& strFolder, size_t cch) {
  std::wstring str = strFolder;
  while (str.size() < cch) {
    str += kSep;
    str.append(std::min<size_t>(199, cch - str.size()), L'd');
  }
  str.resize(cch);
  if (str.back() == QUASTOR_PATH_SEPARATOR) str.back() = L'e';
  return str;
}

TEST_F(HostileCommandLines, EachEndsWithItsDesignedCodeAndTouchesNothingElse) {
  const std::string kOld = "old content\r\n";
  const std::string kNew = "NEW CONTENT, longer than the old one\r\n";
  std::wstring strHelper = BuiltProgram(L"quastor_testhelper");
  std::vector<Row> arrRows;
  std::vector<std::wstring> arrFolders;
  auto add = [&](Row row, const std::map<std::wstring, std::string>& mapBefore) {
    arrFolders.push_back(RowFolder(row.strName, mapBefore));
    arrRows.push_back(std::move(row));
  };
  auto folderOf = [&](const char* szName) { return dir / std::wstring(szName, szName + strlen(szName)); };
  auto inRow = [&](const char* szName, const std::wstring& strFile) { return JoinPath(folderOf(szName), strFile); };
  const std::map<std::wstring, std::string> kBoth = {{L"old.bin", kOld}, {L"new.bin", kNew}};
  const std::map<std::wstring, std::string> kReplaced = {{L"old.bin", kNew}};

  // 32,000 characters where a Windows command line has room for them: its
  // limit is 32,767 characters for the whole line, the program's path included.
  size_t cchLong = 32000;

  add({"long_oldpath_without_separator", {L"-enablelog", Key(L"oldpath:", std::wstring(cchLong, L'a')),
       Key(L"newpath:", inRow("long_oldpath_without_separator", L"new.bin"))},
       {3}, {{L"new.bin", kNew}}, "Invalid old file path (3)", nullptr},
      {{L"new.bin", kNew}});
  add({"long_oldpath_naming_nothing", {Key(L"oldpath:", LongMissingPath(folderOf("long_oldpath_naming_nothing"), cchLong)),
       Key(L"newpath:", inRow("long_oldpath_naming_nothing", L"new.bin"))},
       {4}, {{L"new.bin", kNew}}, "", nullptr},
      {{L"new.bin", kNew}});
  add({"long_autorunpath", {L"-enablelog", Key(L"oldpath:", inRow("long_autorunpath", L"old.bin")),
       Key(L"newpath:", inRow("long_autorunpath", L"new.bin")),
       Key(L"autorunpath:", LongMissingPath(folderOf("long_autorunpath"), cchLong))},
       {7}, kReplaced, "Invalid auto run path(7)", nullptr},
      kBoth);
  std::wstring strLongArg(cchLong - 200, L'y');
  add({"long_autorunarg", {Key(L"oldpath:", inRow("long_autorunarg", L"old.bin")),
       Key(L"newpath:", inRow("long_autorunarg", L"new.bin")), Key(L"autorunpath:", strHelper),
       Key(L"autorunarg:", L"mark " + inRow("long_autorunarg", L"mark.txt") + L" " + strLongArg)},
       {0}, {}, "",
       [&](const std::wstring& strFolder) {
         EXPECT_EQ(ReadBytes(JoinPath(strFolder, L"old.bin")), kNew);
         EXPECT_FALSE(PathExists(JoinPath(strFolder, L"new.bin")));
         // The follow-up program is not waited for: give it a moment.
         for (int i = 0; i < 100 && ReadBytes(JoinPath(strFolder, L"mark.txt")).empty(); ++i) Sleep(50);
         EXPECT_EQ(ReadBytes(JoinPath(strFolder, L"mark.txt")), Utf8(strLongArg) + "\n");
       }},
      kBoth);

  std::wstring strControl = L"a\x01" L"b\x1b" L"c\x7f" L"d";
#ifdef _WIN32
  const std::wstring strOldName = L"old.bin", strNewName = L"new.bin";
#else
  const std::wstring strOldName = L"old\x01\x1b\x7f\n.bin", strNewName = L"new\t\x02.bin";
#endif
  add({"control_characters", {L"-enablelog", Key(L"oldpath:", inRow("control_characters", strOldName)),
       Key(L"newpath:", inRow("control_characters", strNewName)), Key(L"autorunpath:", strHelper),
       Key(L"autorunarg:", L"mark " + inRow("control_characters", L"mark.txt") + L" " + strControl)},
       {0}, {}, "",
       [&](const std::wstring& strFolder) {
         for (int i = 0; i < 100 && ReadBytes(JoinPath(strFolder, L"mark.txt")).empty(); ++i) Sleep(50);
         std::map<std::wstring, std::string> mapExpected = {{strOldName, kNew}, {L"mark.txt", Utf8(strControl) + "\n"}};
         EXPECT_EQ(ListFolder(strFolder), mapExpected) << Describe(ListFolder(strFolder));
       }},
      {{strOldName, kOld}, {strNewName, kNew}});

#ifdef _WIN32
  std::set<DWORD> setLoneBackslash = {4};  // "\" has a backslash: the move of the drive's root fails
#else
  std::set<DWORD> setLoneBackslash = {3};  // no '/' in it
#endif
  add({"lone_backslash", {Key(L"oldpath:", L"\\"), Key(L"newpath:", inRow("lone_backslash", L"new.bin"))},
       setLoneBackslash, {{L"new.bin", kNew}}, "", nullptr},
      {{L"new.bin", kNew}});
  add({"trailing_separator", {Key(L"oldpath:", inRow("trailing_separator", L"sub") + kSep),
       Key(L"newpath:", inRow("trailing_separator", L"new.bin"))},
       {4}, {{L"new.bin", kNew}, {L"sub", "<dir>"}}, "Invalid old file path (4)",
       [&](const std::wstring& strFolder) {
         std::map<std::wstring, std::string> mapExpected = {{L"new.bin", kNew}, {L"sub", "<dir>"}};
         EXPECT_EQ(ListFolder(strFolder), mapExpected) << Describe(ListFolder(strFolder));
         EXPECT_EQ(ReadBytes(JoinPath(JoinPath(strFolder, L"sub"), L"inner.txt")), kOld);
       }},
      {{L"new.bin", kNew}, {L"sub", "<dir>"}});
  WriteBytes(JoinPath(inRow("trailing_separator", L"sub"), L"inner.txt"), kOld);

  // A folder is moved aside like a file; it is then not deleted (exit 6), or
  // the move already fails (exit 4). Its content survives either way.
  add({"oldpath_names_a_folder", {Key(L"oldpath:", inRow("oldpath_names_a_folder", L"sub")),
       Key(L"newpath:", inRow("oldpath_names_a_folder", L"new.bin"))},
       {4, 6}, {}, "",
       [&](const std::wstring& strFolder) {
         std::string strInner = ReadBytes(JoinPath(JoinPath(strFolder, L"sub"), L"inner.txt"));
         if (strInner.empty()) strInner = ReadBytes(JoinPath(JoinPath(strFolder, L"__quastor_temp__sub"), L"inner.txt"));
         EXPECT_EQ(strInner, kOld) << "the folder's content was lost";
         std::string strNew = ReadBytes(JoinPath(strFolder, L"new.bin"));
         if (strNew.empty()) strNew = ReadBytes(JoinPath(strFolder, L"sub"));
         EXPECT_EQ(strNew, kNew) << "the new file was lost";
       }},
      {{L"new.bin", kNew}, {L"sub", "<dir>"}});
  WriteBytes(JoinPath(inRow("oldpath_names_a_folder", L"sub"), L"inner.txt"), kOld);

  add({"oldpath_equals_newpath", {Key(L"oldpath:", inRow("oldpath_equals_newpath", L"same.bin")),
       Key(L"newpath:", inRow("oldpath_equals_newpath", L"same.bin"))},
       {5}, {{L"same.bin", kOld}}, "Invalid updated file path(5)", nullptr},
      {{L"same.bin", kOld}});

#ifndef _WIN32
  // Bytes that are no UTF-8 reach the file system and the follow-up unchanged.
  const std::wstring strBadOld = L"old\xDCFF\xDCFE.bin", strBadNew = L"new\xDCC3(.bin", strBadArg = L"x\xDCFFy";
  add({"invalid_utf8", {L"-enablelog", Key(L"oldpath:", inRow("invalid_utf8", strBadOld)),
       Key(L"newpath:", inRow("invalid_utf8", strBadNew)), Key(L"autorunpath:", strHelper),
       Key(L"autorunarg:", L"mark " + inRow("invalid_utf8", L"mark.txt") + L" " + strBadArg)},
       {0}, {}, "",
       [&](const std::wstring& strFolder) {
         for (int i = 0; i < 100 && ReadBytes(JoinPath(strFolder, L"mark.txt")).empty(); ++i) Sleep(50);
         std::map<std::wstring, std::string> mapExpected = {{strBadOld, kNew}, {L"mark.txt", "x\xFFy\n"}};
         EXPECT_EQ(ListFolder(strFolder), mapExpected) << Describe(ListFolder(strFolder));
       }},
      {{strBadOld, kOld}, {strBadNew, kNew}});
#endif

  add({"every_key_empty", {L"-enablelog", L"oldpath:", L"newpath:", L"autorunpath:", L"autorunarg:"},
       {3}, {{L"old.bin", kOld}, {L"new.bin", kNew}}, "Invalid old file path (3)", nullptr},
      kBoth);
  add({"empty_newpath", {Key(L"oldpath:", inRow("empty_newpath", L"old.bin")), L"newpath:"},
       {5}, {{L"old.bin", kOld}, {L"new.bin", kNew}}, "Invalid updated file path(5)", nullptr},
      kBoth);
  add({"empty_autorunpath", {Key(L"oldpath:", inRow("empty_autorunpath", L"old.bin")),
       Key(L"newpath:", inRow("empty_autorunpath", L"new.bin")), L"autorunpath:",
       Key(L"autorunarg:", L"mark " + inRow("empty_autorunpath", L"mark.txt"))},
       {0}, kReplaced, "", nullptr},
      kBoth);
  add({"empty_autorunarg", {Key(L"oldpath:", inRow("empty_autorunarg", L"old.bin")),
       Key(L"newpath:", inRow("empty_autorunarg", L"new.bin")), Key(L"autorunpath:", strHelper), L"autorunarg:"},
       {0}, kReplaced, "", nullptr},
      kBoth);

  std::vector<std::wstring> arrMany = {L"-enablelog", Key(L"oldpath:", inRow("ten_thousand_arguments", L"old.bin")),
                                       Key(L"newpath:", inRow("ten_thousand_arguments", L"new.bin"))};
  for (int i = 0; i < 10000; ++i) arrMany.push_back(L"x");
  add({"ten_thousand_arguments", arrMany, {0}, kReplaced, "",
       [&](const std::wstring& strFolder) {
         EXPECT_EQ(ListFolder(strFolder), kReplaced);
         EXPECT_TRUE(Contains(ReadLog(strFolder), "명령인수[10003] : \"x\"")) << "the last argument is not in the log";
       }},
      kBoth);

  // Shell metacharacters are text: the follow-up gets them as arguments and
  // nothing else runs.
  add({"shell_metacharacters_in_autorunarg", {Key(L"oldpath:", inRow("shell_metacharacters_in_autorunarg", L"old.bin")),
       Key(L"newpath:", inRow("shell_metacharacters_in_autorunarg", L"new.bin")), Key(L"autorunpath:", strHelper),
       Key(L"autorunarg:", L"mark " + inRow("shell_metacharacters_in_autorunarg", L"mark.txt") +
                               L" ; touch pwned && touch pwned2 | `touch pwned3` $(touch pwned4) & echo > pwned5")},
       {0}, {}, "",
       [&](const std::wstring& strFolder) {
         for (int i = 0; i < 100 && ReadBytes(JoinPath(strFolder, L"mark.txt")).empty(); ++i) Sleep(50);
         Sleep(300);  // a shell, had one been started, would have made its files by now
         std::map<std::wstring, std::string> mapExpected = {
             {L"old.bin", kNew},
             {L"mark.txt", ";\ntouch\npwned\n&&\ntouch\npwned2\n|\n`touch\npwned3`\n$(touch\npwned4)\n&\necho\n>\npwned5\n"}};
         EXPECT_EQ(ListFolder(strFolder), mapExpected) << Describe(ListFolder(strFolder));
       }},
      kBoth);
  add({"shell_metacharacters_in_autorunpath", {Key(L"oldpath:", inRow("shell_metacharacters_in_autorunpath", L"old.bin")),
       Key(L"newpath:", inRow("shell_metacharacters_in_autorunpath", L"new.bin")),
       Key(L"autorunpath:", inRow("shell_metacharacters_in_autorunpath", L"nothing;touch pwned")),
       Key(L"autorunarg:", L"&& touch pwned2")},
       {7}, kReplaced, "Invalid auto run path(7)",
       [&](const std::wstring& strFolder) {
         Sleep(300);
         EXPECT_EQ(ListFolder(strFolder), kReplaced) << Describe(ListFolder(strFolder));
       }},
      kBoth);

  // A batch file runs through cmd.exe, which would take these characters of
  // its argument as commands of its own: it is not started. A plain argument
  // still starts it.
#ifdef _WIN32
  const std::string kBatch = "@echo off\r\necho %1> ran.txt\r\n";
#else
  const std::string kBatch = "#!/bin/sh\necho \"$1\" > ran.txt\n";
#endif
  const struct {
    const char* szRow;      // the row's name
    const wchar_t* tszBatch;  // the follow-up's file name
    const wchar_t* tszArg;    // its argument
    bool bStarts;             // whether it may run
  } arrBatchRows[] = {
      {"batch_argument_with_ampersand", L"follow.bat", L"x & echo PWNED > pwned.txt", false},
      {"batch_argument_with_percent", L"FOLLOW.CMD", L"%PATH%> pwned.txt", false},
      {"batch_argument_with_line_break", L"follow.Bat", L"x\r\necho PWNED > pwned.txt", false},
      {"batch_plain_argument", L"follow.bat", L"plain", true},
  };
  for (const auto& batch : arrBatchRows) {
    std::wstring pathBatch = inRow(batch.szRow, batch.tszBatch);
    bool bStarts = batch.bStarts;
    add({batch.szRow, {L"-enablelog", Key(L"oldpath:", inRow(batch.szRow, L"old.bin")),
         Key(L"newpath:", inRow(batch.szRow, L"new.bin")), Key(L"autorunpath:", pathBatch),
         Key(L"autorunarg:", batch.tszArg)},
         {bStarts ? 0u : 7u}, {}, bStarts ? "" : "Invalid auto run path(7)",
         [=](const std::wstring& strFolder) {
           EXPECT_EQ(ReadBytes(JoinPath(strFolder, L"old.bin")), kNew) << "the update is installed all the same";
           if (bStarts) {
             for (int i = 0; i < 400 && ReadBytes(JoinPath(strFolder, L"ran.txt")).empty(); ++i) Sleep(50);
             EXPECT_TRUE(Contains(ReadBytes(JoinPath(strFolder, L"ran.txt")), "plain")) << "the batch file did not run";
           } else {
             Sleep(1000);  // cmd.exe, had it been started, would have written by now
             EXPECT_FALSE(PathExists(JoinPath(strFolder, L"ran.txt"))) << "the batch file was started";
             EXPECT_FALSE(PathExists(JoinPath(strFolder, L"pwned.txt"))) << "cmd.exe ran a command from the argument";
           }
         }},
        {{L"old.bin", kOld}, {L"new.bin", kNew}, {batch.tszBatch, kBatch}});
#ifndef _WIN32
    fs::permissions(FsPath(pathBatch), fs::perms::owner_all, fs::perm_options::add);
#endif
  }

#ifndef _WIN32
  // A FIFO as the download is refused before anything is touched: no copy
  // waits for a writer that never comes.
  add({"fifo_as_newpath", {Key(L"oldpath:", inRow("fifo_as_newpath", L"old.bin")),
       Key(L"newpath:", inRow("fifo_as_newpath", L"new.fifo"))},
       {5}, {{L"old.bin", kOld}, {L"new.fifo", "<special>"}}, "Invalid updated file path(5)", nullptr},
      {{L"old.bin", kOld}});
  ASSERT_EQ(mkfifo(Utf8(inRow("fifo_as_newpath", L"new.fifo")).c_str(), 0666), 0);

  // A FIFO as the list, its writer holding it without a word: refused at
  // once, unread, and no run waits for ever.
  add({"fifo_as_list", {L"-enablelog", Key(L"list:", inRow("fifo_as_list", L"update.list"))},
       {9}, {}, "",
       [&](const std::wstring& strFolder) {
         std::map<std::wstring, std::string> mapExpected = {{L"update.list", "<special>"}};
         EXPECT_EQ(ListFolder(strFolder), mapExpected) << Describe(ListFolder(strFolder));
         EXPECT_TRUE(Contains(ReadLog(strFolder), "Key : list, Line : 0, the list is not a regular file"))
             << "the log says: " << ReadLog(strFolder);
       }},
      {});
  ASSERT_EQ(mkfifo(Utf8(inRow("fifo_as_list", L"update.list")).c_str(), 0666), 0);
  int fdListWriter = open(Utf8(inRow("fifo_as_list", L"update.list")).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fdListWriter, 0);
#endif

  // Relative names: the old one from the current folder, the download from
  // the same folder even though the run works inside the old file's folder,
  // where a file of the download's name waits as a decoy. The follow-up
  // starts in the caller's folder, not in the old file's.
  add({"relative_paths", {Key(L"oldpath:", std::wstring(L"sub") + kSep + L"old.bin"), Key(L"newpath:", L"new.bin"),
       Key(L"autorunpath:", strHelper), Key(L"autorunarg:", L"mark ran.txt started")},
       {0}, {}, "",
       [&](const std::wstring& strFolder) {
         for (int i = 0; i < 100 && ReadBytes(JoinPath(strFolder, L"ran.txt")).empty(); ++i) Sleep(50);
         EXPECT_EQ(ListFolder(strFolder), (std::map<std::wstring, std::string>{{L"sub", "<dir>"}, {L"ran.txt", "started\n"}}))
             << Describe(ListFolder(strFolder));
         std::map<std::wstring, std::string> mapSub = {{L"old.bin", kNew}, {L"new.bin", "decoy"}};
         EXPECT_EQ(ListFolder(JoinPath(strFolder, L"sub")), mapSub) << Describe(ListFolder(JoinPath(strFolder, L"sub")));
       }},
      {{L"new.bin", kNew}, {L"sub", "<dir>"}});
  WriteBytes(JoinPath(inRow("relative_paths", L"sub"), L"old.bin"), kOld);
  WriteBytes(JoinPath(inRow("relative_paths", L"sub"), L"new.bin"), "decoy");

  // A mistyped key would leave its check off: the run ends with exit 9 before
  // anything is touched. The design's own skipped arguments stay skipped.
  const std::wstring kDigest(64, L'a');
  const struct {
    const char* szRow;
    const wchar_t* tszTypo;
  } arrTypoRows[] = {
      // Row names differ in more than case: they name folders, and Windows ignores case.
      {"typo_all_capitals", L"SHA256:"},    {"typo_dash", L"sha-256:"},         {"typo_capital_first", L"Sha256:"},
      {"typo_letter_left_out", L"rollbak:1"}, {"typo_letter_added", L"rollbacks:1"}, {"typo_capital_silent", L"Silent:1"},
      {"typo_letters_swapped", L"wiatpid:1"}, {"typo_capital_result", L"Result:r.json"},
  };
  for (const auto& typo : arrTypoRows) {
    std::wstring strTypo = typo.tszTypo;
    if (strTypo.back() == L':') strTypo += kDigest;
    add({typo.szRow, {Key(L"oldpath:", inRow(typo.szRow, L"old.bin")), Key(L"newpath:", inRow(typo.szRow, L"new.bin")), strTypo},
         {9}, kBoth, "Invalid argument(9)", nullptr},
        kBoth);
  }
  add({"typo_logged", {L"-enablelog", Key(L"oldpath:", inRow("typo_logged", L"old.bin")),
       Key(L"newpath:", inRow("typo_logged", L"new.bin")), L"sha_256:\"" + kDigest + L"\""},
       {9}, {}, "",
       [&](const std::wstring& strFolder) {
         EXPECT_EQ(ListFolder(strFolder), kBoth) << Describe(ListFolder(strFolder));
         std::string strLog = ReadLog(strFolder);
         EXPECT_TRUE(Contains(strLog, "[Trace] 비슷한 키 : \"sha_256\" => \"sha256\"")) << strLog;
         EXPECT_TRUE(Contains(strLog, "[Error] Invalid argument (9). Key : sha_256, Value : \"" + Utf8(kDigest) + "\""))
             << strLog;
       }},
      kBoth);
  add({"design_skipped_arguments", {Key(L"oldpath:", inRow("design_skipped_arguments", L"old.bin")), L"-enablelog",
       Key(L"newpath:", inRow("design_skipped_arguments", L"new.bin")), L"OLDPATH:x", L"Newpath:y", L"-ENABLELOG"},
       {0}, kReplaced, "", nullptr},
      kBoth);

  // A name that leaves no room for its temporary name is refused at once.
  const std::wstring strLongName(240, L'n');
  add({"name_too_long_for_its_temporary_name", {Key(L"oldpath:", inRow("name_too_long_for_its_temporary_name", strLongName)),
       Key(L"newpath:", inRow("name_too_long_for_its_temporary_name", L"new.bin"))},
       {3}, {{strLongName, kOld}, {L"new.bin", kNew}}, "Invalid old file path (3)", nullptr},
      {{strLongName, kOld}, {L"new.bin", kNew}});

  // List lines that name one file twice, or another line's temporary name:
  // exit 9, nothing touched.
  const struct {
    const char* szRow;
    const wchar_t* tszSecondOld;  // the second line's old file, beside the first's "a"
  } arrListRows[] = {
      {"list_names_a_temporary_name", L"__quastor_temp__a"},
      {"list_names_a_staging_name", L"__quastor_new__a"},
      {"list_names_a_file_twice", L"." WIDE_SEP L"a"},
  };
  for (const auto& listRow : arrListRows) {
    std::wstring strList = inRow(listRow.szRow, L"a") + L"\t" + inRow(listRow.szRow, L"a.new") + L"\n" +
                           inRow(listRow.szRow, listRow.tszSecondOld) + L"\t" + inRow(listRow.szRow, L"b.new") + L"\n";
    std::map<std::wstring, std::string> mapFiles = {{L"a", kOld}, {L"a.new", kNew}, {L"b.new", kNew},
                                                    {L"update.list", Utf8(strList)}};
    if (listRow.tszSecondOld[0] == L'_') mapFiles[listRow.tszSecondOld] = "precious";
    add({listRow.szRow, {Key(L"list:", inRow(listRow.szRow, L"update.list"))}, {9}, mapFiles, "Invalid argument(9)", nullptr},
        mapFiles);
  }

#ifdef _WIN32
  // Either separator ends the folder: the names made beside the file go
  // into its own folder, not beside the folder.
  const struct {
    const char* szRow;
    const wchar_t* tszBetween;  // between the folder "sub" and the file's name
  } arrSeparatorRows[] = {{"forward_slash_before_the_name", L"/"}, {"both_separators", L"\\/"}};
  for (const auto& sepRow : arrSeparatorRows) {
    add({sepRow.szRow, {Key(L"oldpath:", inRow(sepRow.szRow, L"sub") + sepRow.tszBetween + L"old.bin"),
         Key(L"newpath:", inRow(sepRow.szRow, L"new.bin"))},
         {0}, {}, "",
         [&](const std::wstring& strFolder) {
           std::map<std::wstring, std::string> mapExpected = {{L"sub", "<dir>"}};
           EXPECT_EQ(ListFolder(strFolder), mapExpected) << Describe(ListFolder(strFolder));
           std::map<std::wstring, std::string> mapSub = {{L"old.bin", kNew}};
           EXPECT_EQ(ListFolder(JoinPath(strFolder, L"sub")), mapSub) << Describe(ListFolder(JoinPath(strFolder, L"sub")));
         }},
        {{L"new.bin", kNew}, {L"sub", "<dir>"}});
    WriteBytes(JoinPath(inRow(sepRow.szRow, L"sub"), L"old.bin"), kOld);
  }
#endif

  RunRows(arrRows, arrFolders);
#ifndef _WIN32
  close(fdListWriter);
#endif
}

#ifndef _WIN32
// The tree delete removes links and never what they point to.
TEST_F(HostileCommandLines, TreeDeleteDoesNotFollowLinks) {
  std::wstring strOutside = dir / L"outside";
  std::wstring strTree = dir / L"tree";
  ASSERT_TRUE(CreateDirectoryW(strOutside.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(strTree.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((strTree + L"/sub").c_str(), nullptr));
  WriteBytes(strOutside + L"/keep.txt", "keep");
  WriteBytes(strTree + L"/sub/file.txt", "gone");
  fs::create_directory_symlink(fs::path(strOutside), fs::path(strTree + L"/sub/dirlink"));
  fs::create_symlink(fs::path(strOutside + L"/keep.txt"), fs::path(strTree + L"/filelink"));
  fs::create_directory_symlink(fs::path(strOutside), fs::path(dir / L"toplink"));

  // A link named as the tree itself: the folder behind it is not emptied.
  DeleteDirectory((dir / L"toplink").c_str(), 1);
  EXPECT_EQ(ReadBytes(strOutside + L"/keep.txt"), "keep");

  EXPECT_EQ(DeleteDirectory(strTree.c_str(), 1), 1);
  EXPECT_FALSE(PathExists(strTree));
  EXPECT_EQ(ReadBytes(strOutside + L"/keep.txt"), "keep") << "the delete followed a link out of the tree";
}
#endif

// The version library is the system's: a "version.dll" in the current
// directory is never loaded in its place.
TEST_F(HostileCommandLines, VersionLibraryComesFromTheSystemOnly) {
#ifdef _WIN32
  WriteBytes(dir / L"version.dll", std::string(4096, '\xCC'));
  wchar_t tszSaved[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, tszSaved);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.Path().c_str()));
  std::uint64_t u64Version = 0, u64Date = 0;
  BOOL bOk = GetFileVersion(BuiltProgram(L"quastor").c_str(), &u64Version, &u64Date);
  SetCurrentDirectoryW(tszSaved);
  EXPECT_TRUE(bOk) << "the planted version.dll was loaded, or the program has no version resource";
  EXPECT_NE(u64Version, 0u);
#else
  GTEST_SKIP() << "no DLL search path on POSIX: the version reader is built in";
#endif
}

}  // namespace
}  // namespace test
}  // namespace quastor
