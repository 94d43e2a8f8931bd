// Native builds only: a list run of three files stopped dead at each of its
// system calls in turn. After every stop each file must be recoverable from
// its names, and the same command must then complete the update.
#include "driver/replacement.h"

#include "support/test_support.h"

#if !defined(_WIN32)

#include "platform/posix/syscall_test_hooks.h"

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

void NoPause(DWORD) {}

class ListCrashTest : public InjectedFaultTest {
 protected:
  struct Listed {
    std::wstring pathOld, pathNew, pathTemp, pathStaged;
    std::string strOld, strNew;
  };

  void SetUp() override {
    CreateDirectoryW((dir / L"lib").c_str(), nullptr);
    const std::wstring arrOld[] = {dir / L"app", dir / L"data", JoinPath(dir / L"lib", L"core.so")};
    const std::wstring arrTemp[] = {dir / L"__quastor_temp__app", dir / L"__quastor_temp__data",
                                    JoinPath(dir / L"lib", L"__quastor_temp__core.so")};
    const std::wstring arrStaged[] = {dir / L"__quastor_new__app", dir / L"__quastor_new__data",
                                      JoinPath(dir / L"lib", L"__quastor_new__core.so")};
    std::wstring strList;
    for (int i = 0; i < 3; ++i) {
      Listed file{arrOld[i], dir / (L"dl" + std::to_wstring(i)), arrTemp[i], arrStaged[i],
                  std::string(2000 + i, static_cast<char>('a' + i)), std::string(3000 + i, static_cast<char>('A' + i))};
      arrFiles.push_back(file);
      strList += file.pathOld + L"\t" + file.pathNew + L"\n";
    }
    pathList = dir / L"update.list";
    WriteBytes(pathList, Utf8(strList));
  }

  void Prepare() {
    for (const Listed& file : arrFiles) {
      for (const std::wstring* p : {&file.pathOld, &file.pathNew, &file.pathTemp, &file.pathStaged})
        std::remove(Utf8(*p).c_str());
      WriteBytes(file.pathOld, file.strOld);
      WriteBytes(file.pathNew, file.strNew);
    }
  }

  int RunArmed() {
    posix_test::ReplaceSystemCall("fsync", reinterpret_cast<posix_test::AnySystemCall>(&NoSync));
    std::wstring argList = L"list:" + pathList;
    const wchar_t* arrArgs[] = {L"quastor", argList.c_str()};
    return RunQuastor(2, arrArgs, NoPause);
  }

  // "old", "new", "-" for nothing, or "part".
  static std::string What(const std::wstring& path, const Listed& file) {
    if (!PathExists(path)) return "-";
    std::string str = ReadBytes(path);
    return str == file.strOld ? "old" : str == file.strNew ? "new" : "part";
  }

  std::vector<Listed> arrFiles;
  std::wstring pathList;
};

TEST_F(ListCrashTest, EveryStopLeavesEachFileRecoverableAndARunCompletesTheUpdate) {
  Prepare();
  posix_test::RecordSystemCalls(true);
  unsigned long nBefore = posix_test::SystemCallCount();
  ASSERT_EQ(0, RunArmed());
  unsigned long nCalls = posix_test::SystemCallCount() - nBefore;
  std::vector<std::string> arrCalls = posix_test::RecordedSystemCalls();
  posix_test::ResetSystemCalls();
  ASSERT_GT(nCalls, 30u);

  for (unsigned long n = 1; n <= nCalls; ++n) {
    Prepare();
    std::string strAt = "stopped before call " + std::to_string(n) + " (" +
                        (n - 1 < arrCalls.size() ? arrCalls[n - 1] : std::string("?")) + ")";
    int nStatus = RunStoppedDeadAt(n, [&] { return RunArmed(); });
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == posix_test::kStoppedDeadExitCode)
        << strAt << ": the run did not stop there (status " << nStatus << ")";

    std::string strState;
    bool bAllNew = true, bNothingLeft = true;
    for (const Listed& file : arrFiles) {
      std::string strAtOld = What(file.pathOld, file), strAtTemp = What(file.pathTemp, file);
      std::string strAtNew = What(file.pathNew, file);
      strState += "[" + strAtOld + " " + strAtTemp + " " + strAtNew + " " + What(file.pathStaged, file) + "] ";
      EXPECT_NE(strAtOld, "part") << strAt << ": an old path holds part of a file";
      EXPECT_TRUE(strAtOld == "new" || strAtOld == "old" || strAtTemp == "old") << strAt << ": old content lost";
      EXPECT_TRUE(strAtOld == "new" || strAtNew == "new") << strAt << ": new content lost";
      bAllNew = bAllNew && strAtOld == "new";
      bNothingLeft = bNothingLeft && strAtTemp == "-" && strAtNew == "-" && !PathExists(file.pathStaged);
    }
    // A stop after the last delete leaves a finished update, which a run
    // again refuses (the downloads are gone) without touching it.
    int nExpected = bAllNew && bNothingLeft ? kExitCopyFailed : kExitDone;
    int nExit = RunArmed();
    posix_test::ResetSystemCalls();
    EXPECT_EQ(nExpected, nExit) << strAt << ": the run after the stop; the stop left " << strState;
    for (const Listed& file : arrFiles) {
      EXPECT_EQ("new", What(file.pathOld, file)) << strAt << "; the stop left " << strState;
      EXPECT_FALSE(PathExists(file.pathNew) || PathExists(file.pathTemp) || PathExists(file.pathStaged))
          << strAt << ": a name is left behind; the stop left " << strState;
    }
  }
}

}  // namespace

#endif
