/*
 * Carries the explicit entries of one file's DACL over to another file, leaving inherited ones
 * behind. CopyExplicitDacl reads both lists through QueryDaclEntries, where ReadDaclEntries checks
 * the descriptor's bounds and ExplicitAclEntries filters the list, and it writes only if the
 * source has explicit entries and the target differs. The two parsers work on plain bytes and are
 * built on every platform; the system calls are Windows only, and elsewhere the copy does nothing
 * and reports success.
 */
#include "guards/file_security.h"

#include "platform/owned_handle.h"
#include "platform/system_library.h"

namespace quastor {

namespace {

// An ACL header holds its total size at byte 2 and its entry count at byte 4; an entry's header
// holds its flags at byte 1 and its size at byte 2.
const size_t kAclHeaderSize = 8;
const size_t kAceHeaderSize = 4;
const BYTE kInheritedAce = 0x10;  // INHERITED_ACE

size_t ReadWord(const BYTE* p) { return static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8); }

void WriteWord(BYTE* p, size_t n) {
  p[0] = static_cast<BYTE>(n & 0xFF);
  p[1] = static_cast<BYTE>((n >> 8) & 0xFF);
}

}  // namespace

// The size stated in the list's header is the only bound here, so the caller must know that many
// bytes are readable, as ReadDaclEntries checks. Null, a malformed list and a list without
// explicit entries all give an empty result.
std::vector<BYTE> ExplicitAclEntries(const void* pAcl) {
  std::vector<BYTE> arrAcl;
  if (!pAcl) return arrAcl;
  const BYTE* pbAcl = static_cast<const BYTE*>(pAcl);
  size_t cbAcl = ReadWord(pbAcl + 2);
  size_t nEntries = ReadWord(pbAcl + 4);
  if (cbAcl < kAclHeaderSize) return arrAcl;
  arrAcl.assign(pbAcl, pbAcl + kAclHeaderSize);
  size_t nOffset = kAclHeaderSize;
  size_t nExplicit = 0;
  for (size_t i = 0; i < nEntries; ++i) {
    // `nOffset` never passes `cbAcl`, because each entry was checked against what remained, so the
    // subtraction cannot wrap.
    if (cbAcl - nOffset < kAceHeaderSize) return std::vector<BYTE>();
    const BYTE* pbAce = pbAcl + nOffset;
    size_t cbAce = ReadWord(pbAce + 2);
    if (cbAce < kAceHeaderSize || cbAce > cbAcl - nOffset) return std::vector<BYTE>();
    if ((pbAce[1] & kInheritedAce) == 0) {
      arrAcl.insert(arrAcl.end(), pbAce, pbAce + cbAce);
      ++nExplicit;
    }
    nOffset += cbAce;
  }
  if (nExplicit == 0) return std::vector<BYTE>();
  // The copied header still describes the full list. With a 20-byte explicit and a 24-byte
  // inherited entry it says 52 bytes and 2 entries; now it says 28 and 1.
  WriteWord(&arrAcl[2], arrAcl.size());
  WriteWord(&arrAcl[4], nExplicit);
  return arrAcl;
}

namespace {

const size_t kDescriptorHeaderSize = 20;   // SECURITY_DESCRIPTOR_RELATIVE
const size_t kDaclOffsetAt = 16;           // its Dacl member
const size_t kControlAt = 2;               // its Control member
const size_t kDaclPresent = 0x0004;        // SE_DACL_PRESENT
const size_t kDaclProtected = 0x1000;      // SE_DACL_PROTECTED
const size_t kSelfRelative = 0x8000;       // SE_SELF_RELATIVE

size_t ReadDword(const BYTE* p) { return ReadWord(p) | (ReadWord(p + 2) << 16); }

}  // namespace

// `entries` is reset first, so a refused descriptor leaves it empty and unprotected.
bool ReadDaclEntries(const void* pDescriptor, size_t cbDescriptor, DaclEntries& entries) {
  entries = DaclEntries();
  if (!pDescriptor || cbDescriptor < kDescriptorHeaderSize) return false;
  const BYTE* pb = static_cast<const BYTE*>(pDescriptor);
  size_t wControl = ReadWord(pb + kControlAt);
  // Only the self-relative form stores offsets; the absolute form holds pointers, which this
  // parser cannot follow.
  if ((wControl & kSelfRelative) == 0) return false;
  size_t nDacl = ReadDword(pb + kDaclOffsetAt);
  // An absent or null DACL is a success with no entries; the protected flag is still reported.
  if ((wControl & kDaclPresent) == 0 || nDacl == 0) {
    entries.bProtected = (wControl & kDaclProtected) != 0;
    return true;
  }
  // The header must fit before its size word is read: in a 100-byte descriptor, a DACL at 96
  // leaves 4 bytes and is refused. The first test keeps the subtraction from wrapping.
  if (nDacl > cbDescriptor || cbDescriptor - nDacl < kAclHeaderSize) return false;
  if (ReadWord(pb + nDacl + 2) > cbDescriptor - nDacl) return false;
  entries.bProtected = (wControl & kDaclProtected) != 0;
  entries.arrExplicit = ExplicitAclEntries(pb + nDacl);
  return true;
}

#ifdef _WIN32

namespace {

const int kFileObject = 1;                     // SE_FILE_OBJECT
const LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);  // STATUS_BUFFER_TOO_SMALL
const ULONG kMostDescriptorBytes = 1 << 20;    // far beyond two 64 KiB lists and four SIDs

