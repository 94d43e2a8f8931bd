// The one place that includes system headers.
//
// On Windows this is the real SDK. Elsewhere it declares the Win32 and C-runtime
// services the program uses, under their Windows names, types and values; the
// stand-ins behind them live in platform/posix/, one file per area. The stand-ins'
// own source files define QUASTOR_POSIX_IMPL to get the POSIX headers they need.
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <winnetwk.h>
#include <bcrypt.h>  // types only: bcrypt.dll is loaded at run time, never imported
#include <restartmanager.h>  // types only: rstrtmgr.dll is loaded at run time, never imported

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif
// BCrypt's answers for success and for a signature that does not match
// (ntstatus.h, which windows.h does not include).
#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif
#ifndef STATUS_INVALID_SIGNATURE
#define STATUS_INVALID_SIGNATURE ((NTSTATUS)0xC000A000L)
#endif
#ifndef STATUS_DELETE_PENDING
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#endif

// The character that ends a directory name in a path the driver takes apart.
#define QUASTOR_PATH_SEPARATOR L'\\'

#else  // POSIX

#include <cstddef>
#include <cstdint>
#include <cwchar>

#define WINAPI
#define CALLBACK

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int BOOL;
typedef unsigned int UINT;
typedef int INT;
typedef size_t SIZE_T;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef wchar_t WCHAR;
typedef char CHAR;
typedef void* HANDLE;
typedef void* HWND;
typedef void* HMODULE;
typedef void* HINSTANCE;
typedef void* HGLOBAL;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* PCZZWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef BYTE* LPBYTE;
typedef UINT* PUINT;
typedef WORD FILEOP_FLAGS;
typedef INT_PTR (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAX_PATH 260
#define QUASTOR_PATH_SEPARATOR L'/'

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_FILE_ATTRIBUTES ((DWORD)0xFFFFFFFF)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)0xFFFFFFFF)

// Access rights, share modes and creation dispositions of CreateFileW.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000

// What GetFileType tells of an open handle.
#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

// System error codes the stand-ins report.
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_LENGTH 24L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_READ_FAULT 30L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_BAD_FILE_TYPE 222L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOACCESS 998L
#define ERROR_FILE_INVALID 1006L
#define ERROR_IO_DEVICE 1117L
#define ERROR_TOO_MANY_LINKS 1142L
#define ERROR_REQUEST_ABORTED 1235L
#define ERROR_NO_NETWORK 1222L
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_INTERNAL_ERROR 1359L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#define ERROR_CANT_RESOLVE_FILENAME 1921L

// Shell file operations.
#define FO_MOVE 0x0001
#define FO_COPY 0x0002
#define FO_DELETE 0x0003
#define FO_RENAME 0x0004
#define FOF_SILENT 0x0004
#define FOF_NOCONFIRMATION 0x0010
#define FOF_ALLOWUNDO 0x0040
#define FOF_NOERRORUI 0x0400

// Message boxes and windows.
#define MB_OK 0x00000000
#define MB_ICONERROR 0x00000010
#define IDOK 1
#define SW_HIDE 0
#define SW_SHOW 5

// Code pages.
#define CP_ACP 0
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008  // accepted; invalid bytes become their escapes instead

// Global heap.
#define GMEM_FIXED 0x0000
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

// Windows Networking.
#define RESOURCE_CONNECTED 0x00000001
#define RESOURCETYPE_ANY 0x00000000
#define RESOURCETYPE_DISK 0x00000001

// Libraries.
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

// Processes and waiting.
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259
#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100
#define SYNCHRONIZE 0x00100000u

