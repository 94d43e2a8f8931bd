#include "fsutil/download_mark.h"

#include "support/test_support.h"

#include <string>

using quastor::test::PathExists;
using quastor::test::ReadBytes;
using quastor::test::TempDirTest;
using quastor::test::WriteBytes;

// Wine keeps no alternate streams: "<file>:Zone.Identifier" is a file of its
// own there, and what Windows does with a stream Wine does with that file.
// Natively the same name is an unrelated file that must survive.
TEST_F(TempDirTest, RemoveZoneIdentifierRemovesOnlyTheStream) {
  std::wstring pathFile = dir / L"app.exe";
  std::wstring pathStream = pathFile + L":Zone.Identifier";
  WriteBytes(pathFile, "MZ program");
  WriteBytes(pathStream, "[ZoneTransfer]\r\nZoneId=3\r\n");
  ASSERT_TRUE(PathExists(pathStream));
  EXPECT_NE(FALSE, quastor::RemoveZoneIdentifier(pathFile.c_str()));
  EXPECT_EQ("MZ program", ReadBytes(pathFile));
#ifdef _WIN32
  EXPECT_FALSE(PathExists(pathStream));
#else
  EXPECT_TRUE(PathExists(pathStream)) << "a POSIX file that only looks like a stream";
#endif
  // No stream (any more): nothing to do.
  EXPECT_NE(FALSE, quastor::RemoveZoneIdentifier(pathFile.c_str()));
  EXPECT_EQ("MZ program", ReadBytes(pathFile));
}
