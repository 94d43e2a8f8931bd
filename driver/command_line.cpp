/*
 * Copies the arguments into one owned buffer, then reads key values out of them by comparing the
 * start of each argument with a table of keys. Parse has to fill the store before ParseKeys walks
 * it. ParseKeys writes through the table's member pointers into the caller's KeyValues and also
 * keeps the first argument that looks like a mistyped added key. That search tries the same table
 * first and turns to a one-edit comparison when no key matches.
 */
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
    // The total must fit the int nBufferLength. Terminators count too: "a" and "bc" need 2 + 3 = 5
    // characters.
    if (cchTotal > static_cast<size_t>(INT_MAX)) return false;
  }
  // No arguments is a success with an empty store, not a failed allocation.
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
  // The pointers go before the buffer they point into.
  if (!arrArguments.empty()) arrArguments.clear();
  szBuffer.reset();
  nBufferLength = 0;
}

namespace {

struct Key {
  const wchar_t* tszKey;             // the key as typed
  std::wstring KeyValues::*pTarget;  // where its value goes
  // Tells an empty value from an absent key: "sha256:" leaves strSha256 empty but sets
  // bSha256Given.
  bool KeyValues::*pGiven;           // set when the key appears, or null
};
const Key kKeys[] = {
    {L"oldpath", &KeyValues::pathOld, nullptr},
    {L"newpath", &KeyValues::pathNew, nullptr},
    {L"autorunpath", &KeyValues::pathAutoRun, nullptr},
    {L"autorunarg", &KeyValues::argAutoRun, nullptr},
    {L"rollback", &KeyValues::strRollback, nullptr},
    {L"reboot", &KeyValues::strReboot, nullptr},
    {L"waitpid", &KeyValues::strWaitPid, &KeyValues::bWaitPidGiven},
    {L"sha256", &KeyValues::strSha256, &KeyValues::bSha256Given},
    {L"sig", &KeyValues::strSig, &KeyValues::bSigGiven},
    {L"silent", &KeyValues::strSilent, nullptr},
    {L"result", &KeyValues::pathResult, nullptr},
    {L"list", &KeyValues::pathList, nullptr},
    {L"healthcheck", &KeyValues::strHealthCheck, &KeyValues::bHealthCheckGiven},
    {L"autorunalways", &KeyValues::strAutoRunAlways, nullptr},
    {L"status", &KeyValues::pathStatus, nullptr},
};

// The keys added beyond the design, lower case, without '-' or '_'.
const wchar_t* const kAddedKeys[] = {L"sha256", L"sig",         L"waitpid",       L"rollback", L"silent",
                                     L"result", L"list",        L"healthcheck",   L"autorunalways", L"reboot",
                                     L"status"};

// The key of the table that `strArgument` starts with, or null.
const Key* MatchingKey(const std::wstring& strArgument) {
  // No key is the start of another, so the table's order does not affect the match. An argument
  // shorter than a key compares unequal.
  for (const auto& key : kKeys)
    if (strArgument.compare(0, wcslen(key.tszKey), key.tszKey) == 0) return &key;
  return nullptr;
}

// The value after a key of `cchKey` characters and its separator, quotes removed.
std::wstring ValueAfter(const std::wstring& strArgument, size_t cchKey) {
  // The size test keeps substr from throwing when the argument is the bare key: "sha256" has 6
  // characters, but its value would start at 7.
  std::wstring strValue = strArgument.size() > cchKey + 1 ? strArgument.substr(cchKey + 1) : std::wstring();
  return TrimBoth(strValue, L"\"");
}

bool IsKeyCharacter(wchar_t ch) {
  return (ch >= L'a' && ch <= L'z') || (ch >= L'A' && ch <= L'Z') || (ch >= L'0' && ch <= L'9') || ch == L'-' ||
         ch == L'_';
}

// True when `a` becomes `b` by at most one edit: a character added, left
// out or changed, or two neighbouring characters swapped.
bool WithinOneEdit(const std::wstring& a, const std::wstring& b) {
  const std::wstring& strShort = a.size() <= b.size() ? a : b;
  const std::wstring& strLong = a.size() <= b.size() ? b : a;
  if (strLong.size() - strShort.size() > 1) return false;
  size_t nFirst = 0;
  while (nFirst < strShort.size() && strShort[nFirst] == strLong[nFirst]) ++nFirst;
  if (nFirst == strShort.size()) return true;  // equal, or one character added at the end
  // Skips the extra character of the longer text: "waitpd" and "waitpid" part at index 5, and "d"
  // equals what follows the "i".
  if (strShort.size() != strLong.size()) return strShort.compare(nFirst, std::wstring::npos, strLong, nFirst + 1, std::wstring::npos) == 0;
  // One character changed: the rest after it must agree, as in "sha255" and "sha256", where both
  // rests are empty.
  if (strShort.compare(nFirst + 1, std::wstring::npos, strLong, nFirst + 1, std::wstring::npos) == 0) return true;
  // Two neighbours swapped: "slient" and "silent" cross at indexes 1 and 2, then share "ent". The
  // length test comes first because the next character is read.
  return nFirst + 1 < strShort.size() && strShort[nFirst] == strLong[nFirst + 1] &&
         strShort[nFirst + 1] == strLong[nFirst] &&
         strShort.compare(nFirst + 2, std::wstring::npos, strLong, nFirst + 2, std::wstring::npos) == 0;
}

bool IsAddedKey(const wchar_t* tszKey) {
  for (const wchar_t* tszAdded : kAddedKeys)
    if (wcscmp(tszAdded, tszKey) == 0) return true;
  return false;
}

}  // namespace

