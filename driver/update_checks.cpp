/*
 * Turns the optional check keys of a run into typed values and carries out the checks: the wait
 * for a process, the digest, the signature and the version comparison. ParseUpdateChecks only
 * reads text; the others act on files, keys or a process and log what they find. StartTrustedKeys
 * has to fill a verifier before CheckFileSignature can use it, and CheckDownloadFile chains the
 * digest and signature checks over one hash. A failing file check writes the list line first, then
 * its Error line, and hands its code back through `dwError`. Where a status is current, waiting
 * and hashing also report their progress to it.
 */
#include "driver/update_checks.h"

#include "driver/run_status.h"
#include "fsutil/file_version.h"
#include "platform/owned_handle.h"

#include <algorithm>

namespace quastor {

namespace {

// A decimal number from 1 to 4294967295, digits only: a process id, or seconds.
bool ParseProcessId(const std::wstring& strText, DWORD& dwPid) {
  if (strText.empty()) return false;
  unsigned long long u64 = 0;
  for (wchar_t ch : strText) {
    if (ch < L'0' || ch > L'9') return false;
    u64 = u64 * 10 + static_cast<unsigned>(ch - L'0');
    // Tested after each digit, so `u64` is at most 4294967295 before the next multiplication and
    // cannot overflow, however long the text is. "4294967296" is refused at its tenth digit;
    // leading zeros are harmless, so "007" gives 7.
    if (u64 > 0xFFFFFFFFull) return false;
  }
  // Zero is refused because a `dwWaitPid` or `dwHealthSeconds` of 0 already means that nothing was
  // asked for.
  if (u64 == 0) return false;
  dwPid = static_cast<DWORD>(u64);
  return true;
}

}  // namespace

// Stops at the first bad key, so `checks` may then hold the values of the keys before it; use it
// only when the returned name is null.
BadKey ParseUpdateChecks(const KeyValues& values, UpdateChecks& checks) {
  BadKey bad;
  if (values.bWaitPidGiven && !ParseProcessId(values.strWaitPid, checks.dwWaitPid)) {
    bad.tszKey = L"waitpid";
    bad.strValue = values.strWaitPid;
    return bad;
  }
  if (values.bSha256Given) {
    if (!ParseSha256Text(values.strSha256, checks.digestExpected)) {
      bad.tszKey = L"sha256";
      bad.strValue = values.strSha256;
      return bad;
    }
    checks.bHasDigest = true;
  }
  if (values.bSigGiven) {
    if (!ParseSignatureText(values.strSig, checks.signature)) {
      bad.tszKey = L"sig";
      bad.strValue = values.strSig;
      return bad;
    }
    checks.bHasSignature = true;
  }
  if (values.bHealthCheckGiven) {
    DWORD dwSeconds = 0;
    // The same digits-only parser serves for seconds: it refuses "0", and the second test refuses
    // "601". The result goes into a local first, so a refused number never reaches `checks`.
    if (!ParseProcessId(values.strHealthCheck, dwSeconds) || dwSeconds > 600 || values.pathAutoRun.empty()) {
      bad.tszKey = L"healthcheck";
      bad.strValue = values.strHealthCheck;
      return bad;
    }
    checks.dwHealthSeconds = dwSeconds;
  }
  return bad;
}

void WaitForProcessExit(Logger& logger, DWORD dwPid, DWORD dwLimit) {
  logger.Write(LogLevel::Trace, L"프로세스 종료 대기 : %u", dwPid);
  // From here on the open handle, not the id, names the process, so an id given out again later
  // cannot mislead the wait.
  OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, dwPid));
  if (!process) {
    DWORD dwError = GetLastError();
    // OpenProcess gives this code for an id that no process has, which is the usual case when the
    // process ended before this run got here.
    if (dwError == ERROR_INVALID_PARAMETER) {
      logger.Write(LogLevel::Trace, L"실행 중인 프로세스 없음. 대기 생략...");
    } else {
      logger.Write(LogLevel::Trace, L"프로세스 대기 실패. 계속 진행... Error Code : %d", static_cast<int>(dwError));
    }
    return;
  }
  DWORD dwResult;
  if (CurrentStatus()) {
    // In pieces of at most 100 ms, so that the status counts the seconds
    // down and a write it skipped is soon tried again.
    const ULONGLONG u64End = GetTickCount64() + dwLimit;
    for (;;) {
      ULONGLONG u64Now = GetTickCount64();
      // Clamped to 0, because the unsigned subtraction would wrap to a huge wait once the end has
      // passed.
      DWORD dwLeft = u64Now >= u64End ? 0 : static_cast<DWORD>(u64End - u64Now);
      // Rounded up, so 1 ms left still shows as 1 second and 0 appears only when the time is used
      // up.
      ReportSecondsLeft((dwLeft + 999) / 1000);
      DWORD dwPiece = std::min<DWORD>(dwLeft, 100);
      dwResult = WaitForSingleObject(process.Get(), dwPiece);
      // A piece equal to the time left was the last one. With 250 ms left the pieces are about
      // 100, 100 and 50; with nothing left, one wait of 0 ms still looks whether the process has
      // exited.
      if (dwResult != WAIT_TIMEOUT || dwLeft == dwPiece) break;
    }
  } else {
    dwResult = WaitForSingleObject(process.Get(), dwLimit);
  }
  // Read before the handle is closed, since closing it could replace the code; it is used only
  // when the wait itself failed.
  DWORD dwError = GetLastError();
  process.Close();
  if (dwResult == WAIT_OBJECT_0) {
    logger.Write(LogLevel::Trace, L"프로세스 종료 완료!");
  } else if (dwResult == WAIT_TIMEOUT) {
    logger.Write(LogLevel::Trace, L"프로세스 종료 대기 시간 초과. 계속 진행...");
  } else {
    logger.Write(LogLevel::Trace, L"프로세스 대기 실패. 계속 진행... Error Code : %d", static_cast<int>(dwError));
  }
}

