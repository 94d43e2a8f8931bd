// Owners of what the system hands out: handles, find handles, network
// enumerations, modules and global buffers. Each owner releases its value
// when it goes, can be moved but never copied, and releases without changing
// the last-error code, so a failure can be reported after the cleanup.
#pragma once

#include "platform/system.h"

namespace quastor {

// How each kind is told apart from "none" and released.
struct KernelHandleTraits {
  typedef HANDLE Type;
  static Type None() { return INVALID_HANDLE_VALUE; }
  static bool IsSet(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool Release(Type h) { return CloseHandle(h) != FALSE; }
};
struct FindHandleTraits {
  typedef HANDLE Type;
  static Type None() { return INVALID_HANDLE_VALUE; }
  static bool IsSet(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool Release(Type h) { return FindClose(h) != FALSE; }
};
struct NetworkEnumTraits {
  typedef HANDLE Type;
  static Type None() { return nullptr; }
  static bool IsSet(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool Release(Type h) { return WNetCloseEnum(h) == NO_ERROR; }
};
struct ModuleTraits {
  typedef HMODULE Type;
  static Type None() { return nullptr; }
  static bool IsSet(Type h) { return h != nullptr; }
  static bool Release(Type h) { return FreeLibrary(h) != FALSE; }
};
struct GlobalMemoryTraits {
  typedef HGLOBAL Type;
  static Type None() { return nullptr; }
  static bool IsSet(Type h) { return h != nullptr; }
  static bool Release(Type h) { return GlobalFree(h) == nullptr; }
};

// Owns one value of a kind: releases it when destroyed, reset or assigned
// over. Move-only, so no value is ever released twice.
template <typename Traits>
class Owned {
 public:
  typedef typename Traits::Type Type;

  Owned() : value(Traits::None()) {}
  // Takes `v` over; a "none" value (such as INVALID_HANDLE_VALUE for a
  // handle) leaves the owner empty.
  explicit Owned(Type v) : value(v) {}
  ~Owned() { Close(); }
  Owned(Owned&& other) noexcept : value(other.Detach()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  Type Get() const { return value; }
  bool IsSet() const { return Traits::IsSet(value); }
  explicit operator bool() const { return IsSet(); }

  // Releases what is owned and becomes empty; the last-error code stays as it
  // was. True when nothing was owned or the release succeeded.
  bool Close() {
    if (!Traits::IsSet(value)) return true;
    Type v = value;
    value = Traits::None();
    DWORD dwError = GetLastError();
    bool bReleased = Traits::Release(v);
    SetLastError(dwError);
    return bReleased;
  }

  // Releases what is owned (keeping the last-error code) and takes `v` over.
  void Reset(Type v = Traits::None()) {
    Close();
    value = v;
  }

  // Gives the value up without releasing it.
  Type Detach() {
    Type v = value;
    value = Traits::None();
    return v;
  }

 private:
  Type value;  // what is owned, or the kind's "none"
};

typedef Owned<KernelHandleTraits> OwnedHandle;        // files and processes: CloseHandle
typedef Owned<FindHandleTraits> OwnedFindHandle;      // directory searches: FindClose
typedef Owned<NetworkEnumTraits> OwnedNetworkEnum;    // network enumerations: WNetCloseEnum
typedef Owned<ModuleTraits> OwnedModule;              // loaded libraries: FreeLibrary
typedef Owned<GlobalMemoryTraits> OwnedGlobalMemory;  // global heap blocks: GlobalFree

}  // namespace quastor
