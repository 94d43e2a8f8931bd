/*
 * Parses public keys and ECDSA signatures from text and DER into fixed-size arrays; it verifies no
 * signature. A signature runs from base64 through DecodeBase64 to ParseDerSignature, which reads
 * two integers. Key text is split into BEGIN/END blocks by ParsePublicKeys, and each block passes
 * through DecodeBase64 and ParseSubjectPublicKeyInfo. Parsing is strict throughout: alternative
 * encodings of the same value are refused rather than normalized. The functions keep no state
 * between calls, and a failure hands out no partial result.
 */
#include "trust/signature.h"

#include <cstring>

namespace quastor {

namespace {

// The value of a base64 character of the standard alphabet, or -1.
int Base64Value(char ch) {
  // '=' is not in the alphabet and gives -1, so callers deal with padding themselves. For 'c' the
  // value is 2 + 26 = 28.
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Reads one DER INTEGER at `p[i]` as a positive value of at most 32 bytes,
// left-padded into `pOut`; advances `i` past it.
bool ReadDerInteger(const BYTE* p, size_t cb, size_t& i, BYTE* pOut) {
  // Needs `i` <= `cb`, or the subtraction would wrap. On failure `i` may already have moved, so
  // the caller must give up.
  if (cb - i < 2 || p[i] != 0x02) return false;
  size_t cbValue = p[i + 1];
  i += 2;
  // Allows 33 bytes because a 32-byte value with its top bit set carries a leading zero to stay
  // positive. A long-form length byte, 0x80 or above, is refused by the same limit.
  if (cbValue == 0 || cbValue > 33 || cbValue > cb - i) return false;
  const BYTE* pValue = p + i;
  i += cbValue;
  if (pValue[0] & 0x80) return false;                                // negative
  // The bytes 02 02 00 80 are accepted as 0x80, but 02 02 00 7F is refused, since 02 01 7F says
  // the same.
  if (pValue[0] == 0 && (cbValue == 1 || !(pValue[1] & 0x80))) return false;  // zero, or a needless leading zero
  if (pValue[0] == 0) {
    ++pValue;
    --cbValue;
  }
  // Still 33 here means the first byte was not zero, so the value is too large for its field.
  if (cbValue > 32) return false;
  std::memset(pOut, 0, 32 - cbValue);
  std::memcpy(pOut + (32 - cbValue), pValue, cbValue);
  return true;
}

// The SubjectPublicKeyInfo of a P-256 key, up to the point's first byte:
// SEQUENCE { SEQUENCE { OID id-ecPublicKey, OID prime256v1 }, BIT STRING {0 unused bits, 04 X Y} }.
const BYTE kP256InfoHead[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                              0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
const BYTE kEcPublicKeyOid[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const BYTE kUncompressedPoint = 0x04;

const char kBeginLine[] = "-----BEGIN PUBLIC KEY-----";
const char kEndLine[] = "-----END PUBLIC KEY-----";

bool Refuse(KeyTextError& error, unsigned nLine, const wchar_t* tszReason) {
  error.nLine = nLine;
  error.tszReason = tszReason;
  return false;
}

bool Is(const std::string& strLine, const char* szText) { return strLine == szText; }

}  // namespace

bool DecodeBase64(const char* pText, size_t cchText, std::vector<BYTE>& arrBytes) {
  // A length that passes is at least 4, so looking at the last two characters below stays inside
  // the text.
  if (cchText == 0 || cchText % 4 != 0) return false;
  size_t cPadding = 0;
  if (pText[cchText - 1] == '=') cPadding = pText[cchText - 2] == '=' ? 2 : 1;
  std::vector<BYTE> arrResult;
  arrResult.reserve(cchText / 4 * 3);
  for (size_t i = 0; i < cchText; i += 4) {
    bool bLast = i + 4 == cchText;
    size_t cData = bLast ? 4 - cPadding : 4;
    unsigned long u = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padding places count as zero bits. A '=' anywhere else reaches Base64Value and fails.
      int nValue = j < cData ? Base64Value(pText[i + j]) : 0;
      if (nValue < 0) return false;
      u = u << 6 | static_cast<unsigned long>(nValue);
    }
    // "TQ==" gives 0x4D0000 and so the single byte 0x4D. "TR==" gives 0x4D1000, whose leftover
    // bits are not zero, and is refused below.
    arrResult.push_back(static_cast<BYTE>(u >> 16));
    if (cData > 2) arrResult.push_back(static_cast<BYTE>(u >> 8));
    if (cData > 3) arrResult.push_back(static_cast<BYTE>(u));
    // The bits that the padding leaves over must be zero, so that a text has
    // exactly one form.
    if (cData == 2 && (u & 0xFFFF) != 0) return false;
    if (cData == 3 && (u & 0xFF) != 0) return false;
  }
  arrBytes.swap(arrResult);
  return true;
}

bool ParseDerSignature(const BYTE* pDer, size_t cbDer, EcdsaSignature& signature) {
  // The sequence holds at most two integers of 35 bytes each: its length
  // always has the short form.
  if (!pDer || cbDer < 2 || pDer[0] != 0x30 || pDer[1] >= 0x80 || pDer[1] != cbDer - 2) return false;
  EcdsaSignature result;
  size_t i = 2;
  // The first integer fills bytes 0 to 31 and the second starts at byte 32. `i` carries the
  // position from one read to the next.
  if (!ReadDerInteger(pDer, cbDer, i, result.data()) || !ReadDerInteger(pDer, cbDer, i, result.data() + 32)) return false;
  // Refuses bytes left over inside the sequence after the second integer.
  if (i != cbDer) return false;
  signature = result;
  return true;
}

bool ParseSignatureText(const std::wstring& strText, EcdsaSignature& signature) {
  // The longest DER signature is 72 bytes: 96 characters of base64.
  if (strText.empty() || strText.size() > 96) return false;
  std::string strNarrow;
  for (wchar_t ch : strText) {
    // Checked before narrowing, which could turn a foreign character into a valid one: U+0141 cut
    // to eight bits would be 'A'.
    if (ch <= 0 || ch > 0x7F) return false;
    strNarrow.push_back(static_cast<char>(ch));
  }
  std::vector<BYTE> arrDer;
  if (!DecodeBase64(strNarrow.data(), strNarrow.size(), arrDer)) return false;
  return ParseDerSignature(arrDer.data(), arrDer.size(), signature);
}

bool ParseSubjectPublicKeyInfo(const BYTE* pDer, size_t cbDer, EcPublicKey& key, const wchar_t*& tszReason) {
  const size_t cbHead = sizeof(kP256InfoHead);
  // Length and head must match byte for byte, so the point can be taken from a fixed offset
  // without walking the DER. `key` is written only once everything has matched.
  if (pDer && cbDer == cbHead + 1 + key.size() && std::memcmp(pDer, kP256InfoHead, cbHead) == 0) {
    if (pDer[cbHead] != kUncompressedPoint) {
      tszReason = L"the key's point is not uncompressed";
      return false;
    }
    std::memcpy(key.data(), pDer + cbHead + 1, key.size());
    return true;
  }
  // Only picks the wording of the refusal. Offset 4 skips two tag-and-length pairs of two bytes
  // each.
  bool bEc = pDer && cbDer >= 4 + sizeof(kEcPublicKeyOid) &&
             std::memcmp(pDer + 4, kEcPublicKeyOid, sizeof(kEcPublicKeyOid)) == 0;
  tszReason = bEc ? L"the key is not a P-256 key with an uncompressed point" : L"the key is not an EC public key";
  return false;
}

bool ParsePublicKeys(const BYTE* pText, size_t cbText, std::vector<EcPublicKey>& arrKeys, KeyTextError& error) {
  // Cleared first, so a refused text leaves no keys of an earlier call. The result is all or
  // nothing: one bad block discards the good ones before it.
  arrKeys.clear();
  std::vector<EcPublicKey> arrResult;
  const char* p = reinterpret_cast<const char*>(pText);
  size_t nStart = 0;
  // Skips a UTF-8 byte order mark, which would otherwise make the first line differ from the BEGIN
  // line.
  if (cbText >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) nStart = 3;
  unsigned nLine = 0, nBlockLine = 0;
  bool bInBlock = false;
  std::string strBase64;
  while (nStart < cbText) {
    const char* pEnd = static_cast<const char*>(std::memchr(p + nStart, '\n', cbText - nStart));
    // A last line without a newline runs to the end of the text; `nStart` then passes `cbText` and
    // ends the loop.
    size_t nEnd = pEnd ? static_cast<size_t>(pEnd - p) : cbText;
    std::string strLine(p + nStart, nEnd - nStart);
    nStart = nEnd + 1;
    ++nLine;
    // Only trailing blanks are dropped, which also handles CRLF line ends. An indented BEGIN line
    // is still refused.
    while (!strLine.empty() && (strLine.back() == '\r' || strLine.back() == ' ' || strLine.back() == '\t'))
      strLine.pop_back();
    if (strLine.find('\0') != std::string::npos) return Refuse(error, nLine, L"a zero byte in the key text");
    if (!bInBlock) {
      if (strLine.empty()) continue;
      if (!Is(strLine, kBeginLine)) return Refuse(error, nLine, L"text outside a BEGIN PUBLIC KEY block");
      bInBlock = true;
      nBlockLine = nLine;
      strBase64.clear();
      continue;
    }
    if (!Is(strLine, kEndLine)) {
      // Checked line by line so that the error can name the exact line. Where a '=' may stand is
      // judged later, on the joined text. A second BEGIN line inside a block fails here because of
      // its '-'.
      for (char ch : strLine)
        if (Base64Value(ch) < 0 && ch != '=') return Refuse(error, nLine, L"a key line that is not base64");
      strBase64 += strLine;
      continue;
    }
    bInBlock = false;
    std::vector<BYTE> arrDer;
    // Once joined, the text no longer tells its lines apart, so errors from here on name the
    // block's BEGIN line. A block with no content fails here too, as empty base64.
    if (!DecodeBase64(strBase64.data(), strBase64.size(), arrDer))
      return Refuse(error, nBlockLine, L"the key's base64 is malformed");
    EcPublicKey key;
    const wchar_t* tszReason = L"";
    if (!ParseSubjectPublicKeyInfo(arrDer.data(), arrDer.size(), key, tszReason))
      return Refuse(error, nBlockLine, tszReason);
    arrResult.push_back(key);
  }
  if (bInBlock) return Refuse(error, nBlockLine, L"a key block without its END line");
  if (arrResult.empty()) return Refuse(error, 0, L"no public key");
  arrKeys.swap(arrResult);
  return true;
}

}  // namespace quastor
