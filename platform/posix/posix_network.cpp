// Windows Networking and the global heap on POSIX. The enumeration of disk
// connections delivers a list that is empty unless a test fills it.
#include "platform/posix/posix_internal.h"

#include "platform/posix/network_test_hooks.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

using namespace quastor::posix;

namespace {

struct Connection {
  bool bHasLocalName = false;  // a drive is assigned
  std::wstring strLocalName;   // that drive
  std::wstring strRemoteName;  // the connected share
};

std::mutex mutexConnections;                // guards arrConnections
std::vector<Connection> arrConnections;     // what the enumeration delivers, in order

// Bytes a record and its texts take in the caller's buffer.
size_t RecordSize(const Connection& st) {
  size_t cb = sizeof(NETRESOURCEW) + (st.strRemoteName.size() + 1) * sizeof(wchar_t);
  if (st.bHasLocalName) cb += (st.strLocalName.size() + 1) * sizeof(wchar_t);
  return cb;
}

}  // namespace

namespace quastor {
namespace posix_test {

void SetConnectedDrives(const std::vector<ConnectedDrive>& arrDrives) {
  std::vector<Connection> arrNew;
  for (const ConnectedDrive& st : arrDrives) {
    Connection stConnection;
    stConnection.bHasLocalName = st.tszLocalName != nullptr;
    if (st.tszLocalName) stConnection.strLocalName = st.tszLocalName;
    if (st.tszRemoteName) stConnection.strRemoteName = st.tszRemoteName;
    arrNew.push_back(stConnection);
  }
  std::lock_guard<std::mutex> lock(mutexConnections);
  arrConnections.swap(arrNew);
}

void ClearConnectedDrives() {
  std::lock_guard<std::mutex> lock(mutexConnections);
  arrConnections.clear();
}

}  // namespace posix_test
}  // namespace quastor

DWORD WNetOpenEnumW(DWORD dwScope, DWORD dwType, DWORD dwUsage, LPNETRESOURCEW lpNetResource, HANDLE* lphEnum) {
  if (!lphEnum) return FailWithCode<DWORD>(ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER);
  if (dwScope != RESOURCE_CONNECTED) return FailWithCode<DWORD>(ERROR_NO_NETWORK, ERROR_NO_NETWORK);
  if (dwType != RESOURCETYPE_DISK && dwType != RESOURCETYPE_ANY) {
    return FailWithCode<DWORD>(ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER);
  }
  *lphEnum = NewHandle(new PosixHandle(HandleKind::NetworkEnum));
  return NO_ERROR;
}

// Records fill the buffer from its start, their texts from its end. When not
// even the next record fits, the size it needs goes to *lpBufferSize.
DWORD WNetEnumResourceW(HANDLE hEnum, LPDWORD lpcCount, LPVOID lpBuffer, LPDWORD lpBufferSize) {
  PosixHandle* pHandle = LookupHandle(hEnum, HandleKind::NetworkEnum);
  if (!pHandle) return ERROR_INVALID_HANDLE;
  if (!lpcCount || !lpBuffer || !lpBufferSize) {
    return FailWithCode<DWORD>(ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER);
  }
  std::lock_guard<std::mutex> lock(mutexConnections);
  if (pHandle->nNextEntry >= arrConnections.size()) return FailWithCode<DWORD>(ERROR_NO_MORE_ITEMS, ERROR_NO_MORE_ITEMS);

  unsigned char* pStart = static_cast<unsigned char*>(lpBuffer);
  size_t cbBuffer = *lpBufferSize;
  cbBuffer -= cbBuffer % sizeof(wchar_t);
  size_t cbRecords = 0;      // bytes used at the start
  size_t cbTexts = 0;        // bytes used at the end
  DWORD cDelivered = 0;
  NETRESOURCEW* pRecords = static_cast<NETRESOURCEW*>(lpBuffer);
  while (cDelivered < *lpcCount && pHandle->nNextEntry < arrConnections.size()) {
    const Connection& st = arrConnections[pHandle->nNextEntry];
    size_t cbNeeded = RecordSize(st);
    if (cbRecords + cbTexts + cbNeeded > cbBuffer) {
      if (cDelivered == 0) {
        *lpBufferSize = static_cast<DWORD>(cbNeeded);
        return FailWithCode<DWORD>(ERROR_MORE_DATA, ERROR_MORE_DATA);
      }
      break;
    }
    NETRESOURCEW stRecord;
    std::memset(&stRecord, 0, sizeof(stRecord));
    stRecord.dwScope = RESOURCE_CONNECTED;
    stRecord.dwType = RESOURCETYPE_DISK;
    cbTexts += (st.strRemoteName.size() + 1) * sizeof(wchar_t);
    stRecord.lpRemoteName = reinterpret_cast<LPWSTR>(pStart + cbBuffer - cbTexts);
    std::memcpy(stRecord.lpRemoteName, st.strRemoteName.c_str(), (st.strRemoteName.size() + 1) * sizeof(wchar_t));
    if (st.bHasLocalName) {
      cbTexts += (st.strLocalName.size() + 1) * sizeof(wchar_t);
      stRecord.lpLocalName = reinterpret_cast<LPWSTR>(pStart + cbBuffer - cbTexts);
      std::memcpy(stRecord.lpLocalName, st.strLocalName.c_str(), (st.strLocalName.size() + 1) * sizeof(wchar_t));
    }
    pRecords[cDelivered] = stRecord;
    cbRecords += sizeof(NETRESOURCEW);
    ++cDelivered;
    ++pHandle->nNextEntry;
  }
  *lpcCount = cDelivered;
  return NO_ERROR;
}

DWORD WNetCloseEnum(HANDLE hEnum) {
  return ReleaseHandle(hEnum, HandleKind::NetworkEnum) ? static_cast<DWORD>(NO_ERROR) : static_cast<DWORD>(ERROR_INVALID_HANDLE);
}

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  void* p = (uFlags & GMEM_ZEROINIT) ? calloc(1, dwBytes ? dwBytes : 1) : malloc(dwBytes ? dwBytes : 1);
  return p ? p : FailWithCode<HGLOBAL>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
  free(hMem);
  return nullptr;
}
