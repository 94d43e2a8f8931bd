#include "guards/download_mark.h"

#include "support/test_support.h"

#include <cstring>
#include <memory>
#include <string>

using quastor::test::Holder;
using quastor::test::PathExists;
using quastor::test::ReadBytes;
using quastor::test::TempDirTest;
using quastor::test::WriteBytes;

// Wine keeps no alternate streams: "<file>:Zone.Identifier" is a file of its
// own there, and what Windows does with a stream Wine does with that file.
// Natively the same name is an unrelated file that must survive, and the call
// succeeds whatever that file's state.
TEST_F(TempDirTest, RemoveZoneIdentifierRemovesOnlyTheStreamAndReportsWhyNot) {
  const struct {
    const char* szRow;    // the stream's state before the call
    bool bStream;         // a stream is there
    bool bHeld;           // another process holds it open without sharing its deletion
    DWORD dwWindows;      // the code under Windows (Wine)
  } arrRows[] = {
      {"no_stream", false, false, ERROR_SUCCESS},
      {"stream", true, false, ERROR_SUCCESS},
      {"stream_held_by_another_process", true, true, ERROR_SHARING_VIOLATION},
  };
  for (const auto& row : arrRows) {
    std::wstring strRow(row.szRow, row.szRow + strlen(row.szRow));
    std::wstring pathFile = dir / (strRow + L".exe");
    std::wstring pathStream = pathFile + L":Zone.Identifier";
    WriteBytes(pathFile, "MZ program");
    if (row.bStream) WriteBytes(pathStream, "[ZoneTransfer]\r\nZoneId=3\r\n");
    std::unique_ptr<Holder> holder;
    if (row.bHeld) {
      holder.reset(new Holder(dir, pathStream));
      ASSERT_TRUE(holder->Holding()) << row.szRow;
    }
#ifdef _WIN32
    const DWORD dwExpected = row.dwWindows;
    const bool bStreamAfter = row.bHeld;
#else
    const DWORD dwExpected = ERROR_SUCCESS;
    const bool bStreamAfter = row.bStream;  // a POSIX file that only looks like a stream
#endif
    EXPECT_EQ(dwExpected, quastor::RemoveZoneIdentifier(pathFile.c_str())) << row.szRow;
    EXPECT_EQ("MZ program", ReadBytes(pathFile)) << row.szRow;
    EXPECT_EQ(bStreamAfter, PathExists(pathStream)) << row.szRow;
  }
}
