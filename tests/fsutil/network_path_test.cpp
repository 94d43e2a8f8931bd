/*
 * Checks formatting into a fixed buffer and the rewriting of network paths to local ones.
 * ConvertUNCPathToLocal copies a path that isn't a network path, and otherwise walks the
 * connections and lets the first one serving the path decide; with none, it builds the result from
 * the host name. Tests off Windows set the list of connections through posix_test hooks, and the
 * fixture clears it after each test. The return value and the output are checked separately, since
 * FALSE can come with a copied path and TRUE with an empty one.
 */
#include "fsutil/network_path.h"

#include "support/test_support.h"

#ifndef _WIN32
#include "platform/posix/network_test_hooks.h"
#endif

#include <cwchar>
#include <string>
#include <vector>

namespace quastor {
namespace {

using test::Utf8;

// Preset for outputs, to tell a buffer left alone from one that was emptied.
const wchar_t kUntouched[] = L"untouched";

// The capacity counts the terminator. "Z:\1234" has 7 characters and just fits into 8; with 12345
// the text has 8, so the result is -1 and the buffer is emptied rather than left with a cut path.
// An empty text needs a capacity of 1 and returns 0.
TEST(FormatToBuffer, WritesWhatFitsOrNothing) {
  wchar_t tszBuffer[8];
  // In this format %s takes a wide string on every platform, although the standard wide printf
  // functions would want %ls for that.
  EXPECT_EQ(FormatToBuffer(tszBuffer, 8, L"%s:\\%d", L"Z", 1234), 7);
  EXPECT_EQ(std::wstring(tszBuffer), L"Z:\\1234");
  EXPECT_EQ(FormatToBuffer(tszBuffer, 8, L"%s:\\%d", L"Z", 12345), -1);
  EXPECT_EQ(std::wstring(tszBuffer), L"");
  EXPECT_EQ(FormatToBuffer(tszBuffer, 1, L""), 0);
  EXPECT_EQ(std::wstring(tszBuffer), L"");
}

// Paths the connections never decide: the same answer on every platform.
TEST(ConvertUNCPathToLocal, NoNetworkPathIsCopied) {
  struct Case {
    const wchar_t* tszPath;      // the path converted
    size_t cchLocal;             // capacity of the output
    const wchar_t* tszExpected;  // the output
  };
  // "\/dir" counts as an ordinary path because its two leading separators differ, whereas "//"
  // does start a network path, as the next test shows.
  const Case arrCases[] = {
      {L"C:\\dir\\file", MAX_PATH, L"C:\\dir\\file"},
      {L"\\/dir", MAX_PATH, L"\\/dir"},
      {L"relative", MAX_PATH, L"relative"},
      {L"", MAX_PATH, L""},
      {L"C:\\dir\\file", 11, L""},  // one short of the terminator
  };
  for (const Case& st : arrCases) {
    wchar_t tszLocal[MAX_PATH];
    std::wcscpy(tszLocal, kUntouched);
    // FALSE doesn't mean that nothing was written: these paths are copied, or the buffer is
    // emptied if the copy doesn't fit.
    EXPECT_EQ(ConvertUNCPathToLocal(st.tszPath, tszLocal, st.cchLocal), FALSE) << Utf8(st.tszPath);
    EXPECT_EQ(std::wstring(tszLocal), st.tszExpected) << "path \"" << Utf8(st.tszPath) << "\"";
  }

  wchar_t tszLocal[MAX_PATH];
  std::wcscpy(tszLocal, kUntouched);
  // Two leading separators make this a network path, but with no separator after the host there is
  // nothing to rewrite. Here FALSE leaves the buffer alone, unlike the copied paths above.
  EXPECT_EQ(ConvertUNCPathToLocal(L"\\\\host", tszLocal, MAX_PATH), FALSE) << "no separator after the host";
  EXPECT_EQ(std::wstring(tszLocal), kUntouched);
}

// Network paths without a connection serving them. Natively there is no
// connection; Wine cannot list connections at all (FALSE, output untouched);
// Windows lists them and, with none serving, rewrites from the host part.
TEST(ConvertUNCPathToLocal, WithoutAServingConnectionUsesTheHostPart) {
  struct Case {
    const wchar_t* tszPath;      // the path converted
    const wchar_t* tszExpected;  // the output when the connections could be listed
  };
  // The host is followed by a colon, which turns "\\C\dir" into "C:\dir", except for "." and "..",
  // which stay bare. The separator after the host always comes out as a backslash, while later
  // ones keep their form: "//nohost-q7/share/dir" ends in "\share/dir".
  const Case arrCases[] = {
      {L"\\\\.\\dir\\file", L".\\dir\\file"},
      {L"\\\\..\\x", L"..\\x"},
      {L"\\\\C\\dir", L"C:\\dir"},
      {L"\\\\nohost-q7\\share\\dir", L"nohost-q7:\\share\\dir"},
      {L"//nohost-q7/share/dir", L"nohost-q7:\\share/dir"},
  };
  for (const Case& st : arrCases) {
    wchar_t tszLocal[MAX_PATH];
    std::wcscpy(tszLocal, kUntouched);
    BOOL bResult = ConvertUNCPathToLocal(st.tszPath, tszLocal, MAX_PATH);
#ifdef _WIN32
    if (!bResult) {
      EXPECT_EQ(std::wstring(tszLocal), kUntouched) << "connections not listed, path " << Utf8(st.tszPath);
      continue;
    }
#endif
    EXPECT_EQ(bResult, TRUE) << Utf8(st.tszPath);
    EXPECT_EQ(std::wstring(tszLocal), st.tszExpected) << "path \"" << Utf8(st.tszPath) << "\"";
  }
}

#ifndef _WIN32
using posix_test::ConnectedDrive;

class ConnectedDrivesTest : public ::testing::Test {
 protected:
  // The list lives outside the fixture, so it is cleared here, which also happens when a test
  // stops at a failed ASSERT.
  void TearDown() override { posix_test::ClearConnectedDrives(); }
};

// A connection serves a path if its remote name is a prefix that ends at a separator or at the
// path's end, ignoring case for A to Z alone. Its local name then replaces that prefix; without a
// local name the path is copied whole, and later connections are not considered.
TEST_F(ConnectedDrivesTest, ConnectionsThatServeThePathDecide) {
  struct Case {
    const char* szName;                   // what the row shows
    std::vector<ConnectedDrive> arrDrives;  // the connections, in the order delivered
    const wchar_t* tszPath;               // the path converted
    size_t cchLocal;                      // capacity of the output
    BOOL bExpected;                       // the result
    const wchar_t* tszExpected;           // the output
  };
  // For "\\host\share\dir" the 12 characters of the remote name give way to "Z:", so "Z:\dir" has
  // 6 characters and needs a capacity of 7. The host form "host:\share\dir" has 15 and needs 16.
  // One less empties the output, yet the result stays TRUE. For the share itself a backslash is
  // added, since "Z:" alone would mean the current directory on that drive.
  const Case arrCases[] = {
      {"no connection", {}, L"\\\\host\\share\\dir", MAX_PATH, TRUE, L"host:\\share\\dir"},
      {"drive", {{L"Z:", L"\\\\host\\share"}}, L"\\\\host\\share\\dir", MAX_PATH, TRUE, L"Z:\\dir"},
      {"drive, deeper", {{L"Z:", L"\\\\host\\share"}}, L"\\\\host\\share\\a\\b.txt", MAX_PATH, TRUE, L"Z:\\a\\b.txt"},
      {"drive, the share itself", {{L"Z:", L"\\\\host\\share"}}, L"\\\\host\\share", MAX_PATH, TRUE, L"Z:\\"},
      {"drive, the share with a separator", {{L"Z:", L"\\\\host\\share"}}, L"\\\\host\\share\\", MAX_PATH, TRUE,
       L"Z:\\"},
      {"no local name", {{nullptr, L"\\\\host\\share"}}, L"\\\\host\\share\\dir", MAX_PATH, TRUE,
       L"\\\\host\\share\\dir"},
      {"empty local name", {{L"", L"\\\\host\\share"}}, L"\\\\host\\share\\dir", MAX_PATH, TRUE,
       L"\\\\host\\share\\dir"},
      {"case of A to Z", {{L"Z:", L"\\\\HOST\\SHARE"}}, L"\\\\host\\share\\x", MAX_PATH, TRUE, L"Z:\\x"},
      {"no other case folding", {{L"Z:", L"\\\\host\\\u00C4"}}, L"\\\\host\\\u00E4\\x", MAX_PATH, TRUE,
       L"host:\\\u00E4\\x"},
      {"prefix without a separator", {{L"Y:", L"\\\\host\\sh"}}, L"\\\\host\\share\\x", MAX_PATH, TRUE,
       L"host:\\share\\x"},
      {"prefix skipped, the share found",
       {{L"Y:", L"\\\\host\\sh"}, {L"Z:", L"\\\\host\\share"}}, L"\\\\host\\share\\x", MAX_PATH, TRUE, L"Z:\\x"},
      {"other share of the host", {{L"Z:", L"\\\\host\\other"}}, L"\\\\host\\share\\x", MAX_PATH, TRUE,
       L"host:\\share\\x"},
      {"remote name longer than the path", {{L"Z:", L"\\\\host\\share\\dir"}}, L"\\\\host\\share", MAX_PATH, TRUE,
       L"host:\\share"},
      {"first delivered wins", {{L"Y:", L"\\\\host\\share"}, {L"Z:", L"\\\\HOST\\share"}}, L"\\\\host\\share\\x",
       MAX_PATH, TRUE, L"Y:\\x"},
      {"first delivered wins, without a drive", {{nullptr, L"\\\\host\\share"}, {L"Z:", L"\\\\host\\share"}},
       L"\\\\host\\share\\x", MAX_PATH, TRUE, L"\\\\host\\share\\x"},
      {"dot host, no connection", {{L"Z:", L"\\\\host\\share"}}, L"\\\\.\\dir", MAX_PATH, TRUE, L".\\dir"},
      {"drive result too small", {{L"Z:", L"\\\\host\\share"}}, L"\\\\host\\share\\dir", 6, TRUE, L""},
      {"drive result just fits", {{L"Z:", L"\\\\host\\share"}}, L"\\\\host\\share\\dir", 7, TRUE, L"Z:\\dir"},
      {"copied result too small", {{nullptr, L"\\\\host\\share"}}, L"\\\\host\\share\\dir", 10, TRUE, L""},
      {"host result too small", {}, L"\\\\host\\share\\dir", 15, TRUE, L""},
      {"host result just fits", {}, L"\\\\host\\share\\dir", 16, TRUE, L"host:\\share\\dir"},
  };
  for (const Case& st : arrCases) {
    // Has to replace the previous row's list, not add to it: the first match wins, so a leftover
    // "\\host\share" would decide later rows.
    posix_test::SetConnectedDrives(st.arrDrives);
    wchar_t tszLocal[MAX_PATH];
    std::wcscpy(tszLocal, kUntouched);
    BOOL bResult = ConvertUNCPathToLocal(st.tszPath, tszLocal, st.cchLocal);
    EXPECT_EQ(bResult, st.bExpected) << st.szName;
    EXPECT_EQ(Utf8(tszLocal), Utf8(st.tszExpected)) << st.szName;
  }
}

// More connections than one buffer holds: the search goes on through every
// call of the enumeration.
TEST_F(ConnectedDrivesTest, SearchGoesOnAcrossCalls) {
  std::vector<std::wstring> arrRemote;
  // 400 names of up to 40 characters make nearly 16,000 characters, far more than a single call is
  // meant to deliver.
  for (int i = 0; i < 400; ++i) arrRemote.push_back(L"\\\\host\\share-with-a-rather-long-name-" + std::to_wstring(i));
  std::vector<ConnectedDrive> arrDrives;
  // ConnectedDrive takes bare pointers, so arrRemote is completed first and not changed
  // afterwards; growing it could move the strings.
  for (const std::wstring& str : arrRemote) arrDrives.push_back({nullptr, str.c_str()});
  // The last entry alone has a drive. Names ending in 3 and 39 are also prefixes of the one ending
  // in 399, but no separator follows them there. If they were taken as matches, the path would
  // come back unchanged instead of starting with Q:.
  arrDrives.back().tszLocalName = L"Q:";
  posix_test::SetConnectedDrives(arrDrives);

  std::wstring strPath = arrRemote.back() + L"\\file";
  wchar_t tszLocal[MAX_PATH];
  EXPECT_EQ(ConvertUNCPathToLocal(strPath.c_str(), tszLocal, MAX_PATH), TRUE);
  EXPECT_EQ(std::wstring(tszLocal), L"Q:\\file");
}

// A record too large for the buffer fails the enumeration: the conversion
// stops there, gives FALSE and leaves the output alone.
TEST_F(ConnectedDrivesTest, EnumerationThatFailsGivesFalse) {
  std::wstring strHuge = L"\\\\host\\" + std::wstring(9000, L'x');
  // The oversized record comes first, so the search ends before it reaches Z:, which would have
  // served the path. An enumeration error must not be taken for "no connection", or the host form
  // would be returned.
  posix_test::SetConnectedDrives({{L"Y:", strHuge.c_str()}, {L"Z:", L"\\\\host\\share"}});
  wchar_t tszLocal[MAX_PATH];
  std::wcscpy(tszLocal, kUntouched);
  EXPECT_EQ(ConvertUNCPathToLocal(L"\\\\host\\share\\dir", tszLocal, MAX_PATH), FALSE);
  EXPECT_EQ(std::wstring(tszLocal), kUntouched);
}

// The stand-in's enumeration itself: counts, the size it asks for, the end.
TEST_F(ConnectedDrivesTest, EnumerationDeliversTheListInOrder) {
  posix_test::SetConnectedDrives({{L"Y:", L"\\\\a\\one"}, {nullptr, L"\\\\b\\two"}, {L"Z:", L"\\\\c\\three"}});
  HANDLE hEnum = nullptr;
  ASSERT_EQ(WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &hEnum), static_cast<DWORD>(NO_ERROR));
  std::vector<unsigned char> arrBuffer(4096);
  // Both values go in and come out: the count asks for at most two records and returns how many
  // were delivered, and the size gives the buffer's capacity.
  DWORD dwEntries = 2, dwSize = static_cast<DWORD>(arrBuffer.size());
  ASSERT_EQ(WNetEnumResourceW(hEnum, &dwEntries, arrBuffer.data(), &dwSize), static_cast<DWORD>(NO_ERROR));
  ASSERT_EQ(dwEntries, 2u);
  // The records lie at the start of the buffer, and p stays valid for later calls because the
  // vector is never resized.
  const NETRESOURCEW* p = reinterpret_cast<const NETRESOURCEW*>(arrBuffer.data());
  EXPECT_EQ(std::wstring(p[0].lpLocalName), L"Y:");
  EXPECT_EQ(std::wstring(p[0].lpRemoteName), L"\\\\a\\one");
  EXPECT_EQ(p[1].lpLocalName, nullptr);
  EXPECT_EQ(std::wstring(p[1].lpRemoteName), L"\\\\b\\two");

