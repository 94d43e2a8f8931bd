/*
 * Checks path-text and directory functions against tables of expected results and against real
 * directories. The splitting and pattern tests write into freshly marked heap buffers of a chosen
 * capacity, so a row proves both what was written and what was left alone. The directory tests
 * work below a temporary folder; where they compare an error code, they set the last error to 0
 * first and read it straight after the call. The final group builds paths of exactly 259 and 260
 * characters and makes them the current directory. That directory belongs to the whole process, so
 * the fixture saves it before each test and puts it back afterwards.
 */
#include "fsutil/file_handle.h"
#include "fsutil/paths.h"

#include "platform/wide_text.h"
#include "support/test_support.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using quastor::test::JoinPath;
using quastor::test::PathExists;
using quastor::test::FsPath;
using quastor::test::ReadBytes;
using quastor::test::TempDirTest;
using quastor::test::Utf8;
using quastor::test::WriteBytes;

namespace fs = std::filesystem;

namespace {

// Converts element by element, so the narrow text has as many characters as the wide one. The
// tests rely on that when they give both variants the same capacities.
std::string Narrow(const std::wstring& str) { return std::string(str.begin(), str.end()); }  // ASCII only

// A buffer of exactly `cch` characters on the heap, so that the sanitizer
// build catches any write past it; filled with a mark to see what changed.
template <typename Char>
struct ExactBuffer {
  // The array starts uninitialised, so the fill loop has to run before Untouched() means anything.
  // A capacity of 0 still allocates and yields a non-null pointer, which keeps "no room" distinct
  // from "no buffer" in the tests below.
  explicit ExactBuffer(size_t cch) : cch(cch), p(new Char[cch]) {
    for (size_t i = 0; i < cch; ++i) p[i] = static_cast<Char>('#');
  }
  Char* Get() { return p.get(); }  // not null, also for a capacity of 0
  // Compares every element, so even a lone terminator written at the front counts as a change.
  // With a capacity of 0 there is nothing to compare and the answer is true.
  bool Untouched() const {
    for (size_t i = 0; i < cch; ++i)
      if (p[i] != static_cast<Char>('#')) return false;
    return true;
  }
  // Reads up to the first terminator, so the tested function must have written one within the
  // capacity. Calling this on a buffer of capacity 0, or on one still full of marks, would read
  // past the end.
  std::basic_string<Char> Text() const { return std::basic_string<Char>(p.get()); }

  size_t cch;                   // capacity in characters
  std::unique_ptr<Char[]> p;    // the storage
};

}  // namespace

TEST(NameTests, CharactersAndDotEntries) {
  EXPECT_EQ(quastor::IsDotChar(L'.'), 1);
  EXPECT_EQ(quastor::IsDotChar(L','), 0);
  EXPECT_EQ(quastor::IsDotCharA('.'), 1);
  EXPECT_EQ(quastor::IsSeparatorChar(L'\\'), 1);
  EXPECT_EQ(quastor::IsSeparatorChar(L'/'), 1);
  EXPECT_EQ(quastor::IsSeparatorChar(L':'), 0);
  EXPECT_EQ(quastor::IsSeparatorCharA('\\'), 1);
  EXPECT_EQ(quastor::IsSeparatorCharA('/'), 1);
  EXPECT_EQ(quastor::IsSeparatorCharA('a'), 0);
  EXPECT_EQ(quastor::IsNullChar(L'\0'), 1);
  EXPECT_EQ(quastor::IsNullChar(L'0'), 0);
  EXPECT_EQ(quastor::IsNullCharA('\0'), 1);
  EXPECT_EQ(quastor::IsAsteriskChar(L'*'), 1);
  EXPECT_EQ(quastor::IsAsteriskChar(L'?'), 0);

  // The two expectations differ only for a dot name followed by a single separator: "./" is a dot
  // path but not a dot entry.
  struct Row {
    const wchar_t* tszName;
    int nDotEntry;
    int nDotPath;
  };
  // One trailing separator of either kind is accepted, two are not, and any further name character
  // turns both answers to 0. So ".." gives 1 and 1, "../" gives 0 and 1, and "../x" gives 0 and 0.
  const Row arrRows[] = {
      {L".", 1, 1},    {L"..", 1, 1},   {L"...", 0, 0},  {L".a", 0, 0},  {L"./", 0, 1},   {L".\\", 0, 1},
      {L"..\\", 0, 1}, {L"../", 0, 1},  {L".\\x", 0, 0}, {L"..\\\\", 0, 0}, {L"../x", 0, 0}, {L"", 0, 0},
      {L"a", 0, 0},    {L"..a", 0, 0},
  };
  for (const Row& row : arrRows) {
    std::string strRow = "name \"" + Utf8(row.tszName) + "\"";
    EXPECT_EQ(quastor::IsDotEntry(row.tszName), row.nDotEntry) << strRow;
    // The narrow twin of IsDotEntry must agree on every row; IsDotPath is checked in its wide form
    // only.
    EXPECT_EQ(quastor::IsDotEntryA(Narrow(row.tszName).c_str()), row.nDotEntry) << strRow << " (narrow)";
    EXPECT_EQ(quastor::IsDotPath(row.tszName), row.nDotPath) << strRow;
  }
}

