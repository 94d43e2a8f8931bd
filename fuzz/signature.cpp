// The signature and key parsers on random bytes: whatever they accept has
// exactly one form, so encoding what they read gives the input back; a key
// text they accept holds at least one key; nothing is read outside the input.
#include "trust/signature.h"
#include "fuzz_input.h"

#include <string>
#include <vector>

using quastor::fuzz::Fail;

namespace {

// The canonical DER of a signature's r and s.
std::vector<BYTE> DerOf(const quastor::EcdsaSignature& signature) {
  std::vector<BYTE> arrBody;
  for (size_t nPart = 0; nPart < 2; ++nPart) {
    const BYTE* p = signature.data() + 32 * nPart;
    size_t nFirst = 0;
    while (nFirst < 31 && p[nFirst] == 0) ++nFirst;
    std::vector<BYTE> arrValue(p + nFirst, p + 32);
    if (arrValue[0] & 0x80) arrValue.insert(arrValue.begin(), 0);
    arrBody.push_back(0x02);
    arrBody.push_back(static_cast<BYTE>(arrValue.size()));
    arrBody.insert(arrBody.end(), arrValue.begin(), arrValue.end());
  }
  std::vector<BYTE> arrDer = {0x30, static_cast<BYTE>(arrBody.size())};
  arrDer.insert(arrDer.end(), arrBody.begin(), arrBody.end());
  return arrDer;
}

std::string Base64Of(const std::vector<BYTE>& arr) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string str;
  for (size_t i = 0; i < arr.size(); i += 3) {
    unsigned long u = static_cast<unsigned long>(arr[i]) << 16;
    if (i + 1 < arr.size()) u |= static_cast<unsigned long>(arr[i + 1]) << 8;
    if (i + 2 < arr.size()) u |= arr[i + 2];
    str += kDigits[u >> 18 & 63];
    str += kDigits[u >> 12 & 63];
    str += i + 1 < arr.size() ? kDigits[u >> 6 & 63] : '=';
    str += i + 2 < arr.size() ? kDigits[u & 63] : '=';
  }
  return str;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  // The parsers are handed exactly the input's bytes, in a buffer of their size.
  std::vector<BYTE> arrInput(pData, pData + sizeData);
  const char* pText = reinterpret_cast<const char*>(arrInput.data());

  quastor::EcdsaSignature signature;
  if (quastor::ParseDerSignature(arrInput.data(), arrInput.size(), signature) && DerOf(signature) != arrInput)
    Fail("a DER signature was accepted in a form that is not its only one");

  std::vector<BYTE> arrDecoded;
  if (quastor::DecodeBase64(pText, arrInput.size(), arrDecoded) &&
      Base64Of(arrDecoded) != std::string(pText, arrInput.size())) {
    Fail("base64 was accepted in a form that is not its only one");
  }

  std::wstring strText(arrInput.begin(), arrInput.end());
  if (quastor::ParseSignatureText(strText, signature) && Base64Of(DerOf(signature)) != std::string(pText, arrInput.size()))
    Fail("a signature text was accepted in a form that is not its only one");

  std::vector<quastor::EcPublicKey> arrKeys;
  quastor::KeyTextError error;
  bool bKeys = quastor::ParsePublicKeys(arrInput.data(), arrInput.size(), arrKeys, error);
  if (bKeys && arrKeys.empty()) Fail("a key text was accepted without a key");
  if (!bKeys && (!arrKeys.empty() || !error.tszReason || !*error.tszReason)) Fail("a refused key text gave keys or no reason");

  quastor::EcPublicKey key;
  const wchar_t* tszReason = nullptr;
  if (!quastor::ParseSubjectPublicKeyInfo(arrInput.data(), arrInput.size(), key, tszReason) && !tszReason)
    Fail("a refused key gave no reason");
  return 0;
}
