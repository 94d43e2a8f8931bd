// A small program the end-to-end tests start:
//   mark FILE [ARG...]  writes its arguments, one per line in UTF-8, to FILE;
//   holduntil PATH SHARE READYFILE RELEASEFILE  holds PATH open for reading
//       with the share mode SHARE (none, read, delete, readdelete), writes
//       its own process id to READYFILE once it holds it, and exits 0 once
//       RELEASEFILE exists (two minutes at most; 1 if the open failed);
//   wait READYFILE RELEASEFILE  writes its own process id to READYFILE, then
//       runs until RELEASEFILE exists (two minutes at most): a running program
//       whose image is in use;
//   shellrename FROM TO  renames FROM to TO through the shell's file operation
//       and exits with its result (0 on success);
//   outlive PIDFILE MILLISECONDS [WATCHED RECORD]  writes its own process id
//       (the one the system's process calls know it by) to PIDFILE, waits,
//       then copies WATCHED as it is at that moment to RECORD, and exits 0;
//   unexpected HOW ARG...  runs the program's guarded run on ARG... with a
//       pause that fails in one of the ways no step reports: HOW is
//       exception, nomemory, terminate or abort;
//   stopdeadat N ARG...  (POSIX) runs the program's guarded run on ARG...
//       with its real pauses, stopped dead before its Nth system call as a
//       power cut would stop it (exit 86 then);
//   callsof RECORD ARG...  (POSIX) runs the program's guarded run on ARG...
//       with its real pauses and writes the name of each system call it
//       made to RECORD, one per line, in order;
//   watchmodes PATH READYFILE STOPFILE RECORD  (POSIX) looks at PATH without
//       pause until STOPFILE exists (two minutes at most), as an attacker
//       waiting for a file to open would, then writes to RECORD how often PATH
//       was there ("seen N"), each mode it had with a write bit for group or
//       others or a set-ID bit ("mode 0666"), and "opened" when it could be
//       opened for writing;
//   start REPORT CODE MILLISECONDS [ready]  as a follow-up program: appends a
//       line to REPORT with the size of its own program file and the values
//       of QUASTOR_EXIT_CODE and QUASTOR_RESULT_FILE ("-" when unset), creates
//       the file QUASTOR_READY_FILE names when "ready" is given, waits, then
//       exits with CODE.
#include "driver/entry.h"
#include "platform/owned_handle.h"
#include "platform/shell_ui.h"
#include "platform/system.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include "platform/posix/syscall_test_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#endif

