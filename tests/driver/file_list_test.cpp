/*
 * Feeds the list reader byte strings, files and ready-made entries, and checks what it accepts,
 * what it refuses and which line it blames. The tests follow the stages of the code under test:
 * ParseFileList turns bytes into entries, ReadFileList does so from a path, and
 * CheckListIdentities compares finished entries by what they name on disk. The parsing tests need
 * no files, while the other two build theirs in a temporary folder. Each test walks a table of
 * rows and mostly uses checks that do not end the test, so one bad row does not hide the rows
 * after it.
 */
#include "driver/file_list.h"

#include "support/test_support.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using quastor::ListEntry;
using quastor::ListError;
using quastor::test::Utf8;

namespace {

// 64 hex digits, the length of a SHA-256 in hex. The refused rows are made from it by one change
// each, such as substr(1), which leaves 63 digits.
const std::string kDigest(64, 'a');
// A well-formed signature (r and s of 32 bytes 0x11): the list checks its
// form, the run checks whether it matches.
const std::string kSignature = "MEQCIBERERERERERERERERERERERERERERERERERERERERERAiAREREREREREREREREREREREREREREREREREREREREREQ==";
// The same signature as the parser hands it back. Widening it character by character is enough
// because base64 is plain ASCII.
const std::wstring kWideSignature(kSignature.begin(), kSignature.end());

std::string Utf16(const std::wstring& str, bool bBigEndian) { return quastor::test::Utf16Bytes(str, bBigEndian); }

#ifdef _WIN32
// Macros rather than constants, so that the compiler joins them with the literals beside them: "a"
// SEP "x\tn" becomes one string. SEP goes into the bytes to parse, WSEP into the wide paths
// expected from them.
#define SEP "\\"
#define WSEP L"\\"
#else
#define SEP "/"
#define WSEP L"/"
#endif

TEST(FileList, Accepts) {
  struct Row {
    const char* szName;
    std::string strBytes;
    std::vector<std::vector<std::wstring>> arrExpected;  // old, new, digest and signature per entry
    // Must hold as many numbers as arrExpected has entries: the loop below indexes it without a
    // check of its own.
    std::vector<unsigned> arrLines;                      // each entry's line
  } arrRows[] = {
      {"one line, no end", "a" SEP "x\tn" SEP "x", {{L"a" WSEP L"x", L"n" WSEP L"x", L""}}, {1}},
      {"LF and CR LF, comments and empty lines skipped",
       "# update 2\r\n\r\na" SEP "x\tn1\n\n#a" SEP "y\tn2\r\na" SEP "z\tn3\t" + kDigest + "\r\n",
       {{L"a" WSEP L"x", L"n1", L""}, {L"a" WSEP L"z", L"n3", std::wstring(64, L'a')}}, {3, 6}},
      {"UTF-8 with its mark, Korean and beyond U+FFFF", "\xEF\xBB\xBF" "a" SEP "\xED\x8C\x8C\xEC\x9D\xBC\tn\xF0\x9F\x98\x80",
       {{L"a" WSEP L"\xD30C\xC77C", L"n" + std::wstring(sizeof(wchar_t) == 2 ? L"\xD83D\xDE00" : L"\U0001F600"), L""}}, {1}},
      {"UTF-16 LE", Utf16(L"a" WSEP L"\xD30C\tn\r\nb" WSEP L"c\tm\r\n", false),
       {{L"a" WSEP L"\xD30C", L"n", L""}, {L"b" WSEP L"c", L"m", L""}}, {1, 2}},
      {"UTF-16 BE", Utf16(L"a" WSEP L"x\tn\n", true), {{L"a" WSEP L"x", L"n", L""}}, {1}},
      {"spaces belong to the paths", " a" SEP "x \t n \n", {{L" a" WSEP L"x ", L" n ", L""}}, {1}},
      {"10000 lines", std::string(9999, '\n') + "a" SEP "x\tn", {{L"a" WSEP L"x", L"n", L""}}, {10000}},
      {"a digest and a signature", "a" SEP "x\tn\t" + kDigest + "\t" + kSignature + "\r\n",
       {{L"a" WSEP L"x", L"n", std::wstring(64, L'a'), kWideSignature}}, {1}},
      {"a signature without a digest", "a" SEP "x\tn\t\t" + kSignature + "\n",
       {{L"a" WSEP L"x", L"n", L"", kWideSignature}}, {1}},
  };
  for (const Row& row : arrRows) {
    std::vector<ListEntry> arrEntries;
    ListError error;
    // The length is passed along because UTF-16 text holds zero bytes, so the data cannot be taken
    // as ending at the first zero.
    bool bParsed = quastor::ParseFileList(reinterpret_cast<const BYTE*>(row.strBytes.data()), row.strBytes.size(),
                                          arrEntries, error);
    EXPECT_TRUE(bParsed) << row.szName << ": refused at line " << error.nLine << ": " << Utf8(error.tszReason);
    if (!bParsed) continue;
    EXPECT_EQ(row.arrExpected.size(), arrEntries.size()) << row.szName;
    // Bounded by both sizes: a wrong count has already been reported above, and the entries both
    // sides have are still compared.
    for (size_t i = 0; i < arrEntries.size() && i < row.arrExpected.size(); ++i) {
      EXPECT_EQ(Utf8(row.arrExpected[i][0]), Utf8(arrEntries[i].pathOld)) << row.szName << ", entry " << i;
      EXPECT_EQ(Utf8(row.arrExpected[i][1]), Utf8(arrEntries[i].pathNew)) << row.szName << ", entry " << i;
      EXPECT_EQ(Utf8(row.arrExpected[i][2]), Utf8(arrEntries[i].strSha256)) << row.szName << ", entry " << i;
      // A row may leave the fourth field out, which stands for an entry without a signature.
      std::wstring strSignature = row.arrExpected[i].size() > 3 ? row.arrExpected[i][3] : L"";
      EXPECT_EQ(Utf8(strSignature), Utf8(arrEntries[i].strSignature)) << row.szName << ", entry " << i;
      EXPECT_EQ(row.arrLines[i], arrEntries[i].nLine) << row.szName << ", entry " << i;
    }
  }
}

// An add or delete line: the word, then the path it changes; a path that
// holds a separator is never taken for a word.
TEST(FileList, AddAndDeleteLines) {
  struct Row {
    const char* szName;
    std::string strBytes;
    // Shows that the first field decides the kind. "add", TAB, path is an add line, while a first
    // field "add/x" holds a separator and so is the old path of a Replace.
    quastor::ListKind kind;
    std::wstring pathOld, pathNew, strSha256;
  } arrRows[] = {
      {"an add", "add\ta" SEP "x\tn" SEP "x\n", quastor::ListKind::Add, L"a" WSEP L"x", L"n" WSEP L"x", L""},
      {"an add with its digest", "add\ta" SEP "x\tn\t" + kDigest, quastor::ListKind::Add, L"a" WSEP L"x", L"n",
       std::wstring(64, L'a')},
      {"a delete, CR LF", "delete\ta" SEP "x\r\n", quastor::ListKind::Delete, L"a" WSEP L"x", L"", L""},
      {"a folder named add is an old path", "add" SEP "x\tn\n", quastor::ListKind::Replace, L"add" WSEP L"x", L"n", L""},
      {"UTF-16 LE", Utf16(L"delete\tb" WSEP L"\xD30C\r\n", false), quastor::ListKind::Delete, L"b" WSEP L"\xD30C", L"",
       L""},
  };
  for (const Row& row : arrRows) {
    std::vector<ListEntry> arrEntries;
    ListError error;
    bool bParsed = quastor::ParseFileList(reinterpret_cast<const BYTE*>(row.strBytes.data()), row.strBytes.size(),
                                          arrEntries, error);
    EXPECT_TRUE(bParsed) << row.szName << ": refused at line " << error.nLine << ": " << Utf8(error.tszReason);
    // The checks below read entry 0, so a row that gave no entry or several is reported here and
    // left.
    if (!bParsed || arrEntries.size() != 1) {
      ADD_FAILURE() << row.szName << ": " << arrEntries.size() << " entries";
      continue;
    }
    // Compared by name so that a failure prints words instead of numbers. The std::wstring on one
    // side makes it a comparison of text, not of pointers.
    EXPECT_EQ(quastor::ListKindName(row.kind), std::wstring(quastor::ListKindName(arrEntries[0].kind))) << row.szName;
    EXPECT_EQ(Utf8(row.pathOld), Utf8(arrEntries[0].pathOld)) << row.szName;
    EXPECT_EQ(Utf8(row.pathNew), Utf8(arrEntries[0].pathNew)) << row.szName;
    EXPECT_EQ(Utf8(row.strSha256), Utf8(arrEntries[0].strSha256)) << row.szName;
  }
}

TEST(FileList, RefusesWithTheLine) {
  struct Row {
    const char* szName;
    // The row with a zero character gives its length, 7, because a string built from the literal
    // alone would stop at the zero and be a good list.
    std::string strBytes;
    // Encoding faults, zero characters and a list without entries count against the whole file,
    // even where a single line holds the bad bytes.
    unsigned nLine;  // the line named; 0 for the whole file
  } arrRows[] = {
      {"empty file", "", 0},
      {"only comments", "# nothing\n\n", 0},
      {"no TAB", "a" SEP "x\n", 1},
      {"a space is no TAB", "\na" SEP "x n\n", 2},
      {"empty old path", "\tn\n", 1},
      {"empty new path", "a" SEP "x\t\n", 1},
      {"old path without a folder", "x\tn\n", 1},
      {"digest too short", "a" SEP "x\tn\t" + kDigest.substr(1) + "\n", 1},
      {"digest not hex", "a" SEP "x\tn\t" + std::string(63, 'a') + "g\n", 1},
      {"empty digest", "a" SEP "x\tn\t\n", 1},
      {"a fourth field that is no signature", "a" SEP "x\tn\t" + kDigest + "\tmore\n", 1},
      {"a signature cut short", "a" SEP "x\tn\t" + kDigest + "\t" + kSignature.substr(4) + "\n", 1},
      {"an empty signature", "a" SEP "x\tn\t" + kDigest + "\t\n", 1},
      {"a bad digest before a signature", "a" SEP "x\tn\tabc\t" + kSignature + "\n", 1},
      {"five fields", "a" SEP "x\tn\t" + kDigest + "\t" + kSignature + "\tmore\n", 1},
      {"a bad signature on the second line", "a" SEP "x\tn\na" SEP "y\tm\t\tMEQ=\n", 2},
      {"old path twice", "a" SEP "x\tn1\na" SEP "y\tn2\na" SEP "x\tn3\n", 3},
      {"a CR inside a line", "a" SEP "x\r\tn\n", 1},
      {"a word that is neither add nor delete", "remove\ta" SEP "x\n", 1},
      {"a word in another case", "\nAdd\ta" SEP "x\tn\n", 2},
      {"an add without its download", "add\ta" SEP "x\n", 1},
      {"an add with an empty download", "add\ta" SEP "x\t\n", 1},
      {"an add of a path without a folder", "add\tx\tn\n", 1},
      {"an add with six fields", "add\ta" SEP "x\tn\t" + kDigest + "\t" + kSignature + "\tmore\n", 1},
      {"an add with a bad digest", "add\ta" SEP "x\tn\tabc\n", 1},
      {"a delete without its path", "delete\n", 1},
      {"a delete of a path without a folder", "delete\tx\n", 1},
      {"a delete with a download", "delete\ta" SEP "x\tn\n", 1},
      {"an add and a delete of one path", "add\ta" SEP "x\tn\ndelete\ta" SEP "x\n", 2},
      {"a replace and an add of one path", "a" SEP "x\tn\nadd\ta" SEP "x\tm\n", 2},
      {"a zero character", std::string("a" SEP "x\tn\0\n", 7), 0},
      {"UTF-16 of odd length", "\xFF\xFE" "a", 0},
      {"UTF-16 with a lone surrogate", Utf16(L"a" WSEP L"x\tn", false) + std::string("\x00\xD8", 2), 0},
      {"more than 10000 lines", std::string(10000, '\n') + "a" SEP "x\tn", 10001},
#ifdef _WIN32
      {"bytes that are no UTF-8", "a\\\xFF\tn\n", 0},
      {"old path twice in other case", "C:\\App\\A.exe\tn1\nc:\\app\\a.EXE\tn2\n", 2},
#endif
  };
  for (const Row& row : arrRows) {
    std::vector<ListEntry> arrEntries;
    ListError error;
    EXPECT_FALSE(quastor::ParseFileList(reinterpret_cast<const BYTE*>(row.strBytes.data()), row.strBytes.size(),
                                        arrEntries, error))
        << row.szName;
    EXPECT_EQ(row.nLine, error.nLine) << row.szName << ": " << Utf8(error.tszReason);
    // The reason must be filled in on every refusal, whole-file ones included, since it is what a
    // user gets to read.
    EXPECT_NE(std::wstring(), error.tszReason) << row.szName;
  }
}

// Only a regular file is read as a list: anything else is refused at once,
// unread, as line 0, and a good list beside them is read as ever.
class ListFileKinds : public quastor::test::TempDirTest {};

TEST_F(ListFileKinds, OnlyARegularFileIsRead) {
  const std::wstring pathGood = dir / L"good.list";
  // The old path needs a folder or the parser would refuse the line. The file it names is never
  // created, so reading a list does not depend on its targets being there.
  quastor::test::WriteBytes(pathGood, Utf8(dir / L"a") + "\tn\n");
  ASSERT_TRUE(CreateDirectoryW((dir / L"folder").c_str(), nullptr));
#ifndef _WIN32
  // A FIFO whose writer never writes: a read would wait for ever.
  const std::string strFifo = Utf8(dir / L"fifo.list");
  ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0600));
  // On Linux, opening a FIFO for both reading and writing does not wait for a partner. The
  // descriptor then counts as a writer, so a reader would block instead of meeting the end of the
  // file at once.
  int fdWriter = open(strFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fdWriter, 0);
  // The target is a list that is accepted under its own name, so a refusal here can only come from
  // the link.
  ASSERT_EQ(0, symlink(Utf8(pathGood).c_str(), Utf8(dir / L"link.list").c_str()));