TEST(NameTests, NetworkPathNeedsTwoEqualSeparators) {
  struct Row {
    const wchar_t* tszPath;
    int nExpected;
  };
  // Only the first two characters decide. A bare pair with no server name already counts, the
  // mixed pairs "\/" and "/\" do not, and a pair later in the text, as in "a\\", does not either.
  const Row arrRows[] = {{L"", 0},          {L"\\", 0},         {L"\\\\", 1},        {L"//", 1},
                         {L"\\/", 0},       {L"/\\", 0},        {L"\\\\server", 1}, {L"C:\\dir", 0},
                         {L"a\\\\", 0}};
  for (const Row& row : arrRows) {
    EXPECT_EQ(quastor::IsUNCPath(row.tszPath), row.nExpected) << "path \"" << Utf8(row.tszPath) << "\"";
    EXPECT_EQ(quastor::IsUNCPathA(Narrow(row.tszPath).c_str()), row.nExpected) << "narrow \"" << Utf8(row.tszPath) << "\"";
  }
}

namespace {

// A null tszHost goes with a result of 0, and tszRest is then not looked at. A new row for a
// successful split must fill in both texts, because an empty part is written as L"" and not as
// null.
struct SplitRow {
  const wchar_t* tszPath;
  int nResult;
  const wchar_t* tszHost;  // null: untouched
  const wchar_t* tszRest;
};

// The host runs from the leading pair to the next separator of either kind, and the rest is copied
// as it stands after that separator. "\\server/share\x" therefore splits into "server" and
// "share\x". The separator after the host is required, while the text on either side of it may be
// empty: "\\server\" succeeds with an empty rest, "\\server" fails.
const SplitRow kSplitRows[] = {
    {L"\\\\server\\share\\dir\\file.txt", 1, L"server", L"share\\dir\\file.txt"},
    {L"//server/share", 1, L"server", L"share"},
    {L"\\\\server/share\\x", 1, L"server", L"share\\x"},
    {L"\\\\server\\", 1, L"server", L""},
    {L"\\\\\\share", 1, L"", L"share"},
    {L"\\\\?\\C:\\dir", 1, L"?", L"C:\\dir"},
    {L"\\\\server", 0, nullptr, nullptr},
    {L"\\/server\\share", 0, nullptr, nullptr},
    {L"C:\\dir", 0, nullptr, nullptr},
    {L"", 0, nullptr, nullptr},
};

}  // namespace

TEST(SplitUNCPath, TableWideAndNarrow) {
  for (const SplitRow& row : kSplitRows) {
    std::string strRow = "path \"" + Utf8(row.tszPath) + "\"";
    // New buffers for each row, since marks overwritten by an earlier row would spoil the
    // untouched check of a later one.
    ExactBuffer<wchar_t> host(MAX_PATH), rest(MAX_PATH);
    EXPECT_EQ(quastor::SplitUNCPath(row.tszPath, host.Get(), host.cch, rest.Get(), rest.cch), row.nResult) << strRow;
    ExactBuffer<char> hostA(MAX_PATH), restA(MAX_PATH);
    std::string strPathA = Narrow(row.tszPath);
    EXPECT_EQ(quastor::SplitUNCPathA(strPathA.c_str(), hostA.Get(), hostA.cch, restA.Get(), restA.cch), row.nResult)
        << strRow << " (narrow)";
    if (row.tszHost) {
      EXPECT_EQ(host.Text(), row.tszHost) << strRow;
      EXPECT_EQ(rest.Text(), row.tszRest) << strRow;
      EXPECT_EQ(hostA.Text(), Narrow(row.tszHost)) << strRow << " (narrow)";
      EXPECT_EQ(restA.Text(), Narrow(row.tszRest)) << strRow << " (narrow)";
    } else {
      EXPECT_TRUE(host.Untouched() && rest.Untouched() && hostA.Untouched() && restA.Untouched()) << strRow;
    }
    // Without buffers the answer is the same.
    EXPECT_EQ(quastor::SplitUNCPath(row.tszPath, nullptr, 0, nullptr, 0), row.nResult) << strRow << " (no buffers)";
  }
}

