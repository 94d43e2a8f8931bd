// What the POSIX stand-ins share among themselves: handles, the last-error
// mapping and the conversion between wide text and native bytes. Nothing
// outside platform/posix includes this file.
#pragma once

#ifndef QUASTOR_POSIX_IMPL
#define QUASTOR_POSIX_IMPL
#endif
#include "platform/system.h"
#include "platform/posix/posix_syscalls.h"

#include <string>

namespace quastor {
namespace posix {

// The Win32 code for an errno value (EACCES and EPERM give ERROR_ACCESS_DENIED,
// EEXIST ERROR_ALREADY_EXISTS, and so on). The one mapping every stand-in uses.
DWORD Win32ErrorFromErrno(int nErrno);

// The same for a failure on `strPath`: ENOENT becomes ERROR_PATH_NOT_FOUND when
// the folder that should hold the entry is itself missing, as Windows tells
// the two apart.
DWORD Win32ErrorFromPathErrno(int nErrno, const std::string& strPath);

// Where a call's errno means something else on Windows than the one mapping
// says. Each gives the Win32 code of a failure of that call, and the mapping's
// answer for every errno it does not override.

// open or a fail-if-exists copy that met an existing name (EEXIST): Windows
// reports ERROR_FILE_EXISTS for CREATE_NEW and for a copy that must not
// overwrite, where other calls give ERROR_ALREADY_EXISTS.
DWORD CreateFileError(int nErrno, const std::string& strPath);

// flock of an exclusive writer (EWOULDBLOCK): another writer that does not
// share writing holds the file, which Windows calls a sharing violation.
DWORD WriterLockError(int nErrno);

// opendir of a search's folder (ENOENT): the folder of the pattern is
// missing, so Windows says the path, not the file, is not found.
DWORD SearchFolderError(int nErrno, const std::string& strFolder);

// mkdir (ENOENT): always a missing parent, however the name ends.
DWORD MakeFolderError(int nErrno, const std::string& strPath);

// rmdir (ENOTEMPTY, or EEXIST as some systems say it): ERROR_DIR_NOT_EMPTY;
// (ENOTDIR) when the name itself is there but no directory (a file, or a
// symbolic link, which is never followed): Windows calls that an invalid
// directory name, ERROR_DIRECTORY. Otherwise a folder on the way is no
// directory, and the mapping answers.
DWORD RemoveFolderError(int nErrno, const std::string& strPath);

// chdir (ENOTDIR) to a name that is a file: ERROR_DIRECTORY, as above.
DWORD ChangeFolderError(int nErrno, const std::string& strPath);

// rename or the no-replace move (ENOENT): the source missing, or, when the
// source is there, the target's folder, which Windows calls a missing path;
// (EEXIST) a taken target, ERROR_ALREADY_EXISTS.
DWORD MoveError(int nErrno, const std::string& strSource);

// posix_spawn (ENOENT) with a start folder that is missing: Windows blames
// the folder, ERROR_DIRECTORY, not the program.
DWORD SpawnError(int nErrno, const std::string& strProgram, const std::string& strDirectory);

// Sets the last-error code from errno (or from an errno value given) and
// returns the given failure value, so a stand-in can end with one line.
template <typename T>
T FailWithErrno(T failure, int nErrno) {
  SetLastError(Win32ErrorFromErrno(nErrno));
  return failure;
}
template <typename T>
T FailWithPathErrno(T failure, int nErrno, const std::string& strPath) {
  SetLastError(Win32ErrorFromPathErrno(nErrno, strPath));
  return failure;
}
template <typename T>
T FailWithCode(T failure, DWORD dwCode) {
  SetLastError(dwCode);
  return failure;
}

// Sets the last-error code and the status RtlGetLastNtStatus then gives.
void SetLastErrorAndStatus(DWORD dwErrCode, NTSTATUS nStatus);

// Wide text to the bytes a POSIX file name or argument is made of: UTF-8, with
// U+DC80..U+DCFF standing for the raw bytes 0x80..0xFF that were not valid
// UTF-8 when the text was decoded, so every native name survives the round
// trip. Other lone surrogates are encoded as three bytes each.
std::string NativeFromWide(const wchar_t* tsz);
std::string NativeFromWide(const wchar_t* tsz, size_t cch);

// Native bytes to wide text: valid UTF-8 is decoded, every other byte b
// becomes U+DC00 + b.
std::wstring WideFromNative(const char* sz, size_t cb);
inline std::wstring WideFromNative(const std::string& str) { return WideFromNative(str.data(), str.size()); }

// Renames without ever replacing an existing entry (atomically where the
// file system allows). Returns 0 or an errno value; EEXIST for a taken name.
int RenameNoReplace(const std::string& strSource, const std::string& strTarget);

// Ignores `nSignal` in this process where it is not ignored already, and
// remembers to give it back its default action in every program CreateProcessW
// starts, so a started program gets the signal as this program got it.
void IgnoreSignalInThisProcess(int nSignal);

// The shell's FO_DELETE (posix_dirs.cpp): every name of the
// double-zero-terminated pFrom list, files and whole trees, read-only entries
// included, links never followed. 0 or a Win32 code.
int ShellDelete(LPSHFILEOPSTRUCTW lpFileOp);

// Forces a folder's entries to disk; best effort.
void SyncFolder(const std::string& strFolder);

// The object behind a HANDLE. Handles are heap objects kept in a registry of
// live handles (posix_handles.cpp), so a closed or made-up handle is refused without being read;
// 0 and INVALID_HANDLE_VALUE are never valid.
enum class HandleKind { File, Find, Process, NetworkEnum, CryptAlgorithm, CryptHash, CryptKey };

struct PosixHandle {
  HandleKind kind;                // what the handle is
  int fd = -1;                    // File: the open descriptor; Process: its pidfd, if any
  bool bReadable = false;         // File: opened with GENERIC_READ
  bool bWritable = false;         // File: opened with GENERIC_WRITE
  bool bFolderSynced = false;     // File: its folder was forced to disk once already
  bool bDeleteOnClose = false;    // File: CloseHandle removes strPath while it names this file
  std::string strPath;            // File: native path it was opened by; Find: the folder searched
  std::string strPattern;         // Find: the name pattern, wildcards * and ?
  DIR* pDir = nullptr;            // Find: the open folder
  pid_t pid = -1;                 // Process: the process
  bool bChild = false;            // Process: started by CreateProcessW, so ours to reap
  bool bReaped = false;           // Process: its exit status was collected
  int nStatus = 0;                // Process: the collected status
  size_t nNextEntry = 0;          // NetworkEnum: index of the next connection to deliver
  void* pDigest = nullptr;        // CryptHash: the digest context, freed by BCryptDestroyHash
  bool bEcdsa = false;            // CryptAlgorithm: ECDSA P-256 rather than SHA-256
  std::string strPoint;           // CryptKey: the public point, 04 then X and Y

  explicit PosixHandle(HandleKind k) : kind(k) {}
};

HANDLE NewHandle(PosixHandle* pHandle);

// The live handle behind `h` of any kind, or null; the last error is not touched.
PosixHandle* FindHandle(HANDLE h);

// The live handle of that kind behind `h`, or null with ERROR_INVALID_HANDLE.
PosixHandle* LookupHandle(HANDLE h, HandleKind kind);

// Releases the object behind a handle of any kind (CloseHandle, FindClose,
// WNetCloseEnum). False with ERROR_INVALID_HANDLE for no live handle.
bool ReleaseHandle(HANDLE h, HandleKind kind);

// The functions of "bcrypt.dll" by name, or null (posix_crypto.cpp).
FARPROC CryptoProcAddress(LPCSTR lpProcName);

// False while a test has taken "bcrypt.dll" away.
bool CryptoLibraryAvailable();

// The functions of "rstrtmgr.dll" by name, or null (posix_restart.cpp).
FARPROC RestartManagerProcAddress(LPCSTR lpProcName);

}  // namespace posix
}  // namespace quastor
