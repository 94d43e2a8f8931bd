// The argument store and the command-line keys of the program.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quastor {

// One copy of all arguments in a single buffer that the store owns.
class CommandLine {
 public:
  CommandLine() : nBufferLength(0) {}
  ~CommandLine() { Clear(); }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Replaces the content with a copy of the arguments. False when the buffer
  // cannot be allocated; no argument is stored then.
  bool Parse(int argc, const wchar_t* const* argv);

  unsigned GetCount() const { return static_cast<unsigned>(arrArguments.size()); }

  // The stored argument, or null when the index is not below the count.
  const wchar_t* GetAt(unsigned nIndex) const { return nIndex < arrArguments.size() ? arrArguments[nIndex] : nullptr; }
  const wchar_t* operator[](unsigned nIndex) const { return GetAt(nIndex); }

  void Clear();

 private:
  int nBufferLength;                    // wide characters in szBuffer, terminators included
  std::unique_ptr<wchar_t[]> szBuffer;  // all arguments back to back, each zero-terminated
  std::vector<wchar_t*> arrArguments;  // one pointer per argument into szBuffer
};

// An argument that matches no key but resembles one of the keys added beyond
// the design's four, where a typo would silently leave a check off.
struct NearMiss {
  const wchar_t* tszResembled = nullptr;  // the key it resembles; null for none
  std::wstring strKey;                    // the argument's own key, as typed
  std::wstring strValue;                  // what follows that key and one separator, quotes removed as for a key
};

// The values the keys give: "oldpath", "newpath", "autorunpath" and
// "autorunarg", then the optional keys, kept as typed (after quote trimming);
// their meaning is checked where they are used.
struct KeyValues {
  std::wstring pathOld;      // value of "oldpath"
  std::wstring pathNew;      // value of "newpath"
  std::wstring pathAutoRun;  // value of "autorunpath"
  std::wstring argAutoRun;   // value of "autorunarg"
  std::wstring strRollback;  // value of "rollback": "1" moves the old file back when the install gives up
  std::wstring strReboot;    // value of "reboot": "1" finishes an update held by a running program at the next restart
  std::wstring strHealthCheck;    // value of "healthcheck": seconds to watch the updated program's first start
  std::wstring strAutoRunAlways;  // value of "autorunalways": "1" starts the follow-up after every outcome that
                                  // leaves a complete program
  std::wstring strWaitPid;   // value of "waitpid": the process to wait for before the move
  std::wstring strSha256;    // value of "sha256": the digest the download must have
  std::wstring strSig;       // value of "sig": the download's signature (base64 of DER ECDSA)
  std::wstring strSilent;    // value of "silent": "1" shows no box and writes no standard-error line
  std::wstring pathResult;   // value of "result": where the outcome is written as JSON
  std::wstring pathList;     // value of "list": a file naming several old and new paths
  std::wstring pathStatus;   // value of "status": where what the run is doing now is written as JSON
  bool bWaitPidGiven = false;  // "waitpid" was on the command line, even with an empty value
  bool bSha256Given = false;   // "sha256" was on the command line, even with an empty value
  bool bSigGiven = false;      // "sig" was on the command line, even with an empty value
  bool bHealthCheckGiven = false;  // "healthcheck" was on the command line, even with an empty value
  NearMiss nearMiss;           // the first argument that is a near miss of an added key, if one is
};

// Takes the key values out of every stored argument, argument 0 included. A
// key matches case-sensitively at the start of an argument; the one character
// after it is the separator and is not examined; double quotes are removed
// from both ends of the value; a later value replaces an earlier one. The
// first argument that is a near miss of a key (FindNearMiss) is kept too.
void ParseKeys(const CommandLine& commandLine, KeyValues& values);


// Whether `strArgument` is a near miss of an added key ("sha256", "sig",
// "waitpid", "rollback", "silent", "result", "list", "healthcheck",
// "autorunalways", "reboot", "status"). Its own key is its leading run of letters,
// digits, '-' and '_'. It is a near miss when it matches no key of the parser
// and its own key, with case, '-' and '_' ignored, equals an added key or is
// one edit from it (a character added, left out or changed, or two
// neighbours swapped); or when it matches an added key whose separator is a
// letter, digit, '-' or '_' ("rollbacks:1"). The design's keys keep their
// rules: "OLDPATH:" and "-enablelog" are no near misses.
NearMiss FindNearMiss(const std::wstring& strArgument);

// The first near miss among the stored arguments, argument 0 included.
NearMiss FindNearMiss(const CommandLine& commandLine);

// Writes the usage text to standard output. Nothing in the program calls it.
void PrintUsage();

}  // namespace quastor
