#include "driver/entry.h"

#include "driver/command_line.h"
#include "driver/file_list.h"
#include "driver/file_steps.h"
#include "driver/result_file.h"
#include "logging/logger.h"
#include "platform/shell_ui.h"
#include "platform/wide_text.h"
#include "platform/window_station.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace quastor {

namespace {

const wchar_t kCaption[] = L"Brintho Quastor Error";
const wchar_t kBoxText[] = L"Invalid updated file path(5)";

bool g_bSilent = false;         // the guarded run was given "silent" 1
const KeyValues* g_pValues = nullptr;  // its keys, for the result file of an unexpected end; never freed
ULONGLONG g_u64Start = 0;       // when the guarded run started
volatile bool g_bEnding = false;  // an unexpected end is under way: a second one ends at once

// Wide text of a C runtime's narrow message, read as UTF-8.
std::wstring WideFromNarrow(const char* sz) {
  std::wstring str;
  if (!sz || !*sz) return str;
  int cch = MultiByteToWideChar(CP_UTF8, 0, sz, -1, nullptr, 0);
  if (cch <= 1) return str;
  str.resize(static_cast<size_t>(cch));
  MultiByteToWideChar(CP_UTF8, 0, sz, -1, &str[0], cch);
  str.resize(static_cast<size_t>(cch) - 1);
  return str;
}

// Writes the result file of an unexpected end, when the keys ask for one:
// exit 5 in the step "unexpected", with the paths the arguments give. A
// list that cannot be read again gives no result, since the result could
// not be kept off the files it names.
void WriteEndResult(Logger& logger, DWORD dwError) {
  if (!g_pValues || g_pValues->pathResult.empty()) return;
  const KeyValues& values = *g_pValues;
  Outcome outcome = Outcome::Failure(kExitCopyFailed, L"unexpected", dwError, kBoxText);
  outcome.pathOld = values.pathOld;
  outcome.pathNew = values.pathNew;
  outcome.bList = !values.pathList.empty();
  std::vector<std::wstring> arrOwnPaths = {values.pathOld, values.pathNew, values.pathList};
  auto addFile = [&](const std::wstring& pathOld, const std::wstring& pathNew) {
    FileNames names = FileNames::Of(pathOld, pathNew);
    for (const std::wstring* p : {&names.pathOld, &names.pathNew, &names.pathTemp, &names.pathStaged})
      arrOwnPaths.push_back(*p);
    return names;
  };
  if (outcome.bList) {
    std::vector<ListEntry> arrEntries;
    ListError listError;
    DWORD dwListError = ERROR_SUCCESS;
    if (!ReadFileList(ForFileCall(values.pathList), arrEntries, listError, dwListError)) return;
    for (const ListEntry& entry : arrEntries) {
      FileNames names = addFile(entry.pathOld, entry.pathNew);
      FileOutcome file;
      file.strKind = ListKindName(entry.kind);
      file.pathOld = names.pathOld;
      file.pathNew = names.pathNew;
      if (entry.kind != ListKind::Add) file.pathTemp = names.pathTemp;
      file.nLine = entry.nLine;
      file.strStep = outcome.strStep;
      outcome.arrFiles.push_back(file);
    }
  } else if (LastSeparator(values.pathOld) != std::wstring::npos) {
    outcome.pathTemp = addFile(values.pathOld, values.pathNew).pathTemp;
  }
  outcome.u64ElapsedMs = GetTickCount64() - g_u64Start;
  WriteResult(logger, values, outcome, arrOwnPaths);
}

// Writes the Error line of an unexpected end, then its result file: through
// the log that is still open, or appended to the run's log once that has
// been closed, or without a log.
void WriteEndLineAndResult(const std::wstring& strCause, DWORD dwError) {
  const wchar_t kFormat[] = L"Unexpected failure (5). %s. Error Code : %d";
  if (Logger* pLogger = Logger::CurrentlyOpen()) {
    pLogger->Write(LogLevel::Error, kFormat, strCause.c_str(), static_cast<int>(dwError));
    WriteEndResult(*pLogger, dwError);
    return;
  }
  Logger logger;
  bool bLog = !Logger::LastOpenedName().empty() && logger.Open(Logger::LastOpenedName(), true, false);
  if (!bLog) logger.Open(std::wstring(), false, false);
  logger.SetLineBreak(true);
  logger.SetFlushAfterWrite(true);
  logger.SetTimePrefix(true);
  logger.SetLevelPrefix(true);
  logger.Write(LogLevel::Error, kFormat, strCause.c_str(), static_cast<int>(dwError));
  WriteEndResult(logger, dwError);
}

// The line and the result file, then the box unless the run is silent; the
// exit code to end with.
int EndUnexpectedly(const std::wstring& strCause, DWORD dwError) {
  g_bEnding = true;
  WriteEndLineAndResult(strCause, dwError);
  if (!g_bSilent && CanShowBox()) ShowMessageBox(nullptr, kBoxText, kCaption, MB_OK | MB_ICONERROR);
  return kExitCopyFailed;
}

// The cause and code of the exception being handled.
void DescribeCurrentException(std::wstring& strCause, DWORD& dwError) {
  dwError = ERROR_INTERNAL_ERROR;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    strCause = L"Out of memory";
    dwError = ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::exception& e) {
    strCause = L"Exception : " + WideFromNarrow(e.what());
  } catch (...) {
    strCause = L"Exception of an unknown type";
  }
}

