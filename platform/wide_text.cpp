/*
 * Formats wide text in the manner of printf, copies and appends within fixed buffers, converts
 * between wide text and UTF-16, and encodes code points as UTF-8. The formatting calls end in
 * Format, which reads one directive at a time into a Spec, fetches its argument and sends the
 * characters through a Sink that counts them even where it stores none. The same code can
 * therefore measure and write: FormatWideV counts first, sizes its string and formats again over a
 * fresh copy of the arguments. The conversions append to their output and keep what it already
 * holds.
 */
#include "platform/wide_text.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

namespace quastor {
namespace {

// Where formatted characters go: counted always, stored while there is room
// for them and a terminator.
struct Sink {
  wchar_t* tszBuffer;  // null for a counting pass
  size_t cchBuffer;    // capacity, terminator included
  size_t cchCount;     // characters produced so far

  // With room for 4 characters, indexes 0 to 2 are stored and index 3 stays free for the
  // terminator, which the caller writes. The count goes on past the end, and that is how
  // FormatIntoV notices text that did not fit.
  void Put(wchar_t ch) {
    if (tszBuffer && cchCount + 1 < cchBuffer) tszBuffer[cchCount] = ch;
    ++cchCount;
  }
  void Repeat(wchar_t ch, size_t n) {
    while (n--) Put(ch);
  }
};

// One directive as parsed, made afresh for each one so that no flag carries over. Precision needs
// -1 for "none", because an explicit 0 means something else for integers and strings.
struct Spec {
  bool bLeft = false;   // '-'
  bool bPlus = false;   // '+'
  bool bSpace = false;  // ' '
  bool bZero = false;   // '0'
  bool bAlt = false;    // '#'
  int nWidth = 0;       // minimum field width
  int nPrecision = -1;  // -1 when none was given
  int nSize = 0;        // -2 hh, -1 h, 0 int, 1 long, 2 long long, 3 size_t, 4 intmax_t, 5 ptrdiff_t
};

bool IsDigit(wchar_t ch) { return ch >= L'0' && ch <= L'9'; }

// Reads a run of digits, refusing values that would not fit an int.
bool ReadNumber(const wchar_t*& p, int& nValue) {
  // Wider than int, so that one more digit on a value of at most 0x7FFFFFFF cannot overflow before
  // the check.
  long long n = 0;
  while (IsDigit(*p)) {
    n = n * 10 + (*p - L'0');
    if (n > 0x7FFFFFFF) return false;
    ++p;
  }
  // Without any digit the result is 0 and still a success: a missing width becomes 0, and a bare
  // "." becomes precision 0.
  nValue = static_cast<int>(n);
  return true;
}

// Writes spaces, prefix, zeros, body in that order, or the spaces last with '-'. The zeros stand
// between sign and digits, so a width of 8 with "-", two zeros and "42" gives three spaces and
// then "-0042".
void PutPadded(Sink& sink, const Spec& spec, const wchar_t* tszPrefix, size_t cchPrefix,
               const wchar_t* tszBody, size_t cchBody, size_t cchZeros) {
  size_t cchTotal = cchPrefix + cchZeros + cchBody;
  size_t cchPad = spec.nWidth > 0 && static_cast<size_t>(spec.nWidth) > cchTotal
                      ? static_cast<size_t>(spec.nWidth) - cchTotal
                      : 0;
  if (!spec.bLeft) sink.Repeat(L' ', cchPad);
  for (size_t i = 0; i < cchPrefix; ++i) sink.Put(tszPrefix[i]);
  sink.Repeat(L'0', cchZeros);
  for (size_t i = 0; i < cchBody; ++i) sink.Put(tszBody[i]);
  if (spec.bLeft) sink.Repeat(L' ', cchPad);
}

// Takes the magnitude and the sign apart, so that one digit loop serves signed and unsigned
// values. The digits, the prefix and the number of zeros are worked out first, as the padding
// depends on all three lengths.
void PutInteger(Sink& sink, const Spec& spec, uint64_t u64Magnitude, bool bNegative, unsigned nBase,
                bool bUpper, bool bSigned) {
  // Enough for the longest case, a 64-bit value in octal, which has 22 digits. Precision zeros are
  // not kept here; PutPadded writes them.
  wchar_t tszDigits[32];
  size_t cchDigits = 0;
  const wchar_t* tszAlphabet = bUpper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  uint64_t u = u64Magnitude;
  while (u != 0) {
    // The lowest digit comes first, so the array is filled from its end: 255 in base 16 puts 'f'
    // at index 31 and then at index 30, and the body starts at 30.
    tszDigits[sizeof tszDigits / sizeof tszDigits[0] - 1 - cchDigits++] = tszAlphabet[u % nBase];
    u /= nBase;
  }
  // Precision 0 with the value 0 prints no digit at all, as printf does.
  if (cchDigits == 0 && spec.nPrecision != 0) tszDigits[sizeof tszDigits / sizeof tszDigits[0] - ++cchDigits] = L'0';
  const wchar_t* tszBody = tszDigits + (sizeof tszDigits / sizeof tszDigits[0] - cchDigits);

  wchar_t tszPrefix[3];
  size_t cchPrefix = 0;
  if (bSigned) {
    if (bNegative) tszPrefix[cchPrefix++] = L'-';
    else if (spec.bPlus) tszPrefix[cchPrefix++] = L'+';
    else if (spec.bSpace) tszPrefix[cchPrefix++] = L' ';
  }
  // A zero gets no "0x", as in printf.
  if (spec.bAlt && u64Magnitude != 0 && nBase == 16) {
    tszPrefix[cchPrefix++] = L'0';
    tszPrefix[cchPrefix++] = bUpper ? L'X' : L'x';
  }
  size_t cchZeros = 0;
  // Octal '#' asks for a leading 0, added unless the digits already start with one: 8 gives "010"
  // and 0 stays "0". Larger zero counts below replace this 1 and so still supply the leading 0.
  if (spec.bAlt && nBase == 8 && (cchDigits == 0 || tszBody[0] != L'0')) cchZeros = 1;
  if (spec.nPrecision >= 0) {
    // Precision is a minimum number of digits and switches the '0' flag off: "%08.3d" of 5 gives
    // five spaces and "005".
    if (static_cast<size_t>(spec.nPrecision) > cchDigits) cchZeros = spec.nPrecision - cchDigits;
  } else if (spec.bZero && !spec.bLeft && spec.nWidth > 0) {
    // The sign or "0x" takes part of the width: "%06d" of -42 has 3 characters used, so 3 zeros
    // follow the sign and the text is "-00042".
    size_t cchUsed = cchPrefix + cchDigits;
    if (static_cast<size_t>(spec.nWidth) > cchUsed) cchZeros = spec.nWidth - cchUsed;
  }
  PutPadded(sink, spec, tszPrefix, cchPrefix, tszBody, cchDigits, cchZeros);
}

// The one formatting engine behind every entry point. Returns false for a
// format it does not know.
bool Format(Sink& sink, const wchar_t* tszFormat, va_list args) {
  if (!tszFormat) return false;
  for (const wchar_t* p = tszFormat; *p; ++p) {
    if (*p != L'%') {
      sink.Put(*p);
      continue;
    }
    // For a format that ends in a lone '%', p now stands on the terminator. Nothing below moves it
    // on from there, and the switch refuses the format.
    ++p;
    if (*p == L'%') {
      sink.Put(L'%');
      continue;
    }
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "%05d" means
    // zero padding with width 5.
    for (;; ++p) {
      if (*p == L'-') spec.bLeft = true;
      else if (*p == L'+') spec.bPlus = true;
      else if (*p == L' ') spec.bSpace = true;
      else if (*p == L'0') spec.bZero = true;
      else if (*p == L'#') spec.bAlt = true;
      else break;
    }
    if (*p == L'*') {
      int n = va_arg(args, int);
      // A negative '*' width means left alignment in its absolute value. The smallest int has no
      // positive counterpart, so it becomes the largest one.
      if (n < 0) {
        spec.bLeft = true;
        n = n == INT32_MIN ? 0x7FFFFFFF : -n;
      }
      spec.nWidth = n;
      ++p;
    } else if (!ReadNumber(p, spec.nWidth)) {
      return false;
    }
    if (*p == L'.') {
      ++p;
      if (*p == L'*') {
        int n = va_arg(args, int);
        // A negative '*' precision counts as none given.
        spec.nPrecision = n < 0 ? -1 : n;
        ++p;
      } else if (!ReadNumber(p, spec.nPrecision)) {
        return false;
      }
    }
    // The two-letter sizes are tested before the one-letter ones; otherwise "hh" would be taken as
    // "h" followed by an unknown conversion. The tests stop at the first mismatch, so they do not
    // read past the terminator.
    if (p[0] == L'h' && p[1] == L'h') spec.nSize = -2, p += 2;
    else if (p[0] == L'h') spec.nSize = -1, ++p;
    else if (p[0] == L'l' && p[1] == L'l') spec.nSize = 2, p += 2;
    else if (p[0] == L'l') spec.nSize = 1, ++p;
    else if (p[0] == L'z') spec.nSize = 3, ++p;
    else if (p[0] == L'j') spec.nSize = 4, ++p;
    else if (p[0] == L't') spec.nSize = 5, ++p;
    else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') spec.nSize = 2, p += 3;
    else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') spec.nSize = 0, p += 3;

    switch (*p) {
      case L'd':
      case L'i': {
        int64_t n;
        switch (spec.nSize) {
          // Types smaller than int arrive in a variable argument list as int, so they are fetched
          // as int and then cut down: 300 with "%hhd" prints 44.
          case -2: n = static_cast<signed char>(va_arg(args, int)); break;
          case -1: n = static_cast<short>(va_arg(args, int)); break;
          case 1: n = va_arg(args, long); break;
          case 2: n = va_arg(args, long long); break;
          case 3: n = static_cast<int64_t>(va_arg(args, size_t)); break;
          case 4: n = va_arg(args, intmax_t); break;
          case 5: n = va_arg(args, ptrdiff_t); break;
          default: n = va_arg(args, int); break;
        }
        // Negated as an unsigned value, since the smallest int64_t has no positive counterpart and
        // negating it as signed would overflow.
        uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
        PutInteger(sink, spec, u, n < 0, 10, false, true);
        break;
      }
      case L'u':
      case L'o':
      case L'x':
      case L'X': {
        uint64_t u;
        switch (spec.nSize) {
          case -2: u = static_cast<unsigned char>(va_arg(args, unsigned)); break;
          case -1: u = static_cast<unsigned short>(va_arg(args, unsigned)); break;
          case 1: u = va_arg(args, unsigned long); break;
          case 2: u = va_arg(args, unsigned long long); break;
          case 3: u = va_arg(args, size_t); break;
          case 4: u = va_arg(args, uintmax_t); break;
          case 5: u = static_cast<uint64_t>(va_arg(args, ptrdiff_t)); break;
          default: u = va_arg(args, unsigned); break;
        }
        unsigned nBase = *p == L'u' ? 10 : *p == L'o' ? 8 : 16;
        PutInteger(sink, spec, u, false, nBase, *p == L'X', false);
        break;
      }
      case L'p': {
        // A pointer prints like "%#x" in its full size, whatever size prefix was given; a null
        // pointer prints "0" because zero gets no "0x".
        Spec specPointer = spec;
        specPointer.bAlt = true;
        PutInteger(sink, specPointer, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, false, false);
        break;
      }
      case L'c': {
        // The cast through unsigned char keeps bytes from 0x80 up from being sign-extended to a
        // different wide character.
        wchar_t ch = spec.nSize == -1 ? static_cast<wchar_t>(static_cast<unsigned char>(va_arg(args, int)))
                                      : static_cast<wchar_t>(va_arg(args, int));
        PutPadded(sink, spec, nullptr, 0, &ch, 1, 0);
        break;
      }
      case L's': {
        // Precision limits how much of the string is read, and the limit is tested before the
        // character, so "%.3s" works on three characters without a terminator.
        size_t cchMax = spec.nPrecision >= 0 ? static_cast<size_t>(spec.nPrecision) : SIZE_MAX;
        if (spec.nSize == -1) {
          const char* sz = va_arg(args, const char*);
          if (!sz) sz = "(null)";
          size_t cch = 0;
          while (cch < cchMax && sz[cch]) ++cch;
          // A narrow argument is widened byte for byte.
          size_t cchPad = spec.nWidth > 0 && static_cast<size_t>(spec.nWidth) > cch ? spec.nWidth - cch : 0;
          // PutPadded takes a wide body, so the narrow string does its own padding around the
          // widening loop.
          if (!spec.bLeft) sink.Repeat(L' ', cchPad);
          for (size_t i = 0; i < cch; ++i) sink.Put(static_cast<wchar_t>(static_cast<unsigned char>(sz[i])));
          if (spec.bLeft) sink.Repeat(L' ', cchPad);
        } else {
          const wchar_t* tsz = va_arg(args, const wchar_t*);
          if (!tsz) tsz = L"(null)";
          size_t cch = 0;
          while (cch < cchMax && tsz[cch]) ++cch;
          PutPadded(sink, spec, nullptr, 0, tsz, cch, 0);
        }
        break;
      }
      default:
        // Floating point, %n and anything unknown: refused rather than guessed.
        return false;
    }
  }
  return true;
}

}  // namespace

// Works on a copy of `args`, which leaves the caller's list where it was; FormatWideV relies on
// this to pass the same list twice. A count beyond the range of int is a failure too.
int FormatCountV(const wchar_t* tszFormat, va_list args) {
  Sink sink{nullptr, 0, 0};
  va_list argsCopy;
  va_copy(argsCopy, args);
  bool bOk = Format(sink, tszFormat, argsCopy);
  va_end(argsCopy);
  if (!bOk || sink.cchCount > 0x7FFFFFFF) return -1;
  return static_cast<int>(sink.cchCount);
}

int FormatIntoV(wchar_t* tszBuffer, size_t cchBuffer, const wchar_t* tszFormat, va_list args) {
  if (!tszBuffer || cchBuffer == 0) return -1;
  Sink sink{tszBuffer, cchBuffer, 0};
  va_list argsCopy;
  va_copy(argsCopy, args);
  bool bOk = Format(sink, tszFormat, argsCopy);
  va_end(argsCopy);
  // A count equal to the capacity leaves no place for the terminator: 4 characters hold "abc" but
  // not "abcd". The part already stored is then hidden by ending the string at index 0.
  if (!bOk || sink.cchCount >= cchBuffer || sink.cchCount > 0x7FFFFFFF) {
    tszBuffer[0] = L'\0';
    return -1;
  }
  tszBuffer[sink.cchCount] = L'\0';
  return static_cast<int>(sink.cchCount);
}

int FormatInto(wchar_t* tszBuffer, size_t cchBuffer, const wchar_t* tszFormat, ...) {
  va_list args;
  va_start(args, tszFormat);
  int nResult = FormatIntoV(tszBuffer, cchBuffer, tszFormat, args);
  va_end(args);
  return nResult;
}

// The string is cleared before the arguments are read, so no argument may point into `strOut`.
bool FormatWideV(std::wstring& strOut, const wchar_t* tszFormat, va_list args) {
  strOut.clear();
  int cch = FormatCountV(tszFormat, args);
  if (cch < 0) return false;
  // One more than the text for the terminator that FormatIntoV insists on; the last resize takes
  // it off again. A second pass with a different length counts as a failure.
  strOut.resize(static_cast<size_t>(cch) + 1);
  if (FormatIntoV(&strOut[0], strOut.size(), tszFormat, args) != cch) {
    strOut.clear();
    return false;
  }
  strOut.resize(static_cast<size_t>(cch));
  return true;
}

// An unknown format gives an empty string, just like a format that produces nothing; a caller that
// must tell them apart uses FormatWideV.
std::wstring FormatWide(const wchar_t* tszFormat, ...) {
  va_list args;
  va_start(args, tszFormat);
  std::wstring str;
  FormatWideV(str, tszFormat, args);
  va_end(args);
  return str;
}

std::wstring TrimBoth(const std::wstring& str, const wchar_t* tszSet) {
  size_t nFirst = str.find_first_not_of(tszSet);
  if (nFirst == std::wstring::npos) return std::wstring();
  // Finds a character for certain, because the search from the front already found one outside the
  // set.
  size_t nLast = str.find_last_not_of(tszSet);
  return str.substr(nFirst, nLast - nFirst + 1);
}

namespace {

// The terminator is copied inside the loop, so success means it fitted. A null source is copied as
// an empty string.
template <typename Char>
bool CopyBounded(Char* target, size_t cchTarget, const Char* source) {
  if (!target || cchTarget == 0) return false;
  static const Char kEmpty[1] = {0};
  if (!source) source = kEmpty;
  size_t i = 0;
  for (; i < cchTarget; ++i) {
    target[i] = source[i];
    if (source[i] == 0) return true;
  }
  // The buffer was filled without reaching the terminator, as with "abc" in 3 characters, so the
  // partial text is dropped.
  target[0] = 0;
  return false;
}

// Measures both texts before writing. A failure empties the target, so the text it held before is
// lost too; a null source adds nothing and succeeds.
template <typename Char>
bool AppendBounded(Char* target, size_t cchTarget, const Char* source) {
  if (!target || cchTarget == 0) return false;
  size_t cchHave = 0;
  while (cchHave < cchTarget && target[cchHave] != 0) ++cchHave;
  if (cchHave == cchTarget) {
    target[0] = 0;
    return false;
  }
  size_t cchAdd = 0;
  if (source) while (source[cchAdd] != 0) ++cchAdd;
  // The room left includes the terminator's place: with 5 of 8 characters held, 3 are left and at
  // most 2 can be added.
  if (cchAdd >= cchTarget - cchHave) {
    target[0] = 0;
    return false;
  }
  for (size_t i = 0; i < cchAdd; ++i) target[cchHave + i] = source[i];
  target[cchHave + cchAdd] = 0;
  return true;
}

}  // namespace

bool CopyText(wchar_t* tszTarget, size_t cchTarget, const wchar_t* tszSource) {
  return CopyBounded(tszTarget, cchTarget, tszSource);
}
bool CopyTextA(char* szTarget, size_t cchTarget, const char* szSource) {
  return CopyBounded(szTarget, cchTarget, szSource);
}
bool AppendText(wchar_t* tszTarget, size_t cchTarget, const wchar_t* tszSource) {
  return AppendBounded(tszTarget, cchTarget, tszSource);
}
bool AppendTextA(char* szTarget, size_t cchTarget, const char* szSource) {
  return AppendBounded(szTarget, cchTarget, szSource);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // The lead byte takes the top 4 bits and the next two take 6 bits each: U+20AC becomes E2 82
    // AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(std::u16string& out, const wchar_t* tsz, size_t cch) {
  out.reserve(out.size() + cch);
  for (size_t i = 0; i < cch; ++i) {
    uint32_t cp = static_cast<uint32_t>(tsz[i]);
    // Two-byte characters are UTF-16 units already and pass unchanged, surrogates included.
    if (sizeof(wchar_t) == 2 || cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp & 0xFFFF));
    } else if (cp <= 0x10FFFF) {
      // The 20 bits left after the subtraction are split in halves: U+1F600 leaves 0xF600, which
      // gives D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(u'\xFFFD');
    }
  }
}

