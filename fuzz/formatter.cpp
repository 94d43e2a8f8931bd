// The formatter on formats made from random bytes: the counting pass, the
// string form and the fixed-capacity form agree, nothing is written past the
// capacity, and integer conversions print what the C library prints.
#include "fuzz_input.h"
#include "platform/wide_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

// The formats handed to snprintf are built at run time on purpose.
#pragma clang diagnostic ignored "-Wformat-security"

using quastor::fuzz::Fail;
using quastor::fuzz::FuzzInput;

namespace {

enum class Slot { Int, Long64, Pointer };  // how an argument is passed

const int kMaxSlots = 5;

// One format built from the input with the arguments it takes.
struct Case {
  std::wstring strFormat;        // the format as the formatter gets it
  std::string strNarrow;         // the same in narrow form, for snprintf
  bool bComparable = true;       // only conversions that snprintf prints the same way
  Slot arrSlots[kMaxSlots];      // the kinds of the arguments, in order
  int arrInts[kMaxSlots];        // values of Int slots
  long long arrLongs[kMaxSlots]; // values of Long64 slots
  const void* arrPointers[kMaxSlots];  // values of Pointer slots
  int nSlots = 0;                // arguments taken
  size_t cchCapacity = 0;        // capacity for the fixed-capacity form
};

const wchar_t kLongWide[] =
    L"a fairly long wide argument that is longer than many of the capacities tried, with 한국어 text in it";
const wchar_t kAstral[] = {L'x', static_cast<wchar_t>(0x1F600), L'y', 0};
const wchar_t kLoneSurrogate[] = {static_cast<wchar_t>(0xD800), L'z', 0};
const void* const kWideStrings[] = {L"", L"abc", kLongWide, kAstral, kLoneSurrogate, nullptr};
const void* const kNarrowStrings[] = {"", "narrow", "\xFF\xFE invalid UTF-8", nullptr};
const wchar_t kPad[] = L"pad";

// `bSmall`: a width or precision, kept small so that a run stays quick.
void AddSlot(Case& c, Slot slot, FuzzInput& input, bool bSmall = false) {
  int n = c.nSlots++;
  c.arrSlots[n] = slot;
  c.arrInts[n] = 0;
  c.arrLongs[n] = 0;
  c.arrPointers[n] = nullptr;
  if (slot == Slot::Int) {
    uint8_t b = input.Byte();
    if (bSmall) c.arrInts[n] = static_cast<int8_t>(b) * 3;
    else c.arrInts[n] = b < 0xF0 ? static_cast<int>(static_cast<int8_t>(b)) * (b & 1 ? 1 : 997) : static_cast<int>(input.Dword());
  } else if (slot == Slot::Long64) {
    uint8_t b = input.Byte();
    c.arrLongs[n] = b < 0xF0 ? static_cast<long long>(static_cast<int8_t>(b)) * 100003LL
                             : static_cast<long long>((static_cast<uint64_t>(input.Dword()) << 32) | input.Dword());
  }
}

void AddLiteral(Case& c, wchar_t ch) {
  if (ch == L'%') {
    c.strFormat += L"%%";
    c.strNarrow += "%%";
    return;
  }
  c.strFormat.push_back(ch);
  if (ch < 0x80) c.strNarrow.push_back(static_cast<char>(ch));
  else c.bComparable = false;
}

// A width or precision: none, digits or '*'.
void AddNumber(Case& c, FuzzInput& input, bool bPrecision) {
  uint8_t b = input.Byte();
  int nMode = b & 3;
  if (bPrecision) {
    if (nMode == 0) return;
    c.strFormat += L".";
    c.strNarrow += ".";
    if (nMode == 1) return;  // a bare dot is precision 0
  } else if (nMode == 0 || nMode == 3) {
    return;
  }
  if (nMode == 2 || c.nSlots >= kMaxSlots) {
    std::string strDigits = std::to_string((b >> 2) % 40);
    c.strNarrow += strDigits;
    c.strFormat.append(strDigits.begin(), strDigits.end());
    return;
  }
  c.strFormat += L"*";
  c.strNarrow += "*";
  AddSlot(c, Slot::Int, input, true);
}

void AddConversion(Case& c, FuzzInput& input) {
  uint8_t bFlags = input.Byte();
  std::string strSpec = "%";
  static const char kFlags[] = "-+ 0#";
  for (int i = 0; i < 5; ++i)
    if (bFlags & (1 << i)) strSpec.push_back(kFlags[i]);
  c.strFormat.append(strSpec.begin(), strSpec.end());
  c.strNarrow += strSpec;
  AddNumber(c, input, false);
  AddNumber(c, input, true);

  static const char* const kSizes[] = {"", "hh", "h", "l", "ll", "z", "j", "t", "I32", "I64"};
  static const char kIntConversions[] = "diuoxX";
  uint8_t b = input.Byte();
  std::string strTail;
  Slot slot = Slot::Int;
  bool bComparable = true;
  if (c.nSlots >= kMaxSlots) {
    // No argument left to give: a conversion that takes none.
    strTail = b & 1 ? "%" : "y";
    bComparable = false;
  } else if (b < 180) {
    int nSize = (b / 6) % 10;
    char chConversion = kIntConversions[b % 6];
    strTail = std::string(kSizes[nSize]) + chConversion;
    slot = (nSize == 0 || nSize == 1 || nSize == 2 || nSize == 8) ? Slot::Int : Slot::Long64;
    if (nSize >= 8) bComparable = false;  // I32 and I64 are not C
    if ((bFlags & 0x10) && (chConversion == 'd' || chConversion == 'i' || chConversion == 'u')) bComparable = false;
  } else {
    bComparable = false;
    switch (b % 8) {
      case 0: strTail = "s"; slot = Slot::Pointer; break;
      case 1: strTail = "ls"; slot = Slot::Pointer; break;
      case 2: strTail = "hs"; slot = Slot::Pointer; break;
      case 3: strTail = "p"; slot = Slot::Pointer; break;
      case 4: strTail = "c"; break;
      case 5: strTail = "hc"; break;
      case 6: strTail = "n"; slot = Slot::Pointer; break;  // refused: nothing may be written through it
      default: strTail = "q"; break;                       // unknown
    }
  }
  c.strFormat.append(strTail.begin(), strTail.end());
  c.strNarrow += strTail;
  if (!bComparable) c.bComparable = false;
  if (strTail == "%" || strTail == "y") return;
  AddSlot(c, slot, input);
  if (slot == Slot::Pointer) {
    uint8_t bWhich = input.Byte();
    if (strTail == "hs") c.arrPointers[c.nSlots - 1] = kNarrowStrings[bWhich % 4];
    else if (strTail == "p") c.arrPointers[c.nSlots - 1] = reinterpret_cast<const void*>(static_cast<uintptr_t>(input.Dword()));
    else if (strTail == "n") c.arrPointers[c.nSlots - 1] = kPad;
    else c.arrPointers[c.nSlots - 1] = kWideStrings[bWhich % 6];
  }
}

int CountFormatted(const wchar_t* tszFormat, ...) {
  va_list args;
  va_start(args, tszFormat);
  int n = quastor::FormatCountV(tszFormat, args);
  va_end(args);
  return n;
}

// Runs the three forms and snprintf with the finished argument list.
struct Check {
  const Case& c;
  template <typename... Args>
  void operator()(Args... args) const {
    // Extra valid arguments behind the real ones: a formatter that reads too
    // many gets harmless values instead of stack garbage.
    const wchar_t* f = c.strFormat.c_str();
    int nCount = CountFormatted(f, args..., kPad, kPad, kPad, kPad);
    std::wstring str = quastor::FormatWide(f, args..., kPad, kPad, kPad, kPad);
    if (nCount >= 0 && str.size() != static_cast<size_t>(nCount)) Fail("FormatWide length differs from the count");
    if (nCount < 0 && !str.empty()) Fail("FormatWide gave text for a refused format");

    std::unique_ptr<wchar_t[]> buffer(new wchar_t[c.cchCapacity ? c.cchCapacity : 1]);
    wmemset(buffer.get(), L'#', c.cchCapacity ? c.cchCapacity : 1);
    int nInto = quastor::FormatInto(c.cchCapacity ? buffer.get() : nullptr, c.cchCapacity, f, args..., kPad, kPad, kPad, kPad);
    if (nCount >= 0 && static_cast<size_t>(nCount) + 1 <= c.cchCapacity) {
      if (nInto != nCount) Fail("FormatInto count differs where the text fits");
      if (wmemcmp(buffer.get(), str.data(), str.size()) != 0 || buffer[str.size()] != 0) Fail("FormatInto text differs");
    } else {
      if (nInto != -1) Fail("FormatInto did not refuse a text that does not fit");
      if (c.cchCapacity > 0 && buffer[0] != 0) Fail("FormatInto left text behind after refusing");
    }

    if (c.bComparable && nCount >= 0) {
      std::string strNarrow = c.strNarrow;
      int nC = snprintf(nullptr, 0, strNarrow.c_str(), args...);
      if (nC < 0) return;
      std::string strC(static_cast<size_t>(nC) + 1, '\0');
      snprintf(&strC[0], strC.size(), strNarrow.c_str(), args...);
      strC.resize(static_cast<size_t>(nC));
      std::wstring strWideC(strC.begin(), strC.end());
      if (strWideC != str) {
        fprintf(stderr, "format \"%s\": C library \"%s\"\n", strNarrow.c_str(), strC.c_str());
        Fail("integer conversion differs from the C library");
      }
    }
  }
};

template <int nDepth, typename... Args>
void Dispatch(const Case& c, Args... args) {
  if constexpr (nDepth == kMaxSlots) {
    Check{c}(args...);
  } else {
    if (nDepth >= c.nSlots) return Check{c}(args...);
    switch (c.arrSlots[nDepth]) {
      case Slot::Int: return Dispatch<nDepth + 1>(c, args..., c.arrInts[nDepth]);
      case Slot::Long64: return Dispatch<nDepth + 1>(c, args..., c.arrLongs[nDepth]);
      case Slot::Pointer: return Dispatch<nDepth + 1>(c, args..., c.arrPointers[nDepth]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  FuzzInput input(pData, sizeData);
  Case c;
  c.cchCapacity = input.Word() % 320;
  while (!input.Empty() && c.strFormat.size() < 400) {
    uint8_t b = input.Byte();
    if (b < 0x60) AddLiteral(c, static_cast<wchar_t>(0x20 + b));
    else if (b < 0x70) AddLiteral(c, static_cast<wchar_t>(input.Word() | 0x80));
    else AddConversion(c, input);
  }
  Dispatch<0>(c);
  return 0;
}
