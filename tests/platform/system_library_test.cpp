/*
 * Asks for one library that exists and one that does not, checking the returned pointer and last
 * error.
 */
#include "platform/system_library.h"

#include <gtest/gtest.h>

TEST(LoadSystemLibrary, LoadsFromTheSystemFolderAndReportsAMissingLibrary) {
  EXPECT_NE(nullptr, quastor::LoadSystemLibrary(L"version.dll"));
  SetLastError(0);
  EXPECT_EQ(nullptr, quastor::LoadSystemLibrary(L"no-such-library-here.dll"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}