// Cryptography Next Generation: the SHA-256 and ECDSA P-256 subsets (posix_crypto.cpp).
typedef uint32_t ULONG;
typedef BYTE UCHAR;
typedef UCHAR* PUCHAR;
typedef LONG NTSTATUS;
typedef void* BCRYPT_HANDLE;
typedef void* BCRYPT_ALG_HANDLE;
typedef void* BCRYPT_HASH_HANDLE;
typedef void* BCRYPT_KEY_HANDLE;
#define BCRYPT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define BCRYPT_SHA256_ALGORITHM L"SHA256"
#define BCRYPT_ECDSA_P256_ALGORITHM L"ECDSA_P256"
#define BCRYPT_ECCPUBLIC_BLOB L"ECCPUBLICBLOB"
#define BCRYPT_ECDSA_PUBLIC_P256_MAGIC 0x31534345  // "ECS1"
#define STATUS_INVALID_SIGNATURE ((NTSTATUS)0xC000A000L)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_INTERNAL_ERROR ((NTSTATUS)0xC00000E5L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)

// The header of an elliptic-curve key blob; the key's coordinates follow it,
// X then Y, each cbKey bytes, most significant first.
typedef struct _BCRYPT_ECCKEY_BLOB {
  ULONG dwMagic;  // BCRYPT_ECDSA_PUBLIC_P256_MAGIC for a P-256 public key
  ULONG cbKey;    // bytes of one coordinate: 32 for P-256
} BCRYPT_ECCKEY_BLOB;

// The Restart Manager: which processes hold a file (posix_restart.cpp).
#define CCH_RM_SESSION_KEY 32     // the session key's hexadecimal digits, without the terminator
#define CCH_RM_MAX_APP_NAME 255   // an application's name, without the terminator
#define CCH_RM_MAX_SVC_NAME 63    // a service's short name, without the terminator
#define RM_INVALID_TS_SESSION ((DWORD)-1)
#define RM_INVALID_PROCESS ((DWORD)-1)

typedef enum _RM_APP_TYPE {
  RmUnknownApp = 0,
  RmMainWindow = 1,
  RmOtherWindow = 2,
  RmService = 3,
  RmExplorer = 4,
  RmConsole = 5,
  RmCritical = 1000
} RM_APP_TYPE;

typedef enum _RM_REBOOT_REASON {
  RmRebootReasonNone = 0x0
} RM_REBOOT_REASON;

typedef struct _SYSTEMTIME {
  WORD wYear;          // four digits
  WORD wMonth;         // 1 (January) to 12
  WORD wDayOfWeek;     // 0 (Sunday) to 6
  WORD wDay;           // 1 to 31
  WORD wHour;          // 0 to 23
  WORD wMinute;        // 0 to 59
  WORD wSecond;        // 0 to 59
  WORD wMilliseconds;  // 0 to 999
} SYSTEMTIME, *LPSYSTEMTIME;

typedef union _LARGE_INTEGER {
  LONGLONG QuadPart;
} LARGE_INTEGER;

// CopyFileExW's progress routine and its answers.
typedef DWORD(CALLBACK* LPPROGRESS_ROUTINE)(LARGE_INTEGER TotalFileSize, LARGE_INTEGER TotalBytesTransferred,
                                            LARGE_INTEGER StreamSize, LARGE_INTEGER StreamBytesTransferred,
                                            DWORD dwStreamNumber, DWORD dwCallbackReason, HANDLE hSourceFile,
                                            HANDLE hDestinationFile, LPVOID lpData);
#define PROGRESS_CONTINUE 0
#define PROGRESS_CANCEL 1
#define CALLBACK_CHUNK_FINISHED 0x00000000
#define CALLBACK_STREAM_SWITCH 0x00000001
#define COPY_FILE_FAIL_IF_EXISTS 0x00000001

