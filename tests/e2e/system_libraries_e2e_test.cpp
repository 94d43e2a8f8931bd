// Programs started where user32 or shell32 cannot be loaded: the message box
// is skipped and the exit code stands; a shell operation reports its failure
// and does nothing. Wine disables a library for one program by its file name.
#include "support/test_support.h"

#include <string>
#include <vector>

using namespace quastor::test;

namespace {

#ifdef _WIN32
// True under Wine, whose ntdll exports its version.
bool UnderWine() {
  HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
  return hNtdll && GetProcAddress(hNtdll, "wine_get_version");
}

// A copy of a built program, under a name of its own in `strFolder`, for
// which Wine's per-program settings disable the library `strDll` while the
// object lives. Other tests start the programs by their own names, so they
// are not affected.
class ProgramWithout {
 public:
  ProgramWithout(const std::wstring& strProgram, const std::wstring& strDll, const std::wstring& strFolder) {
    std::wstring strName = strProgram + L"_without_" + strDll + L".exe";
    strPath = JoinPath(strFolder, strName);
    strKey = L"Software\\Wine\\AppDefaults\\" + strName;
    bReady = CopyFileW(BuiltProgram(strProgram).c_str(), strPath.c_str(), FALSE) &&
             RegSetKeyValueW(HKEY_CURRENT_USER, (strKey + L"\\DllOverrides").c_str(), strDll.c_str(), REG_SZ, L"",
                             sizeof(wchar_t)) == ERROR_SUCCESS;
  }
  ~ProgramWithout() { RegDeleteTreeW(HKEY_CURRENT_USER, strKey.c_str()); }
  ProgramWithout(const ProgramWithout&) = delete;
  ProgramWithout& operator=(const ProgramWithout&) = delete;

  bool Ready() const { return bReady; }
  const std::wstring& Path() const { return strPath; }

 private:
  std::wstring strPath;  // the copy
  std::wstring strKey;   // its per-program settings
  bool bReady = false;   // copied and set
};
#endif

class SystemLibrariesTest : public ReplacementFilesTest {};

TEST_F(SystemLibrariesTest, WithoutUser32TheBoxIsSkippedAndTheExitCodeStands) {
#ifdef _WIN32
  if (!UnderWine()) GTEST_SKIP() << "needs Wine's per-program DLL settings";
  ProgramWithout program(L"quastor", L"user32", dir.Path());
  ASSERT_TRUE(program.Ready());
  struct Row {
    const char* szName;
    std::vector<std::wstring> arrArgs;  // after argument 0
    DWORD dwExit;                       // expected exit code
    const char* szOld;                  // what the run leaves at the old path ("old", "new")
    const char* szNew;                  // and at the new path (null: gone)
  };
  const Row arrRows[] = {
      {"oldpath without separator", {L"oldpath:app", L"newpath:" + pathNew}, 3, "old", "new"},
      {"follow-up that cannot start",
       {L"oldpath:" + pathOld, L"newpath:" + pathNew, L"autorunpath:" + (dir / L"not there.exe")},
       7,
       "new",
       nullptr},
  };
  for (const Row& row : arrRows) {
    SCOPED_TRACE(row.szName);
    WriteOldAndNew();
    std::wstring strLine = QuoteArgument(program.Path());
    for (const auto& str : row.arrArgs) strLine += L" " + QuoteArgument(str);
    EXPECT_EQ(row.dwExit, RunProgram(strLine, dir.Path(), dir / L"stderr.txt", 120000));
    ExpectOnDisk(row.szOld, row.szNew, nullptr);
  }
#else
  GTEST_SKIP() << "a Windows library";
#endif
}

#ifdef _WIN32
namespace {

// Gives the file an access list of one explicit entry, Everyone: full access
// (under Wine: the mode 0777), which a new file in the folder does not have.
bool GiveEveryoneFullAccess(const std::wstring& strPath) {
  BYTE arrSid[SECURITY_MAX_SID_SIZE];
  DWORD cbSid = sizeof arrSid;
  BYTE arrAcl[64];
  SECURITY_DESCRIPTOR descriptor;
  return CreateWellKnownSid(WinWorldSid, nullptr, arrSid, &cbSid) &&
         InitializeAcl(reinterpret_cast<PACL>(arrAcl), sizeof arrAcl, ACL_REVISION) &&
         AddAccessAllowedAce(reinterpret_cast<PACL>(arrAcl), ACL_REVISION, GENERIC_ALL, arrSid) &&
         InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(arrAcl), FALSE) &&
         SetFileSecurityW(strPath.c_str(), DACL_SECURITY_INFORMATION, &descriptor);
}

}  // namespace
#endif

