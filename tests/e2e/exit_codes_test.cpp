// The exit codes a run ends with at once (no retry), one table of situations
// run twice: in this process with a pause that only counts, and as the built
// program started as an updater starts it. Each row checks the exit code, the
// three names on disk, the log and, for the started program on POSIX, the
// box's line on standard error.
#include "driver/run.h"
#include "driver/update.h"

#include "support/test_support.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

// The names of one row, in a folder of its own.
struct RowFiles {
  std::wstring strFolder;   // the row's folder
  std::wstring strWork;     // the run's current folder, which receives the log
  std::wstring pathOld;     // the installed file
  std::wstring pathNew;     // the download
  std::wstring pathRename;  // the temporary name beside the old file
  std::wstring pathStaged;  // the staging name beside it
  std::wstring strStderr;   // the started program's standard error
};

// The contents of the installed file and of the download.
std::string OldContent() { return std::string("MZ old program\0\x01\x02", 17); }
std::string NewContent() { return std::string("MZ new program, a bit longer\0\xff\xfe\r\n", 33); }

struct Scenario {
  const char* szName;                                                     // the situation
  std::function<void(const RowFiles&)> prepare;                           // lays the files out
  std::function<std::vector<std::wstring>(const RowFiles&)> args;         // the arguments after argument 0
  int nExit;                                                              // what the run returns
  const char* szOld;     // what the old path holds afterwards: "old", "new" or null for nothing
  const char* szNew;     // the download
  const char* szRename;  // the temporary name
  const char* szBox;     // the box's text, null for none
  // The log's lines; null: no log is written.
  std::function<void(ExpectedLog&, const RowFiles&)> log;
  std::function<void(const RowFiles&)> check = nullptr;  // anything else the row checks
  bool bStagedKept = false;  // the staging name holds what the row put there; else nothing is there
};

std::vector<DWORD> g_arrPauses;  // the pauses an in-process run asked for
void CountPause(DWORD dwMilliseconds) { g_arrPauses.push_back(dwMilliseconds); }

class ExitCodeScenarios : public TempDirTest {
 protected:
  // Runs every row one way: in this process or as the built program.
  void RunAll(bool bAsAProcess);

  // Lays out the row's folder.
  RowFiles FilesOfRow(size_t nRow) {
    RowFiles files;
    files.strFolder = dir / (L"row" + std::to_wstring(nRow));
    CreateDirectoryW(files.strFolder.c_str(), nullptr);
    files.strWork = JoinPath(files.strFolder, L"work");
    CreateDirectoryW(files.strWork.c_str(), nullptr);
    files.pathOld = JoinPath(files.strFolder, L"app");
    files.pathNew = JoinPath(files.strFolder, L"app.new");
    files.pathRename = JoinPath(files.strFolder, L"__quastor_temp__app");
    files.pathStaged = JoinPath(files.strFolder, L"__quastor_new__app");
    files.strStderr = JoinPath(files.strFolder, L"stderr.txt");
    return files;
  }
};

// What a name holds, as the table says it: "old", "new", "-" or "other".
std::string Holds(const std::wstring& path) {
  if (!PathExists(path)) return "-";
  std::string str = ReadBytes(path);
  return str == OldContent() ? "old" : str == NewContent() ? "new" : "other";
}

void WriteOldAndNewIn(const RowFiles& f) {
  WriteBytes(f.pathOld, OldContent());
  WriteBytes(f.pathNew, NewContent());
}

