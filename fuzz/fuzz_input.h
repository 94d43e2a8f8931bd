// Reading a fuzzer's bytes as the values a target needs. Every read succeeds:
// past the end of the input it gives zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quastor {
namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* pData, size_t sizeData) : pBytes(pData), sizeBytes(sizeData), nPosition(0) {}

  bool Empty() const { return nPosition >= sizeBytes; }
  size_t Remaining() const { return Empty() ? 0 : sizeBytes - nPosition; }

  uint8_t Byte() { return Empty() ? 0 : pBytes[nPosition++]; }
  uint16_t Word() {
    uint16_t wLow = Byte();
    return static_cast<uint16_t>(wLow | (Byte() << 8));
  }
  uint32_t Dword() {
    uint32_t dwLow = Word();
    return dwLow | (static_cast<uint32_t>(Word()) << 16);
  }

  // One wide character of readable text: a byte stands for itself; 0xFF
  // brings in the next two bytes as a UTF-16 code unit (0 not included).
  wchar_t TextChar() {
    uint8_t b = Byte();
    if (b != 0xFF) return static_cast<wchar_t>(b);
    uint16_t w = Word();
    return static_cast<wchar_t>(w ? w : 0xFFFF);
  }

  // Text up to the byte `bStop` or the end of the input, without zeros.
  std::wstring TextUntil(uint8_t bStop) {
    std::wstring str;
    while (!Empty()) {
      if (pBytes[nPosition] == bStop) {
        ++nPosition;
        break;
      }
      wchar_t ch = TextChar();
      if (ch != 0) str.push_back(ch);
    }
    return str;
  }

  // Narrow text up to the byte `bStop` or the end, without zeros.
  std::string BytesUntil(uint8_t bStop) {
    std::string str;
    while (!Empty()) {
      uint8_t b = Byte();
      if (b == bStop) break;
      if (b != 0) str.push_back(static_cast<char>(b));
    }
    return str;
  }

 private:
  const uint8_t* pBytes;  // the fuzzer's input
  size_t sizeBytes;       // its length
  size_t nPosition;       // next byte to read
};

// Stops the run so that libFuzzer keeps the input: a broken promise was found.
[[noreturn]] void Fail(const char* szWhat);

}  // namespace fuzz
}  // namespace quastor
