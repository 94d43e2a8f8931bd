// The list of files one run replaces together, read from a text file.
#pragma once

#include "platform/system.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quastor {

// The most lines a list may have, comments and empty lines included.
constexpr unsigned kMaxListLines = 10000;

// What a line of the list does to its path.
enum class ListKind {
  Replace,  // "<old path> TAB <download>": the file at the path is replaced
  Add,      // "add TAB <path> TAB <download>": a file that is not there yet is installed
  Delete,   // "delete TAB <path>": the file at the path is removed
};

// The kind's word as the result file and the log name it: "replace", "add"
// or "delete".
const wchar_t* ListKindName(ListKind kind);

// One file of the list: its line's kind, the path it changes (the old path),
// the download (empty for a delete) and, when given, the SHA-256 the
// download must have (64 hex digits, either case) and its signature (base64
// of a DER ECDSA signature, as "sig" takes it).
struct ListEntry {
  ListKind kind = ListKind::Replace;
  std::wstring pathOld;
  std::wstring pathNew;
  std::wstring strSha256;
  std::wstring strSignature;
  unsigned nLine = 0;  // 1 for the first line of the file
};

// Why a list was refused: the line (0 for the file as a whole) and a short
// English text saying what is wrong with it.
struct ListError {
  unsigned nLine = 0;
  const wchar_t* tszReason = L"";
};

// Parses a list's bytes. The text is UTF-8 with or without its mark, or
// UTF-16 LE or BE with its mark; lines end in LF or CR LF; empty lines and
// lines starting with '#' are skipped. Every other line is an old path, a
// TAB, a new path, optionally a TAB and a digest, and optionally a TAB and a
// signature (the digest may then be empty); or the word "add", a TAB, and
// the same fields of the file to add; or the word "delete", a TAB and a path.
// Every path a line changes needs a folder separator, as "oldpath" does, so
// a first field without one can only be one of the two words (spelled so, in
// lower case). True with at least one entry, or false with the first fault:
// text that does not decode, a malformed line, a path named twice, no file at
// all, or more than kMaxListLines lines.
bool ParseFileList(const BYTE* pBytes, size_t cbBytes, std::vector<ListEntry>& arrEntries, ListError& error);

// Reads the list file at `pathList` and parses it. A file that cannot be read
// is refused as line 0, with the system's code in `dwError` (ERROR_SUCCESS for
// a parse fault); so is anything but a regular file (a FIFO, a device, a
// folder, or a symbolic link as the last element), at once and unread.
bool ReadFileList(const std::wstring& pathList, std::vector<ListEntry>& arrEntries, ListError& error, DWORD& dwError);

// Checks the lines of a list against each other on disk, beyond their text:
// a file or folder is known by its identity (volume and file index), so that
// two spellings of one name ("app/./a", "app/x/../a") or two hard links of
// one file are the same. Refused, with the later line: an old path naming the
// same file as an earlier line's (or, for a file not there, the same name in
// the same folder), and an old or new path that is the name a marker of
// `arrMarkers` makes beside any line's old file ("__quastor_temp__a" for
// "a"), its own line's included, or one of `arrFolderNames` in an old file's
// folder (the lock). Windows names are split at the last '\' or '/'. Paths
// are taken as the system takes them from the current folder. True when no
// line collides.
bool CheckListIdentities(const std::vector<ListEntry>& arrEntries, const std::vector<const wchar_t*>& arrMarkers,
                         const std::vector<const wchar_t*>& arrFolderNames, ListError& error);

// True when `str` is exactly 64 hexadecimal digits.
bool IsSha256Text(const std::wstring& str);

}  // namespace quastor
