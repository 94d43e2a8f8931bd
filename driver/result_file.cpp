#include "driver/result_file.h"

#include "driver/json_writer.h"
#include "platform/wide_text.h"

#include <algorithm>

namespace quastor {

const wchar_t* ProgramVersionText() { return L"" QUASTOR_VERSION; }

std::string FormatResult(const RunOutcome& outcome) {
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
  if (outcome.bList) {
    writer.Key(L"files");
    writer.BeginArray();
    for (const FileOutcome& file : outcome.arrFiles) {
      writer.BeginObject();
      writer.Member(L"oldPath", file.pathOld);
      writer.Member(L"newPath", file.pathNew);
      writer.Member(L"tempPath", file.pathTemp);
      writer.Member(L"step", file.strStep);
      writer.Member(L"errorCode", static_cast<std::int64_t>(file.dwErrorCode));
      writer.EndObject();
    }
    writer.EndArray();
  }
  writer.EndObject();
  return writer.Text() + "\n";
}

namespace {

// Writes all of `strContent`, then forces it to disk.
bool WriteAndFlush(HANDLE hFile, const std::string& strContent) {
  size_t cbDone = 0;
  while (cbDone < strContent.size()) {
    DWORD dwChunk = static_cast<DWORD>(std::min<size_t>(strContent.size() - cbDone, 1u << 20));
    DWORD dwWritten = 0;
    if (!WriteFile(hFile, strContent.data() + cbDone, dwChunk, &dwWritten, nullptr)) return false;
    if (dwWritten == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    cbDone += dwWritten;
  }
  return FlushFileBuffers(hFile) != FALSE;
}

}  // namespace

BOOL WriteResultFile(const std::wstring& pathResult, const std::string& strContent) {
  if (pathResult.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring pathTemp = pathResult + FormatWide(L".%u.tmp", static_cast<unsigned>(GetCurrentProcessId()));
  // A new file only, so that nothing already at the name (a link included) is
  // written through; one left by an earlier process of the same id goes first.
  HANDLE hFile = CreateFileW(pathTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS && DeleteFileW(pathTemp.c_str()))
    hFile = CreateFileW(pathTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return FALSE;

  bool bWritten = WriteAndFlush(hFile, strContent);
  DWORD dwError = GetLastError();
  if (!CloseHandle(hFile) && bWritten) {
    bWritten = false;
    dwError = GetLastError();
  }
  if (bWritten && MoveFileExW(pathTemp.c_str(), pathResult.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return TRUE;
  if (bWritten) dwError = GetLastError();
  DeleteFileW(pathTemp.c_str());
  SetLastError(dwError);
  return FALSE;
}

}  // namespace quastor
