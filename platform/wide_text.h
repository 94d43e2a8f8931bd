// Wide text services shared by every part of the program, the same on every
// platform: printf-style formatting in which "%s" takes a wide string, bounded
// copies and appends, and the UTF-16LE form in which wide text reaches files.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quastor {

// Counts the characters that formatting `tszFormat` with `args` produces,
// terminator not counted; -1 for a format the formatter does not know.
// Conversions: d i u o x X c s p %, with flags "-+ 0#", width and precision
// (digits or *), and the sizes hh h l ll z j t I32 I64. "%s" and "%ls" take a
// wide string, "%hs" a narrow one; a null string prints "(null)".
int FormatCountV(const wchar_t* tszFormat, va_list args);

// Formats into `tszBuffer` of `cchBuffer` characters, terminator included.
// Returns the characters written without the terminator. When the text and its
// terminator do not fit, or the format is unknown, the buffer holds the empty
// string (if it has room for one) and the result is -1: nothing is cut short
// silently and nothing is written past the buffer.
int FormatIntoV(wchar_t* tszBuffer, size_t cchBuffer, const wchar_t* tszFormat, va_list args);
int FormatInto(wchar_t* tszBuffer, size_t cchBuffer, const wchar_t* tszFormat, ...);

// Formats into a string of exactly the needed length (a counting pass first).
// False for an unknown format, with `strOut` left empty.
bool FormatWideV(std::wstring& strOut, const wchar_t* tszFormat, va_list args);
std::wstring FormatWide(const wchar_t* tszFormat, ...);

// A wide string built from a null pointer is empty.
inline std::wstring WideFrom(const wchar_t* tsz) { return tsz ? std::wstring(tsz) : std::wstring(); }

// Removes every character of `tszSet` from both ends of `str`.
std::wstring TrimBoth(const std::wstring& str, const wchar_t* tszSet);

// Bounded copy and append: true when the whole text fit together with its
// terminator. When it does not fit, the destination becomes the empty string
// (if `cch` is at least 1) and the result is false; nothing is written past
// `cch` characters. Appending to a destination without a terminator within
// `cch` fails the same way.
bool CopyText(wchar_t* tszTarget, size_t cchTarget, const wchar_t* tszSource);
bool CopyTextA(char* szTarget, size_t cchTarget, const char* szSource);
bool AppendText(wchar_t* tszTarget, size_t cchTarget, const wchar_t* tszSource);
bool AppendTextA(char* szTarget, size_t cchTarget, const char* szSource);

// The one conversion between wide text and the Unicode encodings. Its one
// rule for a surrogate without its partner: it is carried over as the code
// unit it is (three bytes in UTF-8, one unit in UTF-16); whoever must refuse
// such text asks whether there was one.

// Appends the UTF-8 form of the code point `cp`; a surrogate value gets its
// three-byte form, and a value beyond U+10FFFF, which no character has, U+FFFD.
void AppendUtf8(std::string& out, std::uint32_t cp);

// Appends the UTF-16 code units of `cch` wide characters: on Windows the
// units as they are; where wchar_t holds whole code points, characters beyond
// U+FFFF become surrogate pairs, and values beyond U+10FFFF U+FFFD.
void AppendUtf16(std::u16string& out, const wchar_t* tsz, size_t cch);

// Wide text of `n` UTF-16 code units: each pair is joined (into one wchar_t
// where wchar_t holds whole code points). False when a surrogate without its
// partner was carried over.
bool WideFromUtf16(const char16_t* pUnits, size_t n, std::wstring& out);

// Appends the UTF-16LE bytes of `cch` wide characters (AppendUtf16). Returns
// the number of UTF-16 code units added.
size_t AppendUtf16LE(std::string& out, const wchar_t* tsz, size_t cch);

}  // namespace quastor