TEST(SplitUNCPath, PartThatDoesNotFitFailsWithBothBuffersUntouched) {
  const wchar_t* tszPath = L"\\\\server\\share\\x";  // host 6, rest 7 characters
  struct Row {
    size_t cchHost;
    size_t cchRest;
    int nResult;
  };
  // Each capacity has to include the terminator: the host of 6 characters fails at 6 and passes at
  // 7, the rest of 7 characters fails at 7 and passes at 8. The last row gives both parts their
  // exact minimum at once.
  const Row arrRows[] = {{0, MAX_PATH, 0}, {1, MAX_PATH, 0}, {6, MAX_PATH, 0}, {7, MAX_PATH, 1},
                         {MAX_PATH, 0, 0}, {MAX_PATH, 1, 0}, {MAX_PATH, 7, 0}, {MAX_PATH, 8, 1},
                         {7, 8, 1}};
  for (const Row& row : arrRows) {
    std::string strRow = "capacities " + std::to_string(row.cchHost) + "/" + std::to_string(row.cchRest);
    // A capacity of 0 passes a real pointer here, so the part is asked for and cannot fit. That is
    // a different case from the null buffer at the end of this test.
    ExactBuffer<wchar_t> host(row.cchHost), rest(row.cchRest);
    EXPECT_EQ(quastor::SplitUNCPath(tszPath, host.Get(), host.cch, rest.Get(), rest.cch), row.nResult) << strRow;
    ExactBuffer<char> hostA(row.cchHost), restA(row.cchRest);
    EXPECT_EQ(quastor::SplitUNCPathA("\\\\server\\share\\x", hostA.Get(), hostA.cch, restA.Get(), restA.cch), row.nResult)
        << strRow << " (narrow)";
    if (row.nResult == 1) {
      EXPECT_EQ(host.Text(), L"server") << strRow;
      EXPECT_EQ(rest.Text(), L"share\\x") << strRow;
      EXPECT_EQ(hostA.Text(), "server") << strRow;
      EXPECT_EQ(restA.Text(), "share\\x") << strRow;
    } else {
      // Covers the part that would have fitted as well. With capacities 260/7 the host has ample
      // room, yet it must stay unwritten, so both lengths have to be known before the first
      // character is copied.
      EXPECT_TRUE(host.Untouched() && rest.Untouched() && hostA.Untouched() && restA.Untouched()) << strRow;
    }
  }
  // A null buffer needs no room: only the other part has to fit.
  ExactBuffer<wchar_t> rest(8);
  EXPECT_EQ(quastor::SplitUNCPath(tszPath, nullptr, 0, rest.Get(), rest.cch), 1);
  EXPECT_EQ(rest.Text(), L"share\\x");
}