namespace {

// HashFileSha256, with the bytes read told to the status.
BOOL HashFileReporting(const std::wstring& path, Sha256Digest& digest) {
  if (!CurrentStatus()) return HashFileSha256(path.c_str(), digest);
  ReportPassBegin();
  BOOL bHashed = HashFileSha256(path.c_str(), digest, ReportPassProgress);
  // Kept across ReportPassEnd and set again, because callers read GetLastError after a FALSE from
  // here.
  DWORD dwError = GetLastError();
  ReportPassEnd(bHashed != FALSE);
  SetLastError(dwError);
  return bHashed;
}

}  // namespace

void WriteListLine(Logger& logger, unsigned nLine, const std::wstring& pathNewShown) {
  if (nLine != 0) logger.Write(LogLevel::Trace, L"목록 %d번째 줄 : \"%s\"", static_cast<int>(nLine), pathNewShown.c_str());
}

bool CheckFileDigest(Logger& logger, const std::wstring& path, const std::wstring& pathShown,
                     const Sha256Digest& digestExpected, DWORD& dwError, unsigned nLine,
                     const std::wstring& pathLineNew, Sha256Digest* pDigestActual) {
  logger.Write(LogLevel::Trace, L"파일 해시 확인 : \"%s\"", pathShown.c_str());
  Sha256Digest digestActual;
  if (!HashFileReporting(path, digestActual)) {
    dwError = GetLastError();
    WriteListLine(logger, nLine, pathLineNew);
    logger.Write(LogLevel::Error, L"Invalid updated file hash (8). Error Code : %d", static_cast<int>(dwError));
    return false;
  }
  // Handed out before the comparison, so the caller gets the computed digest of a file that
  // differs too.
  if (pDigestActual) *pDigestActual = digestActual;
  if (digestActual != digestExpected) {
    dwError = ERROR_SUCCESS;
    WriteListLine(logger, nLine, pathLineNew);
    logger.Write(LogLevel::Error, L"Invalid updated file hash (8). Expected : %s, Actual : %s",
                 Sha256Text(digestExpected).c_str(), Sha256Text(digestActual).c_str());
    return false;
  }
  logger.Write(LogLevel::Trace, L"파일 해시 확인 완료!");
  return true;
}

void LogTrustedKeys(Logger& logger, const TrustedKeys& keys) {
  switch (keys.state) {
    case KeyState::None:
      logger.Write(LogLevel::Trace, L"서명 키 없음. 서명 확인 생략...");
      break;
    case KeyState::Keys:
      break;
    case KeyState::Malformed:
      logger.Write(LogLevel::Error, L"Invalid updated file signature (8). Key source : \"%s\", Line : %d, %s. Error Code : %d",
                   keys.pathSource.c_str(), static_cast<int>(keys.nLine), keys.tszReason,
                   static_cast<int>(keys.dwError));
      break;
  }
}

bool StartTrustedKeys(Logger& logger, const std::vector<std::wstring>& arrInstalled, bool bSignatureGiven,
                      SignatureVerifier& verifier, bool& bInForce, DWORD& dwError) {
  TrustedKeys keys;
  LoadTrustedKeys(arrInstalled, KeyFileBesideProgram(), keys);
  return StartTrustedKeys(logger, keys, bSignatureGiven, verifier, bInForce, dwError);
}