using NtQuerySecurityObjectFunction = LONG(NTAPI*)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, PULONG);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(LONG);
using SetSecurityInfoFunction = DWORD(WINAPI*)(HANDLE, int, SECURITY_INFORMATION, PSID, PSID, PACL, PACL);

// A call of ntdll.dll, which is mapped into every process: nothing is loaded.
template <typename Function>
Function NtdllCall(const char* szName) {
  HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
  return hNtdll ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(hNtdll, szName))) : nullptr;
}

// Sets the thread's last error from an NTSTATUS.
void SetErrorFromStatus(LONG nStatus) {
  auto pfnToDos = NtdllCall<RtlNtStatusToDosErrorFunction>("RtlNtStatusToDosError");
  SetLastError(pfnToDos ? static_cast<DWORD>(pfnToDos(nStatus)) : static_cast<DWORD>(ERROR_GEN_FAILURE));
}

// Reads the DACL of the open `hFile` (READ_CONTROL). FALSE with the system's
// error when it cannot be read, ERROR_INVALID_SECURITY_DESCR when what comes
// back cannot be parsed.
BOOL QueryDaclEntries(HANDLE hFile, DaclEntries& entries) {
  auto pfnQuery = NtdllCall<NtQuerySecurityObjectFunction>("NtQuerySecurityObject");
  if (!pfnQuery) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  std::vector<BYTE> arrDescriptor(512);
  for (;;) {
    ULONG cbNeeded = 0;
    LONG nStatus = pfnQuery(hFile, DACL_SECURITY_INFORMATION, arrDescriptor.data(),
                            static_cast<ULONG>(arrDescriptor.size()), &cbNeeded);
    // The list can grow between two calls, so this may repeat. Each retry needs a strictly larger
    // size within the limit, which makes the loop end; otherwise the status, being negative, is
    // reported as an error below.
    if (nStatus == kStatusBufferTooSmall && cbNeeded > arrDescriptor.size() && cbNeeded <= kMostDescriptorBytes) {
      arrDescriptor.resize(cbNeeded);
      continue;
    }
    if (nStatus < 0) {
      SetErrorFromStatus(nStatus);
      return FALSE;
    }
    break;
  }
  if (!ReadDaclEntries(arrDescriptor.data(), arrDescriptor.size(), entries)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  return TRUE;
}

// advapi32's SetSecurityInfo, loaded from the system folder when first needed
// and kept; null with the loader's error where it cannot be had.
SetSecurityInfoFunction g_pfnSetSecurityInfo = nullptr;

// Only success is remembered, so a failed load is tried again on the next call. The module stays
// loaded because the kept pointer leads into it.
SetSecurityInfoFunction LoadSetSecurityInfo() {
  if (g_pfnSetSecurityInfo) return g_pfnSetSecurityInfo;
  HMODULE hAdvapi = LoadSystemLibrary(L"advapi32.dll");
  if (!hAdvapi) return nullptr;
  g_pfnSetSecurityInfo = reinterpret_cast<SetSecurityInfoFunction>(
      reinterpret_cast<void*>(GetProcAddress(hAdvapi, "SetSecurityInfo")));
  if (!g_pfnSetSecurityInfo) SetLastError(ERROR_PROC_NOT_FOUND);
  return g_pfnSetSecurityInfo;
}

// Opens `tszPath` for its security only, sharing everything.
HANDLE OpenForSecurity(LPCWSTR tszPath, DWORD dwAccess) {
  // A link is opened itself rather than its target, and backup semantics admits folders.
  return CreateFileW(tszPath, dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

BOOL CopyExplicitDacl(LPCWSTR tszSource, LPCWSTR tszTarget) {
  OwnedHandle hSource(OpenForSecurity(tszSource, READ_CONTROL));
  if (!hSource) return FALSE;
  DaclEntries source;
  if (!QueryDaclEntries(hSource.Get(), source)) return FALSE;
  hSource.Close();
  // Without explicit entries the target keeps its own list, even if the protected flags differ.
  if (source.arrExplicit.empty()) return TRUE;

  OwnedHandle hTarget(OpenForSecurity(tszTarget, READ_CONTROL | WRITE_DAC));
  if (!hTarget) return FALSE;
  DaclEntries target;
  if (!QueryDaclEntries(hTarget.Get(), target)) return FALSE;
  // The lists are compared byte for byte, so the same entries in another order count as different
  // and are written.
  if (target.bProtected == source.bProtected && target.arrExplicit == source.arrExplicit) return TRUE;

  SetSecurityInfoFunction pfnSet = LoadSetSecurityInfo();
  if (!pfnSet) return FALSE;
  // The protected flag has to be set one way or the other: protected cuts the target off from its
  // parent's entries, unprotected lets the system add the inheritable ones again, which is why the
  // list omits them.
  SECURITY_INFORMATION dwWhat = DACL_SECURITY_INFORMATION | (source.bProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                                : UNPROTECTED_DACL_SECURITY_INFORMATION);
  DWORD dwError = pfnSet(hTarget.Get(), kFileObject, dwWhat, nullptr, nullptr,
                         reinterpret_cast<PACL>(source.arrExplicit.data()), nullptr);
  // SetSecurityInfo returns its error code, so it is stored here for callers that read the last
  // error.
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