namespace {

// Selects which of the three pattern functions a table row runs, so that one table serves both the
// plain test and the capacity test.
enum class PatternOp { Append, Child, Strip };

struct PatternRow {
  PatternOp op;
  const wchar_t* tszInput;
  const wchar_t* tszName;  // MakeChildPattern only
  const wchar_t* tszOutput;
};

// Append adds a separator only where none is there and leaves an existing wildcard alone. Child
// drops the last character of its input whatever it is, which is why "C:\data\" with "logs"
// becomes "C:\datalogs\*"; callers must pass a pattern that ends in the wildcard. Strip removes a
// single character together with the separator before it, so "C:\a\b" becomes "C:\a", while
// "C:\data" has a longer last name and stays whole. Empty input gives empty output for all three.
const PatternRow kPatternRows[] = {
    {PatternOp::Append, L"C:\\data", nullptr, L"C:\\data\\*"},
    {PatternOp::Append, L"C:\\data\\", nullptr, L"C:\\data\\*"},
    {PatternOp::Append, L"C:/data/", nullptr, L"C:/data/*"},
    {PatternOp::Append, L"C:\\data\\*", nullptr, L"C:\\data\\*"},
    {PatternOp::Append, L"C:", nullptr, L"C:\\*"},
    {PatternOp::Append, L"", nullptr, L""},
    {PatternOp::Child, L"C:\\data\\*", L"logs", L"C:\\data\\logs\\*"},
    {PatternOp::Child, L"C:\\data\\", L"logs", L"C:\\datalogs\\*"},
    {PatternOp::Child, L"*", L"logs", L"logs\\*"},
    {PatternOp::Child, L"", L"logs", L""},
    {PatternOp::Strip, L"C:\\data\\*", nullptr, L"C:\\data"},
    {PatternOp::Strip, L"C:\\*", nullptr, L"C:"},
    {PatternOp::Strip, L"C:\\data\\", nullptr, L"C:\\data\\"},
    {PatternOp::Strip, L"C:\\data", nullptr, L"C:\\data"},
    {PatternOp::Strip, L"C:\\a\\b", nullptr, L"C:\\a"},
    {PatternOp::Strip, L"\\*", nullptr, L""},
    {PatternOp::Strip, L"*", nullptr, L""},
    {PatternOp::Strip, L"", nullptr, L""},
};

// The functions are judged by the buffer alone, so nothing is returned here. tszName is null in
// Append and Strip rows and is passed on only for Child.
void RunPattern(const PatternRow& row, wchar_t* tszOut, size_t cchOut) {
  switch (row.op) {
    case PatternOp::Append: quastor::AppendWildcard(tszOut, cchOut, row.tszInput); break;
    case PatternOp::Child: quastor::MakeChildPattern(tszOut, cchOut, row.tszInput, row.tszName); break;
    case PatternOp::Strip: quastor::StripWildcard(tszOut, cchOut, row.tszInput); break;
  }
}

// Spells the row as a call, for example MakeChildPattern("*", "logs"), so a failure message names
// the case without a row number.
std::string RowName(const PatternRow& row) {
  const char* szOp = row.op == PatternOp::Append ? "AppendWildcard" : row.op == PatternOp::Child ? "MakeChildPattern" : "StripWildcard";
  std::string str = std::string(szOp) + "(\"" + Utf8(row.tszInput) + "\"";
  if (row.tszName) str += ", \"" + Utf8(row.tszName) + "\"";
  return str + ")";
}

}  // namespace

TEST(SearchPatterns, Table) {
  for (const PatternRow& row : kPatternRows) {
    ExactBuffer<wchar_t> out(MAX_PATH);
    RunPattern(row, out.Get(), out.cch);
    EXPECT_EQ(out.Text(), row.tszOutput) << RowName(row);
  }
}

// Every capacity from 0 up to one past what the operation needs: either the
// whole result or the empty string, never a cut text, never a bare wildcard,
// never a write past the buffer.
TEST(SearchPatterns, TooSmallBuffersGiveTheEmptyString) {
  for (const PatternRow& row : kPatternRows) {
    size_t cchInput = std::wcslen(row.tszInput);
    size_t cchOutput = std::wcslen(row.tszOutput);
    // The input is copied whole first, then the result is built in place.
    size_t cchNeeded = std::max(cchInput, cchOutput) + 1;
    // For StripWildcard on "C:\data\*" the input has 9 characters and the output 7, so 10 are
    // needed; capacities 8 and 9 could hold the result but must still give the empty string. For
    // AppendWildcard on "C:\data" the output of 9 is the longer one, and again 10 are needed.
    for (size_t cch = 0; cch <= cchNeeded + 1; ++cch) {
      std::string strRow = RowName(row) + " with capacity " + std::to_string(cch);
      ExactBuffer<wchar_t> out(cch);
      RunPattern(row, out.Get(), out.cch);
      if (cch == 0) continue;  // nothing to look at; the sanitizer watches for writes
      if (cch >= cchNeeded) {
        EXPECT_EQ(out.Text(), row.tszOutput) << strRow;
      } else {
        EXPECT_EQ(out.Text(), L"") << strRow;
      }
    }
  }
}

// Directories on real trees.
class DirectoryTest : public TempDirTest {};

