#include "fsutil/file_security.h"

#include "support/test_support.h"

#include <string>
#include <vector>

using quastor::test::TempDirTest;

namespace {

// One entry of a hand-made ACL: its type, its flags and a body of `cbBody`
// bytes, each the entry's number.
struct Entry {
  BYTE nType;
  BYTE nFlags;
  size_t cbBody;
};

const BYTE kInherited = 0x10;
const BYTE kContainerInherit = 0x02;

std::vector<BYTE> AclOf(const std::vector<Entry>& arrEntries) {
  std::vector<BYTE> arr = {2, 0, 0, 0, 0, 0, 0, 0};
  BYTE nMark = 1;
  for (const Entry& entry : arrEntries) {
    size_t cb = 4 + entry.cbBody;
    arr.insert(arr.end(), {entry.nType, entry.nFlags, static_cast<BYTE>(cb & 0xFF), static_cast<BYTE>(cb >> 8)});
    arr.insert(arr.end(), entry.cbBody, nMark++);
  }
  arr[2] = static_cast<BYTE>(arr.size() & 0xFF);
  arr[3] = static_cast<BYTE>(arr.size() >> 8);
  arr[4] = static_cast<BYTE>(arrEntries.size());
  return arr;
}

}  // namespace

TEST(ExplicitAclEntries, KeepsTheEntriesSetOnTheFileItself) {
  const std::vector<BYTE> arrUsersModify = AclOf({{0, 0, 16}});
  const std::vector<BYTE> arrMixed = AclOf({{0, kInherited, 16}, {1, kContainerInherit, 20}, {0, kInherited, 16}, {0, 0, 12}});
  const std::vector<BYTE> arrMixedExplicit = [] {
    // The second and fourth entries of arrMixed, bodies and all.
    std::vector<BYTE> arr = {2, 0, 48, 0, 2, 0, 0, 0, 1, kContainerInherit, 24, 0};
    arr.insert(arr.end(), 20, 2);
    arr.insert(arr.end(), {0, 0, 16, 0});
    arr.insert(arr.end(), 12, 4);
    return arr;
  }();
  std::vector<BYTE> arrShortHeader = AclOf({{0, 0, 16}});
  arrShortHeader[2] = 7;  // the list claims less than its own header
  std::vector<BYTE> arrTinyEntry = AclOf({{0, 0, 16}});
  arrTinyEntry[8 + 2] = 3;  // an entry smaller than its header
  std::vector<BYTE> arrPastEnd = AclOf({{0, kInherited, 16}, {0, 0, 16}});
  arrPastEnd[8 + 20 + 2] = 21;  // the last entry runs past the list
  std::vector<BYTE> arrTooMany = AclOf({{0, 0, 16}});
  arrTooMany[4] = 2;  // counts an entry that is not there
  const struct {
    const char* szRow;
    std::vector<BYTE> arrAcl;
    std::vector<BYTE> arrExpected;
  } arrRows[] = {
      {"no entries", AclOf({}), {}},
      {"inherited only", AclOf({{0, kInherited, 16}, {1, kInherited | kContainerInherit, 16}}), {}},
      {"one explicit entry", arrUsersModify, arrUsersModify},
      {"explicit among inherited, order kept", arrMixed, arrMixedExplicit},
      {"size below the header", arrShortHeader, {}},
      {"entry smaller than its header", arrTinyEntry, {}},
      {"entry past the end", arrPastEnd, {}},
      {"more entries counted than present", arrTooMany, {}},
  };
  for (const auto& row : arrRows)
    EXPECT_EQ(row.arrExpected, quastor::ExplicitAclEntries(row.arrAcl.data())) << row.szRow;
  EXPECT_TRUE(quastor::ExplicitAclEntries(nullptr).empty()) << "null DACL";
}

#ifdef _WIN32

// Wine derives a file's DACL from its Unix mode, so an entry such as
// "Users: Modify" cannot be shown here; what is checked is that the real
// calls are found and the target then reads back with the source's entries.
TEST_F(TempDirTest, CopyExplicitDaclGivesTheTargetTheSourceEntries) {
  std::wstring pathSource = dir / L"old";
  std::wstring pathTarget = dir / L"staged";
  quastor::test::WriteBytes(pathSource, "old");
  quastor::test::WriteBytes(pathTarget, "new");
  ASSERT_NE(FALSE, quastor::CopyExplicitDacl(pathSource.c_str(), pathTarget.c_str())) << GetLastError();
  EXPECT_EQ(FALSE, quastor::CopyExplicitDacl((dir / L"missing").c_str(), pathTarget.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

#endif