typedef struct _FILETIME {
  DWORD dwLowDateTime;   // 100-ns intervals since 1601, low half
  DWORD dwHighDateTime;  // and high half
} FILETIME;

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;      // as GetFileAttributesW gives them
  FILETIME ftCreationTime;     // status change time on POSIX
  FILETIME ftLastAccessTime;   // last access
  FILETIME ftLastWriteTime;    // last modification
  DWORD nFileSizeHigh;         // size, high 32 bits
  DWORD nFileSizeLow;          // size, low 32 bits
  DWORD dwReserved0;           // unused
  DWORD dwReserved1;           // unused
  WCHAR cFileName[MAX_PATH];   // the entry's name, without its directory
  WCHAR cAlternateFileName[14];  // short name; always empty on POSIX
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;      // as GetFileAttributesW gives them
  FILETIME ftCreationTime;     // status change time on POSIX
  FILETIME ftLastAccessTime;   // last access
  FILETIME ftLastWriteTime;    // last modification
  DWORD dwVolumeSerialNumber;  // the device number on POSIX
  DWORD nFileSizeHigh;         // size, high 32 bits
  DWORD nFileSizeLow;          // size, low 32 bits
  DWORD nNumberOfLinks;        // hard links
  DWORD nFileIndexHigh;        // with the volume, names the file: the inode number, high 32 bits
  DWORD nFileIndexLow;         // and low 32 bits
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

// The classes of GetFileInformationByHandleEx that the stand-in answers.
typedef enum _FILE_INFO_BY_HANDLE_CLASS {
  FileIdInfo = 18,  // FILE_ID_INFO
} FILE_INFO_BY_HANDLE_CLASS;

typedef struct _FILE_ID_128 {
  BYTE Identifier[16];  // the inode number on POSIX, little-endian in the low 8 bytes
} FILE_ID_128;

typedef struct _FILE_ID_INFO {
  ULONGLONG VolumeSerialNumber;  // the device number on POSIX
  FILE_ID_128 FileId;            // with the volume, names the file
} FILE_ID_INFO;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;                 // size of this record
  LPVOID lpSecurityDescriptor;   // ignored on POSIX
  BOOL bInheritHandle;           // ignored on POSIX: handles never leak into children
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;  // asynchronous I/O is not offered

typedef struct _SHFILEOPSTRUCTW {
  HWND hwnd;                   // owner of any window shown; none is shown on POSIX
  UINT wFunc;                  // FO_DELETE, FO_RENAME, ...
  PCZZWSTR pFrom;              // source names, each zero-terminated, the list ended by a second zero
  PCZZWSTR pTo;                // target names, in the same form
  FILEOP_FLAGS fFlags;         // FOF_ flags
  BOOL fAnyOperationsAborted;  // set when the user cancelled; never on POSIX
  LPVOID hNameMappings;        // unused
  PCWSTR lpszProgressTitle;    // unused
} SHFILEOPSTRUCTW, *LPSHFILEOPSTRUCTW;

typedef struct _NETRESOURCEW {
  DWORD dwScope;        // RESOURCE_CONNECTED, ...
  DWORD dwType;         // RESOURCETYPE_DISK, ...
  DWORD dwDisplayType;  // how a browser shows it
  DWORD dwUsage;        // container or connectable
  LPWSTR lpLocalName;   // the drive, such as Z:; null for a connection without one
  LPWSTR lpRemoteName;  // the connected share, \\host\share
  LPWSTR lpComment;     // provider's comment
  LPWSTR lpProvider;    // provider's name
} NETRESOURCEW, *LPNETRESOURCEW;

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;         // 0xFEEF04BD
  DWORD dwStrucVersion;      // layout version
  DWORD dwFileVersionMS;     // major << 16 | minor
  DWORD dwFileVersionLS;     // build << 16 | revision
  DWORD dwProductVersionMS;  // product version, high half
  DWORD dwProductVersionLS;  // product version, low half
  DWORD dwFileFlagsMask;     // which flags are valid
  DWORD dwFileFlags;         // debug, pre-release, ...
  DWORD dwFileOS;            // operating system it was made for
  DWORD dwFileType;          // application, library, ...
  DWORD dwFileSubtype;       // kind of driver or font
  DWORD dwFileDateMS;        // file date, high half
  DWORD dwFileDateLS;        // file date, low half
} VS_FIXEDFILEINFO;

