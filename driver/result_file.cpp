/*
 * Turns the outcome of a run into JSON text and puts that text at the path the caller named.
 * WriteResult is the entry for a run: it compares the target with the run's own files, has
 * FormatResult build the text, and passes it to WriteResultFile, which is ReplaceWithContent with
 * forcing switched on. The content goes to a temporary file first and reaches the final name by a
 * rename. Failures travel as a false return plus the thread's last-error code, so the order of
 * system calls after a failure matters.
 */
#include "driver/result_file.h"

#include "driver/file_steps.h"
#include "driver/json_writer.h"
#include "guards/file_identity.h"
#include "guards/long_path.h"
#include "platform/file_metadata.h"
#include "platform/owned_handle.h"
#include "platform/wide_text.h"

#include <algorithm>

namespace quastor {

// The empty wide literal joins with the macro at compile time and makes the whole text wide, so
// QUASTOR_VERSION must be a string literal.
const wchar_t* ProgramVersionText() { return L"" QUASTOR_VERSION; }

std::string FormatResult(const Outcome& outcome) {
  JsonWriter writer;
  writer.BeginObject();
  writer.Member(L"exitCode", static_cast<std::int64_t>(outcome.nExitCode));
  writer.Member(L"step", outcome.strStep);
  writer.Member(L"errorCode", static_cast<std::int64_t>(outcome.dwErrorCode));
  writer.Member(L"message", outcome.strMessage);
  writer.Member(L"oldPath", outcome.pathOld);
  writer.Member(L"newPath", outcome.pathNew);
  writer.Member(L"tempPath", outcome.pathTemp);
  writer.Member(L"elapsedMs", static_cast<std::int64_t>(outcome.u64ElapsedMs));
  writer.Member(L"version", ProgramVersionText());
  writer.Key(L"holders");
  writer.BeginArray();
  for (const FileHolder& holder : outcome.arrHolders) {
    writer.BeginObject();
    writer.Member(L"pid", static_cast<std::int64_t>(holder.dwProcessId));
    writer.Member(L"name", holder.strName);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key(L"pendingRestart");
  writer.Boolean(outcome.bPendingRestart);
  // Left out unless an exit was seen, so a missing key does not mean code 0. Widening the unsigned
  // value keeps high codes positive: 0xC0000005 is written as 3221225477.
  if (outcome.bFollowUpExited) writer.Member(L"followUpExitCode", static_cast<std::int64_t>(outcome.dwFollowUpExitCode));
  writer.Key(L"rolledBack");
  writer.Boolean(outcome.bRolledBack);
  // The list flag decides, not the number of entries: a list run without file outcomes still gets
  // an empty "files" array.
  if (outcome.bList) {
    writer.Key(L"files");
    writer.BeginArray();
    for (const FileOutcome& file : outcome.arrFiles) {
      writer.BeginObject();
      writer.Member(L"kind", file.strKind);
      writer.Member(L"oldPath", file.pathOld);
      writer.Member(L"newPath", file.pathNew);
      writer.Member(L"tempPath", file.pathTemp);
      writer.Member(L"step", file.strStep);
      writer.Member(L"errorCode", static_cast<std::int64_t>(file.dwErrorCode));
      writer.Member(L"line", static_cast<std::int64_t>(file.nLine));
      writer.Key(L"failed");
      writer.Boolean(file.bFailed);
      writer.EndObject();
    }
    writer.EndArray();
  }
  writer.EndObject();
  return writer.Text() + "\n";
}

namespace {

// True when two paths for file calls are spelled alike: ignoring case on
// Windows, as its file names do.
bool SamePathText(const std::wstring& pathA, const std::wstring& pathB) {
#ifdef _WIN32
  // A failed comparison returns 0, which is not CSTR_EQUAL, so it counts as different names.
  return CompareStringOrdinal(pathA.c_str(), static_cast<int>(pathA.size()), pathB.c_str(),
                              static_cast<int>(pathB.size()), TRUE) == CSTR_EQUAL;
#else
  return pathA == pathB;
#endif
}

}  // namespace

bool IsFileOfTheRun(const std::wstring& pathResultCall, const std::vector<const std::wstring*>& arrPaths) {
  FileIdentity identityResult;
  bool bResultExists = QueryIdentity(pathResultCall, identityResult);
  for (const std::wstring* pPath : arrPaths) {
    // A path the run never set is empty and can match nothing.
    if (pPath->empty()) continue;
    std::wstring pathCall = FileCallPath(*pPath);
    if (pathCall.empty()) pathCall = *pPath;
    // The name is compared first because it needs no file on disk; the identity test below catches
    // a second name for the same file, such as a hard link, but only when both exist.
    if (SamePathText(pathResultCall, pathCall)) return true;
    FileIdentity identity;
    if (bResultExists && QueryIdentity(pathCall, identity) && identity.SameFileAs(identityResult)) return true;
  }
  return false;
}

namespace {

// Writes all of `strContent`, then, with `bForce`, forces it to disk.
bool WriteAll(HANDLE hFile, const std::string& strContent, bool bForce) {
  size_t cbDone = 0;
  while (cbDone < strContent.size()) {
    // At most 1 MiB a call, so the cast to DWORD cannot cut the size: 2.5 MiB goes out as 1, 1 and
    // 0.5 MiB. A short write only moves cbDone on by what was taken.
    DWORD dwChunk = static_cast<DWORD>(std::min<size_t>(strContent.size() - cbDone, 1u << 20));
    DWORD dwWritten = 0;
    if (!WriteFile(hFile, strContent.data() + cbDone, dwChunk, &dwWritten, nullptr)) return false;
    // A successful call that wrote nothing would repeat this loop forever; it sets no error of its
    // own, so one is supplied for the caller.
    if (dwWritten == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    cbDone += dwWritten;
  }
  return !bForce || FlushFileBuffers(hFile) != FALSE;
}

// True when nothing is at `path`, or a regular file is, looked at without
// following a link at its last element: what the result may replace.
bool IsRegularFileOrNothing(const std::wstring& path) {
  // Access 0 asks for attributes only. Backup semantics let a directory be opened too, so that it
  // is turned down by its attributes below.
  OwnedHandle hFile(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!hFile) {
    DWORD dwError = GetLastError();
    // Only a missing file counts as nothing there; after any other error the target is unknown and
    // is not replaced.
    return dwError == ERROR_FILE_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
  return GetFileType(hFile.Get()) == FILE_TYPE_DISK && GetFileInformationByHandle(hFile.Get(), &info) &&
         (info.dwFileAttributes & kNotRegular) == 0;
}

}  // namespace

BOOL WriteResultFile(const std::wstring& pathResult, const std::string& strContent,
                     const std::wstring& pathReadersFolder) {
  return ReplaceWithContent(pathResult, strContent, true, pathReadersFolder);
}

BOOL ReplaceWithContent(const std::wstring& pathResult, const std::string& strContent, bool bForce,
                        const std::wstring& pathReadersFolder) {
  // Without this, the temporary name would be only the suffix, such as ".4321.tmp".
  if (pathResult.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // For process 4321, "result.json" gets "result.json.4321.tmp" in the same folder, which keeps
  // the rename within one volume and apart from other running processes.
  std::wstring pathTemp =
      ExtendedLengthPath(pathResult + FormatWide(L".%u.tmp", static_cast<unsigned>(GetCurrentProcessId())));
  // A new file only, so that nothing already at the name (a link included) is
  // written through; one left by an earlier process of the same id goes first.
  const DWORD dwFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  // Made its owner's alone (POSIX), whatever the umask, and only then opened
  // to the readers `pathReadersFolder` has.
  SECURITY_ATTRIBUTES security = {sizeof(security), nullptr, FALSE};
  HANDLE hFile = CreateFileW(pathTemp.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, dwFlags, nullptr);
  // The delete runs only when the name was taken, and the second try still insists on a new file.
  if (hFile == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS && DeleteFileW(pathTemp.c_str()))
    hFile = CreateFileW(pathTemp.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, dwFlags, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return FALSE;

  // Readers are a courtesy: a folder that cannot be looked at leaves the
  // file private, never unwritten.
  if (!pathReadersFolder.empty()) ShareReadingAsFolder(hFile, pathReadersFolder.c_str());
  bool bWritten = WriteAll(hFile, strContent, bForce);
  // Saved before CloseHandle can change it; it has meaning only when the write failed.
  DWORD dwError = GetLastError();
  // The handle shares nothing, so it must be closed before the rename. A close error counts only
  // if no earlier error is held.
  if (!CloseHandle(hFile) && bWritten) {
    bWritten = false;
    dwError = GetLastError();
  }
  if (bWritten && !IsRegularFileOrNothing(pathResult)) {
    bWritten = false;
    dwError = ERROR_ACCESS_DENIED;
  }
  const DWORD dwMove = MOVEFILE_REPLACE_EXISTING | (bForce ? MOVEFILE_WRITE_THROUGH : 0);
  if (bWritten && MoveFileExW(pathTemp.c_str(), pathResult.c_str(), dwMove)) return TRUE;
  // bWritten still true here means that the rename itself failed; otherwise dwError already holds
  // the earlier cause.
  if (bWritten) dwError = GetLastError();
  DeleteFileW(pathTemp.c_str());
  // Set again because the delete above may have changed it.
  SetLastError(dwError);
  return FALSE;
}

std::wstring UpdateReadersFolder(const KeyValues& values) {
  const std::wstring& path = values.pathList.empty() ? values.pathOld : values.pathList;
  if (path.empty()) return std::wstring();
  std::wstring strFolder = FolderOf(path);
  // A path without a folder part means the current folder; an empty return would tell
  // ReplaceWithContent to keep the file private.
  if (strFolder.empty()) return L".";
  std::wstring strCall = FileCallPath(strFolder);
  return strCall.empty() ? strFolder : strCall;
}

void WriteResult(Logger& logger, const KeyValues& values, const Outcome& outcome,
                 const std::vector<std::wstring>& arrOwnPaths) {
  logger.Write(LogLevel::Trace, L"결과 파일 쓰기 : \"%s\"", values.pathResult.c_str());
  std::wstring pathResultCall = FileCallPath(values.pathResult);
  if (pathResultCall.empty()) pathResultCall = values.pathResult;
  // Holds pointers, not copies, so the outcome, the values and arrOwnPaths must stay unchanged
  // until the check is done.
  std::vector<const std::wstring*> arrPaths = {&outcome.pathOld, &outcome.pathNew, &outcome.pathTemp, &values.pathList};
  for (const std::wstring& path : arrOwnPaths) arrPaths.push_back(&path);
  // This value is logged when the check below refuses the target and no write is tried.
  DWORD dwError = ERROR_INVALID_PARAMETER;  // a result must not take the place of a file of the run
  if (!IsFileOfTheRun(pathResultCall, arrPaths)) {
    if (WriteResultFile(pathResultCall, FormatResult(outcome), UpdateReadersFolder(values))) {
      logger.Write(LogLevel::Trace, L"결과 파일 쓰기 완료!");
      return;
    }
    dwError = GetLastError();
  }
  logger.Write(LogLevel::Error, L"Fail to write the result file. Error Code : %d", static_cast<int>(dwError));
}

}  // namespace quastor
