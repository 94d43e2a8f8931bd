// File versions as 64-bit numbers: major, minor, build and revision in four
// 16-bit fields, most significant first. The version read from a file and the
// version parsed from a text use the same packing, so the two compare directly.
#pragma once

#include "platform/system.h"

#include <cstdint>
#include <string>

namespace quastor {

// Reads the fixed version information of `tszPath` (an executable or library
// with a version resource) through the system's version library, loaded from
// the system folder for the span of the call. `pu64FileVersion` receives the
// file version, `pu64FileDate` the file date (0 when the resource has none);
// either may be null. With both null the call only tells whether the file
// carries version information, without reading it. FALSE when the library or
// one of its functions is missing or the file has no readable version
// information; the outputs are untouched when the failure comes before they
// are set to 0, and hold 0 after that.
BOOL GetFileVersion(const wchar_t* tszPath, std::uint64_t* pu64FileVersion, std::uint64_t* pu64FileDate);

// Parses a text such as 1.2.3.4 or 1,2,3,4 into `pu64Version`: each part gives
// the low 16 bits of its decimal value, missing parts give 0, parts after the
// fourth are ignored. The text is split in place: the separator behind each
// part read becomes a terminator. FALSE, with nothing written, only when
// either pointer is null.
BOOL ParseVersionText(wchar_t* tszText, std::uint64_t* pu64Version);

// The same, delivered as the high 32 bits (major and minor) and the low 32
// bits (build and revision); either output may be null. FALSE, with nothing
// written, only when `tszText` is null.
BOOL ParseVersionTextHighLow(wchar_t* tszText, DWORD* pdwVersionHigh, DWORD* pdwVersionLow);

// A packed version as text, its four fields in decimal: "1.2.3.4".
std::wstring VersionText(std::uint64_t u64Version);

// The C runtime's reentrant wide tokenizer: the first call takes the text, each
// later one null and continues at `*ptszLast`. Returns the next part or null.
wchar_t* TokenizeText(wchar_t* tszText, const wchar_t* tszDelimiters, wchar_t** ptszLast);

// Decimal text to a signed 32-bit integer by the C runtime's rules: leading
// white space skipped, an optional sign, digits up to the first other
// character, 0 without digits (or for a null text), values beyond the 32-bit
// range clamped to its limits.
std::int32_t TextToLong(const wchar_t* tszText);

}  // namespace quastor