void ParseKeys(const CommandLine& commandLine, KeyValues& values) {
  for (unsigned j = 0; j < commandLine.GetCount(); ++j) {
    std::wstring strCmdLine = WideFrom(commandLine.GetAt(j));
    // Runs before the key match, since an argument that matches no key leaves the loop round
    // early.
    if (!values.nearMiss.tszResembled) values.nearMiss = FindNearMiss(strCmdLine);
    const Key* pKey = MatchingKey(strCmdLine);
    if (!pKey) continue;
    // A near miss can still store a value: "rollbacks:1" matches "rollback", takes the "s" as
    // separator and stores ":1".
    values.*pKey->pTarget = ValueAfter(strCmdLine, wcslen(pKey->tszKey));
    if (pKey->pGiven) values.*pKey->pGiven = true;
  }
}

NearMiss FindNearMiss(const std::wstring& strArgument) {
  NearMiss nearMiss;
  size_t cchOwnKey = 0;
  while (cchOwnKey < strArgument.size() && IsKeyCharacter(strArgument[cchOwnKey])) ++cchOwnKey;
  if (cchOwnKey == 0) return nearMiss;
  const Key* pKey = MatchingKey(strArgument);
  if (pKey) {
    // A key of the design keeps any separator; an added one followed by
    // more of a key's characters was a different word.
    size_t cchKey = wcslen(pKey->tszKey);
    // "rollback:1" has an own key of 8 characters, the key's length, and passes; "rollbacks:1" has
    // 9 and is reported.
    if (!IsAddedKey(pKey->tszKey) || cchOwnKey == cchKey) return nearMiss;
    nearMiss.tszResembled = pKey->tszKey;
  } else {
    std::wstring strCompared;
    for (size_t i = 0; i < cchOwnKey; ++i) {
      wchar_t ch = strArgument[i];
      // Dropping these lets "--rollback:1" compare as "rollback", although its leading dashes kept
      // it from matching the table.
      if (ch == L'-' || ch == L'_') continue;
      strCompared.push_back(ch >= L'A' && ch <= L'Z' ? static_cast<wchar_t>(ch - L'A' + L'a') : ch);
    }
    for (const wchar_t* tszAdded : kAddedKeys) {
      if (WithinOneEdit(strCompared, tszAdded)) {
        nearMiss.tszResembled = tszAdded;
        break;
      }
    }
    if (!nearMiss.tszResembled) return nearMiss;
  }
  nearMiss.strKey = strArgument.substr(0, cchOwnKey);
  // Cuts after the key as typed, not the resembled one, so "rollbacks:1" gives "1" here.
  nearMiss.strValue = ValueAfter(strArgument, cchOwnKey);
  return nearMiss;
}

NearMiss FindNearMiss(const CommandLine& commandLine) {
  for (unsigned j = 0; j < commandLine.GetCount(); ++j) {
    NearMiss nearMiss = FindNearMiss(WideFrom(commandLine.GetAt(j)));
    if (nearMiss.tszResembled) return nearMiss;
  }
  return NearMiss();
}

void PrintUsage() {
  std::wstring strUsage = FormatWide(L"%s%s%s%s%s%s%s%s%s", L"\n", L"Quastor Usage:\n",
      L"\tr Quastor oldpath:\"old path\" newpath:\"new path\" [autorunpath:\"autorun path\"] [autorunarg:\"autorun arg\"]\n\n",
      L"\t\toldpath - name of old path\n", L"\t\tnewpath - name of new path\n",
      L"\t\t(optional)autorunpath - path of autorun\n", L"\t\t(essential)autorunarg - args of autorun\n",
      L"\t? - help\n", L"\n");
  // The first call only measures. Passing the length leaves the terminator out of the count, so no
  // zero byte is printed.
  int cb = WideCharToMultiByte(CP_UTF8, 0, strUsage.c_str(), static_cast<int>(strUsage.size()), nullptr, 0, nullptr, nullptr);
  if (cb <= 0) return;
  std::string strBytes(static_cast<size_t>(cb), '\0');
  WideCharToMultiByte(CP_UTF8, 0, strUsage.c_str(), static_cast<int>(strUsage.size()), &strBytes[0], cb, nullptr, nullptr);
  fwrite(strBytes.data(), 1, strBytes.size(), stdout);
  fflush(stdout);
}

}  // namespace quastor
