// The optional checks of a run: waiting until the updater that started us
// has exited ("waitpid"), and the digest the download must have ("sha256").
#pragma once

#include "driver/command_line.h"
#include "fsutil/file_hash.h"
#include "logging/logger.h"

#include <string>

namespace quastor {

// How long the run waits for the process of "waitpid" before it goes on.
const DWORD kProcessWaitLimit = 60000;

// The checks a run makes, from the values of their keys.
struct UpdateChecks {
  DWORD dwWaitPid = 0;          // the process to wait for; 0 for none
  bool bHasDigest = false;      // the download must have `digestExpected`
  Sha256Digest digestExpected = {};
};

// A key whose value cannot be used.
struct BadKey {
  const wchar_t* tszKey = nullptr;  // its name; null when every value is good
  std::wstring strValue;            // the value as it was given
};

// Takes the values of "waitpid" (a decimal process id from 1 to 4294967295,
// digits only) and "sha256" (exactly 64 hexadecimal digits, either case). An
// absent key asks for nothing; a key given with an empty or malformed value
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
// that code, or to ERROR_SUCCESS for a digest that differs.
bool CheckFileDigest(Logger& logger, const std::wstring& path, const std::wstring& pathShown,
                     const Sha256Digest& digestExpected, DWORD& dwError);

}  // namespace quastor
