// The key resource reader on random files: whatever the bytes, it gives the
// resource's bytes (within the limit) or a code, never reads or writes
// outside its buffers, and the keys it leads to are in force only when a
// resource with well-formed keys was there.
#include "trust/trusted_keys.h"
#include "fuzz_input.h"

#include <cstdio>
#include <string>
#include <unistd.h>

using quastor::fuzz::Fail;

namespace {

// The file the input is written to, one per process.
const std::string& ScratchPath() {
  static const std::string strPath = "/tmp/quastor_fuzz_key_resource_" + std::to_string(getpid()) + ".exe";
  return strPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  FILE* pFile = fopen(ScratchPath().c_str(), "wb");
  if (!pFile) return 0;
  if (sizeData) fwrite(pData, 1, sizeData, pFile);
  fclose(pFile);
  std::wstring strPath(ScratchPath().begin(), ScratchPath().end());

  std::vector<BYTE> arrBytes;
  DWORD dwError = quastor::ReadKeyResource(strPath, arrBytes);
  if (dwError == 0 && (arrBytes.empty() || arrBytes.size() > quastor::kMaxKeyTextBytes || arrBytes.size() > sizeData))
    Fail("a key resource of an impossible size");
  if (dwError != 0 && !arrBytes.empty()) Fail("a failed read gave bytes");

  quastor::TrustedKeys keys = quastor::LoadTrustedKeys(strPath, L"");
  switch (keys.state) {
    case quastor::KeyState::None:
      if (!quastor::IsNoKeyResource(dwError)) Fail("a resource that is there or damaged was taken for none");
      break;
    case quastor::KeyState::Keys:
      if (dwError != 0 || keys.arrKeys.empty()) Fail("keys in force without a resource");
      break;
    case quastor::KeyState::Malformed:
      if (quastor::IsNoKeyResource(dwError) || !keys.arrKeys.empty()) Fail("no resource, yet refused");
      break;
  }
  return 0;
}
