// The network path conversion over a random list of connections delivered in
// random chunks, with failures of the enumeration: the output is always
// terminated inside its capacity, every enumeration opened is closed, every
// buffer allocated is freed, and the enumeration is never repeated without end.
// The networking calls are this file's own (linked ahead of the platform's).
#include "fsutil/network_path.h"
#include "fuzz_input.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using quastor::fuzz::Fail;
using quastor::fuzz::FuzzInput;

namespace {

struct Connection {
  bool bHasLocal;          // a drive is connected
  std::wstring strLocal;   // the drive, such as Z:
  std::wstring strRemote;  // \\host\share
};

// What the enumeration delivers for one input.
struct Network {
  bool bOpenFails = false;             // WNetOpenEnumW fails
  int nFailAtCall = -1;                // this call answers ERROR_MORE_DATA (-1: none)
  std::vector<Connection> arrConnections;
  std::vector<uint8_t> arrChunks;      // records per call
  size_t nDelivered = 0;               // records handed out so far
  int nCalls = 0;                      // enumeration calls made
  int nOpen = 0;                       // enumerations open
  int nAllocations = 0;                // global blocks not yet freed
};

Network* pNetwork = nullptr;
int nEnumHandle = 0;

}  // namespace

DWORD WNetOpenEnumW(DWORD dwScope, DWORD dwType, DWORD dwUsage, LPNETRESOURCEW lpNetResource, HANDLE* lphEnum) {
  if (pNetwork->bOpenFails) return ERROR_NO_NETWORK;
  ++pNetwork->nOpen;
  *lphEnum = &nEnumHandle;
  return NO_ERROR;
}

DWORD WNetEnumResourceW(HANDLE hEnum, LPDWORD lpcCount, LPVOID lpBuffer, LPDWORD lpBufferSize) {
  Network& net = *pNetwork;
  if (hEnum != &nEnumHandle || net.nOpen != 1) Fail("enumeration used while not open");
  if (++net.nCalls > static_cast<int>(net.arrConnections.size()) + 16) Fail("the enumeration is repeated without end");
  if (*lpBufferSize > 16384) Fail("a buffer size larger than the buffer was passed");
  if (net.nCalls - 1 == net.nFailAtCall) {
    *lpBufferSize = 20000;  // as the platform does when not even one record fits
    return ERROR_MORE_DATA;
  }
  if (net.nDelivered >= net.arrConnections.size()) return ERROR_NO_MORE_ITEMS;
  size_t nChunk = net.arrChunks.empty() ? 1 : 1 + net.arrChunks[net.nCalls % net.arrChunks.size()] % 4;
  if (*lpcCount != 0xFFFFFFFF && nChunk > *lpcCount) nChunk = *lpcCount;
  if (nChunk == 0) nChunk = 1;
  if (nChunk > net.arrConnections.size() - net.nDelivered) nChunk = net.arrConnections.size() - net.nDelivered;
  // Records at the start of the buffer, their strings behind them.
  NETRESOURCEW* arrRecords = static_cast<NETRESOURCEW*>(lpBuffer);
  wchar_t* pText = reinterpret_cast<wchar_t*>(arrRecords + nChunk);
  for (size_t i = 0; i < nChunk; ++i) {
    const Connection& c = net.arrConnections[net.nDelivered + i];
    memset(&arrRecords[i], 0, sizeof arrRecords[i]);
    arrRecords[i].dwScope = RESOURCE_CONNECTED;
    if (c.bHasLocal) {
      arrRecords[i].lpLocalName = pText;
      wmemcpy(pText, c.strLocal.c_str(), c.strLocal.size() + 1);
      pText += c.strLocal.size() + 1;
    }
    arrRecords[i].lpRemoteName = pText;
    wmemcpy(pText, c.strRemote.c_str(), c.strRemote.size() + 1);
    pText += c.strRemote.size() + 1;
  }
  net.nDelivered += nChunk;
  *lpcCount = static_cast<DWORD>(nChunk);
  return NO_ERROR;
}

DWORD WNetCloseEnum(HANDLE hEnum) {
  if (hEnum != &nEnumHandle || pNetwork->nOpen != 1) Fail("closed an enumeration that is not open");
  --pNetwork->nOpen;
  return NO_ERROR;
}

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  ++pNetwork->nAllocations;
  return calloc(1, dwBytes ? dwBytes : 1);
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
  if (hMem) --pNetwork->nAllocations;
  free(hMem);
  return nullptr;
}

