// Version texts from random bytes: the value follows the rules part by part,
// the text is split in place as the C library's tokenizer splits it, and the
// high and low halves agree with the whole value.
#include "fsutil/file_version.h"
#include "fuzz_input.h"

#include <climits>
#include <cwchar>
#include <memory>
#include <string>

using quastor::fuzz::Fail;
using quastor::fuzz::FuzzInput;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  FuzzInput input(pData, sizeData);
  std::wstring strText = input.TextUntil(0);
  size_t cch = strText.size() + 1;
  // Exactly sized copies: one for the function, one for the C library's tokenizer.
  std::unique_ptr<wchar_t[]> text(new wchar_t[cch]), reference(new wchar_t[cch]), high(new wchar_t[cch]);
  wmemcpy(text.get(), strText.c_str(), cch);
  wmemcpy(reference.get(), strText.c_str(), cch);
  wmemcpy(high.get(), strText.c_str(), cch);

  std::uint64_t u64Expected = 0;
  int nPart = 3;
  wchar_t* tszState = nullptr;
  for (wchar_t* tsz = wcstok(reference.get(), L".,", &tszState); tsz; tsz = wcstok(nullptr, L".,", &tszState)) {
    long nValue = wcstol(tsz, nullptr, 10);
    if (nValue > INT32_MAX) nValue = INT32_MAX;
    if (nValue < INT32_MIN) nValue = INT32_MIN;
    if (nPart >= 0) u64Expected |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(nValue)) << (16 * nPart);
    --nPart;
  }

  std::uint64_t u64Version = 0xDEADBEEF;
  if (!quastor::ParseVersionText(text.get(), &u64Version)) Fail("ParseVersionText refused a text");
  if (u64Version != u64Expected) Fail("version value differs from the rules");
  if (wmemcmp(text.get(), reference.get(), cch) != 0) Fail("text split differently from the C library's tokenizer");

  DWORD dwHigh = 0, dwLow = 0;
  if (!quastor::ParseVersionTextHighLow(high.get(), &dwHigh, &dwLow)) Fail("ParseVersionTextHighLow refused a text");
  if ((static_cast<std::uint64_t>(dwHigh) << 32 | dwLow) != u64Expected) Fail("high and low halves differ from the value");
  if (quastor::ParseVersionText(nullptr, &u64Version) || quastor::ParseVersionText(text.get(), nullptr))
    Fail("null pointer accepted");
  return 0;
}