typedef struct _RM_UNIQUE_PROCESS {
  DWORD dwProcessId;           // the process id
  FILETIME ProcessStartTime;   // when it started, which tells a reused id apart; zero on POSIX
} RM_UNIQUE_PROCESS, *PRM_UNIQUE_PROCESS;

typedef struct _RM_PROCESS_INFO {
  RM_UNIQUE_PROCESS Process;                           // which process
  WCHAR strAppName[CCH_RM_MAX_APP_NAME + 1];           // its name as a user knows it
  WCHAR strServiceShortName[CCH_RM_MAX_SVC_NAME + 1];  // a service's short name; empty on POSIX
  RM_APP_TYPE ApplicationType;                         // RmUnknownApp on POSIX
  ULONG AppStatus;                                     // 0 on POSIX
  DWORD TSSessionId;                                   // RM_INVALID_TS_SESSION on POSIX
  BOOL bRestartable;                                   // FALSE on POSIX
} RM_PROCESS_INFO, *PRM_PROCESS_INFO;

typedef struct _STARTUPINFOW {
  DWORD cb;               // size of this record
  LPWSTR lpReserved;      // unused
  LPWSTR lpDesktop;       // unused
  LPWSTR lpTitle;         // unused
  DWORD dwX, dwY;         // unused
  DWORD dwXSize, dwYSize; // unused
  DWORD dwXCountChars, dwYCountChars;  // unused
  DWORD dwFillAttribute;  // unused
  DWORD dwFlags;          // STARTF_USESTDHANDLES is honoured, STARTF_USESHOWWINDOW accepted
  WORD wShowWindow;       // accepted, no effect on POSIX
  WORD cbReserved2;       // unused
  LPBYTE lpReserved2;     // unused
  HANDLE hStdInput;       // with STARTF_USESTDHANDLES: the child's standard input
  HANDLE hStdOutput;      // standard output
  HANDLE hStdError;       // standard error
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;    // the started process, for waiting and its exit code
  HANDLE hThread;     // a second handle to the same process (POSIX has no thread of its own here)
  DWORD dwProcessId;  // its process id
  DWORD dwThreadId;   // the same id
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// The stood-in calls, what each does of its Windows original, and where it
// differs. Anything not listed here is not offered.
//
// | call                        | subset                                        | differs from Windows                         |
// |-----------------------------|-----------------------------------------------|----------------------------------------------|
// | GetLastError, SetLastError  | whole                                         | -                                            |
// | RtlGetLastNtStatus          | STATUS_DELETE_PENDING of CreateFileW          | 0 after every other failure                  |
// | CreateFileW                 | GENERIC_READ/WRITE or no access; the five     | share modes: only "a writer that does not    |
// |                             | dispositions; FILE_ATTRIBUTE_READONLY at      | share writing" is enforced (advisory lock);  |
// |                             | creation; FILE_FLAG_BACKUP_SEMANTICS,         | security: given, a new file is 0600, its     |
// |                             | FILE_FLAG_OPEN_REPARSE_POINT and              | descriptor unread; template ignored; no      |
// |                             | FILE_FLAG_DELETE_ON_CLOSE as noted below      | overlapped I/O; read-only files refused even |
// |                             |                                               | to root; a killed process leaves a           |
// |                             |                                               | delete-on-close name behind                  |
// | ReadFile, WriteFile         | synchronous; short transfers retried          | no overlapped I/O                            |
// | SetFilePointer, GetFileSize | whole                                         | -                                            |
// | SetEndOfFile                | whole                                         | -                                            |
// | FlushFileBuffers            | data, and the file's folder once per handle   | -                                            |
// | GetFileType                 | disk, character and pipe                      | a socket reads as a pipe                     |
// | GetFileInformationByHandle  | whole                                         | volume: the device number; index: the inode; |
// |                             |                                               | creation time: the status change time        |
// | GetFileInformationByHandleEx| FileIdInfo only (others:                      | volume: the device number; id: the inode in  |
// |                             | ERROR_INVALID_PARAMETER)                      | its low 8 bytes, the rest zero               |
// | CloseHandle                 | files and processes                           | a closed or made-up handle: FALSE with       |
// |                             |                                               | ERROR_INVALID_HANDLE, never an exception     |
// | SetFileValidData            | checks only (POSIX files read zeros anyway)   | needs no privilege (Windows: 1314)           |
// | FindFirstFileW, FindNext-,  | wildcards * and ?; one name without them     | case-sensitive; no short names; a link gives |
// | FindClose                   |                                               | its target's data; entries that go away     |
// |                             |                                               | while searched are skipped                   |
// | GetFileAttributesW/A        | DIRECTORY, ARCHIVE, READONLY, REPARSE_POINT   | READONLY: no write permission bit; never    |
// |                             |                                               | HIDDEN or SYSTEM                             |
// | SetFileAttributesW          | READONLY (the write bits)                     | the other attributes are ignored             |
// | CopyFileW                   | reflink, kernel copy or read/write loop;      | a failed copy never leaves a target; a new   |
// |                             | times kept, read-only kept                    | target is 0600 (0400 read-only, 0700 from a  |
// |                             |                                               | program), never the source's mode, owner or  |
// |                             |                                               | set-ID bits; no link at the target's name is |
// |                             |                                               | followed                                     |
// | CopyFileExW                 | as CopyFileW, in pieces of at most 64 MiB,    | flags other than COPY_FILE_FAIL_IF_EXISTS:   |
// |                             | the progress routine called after each        | ERROR_INVALID_PARAMETER; no stream switch    |
// |                             | (PROGRESS_CANCEL: ERROR_REQUEST_ABORTED)      | call; pbCancel is not read                   |
// | MoveFileW, MoveFileExW      | REPLACE_EXISTING, COPY_ALLOWED, WRITE_THROUGH | never replaces a read-only file (Wine does); |
// |                             | (MoveFileW: COPY_ALLOWED, never replacing);   | DELAY_UNTIL_REBOOT is checked, then refused: |
// |                             | DELAY_UNTIL_REBOOT checked as Windows does    | no restart carries a rename out here         |
// | DeleteFileW                 | files and links                               | a link itself is removed (Wine follows it)   |
// | CreateDirectoryW,           | whole                                         | security: with SECURITY_ATTRIBUTES given,    |
// | RemoveDirectoryW            |                                               | the folder is its owner's alone (0700), its  |
// |                             |                                               | descriptor unread; a link is never removed   |
// |                             |                                               | as the folder it points to                   |
// | GetTempPathW                | whole                                         | $TMPDIR when it is absolute, else /tmp/      |
// | SetEnvironmentVariableW     | whole                                         | -                                            |
// | Get/SetCurrentDirectoryW    | whole                                         | no MAX_PATH limit on setting                 |
// | GetLocalTime, Sleep         | whole                                         | a leap second reads as :59                   |
// | CreateProcessW              | the command line split as the C runtime       | no environment block (ERROR_NOT_SUPPORTED);  |
// |                             | does, started without a shell, a bare name    | creation flags ignored; only the standard    |
// |                             | looked for on PATH; STARTF_USESTDHANDLES      | handles are passed, and one not handed over  |
// |                             |                                               | is /dev/null; hThread can only be closed;    |
// |                             |                                               | the thread id is the process id              |
// | OpenProcess                 | SYNCHRONIZE of any process (pidfd, or probing | other rights: ERROR_ACCESS_DENIED; an exited |
// |                             | every 2 ms without one)                       | process not yet reaped counts as gone        |
// | GetCurrentProcessId         | whole                                         | -                                            |
// | WaitForSingleObject         | process handles                               | nothing else can be waited for               |
// | GetExitCodeProcess          | whole; not for a handle of OpenProcess        | a signal ends with 128 + its number          |
// | TerminateProcess            | a child of CreateProcessW                     | the exit code is 128 + 9 (SIGKILL)           |
// | GetModuleFileNameW          | the program itself (module null)              | -                                            |
// | WideCharToMultiByte,        | every code page is UTF-8; unpaired bytes      | no default character is ever used            |
// | MultiByteToWideChar         | survive as U+DC80..U+DCFF                     |                                              |
// | SHFileOperationW            | FO_RENAME (first names only, never replacing) | other operations: ERROR_NOT_SUPPORTED; no    |
// |                             | and FO_DELETE (files and trees)               | recycle bin, no window                       |
// | MessageBoxW                 | one line on standard error                    | returns IDOK at once                         |
// | WNetOpenEnumW, -Enum-,      | RESOURCE_CONNECTED disks                      | the list is empty unless a test fills it     |
// | WNetCloseEnum               |                                               | (posix/network_test_hooks.h)                 |
// | GlobalAlloc, GlobalFree     | GMEM_FIXED, GMEM_ZEROINIT                     | -                                            |
// | LoadLibraryW/ExW,           | "version.dll" (our reader of version          | no other library; GetProcAddress knows their |
// | GetProcAddress, FreeLibrary | resources), "bcrypt.dll" and "rstrtmgr.dll"   | functions only                               |
// |                             | (below)                                       |                                              |
// | BCryptOpenAlgorithmProvider,| SHA-256 of the default provider, over         | no other algorithm, secret or flag; the      |
// | -CloseAlgorithmProvider,    | libcrypto; plain hashes of any length in      | object buffer is ignored (the hash keeps its |
// | -CreateHash, -HashData,     | pieces                                        | own state); FinishHash takes exactly 32      |
// | -FinishHash, -DestroyHash   |                                               | bytes                                        |
// | RmStartSession, -EndSession,| files held open or run by a process, from     | applications and services cannot be          |
// | RmRegisterResources,        | /proc; the process's program name             | registered; no start time, service name or   |
// | RmGetList                   |                                               | application type; RmShutdown, RmRestart none |
// | BCryptImportKeyPair,        | ECDSA_P256: ECCPUBLIC_BLOB import, checked on | no other blob, key kind or flag; only        |
// | -VerifySignature,           | the curve; verification of an r||s signature  | 32-byte digests; over BearSSL                |
// | -DestroyKey                 | over a digest                                 |                                              |
// | wcstok_s                    | whole (C runtime)                             | -                                            |

// Last-error code (posix_error.cpp).
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
// ntdll's status behind the last error: set only where a stand-in answers as
// Windows does with a status of its own (STATUS_DELETE_PENDING, below); any
// other failure, and SetLastError, make it 0.
NTSTATUS RtlGetLastNtStatus();

// Files and handles (posix_files.cpp). Share modes cannot be enforced between
// POSIX processes in general. One rule is kept: a handle opened for writing
// that does not share writing holds an exclusive advisory lock on the file, so
// a second such writer (another run of this program, say) gets
// ERROR_SHARING_VIOLATION; every other share mode is accepted and ignored.
// GENERIC_WRITE on a read-only file (one without any write permission bit) is
// refused as Windows refuses it, even for root. Opening never blocks (a FIFO
// without a writer is opened as Windows opens a pipe); reads and writes then
// do. FILE_FLAG_OPEN_REPARSE_POINT opens no symbolic link: the call fails with
// ERROR_CANT_RESOLVE_FILENAME where Windows would open the link itself.
// FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened, for reading only.
// With SECURITY_ATTRIBUTES given (their descriptor unread), a file the call
// creates is readable and writable by its owner only (0600), whatever the
// umask would allow. FILE_FLAG_DELETE_ON_CLOSE: the same, and CloseHandle
// removes the name while it still names this file. An exclusive writer's lock is granted only while the name still
// names the file locked, so one that a closing holder removed meanwhile gives
// ERROR_ACCESS_DENIED with the status STATUS_DELETE_PENDING (RtlGetLastNtStatus),
// as Windows answers an opener of a file whose removal is pending: to be tried
// again. A process that ends without
// closing leaves the name, unlocked.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
// Forces the file to disk; for a file the handle created, its folder too, once.
BOOL FlushFileBuffers(HANDLE hFile);
BOOL SetEndOfFile(HANDLE hFile);
// FILE_TYPE_DISK for files and directories, FILE_TYPE_CHAR for devices,
// FILE_TYPE_PIPE for FIFOs and sockets.
DWORD GetFileType(HANDLE hFile);
// Devices carry FILE_ATTRIBUTE_DEVICE.
BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
BOOL GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass, LPVOID lpFileInformation,
                                  DWORD dwBufferSize);
