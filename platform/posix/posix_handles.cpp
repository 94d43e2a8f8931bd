// The registry of live handles: every HANDLE a stand-in gives out is a heap
// object listed here until it is released, so a closed or made-up handle is
// refused without being read.
#include "platform/posix/posix_internal.h"

#include <mutex>
#include <unordered_set>

namespace quastor {
namespace posix {

namespace {

std::mutex g_handlesLock;                      // guards g_liveHandles
std::unordered_set<PosixHandle*> g_liveHandles;  // every handle not yet released

}  // namespace

HANDLE NewHandle(PosixHandle* pHandle) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  g_liveHandles.insert(pHandle);
  return static_cast<HANDLE>(pHandle);
}

PosixHandle* FindHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  std::lock_guard<std::mutex> lock(g_handlesLock);
  auto it = g_liveHandles.find(static_cast<PosixHandle*>(h));
  return it == g_liveHandles.end() ? nullptr : *it;
}

PosixHandle* LookupHandle(HANDLE h, HandleKind kind) {
  PosixHandle* p = FindHandle(h);
  if (!p || p->kind != kind) return FailWithCode<PosixHandle*>(nullptr, ERROR_INVALID_HANDLE);
  return p;
}

bool ReleaseHandle(HANDLE h, HandleKind kind) {
  PosixHandle* p = LookupHandle(h, kind);
  if (!p) return false;
  {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    g_liveHandles.erase(p);
  }
  if (p->fd >= 0) sys::close(p->fd);
  if (p->pDir) sys::closedir(p->pDir);
  delete p;
  return true;
}

}  // namespace posix
}  // namespace quastor
