// Wide text and native bytes, and the C runtime's code-page conversions.
#include "platform/posix/posix_internal.h"
#include "platform/wide_text.h"

#include <cstring>

namespace quastor {
namespace posix {

std::string NativeFromWide(const wchar_t* tsz, size_t cch) {
  std::string str;
  str.reserve(cch);
  for (size_t i = 0; i < cch; ++i) {
    uint32_t cp = static_cast<uint32_t>(tsz[i]);
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      str.push_back(static_cast<char>(cp - 0xDC00));  // a raw byte kept from decoding
    } else {
      AppendUtf8(str, cp);
    }
  }
  return str;
}

std::string NativeFromWide(const wchar_t* tsz) {
  return tsz ? NativeFromWide(tsz, wcslen(tsz)) : std::string();
}

std::wstring WideFromNative(const char* sz, size_t cb) {
  std::wstring str;
  str.reserve(cb);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sz);
  size_t i = 0;
  while (i < cb) {
    unsigned char b = p[i];
    uint32_t cp = 0;
    size_t n = 0;
    uint32_t cpMin = 0;
    if (b < 0x80) { cp = b; n = 1; }
    else if (b >= 0xC2 && b <= 0xDF) { cp = b & 0x1F; n = 2; cpMin = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { cp = b & 0x0F; n = 3; cpMin = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { cp = b & 0x07; n = 4; cpMin = 0x10000; }
    bool bValid = n > 0 && i + n <= cb;
    for (size_t k = 1; bValid && k < n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) bValid = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (bValid && (cp < cpMin || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) bValid = false;
    if (!bValid) {
      str.push_back(static_cast<wchar_t>(0xDC00 + b));
      ++i;
      continue;
    }
    str.push_back(static_cast<wchar_t>(cp));
    i += n;
  }
  return str;
}

}  // namespace posix
}  // namespace quastor

using quastor::posix::NativeFromWide;
using quastor::posix::WideFromNative;

// Every code page is UTF-8 here: the ANSI code page of a POSIX process is the
// byte form of its file names. The default character and its flag play no part
// since every wide text has a byte form.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar) {
  if (!lpWideCharStr || cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr))
    return quastor::posix::FailWithCode(0, ERROR_INVALID_PARAMETER);
  size_t cch = cchWideChar < 0 ? wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  std::string str = NativeFromWide(lpWideCharStr, cch);
  if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
  if (cbMultiByte == 0) return static_cast<int>(str.size());
  if (str.size() > static_cast<size_t>(cbMultiByte)) return quastor::posix::FailWithCode(0, ERROR_INSUFFICIENT_BUFFER);
  memcpy(lpMultiByteStr, str.data(), str.size());
  return static_cast<int>(str.size());
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  if (!lpMultiByteStr || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr))
    return quastor::posix::FailWithCode(0, ERROR_INVALID_PARAMETER);
  size_t cb = cbMultiByte < 0 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  std::wstring str = WideFromNative(lpMultiByteStr, cb);
  if (cchWideChar == 0) return static_cast<int>(str.size());
  if (str.size() > static_cast<size_t>(cchWideChar)) return quastor::posix::FailWithCode(0, ERROR_INSUFFICIENT_BUFFER);
  wmemcpy(lpWideCharStr, str.data(), str.size());
  return static_cast<int>(str.size());
}