namespace {

void WriteUtf8File(const wchar_t* tszPath, const std::wstring& strText) {
  int cb = WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), nullptr, 0, nullptr, nullptr);
  std::string strBytes(cb > 0 ? cb : 0, '\0');
  if (cb > 0) WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), &strBytes[0], cb, nullptr, nullptr);
  quastor::OwnedHandle h(
      CreateFileW(tszPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return;
  DWORD dw = 0;
  WriteFile(h.Get(), strBytes.data(), static_cast<DWORD>(strBytes.size()), &dw, nullptr);
}

DWORD ShareModeFrom(const wchar_t* tszName) {
  if (wcscmp(tszName, L"read") == 0) return FILE_SHARE_READ;
  if (wcscmp(tszName, L"delete") == 0) return FILE_SHARE_DELETE;
  if (wcscmp(tszName, L"readdelete") == 0) return FILE_SHARE_READ | FILE_SHARE_DELETE;
  return 0;
}

// Polls for the release file, giving up after two minutes so that a test
// that failed early leaves no program behind.
void WaitForFile(const wchar_t* tszPath) {
  for (int i = 0; i < 12000 && GetFileAttributesW(tszPath) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
}

const wchar_t* g_tszHowToFail = L"";  // how the pause of the "unexpected" mode fails

void Throw() { throw std::runtime_error("thrown where none may leave"); }
void ThrowWhereNoneMayLeave() noexcept { Throw(); }

void FailingPause(DWORD) {
  if (wcscmp(g_tszHowToFail, L"exception") == 0) throw std::runtime_error("a pause that throws");
  if (wcscmp(g_tszHowToFail, L"nomemory") == 0) throw std::bad_alloc();
  if (wcscmp(g_tszHowToFail, L"terminate") == 0) ThrowWhereNoneMayLeave();
  if (wcscmp(g_tszHowToFail, L"abort") == 0) std::abort();
}

#ifndef _WIN32
std::string NativeOf(const wchar_t* tsz) {
  std::wstring str(tsz);
  int cb = WideCharToMultiByte(CP_UTF8, 0, str.data(), static_cast<int>(str.size()), nullptr, 0, nullptr, nullptr);
  std::string strBytes(cb > 0 ? cb : 0, '\0');
  if (cb > 0) WideCharToMultiByte(CP_UTF8, 0, str.data(), static_cast<int>(str.size()), &strBytes[0], cb, nullptr, nullptr);
  return strBytes;
}

int WatchModes(const wchar_t* tszPath, const wchar_t* tszReady, const wchar_t* tszStop, const wchar_t* tszRecord) {
  const std::string strPath = NativeOf(tszPath), strStop = NativeOf(tszStop);
  const mode_t kExposed = S_IWGRP | S_IWOTH | S_ISUID | S_ISGID;
  std::set<mode_t> setModes;
  unsigned long nSeen = 0;
  bool bOpened = false;
  WriteUtf8File(tszReady, L"ready");
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (unsigned long n = 0;; ++n) {
    struct stat st;
    if (lstat(strPath.c_str(), &st) == 0) {
      ++nSeen;
      if (st.st_mode & kExposed) {
        setModes.insert(st.st_mode & 07777);
        int fd = open(strPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          bOpened = true;
          close(fd);
        }
      }
    }
    if (n % 4096 == 0 && (access(strStop.c_str(), F_OK) == 0 || std::chrono::steady_clock::now() > tEnd)) break;
  }
  std::string strRecord = "seen " + std::to_string(nSeen) + "\n";
  for (mode_t mode : setModes) {
    char sz[32];
    snprintf(sz, sizeof sz, "mode %04o\n", static_cast<unsigned>(mode));
    strRecord += sz;
  }
  if (bOpened) strRecord += "opened\n";
  FILE* pFile = fopen(NativeOf(tszRecord).c_str(), "w");
  if (!pFile) return 1;
  fputs(strRecord.c_str(), pFile);
  fclose(pFile);
  return 0;
}
#endif

// The value of an environment variable, "-" when unset.
std::wstring EnvironmentValue(const char* szName) {
#ifdef _WIN32
  std::wstring strName(szName, szName + strlen(szName));
  const wchar_t* tsz = _wgetenv(strName.c_str());
  return tsz ? std::wstring(tsz) : std::wstring(L"-");
#else
  const char* sz = getenv(szName);
  if (!sz) return L"-";
  std::wstring str;
  int cch = MultiByteToWideChar(CP_UTF8, 0, sz, -1, nullptr, 0);
  if (cch > 1) {
    str.resize(static_cast<size_t>(cch));
    MultiByteToWideChar(CP_UTF8, 0, sz, -1, &str[0], cch);
    str.resize(static_cast<size_t>(cch) - 1);
  }
  return str;
#endif
}

// The "start" mode: a follow-up program that tells which version it is.
int StartedAsFollowUp(const wchar_t* tszReport, DWORD dwCode, DWORD dwMilliseconds, bool bReady) {
  wchar_t tszSelf[32768];
  DWORD cchSelf = GetModuleFileNameW(nullptr, tszSelf, 32768);
  DWORD dwSize = 0;
  if (cchSelf > 0 && cchSelf < 32768) {
    quastor::OwnedHandle hSelf(CreateFileW(tszSelf, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (hSelf) dwSize = GetFileSize(hSelf.Get(), nullptr);
  }
  std::wstring strLine = std::to_wstring(dwSize) + L" " + EnvironmentValue("QUASTOR_EXIT_CODE") + L" " +
                         EnvironmentValue("QUASTOR_RESULT_FILE") + L"\n";
  int cb = WideCharToMultiByte(CP_UTF8, 0, strLine.data(), static_cast<int>(strLine.size()), nullptr, 0, nullptr, nullptr);
  std::string strBytes(cb > 0 ? cb : 0, '\0');
  if (cb > 0) WideCharToMultiByte(CP_UTF8, 0, strLine.data(), static_cast<int>(strLine.size()), &strBytes[0], cb, nullptr, nullptr);
  {
    quastor::OwnedHandle hReport(CreateFileW(tszReport, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (hReport) {
      SetFilePointer(hReport.Get(), 0, nullptr, FILE_END);
      DWORD dw = 0;
      WriteFile(hReport.Get(), strBytes.data(), static_cast<DWORD>(strBytes.size()), &dw, nullptr);
    }
  }
  std::wstring strReady = EnvironmentValue("QUASTOR_READY_FILE");
  if (bReady && strReady != L"-") WriteUtf8File(strReady.c_str(), L"ready");
  Sleep(dwMilliseconds);
  return static_cast<int>(dwCode);
}

}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
  if (argc >= 6 && wcscmp(argv[1], L"holduntil") == 0) {
    quastor::OwnedHandle h(CreateFileW(argv[2], GENERIC_READ, ShareModeFrom(argv[3]), nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return 1;
    WriteUtf8File(argv[4], std::to_wstring(GetCurrentProcessId()));
    WaitForFile(argv[5]);
    return 0;
  }
  if (argc >= 5 && wcscmp(argv[1], L"start") == 0)
    return StartedAsFollowUp(argv[2], static_cast<DWORD>(wcstoul(argv[3], nullptr, 10)),
                             static_cast<DWORD>(wcstoul(argv[4], nullptr, 10)), argc >= 6 && wcscmp(argv[5], L"ready") == 0);
  if (argc >= 4 && wcscmp(argv[1], L"wait") == 0) {
    WriteUtf8File(argv[2], std::to_wstring(GetCurrentProcessId()));
    WaitForFile(argv[3]);
    return 0;
  }
  if (argc >= 3 && wcscmp(argv[1], L"mark") == 0) {
    std::wstring strText;
    for (int i = 3; i < argc; ++i) {
      strText += argv[i];
      strText += L"\n";
    }
    WriteUtf8File(argv[2], strText);
    return 0;
  }
  if (argc >= 4 && wcscmp(argv[1], L"shellrename") == 0) {
    std::wstring strFrom = std::wstring(argv[2]) + L'\0';  // lists of one name: two terminators
    std::wstring strTo = std::wstring(argv[3]) + L'\0';
    SHFILEOPSTRUCTW stFileOperation = {};
    stFileOperation.wFunc = FO_RENAME;
    stFileOperation.pFrom = strFrom.c_str();
    stFileOperation.pTo = strTo.c_str();
    stFileOperation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    return quastor::RunShellFileOperation(&stFileOperation);
  }
  if (argc >= 4 && wcscmp(argv[1], L"outlive") == 0) {
    WriteUtf8File(argv[2], std::to_wstring(GetCurrentProcessId()));
    Sleep(static_cast<DWORD>(wcstoul(argv[3], nullptr, 10)));
    if (argc >= 6) CopyFileW(argv[4], argv[5], FALSE);
    return 0;
  }
  if (argc >= 3 && wcscmp(argv[1], L"unexpected") == 0) {
    g_tszHowToFail = argv[2];
    std::vector<const wchar_t*> arrArgs = {argv[0]};
    arrArgs.insert(arrArgs.end(), argv + 3, argv + argc);
    return quastor::RunGuarded(static_cast<int>(arrArgs.size()), arrArgs.data(), quastor::RunQuastor, FailingPause);
  }
#ifndef _WIN32
  if (argc >= 3 && wcscmp(argv[1], L"stopdeadat") == 0) {
    std::vector<const wchar_t*> arrArgs = {argv[0]};
    arrArgs.insert(arrArgs.end(), argv + 3, argv + argc);
    quastor::posix_test::StopDeadAtCall(wcstoul(argv[2], nullptr, 10));
    return quastor::RunGuarded(static_cast<int>(arrArgs.size()), arrArgs.data(), quastor::RunQuastor,
                               [](DWORD dwMilliseconds) { Sleep(dwMilliseconds); });
  }
  if (argc >= 3 && wcscmp(argv[1], L"callsof") == 0) {
    std::vector<const wchar_t*> arrArgs = {argv[0]};
    arrArgs.insert(arrArgs.end(), argv + 3, argv + argc);
    quastor::posix_test::RecordSystemCalls(true);
    int nExit = quastor::RunGuarded(static_cast<int>(arrArgs.size()), arrArgs.data(), quastor::RunQuastor,
                                    [](DWORD dwMilliseconds) { Sleep(dwMilliseconds); });
    quastor::posix_test::RecordSystemCalls(false);
    std::string strRecord;
    for (const std::string& strName : quastor::posix_test::RecordedSystemCalls()) strRecord += strName + "\n";
    FILE* pFile = fopen(NativeOf(argv[2]).c_str(), "w");
    if (!pFile) return 1;
    fputs(strRecord.c_str(), pFile);
    fclose(pFile);
    return nExit;
  }
  if (argc >= 6 && wcscmp(argv[1], L"watchmodes") == 0) return WatchModes(argv[2], argv[3], argv[4], argv[5]);
#endif
  return 2;
}