#endif
  const struct {
    const char* szRow;
    std::wstring pathList;
    bool bRead;  // accepted and parsed
  } kRows[] = {
      {"a regular file", pathGood, true},
      {"a folder", dir / L"folder", false},
#ifdef _WIN32
      {"a device", L"\\\\.\\NUL", false},
#else
      {"a FIFO with a silent writer", dir / L"fifo.list", false},
      {"an endless device", L"/dev/zero", false},
      {"an empty device", L"/dev/null", false},
      {"a link to a good list", dir / L"link.list", false},
#endif
  };
  for (const auto& row : kRows) {
    std::vector<ListEntry> arrEntries;
    ListError error;
    DWORD dwError = 0;
    // Run on a thread of its own so that a read that hangs becomes a failure instead of stopping
    // the whole test program. The lambda writes to this row's variables by reference, so they may
    // be looked at only after get() has returned.
    auto read = std::async(std::launch::async, [&] { return quastor::ReadFileList(row.pathList, arrEntries, error, dwError); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
#ifndef _WIN32
      close(fdWriter);  // lets the read end, so the test does
      // Marks the descriptor as closed, so the end of the test does not close that number again.
      fdWriter = -1;
#endif
      ADD_FAILURE() << row.szRow << ": the read did not end";
    }
    // Waits for the thread to end, also after a timeout.
    bool bRead = read.get();
    EXPECT_EQ(row.bRead, bRead) << row.szRow << ": " << Utf8(error.tszReason);
    if (row.bRead) continue;
    EXPECT_EQ(0u, error.nLine) << row.szRow;
    EXPECT_EQ("the list is not a regular file", Utf8(error.tszReason)) << row.szRow << ", error code " << dwError;
  }
#ifndef _WIN32
  if (fdWriter >= 0) close(fdWriter);
#endif
}

