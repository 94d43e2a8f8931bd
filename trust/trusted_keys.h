// The keys a run trusts, which no caller can supply: those in the resource
// RCDATA "QUASTOR_PUBKEY" of the installed file, when it is a PE image, and
// those in the file "quastor.pub" beside the program. Both hold PEM public
// keys (fsutil/signature.h).
#pragma once

#include "trust/signature.h"
#include "platform/system.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quastor {

// The name of the key resource (type RCDATA).
extern const wchar_t kKeyResourceName[];

// The largest key resource or key file read.
constexpr DWORD kMaxKeyTextBytes = 64u << 10;

// What the key sources gave.
enum class KeyState {
  None,       // neither source exists: nothing is checked
  Keys,       // keys are in force: every download must be signed by one of them
  Malformed,  // a source exists but cannot be read or parsed: every download is refused
};

struct TrustedKeys {
  KeyState state = KeyState::None;
  std::vector<EcPublicKey> arrKeys;    // with Keys: the resource's keys, then the file's
  std::wstring pathSource;             // with Malformed: the source refused
  const wchar_t* tszReason = L"";      // with Malformed: a short English reason
  unsigned nLine = 0;                  // with Malformed: the line of the key text at fault, or 0
  DWORD dwError = ERROR_SUCCESS;       // with Malformed: the system's code, or ERROR_INVALID_DATA for a text fault
};

// What the checks need of an installed file, read through one handle opened
// with the widest sharing: its key resource and its file version.
struct InstalledRead {
  DWORD dwKeyError = ERROR_FILE_NOT_FOUND;  // 0 when `arrKeyText` holds the key resource; else why not (IsNoKeyResource)
  std::vector<BYTE> arrKeyText;             // the key resource's bytes
  bool bHasVersion = false;                 // the file carries fixed version information
  std::uint64_t u64Version = 0;             // with bHasVersion: its file version (fsutil/file_version.h packing)
};

// Reads the key resource and the file version of the file at `path`
// through one handle: 0 when the file was read, with or without either (a
// file that is missing, a folder, a device or no PE image has neither);
// otherwise the code that stopped the read, and `read` says nothing. Another
// process holding the file without sharing reading gives
// ERROR_SHARING_VIOLATION, a byte-range lock ERROR_LOCK_VIOLATION
// (IsInstalledReadInUse); a damaged image ERROR_INVALID_DATA; any other code
// is the system's. Never a "no resource" for a file that could not be read.
DWORD ReadInstalledFile(const std::wstring& path, InstalledRead& read);

// Tests only: called with the path at the start of every ReadInstalledFile;
// a code other than 0 fails that read with it, as a holder or a byte-range
// lock would (Wine ignores such locks for reads). Null (the default) for none.
using InstalledReadHook = DWORD (*)(const wchar_t* tszPath);
void SetInstalledReadHookForTests(InstalledReadHook pfnHook);

// True for the codes of ReadInstalledFile that mean another process has the
// file: reading it again later may succeed.
bool IsInstalledReadInUse(DWORD dwError);

// Adds the keys of an installed file's read (`pathInstalled`, as the log
// names it) to `keys`: nothing without a resource; Malformed for one that
// holds anything but well-formed keys.
void AddInstalledKeys(const InstalledRead& read, const std::wstring& pathInstalled, TrustedKeys& keys);

// Adds the keys of the key file `pathKeyFile` to `keys`: nothing when it is
// absent (or `pathKeyFile` empty); Malformed for one that cannot be read or
// holds anything but well-formed keys.
void AddKeyFile(const std::wstring& pathKeyFile, TrustedKeys& keys);

// Reads the key resource of the PE image at `path` into `arrBytes`: 0 when
// it is there; ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_EXE_FORMAT
// (no PE image) or one of the ERROR_RESOURCE_*_NOT_FOUND codes when there is
// none; another code (ERROR_INVALID_DATA for a damaged image or a resource
// over kMaxKeyTextBytes) when it cannot be read.
DWORD ReadKeyResource(const std::wstring& path, std::vector<BYTE>& arrBytes);

// True for the codes of ReadKeyResource that mean "no such resource".
bool IsNoKeyResource(DWORD dwError);

// Gathers the keys of the resource of `pathInstalled` and of the key file
// `pathKeyFile`. A source that is absent adds nothing; one that exists but
// cannot be read, is damaged or holds anything but well-formed keys makes
// the result Malformed, so the caller fails closed; so does a key file that
// others could change, replace or rename, or any folder above it
// (IsFileKeptFromOthers): it is never read.
TrustedKeys LoadTrustedKeys(const std::wstring& pathInstalled, const std::wstring& pathKeyFile);

// The same for the installed files of an update of several: the keys of
// every one's resource, then the key file's, and Malformed as soon as one
// source is refused.
TrustedKeys LoadTrustedKeys(const std::vector<std::wstring>& arrInstalled, const std::wstring& pathKeyFile);

// The same into `keys`, which starts empty.
void LoadTrustedKeys(const std::vector<std::wstring>& arrInstalled, const std::wstring& pathKeyFile, TrustedKeys& keys);

// The path of "quastor.pub" in the folder of the running program; empty when
// the program's path cannot be had.
std::wstring KeyFileBesideProgram();

}  // namespace quastor