// std::terminate: an exception that nothing catches, or one thrown where none may be.
[[noreturn]] void OnTerminate() {
  if (g_bEnding) std::_Exit(kExitCopyFailed);
  std::wstring strCause = L"Terminated";
  DWORD dwError = ERROR_INTERNAL_ERROR;
  if (std::current_exception()) {
    DescribeCurrentException(strCause, dwError);
    strCause = L"Terminated. " + strCause;
  }
  std::_Exit(EndUnexpectedly(strCause, dwError));
}

// SIGABRT: abort, from the program or a library; never returns to abort.
extern "C" void OnAbortSignal(int) {
  if (g_bEnding) std::_Exit(kExitCopyFailed);
  std::_Exit(EndUnexpectedly(L"Aborted", ERROR_INTERNAL_ERROR));
}

}  // namespace

std::wstring InformationText(const wchar_t* tszArgument) {
  const std::wstring strArgument = WideFrom(tszArgument);
  const std::wstring strVersion = std::wstring(L"Quastor ") + ProgramVersionText() + L"\n";
  if (strArgument == L"--version") return strVersion;
  if (strArgument != L"--help") return std::wstring();
  return strVersion +
         L"Replaces an installed file with a downloaded one, then starts a program.\n"
         L"\n"
         L"quastor [-enablelog] oldpath:<installed file> newpath:<downloaded file> [autorunpath:<program>]\n"
         L"        [autorunarg:<its arguments>] [silent:1] [result:<file>] [waitpid:<process id>]\n"
         L"        [sha256:<64 hex digits>] [rollback:1] [status:<file>]\n"
         L"quastor [-enablelog] list:<list file> [autorunpath:<program>] [autorunarg:<its arguments>]\n"
         L"        [silent:1] [result:<file>] [waitpid:<process id>] [status:<file>]\n"
         L"quastor --version | --help\n"
         L"\n"
         L"Exit codes: 0 done, 3 bad oldpath, 4 old file not moved aside, 5 not installed,\n"
         L"6 leftovers not deleted, 7 follow-up program not started, 8 wrong digest, 9 bad argument.\n"
         L"Documentation: docs/integration.md\n";
}

void PrintToCaller(const std::wstring& strText) {
#ifdef _WIN32
  std::wstring strLines;
  for (wchar_t ch : strText) {
    if (ch == L'\n') strLines += L'\r';
    strLines += ch;
  }
  HANDLE hOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD dwWritten = 0;
  if (hOutput && hOutput != INVALID_HANDLE_VALUE && GetFileType(hOutput) != FILE_TYPE_UNKNOWN) {
    DWORD dwMode = 0;
    if (GetConsoleMode(hOutput, &dwMode)) {
      WriteConsoleW(hOutput, strLines.data(), static_cast<DWORD>(strLines.size()), &dwWritten, nullptr);
      return;
    }
    int cb = WideCharToMultiByte(CP_UTF8, 0, strLines.data(), static_cast<int>(strLines.size()), nullptr, 0, nullptr,
                                 nullptr);
    if (cb <= 0) return;
    std::string strBytes(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(CP_UTF8, 0, strLines.data(), static_cast<int>(strLines.size()), &strBytes[0], cb, nullptr,
                        nullptr);
    WriteFile(hOutput, strBytes.data(), static_cast<DWORD>(strBytes.size()), &dwWritten, nullptr);
    return;
  }
  // A program without a console of its own, started from a console without
  // redirection: the parent's console, if it has one.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE hConsole = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (hConsole != INVALID_HANDLE_VALUE) {
    WriteConsoleW(hConsole, strLines.data(), static_cast<DWORD>(strLines.size()), &dwWritten, nullptr);
    CloseHandle(hConsole);
  }
  FreeConsole();
#else
  int cb = WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), nullptr, 0, nullptr, nullptr);
  if (cb <= 0) return;
  std::string strBytes(static_cast<size_t>(cb), '\0');
  WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), &strBytes[0], cb, nullptr, nullptr);
  fwrite(strBytes.data(), 1, strBytes.size(), stdout);
  fflush(stdout);
#endif
}

int RunGuarded(int argc, const wchar_t* const* argv, RunFunction pfnRun, PauseFunction pfnPause) {
  g_u64Start = GetTickCount64();
  {
    CommandLine commandLine;
    KeyValues* pValues = new KeyValues;
    if (argc > 0 && commandLine.Parse(argc, argv)) ParseKeys(commandLine, *pValues);
    g_bSilent = pValues->strSilent == L"1";
    g_pValues = pValues;
  }
#ifdef _WIN32
  // msvcrt reports an abort in a box of its own unless told to write to
  // standard error, which a program without a console does not have.
  _set_error_mode(_OUT_TO_STDERR);
#if defined(_MSC_VER)
  _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
#endif
  if (g_bSilent) SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
#endif
  std::set_terminate(OnTerminate);
  std::signal(SIGABRT, OnAbortSignal);
  try {
    return pfnRun(argc, argv, pfnPause);
  } catch (...) {
    std::wstring strCause;
    DWORD dwError = ERROR_INTERNAL_ERROR;
    DescribeCurrentException(strCause, dwError);
    return EndUnexpectedly(strCause, dwError);
  }
}

}  // namespace quastor