BOOL CloseHandle(HANDLE hObject);
BOOL SetFileValidData(HANDLE hFile, LONGLONG ValidDataLength);
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// Attributes, copy, move and delete (posix_files.cpp). The read-only attribute is
// a file without any write permission bit.
DWORD GetFileAttributesW(LPCWSTR lpFileName);
DWORD GetFileAttributesA(LPCSTR lpFileName);
// Never follows a symbolic link: a link has no read-only attribute of its own
// on POSIX, so on a link the call succeeds and changes nothing.
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
// Copies only a regular file; its source is opened so that a FIFO or a device
// cannot block the call, and anything else is refused with ERROR_ACCESS_DENIED.
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
BOOL CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData,
                 BOOL* pbCancel, DWORD dwCopyFlags);
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
// MOVEFILE_DELAY_UNTIL_REBOOT is refused after the checks Windows makes (a
// source, no MOVEFILE_COPY_ALLOWED beside it: ERROR_INVALID_PARAMETER): with
// ERROR_ACCESS_DENIED for a user other than root, as Windows refuses one who
// is no administrator, and ERROR_NOT_SUPPORTED for root, since nothing here
// carries such a rename out at the next start; a rename that was accepted
// and never done would be a lie. A null new name is only taken with it.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
BOOL DeleteFileW(LPCWSTR lpFileName);

