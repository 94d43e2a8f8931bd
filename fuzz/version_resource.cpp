// The POSIX reader of version resources on random files: whatever the bytes,
// it gives a failure or a root block that lies inside the data it handed out,
// and never reads or writes outside its buffers.
#include "fsutil/file_version.h"
#include "fuzz_input.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

using quastor::fuzz::Fail;

namespace {

using PfnSize = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
using PfnInfo = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
using PfnQuery = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

// The file the input is written to, one per process.
const std::string& ScratchPath() {
  static const std::string strPath = "/tmp/quastor_fuzz_version_" + std::to_string(getpid()) + ".bin";
  return strPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  FILE* pFile = fopen(ScratchPath().c_str(), "wb");
  if (!pFile) return 0;
  if (sizeData) fwrite(pData, 1, sizeData, pFile);
  fclose(pFile);
  std::wstring strPath(ScratchPath().begin(), ScratchPath().end());

  std::uint64_t u64Version = 0x1111, u64Date = 0x2222;
  BOOL bOk = quastor::GetFileVersion(strPath.c_str(), &u64Version, &u64Date);
  BOOL bAny = quastor::GetFileVersion(strPath.c_str(), nullptr, nullptr);
  if (bOk && !bAny) Fail("a version was read from a file said to have none");

  // The three calls directly, with a buffer that may be too small.
  HMODULE hModule = LoadLibraryW(L"version.dll");
  if (!hModule) Fail("version.dll is not there");
  PfnSize pfnSize = reinterpret_cast<PfnSize>(GetProcAddress(hModule, "GetFileVersionInfoSizeW"));
  PfnInfo pfnInfo = reinterpret_cast<PfnInfo>(GetProcAddress(hModule, "GetFileVersionInfoW"));
  PfnQuery pfnQuery = reinterpret_cast<PfnQuery>(GetProcAddress(hModule, "VerQueryValueW"));
  if (!pfnSize || !pfnInfo || !pfnQuery) Fail("a function of version.dll is missing");
  DWORD dwHandle = 0;
  DWORD cbInfo = pfnSize(strPath.c_str(), &dwHandle);
  if (cbInfo > 0 && cbInfo < (64u << 20)) {
    DWORD cbBuffer = sizeData ? static_cast<DWORD>(pData[sizeData - 1]) % (cbInfo + 1) : cbInfo;
    for (DWORD cb : {cbInfo, cbBuffer}) {
      // Exactly sized: the reader may write only into these bytes.
      std::unique_ptr<unsigned char[]> buffer(new unsigned char[cb ? cb : 1]);
      if (!pfnInfo(strPath.c_str(), dwHandle, cb, cb ? buffer.get() : nullptr)) continue;
      void* pValue = nullptr;
      UINT cbValue = 0;
      if (pfnQuery(buffer.get(), L"\\", &pValue, &cbValue) && pValue) {
        unsigned char* p = static_cast<unsigned char*>(pValue);
        if (p < buffer.get() || p + cbValue > buffer.get() + cb) Fail("the root block lies outside the data");
        volatile unsigned char bSum = 0;
        for (UINT i = 0; i < cbValue; ++i) bSum ^= p[i];  // every byte of it is readable
      }
      pfnQuery(buffer.get(), L"\\StringFileInfo\\040904b0\\FileVersion", &pValue, &cbValue);
    }
  }
  FreeLibrary(hModule);
  return 0;
}
