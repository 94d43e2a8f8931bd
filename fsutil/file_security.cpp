/*
 * Copies the access entries set directly on one file to another. CopyExplicitDacl reads the
 * source's list, has ExplicitAclEntries filter it into a buffer of its own, and sets that buffer
 * on the target. The filter works on plain bytes and builds on every platform, while the system
 * calls exist only on Windows, through function pointers looked up at first use.
 */
#include "fsutil/file_security.h"

#include "platform/owned_handle.h"
#include "platform/system_library.h"

namespace quastor {

namespace {

const size_t kAclHeaderSize = 8;
const size_t kAceHeaderSize = 4;
const BYTE kInheritedAce = 0x10;  // INHERITED_ACE

// Words are stored low byte first; reading them bytewise needs no alignment of the list.
size_t ReadWord(const BYTE* p) { return static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8); }

void WriteWord(BYTE* p, size_t n) {
  p[0] = static_cast<BYTE>(n & 0xFF);
  p[1] = static_cast<BYTE>((n >> 8) & 0xFF);
}

}  // namespace

std::vector<BYTE> ExplicitAclEntries(const void* pAcl) {
  std::vector<BYTE> arrAcl;
  if (!pAcl) return arrAcl;
  const BYTE* pbAcl = static_cast<const BYTE*>(pAcl);
  size_t cbAcl = ReadWord(pbAcl + 2);
  size_t nEntries = ReadWord(pbAcl + 4);
  if (cbAcl < kAclHeaderSize) return arrAcl;
  // The old header is copied for its revision; its size and count are corrected once the kept
  // entries are known.
  arrAcl.assign(pbAcl, pbAcl + kAclHeaderSize);
  size_t nOffset = kAclHeaderSize;
  size_t nExplicit = 0;
  for (size_t i = 0; i < nEntries; ++i) {
    // The subtraction cannot wrap: the offset starts at 8, with the list at least that long, and
    // grows only by entry sizes checked against what is left.
    if (cbAcl - nOffset < kAceHeaderSize) return std::vector<BYTE>();
    const BYTE* pbAce = pbAcl + nOffset;
    size_t cbAce = ReadWord(pbAce + 2);
    // The lower limit also keeps the walk moving, since an entry of size 0 would leave the offset
    // where it is.
    if (cbAce < kAceHeaderSize || cbAce > cbAcl - nOffset) return std::vector<BYTE>();
    if ((pbAce[1] & kInheritedAce) == 0) {
      arrAcl.insert(arrAcl.end(), pbAce, pbAce + cbAce);
      ++nExplicit;
    }
    nOffset += cbAce;
  }
  if (nExplicit == 0) return std::vector<BYTE>();
  // A list of 52 bytes with an explicit entry of 24 and an inherited one of 20 becomes 8 + 24 = 32
  // bytes with a count of 1.
  WriteWord(&arrAcl[2], arrAcl.size());
  WriteWord(&arrAcl[4], nExplicit);
  return arrAcl;
}

#ifdef _WIN32

namespace {

const int kFileObject = 1;  // SE_FILE_OBJECT

using GetSecurityInfoFunction = DWORD(WINAPI*)(HANDLE, int, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                                               PSECURITY_DESCRIPTOR*);
using SetSecurityInfoFunction = DWORD(WINAPI*)(HANDLE, int, SECURITY_INFORMATION, PSID, PSID, PACL, PACL);
using GetSecurityDescriptorControlFunction = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, PSECURITY_DESCRIPTOR_CONTROL, LPDWORD);

// The three calls of advapi32.dll, looked up once; null where missing.
struct SecurityCalls {
  GetSecurityInfoFunction pfnGet = nullptr;
  SetSecurityInfoFunction pfnSet = nullptr;
  GetSecurityDescriptorControlFunction pfnControl = nullptr;
  DWORD dwLoadError = ERROR_SUCCESS;  // why they are missing
};