bool WideFromUtf16(const char16_t* pUnits, size_t n, std::wstring& out) {
  bool bPaired = true;
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = pUnits[i];
    // The test of i + 1 against n comes before the look at the next unit, so a high surrogate at
    // the very end counts as unpaired.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && pUnits[i + 1] >= 0xDC00 && pUnits[i + 1] <= 0xDFFF) {
      if (sizeof(wchar_t) == 2) {
        out.push_back(static_cast<wchar_t>(u));
        out.push_back(static_cast<wchar_t>(pUnits[i + 1]));
      } else {
        // Reverses the split in AppendUtf16: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
        // 0x1F600.
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (pUnits[i + 1] - 0xDC00)));
      }
      ++i;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDFFF) bPaired = false;
    out.push_back(static_cast<wchar_t>(u));
  }
  return bPaired;
}

// Splits the units by shifts, low byte first, so the bytes do not depend on the machine's byte
// order. The result counts units, not bytes: U+1F600 adds 4 bytes and returns 2. No byte order
// mark is written.
size_t AppendUtf16LE(std::string& out, const wchar_t* tsz, size_t cch) {
  std::u16string units;
  AppendUtf16(units, tsz, cch);
  out.reserve(out.size() + units.size() * 2);
  for (char16_t unit : units) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
  }
  return units.size();
}

}  // namespace quastor
