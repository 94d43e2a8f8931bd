#include "driver/file_steps.h"

#include "driver/update_checks.h"
#include "guards/download_mark.h"
#include "guards/file_security.h"
#include "guards/long_path.h"
#include "fsutil/single_file.h"
#include "platform/file_metadata.h"
#include "platform/owned_handle.h"

#include <algorithm>
#include <memory>
#include <initializer_list>
#include <vector>

namespace quastor {

const wchar_t kTempMarker[] = L"__quastor_temp__";
const wchar_t kStagingMarker[] = L"__quastor_new__";

const FileStep kStage = {L"install", L"파일 복사 : \"%s\" => \"%s\"", L"파일 복사 실패. 재시도...", L"파일 복사 완료!",
                         2000, 30000, L"Invalid updated file path (5). Error Code : %d",
                         L"Invalid updated file path(5)", kExitCopyFailed};
const FileStep kMoveAside = {L"move", L"파일 이동 : \"%s\" => \"%s\"", L"파일 이동 실패. 재시도...", L"파일 이동 완료!",
                             2000, 30000, L"Invalid old file path (4). Error Code : %d", L"Invalid old file path (4)",
                             kExitMoveFailed};
// The installed file read for its key resource and version while another
// process has it: retried as the move is, and ending as the move does.
const FileStep kReadInstalled = {L"move", L"설치된 파일 읽기 : \"%s\"", L"파일 읽기 실패. 재시도...", L"파일 읽기 완료!",
                                 2000, 30000, L"Invalid old file path (4). Error Code : %d",
                                 L"Invalid old file path (4)", kExitMoveFailed};
// A move by its lines, an install by its outcome.
const FileStep kPlace = {L"install", L"파일 이동 : \"%s\" => \"%s\"", L"파일 이동 실패. 재시도...", L"파일 이동 완료!",
                         2000, 30000, L"Invalid updated file path (5). Error Code : %d",
                         L"Invalid updated file path(5)", kExitCopyFailed};
// Its failure is logged; the run still ends with the exit code and box of
// the failure that made it move back.
const FileStep kMoveBack = {L"install", L"파일 이동 : \"%s\" => \"%s\"", L"파일 이동 실패. 재시도...", L"파일 이동 완료!",
                            2000, 30000, L"Fail to restore old file (5). Error Code : %d",
                            L"Invalid updated file path(5)", kExitCopyFailed};
const FileStep kMoveBackAfterHash = {L"verify", L"파일 이동 : \"%s\" => \"%s\"", L"파일 이동 실패. 재시도...",
                                     L"파일 이동 완료!", 2000, 30000, L"Fail to restore old file (8). Error Code : %d",
                                     L"Invalid updated file hash(8)", kExitBadHash};
const FileStep kDeleteNew = {L"deleteNew", L"파일 삭제 : \"%s\"", L"파일 삭제 실패. 재시도...", L"파일 삭제 완료!", 500,
                             20000, L"Timedout. Fail to delete old file(6). Error Code : %d",
                             L"Timedout. Fail to delete old file(6)", kExitDeleteFailed};
const FileStep kDeleteOld = {L"deleteOld", L"파일 삭제 : \"%s\"", L"파일 삭제 실패. 재시도...", L"파일 삭제 완료!", 500,
                             20000, L"Timedout. Fail to delete old file(7). Error Code : %d",
                             L"Timedout. Fail to delete old file(7)", kExitDeleteFailed};

// Its failure is logged; the run ends with the failure that made it undo.
const FileStep kRemoveAdded = {L"install", L"파일 삭제 : \"%s\"", L"파일 삭제 실패. 재시도...", L"파일 삭제 완료!", 2000,
                               30000, L"Fail to remove added file (5). Error Code : %d",
                               L"Invalid updated file path(5)", kExitCopyFailed};

Outcome FailStep(Logger& logger, const FileStep& step, DWORD dwError) {
  logger.Write(LogLevel::Error, step.tszErrorLine, static_cast<int>(dwError));
  return Outcome::Failure(step.nExitCode, step.tszStep, dwError, step.tszBoxText);
}

// --- Names ----------------------------------------------------------------

size_t LastSeparator(const std::wstring& path) {
  // A backslash is part of a name on POSIX, where only '/' separates.
  return path.find_last_of(QUASTOR_PATH_SEPARATOR == L'\\' ? L"\\/" : L"/");
}

std::wstring FolderOf(const std::wstring& pathFile) {
  size_t nSeparator = LastSeparator(pathFile);
  if (nSeparator == std::wstring::npos) return std::wstring();
  if (nSeparator == 0 || pathFile[nSeparator - 1] == L':') return pathFile.substr(0, nSeparator + 1);
  return pathFile.substr(0, nSeparator);
}

std::wstring NameInFolder(const std::wstring& path) {
  size_t nSeparator = LastSeparator(path);
  return nSeparator == std::wstring::npos ? path : path.substr(nSeparator + 1);
}

std::wstring JoinedPath(const std::wstring& strFolder, const std::wstring& strName) {
  if (strFolder.empty()) return strName;
  wchar_t chLast = strFolder.back();
  if (chLast == QUASTOR_PATH_SEPARATOR || chLast == L'/') return strFolder + strName;
  return strFolder + QUASTOR_PATH_SEPARATOR + strName;
}

bool IsEntryName(const std::wstring& strName) { return !strName.empty() && strName != L"." && strName != L".."; }

std::wstring BesideFile(const std::wstring& pathFile, const wchar_t* tszMarker) {
  std::wstring path = pathFile;
  size_t nSeparator = LastSeparator(pathFile);
  path.insert(nSeparator == std::wstring::npos ? 0 : nSeparator + 1, tszMarker);
  return path;
}

std::wstring ForFileCall(const std::wstring& path) {
  std::wstring pathCall = FileCallPath(path);
  return pathCall.empty() ? path : pathCall;
}

FileNames FileNames::Of(const std::wstring& pathOldFile, const std::wstring& pathDownload) {
  FileNames names;
  names.pathOld = pathOldFile;
  names.pathNew = pathDownload;
  names.pathTemp = BesideFile(pathOldFile, kTempMarker);
  names.pathStaged = BesideFile(pathOldFile, kStagingMarker);
  return names;
}

FileNames FileNames::ForFileCalls() const {
  FileNames paths;
  paths.pathOld = ForFileCall(pathOld);
  paths.pathNew = ForFileCall(pathNew);
  paths.pathTemp = ForFileCall(pathTemp);
  paths.pathStaged = ForFileCall(pathStaged);
  return paths;
}

FileNames FileNames::RelativeToEnteredFolder(const std::wstring& strCallerFolder) const {
  FileNames paths;
  paths.pathOld = NameInFolder(pathOld);
  paths.pathTemp = NameInFolder(pathTemp);
  paths.pathStaged = NameInFolder(pathStaged);
  paths.pathNew = pathNew;
  if (!paths.pathNew.empty() && paths.pathNew[0] != QUASTOR_PATH_SEPARATOR)
    paths.pathNew = JoinedPath(strCallerFolder, paths.pathNew);
  return paths;
}

// --- Operations -----------------------------------------------------------

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool SameContent(const std::wstring& pathA, const std::wstring& pathB) {
  auto open = [](const std::wstring& path) {
    return OwnedHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  OwnedHandle hA = open(pathA);
  if (!hA) return false;
  OwnedHandle hB = open(pathB);
  if (!hB) return false;
  BY_HANDLE_FILE_INFORMATION infoA, infoB;
  if (!GetFileInformationByHandle(hA.Get(), &infoA) || !GetFileInformationByHandle(hB.Get(), &infoB)) return false;
  SetLastError(ERROR_SUCCESS);
  if (infoA.nFileSizeHigh != infoB.nFileSizeHigh || infoA.nFileSizeLow != infoB.nFileSizeLow) return false;
  // Plain arrays: mingw-w64's GCC 12 fails to link the x86 release with
  // LTO when this function makes its buffers with vector's size constructor.
  const DWORD cbPiece = 1 << 16;
  std::unique_ptr<BYTE[]> bufferA(new BYTE[cbPiece]), bufferB(new BYTE[cbPiece]);
  for (;;) {
    DWORD cbA = 0, cbB = 0;
    if (!ReadFile(hA.Get(), bufferA.get(), cbPiece, &cbA, nullptr) ||
        !ReadFile(hB.Get(), bufferB.get(), cbPiece, &cbB, nullptr))
      return false;
    SetLastError(ERROR_SUCCESS);
    if (cbA != cbB) return false;
    if (cbA == 0) return true;
    if (!std::equal(bufferA.get(), bufferA.get() + cbA, bufferB.get())) return false;
  }
}

DWORD RefusalOfNewPath(const FileNames& paths) {
  FileIdentity identityNew;
  if (!QueryIdentity(paths.pathNew, identityNew)) {
    DWORD dwError = GetLastError();
    switch (dwError) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_DIRECTORY:
        return dwError;
      default:
        return ERROR_SUCCESS;
    }
  }
  if (!identityNew.bRegular) return ERROR_BAD_FILE_TYPE;
  for (const std::wstring* pPath : {&paths.pathOld, &paths.pathTemp, &paths.pathStaged}) {
    FileIdentity identity;
    if (QueryIdentity(*pPath, identity) && identity.SameFileAs(identityNew)) return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

void PauseBeforeRetry(const FileStep& step, PauseFunction pfnPause, DWORD& dwElapsed) {
  PauseReporting(pfnPause, step.dwPause);
  dwElapsed += step.dwPause;
  if (dwElapsed < step.dwLimit && step.dwPause != 0)
    ReportAttempt(dwElapsed / step.dwPause + 1, (step.dwLimit + step.dwPause - 1) / step.dwPause);
}

bool RemoveStaged(const std::wstring& pathStaged) {
  if (!Exists(pathStaged)) return true;
  return DeleteSingleFile(pathStaged.c_str(), 1) != 0 || !Exists(pathStaged);
}

namespace {

StagedCopyHook g_pfnBeforeStagedCopy = nullptr;  // tests only
StagedCopyHook g_pfnAfterMarkRemoved = nullptr;   // tests only

// Removes the staging file and gives back the error of what failed, so that
// the next try and the Error line see the true cause.
bool DiscardStaged(const std::wstring& pathStaged) {
  DWORD dwError = GetLastError();
  RemoveStaged(pathStaged);
  SetLastError(dwError);
  return false;
}

// Forces the staged copy's content to disk and gives what identifies the
// file written. A read-only copy is made writable for the flush and
// read-only again after it.
bool FlushStaged(const std::wstring& pathStaged, FileIdentity& identity) {
  DWORD dwAttributes = GetFileAttributesW(pathStaged.c_str());
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) return false;
  bool bReadOnly = (dwAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (bReadOnly && !SetFileAttributesW(pathStaged.c_str(), dwAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
    return false;
  OwnedHandle hFile(CreateFileW(pathStaged.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  bool bFlushed = hFile && FlushFileBuffers(hFile.Get()) && IdentityOfHandle(hFile.Get(), identity);
  DWORD dwError = GetLastError();
  hFile.Close();
  if (bReadOnly && !SetFileAttributesW(pathStaged.c_str(), dwAttributes) && bFlushed) return false;
  SetLastError(dwError);
  return bFlushed;
}

// Whether the staged copy is checked: its download has a digest or keys are
// in force.
bool IsChecked(const StagedCheck& check) { return check.download.pDigest || check.download.pVerifier; }

// Removes the download's mark of the web from a checked staged copy: its
// digest or signature says it is the file that was meant, and one that fails
// its check goes whole. Best effort: a failure is logged.
void RemoveMarkOfTheWeb(Logger& logger, const std::wstring& pathStaged) {
  DWORD dwMark = RemoveZoneIdentifier(pathStaged.c_str());
  if (dwMark != ERROR_SUCCESS)
    logger.Write(LogLevel::Trace, L"다운로드 표시 제거 실패. 오류 코드 : %d", static_cast<int>(dwMark));
  if (g_pfnAfterMarkRemoved) g_pfnAfterMarkRemoved(pathStaged.c_str());
}

// Checks the staged copy as the download was checked, and, while keys are in
// force, its version; a copy that fails is removed, with the check's code as
// the last error.
bool CheckStaged(Logger& logger, const FileNames& paths, const FileNames& shown, StagedCheck& check) {
  if (!IsChecked(check)) return true;
  bool bPassed = CheckDownloadFile(logger, paths.pathStaged, shown.pathStaged, check.download, check.dwError, check.fault);
  if (bPassed && check.download.pVerifier && check.pInstalled &&
      !CheckNoDowngrade(logger, *check.pInstalled, paths.pathStaged, check.download.nLine, shown.pathNew)) {
    check.fault = CheckFault::Version;
    check.dwError = ERROR_SUCCESS;
    bPassed = false;
  }
  if (bPassed) return true;
  if (check.fault == CheckFault::Digest && check.dwError != ERROR_SUCCESS)
    check.bUnreadable = true;
  else
    check.bRejected = true;
  RemoveStaged(paths.pathStaged);
  SetLastError(check.dwError);
  return false;
}

// What the staged copy takes over besides KeepOldFileMetadata: the explicit
// entries of the old file's access list. Best effort, as a plain copy kept
// none: a list that cannot be copied leaves the copy with what its folder
// gives, and a log line.
void KeepOldAccessList(Logger& logger, const std::wstring& pathOldContent, const std::wstring& pathStaged) {
  if (!CopyExplicitDacl(pathOldContent.c_str(), pathStaged.c_str()))
    logger.Write(LogLevel::Trace, L"접근 권한 복사 실패. 오류 코드 : %d", static_cast<int>(GetLastError()));
}

// The status's progress routine of a copy: the bytes copied so far.
DWORD CALLBACK TellCopyProgress(LARGE_INTEGER, LARGE_INTEGER liDone, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD,
                                HANDLE, HANDLE, LPVOID) {
  ReportPassProgress(static_cast<std::uint64_t>(liDone.QuadPart));
  return PROGRESS_CONTINUE;
}

// Copies the download to the staging name, a new file; with a status, in
// pieces whose progress it is told.
bool CopyDownload(const FileNames& paths) {
  if (!CurrentStatus()) return CopyFileW(paths.pathNew.c_str(), paths.pathStaged.c_str(), TRUE) != FALSE;
  ReportPassBegin();
  bool bCopied = CopyFileExW(paths.pathNew.c_str(), paths.pathStaged.c_str(), TellCopyProgress, nullptr, nullptr,
                             COPY_FILE_FAIL_IF_EXISTS) != FALSE;
  DWORD dwError = GetLastError();
  // Some systems call the routine seldom or never: a whole copy counts whole.
  FileIdentity identityCopy;
  if (bCopied && QueryIdentity(paths.pathStaged, identityCopy)) ReportPassProgress(identityCopy.u64Size);
  ReportPassEnd(bCopied);
  SetLastError(dwError);
  return bCopied;
}

}  // namespace

bool StageOnce(Logger& logger, const FileNames& paths, const FileNames& shown, StagedCheck& check,
               FileIdentity& identity) {
  check.bUnreadable = false;
  if (!RemoveStaged(paths.pathStaged)) return false;
  if (g_pfnBeforeStagedCopy) g_pfnBeforeStagedCopy(paths.pathNew.c_str());
  if (!CopyDownload(paths)) return DiscardStaged(paths.pathStaged);
  // The mark goes before the copy's identity is taken: whatever removing a
  // stream does to the write time is then in the identity that placing the
  // copy requires.
  if (IsChecked(check)) RemoveMarkOfTheWeb(logger, paths.pathStaged);
  if (!FlushStaged(paths.pathStaged, identity)) return DiscardStaged(paths.pathStaged);
  return CheckStaged(logger, paths, shown, check);
}

namespace {

// Whether `pathStaged` still names the copy this run wrote (`identity`):
// false with the system's error, or ERROR_FILE_INVALID for any other file.
bool StagingNameHolds(const std::wstring& pathStaged, const FileIdentity& identity) {
  FileIdentity identityNamed;
  if (!QueryIdentity(pathStaged, identityNamed)) return false;
  if (identityNamed.SameWriteAs(identity)) return true;
  SetLastError(ERROR_FILE_INVALID);
  return false;
}

}  // namespace

bool PlaceStagedOnce(Logger& logger, const FileNames& paths, const FileIdentity& identity, DWORD dwFlags,
                     bool bAdded) {
  if (Exists(paths.pathOld)) {
    SetLastError(ERROR_FILE_EXISTS);
    return false;
  }
  if (!StagingNameHolds(paths.pathStaged, identity)) return false;
  // The old file's mode, owner and access list come last, on the checked
  // copy: until now it was the run's alone.
  if (bAdded) {
    if (!GiveAddedFileMode(paths.pathStaged.c_str(), paths.pathNew.c_str())) return false;
  } else {
    if (!KeepOldFileMetadata(paths.pathStaged.c_str(), paths.pathTemp.c_str())) return false;
    KeepOldAccessList(logger, paths.pathTemp, paths.pathStaged);
  }
  if (MoveFileExW(paths.pathStaged.c_str(), paths.pathOld.c_str(), dwFlags)) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) SetLastError(ERROR_FILE_EXISTS);
  return false;
}

bool ReadyStagedForRestart(Logger& logger, const FileNames& paths, const FileIdentity& identity) {
  if (!StagingNameHolds(paths.pathStaged, identity)) return false;
  if (!KeepOldFileMetadata(paths.pathStaged.c_str(), paths.pathOld.c_str())) return false;
  KeepOldAccessList(logger, paths.pathOld, paths.pathStaged);
  return true;
}

bool MoveBack(Logger& logger, const FileStep& step, PauseFunction pfnPause, const FileNames& shown, const FileNames& paths,
              const FileIdentity* pReplaceable, bool bReplaceInstalled, DWORD& dwError, unsigned nLine) {
  dwError = ERROR_SUCCESS;
  bool bDone = RetryFileStep(logger, step, pfnPause, shown.pathTemp.c_str(), shown.pathOld.c_str(), [&] {
    DWORD dwReplace = 0;
    FileIdentity identityAtOld;
    if (QueryIdentity(paths.pathOld, identityAtOld) &&
        (bReplaceInstalled || (pReplaceable && identityAtOld.SameFileAs(*pReplaceable)))) {
      // The new content at the old path gives way, read-only or not.
      DWORD dwAttributes = GetFileAttributesW(paths.pathOld.c_str());
      if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(paths.pathOld.c_str(), dwAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
      dwReplace = MOVEFILE_REPLACE_EXISTING;
    }
    return MoveFileExW(paths.pathTemp.c_str(), paths.pathOld.c_str(), MOVEFILE_WRITE_THROUGH | dwReplace) != FALSE;
  }, dwError);
  if (!bDone) {
    WriteListLine(logger, nLine, shown.pathNew.empty() ? shown.pathOld : shown.pathNew);  // a delete has no download
    logger.Write(LogLevel::Error, step.tszErrorLine, static_cast<int>(dwError));
  }
  return bDone;
}

void SetBeforeStagedCopyHook(StagedCopyHook pfnHook) { g_pfnBeforeStagedCopy = pfnHook; }

void SetAfterMarkRemovedHook(StagedCopyHook pfnHook) { g_pfnAfterMarkRemoved = pfnHook; }

}  // namespace quastor