std::vector<Scenario> Scenarios() {
  auto usual = [](const RowFiles& f) { return std::vector<std::wstring>{L"-enablelog", L"oldpath:" + f.pathOld, L"newpath:" + f.pathNew}; };
  auto noLog = [](const RowFiles& f) { return std::vector<std::wstring>{L"oldpath:" + f.pathOld, L"newpath:" + f.pathNew}; };
  auto whole = [](ExpectedLog& log, const RowFiles& f) {
    log.Install(f.pathNew, f.pathOld, f.pathRename);
    log.Delete(f.pathNew, 0, true).Delete(f.pathRename, 0, true);
  };
  auto badOld = [](const wchar_t* tszOld) {
    return [tszOld](const RowFiles& f) {
      std::vector<std::wstring> arr = {L"-enablelog", L"newpath:" + f.pathNew};
      if (tszOld) arr.insert(arr.begin() + 1, tszOld);
      return arr;
    };
  };
  auto errorLine = [](const wchar_t* tszLine) {
    return [tszLine](ExpectedLog& log, const RowFiles&) { log.Line(tszLine); };
  };
  auto badNew = [](std::function<std::wstring(const RowFiles&)> pathNew) {
    return [pathNew](const RowFiles& f) {
      return std::vector<std::wstring>{L"-enablelog", L"oldpath:" + f.pathOld, L"newpath:" + pathNew(f)};
    };
  };
  auto refused = [](int nCode) {
    return [nCode](ExpectedLog& log, const RowFiles&) {
      log.Line(L"[Error] Invalid updated file path (5). Error Code : " + std::to_wstring(nCode));
    };
  };
  auto oldOnly = [](const RowFiles& f) { WriteBytes(f.pathOld, OldContent()); };
#ifdef _WIN32
  const wchar_t* tszOtherSeparator = L"oldpath:C:/App/app.exe";  // forward slashes do not count
#else
  const wchar_t* tszOtherSeparator = L"oldpath:C:\\App\\app.exe";  // a backslash is a name character here
#endif
  const char* kBox3 = "Invalid old file path (3)";
  const char* kBox5 = "Invalid updated file path(5)";
  const char* kBox7 = "Invalid auto run path(7)";
  return {
      {"replaces a read-only old file over a leftover temporary file",
       [](const RowFiles& f) {
         WriteOldAndNewIn(f);
         MakeReadOnly(f.pathOld, true);
         WriteBytes(f.pathRename, "left by an earlier run");
       },
       usual, 0, "new", nullptr, nullptr, nullptr,
       [](ExpectedLog& log, const RowFiles& f) {
         log.Copy(f.pathNew, f.pathOld, 0, true);
         log.Line(L"[Trace] 이전 업데이트의 남은 파일 삭제 : \"" + f.pathRename + L"\"");
         log.Move(f.pathOld, f.pathRename, 0, true).Place(f.pathStaged, f.pathOld, 0, true);
         log.Delete(f.pathNew, 0, true).Delete(f.pathRename, 0, true);
       },
       [](const RowFiles& f) { EXPECT_FALSE(IsReadOnly(f.pathOld)) << "the installed file is writable"; }},
      {"arguments without a follow-up path start nothing", WriteOldAndNewIn,
       [&](const RowFiles& f) {
         auto arr = usual(f);
         arr.push_back(L"autorunarg:ignored");
         return arr;
       },
       0, "new", nullptr, nullptr, nullptr, whole},
      {"without -enablelog as argument 1 no log is written", WriteOldAndNewIn, noLog, 0, "new", nullptr, nullptr,
       nullptr, nullptr},
      {"-enablelog elsewhere writes no log", WriteOldAndNewIn,
       [](const RowFiles& f) { return std::vector<std::wstring>{L"oldpath:" + f.pathOld, L"-enablelog", L"newpath:" + f.pathNew}; },
       0, "new", nullptr, nullptr, nullptr, nullptr},
      {"-EnableLog writes no log", WriteOldAndNewIn,
       [&](const RowFiles& f) { auto arr = noLog(f); arr.insert(arr.begin(), L"-EnableLog"); return arr; },
       0, "new", nullptr, nullptr, nullptr, nullptr},
      {"-enablelog=1 writes no log", WriteOldAndNewIn,
       [&](const RowFiles& f) { auto arr = noLog(f); arr.insert(arr.begin(), L"-enablelog=1"); return arr; },
       0, "new", nullptr, nullptr, nullptr, nullptr},
      {"-enablelogx writes no log", WriteOldAndNewIn,
       [&](const RowFiles& f) { auto arr = noLog(f); arr.insert(arr.begin(), L"-enablelogx"); return arr; },
       0, "new", nullptr, nullptr, nullptr, nullptr},

      {"no oldpath", WriteOldAndNewIn, badOld(nullptr), 3, "old", "new", nullptr, kBox3,
       errorLine(L"[Error] Invalid old file path (3)")},
      {"oldpath without a folder", WriteOldAndNewIn, badOld(L"oldpath:app"), 3, "old", "new", nullptr, kBox3,
       errorLine(L"[Error] Invalid old file path (3)")},
      {"empty oldpath", WriteOldAndNewIn, badOld(L"oldpath:"), 3, "old", "new", nullptr, kBox3,
       errorLine(L"[Error] Invalid old file path (3)")},
      {"oldpath with the other separator only", WriteOldAndNewIn, badOld(tszOtherSeparator), 3, "old", "new", nullptr,
       kBox3, errorLine(L"[Error] Invalid old file path (3)")},

      {"newpath missing", oldOnly, badNew([](const RowFiles& f) { return f.pathNew; }), 5, "old", nullptr, nullptr, kBox5,
       refused(ERROR_FILE_NOT_FOUND)},
      {"newpath in a missing folder", oldOnly,
       badNew([](const RowFiles& f) { return JoinPath(JoinPath(f.strFolder, L"no folder"), L"app.new"); }), 5, "old",
       nullptr, nullptr, kBox5, refused(ERROR_PATH_NOT_FOUND)},
      {"newpath empty", oldOnly, badNew([](const RowFiles&) { return std::wstring(); }), 5, "old", nullptr, nullptr,
       kBox5, refused(ERROR_PATH_NOT_FOUND)},
      {"newpath a folder",
       [](const RowFiles& f) {
         WriteBytes(f.pathOld, OldContent());
         CreateDirectoryW(f.pathNew.c_str(), nullptr);
       },
       badNew([](const RowFiles& f) { return f.pathNew; }), 5, "old", "", nullptr, kBox5, refused(ERROR_BAD_FILE_TYPE)},
      {"newpath the old file", oldOnly, badNew([](const RowFiles& f) { return f.pathOld; }), 5, "old", nullptr, nullptr,
       kBox5, refused(ERROR_INVALID_PARAMETER)},
      {"newpath a hard link to the old file",
       [](const RowFiles& f) {
         WriteBytes(f.pathOld, OldContent());
         std::filesystem::create_hard_link(FsPath(f.pathOld), FsPath(f.pathNew));
       },
       badNew([](const RowFiles& f) { return f.pathNew; }), 5, "old", "old", nullptr, kBox5,
       refused(ERROR_INVALID_PARAMETER)},
      {"newpath the temporary name",
       [](const RowFiles& f) {
         WriteBytes(f.pathOld, OldContent());
         WriteBytes(f.pathRename, NewContent());
       },
       badNew([](const RowFiles& f) { return f.pathRename; }), 5, "old", nullptr, "new", kBox5,
       refused(ERROR_INVALID_PARAMETER)},
      {"newpath the staging name",
       [](const RowFiles& f) {
         WriteBytes(f.pathOld, OldContent());
         WriteBytes(f.pathStaged, NewContent());
       },
       badNew([](const RowFiles& f) { return f.pathStaged; }), 5, "old", nullptr, nullptr, kBox5,
       refused(ERROR_INVALID_PARAMETER),
       [](const RowFiles& f) { EXPECT_EQ(Holds(f.pathStaged), "new") << "the staging name is untouched"; }, true},

      {"a follow-up that is missing ends with 7 after the replacement", WriteOldAndNewIn,
       [&](const RowFiles& f) {
         auto arr = usual(f);
         arr.push_back(L"autorunpath:" + JoinPath(f.strFolder, L"missing program"));
         arr.push_back(L"autorunarg:--flag value");
         return arr;
       },
       7, "new", nullptr, nullptr, kBox7,
       [&](ExpectedLog& log, const RowFiles& f) {
         whole(log, f);
         log.Line(L"[Trace] 자동 실행 파일 : \"\"" + JoinPath(f.strFolder, L"missing program") + L"\" --flag value\"");
         log.Line(L"[Error] Invalid auto run path(7). Error Code : 2");
       }},
      {"a follow-up whose path has a space runs with its arguments", WriteOldAndNewIn,
       [&](const RowFiles& f) {
         std::wstring strFollowUp = JoinPath(f.strFolder, L"follow up");
         CreateDirectoryW(strFollowUp.c_str(), nullptr);
         std::wstring pathAutoRun = JoinPath(strFollowUp, ProgramFileName(L"after update"));
         CopyFileW(BuiltProgram(L"quastor_testhelper").c_str(), pathAutoRun.c_str(), TRUE);
         auto arr = usual(f);
         arr.push_back(L"autorunpath:" + pathAutoRun);
         // Quotes at either end of a value are removed by the key parser, so
         // this one ends with a plain word.
         arr.push_back(L"autorunarg:mark " + QuoteArgument(JoinPath(f.strFolder, L"ran.txt")) + L" \"two words\" three");
         return arr;
       },
       0, "new", nullptr, nullptr, nullptr,
       [&](ExpectedLog& log, const RowFiles& f) {
         whole(log, f);
         std::wstring pathAutoRun = JoinPath(JoinPath(f.strFolder, L"follow up"), ProgramFileName(L"after update"));
         log.Line(L"[Trace] 자동 실행 파일 : \"\"" + pathAutoRun + L"\" mark " +
                  QuoteArgument(JoinPath(f.strFolder, L"ran.txt")) + L" \"two words\" three\"");
         log.Line(L"[Trace] 파일 실행 완료!");
       },
       [](const RowFiles& f) {
         std::wstring strMark = JoinPath(f.strFolder, L"ran.txt");
         EXPECT_TRUE(WaitUntil([&] { return ReadBytes(strMark) == "two words\nthree\n"; }, 20000))
             << "the follow-up ran with its arguments split as the C runtime splits them: " << ReadBytes(strMark);
       }},
  };
}

