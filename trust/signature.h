// ECDSA P-256 signatures and public keys in the forms openssl makes them: a
// signature as the base64 text of its DER ECDSA-Sig-Value (what
// `openssl dgst -sha256 -sign key.pem FILE | base64 -w0` prints), keys as PEM
// blocks of a SubjectPublicKeyInfo (what `openssl ec -pubout` prints). Both
// are read strictly: canonical base64, DER without alternative encodings, one
// kind of key. Anything else is refused.
#pragma once

#include "platform/system.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace quastor {

// A signature as BCrypt takes it: r then s, 32 bytes each, most significant first.
using EcdsaSignature = std::array<BYTE, 64>;

// A P-256 public key's point: X then Y, 32 bytes each, most significant first.
using EcPublicKey = std::array<BYTE, 64>;

// Decodes canonical base64 (RFC 4648, the standard alphabet, padded, no
// white space, unused bits zero). False for anything else, empty text
// included; `arrBytes` is then untouched.
bool DecodeBase64(const char* pText, size_t cchText, std::vector<BYTE>& arrBytes);

// Reads a DER ECDSA-Sig-Value (SEQUENCE of the INTEGERs r and s) into r and s:
// each integer positive, minimally encoded, of at most 32 bytes of value,
// left-padded with zeros; nothing may follow the sequence. False otherwise,
// `signature` untouched.
bool ParseDerSignature(const BYTE* pDer, size_t cbDer, EcdsaSignature& signature);

// The value of "sig": base64 of a DER signature, as above. False for text
// that is not both, `signature` untouched.
bool ParseSignatureText(const std::wstring& strText, EcdsaSignature& signature);

// Reads a DER SubjectPublicKeyInfo of an EC key (id-ecPublicKey) on
// prime256v1 with an uncompressed point. False otherwise, with a short
// English reason.
bool ParseSubjectPublicKeyInfo(const BYTE* pDer, size_t cbDer, EcPublicKey& key, const wchar_t*& tszReason);

// Why a key text was refused: its line (0 for the text as a whole) and a short
// English reason.
struct KeyTextError {
  unsigned nLine = 0;
  const wchar_t* tszReason = L"";
};

// Reads one or more PEM blocks "-----BEGIN PUBLIC KEY-----" ...
// "-----END PUBLIC KEY-----", each a key as ParseSubjectPublicKeyInfo reads
// it. Lines end in LF or CR LF; a UTF-8 byte-order mark at the start, blank
// lines and white space at a line's end are allowed; any other text outside
// the blocks, a block that is not closed, or no block at all refuses the whole
// text. True with every key in order; false with the first fault and no key.
bool ParsePublicKeys(const BYTE* pText, size_t cbText, std::vector<EcPublicKey>& arrKeys, KeyTextError& error);

}  // namespace quastor
