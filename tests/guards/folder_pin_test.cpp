#include "guards/folder_pin.h"

#include "guards/long_path.h"
#include "support/test_support.h"

#include <string>

using quastor::test::TempDirTest;

#ifdef _WIN32

// Windows keeps a pinned folder from being renamed; Wine does not (measured),
// so what is checked here is that a pin of any length is held and leaves the
// folder's own files free to be moved and deleted.
TEST_F(TempDirTest, FolderPinHoldsFoldersOfAnyLengthAndLeavesTheirFilesFree) {
  std::wstring strFolder = dir.Path();
  while (strFolder.size() < 400) {
    strFolder = quastor::test::JoinPath(strFolder, std::wstring(90, L'p'));
    ASSERT_NE(FALSE, CreateDirectoryW(quastor::FileCallPath(strFolder).c_str(), nullptr)) << GetLastError();
  }
  std::wstring pathFile = quastor::FileCallPath(quastor::test::JoinPath(strFolder, L"app"));
  std::wstring pathMoved = quastor::FileCallPath(quastor::test::JoinPath(strFolder, L"__quastor_temp__app"));
  HANDLE hFile = CreateFileW(pathFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
  CloseHandle(hFile);
  {
    quastor::FolderPin pin;
    ASSERT_TRUE(pin.Pin(quastor::FileCallPath(strFolder))) << GetLastError();
    EXPECT_NE(FALSE, MoveFileExW(pathFile.c_str(), pathMoved.c_str(), 0)) << GetLastError();
    EXPECT_NE(FALSE, DeleteFileW(pathMoved.c_str())) << GetLastError();
  }
  quastor::FolderPin missing;
  EXPECT_FALSE(missing.Pin(quastor::FileCallPath(quastor::test::JoinPath(strFolder, L"none"))));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  // The deep folders go while nothing holds them.
  while (strFolder.size() > dir.Path().size()) {
    EXPECT_NE(FALSE, RemoveDirectoryW(quastor::FileCallPath(strFolder).c_str())) << GetLastError();
    strFolder = strFolder.substr(0, strFolder.rfind(L'\\'));
  }
}

#endif