const SecurityCalls& LoadSecurityCalls() {
  // The static is initialised once, even with several threads calling. A failed load is kept as
  // well, so later calls report the same error without another try. The module is not freed here,
  // because the stored pointers lead into it.
  static const SecurityCalls s_calls = [] {
    SecurityCalls calls;
    HMODULE hAdvapi = LoadSystemLibrary(L"advapi32.dll");
    if (!hAdvapi) {
      calls.dwLoadError = GetLastError();
      return calls;
    }
    calls.pfnGet = reinterpret_cast<GetSecurityInfoFunction>(
        reinterpret_cast<void*>(GetProcAddress(hAdvapi, "GetSecurityInfo")));
    calls.pfnSet = reinterpret_cast<SetSecurityInfoFunction>(
        reinterpret_cast<void*>(GetProcAddress(hAdvapi, "SetSecurityInfo")));
    calls.pfnControl = reinterpret_cast<GetSecurityDescriptorControlFunction>(
        reinterpret_cast<void*>(GetProcAddress(hAdvapi, "GetSecurityDescriptorControl")));
    if (!calls.pfnGet || !calls.pfnSet || !calls.pfnControl) calls.dwLoadError = ERROR_PROC_NOT_FOUND;
    return calls;
  }();
  return s_calls;
}

// Opens `tszPath` for its security only, sharing everything.
HANDLE OpenForSecurity(LPCWSTR tszPath, DWORD dwAccess) {
  // Backup semantics allow a folder to be opened, and the reparse flag opens a link itself instead
  // of its target.
  return CreateFileW(tszPath, dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

BOOL CopyExplicitDacl(LPCWSTR tszSource, LPCWSTR tszTarget) {
  const SecurityCalls& calls = LoadSecurityCalls();
  if (calls.dwLoadError != ERROR_SUCCESS) {
    SetLastError(calls.dwLoadError);
    return FALSE;
  }
  OwnedHandle hSource(OpenForSecurity(tszSource, READ_CONTROL));
  if (!hSource) return FALSE;
  PACL pDacl = nullptr;
  PSECURITY_DESCRIPTOR pDescriptor = nullptr;
  DWORD dwError = calls.pfnGet(hSource.Get(), kFileObject, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl, nullptr,
                               &pDescriptor);
  hSource.Close();
  if (dwError != ERROR_SUCCESS) {
    SetLastError(dwError);
    return FALSE;
  }
  SECURITY_DESCRIPTOR_CONTROL wControl = 0;
  DWORD dwRevision = 0;
  BOOL bControl = calls.pfnControl(pDescriptor, &wControl, &dwRevision);
  // The error is saved at once, because LocalFree below may change the last error.
  dwError = bControl ? ERROR_SUCCESS : GetLastError();
  // The list lies inside the descriptor, so the entries must be copied out before the descriptor
  // is freed.
  std::vector<BYTE> arrExplicit = ExplicitAclEntries(pDacl);
  LocalFree(pDescriptor);
  if (!bControl) {
    SetLastError(dwError);
    return FALSE;
  }
  if (arrExplicit.empty()) return TRUE;

  OwnedHandle hTarget(OpenForSecurity(tszTarget, READ_CONTROL | WRITE_DAC));
  if (!hTarget) return FALSE;
  // The protection state is passed explicitly in both cases, so a target that was protected starts
  // inheriting again when the source does.
  SECURITY_INFORMATION dwWhat = DACL_SECURITY_INFORMATION | ((wControl & SE_DACL_PROTECTED)
                                                                 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                 : UNPROTECTED_DACL_SECURITY_INFORMATION);
  dwError = calls.pfnSet(hTarget.Get(), kFileObject, dwWhat, nullptr, nullptr, reinterpret_cast<PACL>(arrExplicit.data()),
                         nullptr);
  if (dwError != ERROR_SUCCESS) {
    SetLastError(dwError);
    return FALSE;
  }
  return TRUE;
}

#else

BOOL CopyExplicitDacl(LPCWSTR tszSource, LPCWSTR tszTarget) {
  (void)tszSource;
  (void)tszTarget;
  return TRUE;
}

#endif

}  // namespace quastor