// Lines are told apart by what they name on disk, not by their text alone:
// another spelling or a hard link of an earlier line's file, and a line that
// names a listed file's temporary or staging name, are refused with the line.
TEST_F(ListFileKinds, LinesThatNameOneFileOrAMadeNameAreRefused) {
  const std::wstring kSep(1, QUASTOR_PATH_SEPARATOR);
  ASSERT_TRUE(CreateDirectoryW((dir / L"app").c_str(), nullptr));
  // The / is applied before the +, so this is the folder "app", a separator, then "sub". The
  // folder has to exist for "sub/.." to lead back to "app" on disk.
  ASSERT_TRUE(CreateDirectoryW((dir / L"app" + kSep + L"sub").c_str(), nullptr));
  const std::wstring app = dir / L"app" + kSep;
  // These files exist so that they have an identity on disk to compare. "gone" is left out on
  // purpose: its two spellings must be matched without a file to look at.
  for (const wchar_t* tszName : {L"a", L"b", L"a.new", L"b.new"}) quastor::test::WriteBytes(app + tszName, Utf8(tszName));
  // Prefixes put before a listed file's own name: for "a" the reserved names are
  // "__quastor_temp__a" and "__quastor_new__a". The lock is a whole name, one per folder, and so
  // is passed separately.
  const std::vector<const wchar_t*> kMarkers = {L"__quastor_temp__", L"__quastor_new__"};
  struct Line {
    std::wstring pathOld, pathNew;
  };
  const struct {
    const char* szRow;
    std::vector<Line> arrLines;
    unsigned nRefusedLine;  // 0: accepted
  } kRows[] = {
      {"two files", {{app + L"a", app + L"a.new"}, {app + L"b", app + L"b.new"}}, 0},
      {"a with . in its folder", {{app + L"a", app + L"a.new"}, {app + L"." + kSep + L"a", app + L"b.new"}}, 2},
      {"a by way of sub", {{app + L"a", app + L"a.new"}, {app + L"sub" + kSep + L".." + kSep + L"a", app + L"b.new"}}, 2},
      {"a missing file named twice", {{app + L"gone", app + L"a.new"}, {app + L"sub" + kSep + L".." + kSep + L"gone", app + L"b.new"}}, 2},
      {"the old path is another line's temporary name", {{app + L"a", app + L"a.new"}, {app + L"__quastor_temp__a", app + L"b.new"}}, 2},
      {"the old path is another line's staging name", {{app + L"__quastor_new__b", app + L"a.new"}, {app + L"b", app + L"b.new"}}, 1},
      {"the new path is the lock of a listed file's folder", {{app + L"a", app + L"__quastor_lock__"}}, 1},
      {"the new path is its own line's staging name", {{app + L"a", app + L"." + kSep + L"__quastor_new__a"}}, 1},
      {"the new path is another line's temporary name",
       {{app + L"a", app + L"a.new"}, {app + L"b", app + L"sub" + kSep + L".." + kSep + L"__quastor_temp__a"}}, 2},
#ifdef _WIN32
      {"another case and the other separator", {{app + L"a", app + L"a.new"}, {dir / L"APP/A", app + L"b.new"}}, 2},
#endif
  };
#ifndef _WIN32
  // A second name for the same file, in the same folder. No spelling rule can match "hard" with
  // "a"; only the identity of the file can.
  ASSERT_EQ(0, link(Utf8(app + L"a").c_str(), Utf8(app + L"hard").c_str()));
#endif
  for (const auto& row : kRows) {
    std::vector<ListEntry> arrEntries;
    for (size_t i = 0; i < row.arrLines.size(); ++i) {
      ListEntry entry;
      entry.pathOld = row.arrLines[i].pathOld;
      entry.pathNew = row.arrLines[i].pathNew;
      // The entries are built by hand, without the parser, so each needs its line number set for
      // the error to report.
      entry.nLine = static_cast<unsigned>(i + 1);
      arrEntries.push_back(entry);
    }
    ListError error;
    bool bAccepted = quastor::CheckListIdentities(arrEntries, kMarkers, {L"__quastor_lock__"}, error);
    EXPECT_EQ(row.nRefusedLine == 0, bAccepted) << row.szRow << ": " << Utf8(error.tszReason);
    if (!bAccepted) {
      EXPECT_EQ(row.nRefusedLine, error.nLine) << row.szRow << ": " << Utf8(error.tszReason);
    }
  }
#ifndef _WIN32
  std::vector<ListEntry> arrHardLinks(2);
  arrHardLinks[0].pathOld = app + L"a", arrHardLinks[0].pathNew = app + L"a.new", arrHardLinks[0].nLine = 1;
  arrHardLinks[1].pathOld = app + L"hard", arrHardLinks[1].pathNew = app + L"b.new", arrHardLinks[1].nLine = 3;
  ListError error;
  EXPECT_FALSE(quastor::CheckListIdentities(arrHardLinks, kMarkers, {L"__quastor_lock__"}, error)) << "a hard link of a listed file";
  EXPECT_EQ(3u, error.nLine);
#endif
}

}  // namespace