TEST_F(DirectoryTest, MakeDirectoryCreatesOneLevel) {
  std::wstring strNew = dir / L"new";
  EXPECT_NE(quastor::MakeDirectory(strNew.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(FsPath(strNew)));

  // Clears the code left by earlier calls, so that the value compared below can only have been set
  // by the call under test.
  SetLastError(0);
  EXPECT_EQ(quastor::MakeDirectory(strNew.c_str()), 0) << "an existing directory";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  // The / is applied before the +, so this names "child" inside a folder "missing" that does not
  // exist.
  std::wstring strDeep = dir / L"missing" + QUASTOR_PATH_SEPARATOR + L"child";
  SetLastError(0);
  EXPECT_EQ(quastor::MakeDirectory(strDeep.c_str()), 0) << "a missing parent";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // The failed call must not have created the parent on the way.
  EXPECT_FALSE(PathExists(dir / L"missing"));

  std::wstring strFile = dir / L"file";
  WriteBytes(strFile, "x");
  SetLastError(0);
  EXPECT_EQ(quastor::MakeDirectory(strFile.c_str()), 0) << "a file of that name";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST_F(DirectoryTest, PlainDeleteRemovesOnlyAnEmptyDirectory) {
  std::wstring strFull = dir / L"full";
  ASSERT_NE(quastor::MakeDirectory(strFull.c_str()), 0);
  WriteBytes(JoinPath(strFull, L"inside.txt"), "kept");
  // Only the value 1 asks for a recursive delete. Other non-zero values such as 2 and -1 must act
  // like 0, so a stray flag cannot wipe a full directory.
  for (int bRecursive : {0, 2, -1}) {
    SetLastError(0);
    EXPECT_EQ(quastor::DeleteDirectory(strFull.c_str(), bRecursive), 0) << "bRecursive " << bRecursive;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY)) << "bRecursive " << bRecursive;
    EXPECT_EQ(ReadBytes(JoinPath(strFull, L"inside.txt")), "kept") << "bRecursive " << bRecursive;
  }

  std::wstring strEmpty = dir / L"empty";
  ASSERT_NE(quastor::MakeDirectory(strEmpty.c_str()), 0);
  EXPECT_EQ(quastor::DeleteDirectory(strEmpty.c_str(), 0), 1);
  EXPECT_FALSE(PathExists(strEmpty));

  SetLastError(0);
  EXPECT_EQ(quastor::DeleteDirectory(strEmpty.c_str(), 0), 0) << "no longer there";
  // The parent folder exists and only the last name is missing, hence "file not found" here,
  // unlike the "path not found" that a missing parent gives in the test above.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  std::wstring strFile = dir / L"file";
  WriteBytes(strFile, "x");
  SetLastError(0);
  EXPECT_EQ(quastor::DeleteDirectory(strFile.c_str(), 0), 0) << "a file";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_EQ(ReadBytes(strFile), "x");
}

TEST_F(DirectoryTest, RecursiveDeleteRemovesTheWholeTree) {
  std::wstring strTree = dir / L"tree";
  std::wstring strSub = JoinPath(strTree, L"sub");
  ASSERT_NE(quastor::MakeDirectory(strTree.c_str()), 0);
  ASSERT_NE(quastor::MakeDirectory(strSub.c_str()), 0);
  WriteBytes(JoinPath(strTree, L"a.txt"), "a");
  WriteBytes(JoinPath(strSub, L"b.txt"), "b");
  // A read-only file one level down: the recursive delete has to get rid of it too, or the
  // directories above it could not be removed.
  quastor::test::MakeReadOnly(JoinPath(strSub, L"b.txt"), true);
  // Catches a delete that matches by the start of the name instead of by the exact path.
  std::wstring strSibling = dir / L"tree2";  // a name that begins like the tree's
  WriteBytes(strSibling, "sibling");

  EXPECT_EQ(quastor::DeleteDirectory(strTree.c_str(), 1), 1);
  EXPECT_FALSE(PathExists(strTree));
  EXPECT_EQ(ReadBytes(strSibling), "sibling");

  EXPECT_EQ(quastor::DeleteDirectory(strTree.c_str(), 1), 0) << "a missing path";
}

