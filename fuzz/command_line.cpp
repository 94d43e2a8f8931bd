// The argument store and the key parser on random argument vectors: every
// argument is stored and read back unchanged, the keys give what the
// command-line rules say, and the near misses of the added keys are found
// (also on arguments made from those keys by a few random edits) while the
// design's own skipped arguments are not.
#include "driver/command_line.h"
#include "fuzz_input.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

using quastor::fuzz::Fail;
using quastor::fuzz::FuzzInput;

namespace {

// The value rules written out once more, plainly, to hold the parser to them.
void ExpectedKeys(const std::vector<std::wstring>& arrArgs, quastor::KeyValues& values) {
  static const wchar_t* const kKeys[] = {L"oldpath", L"newpath", L"autorunpath", L"autorunarg"};
  std::wstring* arrTargets[] = {&values.pathOld, &values.pathNew, &values.pathAutoRun, &values.argAutoRun};
  // Arguments are taken in order and each match assigns anew, so the last one for a key wins, even
  // when its value is empty.
  for (const std::wstring& strArg : arrArgs) {
    for (int k = 0; k < 4; ++k) {
      size_t cchKey = wcslen(kKeys[k]);
      if (strArg.size() < cchKey || strArg.compare(0, cchKey, kKeys[k]) != 0) continue;
      // Skips one character after the key, whatever it is: "oldpath=x" has 9 characters and the
      // key 7, so the value starts at index 8 and is "x". With "oldpath" or "oldpath=" the value
      // is empty.
      std::wstring strValue = strArg.size() > cchKey + 1 ? strArg.substr(cchKey + 1) : std::wstring();
      // The two ends close in on each other over the quotes and meet at most, so a value made of
      // quotes alone becomes empty. Quotes inside the value stay.
      size_t nFirst = 0, nEnd = strValue.size();
      while (nFirst < nEnd && strValue[nFirst] == L'"') ++nFirst;
      while (nEnd > nFirst && strValue[nEnd - 1] == L'"') --nEnd;
      *arrTargets[k] = strValue.substr(nFirst, nEnd - nFirst);
      // None of the four keys is the start of another, so the first match is the only one.
      break;
    }
  }
}

const wchar_t* const kAddedKeys[] = {L"sha256", L"sig",  L"waitpid",     L"rollback",      L"silent",
                                     L"result", L"list", L"healthcheck", L"autorunalways", L"reboot"};
const wchar_t* const kParsedKeys[] = {L"oldpath", L"newpath", L"autorunpath", L"autorunarg", L"rollback",
                                      L"reboot",  L"waitpid", L"sha256",      L"sig",        L"silent",
                                      L"result",  L"list",    L"healthcheck", L"autorunalways"};

// The limit of 128 comes first, so letters outside ASCII end a key whatever the locale says about
// them.
bool IsKeyCharacter(wchar_t ch) { return (ch < 128 && iswalnum(static_cast<wint_t>(ch))) || ch == L'-' || ch == L'_'; }

// The edit distance with swaps of neighbours, by the table of all prefixes.
size_t EditDistance(const std::wstring& a, const std::wstring& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row 0 and
  // column 0 are the distances from the empty string.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t nCost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three candidates leave out a character of a, add one of b, or replace one, which is
      // free when both are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + nCost});
      // Counts a swap of neighbours as one edit: "sgi" against "sig" gives 1, where replacements
      // alone would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The added key `strArgument` is a near miss of, by the rules written out
// plainly; null for none.
const wchar_t* ExpectedNearMiss(const std::wstring& strArgument) {
  // The argument's own key is its leading run of key characters: "-sha-256:ab" has "-sha-256", 8
  // characters.
  size_t cchOwn = 0;
  while (cchOwn < strArgument.size() && IsKeyCharacter(strArgument[cchOwn])) ++cchOwn;
  if (cchOwn == 0) return nullptr;
  for (const wchar_t* tszKey : kParsedKeys) {
    // rfind with position 0 can match only at the start, so this is a prefix test. It is
    // case-sensitive.
    if (strArgument.rfind(tszKey, 0) != 0) continue;
    bool bAdded = false;
    for (const wchar_t* tszAdded : kAddedKeys) bAdded = bAdded || wcscmp(tszAdded, tszKey) == 0;
    // An argument that begins with a parsed key is decided here. "sha2561:x" has an own key of 7
    // characters against 6 and is a near miss of sha256; "sha256:x" is spelled right. "oldpathX:z"
    // gives null because oldpath is not an added key.
    return bAdded && cchOwn > wcslen(tszKey) ? tszKey : nullptr;
  }
  // Case, '-' and '_' are removed before comparing, so "-Sha-256" becomes "sha256" with distance
  // 0, and the dashes do not use up the one edit allowed.
  std::wstring strOwn;
  for (size_t i = 0; i < cchOwn; ++i)
    if (strArgument[i] != L'-' && strArgument[i] != L'_') strOwn.push_back(static_cast<wchar_t>(towlower(strArgument[i])));
  // The length test comes first because lengths more than 1 apart cannot be within one edit. It
  // adds on both sides instead of subtracting, so an empty strOwn does not wrap. "waitpd" passes
  // with 6 + 1 >= 7 and has distance 1 to waitpid.
  for (const wchar_t* tszAdded : kAddedKeys)
    if (strOwn.size() + 1 >= wcslen(tszAdded) && strOwn.size() <= wcslen(tszAdded) + 1 && EditDistance(strOwn, tszAdded) <= 1)
      return tszAdded;
  return nullptr;
}

void CheckNearMiss(const std::wstring& strArgument) {
  quastor::NearMiss nearMiss = quastor::FindNearMiss(strArgument);
  const wchar_t* tszExpected = ExpectedNearMiss(strArgument);
  // Fails when just one of the two found something; after this both are null or neither is.
  if ((nearMiss.tszResembled == nullptr) != (tszExpected == nullptr)) Fail("near miss found or missed against the rules");
  if (!tszExpected) return;
  // Compares the text, since the two pointers come from different tables.
  if (wcscmp(nearMiss.tszResembled, tszExpected) != 0) Fail("near miss of the wrong key");
  // The reported key must begin the argument and reach to the end of the run: a key character
  // right after it would mean that it was cut short.
  if (strArgument.compare(0, nearMiss.strKey.size(), nearMiss.strKey) != 0 ||
      (nearMiss.strKey.size() < strArgument.size() && IsKeyCharacter(strArgument[nearMiss.strKey.size()])))
    Fail("a near miss's key is not the argument's own key");
  if (strArgument.find(nearMiss.strValue) == std::wstring::npos) Fail("a near miss's value is not in the argument");
}

// An added key changed by a few edits the input chooses: case, '-' and '_'
// anywhere, and at most one letter added, left out, changed or swapped.
std::wstring MutatedKey(FuzzInput& input) {
  std::wstring str = kAddedKeys[input.Byte() % (sizeof kAddedKeys / sizeof kAddedKeys[0])];
  uint8_t bEdit = input.Byte();
  // Stays below the length, so the erase and the replacement below always have a character to work
  // on.
  size_t nAt = str.empty() ? 0 : input.Byte() % str.size();
  wchar_t ch = static_cast<wchar_t>(L'a' + input.Byte() % 26);
  switch (bEdit % 5) {
    case 0: str.insert(nAt, 1, ch); break;
    case 1: str.erase(nAt, 1); break;
    case 2: str[nAt] = ch; break;
    // With nAt at the last character there is no neighbour, and the key stays as it is.
    case 3: if (nAt + 1 < str.size()) std::swap(str[nAt], str[nAt + 1]); break;
    default: break;
  }
  for (uint8_t n = input.Byte() % 4; n > 0; --n) {
    size_t nPos = str.empty() ? 0 : input.Byte() % (str.size() + 1);
    str.insert(nPos, 1, input.Byte() % 2 ? L'-' : L'_');
  }
  for (wchar_t& c : str)
    if (input.Byte() % 3 == 0) c = static_cast<wchar_t>(towupper(c));
  // None of these four is a key character, so the own key ends exactly where the mutated key does.
  static const wchar_t kSeparators[] = L":=#\"";
  return str + kSeparators[input.Byte() % 4] + input.TextUntil('\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  FuzzInput input(pData, sizeData);
  // Each line of the input becomes one argument; the limit keeps a single run short.
  std::vector<std::wstring> arrArgs;
  while (!input.Empty() && arrArgs.size() < 4096) arrArgs.push_back(input.TextUntil('\n'));

  std::vector<const wchar_t*> arrArgv;
  // Points into the strings of arrArgs, which must therefore not change while arrArgv is in use.
  for (const auto& str : arrArgs) arrArgv.push_back(str.c_str());
  arrArgv.push_back(nullptr);

  quastor::CommandLine commandLine;
  // Filled twice: the second fill must replace the first completely.
  for (int nRound = 0; nRound < 2; ++nRound) {
    // The second round passes one argument less, so a store that kept the old count or the old
    // last argument is caught. Without arguments both rounds use 0.
    int argc = static_cast<int>(arrArgs.size()) - nRound;
    if (argc < 0) argc = 0;
    if (!commandLine.Parse(argc, arrArgv.data())) Fail("Parse refused a small argument vector");
    if (commandLine.GetCount() != static_cast<unsigned>(argc)) Fail("count differs from argc");
    for (int i = 0; i < argc; ++i) {
      const wchar_t* tsz = commandLine.GetAt(static_cast<unsigned>(i));
      if (!tsz || wcscmp(tsz, arrArgv[i]) != 0) Fail("stored argument differs");
      // An equal pointer would mean that the store depends on the caller's memory staying alive.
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
  for (const std::wstring& strArg : arrArgs) CheckNearMiss(strArg);
  quastor::NearMiss nearMiss = quastor::FindNearMiss(commandLineAll);
  // The whole command line should report a near miss exactly when one of its arguments has one;
  // tszFirst keeps the first.
  const wchar_t* tszFirst = nullptr;
  for (const std::wstring& strArg : arrArgs)
    if (!tszFirst) tszFirst = ExpectedNearMiss(strArg);
  if ((nearMiss.tszResembled == nullptr) != (tszFirst == nullptr)) Fail("the command line's near miss differs from its arguments'");
  // The design's skipped arguments and every key spelled right stay no near miss.
  for (const wchar_t* tsz : {L"-enablelog", L"-ENABLELOG", L"OLDPATH:x", L"Newpath:y", L"oldpathX:z"})
    if (quastor::FindNearMiss(std::wstring(tsz)).tszResembled) Fail("a skipped argument of the design is a near miss");
  // The colon ends the key, so whatever value the first argument supplies must not turn a right
  // key into a near miss.
  for (const wchar_t* tszKey : kParsedKeys)
    if (quastor::FindNearMiss(std::wstring(tszKey) + L":" + (arrArgs.empty() ? L"" : arrArgs[0])).tszResembled)
      Fail("a key spelled right is a near miss");
  // A second reader starts again at the first byte, since the loop above has used up the other
  // one; the same bytes now choose edits.
  FuzzInput mutations(pData, sizeData);
  for (int i = 0; i < 8 && !mutations.Empty(); ++i) CheckNearMiss(MutatedKey(mutations));
  commandLineAll.Clear();
  if (commandLineAll.GetCount() != 0 || commandLineAll.GetAt(0) != nullptr) Fail("Clear left arguments");
  return 0;
}
