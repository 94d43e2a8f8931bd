// Windows Networking and the global heap on POSIX.
#include "platform/posix/posix_internal.h"

#include <cstdlib>

using namespace quastor::posix;

DWORD WNetOpenEnumW(DWORD dwScope, DWORD dwType, DWORD dwUsage, LPNETRESOURCEW lpNetResource, HANDLE* lphEnum) {
  return ERROR_NO_NETWORK;
}
DWORD WNetEnumResourceW(HANDLE hEnum, LPDWORD lpcCount, LPVOID lpBuffer, LPDWORD lpBufferSize) {
  return ERROR_INVALID_HANDLE;
}
DWORD WNetCloseEnum(HANDLE hEnum) { return ERROR_INVALID_HANDLE; }

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  void* p = (uFlags & GMEM_ZEROINIT) ? calloc(1, dwBytes ? dwBytes : 1) : malloc(dwBytes ? dwBytes : 1);
  return p ? p : FailWithCode<HGLOBAL>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
  free(hMem);
  return nullptr;
}
