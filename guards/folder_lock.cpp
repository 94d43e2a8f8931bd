#include "guards/folder_lock.h"

#include "platform/system_library.h"

namespace quastor {

const wchar_t kLockFileName[] = L"__quastor_lock__";

namespace {

// The NTSTATUS of the thread's last failed system call, 0 when none is known.
// Read right after the failure, before any other call.
LONG LastNtStatus() {
#ifdef _WIN32
  using RtlGetLastNtStatusFunction = LONG(NTAPI*)();
  auto pfn = ProcedureOf<RtlGetLastNtStatusFunction>(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus");
  return pfn ? pfn() : 0;
#else
  return RtlGetLastNtStatus();
#endif
}

}  // namespace

LockRefusal ClassifyLockFailure(DWORD dwError, LONG nStatus, bool bNameTaken) {
  if (dwError == ERROR_SHARING_VIOLATION) return LockRefusal::kHeld;
  if (dwError == ERROR_ACCESS_DENIED) {
    if (nStatus == STATUS_DELETE_PENDING) return LockRefusal::kHeld;
    return bNameTaken ? LockRefusal::kDenied : LockRefusal::kNotMade;
  }
  return LockRefusal::kFailed;
}

bool FolderLock::TryAcquire(const std::wstring& pathLock) {
  hLock.Close();
  refusal = LockRefusal::kNone;
  HANDLE hFile = CreateFileW(pathLock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    DWORD dwError = GetLastError();
    LONG nStatus = dwError == ERROR_ACCESS_DENIED ? LastNtStatus() : 0;
    bool bNameTaken = GetFileAttributesW(pathLock.c_str()) != INVALID_FILE_ATTRIBUTES;
    refusal = ClassifyLockFailure(dwError, nStatus, bNameTaken);
    // A holder letting the file go is reported as one holding it.
    SetLastError(refusal == LockRefusal::kHeld ? static_cast<DWORD>(ERROR_SHARING_VIOLATION) : dwError);
    return false;
  }
  hLock = OwnedHandle(hFile);
  return true;
}

}  // namespace quastor