// Directories (posix_dirs.cpp). Lengths are counted in wchar_t.
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// The folder for temporary files, with its separator at the end; 0 with the
// last error, or the size needed (terminator included) when it does not fit.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
BOOL RemoveDirectoryW(LPCWSTR lpPathName);
DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
BOOL SetCurrentDirectoryW(LPCWSTR lpPathName);

// Time and waiting (posix_time.cpp).
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void Sleep(DWORD dwMilliseconds);
ULONGLONG GetTickCount64();  // milliseconds of a monotonic clock

// Processes and libraries (posix_process.cpp). CreateProcessW splits the command
// line by the Windows C runtime's rules and starts the program without a shell.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                    LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);
// OpenProcess gives a handle to any running process, child or not, for
// SYNCHRONIZE alone (other rights: ERROR_ACCESS_DENIED); a process id that
// names no running process gives ERROR_INVALID_PARAMETER, as on Windows.
// Waiting on it uses a pidfd where the kernel has one, otherwise a probe
// every few milliseconds; an exited process that is not yet reaped counts as
// exited. Such a handle has no exit code to give (ERROR_ACCESS_DENIED).
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// Ends a process started by CreateProcessW at once (SIGKILL): its exit code
// is then that of the signal, not `uExitCode`.
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// The environment programs started by CreateProcessW inherit; a null value removes the variable.
BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
DWORD GetCurrentProcessId();
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// Shell and user interface (posix_shell.cpp). MessageBoxW writes one line to
// standard error and returns at once.
int SHFileOperationW(LPSHFILEOPSTRUCTW lpFileOp);
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// Windows Networking and the global heap (posix_network.cpp).
DWORD WNetOpenEnumW(DWORD dwScope, DWORD dwType, DWORD dwUsage, LPNETRESOURCEW lpNetResource, HANDLE* lphEnum);
DWORD WNetEnumResourceW(HANDLE hEnum, LPDWORD lpcCount, LPVOID lpBuffer, LPDWORD lpBufferSize);
DWORD WNetCloseEnum(HANDLE hEnum);
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL GlobalFree(HGLOBAL hMem);

