// The keys a run trusts, which no caller can supply: those in the resource
// RCDATA "QUASTOR_PUBKEY" of the installed file, when it is a PE image, and
// those in the file "quastor.pub" beside the program. Both hold PEM public
// keys (fsutil/signature.h).
#pragma once

#include "trust/signature.h"
#include "platform/system.h"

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
// the result Malformed, so the caller fails closed.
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
