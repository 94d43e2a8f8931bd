// Byte-order marks at the start of a text file: UTF-8, UTF-16 little-endian
// and UTF-16 big-endian. Any other start counts as no mark. No function opens
// or closes a file or reads more than the first 3 bytes; the last-error code
// is left to the caller.
#pragma once

#include "platform/system.h"

namespace quastor {

// The marks; 0 and values above 4 are no kind.
enum BomKind {
  BOM_NONE = 1,     // no mark, length 0
  BOM_UTF16LE = 2,  // FF FE
  BOM_UTF16BE = 3,  // FE FF
  BOM_UTF8 = 4      // EF BB BF
};

// Classifies the first `sizeBytes` bytes of a file (UTF-8 tested first, so
// FF FE 00 00 is UTF-16LE) and stores the mark's length through `pSizeBom`.
// Reads no byte beyond `sizeBytes` or beyond the third.
BomKind DetectBomKind(const BYTE* pBytes, DWORD sizeBytes, DWORD* pSizeBom);

// The bytes of the mark of `bomKind`. Stores its length through `pSizeBom`
// (also when the buffer is too small, which then gives FALSE with the buffer
// untouched); BOM_NONE gives TRUE and length 0 without looking at the buffer.
// A value that is no kind gives FALSE with the length untouched.
BOOL GetBomBytes(int bomKind, BYTE* pBuffer, DWORD sizeBuffer, DWORD* pSizeBom);

// Reads the mark at the start of an open, readable file, whatever its current
// position, and leaves the file positioned just behind the mark (at 0 without
// one). When `sizeBuffer` is 0 the length stored through `pSizeBom` is 0 and
// nothing is copied; otherwise the length is the mark's, and its bytes are
// copied to `pBom` (which may be null) only when they fit in `sizeBuffer`.
// An unreadable or invalid handle gives BOM_NONE with length 0.
BomKind ReadBomFromFile(HANDLE hFile, BYTE* pBom, DWORD sizeBuffer, DWORD* pSizeBom);

// Writes the mark of `bomKind` at the file's current position. TRUE when all
// its bytes were written (BOM_NONE writes nothing and gives TRUE); FALSE for a
// value that is no kind (the file untouched), a failed or a short write.
BOOL WriteBomToFile(HANDLE hFile, int bomKind);

}  // namespace quastor