namespace {

bool IsSep(wchar_t ch) { return ch == L'\\' || ch == L'/'; }

wchar_t FoldAsciiCase(wchar_t ch) { return ch >= L'a' && ch <= L'z' ? static_cast<wchar_t>(ch - 32) : ch; }

bool StartsWithIgnoringCase(const std::wstring& strPath, const std::wstring& strPrefix) {
  if (strPrefix.size() > strPath.size()) return false;
  for (size_t i = 0; i < strPrefix.size(); ++i)
    if (FoldAsciiCase(strPath[i]) != FoldAsciiCase(strPrefix[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  FuzzInput input(pData, sizeData);
  Network net;
  pNetwork = &net;
  uint8_t bFlags = input.Byte();
  net.bOpenFails = (bFlags & 0x07) == 0x07;
  net.nFailAtCall = (bFlags & 0x18) == 0x18 ? (bFlags >> 5) : -1;
  DWORD cchLocal = input.Word() % 600;
  std::wstring strPath = input.TextUntil('\n');
  while (!input.Empty() && net.arrConnections.size() < 8) {
    Connection c;
    std::wstring strLine = input.TextUntil('\n');
    size_t nBar = strLine.find(L'|');
    c.bHasLocal = nBar != std::wstring::npos && nBar > 0;  // a drive always has a name
    c.strLocal = c.bHasLocal ? strLine.substr(0, nBar).substr(0, 200) : std::wstring();
    c.strRemote = (nBar != std::wstring::npos ? strLine.substr(nBar + 1) : strLine).substr(0, 300);
    net.arrChunks.push_back(input.Byte());
    if (c.strRemote.empty()) continue;  // a connection always names its share
    net.arrConnections.push_back(c);
  }

  std::unique_ptr<wchar_t[]> path(new wchar_t[strPath.size() + 1]);
  wmemcpy(path.get(), strPath.c_str(), strPath.size() + 1);
  std::unique_ptr<wchar_t[]> local(new wchar_t[cchLocal]);
  wmemset(local.get(), L'#', cchLocal);
  BOOL bResult = quastor::ConvertUNCPathToLocal(path.get(), local.get(), cchLocal);

  if (net.nOpen != 0) Fail("an enumeration was left open");
  if (net.nAllocations != 0) Fail("an enumeration buffer was not freed");
  bool bUntouched = true;
  for (DWORD i = 0; i < cchLocal; ++i)
    if (local[i] != L'#') bUntouched = false;
  std::wstring strOut;
  if (!bUntouched) {
    size_t n = 0;
    while (n < cchLocal && local[n] != 0) ++n;
    if (n == cchLocal) Fail("output not terminated inside its capacity");
    strOut.assign(local.get(), n);
  }

  bool bUNC = strPath.size() >= 2 && IsSep(strPath[0]) && strPath[1] == strPath[0];
  if (!bUNC) {
    if (bResult) Fail("TRUE for a path that is no network path");
    if (cchLocal > 0 && strOut != (strPath.size() < cchLocal ? strPath : std::wstring()))
      Fail("a local path was not copied whole or emptied");
    return 0;
  }
  if (!bResult) return 0;
  // The first connection delivered that serves the path decides.
  const Connection* pServing = nullptr;
  for (const Connection& c : net.arrConnections) {
    if (StartsWithIgnoringCase(strPath, c.strRemote)) {
      pServing = &c;
      break;
    }
  }
  if (net.nFailAtCall >= 0) return 0;  // a failed call: the fallback or FALSE, both allowed
  // Where a connection serves the path, what follows its drive is the
  // library's own choice; only the fallback from the host part is fixed.
  if (!pServing) {
    size_t n = 2;
    while (n < strPath.size() && !IsSep(strPath[n])) ++n;
    std::wstring strHost = strPath.substr(2, n - 2), strSub = strPath.substr(n + 1);
    std::wstring strExpected = strHost + ((strHost == L"." || strHost == L"..") ? L"\\" : L":\\") + strSub;
    if (cchLocal > 0 && strOut != (strExpected.size() < cchLocal ? strExpected : std::wstring()))
      Fail("the fallback from the host part differs");
  }
  return 0;
}
