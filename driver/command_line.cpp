#include "driver/command_line.h"

#include "platform/system.h"
#include "platform/wide_text.h"

#include <climits>
#include <cstdio>
#include <cwchar>
#include <new>

namespace quastor {

bool CommandLine::Parse(int argc, const wchar_t* const* argv) {
  Clear();
  size_t cchTotal = 0;
  for (int i = 0; i < argc; ++i) {
    cchTotal += wcslen(argv[i]) + 1;
    if (cchTotal > static_cast<size_t>(INT_MAX)) return false;
  }
  if (cchTotal == 0) return true;
  szBuffer.reset(new (std::nothrow) wchar_t[cchTotal]);
  if (!szBuffer) return false;
  nBufferLength = static_cast<int>(cchTotal);
  arrArguments.reserve(static_cast<size_t>(argc));
  wchar_t* szCurrent = szBuffer.get();
  for (int i = 0; i < argc; ++i) {
    size_t cch = wcslen(argv[i]);
    arrArguments.push_back(szCurrent);
    wmemcpy(szCurrent, argv[i], cch + 1);
    szCurrent += cch + 1;
  }
  return true;
}

void CommandLine::Clear() {
  if (!arrArguments.empty()) arrArguments.clear();
  szBuffer.reset();
  nBufferLength = 0;
}

void ParseKeys(const CommandLine& commandLine, KeyValues& values) {
  struct Key {
    const wchar_t* tszKey;        // the key as typed
    std::wstring KeyValues::*pTarget;  // where its value goes
    bool KeyValues::*pGiven;      // set when the key appears, or null
  };
  static const Key kKeys[] = {
      {L"oldpath", &KeyValues::pathOld, nullptr},
      {L"newpath", &KeyValues::pathNew, nullptr},
      {L"autorunpath", &KeyValues::pathAutoRun, nullptr},
      {L"autorunarg", &KeyValues::argAutoRun, nullptr},
      {L"rollback", &KeyValues::strRollback, nullptr},
      {L"reboot", &KeyValues::strReboot, nullptr},
      {L"waitpid", &KeyValues::strWaitPid, &KeyValues::bWaitPidGiven},
      {L"sha256", &KeyValues::strSha256, &KeyValues::bSha256Given},
      {L"silent", &KeyValues::strSilent, nullptr},
      {L"result", &KeyValues::pathResult, nullptr},
      {L"list", &KeyValues::pathList, nullptr},
  };
  for (unsigned j = 0; j < commandLine.GetCount(); ++j) {
    std::wstring strCmdLine = WideFrom(commandLine.GetAt(j));
    for (const auto& key : kKeys) {
      size_t cchKey = wcslen(key.tszKey);
      if (strCmdLine.compare(0, cchKey, key.tszKey) != 0) continue;
      std::wstring strValue = strCmdLine.size() > cchKey + 1 ? strCmdLine.substr(cchKey + 1) : std::wstring();
      values.*key.pTarget = TrimBoth(strValue, L"\"");
      if (key.pGiven) values.*key.pGiven = true;
      break;
    }
  }
}

void PrintUsage() {
  std::wstring strUsage = FormatWide(L"%s%s%s%s%s%s%s%s%s", L"\n", L"Quastor Usage:\n",
      L"\tr Quastor oldpath:\"old path\" newpath:\"new path\" [autorunpath:\"autorun path\"] [autorunarg:\"autorun arg\"]\n\n",
      L"\t\toldpath - name of old path\n", L"\t\tnewpath - name of new path\n",
      L"\t\t(optional)autorunpath - path of autorun\n", L"\t\t(essential)autorunarg - args of autorun\n",
      L"\t? - help\n", L"\n");
  int cb = WideCharToMultiByte(CP_UTF8, 0, strUsage.c_str(), static_cast<int>(strUsage.size()), nullptr, 0, nullptr, nullptr);
  if (cb <= 0) return;
  std::string strBytes(static_cast<size_t>(cb), '\0');
  WideCharToMultiByte(CP_UTF8, 0, strUsage.c_str(), static_cast<int>(strUsage.size()), &strBytes[0], cb, nullptr, nullptr);
  fwrite(strBytes.data(), 1, strBytes.size(), stdout);
  fflush(stdout);
}

}  // namespace quastor