bool StartTrustedKeys(Logger& logger, const TrustedKeys& keys, bool bSignatureGiven, SignatureVerifier& verifier,
                      bool& bInForce, DWORD& dwError) {
  // Cleared first, so that a failure never leaves the caller believing that keys are in force.
  bInForce = false;
  if (keys.state == KeyState::Keys) {
    if (!verifier.Start(keys.arrKeys)) {
      dwError = GetLastError();
      logger.Write(LogLevel::Error, L"Invalid updated file signature (8). Error Code : %d", static_cast<int>(dwError));
      return false;
    }
    logger.Write(LogLevel::Trace, L"서명 키 : %d개", static_cast<int>(verifier.KeyCount()));
    bInForce = true;
    return true;
  }
  // With no key, said once where the caller gave a signature that nothing checks.
  if (keys.state == KeyState::Malformed || bSignatureGiven) LogTrustedKeys(logger, keys);
  dwError = keys.dwError;
  // A refused key source yields false and not "no keys"; otherwise a damaged key file would switch
  // the signature check off.
  return keys.state == KeyState::None;
}

bool CheckFileSignature(Logger& logger, const std::wstring& path, const std::wstring& pathShown,
                        const Sha256Digest* pDigest, const EcdsaSignature* pSignature, SignatureVerifier& verifier,
                        DWORD& dwError, unsigned nLine, const std::wstring& pathLineNew,
                        const std::vector<unsigned>* pKeys) {
  logger.Write(LogLevel::Trace, L"파일 서명 확인 : \"%s\"", pathShown.c_str());
  Sha256Digest digest;
  bool bValid = false;
  // Each branch but the last sets `dwError` and falls through to the shared Error line. The
  // missing signature is tested first, which spares hashing the file, and the file is hashed here
  // only when the caller brought no digest.
  if (!pSignature) {
    dwError = kErrorNoSignature;
  } else if (!pDigest && !HashFileReporting(path, digest)) {
    dwError = GetLastError();
  } else if (!verifier.Verify(pDigest ? *pDigest : digest, *pSignature, bValid, pKeys)) {
    dwError = GetLastError();
  } else if (!bValid) {
    // Verify itself succeeded, but no permitted key matched. As an NTSTATUS error this code has
    // its top bit set, so the log's %d shows it as a negative number.
    dwError = static_cast<DWORD>(STATUS_INVALID_SIGNATURE);
  } else {
    logger.Write(LogLevel::Trace, L"파일 서명 확인 완료!");
    return true;
  }
  WriteListLine(logger, nLine, pathLineNew);
  logger.Write(LogLevel::Error, L"Invalid updated file signature (8). Error Code : %d", static_cast<int>(dwError));
  return false;
}

bool CheckDownloadFile(Logger& logger, const std::wstring& path, const std::wstring& pathShown,
                       const DownloadCheck& check, DWORD& dwError, CheckFault& fault) {
  // A named local, because `pathLineNew` is a reference that must stay valid through both checks.
  const std::wstring strNone;
  const std::wstring& pathLineNew = check.pPathLineNew ? *check.pPathLineNew : strNone;
  Sha256Digest digest;
  if (check.pDigest &&
      !CheckFileDigest(logger, path, pathShown, *check.pDigest, dwError, check.nLine, pathLineNew, &digest)) {
    fault = CheckFault::Digest;
    return false;
  }
  // `digest` is filled only when a digest was asked for; without one, null is passed and
  // CheckFileSignature hashes the file itself. On success `dwError` is left as the caller had it.
  if (check.pVerifier && !CheckFileSignature(logger, path, pathShown, check.pDigest ? &digest : nullptr,
                                             check.pSignature, *check.pVerifier, dwError, check.nLine, pathLineNew,
                                             check.pKeys)) {
    fault = CheckFault::Signature;
    return false;
  }
  fault = CheckFault::None;
  return true;
}

bool CheckNoDowngrade(Logger& logger, const std::wstring& pathInstalled, const std::wstring& pathUpdated,
                      unsigned nLine, const std::wstring& pathLineNew) {
  InstalledRead installed;
  ReadInstalledFile(pathInstalled, installed);
  return CheckNoDowngrade(logger, installed, pathUpdated, nLine, pathLineNew);
}

bool CheckNoDowngrade(Logger& logger, const InstalledRead& installed, const std::wstring& pathUpdated,
                      unsigned nLine, const std::wstring& pathLineNew) {
  std::uint64_t u64Installed = installed.u64Version, u64Updated = 0;
  // A version missing on either side lets the update through, as there is nothing to compare. The
  // update's version is looked up only when the installed file has one.
  if (!installed.bHasVersion || !GetFileVersion(pathUpdated.c_str(), &u64Updated, nullptr)) return true;
  if (u64Updated >= u64Installed) return true;
  WriteListLine(logger, nLine, pathLineNew);
  logger.Write(LogLevel::Error, L"Invalid updated file version (8). Installed : %s, Updated : %s",
               VersionText(u64Installed).c_str(), VersionText(u64Updated).c_str());
  return false;
}

}  // namespace quastor