// Run-time libraries (posix_version.cpp): "version.dll", our own reader of
// Windows version resources, "bcrypt.dll", the SHA-256 and ECDSA subsets
// below, and "rstrtmgr.dll", the Restart Manager below.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

// The SHA-256 subset of bcrypt.dll over OpenSSL's libcrypto (posix_crypto.cpp).
// The program looks these up through GetProcAddress, as on Windows. Only the
// algorithm BCRYPT_SHA256_ALGORITHM of the default provider is known
// (otherwise STATUS_NOT_FOUND); hashes are plain (no secret, no flags) and
// keep their own state, so the object buffer may be null; BCryptFinishHash
// takes exactly 32 bytes. A closed or made-up handle gives STATUS_INVALID_HANDLE.
NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                            LPCWSTR pszImplementation, ULONG dwFlags);
NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);
NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                                 ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags);
NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags);
NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);

// The Restart Manager over /proc (posix_restart.cpp), for the files of a
// session only: a process holds a file when one of its open descriptors, or
// the program it runs, is that file (the same device and inode, whatever
// name it was opened by). A process whose descriptors cannot be read (another
// user's, without root) is not seen. The name is the file name of the program
// the process runs, or its command name where that cannot be read. The
// program looks these up through GetProcAddress of "rstrtmgr.dll", as on
// Windows. A session handle that names no session gives ERROR_INVALID_HANDLE;
// applications and services given to RmRegisterResources, ERROR_NOT_SUPPORTED.
DWORD WINAPI RmStartSession(DWORD* pSessionHandle, DWORD dwSessionFlags, WCHAR strSessionKey[]);
DWORD WINAPI RmRegisterResources(DWORD dwSessionHandle, UINT nFiles, LPCWSTR rgsFileNames[], UINT nApplications,
                                 RM_UNIQUE_PROCESS rgApplications[], UINT nServices, LPCWSTR rgsServiceNames[]);
