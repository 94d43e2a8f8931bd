// The built program on paths as Windows hands them out in the field: paths
// far beyond MAX_PATH, and an old file named by its short (8.3) alias.
#include "guards/long_path.h"
#include "support/test_support.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace quastor::test;

namespace {

// Writes and reads a file through the long-path form, which any length takes.
void WriteLong(const std::wstring& path, const std::string& strBytes) {
  HANDLE hFile = CreateFileW(quastor::FileCallPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, hFile) << Utf8(path) << ": " << GetLastError();
  DWORD cbWritten = 0;
  EXPECT_TRUE(WriteFile(hFile, strBytes.data(), static_cast<DWORD>(strBytes.size()), &cbWritten, nullptr));
  CloseHandle(hFile);
}

std::string ReadLong(const std::wstring& path) {
  HANDLE hFile = CreateFileW(quastor::FileCallPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return "(absent)";
  std::string strBytes(1 << 16, '\0');
  DWORD cbRead = 0;
  ReadFile(hFile, &strBytes[0], static_cast<DWORD>(strBytes.size()), &cbRead, nullptr);
  CloseHandle(hFile);
  strBytes.resize(cbRead);
  return strBytes;
}

bool ExistsLong(const std::wstring& path) {
  return GetFileAttributesW(quastor::FileCallPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

class WindowsFieldE2eTest : public ReplacementFilesTest {
 protected:
  void SetUp() override {
    strWork = dir / L"work";
    CreateDirectoryW(strWork.c_str(), nullptr);
  }

  void TearDown() override {
    // The folder fixture's own removal may not reach this deep.
    for (auto it = arrFolders.rbegin(); it != arrFolders.rend(); ++it) {
      for (const wchar_t* tszName : {L"app", L"app.new", L"__quastor_temp__app", L"__quastor_new__app"})
        DeleteFileW(quastor::FileCallPath(JoinPath(*it, tszName)).c_str());
      RemoveDirectoryW(quastor::FileCallPath(*it).c_str());
    }
  }

  // Makes nested folders below the test's folder so that `strName` in the
  // deepest one gives a path of exactly `cchPath` characters; the folder.
  std::wstring MakeDeepFolder(size_t cchPath, const std::wstring& strName) {
    std::wstring strFolder = dir.Path();
    for (;;) {
      size_t cchLeft = cchPath - strFolder.size() - 1 - strName.size();  // what one more folder may take
      if (cchLeft == 0) break;
      EXPECT_GE(cchLeft, 2u);
      size_t cchElement = std::min<size_t>(cchLeft - 1, 100);
      if (cchLeft - 1 - cchElement == 1) --cchElement;  // leave no room for a one-character remainder
      strFolder = JoinPath(strFolder, std::wstring(cchElement, L'a' + static_cast<wchar_t>(arrFolders.size() % 26)));
      EXPECT_NE(FALSE, CreateDirectoryW(quastor::FileCallPath(strFolder).c_str(), nullptr)) << GetLastError();
      arrFolders.push_back(strFolder);
    }
    return strFolder;
  }

  DWORD Run(const std::vector<std::wstring>& arrArgs) {
    arrArgv.assign(1, BuiltProgram(L"quastor"));
    arrArgv.insert(arrArgv.end(), arrArgs.begin(), arrArgs.end());
    std::wstring strLine;
    for (const auto& str : arrArgv) strLine += (strLine.empty() ? L"" : L" ") + QuoteArgument(str);
    return RunProgram(strLine, strWork, dir / L"stderr.txt", 120000);
  }

  std::wstring strWork;                   // the program's current folder, which receives the log
  std::vector<std::wstring> arrArgv;      // the last run's arguments, argument 0 included
  std::vector<std::wstring> arrFolders;   // the deep folders made, outermost first
};

TEST_F(WindowsFieldE2eTest, ReplacesFilesWithPathsBeyondMaxPath) {
  for (size_t cchOld : {300u, 1000u}) {
    std::wstring strFolder = MakeDeepFolder(cchOld, L"app");
    std::wstring pathLongOld = JoinPath(strFolder, L"app");
    std::wstring pathLongNew = JoinPath(strFolder, L"app.new");
    std::wstring pathLongTemp = JoinPath(strFolder, L"__quastor_temp__app");
    ASSERT_EQ(cchOld, pathLongOld.size());
    WriteLong(pathLongOld, OldBytes());
    WriteLong(pathLongNew, NewBytes());

    EXPECT_EQ(0u, Run({L"-enablelog", L"oldpath:" + pathLongOld, L"newpath:" + pathLongNew})) << cchOld;
    EXPECT_TRUE(ReadLong(pathLongOld) == NewBytes()) << cchOld << ": the old path should hold the new file";
    EXPECT_FALSE(ExistsLong(pathLongNew)) << cchOld;
    EXPECT_FALSE(ExistsLong(pathLongTemp)) << cchOld;
    EXPECT_FALSE(ExistsLong(JoinPath(strFolder, L"__quastor_new__app"))) << cchOld;
    // The log shows the paths as they were given, without a long-path prefix.
    ExpectedLog log;
    log.Start(arrArgv).Install(pathLongNew, pathLongOld, pathLongTemp);
    log.Delete(pathLongNew, 0, true).Delete(pathLongTemp, 0, true).End();
    ExpectSameLines(log.arrLines, ReadRunLog(strWork));
    for (const std::wstring& strLog : LogFilesIn(strWork)) DeleteFileW(JoinPath(strWork, strLog).c_str());
  }
}

TEST_F(WindowsFieldE2eTest, ReplacesAListOfFilesWithPathsBeyondMaxPath) {
  std::wstring strFolder = MakeDeepFolder(1000, L"app");
  const std::wstring arrNames[] = {L"app", L"lib"};
  std::string strList;
  for (const std::wstring& strName : arrNames) {
    WriteLong(JoinPath(strFolder, strName), OldBytes());
    WriteLong(JoinPath(strFolder, strName + L".new"), NewBytes());
    strList += Utf8(JoinPath(strFolder, strName)) + "\t" + Utf8(JoinPath(strFolder, strName + L".new")) + "\n";
  }
  std::wstring pathList = JoinPath(strFolder, L"update.list");
  WriteLong(pathList, strList);

  EXPECT_EQ(0u, Run({L"list:" + pathList}));
  for (const std::wstring& strName : arrNames) {
    EXPECT_TRUE(ReadLong(JoinPath(strFolder, strName)) == NewBytes()) << Utf8(strName) << " should hold the new file";
    EXPECT_FALSE(ExistsLong(JoinPath(strFolder, strName + L".new"))) << Utf8(strName);
    EXPECT_FALSE(ExistsLong(JoinPath(strFolder, L"__quastor_temp__" + strName))) << Utf8(strName);
  }
  DeleteFileW(quastor::FileCallPath(pathList).c_str());
  for (const std::wstring& strName : arrNames) DeleteFileW(quastor::FileCallPath(JoinPath(strFolder, strName)).c_str());
}

// Wine keeps no alternate streams: "<file>:Zone.Identifier" is a file of its
// own there, which CopyFileW does not copy. So the staged copy's "stream" is
// planted beside it, and what happens to it is what Windows does to the
// stream the copy took from the download. Natively the name is an ordinary
// file that must survive either way.
TEST_F(WindowsFieldE2eTest, OnlyAVerifiedDownloadLosesItsMarkOfTheWeb) {
  // The SHA-256 of NewBytes(); a wrong one would end the run with 8.
  const std::string strDigest = "cc9cdcae0c6d683b56cdff9d5a47068dab613a06b7029f80bdfb75a0e13f26e5";
  const std::wstring pathMark = dir / L"__quastor_new__app:Zone.Identifier";
  const struct {
    const char* szRow;
    bool bWithDigest;
    bool bMarkRemoved;
  } arrRows[] = {
#ifdef _WIN32
      {"sha256 given and matched", true, true},
#else
      {"sha256 given and matched", true, false},
#endif
      {"no sha256", false, false},
  };
  for (const auto& row : arrRows) {
    WriteOldAndNew();
    WriteBytes(pathMark, "[ZoneTransfer]\r\nZoneId=3\r\n");
    std::vector<std::wstring> arrArgs = {L"oldpath:" + pathOld, L"newpath:" + pathNew};
    if (row.bWithDigest) arrArgs.push_back(L"sha256:" + std::wstring(strDigest.begin(), strDigest.end()));
    EXPECT_EQ(0u, Run(arrArgs)) << row.szRow;
    ExpectOnDisk("new", nullptr, nullptr);
    EXPECT_EQ(!row.bMarkRemoved, PathExists(pathMark)) << row.szRow;
  }
}

#ifdef _WIN32

// Wine gives long names 8.3 aliases and finds files by them, as Windows does.
TEST_F(WindowsFieldE2eTest, AnOldPathNamedByItsShortAliasKeepsTheRealName) {
  std::wstring pathReal = dir / L"MyApplicationLongName.exe";
  WriteBytes(pathReal, OldBytes());
  WriteBytes(pathNew, NewBytes());
  wchar_t tszShort[1024] = {};
  DWORD cch = GetShortPathNameW(pathReal.c_str(), tszShort, 1024);
  ASSERT_GT(cch, 0u) << GetLastError();
  std::wstring pathShort(tszShort, cch);
  std::wstring strShortFolder = pathShort.substr(0, pathShort.rfind(L'\\') + 1);
  std::wstring strAlias = pathShort.substr(strShortFolder.size());
  if (strAlias == L"MyApplicationLongName.exe") GTEST_SKIP() << "no 8.3 aliases here";

  EXPECT_EQ(0u, Run({L"-enablelog", L"oldpath:" + pathShort, L"newpath:" + pathNew}));
  EXPECT_TRUE(ReadBytes(pathReal) == NewBytes()) << "the real name should hold the new file";
  std::vector<std::wstring> arrNames;
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(dir.Path())))
    arrNames.push_back(entry.path().filename().wstring());
  std::sort(arrNames.begin(), arrNames.end());
  const std::vector<std::wstring> arrExpected = {L"MyApplicationLongName.exe", L"stderr.txt", L"work"};
  EXPECT_EQ(arrExpected, arrNames) << "nothing named like the alias " << Utf8(strAlias);

  std::wstring pathExpanded = strShortFolder + L"MyApplicationLongName.exe";
  std::wstring pathTemp = strShortFolder + L"__quastor_temp__MyApplicationLongName.exe";
  ExpectedLog log;
  log.Start(arrArgv).Line(L"[Trace] 짧은 이름 확장 : \"" + pathShort + L"\" => \"" + pathExpanded + L"\"");
  log.Install(pathNew, pathExpanded, pathTemp);
  log.Delete(pathNew, 0, true).Delete(pathTemp, 0, true).End();
  ExpectSameLines(log.arrLines, ReadRunLog(strWork));
}

#endif

}  // namespace
