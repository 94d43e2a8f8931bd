// The optional checks of a run: waiting until the updater that started us
// has exited ("waitpid"), the digest the download must have ("sha256"), and,
// while trusted keys are in force, its signature ("sig") and its version.
#pragma once

#include "driver/command_line.h"
#include "trust/file_hash.h"
#include "trust/signature.h"
#include "trust/signature_verify.h"
#include "trust/trusted_keys.h"
#include "logging/logger.h"

#include <string>
#include <vector>

namespace quastor {

// How long the run waits for the process of "waitpid" before it goes on.
const DWORD kProcessWaitLimit = 60000;

// The checks a run makes, from the values of their keys.
struct UpdateChecks {
  DWORD dwWaitPid = 0;          // the process to wait for; 0 for none
  DWORD dwHealthSeconds = 0;    // how long the updated program's first start is watched; 0 for not at all
  bool bHasDigest = false;      // the download must have `digestExpected`
  Sha256Digest digestExpected = {};
  bool bHasSignature = false;   // the download comes with `signature`
  EcdsaSignature signature = {};
};

// A key whose value cannot be used.
struct BadKey {
  const wchar_t* tszKey = nullptr;  // its name; null when every value is good
  std::wstring strValue;            // the value as it was given
};

// Takes the values of "waitpid" (a decimal process id from 1 to 4294967295,
// digits only), "sha256" (exactly 64 hexadecimal digits, either case), "sig"
// (base64 of a DER ECDSA signature, fsutil/signature.h) and "healthcheck"
// (seconds from 1 to 600, digits only, and only together with "autorunpath").
// An absent key asks for nothing; a key given with an empty or malformed value
// is bad. Gives the first bad key, in that order, or one without a name.
BadKey ParseUpdateChecks(const KeyValues& values, UpdateChecks& checks);

// Waits until process `dwPid` has exited, at most `dwLimit` ms, and logs the
// wait: its start, then the exit, no such process, the time-out or why the
// process cannot be waited for. The run goes on in every case.
void WaitForProcessExit(Logger& logger, DWORD dwPid, DWORD dwLimit);

// Hashes the file at `path` and compares the digest with `digestExpected`,
// logging the check under the name `pathShown`. True when they are equal. Otherwise writes the Error
// line (both digests, or the error code when no digest could be computed,
// the library missing included) and returns false with `dwError` set to
// that code, or to ERROR_SUCCESS for a digest that differs. For a file of a
// list, `nLine` and `pathLineNew` name its line before the Error line.
// `pDigestActual`, when given, receives the digest computed.
bool CheckFileDigest(Logger& logger, const std::wstring& path, const std::wstring& pathShown,
                     const Sha256Digest& digestExpected, DWORD& dwError, unsigned nLine = 0,
                     const std::wstring& pathLineNew = std::wstring(), Sha256Digest* pDigestActual = nullptr);

// For a file of a list: the Trace line that names its line and download,
// written before the Error line of a failure of that file. Nothing for
// `nLine` 0 (one file, no list).
void WriteListLine(Logger& logger, unsigned nLine, const std::wstring& pathNewShown);

// The code of the signature Error line for a download without a signature
// while keys are in force.
const DWORD kErrorNoSignature = 1168;  // ERROR_NOT_FOUND

// Logs why no keys are in force: the Trace line that nothing is checked when
// there are none, or the Error line of a key source that is refused, which
// ends the run with exit 8. Keys in force are logged by StartTrustedKeys.
void LogTrustedKeys(Logger& logger, const TrustedKeys& keys);

// Gathers the keys of the installed files `arrInstalled` and of quastor.pub
// beside the program, imports them into `verifier` when there are any, and
// logs them: their count, or LogTrustedKeys' line (with none, only when
// `bSignatureGiven`). True with `bInForce` telling whether keys are in
// force; false when a key source is refused or the keys cannot be imported,
// with `dwError` the code of the Error line written.
bool StartTrustedKeys(Logger& logger, const std::vector<std::wstring>& arrInstalled, bool bSignatureGiven,
                      SignatureVerifier& verifier, bool& bInForce, DWORD& dwError);

// The same for keys the caller gathered (the installed files as the run read
// them, then the key file).
bool StartTrustedKeys(Logger& logger, const TrustedKeys& keys, bool bSignatureGiven, SignatureVerifier& verifier,
                      bool& bInForce, DWORD& dwError);

// Checks that the file at `path` (shown as `pathShown`) is signed by one of
// the verifier's keys: by its SHA-256 `*pDigest` when the caller already has
// it (one hash serves the digest check and this one), otherwise by a hash of
// its own. True when one key matches. Otherwise writes the Error line
// "Invalid updated file signature (8). Error Code : N" and returns false with
// `dwError` set to N: kErrorNoSignature without a signature,
// STATUS_INVALID_SIGNATURE for one that matches no key, or the code of the
// hash or the library that failed. For a file of a list, `nLine` and
// `pathLineNew` name its line before the Error line.
bool CheckFileSignature(Logger& logger, const std::wstring& path, const std::wstring& pathShown,
                        const Sha256Digest* pDigest, const EcdsaSignature* pSignature, SignatureVerifier& verifier,
                        DWORD& dwError, unsigned nLine = 0, const std::wstring& pathLineNew = std::wstring(),
                        const std::vector<unsigned>* pKeys = nullptr);

// What a download, and then its staged copy, must satisfy.
struct DownloadCheck {
  const Sha256Digest* pDigest = nullptr;       // the digest asked for, or null
  SignatureVerifier* pVerifier = nullptr;      // the keys in force, or null when there are none
  const std::vector<unsigned>* pKeys = nullptr;  // with pVerifier: which of its keys may sign this file; null: all
  const EcdsaSignature* pSignature = nullptr;  // the file's signature, or null when none was given
  unsigned nLine = 0;                          // the file's line in a list, named before an Error line; 0 for none
  const std::wstring* pPathLineNew = nullptr;  // the download that line names
};

// Which check a file failed.
enum class CheckFault { None, Digest, Signature, Version };

// Checks the file at `path` against the digest asked for and, while keys are
// in force, its signature, with one hash serving both. True when it passes
// (also when nothing is asked); otherwise the failing check's Error line is
// written and `fault` and `dwError` say which check failed and with what code.
bool CheckDownloadFile(Logger& logger, const std::wstring& path, const std::wstring& pathShown,
                       const DownloadCheck& check, DWORD& dwError, CheckFault& fault);

// The no-downgrade rule: when both the installed file and the update carry a
// version resource, the update's file version may not be lower (equal is a
// re-release). True when the update may go in. Otherwise writes the Error
// line "Invalid updated file version (8). Installed : a.b.c.d, Updated :
// e.f.g.h" and returns false.
bool CheckNoDowngrade(Logger& logger, const std::wstring& pathInstalled, const std::wstring& pathUpdated,
                      unsigned nLine = 0, const std::wstring& pathLineNew = std::wstring());

// The same with the installed file as the run read it (ReadInstalledFile):
// its version is never looked up again by name.
bool CheckNoDowngrade(Logger& logger, const InstalledRead& installed, const std::wstring& pathUpdated,
                      unsigned nLine = 0, const std::wstring& pathLineNew = std::wstring());

}  // namespace quastor