DWORD WINAPI RmGetList(DWORD dwSessionHandle, UINT* pnProcInfoNeeded, UINT* pnProcInfo,
                       RM_PROCESS_INFO rgAffectedApps[], LPDWORD lpdwRebootReasons);
DWORD WINAPI RmEndSession(DWORD dwSessionHandle);
// The ECDSA P-256 subset over BearSSL (posix_crypto.cpp): a provider opened
// for BCRYPT_ECDSA_P256_ALGORITHM imports public keys from an
// BCRYPT_ECCPUBLIC_BLOB (the header, then X and Y of 32 bytes each; a point
// not on the curve gives STATUS_INVALID_PARAMETER) and verifies a signature of
// 64 bytes (r then s) over a 32-byte digest: STATUS_SUCCESS, or
// STATUS_INVALID_SIGNATURE for one that does not match.
NTSTATUS WINAPI BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                    BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
NTSTATUS WINAPI BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                                      PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags);
NTSTATUS WINAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey);

// C runtime services that glibc lacks (posix_crt.cpp).
wchar_t* wcstok_s(wchar_t* strToken, const wchar_t* strDelimit, wchar_t** context);

#if defined(QUASTOR_POSIX_IMPL)
// Only the stand-ins themselves see the POSIX interfaces.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#endif  // POSIX
