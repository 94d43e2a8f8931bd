#include "guards/file_security.h"

#include "platform/system_library.h"

#include "support/test_support.h"

#include <algorithm>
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

namespace {

const WORD kDaclPresent = 0x0004;
const WORD kDaclProtected = 0x1000;
const WORD kSelfRelative = 0x8000;

// A self-relative descriptor: its 20-byte header with `wControl`, an owner
// SID before the list (so that the list's offset is not simply 20), and `arrAcl`
// at the offset `nDaclAt` (0: as laid out, just after the SID).
std::vector<BYTE> DescriptorOf(WORD wControl, const std::vector<BYTE>& arrAcl, size_t nDaclAt = 0) {
  std::vector<BYTE> arr(20, 0);
  arr[0] = 1;
  arr[2] = static_cast<BYTE>(wControl & 0xFF);
  arr[3] = static_cast<BYTE>(wControl >> 8);
  const BYTE arrOwner[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  arr[4] = 20;
  arr.insert(arr.end(), arrOwner, arrOwner + 12);
  size_t nAt = nDaclAt ? nDaclAt : arr.size();
  if (!arrAcl.empty() || nDaclAt) {
    for (int i = 0; i < 4; ++i) arr[16 + i] = static_cast<BYTE>((nAt >> (8 * i)) & 0xFF);
  }
  arr.insert(arr.end(), arrAcl.begin(), arrAcl.end());
  return arr;
}

}  // namespace

TEST(ReadDaclEntries, ReadsTheProtectionAndTheExplicitEntriesWithinTheBytesGiven) {
  const std::vector<BYTE> arrMixed = AclOf({{0, kInherited, 16}, {0, 0, 12}});
  const std::vector<BYTE> arrMixedExplicit = quastor::ExplicitAclEntries(arrMixed.data());
  const WORD wPresent = kSelfRelative | kDaclPresent;
  std::vector<BYTE> arrSizePastEnd = DescriptorOf(wPresent, arrMixed);
  arrSizePastEnd[32 + 2] = static_cast<BYTE>(arrMixed.size() + 1);  // the list claims a byte more than there is
  const size_t cbWhole = DescriptorOf(wPresent, arrMixed).size();
  const struct {
    const char* szRow;
    std::vector<BYTE> arrDescriptor;
    bool bRead;                       // expected result
    bool bProtected;                  // expected protection
    std::vector<BYTE> arrExplicit;    // expected entries
  } arrRows[] = {
      {"explicit among inherited", DescriptorOf(wPresent, arrMixed), true, false, arrMixedExplicit},
      {"protected", DescriptorOf(wPresent | kDaclProtected, arrMixed), true, true, arrMixedExplicit},
      {"inherited only", DescriptorOf(wPresent, AclOf({{0, kInherited, 16}})), true, false, {}},
      {"no DACL", DescriptorOf(kSelfRelative, {}), true, false, {}},
      {"null DACL (present, offset 0)", DescriptorOf(wPresent, {}), true, false, {}},
      {"shorter than the header", std::vector<BYTE>(19, 0), false, false, {}},
      {"not self-relative", DescriptorOf(kDaclPresent, arrMixed), false, false, {}},
      {"DACL offset past the end", DescriptorOf(wPresent, {}, cbWhole + 100), false, false, {}},
      {"DACL header cut short", DescriptorOf(wPresent, {2, 0, 8, 0}, 32), false, false, {}},
      {"DACL size past the end", arrSizePastEnd, false, false, {}},
  };
  for (const auto& row : arrRows) {
    quastor::DaclEntries entries;
    entries.bProtected = !row.bProtected;
    entries.arrExplicit = {9, 9};
    bool bRead = quastor::ReadDaclEntries(row.arrDescriptor.data(), row.arrDescriptor.size(), entries);
    EXPECT_EQ(row.bRead, bRead) << row.szRow;
    EXPECT_EQ(row.bProtected, entries.bProtected) << row.szRow;
    EXPECT_EQ(row.arrExplicit, entries.arrExplicit) << row.szRow;
  }
  quastor::DaclEntries entries;
  EXPECT_FALSE(quastor::ReadDaclEntries(nullptr, 100, entries)) << "null descriptor";
}

#ifdef _WIN32

namespace {

const int kFileObject = 1;  // SE_FILE_OBJECT

using GetSecurityInfoFunction = DWORD(WINAPI*)(HANDLE, int, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                                               PSECURITY_DESCRIPTOR*);
using SetSecurityInfoFunction = DWORD(WINAPI*)(HANDLE, int, SECURITY_INFORMATION, PSID, PSID, PACL, PACL);

template <typename Function>
Function Advapi(const char* szName) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(quastor::LoadSystemLibrary(L"advapi32.dll"), szName)));
}

// The explicit entries of the file's DACL, as the system reads them back.
std::vector<BYTE> ExplicitEntriesOf(const std::wstring& path) {
  HANDLE hFile = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  PACL pDacl = nullptr;
  PSECURITY_DESCRIPTOR pDescriptor = nullptr;
  DWORD dwError = Advapi<GetSecurityInfoFunction>("GetSecurityInfo")(hFile, kFileObject, DACL_SECURITY_INFORMATION,
                                                                     nullptr, nullptr, &pDacl, nullptr, &pDescriptor);
  CloseHandle(hFile);
  EXPECT_EQ(0u, dwError) << quastor::test::Utf8(path);
  std::vector<BYTE> arr = quastor::ExplicitAclEntries(pDacl);
  LocalFree(pDescriptor);
  return arr;
}

}  // namespace

// Wine keeps no access list of its own: it derives one from the Unix mode and
// turns one that is set into a mode. An "Everyone: full access" entry shows
// there as a mode of 0777, which is enough to see the entries travel.
TEST_F(TempDirTest, CopyExplicitDaclGivesTheTargetTheSourceEntries) {
  std::wstring pathSource = dir / L"old";
  std::wstring pathTarget = dir / L"staged";
  quastor::test::WriteBytes(pathSource, "old");
  quastor::test::WriteBytes(pathTarget, "new");
  // Everyone (S-1-1-0): full access, set on the file itself.
  std::vector<BYTE> arrEveryone = AclOf({{0, 0, 16}});
  const BYTE arrAce[16] = {0x00, 0x00, 0x00, 0x10, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::copy(arrAce, arrAce + 16, arrEveryone.begin() + 12);
  HANDLE hSource = CreateFileW(pathSource.c_str(), READ_CONTROL | WRITE_DAC, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(0u, Advapi<SetSecurityInfoFunction>("SetSecurityInfo")(hSource, kFileObject, DACL_SECURITY_INFORMATION,
                                                                     nullptr, nullptr,
                                                                     reinterpret_cast<PACL>(arrEveryone.data()), nullptr));
  CloseHandle(hSource);
  std::vector<BYTE> arrSource = ExplicitEntriesOf(pathSource);
  ASSERT_FALSE(arrSource.empty());
  ASSERT_NE(arrSource, ExplicitEntriesOf(pathTarget)) << "the two files must start with different entries";

  ASSERT_NE(FALSE, quastor::CopyExplicitDacl(pathSource.c_str(), pathTarget.c_str())) << GetLastError();
  EXPECT_EQ(arrSource, ExplicitEntriesOf(pathTarget));
  EXPECT_EQ("new", quastor::test::ReadBytes(pathTarget));

  EXPECT_EQ(FALSE, quastor::CopyExplicitDacl((dir / L"missing").c_str(), pathTarget.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

#endif