void ExitCodeScenarios::RunAll(bool bAsAProcess) {
  std::vector<Scenario> arrScenarios = Scenarios();
  for (size_t nRow = 0; nRow < arrScenarios.size(); ++nRow) {
    const Scenario& row = arrScenarios[nRow];
    SCOPED_TRACE(row.szName);
    RowFiles f = FilesOfRow(nRow);
    row.prepare(f);
    std::vector<std::wstring> arrArgv = {bAsAProcess ? BuiltProgram(L"quastor") : std::wstring(L"quastor")};
    for (const auto& str : row.args(f)) arrArgv.push_back(str);

    int nExit;
    if (bAsAProcess) {
      std::wstring strLine;
      for (const auto& str : arrArgv) strLine += (strLine.empty() ? L"" : L" ") + QuoteArgument(str);
      nExit = static_cast<int>(RunProgram(strLine, f.strWork, f.strStderr, 120000));
    } else {
      std::filesystem::path pathSaved = std::filesystem::current_path();
      std::filesystem::current_path(FsPath(f.strWork));  // the log goes to the current folder
      std::vector<const wchar_t*> arrPointers;
      for (const auto& str : arrArgv) arrPointers.push_back(str.c_str());
      arrPointers.push_back(nullptr);
      g_arrPauses.clear();
      nExit = RunQuastor(static_cast<int>(arrArgv.size()), arrPointers.data(), CountPause);
      std::filesystem::current_path(pathSaved);
      EXPECT_TRUE(g_arrPauses.empty()) << "no try was repeated";
    }
    EXPECT_EQ(nExit, row.nExit);

    const struct {
      const char* szName;        // for the message
      const std::wstring& path;  // the name
      const char* szWhat;        // what it should hold ("" not looked at)
    } arrNames[] = {{"old path", f.pathOld, row.szOld}, {"download", f.pathNew, row.szNew},
                    {"temporary name", f.pathRename, row.szRename}};
    for (const auto& name : arrNames) {
      if (!name.szWhat || *name.szWhat) {
        EXPECT_EQ(Holds(name.path), name.szWhat ? name.szWhat : "-") << name.szName;
      }
    }
    if (!row.bStagedKept) {
      EXPECT_FALSE(PathExists(f.pathStaged)) << "the staging name was left behind";
    }

#ifndef _WIN32
    if (bAsAProcess) {
      std::string strExpected = row.szBox ? std::string("Brintho Quastor Error: ") + row.szBox + "\n" : std::string();
      EXPECT_EQ(ReadBytes(f.strStderr), strExpected) << "standard error";
    }
#endif
    if (row.log) {
      ExpectedLog log;
      log.Start(arrArgv);
      row.log(log, f);
      if (row.nExit == 0) log.End();
      ExpectSameLines(log.arrLines, ReadRunLog(f.strWork));
    } else {
      EXPECT_TRUE(LogFilesIn(f.strWork).empty()) << "a log was written";
    }
    if (row.check) row.check(f);
  }
}

TEST_F(ExitCodeScenarios, InThisProcess) { RunAll(false); }

TEST_F(ExitCodeScenarios, AsAProcess) { RunAll(true); }

}  // namespace