TEST_F(DirectoryTest, RecursiveDeleteReportsAnEntryThatCannotGo) {
  std::wstring strTree = dir / L"tree";
  ASSERT_NE(quastor::MakeDirectory(strTree.c_str()), 0);
  std::wstring strStuck = JoinPath(strTree, L"stuck.txt");
  WriteBytes(strStuck, "stuck");
  // SetImmutable is tried only when the check before it succeeds, and a failure of either one
  // skips the test.
  if (!quastor::test::CanSetImmutable(dir.Path()) || !quastor::test::SetImmutable(strStuck, true))
    GTEST_SKIP() << "no immutable files here (needs root on a file system with chattr +i)";
  EXPECT_EQ(quastor::DeleteDirectory(strTree.c_str(), 1), 0) << "a failure is not reported as success";
  EXPECT_EQ(ReadBytes(strStuck), "stuck");
  // The flag has to come off before the second delete; that delete then shows that the first
  // failure left a tree which can still be removed.
  quastor::test::SetImmutable(strStuck, false);
  EXPECT_EQ(quastor::DeleteDirectory(strTree.c_str(), 1), 1);
  EXPECT_FALSE(PathExists(strTree));
}

TEST_F(DirectoryTest, RecursiveDeleteRemovesLinksButNotWhatTheyPointTo) {
  std::wstring strOutside = dir / L"outside";
  ASSERT_NE(quastor::MakeDirectory(strOutside.c_str()), 0);
  WriteBytes(JoinPath(strOutside, L"precious.txt"), "precious");
  std::wstring strTree = dir / L"tree";
  ASSERT_NE(quastor::MakeDirectory(strTree.c_str()), 0);
  std::error_code ec;
  fs::create_directory_symlink(FsPath(strOutside), FsPath(JoinPath(strTree, L"dirlink")), ec);
  // Runs only if the first link was made, so the single check of ec below covers both links and
  // still holds the first error.
  if (!ec) fs::create_symlink(FsPath(JoinPath(strOutside, L"precious.txt")), FsPath(JoinPath(strTree, L"filelink")), ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here (" << ec.message() << "); the link-in-tree case is not run";

  EXPECT_EQ(quastor::DeleteDirectory(strTree.c_str(), 1), 1);
  EXPECT_FALSE(PathExists(strTree));
  // The decisive check: following either link would have deleted this file, which lies outside the
  // tree.
  EXPECT_EQ(ReadBytes(JoinPath(strOutside, L"precious.txt")), "precious");
}

// The current directory at the edge of the 260-character buffer.
class LongCurrentDirectoryTest : public TempDirTest {
 protected:
  void SetUp() override { pathSaved = fs::current_path(); }
  // Also runs after a skipped or failed test, so the process does not stay inside the long
  // directory. The error_code form keeps a failed change from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    fs::current_path(pathSaved, ec);
  }

  // Creates, below the test's folder, a directory whose full path has exactly
  // `cchPath` characters; `chFill` makes the names.
  std::wstring MakeDirectoryOfLength(size_t cchPath, wchar_t chFill) {
    // Expects a starting path at least two characters shorter than cchPath, room for a separator
    // and a name. If the start is already as long or longer, the loop does not run and it is
    // returned unchanged.
    std::wstring strPath = dir.Path();
    while (strPath.size() < cchPath) {
      size_t cchLeft = cchPath - strPath.size() - 1;  // after the separator
      // Takes names of up to 200 characters but never leaves room for a separator alone. From 40
      // characters to 259: 218 are left, so a name of 200 brings the path to 241, then a name of
      // 17 ends at 259. With 201 left, a name of 200 would leave one character, which the next
      // separator would use up, giving an empty name; 199 leaves two, a separator and a one-letter
      // name.
      size_t cchName = cchLeft <= 200 ? cchLeft : (cchLeft - 200 >= 2 ? 200 : 199);
      strPath = JoinPath(strPath, std::wstring(cchName, chFill));
#ifdef _WIN32
      std::wstring strCreate = L"\\\\?\\" + strPath;  // past the plain length limit of directory names
#else
      std::wstring strCreate = strPath;
#endif
      if (!quastor::MakeDirectory(strCreate.c_str())) ADD_FAILURE() << "cannot create " << Utf8(strPath);
    }
    return strPath;
  }

  // Makes the directory current, or says why the test cannot go on.
  bool Enter(const std::wstring& strPath) {
    // False makes the callers skip. In the unexpected case a failure has been recorded as well,
    // and it still fails the test despite the skip.
    if (quastor::ChangeCurrentDirectory(strPath.c_str())) return true;
#ifdef _WIN32
    if (GetLastError() == ERROR_FILENAME_EXCED_RANGE) return false;  // Windows without long-path awareness
#endif
    ADD_FAILURE() << "cannot enter " << Utf8(strPath) << ", error " << GetLastError();
    return false;
  }

  fs::path pathSaved;  // the current directory before the test
};

