/*
 * Recognises, builds, reads and writes byte-order marks. ReadBomFromFile classifies what it read
 * through DetectBomKind, so files and memory buffers pass the same tests, and WriteBomToFile takes
 * its bytes from GetBomBytes. Both borrow the caller's handle through FileHandle and share its
 * file position: reading moves it, writing starts wherever it stands.
 */
#include "fsutil/bom.h"

#include "fsutil/file_handle.h"

namespace quastor {

namespace {

constexpr DWORD kLongestBom = 3;

}  // namespace

BomKind DetectBomKind(const BYTE* pBytes, DWORD sizeBytes, DWORD* pSizeBom) {
  // The size is tested before the bytes, so a short or empty input is never indexed past its end.
  if (sizeBytes >= 3 && pBytes[0] == 0xEF && pBytes[1] == 0xBB && pBytes[2] == 0xBF) {
    *pSizeBom = 3;
    return BOM_UTF8;
  }
  if (sizeBytes >= 2 && pBytes[0] == 0xFF && pBytes[1] == 0xFE) {
    *pSizeBom = 2;
    return BOM_UTF16LE;
  }
  if (sizeBytes >= 2 && pBytes[0] == 0xFE && pBytes[1] == 0xFF) {
    *pSizeBom = 2;
    return BOM_UTF16BE;
  }
  *pSizeBom = 0;
  return BOM_NONE;
}

BOOL GetBomBytes(int bomKind, BYTE* pBuffer, DWORD sizeBuffer, DWORD* pSizeBom) {
  switch (bomKind) {
    case BOM_NONE:
      *pSizeBom = 0;
      return TRUE;
    case BOM_UTF16LE:
    case BOM_UTF16BE:
      *pSizeBom = 2;
      if (sizeBuffer < 2) return FALSE;
      // Both UTF-16 marks hold the same two bytes, in opposite order.
      pBuffer[0] = bomKind == BOM_UTF16LE ? 0xFF : 0xFE;
      pBuffer[1] = bomKind == BOM_UTF16LE ? 0xFE : 0xFF;
      return TRUE;
    case BOM_UTF8:
      *pSizeBom = 3;
      if (sizeBuffer < 3) return FALSE;
      pBuffer[0] = 0xEF;
      pBuffer[1] = 0xBB;
      pBuffer[2] = 0xBF;
      return TRUE;
    default:
      return FALSE;
  }
}

BomKind ReadBomFromFile(HANDLE hFile, BYTE* pBom, DWORD sizeBuffer, DWORD* pSizeBom) {
  BYTE arrBom[kLongestBom] = {0, 0, 0};
  FileHandle fileHandle(hFile);
  fileHandle.Seek(0, FILE_BEGIN);
  // The whole mark is asked for whatever the size: a shorter file gives a
  // short count, and the size's low 32 bits alone would say 1 or 2 for a file
  // of 4 GiB and 1 or 2 bytes.
  int nRead = fileHandle.Read(arrBom, kLongestBom);
  DWORD sizeWritten = 0;
  // A failed read gives -1, which as a DWORD would claim 4294967295 bytes; it counts as 0 instead.
  BomKind bomKind = DetectBomKind(arrBom, nRead > 0 ? static_cast<DWORD>(nRead) : 0, &sizeWritten);
  // The read may have gone past the mark: FF FE 41 was read to position 3 and is set back to 2.
  fileHandle.Seek(static_cast<LONG>(sizeWritten), FILE_BEGIN);
  if (sizeBuffer != 0) {
    if (pBom && sizeWritten <= sizeBuffer) {
      for (DWORD i = 0; i < sizeWritten; ++i) pBom[i] = arrBom[i];
    }
    *pSizeBom = sizeWritten;
  } else {
    *pSizeBom = 0;
  }
  return bomKind;
}

BOOL WriteBomToFile(HANDLE hFile, int bomKind) {
  BYTE arrBom[kLongestBom] = {0, 0, 0};
  DWORD sizeBom = 0;
  if (!GetBomBytes(bomKind, arrBom, kLongestBom, &sizeBom)) return FALSE;
  FileHandle fileHandle(hFile);
  int nWritten = fileHandle.Write(arrBom, sizeBom);
  return nWritten >= 0 && static_cast<DWORD>(nWritten) == sizeBom ? TRUE : FALSE;
}

}  // namespace quastor
