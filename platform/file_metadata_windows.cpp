/*
 * Gives the Windows answers to the file ownership and permission calls, several of which have
 * nothing to do here and report success at once. The real work is making a private folder:
 * MakePrivateFolder gets a descriptor for the current user from OwnerOnlyDescriptor, creates the
 * folder with it, so that the access list holds from the first moment, and then frees it. Failures
 * travel in the last-error code.
 */
#include "platform/file_metadata.h"

#include "platform/owned_handle.h"
#include "platform/system_library.h"

#include <cwchar>
#include <vector>

namespace quastor {

BOOL KeepOldFileMetadata(LPCWSTR, LPCWSTR) { return TRUE; }

BOOL KeepOldFileMetadataOf(HANDLE, LPCWSTR) { return TRUE; }

BOOL GiveAddedFileMode(LPCWSTR, LPCWSTR) { return TRUE; }

BOOL CreateFolderLikeParent(LPCWSTR tszFolder) { return CreateDirectoryW(tszFolder, nullptr); }

BOOL ShareReadingAsFolder(HANDLE, LPCWSTR) { return TRUE; }

BOOL IsFolderKeptFromOthers(LPCWSTR) { return TRUE; }

BOOL IsFileKeptFromOthers(HANDLE, LPCWSTR) { return TRUE; }

namespace {

using OpenProcessTokenFunction = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
using GetTokenInformationFunction = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
using ConvertSidToStringSidFunction = BOOL(WINAPI*)(PSID, LPWSTR*);
using ConvertStringSecurityDescriptorFunction = BOOL(WINAPI*)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);

// A self-relative descriptor whose protected DACL grants this process's user
// alone full access, inherited by what is made inside (LocalFree it); null
// with the last error set when it cannot be built. advapi32.dll is loaded
// from the system folder, as it is not imported.
PSECURITY_DESCRIPTOR OwnerOnlyDescriptor() {
  HMODULE hAdvapi = LoadSystemLibrary(L"advapi32.dll");
  auto pfnOpenToken = ProcedureOf<OpenProcessTokenFunction>(hAdvapi, "OpenProcessToken");
  auto pfnTokenInfo = ProcedureOf<GetTokenInformationFunction>(hAdvapi, "GetTokenInformation");
  auto pfnSidText = ProcedureOf<ConvertSidToStringSidFunction>(hAdvapi, "ConvertSidToStringSidW");
  auto pfnDescriptor =
      ProcedureOf<ConvertStringSecurityDescriptorFunction>(hAdvapi, "ConvertStringSecurityDescriptorToSecurityDescriptorW");
  if (!pfnOpenToken || !pfnTokenInfo || !pfnSidText || !pfnDescriptor) {
    // Sets the code only when the library did load, so that the code of a failed load is not
    // overwritten here.
    if (hAdvapi) SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  HANDLE hToken = nullptr;
  if (!pfnOpenToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return nullptr;
  OwnedHandle token(hToken);
  DWORD cbUser = 0;
  // Asks for the size alone: the call fails for want of a buffer, but cbUser receives the bytes
  // needed for the structure and the SID behind it.
  pfnTokenInfo(hToken, TokenUser, nullptr, 0, &cbUser);
  std::vector<BYTE> arrUser(cbUser ? cbUser : 1);
  if (!pfnTokenInfo(hToken, TokenUser, arrUser.data(), static_cast<DWORD>(arrUser.size()), &cbUser)) return nullptr;
  LPWSTR tszSid = nullptr;
  if (!pfnSidText(reinterpret_cast<TOKEN_USER*>(arrUser.data())->User.Sid, &tszSid)) return nullptr;
  // P shuts out entries inherited from the parent, OICI hands this entry on to files and
  // subfolders, and FA is full access.
  std::wstring strSddl = std::wstring(L"D:P(A;OICI;FA;;;") + tszSid + L")";
  // The text was allocated by the conversion call and is now copied, so it is freed before the
  // next step can return.
  LocalFree(tszSid);
  PSECURITY_DESCRIPTOR pDescriptor = nullptr;
  if (!pfnDescriptor(strSddl.c_str(), 1 /* SDDL_REVISION_1 */, &pDescriptor, nullptr)) return nullptr;
  return pDescriptor;
}

}  // namespace

std::wstring MakePrivateFolder(const std::wstring& strParent, const wchar_t* tszPrefix) {
  PSECURITY_DESCRIPTOR pDescriptor = OwnerOnlyDescriptor();
  if (!pDescriptor) return std::wstring();
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = pDescriptor;
  std::wstring strMade;
  DWORD dwError = ERROR_SUCCESS;
  // Only a name already taken is worth another number; any other error would come back on each try
  // and ends the loop.
  for (unsigned nTry = 0; nTry < 100; ++nTry) {
    wchar_t tszTail[40];
    // Process 1200 at tick 500000 first tries the tail "1200-500000-0". Three numbers of up to 10
    // digits, two dashes and the terminator need 33 of the 40 units.
    swprintf(tszTail, 40, L"%u-%u-%u", static_cast<unsigned>(GetCurrentProcessId()),
             static_cast<unsigned>(GetTickCount64()), nTry);
    std::wstring strFolder = strParent + tszPrefix + tszTail;
    // The call fails when the name exists, so success means the folder is new and carries this
    // descriptor.
    if (CreateDirectoryW(strFolder.c_str(), &attributes)) {
      strMade = strFolder;
      break;
    }
    dwError = GetLastError();
    if (dwError != ERROR_ALREADY_EXISTS) break;
  }
  LocalFree(pDescriptor);
  // Set after LocalFree, so that the cleanup cannot replace the code.
  if (strMade.empty()) SetLastError(dwError);
  return strMade;
}

BOOL QueryOwnerUserId(LPCWSTR, DWORD*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

}  // namespace quastor
