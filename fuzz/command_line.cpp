// The argument store and the key parser on random argument vectors: every
// argument is stored and read back unchanged, and the keys give what the
// command-line rules say.
#include "driver/command_line.h"
#include "fuzz_input.h"

#include <cwchar>
#include <string>
#include <vector>

using quastor::fuzz::Fail;
using quastor::fuzz::FuzzInput;

namespace {

// The value rules written out once more, plainly, to hold the parser to them.
void ExpectedKeys(const std::vector<std::wstring>& arrArgs, quastor::KeyValues& values) {
  static const wchar_t* const kKeys[] = {L"oldpath", L"newpath", L"autorunpath", L"autorunarg"};
  std::wstring* arrTargets[] = {&values.pathOld, &values.pathNew, &values.pathAutoRun, &values.argAutoRun};
  for (const std::wstring& strArg : arrArgs) {
    for (int k = 0; k < 4; ++k) {
      size_t cchKey = wcslen(kKeys[k]);
      if (strArg.size() < cchKey || strArg.compare(0, cchKey, kKeys[k]) != 0) continue;
      std::wstring strValue = strArg.size() > cchKey + 1 ? strArg.substr(cchKey + 1) : std::wstring();
      size_t nFirst = 0, nEnd = strValue.size();
      while (nFirst < nEnd && strValue[nFirst] == L'"') ++nFirst;
      while (nEnd > nFirst && strValue[nEnd - 1] == L'"') --nEnd;
      *arrTargets[k] = strValue.substr(nFirst, nEnd - nFirst);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  FuzzInput input(pData, sizeData);
  std::vector<std::wstring> arrArgs;
  while (!input.Empty() && arrArgs.size() < 4096) arrArgs.push_back(input.TextUntil('\n'));

  std::vector<const wchar_t*> arrArgv;
  for (const auto& str : arrArgs) arrArgv.push_back(str.c_str());
  arrArgv.push_back(nullptr);

  quastor::CommandLine commandLine;
  // Filled twice: the second fill must replace the first completely.
  for (int nRound = 0; nRound < 2; ++nRound) {
    int argc = static_cast<int>(arrArgs.size()) - nRound;
    if (argc < 0) argc = 0;
    if (!commandLine.Parse(argc, arrArgv.data())) Fail("Parse refused a small argument vector");
    if (commandLine.GetCount() != static_cast<unsigned>(argc)) Fail("count differs from argc");
    for (int i = 0; i < argc; ++i) {
      const wchar_t* tsz = commandLine.GetAt(static_cast<unsigned>(i));
      if (!tsz || wcscmp(tsz, arrArgv[i]) != 0) Fail("stored argument differs");
      if (tsz == arrArgv[i]) Fail("argument not copied");
      if (commandLine[static_cast<unsigned>(i)] != tsz) Fail("operator[] differs from GetAt");
    }
    if (commandLine.GetAt(static_cast<unsigned>(argc)) != nullptr) Fail("GetAt past the count is not null");
    if (commandLine.GetAt(0xFFFFFFFFu) != nullptr) Fail("GetAt far past the count is not null");
  }

  quastor::CommandLine commandLineAll;
  commandLineAll.Parse(static_cast<int>(arrArgs.size()), arrArgv.data());
  quastor::KeyValues values, expected;
  quastor::ParseKeys(commandLineAll, values);
  ExpectedKeys(arrArgs, expected);
  if (values.pathOld != expected.pathOld || values.pathNew != expected.pathNew ||
      values.pathAutoRun != expected.pathAutoRun || values.argAutoRun != expected.argAutoRun)
    Fail("key values differ from the rules");
  commandLineAll.Clear();
  if (commandLineAll.GetCount() != 0 || commandLineAll.GetAt(0) != nullptr) Fail("Clear left arguments");
  return 0;
}