TEST_F(LongCurrentDirectoryTest, ReadAt259And260Characters) {
  std::wstring str259 = MakeDirectoryOfLength(259, L'a');
  // Another letter than for the first path, because both start in the same folder. With the same
  // letter the first 200-character name could already exist, and MakeDirectory refuses an existing
  // directory.
  std::wstring str260 = MakeDirectoryOfLength(260, L'b');
  ASSERT_EQ(str259.size(), 259u);
  ASSERT_EQ(str260.size(), 260u);

  if (!Enter(str259)) GTEST_SKIP() << "a 259-character current directory is refused here";
  ExactBuffer<wchar_t> buffer259(MAX_PATH);
  // 259 characters and the terminator fill the 260 elements exactly. On success the result is the
  // length without the terminator.
  EXPECT_EQ(quastor::ReadCurrentDirectory(buffer259.Get(), MAX_PATH), 259u);
  EXPECT_EQ(buffer259.Text(), str259);

  if (!Enter(str260)) GTEST_SKIP() << "a 260-character current directory is refused here";
  ExactBuffer<wchar_t> buffer260(MAX_PATH);
  // When the text does not fit, the result counts the terminator: 260 + 1 = 261. A caller can thus
  // tell the cases apart, since a result below the capacity means success and one at or above it
  // means too small.
  EXPECT_EQ(quastor::ReadCurrentDirectory(buffer260.Get(), MAX_PATH), 261u) << "the size needed";
  EXPECT_EQ(buffer260.p[MAX_PATH - 1], L'\0') << "the last element is always 0";

  // A buffer of exactly the length does not fit either; one more does.
  ExactBuffer<wchar_t> exact(260), roomy(261);
  EXPECT_EQ(quastor::ReadCurrentDirectory(exact.Get(), 260), 261u);
  EXPECT_EQ(quastor::ReadCurrentDirectory(roomy.Get(), 261), 260u);
  EXPECT_EQ(roomy.Text(), str260);
  ExactBuffer<wchar_t> one(1);
  // The smallest usable buffer: its only element is also its last, so it must hold the terminator.
  EXPECT_EQ(quastor::ReadCurrentDirectory(one.Get(), 1), 261u);
  EXPECT_EQ(one.p[0], L'\0');
}

TEST_F(LongCurrentDirectoryTest, GuardRestoresOnlyADirectoryItCouldSave) {
  std::wstring str259 = MakeDirectoryOfLength(259, L'a');
  std::wstring str260 = MakeDirectoryOfLength(260, L'b');
  if (!Enter(str259)) GTEST_SKIP() << "a 259-character current directory is refused here";
  {
    // The guard enters the given directory when constructed and goes back when destroyed. The
    // inner braces end its life before the check that follows them.
    quastor::CurrentDirectoryGuard guard(dir.Path().c_str());
    EXPECT_EQ(FsPath(dir.Path()), fs::current_path());
  }
  EXPECT_EQ(FsPath(str259), fs::current_path()) << "259 characters are saved and restored";

  if (!Enter(str260)) GTEST_SKIP() << "a 260-character current directory is refused here";
  {
    quastor::CurrentDirectoryGuard guard(dir.Path().c_str());
    EXPECT_EQ(FsPath(dir.Path()), fs::current_path());
  }
  // The process stays where the guard took it. Going back with a cut path would be worse, as that
  // could name some other directory.
  EXPECT_EQ(FsPath(dir.Path()), fs::current_path()) << "260 characters could not be saved: nothing is restored";
}

TEST_F(LongCurrentDirectoryTest, RecursiveDeleteTakesAll259Characters) {
  std::wstring str259 = MakeDirectoryOfLength(259, L'a');
  // Has the same parent as the full path and a last name one character shorter, for example 16
  // letters instead of 17. A delete that cut its path to 258 characters would remove this
  // directory and leave the right one, and the two final checks would show it.
  std::wstring strShorter = str259.substr(0, 258);  // what a lost last character would name
  ASSERT_NE(quastor::MakeDirectory(strShorter.c_str()), 0);
  EXPECT_EQ(quastor::DeleteDirectory(str259.c_str(), 1), 1);
  EXPECT_FALSE(PathExists(str259));
  EXPECT_TRUE(PathExists(strShorter));
}
