// The byte-order-mark functions on random bytes, kinds and capacities.
#include "fsutil/bom.h"
#include "fuzz_input.h"

#include <cstring>
#include <memory>

using quastor::fuzz::Fail;
using quastor::fuzz::FuzzInput;

// Takes the kind and the capacity from the input first and uses the remaining bytes as the text to
// detect. Detection is held against rules written out here, then GetBomBytes is tried with the
// detected kind and with the random one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  FuzzInput input(pData, sizeData);
  int nKind = static_cast<int>(input.Dword() % 8) - 1;  // -1..6: valid kinds and values that are none
  // Capacities 0 to 5 cover no buffer, too small, exact and roomy for marks of up to 3 bytes.
  DWORD sizeBuffer = input.Byte() % 6;
  DWORD sizeBytes = static_cast<DWORD>(input.Remaining());
  // The bytes in a block of exactly their size: reading past them is caught.
  std::unique_ptr<BYTE[]> bytes(new BYTE[sizeBytes ? sizeBytes : 1]);
  for (DWORD i = 0; i < sizeBytes; ++i) bytes[i] = input.Byte();

  // A value that no right answer gives, so an output left unwritten shows up.
  DWORD sizeBom = 0xDEAD;
  quastor::BomKind kind = quastor::DetectBomKind(sizeBytes ? bytes.get() : nullptr, sizeBytes, &sizeBom);
  const BYTE* p = bytes.get();
  quastor::BomKind expected = quastor::BOM_NONE;
  DWORD sizeExpected = 0;
  if (sizeBytes >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) expected = quastor::BOM_UTF8, sizeExpected = 3;
  else if (sizeBytes >= 2 && p[0] == 0xFF && p[1] == 0xFE) expected = quastor::BOM_UTF16LE, sizeExpected = 2;
  else if (sizeBytes >= 2 && p[0] == 0xFE && p[1] == 0xFF) expected = quastor::BOM_UTF16BE, sizeExpected = 2;
  if (kind != expected || sizeBom != sizeExpected) Fail("DetectBomKind differs from the rules");

  // The mark of the detected kind is the bytes it was detected from.
  BYTE arrMark[3] = {0, 0, 0};
  DWORD sizeMark = 0xDEAD;
  if (!quastor::GetBomBytes(kind, arrMark, 3, &sizeMark) || sizeMark != sizeBom || memcmp(arrMark, p, sizeMark) != 0)
    Fail("GetBomBytes does not give back the detected mark");

  std::unique_ptr<BYTE[]> buffer(new BYTE[sizeBuffer ? sizeBuffer : 1]);
  // The fill byte occurs in none of the marks, so a stray mark byte is seen below.
  memset(buffer.get(), 0xAA, sizeBuffer ? sizeBuffer : 1);
  DWORD sizeOut = 0xDEAD;
  BOOL bOk = quastor::GetBomBytes(nKind, sizeBuffer ? buffer.get() : nullptr, sizeBuffer, &sizeOut);
  // Indexed by kind; entry 0 is never used, as the branch below sends kinds under 1 away.
  static const DWORD kLengths[] = {0, 0, 2, 2, 3};
  if (nKind < 1 || nKind > 4) {
    if (bOk || sizeOut != 0xDEAD) Fail("GetBomBytes took a value that is no kind");
  } else {
    DWORD sizeNeeded = kLengths[nKind];
    if (sizeOut != sizeNeeded) Fail("GetBomBytes length is wrong");
    // Kind 4 with capacity 2 must report length 3, return FALSE and leave both bytes at 0xAA. A
    // mark of length 0 fits even a null buffer.
    bool bFits = sizeNeeded == 0 || sizeBuffer >= sizeNeeded;
    if ((bOk != FALSE) != bFits) Fail("GetBomBytes result is wrong");
    for (DWORD i = bOk ? sizeNeeded : 0; i < sizeBuffer; ++i)
      if (buffer[i] != 0xAA) Fail("GetBomBytes wrote beyond the mark");
  }
  return 0;
}