  // Room for one record but not for its strings. The call must fail and store the size it needs in
  // dwSmall.
  DWORD dwSmall = sizeof(NETRESOURCEW);
  // This value asks for as many records as fit. It is set again before the next call, because the
  // count is also an output.
  dwEntries = 0xFFFFFFFF;
  EXPECT_EQ(WNetEnumResourceW(hEnum, &dwEntries, arrBuffer.data(), &dwSmall), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_GT(dwSmall, sizeof(NETRESOURCEW));
  dwEntries = 0xFFFFFFFF;
  // Repeats the call with the size just reported. The third record is delivered now, so the failed
  // attempt didn't use it up.
  EXPECT_EQ(WNetEnumResourceW(hEnum, &dwEntries, arrBuffer.data(), &dwSmall), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(dwEntries, 1u);
  // The same pointer now shows the third connection, because each call fills the buffer from its
  // start. Names from an earlier call must be read before the next one.
  EXPECT_EQ(std::wstring(p[0].lpRemoteName), L"\\\\c\\three");
  // The end of the list is reported by its own code, not by success with a count of zero.
  EXPECT_EQ(WNetEnumResourceW(hEnum, &dwEntries, arrBuffer.data(), &dwSize), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(WNetCloseEnum(hEnum), static_cast<DWORD>(NO_ERROR));
}
#endif

}  // namespace
}  // namespace quastor
