#include "driver/follow_up.h"

namespace quastor {

namespace {

wchar_t LowerAscii(wchar_t ch) { return ch >= L'A' && ch <= L'Z' ? static_cast<wchar_t>(ch - L'A' + L'a') : ch; }

bool EndsWithIgnoringCase(const std::wstring& str, size_t cchEnd, const wchar_t* tszSuffix, size_t cchSuffix) {
  if (cchEnd < cchSuffix) return false;
  for (size_t i = 0; i < cchSuffix; ++i)
    if (LowerAscii(str[cchEnd - cchSuffix + i]) != tszSuffix[i]) return false;
  return true;
}

}  // namespace

bool IsBatchFile(const std::wstring& pathAutoRun) {
  size_t cchEnd = pathAutoRun.size();
  while (cchEnd > 0 && (pathAutoRun[cchEnd - 1] == L'.' || pathAutoRun[cchEnd - 1] == L' ')) --cchEnd;
  return EndsWithIgnoringCase(pathAutoRun, cchEnd, L".bat", 4) || EndsWithIgnoringCase(pathAutoRun, cchEnd, L".cmd", 4);
}

wchar_t FindBatchArgumentHazard(const std::wstring& pathAutoRun, const std::wstring& argAutoRun) {
  if (!IsBatchFile(pathAutoRun)) return 0;
  size_t nAt = argAutoRun.find_first_of(L"&|<>^%!\"\r\n");
  return nAt == std::wstring::npos ? 0 : argAutoRun[nAt];
}

std::wstring NameOfHazard(wchar_t ch) {
  if (ch == L'\r') return L"CR";
  if (ch == L'\n') return L"LF";
  return std::wstring(L"'") + ch + L"'";
}

}  // namespace quastor
