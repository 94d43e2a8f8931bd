// The network path split and the search patterns on random paths with random
// capacities: every result is the whole answer or the empty string, nothing is
// written past a buffer, and a failed split leaves both buffers untouched.
#include "fsutil/paths.h"
#include "fuzz_input.h"

#include <cwchar>
#include <memory>
#include <string>

using quastor::fuzz::Fail;
using quastor::fuzz::FuzzInput;

namespace {

// A zero-terminated copy in a block of exactly its size, so that reading
// behind the terminator is caught.
template <typename Char>
std::unique_ptr<Char[]> ExactCopy(const std::basic_string<Char>& str) {
  std::unique_ptr<Char[]> p(new Char[str.size() + 1]);
  for (size_t i = 0; i < str.size(); ++i) p[i] = str[i];
  p[str.size()] = 0;
  return p;
}

// An output buffer of exactly `cch` characters, filled with a mark; with
// `bNull` no buffer at all.
struct Output {
  explicit Output(size_t cchSize, bool bNullBuffer = false)
      : cch(bNullBuffer ? 0 : cchSize), bNull(bNullBuffer), p(new wchar_t[cch]) {
    wmemset(p.get(), L'#', cch);
  }
  wchar_t* Get() const { return bNull ? nullptr : p.get(); }
  bool Untouched() const {
    for (size_t i = 0; i < cch; ++i)
      if (p[i] != L'#') return false;
    return true;
  }
  // The text within the buffer; fails when no terminator lies inside it.
  std::wstring Text(const char* szWhat) const {
    for (size_t i = 0; i < cch; ++i)
      if (p[i] == 0) return std::wstring(p.get(), i);
    Fail(szWhat);
  }
  size_t cch;                    // capacity, terminator included
  bool bNull;                    // no buffer is passed
  std::unique_ptr<wchar_t[]> p;  // the buffer
};

bool IsSep(wchar_t ch) { return ch == L'\\' || ch == L'/'; }

void CheckSplit(const std::wstring& strPath, size_t cchHost, size_t cchRest, bool bHostNull, bool bRestNull) {
  // The answer by the rules: two equal separators, then the host up to the next separator.
  bool bSplittable = false;
  std::wstring strHost, strRest;
  if (strPath.size() >= 2 && IsSep(strPath[0]) && strPath[1] == strPath[0]) {
    size_t n = 2;
    while (n < strPath.size() && !IsSep(strPath[n])) ++n;
    if (n < strPath.size()) {
      bSplittable = true;
      strHost = strPath.substr(2, n - 2);
      strRest = strPath.substr(n + 1);
    }
  }
  auto path = ExactCopy(strPath);
  Output host(cchHost, bHostNull), rest(cchRest, bRestNull);
  int nResult = quastor::SplitUNCPath(path.get(), host.Get(), host.cch, rest.Get(), rest.cch);
  bool bFits = (bHostNull || strHost.size() < cchHost) && (bRestNull || strRest.size() < cchRest);
  if (nResult != 0 && nResult != 1) Fail("split result is neither 0 nor 1");
  if (!bSplittable && nResult) Fail("split a path that has no host separator");
  if (bSplittable && bFits && !nResult) Fail("refused a split that fits");
  if (!nResult) {
    if (!host.Untouched() || !rest.Untouched()) Fail("failed split touched a buffer");
    return;
  }
  if (!bHostNull && host.Text("host not terminated") != strHost) Fail("host part differs");
  if (!bRestNull && rest.Text("rest not terminated") != strRest) Fail("rest differs");

  // The narrow twin agrees on text whose characters are single bytes.
  bool bNarrow = true;
  std::string strNarrow;
  for (wchar_t ch : strPath) {
    if (ch > 0xFF) bNarrow = false;
    strNarrow.push_back(static_cast<char>(ch));
  }
  if (bNarrow) {
    auto pathA = ExactCopy(strNarrow);
    std::unique_ptr<char[]> hostA(new char[cchHost + 1]), restA(new char[cchRest + 1]);
    int nA = quastor::SplitUNCPathA(pathA.get(), hostA.get(), cchHost + 1, restA.get(), cchRest + 1);
    bool bFitsA = strHost.size() < cchHost + 1 && strRest.size() < cchRest + 1;
    if (nA != (bFitsA ? 1 : 0)) Fail("SplitUNCPathA differs from SplitUNCPath");
  }
}

// Checks a pattern result: the whole expected text when it fits, else the
// whole text or the empty string, never anything else.
void CheckResult(const Output& out, const std::wstring& strExpected, const char* szWhat) {
  if (out.cch == 0) {
    if (!out.Untouched()) Fail(szWhat);
    return;
  }
  std::wstring str = out.Text(szWhat);
  if (strExpected.size() < out.cch && str != strExpected) Fail(szWhat);
  if (!str.empty() && str != strExpected) Fail(szWhat);
}

void CheckPatterns(const std::wstring& strA, const std::wstring& strB, size_t cch) {
  auto a = ExactCopy(strA);
  auto b = ExactCopy(strB);

  std::wstring strAppended = strA;
  if (!strA.empty() && strA.back() != L'*') strAppended += IsSep(strA.back()) ? L"*" : L"\\*";
  Output appended(cch);
  quastor::AppendWildcard(appended.Get(), cch, a.get());
  CheckResult(appended, strAppended, "AppendWildcard gave a partial or wrong pattern");

  if (!strA.empty()) {
    std::wstring strChild = strA.substr(0, strA.size() - 1) + strB + L"\\*";
    Output child(cch);
    quastor::MakeChildPattern(child.Get(), cch, a.get(), b.get());
    CheckResult(child, strChild, "MakeChildPattern gave a partial or wrong pattern");
  }

  if (strA.size() >= 2) {
    std::wstring strStripped = strA;
    wchar_t ch = strA[strA.size() - 2];
    if (IsSep(ch) || ch == L'*') strStripped.resize(strA.size() - 2);
    Output stripped(cch);
    quastor::StripWildcard(stripped.Get(), cch, a.get());
    // The copy needs room for the whole pattern first.
    CheckResult(stripped, strA.size() < cch ? strStripped : std::wstring(), "StripWildcard gave a wrong directory");
  }

  // The name tests read nothing behind the terminator (the exact copies catch it).
  int nDot = quastor::IsDotEntry(a.get());
  if (nDot != ((strA == L"." || strA == L"..") ? 1 : 0)) Fail("IsDotEntry is wrong");
  int nDotPath = quastor::IsDotPath(a.get());
  bool bDotPath = strA == L"." || strA == L".." ||
                  (strA.size() >= 2 && IsSep(strA.back()) && (strA.substr(0, strA.size() - 1) == L"." ||
                                                              strA.substr(0, strA.size() - 1) == L".."));
  if (nDotPath != (bDotPath ? 1 : 0)) Fail("IsDotPath is wrong");
  int nUNC = quastor::IsUNCPath(a.get());
  if (nUNC != ((strA.size() >= 2 && IsSep(strA[0]) && strA[1] == strA[0]) ? 1 : 0)) Fail("IsUNCPath is wrong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  FuzzInput input(pData, sizeData);
  uint8_t bFlags = input.Byte();
  size_t cchHost = input.Byte() % 40;
  size_t cchRest = input.Byte() % 80;
  size_t cchPattern = input.Byte() % 80;
  std::wstring strA = input.TextUntil('\n');
  std::wstring strB = input.TextUntil('\n');
  CheckSplit(strA, cchHost, cchRest, bFlags & 1, bFlags & 2);
  CheckPatterns(strA, strB, cchPattern);
  return 0;
}