// advapi32 is loaded only to write an access list that differs: an update
// whose old file has no entries the staged copy lacks runs without it, and
// one whose entries differ finishes all the same, with the copy's failure in
// the log.
TEST_F(SystemLibrariesTest, WithoutAdvapi32OnlyAnAccessListThatDiffersIsNotCopied) {
#ifdef _WIN32
  if (!UnderWine()) GTEST_SKIP() << "needs Wine's per-program DLL settings";
  ProgramWithout program(L"quastor", L"advapi32", dir.Path());
  ASSERT_TRUE(program.Ready());
  const struct {
    const char* szName;
    bool bEveryoneOnOld;  // the old file gets an entry of its own first
    bool bCopyFails;      // the log has the copy's failure
  } arrRows[] = {
      {"the same entries", false, false},
      {"an entry the staged copy lacks", true, true},
  };
  for (const auto& row : arrRows) {
    SCOPED_TRACE(row.szName);
    for (const std::wstring& strLog : LogFilesIn(dir.Path())) ASSERT_TRUE(DeleteFileW((dir / strLog).c_str()));
    WriteOldAndNew();
    if (row.bEveryoneOnOld) {
      ASSERT_TRUE(GiveEveryoneFullAccess(pathOld)) << GetLastError();
    }
    std::wstring strLine = QuoteArgument(program.Path()) + L" -enablelog " + QuoteArgument(L"oldpath:" + pathOld) + L" " +
                           QuoteArgument(L"newpath:" + pathNew) + L" silent:1";
    EXPECT_EQ(0u, RunProgram(strLine, dir.Path(), dir / L"stderr.txt", 120000));
    ExpectOnDisk("new", nullptr, nullptr);
    bool bCopyFailed = false;
    for (const std::wstring& strLine : ReadRunLog(dir.Path()))
      if (strLine.rfind(L"[Trace] 접근 권한 복사 실패", 0) == 0) bCopyFailed = true;
    EXPECT_EQ(row.bCopyFails, bCopyFailed);
  }
#else
  GTEST_SKIP() << "a Windows library";
#endif
}

TEST_F(SystemLibrariesTest, WithoutShell32AShellOperationFailsAndDoesNothing) {
  struct Row {
    const char* szName;
    std::wstring strHelper;  // the helper program to start
    bool bSucceeds;          // it exits 0 and the file is renamed
  };
  std::vector<Row> arrRows = {{"as built", BuiltProgram(L"quastor_testhelper"), true}};
#ifdef _WIN32
  ProgramWithout program(L"quastor_testhelper", L"shell32", dir.Path());
  if (UnderWine()) {
    ASSERT_TRUE(program.Ready());
    arrRows.push_back({"without shell32", program.Path(), false});
  }
#endif
  for (const Row& row : arrRows) {
    SCOPED_TRACE(row.szName);
    std::wstring strFrom = dir / L"from.txt";
    std::wstring strTo = dir / L"to.txt";
    DeleteFileW(strTo.c_str());
    WriteBytes(strFrom, "content");
    DWORD dwExit =
        RunProgram(QuoteArgument(row.strHelper) + L" shellrename " + QuoteArgument(strFrom) + L" " + QuoteArgument(strTo));
    if (row.bSucceeds) {
      EXPECT_EQ(0u, dwExit);
    } else {
      EXPECT_NE(0u, dwExit) << "a failure is not reported as success";
      EXPECT_NE(0xFFFFFFFFu, dwExit) << "the helper did not start";
    }
    EXPECT_EQ(row.bSucceeds, PathExists(strTo)) << "renamed";
    EXPECT_EQ(!row.bSucceeds, PathExists(strFrom)) << "source still there";
  }
}

}  // namespace
