#include "driver/update.h"

#include "driver/file_list.h"
#include "driver/files_in_use.h"
#include "driver/health_check.h"
#include "driver/run_status.h"
#include "driver/update_checks.h"
#include "guards/folder_lock.h"
#include "guards/folder_pin.h"
#include "guards/long_name.h"
#include "guards/long_path.h"
#include "guards/name_length.h"
#include "platform/file_metadata.h"
#include "fsutil/single_file.h"

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>

namespace quastor {

// What a run finds of each file, from its names and the update's marker
// (old = the old path, temp = __quastor_temp__<name>, new = the download,
// mark = this update's marker in the old file's folder, done = the marker
// of this update once everything was in place):
//
//   old  temp  new  marker  state        what the run does
//   yes  no    yes  -       untouched    stage, move aside, install
//   yes  yes   yes  none    untouched    the temp is a leftover of an earlier update: deleted first
//   yes  yes   yes  mark    installed    nothing until the deletes
//   no   yes   yes  any     moved aside  stage, install
//   no   no    yes  -       untouched    the move's retries, then exit 4
//   yes  any   yes  done    installed    when old holds the download's content: the deletes
//   yes  yes   no   done    cleaning up  delete temp
//   yes  no    no   done    done         nothing
//   yes  -     no   none    installed    when "sha256" matches the old file: nothing
//   otherwise, without the download                exit 5 at once
//
// An added file (an "add" line: old = the path to add, which has no temp):
//
//   old  new  marker  state        what the run does
//   no   yes  -       untouched    make the missing folders, stage, install
//   yes  yes  -       installed    when old holds the download's content: the deletes
//   yes  yes  -       -            otherwise exit 9 with the line, nothing touched
//   yes  no   done    done         nothing
//   yes  no   none    installed    when "sha256" matches: nothing
//   otherwise, without the download        exit 5 at once
//
// A deleted file (a "delete" line: old = the path to remove, no download):
//
//   old  temp  marker  state        what the run does
//   file no    -       untouched    move aside, delete temp at the end
//   file yes   none    untouched    the temp is a leftover of an earlier update: deleted first
//   file yes   mark    -            exit 5: a file appeared where this update removed one
//   no   yes   mark    moved aside  delete temp at the end
//   no   yes   other   cleaning up  delete temp
//   no   no    -       done         already missing: logged, counted as deleted
//   folder any -       -            exit 9 with the line, nothing touched
//
// A leftover staging file is always replaced, never installed. The marker
// is an empty file whose name is made from every old path, download path and
// download identity of the update: it is made before the first old file is
// moved aside, renamed to its done form (made from the paths alone) before
// the first download is deleted, and removed at the end, or when the run
// ends leaving only leftovers (exit 6) or after an undo. So a run never takes
// a leftover of another update for its own. Folders an add needs are made
// after every check, locked once made, and removed again by an undo (the
// ones this run made, when they are empty).

namespace {

const wchar_t kMarkMarker[] = L"__quastor_mark__";
const wchar_t kDoneMarker[] = L"__quastor_done__";

}  // namespace

enum class FileState { Untouched, MovedAside, Installed, CleaningUp, Done };

// One file of the update.
struct UpdateFile {
  ListKind kind = ListKind::Replace;       // what its line does
  FileNames shown;                         // its names as given, for the log
  FileNames paths;                         // the same for the file calls
  bool bHasDigest = false;                 // the download must have `digest`
  Sha256Digest digest = {};
  bool bHasSignature = false;              // the download comes with `signature`
  EcdsaSignature signature = {};
  unsigned nLine = 0;                      // its line in the list; 0 for one file
  size_t nFolder = 0;                      // index of its folder in the update's
  FileState state = FileState::Untouched;  // as found, then as the run changes it
  bool bStaged = false;                    // a checked staged copy of this run is there
  bool bPlaced = false;                    // this run renamed `identityStaged` onto the old path
  bool bAddedBefore = false;               // an add an earlier run of this update installed
  FileIdentity identityStaged;             // the staged copy this run wrote
  InstalledRead installed;                 // its installed content's key resource and version, as read
  std::vector<unsigned> arrKeys;           // the keys of `verifier` its download must be signed by; none: not signed
};

// One folder the update changes: held for the whole run.
struct UpdateFolder {
  std::wstring pathCall;            // its file-call form
  std::wstring strPrefix;           // what its entries' names start with in the file calls
  std::unique_ptr<FolderPin> pin;
  FolderLock lock;
  bool bMarkOurs = false;           // this update's marker is there
  bool bDoneOurs = false;           // this update's done marker is there
  bool bMarkMade = false;           // this run made the marker
  bool bPlacedHere = false;         // this run renamed a staged copy into it
  bool bMovedHere = false;          // this run moved an old file aside in it
};

namespace {

// Whether the run is still to stage, move or place `file` (not yet installed).
bool StillToInstall(const UpdateFile& file) {
  return file.state == FileState::Untouched || file.state == FileState::MovedAside;
}

// What the log names a file's line by: its download, or for a delete the
// path it removes.
const std::wstring& LinePath(const UpdateFile& file) {
  return file.kind == ListKind::Delete ? file.shown.pathOld : file.shown.pathNew;
}

UpdateStageHook g_pfnStageHook = nullptr;  // tests only

// Tells the status which file of `arrFiles` the current state works on.
void ReportFileOf(const std::vector<UpdateFile>& arrFiles, const UpdateFile& file) {
  if (CurrentStatus())
    ReportFile(LinePath(file), file.nLine, static_cast<size_t>(&file - arrFiles.data()), arrFiles.size());
}

void StageDone(const wchar_t* tszStage) {
  if (g_pfnStageHook) g_pfnStageHook(tszStage);
}

// 64-bit FNV-1a over wide text and numbers, as hexadecimal text.
class NameHash {
 public:
  void Add(const std::wstring& str) {
    for (wchar_t ch : str) AddUnit(static_cast<std::uint32_t>(ch));
    AddUnit(0);
  }
  void Add(std::uint64_t u64) {
    for (int i = 0; i < 8; ++i) AddByte(static_cast<unsigned char>(u64 >> (8 * i)));
  }
  std::wstring Text() const {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring str;
    for (int i = 15; i >= 0; --i) str += kDigits[(u64Hash >> (4 * i)) & 0xF];
    return str;
  }

 private:
  void AddByte(unsigned char b) {
    u64Hash ^= b;
    u64Hash *= 0x100000001b3ull;
  }
  void AddUnit(std::uint32_t u) {
    for (int i = 0; i < 4; ++i) AddByte(static_cast<unsigned char>(u >> (8 * i)));
  }
  std::uint64_t u64Hash = 0xcbf29ce484222325ull;
};

}  // namespace

class Update::Run {
 public:
  Run(Logger& logger, const KeyValues& values, PauseFunction pfnPause)
      : logger(logger), values(values), pfnPause(pfnPause) {}

  Outcome InstallAll();
  Outcome CommitAll() { return DeleteLeftovers(); }
  bool RevertAll() { return Undo(kMoveBack); }
  void ReportUndo(Outcome& outcome);
  void ReleaseFolders();
  void FillOutcome(Outcome& outcome) const;
  bool OldFilesInPlace() const;
  std::vector<std::wstring> arrOwnPaths;

 private:
  Outcome Prepare();
  void HoldFolders();
  Outcome LockFolders();
  Outcome ClassifyFiles();
  Outcome ReadInstalled(std::vector<size_t>& arrRead);
  Outcome LoadKeys();
  Outcome CheckDownloads();
  DownloadCheck CheckOf(const UpdateFile& file);
  const std::wstring& InstalledContent(const UpdateFile& file) const;
  Outcome Install();
  Outcome DeleteLeftovers();
  Outcome Refuse(const UpdateFile& file, const FileStep& step, DWORD dwError);
  Outcome FailAfterChanges(const UpdateFile& file, const FileStep& step, DWORD dwError);
  Outcome Fail(const UpdateFile& file, Outcome outcome);
  bool Undo(const FileStep& step, bool bKeepStaged = false);
  Outcome PendRestart(const UpdateFile& file, const FileStep& step, DWORD dwError);
  void NoteHolders(const std::wstring& pathShown, const std::wstring& pathCall, DWORD dwError);
  void RemoveStagedCopies();
  bool MakeMarkers();
  void RenameMarkersToDone();
  void RemoveMarkers();
  bool RemoveStaleLeftover(UpdateFile& file);
  Outcome ClassifyAdded(UpdateFile& file);
  Outcome ClassifyDeleted(UpdateFile& file);
  Outcome MakeAddedFolders();
  Outcome LockFolder(UpdateFolder& folder, DWORD& dwWaited);
  bool FolderChanged(size_t nFolder) const;
  void RemoveMadeFolders();
  // The file-call form of the name `strName` the run makes in `folder`: the
  // long form where the name reaches MAX_PATH, as the old paths get.
  std::wstring InFolder(const UpdateFolder& folder, const std::wstring& strName) const {
    return ExtendedLengthPath(folder.strPrefix + strName);
  }

  Logger& logger;
  const KeyValues& values;
  PauseFunction pfnPause;
  bool bList = false;
  bool bUndoOnFailure = false;         // a list, or "rollback" 1: every change goes back on a failure
  bool bReboot = false;                // "reboot" 1: what a running program holds is finished at the next restart
  std::vector<FileHolder> arrHolders;  // who held the file of the step that gave up in use
  UpdateChecks checks;
  bool bKeysInForce = false;           // some download must be signed by a key of `verifier` (UpdateFile::arrKeys)
  SignatureVerifier verifier;
  std::vector<UpdateFile> arrFiles;
  std::deque<UpdateFolder> arrFolders;  // never moved once made: each holds its pin and lock
  std::wstring strMarkName, strDoneName;  // this update's markers
  size_t nFailing = SIZE_MAX;          // the file whose step ended the run
  bool bUndone = false;                // an undo put back every old file this run had moved aside
  size_t nRestoreFailed = SIZE_MAX;    // the file whose move back gave up
  DWORD dwRestoreError = ERROR_SUCCESS;  // and the code of its last try
  std::wstring strFailingStep;         // the step of `nFailing` that failed, when a failed move back
  DWORD dwFailingError = ERROR_SUCCESS;  // took the run's step over, and its code
  std::vector<std::wstring> arrMadeFolders;  // the folders this run made, in the order made
  bool bUndoRan = false;               // an undo ran: the folders made go again
};

namespace {

// Ends a list run that could not start: exit 9 with the list's line.
Outcome RefuseList(Logger& logger, unsigned nLine, const wchar_t* tszReason, DWORD dwError) {
  logger.Write(LogLevel::Error, L"Invalid argument (9). Key : list, Line : %d, %s. Error Code : %d",
               static_cast<int>(nLine), tszReason, static_cast<int>(dwError));
  return Outcome::Failure(kExitBadArgument, L"arguments", dwError, L"Invalid argument(9)");
}

// Ends a run whose folder another run held past the wait: exit 10.
Outcome BusyOutcome(Logger& logger) {
  logger.Write(LogLevel::Error, L"Another update is running (10). Error Code : %d",
               static_cast<int>(ERROR_SHARING_VIOLATION));
  return Outcome::Failure(kExitBusy, L"lock", ERROR_SHARING_VIOLATION, L"Another update is running (10)");
}

// Ends a run whose lock's name `pathLock` (shown as `pathShown`) holds what
// this user may not open (another user's lock, a folder): exit 10 at once,
// naming it, its owner where the system tells it, and `dwError`.
Outcome LockDeniedOutcome(Logger& logger, const std::wstring& pathLock, const std::wstring& pathShown, DWORD dwError) {
  DWORD dwOwner = 0;
  if (QueryOwnerUserId(pathLock.c_str(), &dwOwner))
    logger.Write(LogLevel::Trace, L"잠금 파일 소유자 : \"%s\", uid %u", pathShown.c_str(), static_cast<unsigned>(dwOwner));
  logger.Write(LogLevel::Error, L"The folder's lock cannot be opened (10). File : \"%s\". Error Code : %d",
               pathShown.c_str(), static_cast<int>(dwError));
  return Outcome::Failure(kExitBusy, L"lock", dwError, L"The folder's lock cannot be opened (10)");
}

// Ends a run whose "waitpid" or "sha256" cannot be used: exit 9, nothing touched.
Outcome RefuseBadKey(Logger& logger, const BadKey& badKey) {
  logger.Write(LogLevel::Error, L"Invalid argument (9). Key : %s, Value : \"%s\". Error Code : %d", badKey.tszKey,
               badKey.strValue.c_str(), static_cast<int>(ERROR_INVALID_PARAMETER));
  return Outcome::Failure(kExitBadArgument, L"arguments", ERROR_INVALID_PARAMETER, L"Invalid argument(9)");
}

// Ends a run one of whose arguments is a near miss of a key: the key it
// resembles on a Trace line, then exit 9, so that no check the caller asked
// for is silently off.
Outcome RefuseNearMiss(Logger& logger, const NearMiss& nearMiss) {
  logger.Write(LogLevel::Trace, L"비슷한 키 : \"%s\" => \"%s\"", nearMiss.strKey.c_str(), nearMiss.tszResembled);
  BadKey badKey;
  badKey.tszKey = nearMiss.strKey.c_str();
  badKey.strValue = nearMiss.strValue;
  return RefuseBadKey(logger, badKey);
}

// Ends a run whose old file's name leaves no room for the names made beside
// it: exit 3 at once, with the longest of those names' length and the limit.
Outcome RefuseLongName(Logger& logger, size_t cchMade) {
  logger.Write(LogLevel::Error, L"Invalid old file path (3). Name too long : %d, Limit : %d. Error Code : %d",
               static_cast<int>(cchMade), static_cast<int>(kMaxNameLength), static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
  return Outcome::Failure(kExitBadOldPath, L"arguments", ERROR_FILENAME_EXCED_RANGE, L"Invalid old file path (3)");
}

// Ends a run whose download, or its staged copy, lacks the digest asked for
// (its Error line is written): the box and exit 8.
Outcome HashOutcome(DWORD dwError) {
  return Outcome::Failure(kExitBadHash, L"verify", dwError, L"Invalid updated file hash(8)");
}

// The same for a check that a download, or its staged copy, failed.
Outcome CheckOutcome(CheckFault fault, DWORD dwError) {
  switch (fault) {
    case CheckFault::Signature:
      return Outcome::Failure(kExitBadHash, L"verify", dwError, L"Invalid updated file signature(8)");
    case CheckFault::Version:
      return Outcome::Failure(kExitBadHash, L"verify", dwError, L"Invalid updated file version(8)");
    default:
      return HashOutcome(dwError);
  }
}

}  // namespace

Outcome Update::Run::InstallAll() {
  Outcome outcome = Prepare();
  for (const UpdateFile& file : arrFiles)
    for (const std::wstring* p : {&file.shown.pathOld, &file.shown.pathNew, &file.shown.pathTemp, &file.shown.pathStaged})
      if (!p->empty()) arrOwnPaths.push_back(*p);
  if (StatusSink* pStatus = CurrentStatus()) pStatus->Begin(arrOwnPaths);
  if (outcome.nExitCode != kExitDone) return outcome;
  HoldFolders();
  // The updater that started us may still hold the old file, or be about
  // to start it again: it is let go first.
  if (checks.dwWaitPid != 0) {
    ReportState(RunState::WaitingForCaller);
    WaitForProcessExit(logger, checks.dwWaitPid, kProcessWaitLimit);
  }
  outcome = LockFolders();
  if (outcome.nExitCode == kExitDone) ReportState(RunState::Checking);
  if (outcome.nExitCode == kExitDone) outcome = ClassifyFiles();
  if (outcome.nExitCode == kExitDone) outcome = LoadKeys();
  if (outcome.nExitCode == kExitDone) outcome = CheckDownloads();
  if (outcome.nExitCode == kExitDone) outcome = Install();
  return outcome;
}

void Update::Run::ReleaseFolders() {
  // The locks go before the pins: a lock's name may be relative to its pin.
  for (UpdateFolder& folder : arrFolders) folder.lock.Release();
  for (UpdateFolder& folder : arrFolders)
    if (folder.pin) folder.pin->Release();
  // The folders an undone update made, once nothing holds them.
  if (bUndoRan) RemoveMadeFolders();
}

bool Update::Run::OldFilesInPlace() const {
  if (arrFiles.empty()) return false;
  // The lines that add or delete are all as before the update or all as after it.
  bool bAnyBefore = false, bAnyAfter = false;
  for (const UpdateFile& file : arrFiles) {
    bool bThere = Exists(file.paths.pathOld);
    if (file.kind == ListKind::Replace) {
      if (!bThere) return false;
      continue;
    }
    bool bAfter = (file.kind == ListKind::Add) == bThere;
    (bAfter ? bAnyAfter : bAnyBefore) = true;
  }
  return !(bAnyBefore && bAnyAfter);
}

void Update::Run::FillOutcome(Outcome& outcome) const {
  outcome.bList = bList;
  outcome.arrHolders = arrHolders;
  if (!bList) {
    // A run refused before its files were made still names what the
    // arguments give: the temporary name wherever the old path has a folder.
    bool bFolder = LastSeparator(values.pathOld) != std::wstring::npos;
    outcome.pathOld = arrFiles.empty() ? values.pathOld : arrFiles[0].shown.pathOld;
    outcome.pathNew = values.pathNew;
    outcome.pathTemp = !arrFiles.empty() ? arrFiles[0].shown.pathTemp
                                         : bFolder ? BesideFile(values.pathOld, kTempMarker) : std::wstring();
    return;
  }
  outcome.pathOld = values.pathOld;
  outcome.pathNew = values.pathNew;
  // The file whose step ended the run has that step and its code; the one
  // whose move back gave up has "rollback" and that code; both are marked
  // failed. Every other file has the run's step and 0.
  for (size_t i = 0; i < arrFiles.size(); ++i) {
    FileOutcome file;
    file.strKind = ListKindName(arrFiles[i].kind);
    file.pathOld = arrFiles[i].shown.pathOld;
    file.pathNew = arrFiles[i].shown.pathNew;
    if (arrFiles[i].kind != ListKind::Add) file.pathTemp = arrFiles[i].shown.pathTemp;
    file.nLine = arrFiles[i].nLine;
    file.strStep = outcome.strStep;
    if (i == nRestoreFailed) {
      file.dwErrorCode = dwRestoreError;
      file.bFailed = true;
    } else if (i == nFailing) {
      file.strStep = strFailingStep.empty() ? outcome.strStep : strFailingStep;
      file.dwErrorCode = strFailingStep.empty() ? outcome.dwErrorCode : dwFailingError;
      file.bFailed = true;
    }
    outcome.arrFiles.push_back(file);
  }
}

// The files of the update from the keys, their names, and the checks asked
// for; every refusal here touches nothing.
Outcome Update::Run::Prepare() {
  bList = !values.pathList.empty();
  bUndoOnFailure = bList || values.strRollback == L"1";
  bReboot = values.strReboot == L"1";
  std::vector<ListEntry> arrEntries;
  if (bList) {
    if (!values.pathOld.empty() || !values.pathNew.empty())
      return RefuseList(logger, 0, L"given together with oldpath or newpath", ERROR_INVALID_PARAMETER);
    ListError listError;
    DWORD dwError = ERROR_SUCCESS;
    if (!ReadFileList(ForFileCall(values.pathList), arrEntries, listError, dwError))
      return RefuseList(logger, listError.nLine, listError.tszReason, dwError);
    // Two lines of one file, or a line naming what the run makes beside a
    // listed file, would have one step undo another's.
    std::vector<ListEntry> arrCalls = arrEntries;
    for (ListEntry& entry : arrCalls) {
      entry.pathOld = ForFileCall(entry.pathOld);
      entry.pathNew = ForFileCall(entry.pathNew);
    }
    if (!CheckListIdentities(arrCalls, {kTempMarker, kStagingMarker}, {kLockFileName}, listError))
      return RefuseList(logger, listError.nLine, listError.tszReason, ERROR_SUCCESS);
  } else {
    // The design's own separator; a name is taken apart at either (LastSeparator).
    if (values.pathOld.find(QUASTOR_PATH_SEPARATOR) == std::wstring::npos) {
      logger.Write(LogLevel::Error, L"Invalid old file path (3)");
      return Outcome::Failure(kExitBadOldPath, L"arguments", ERROR_SUCCESS, L"Invalid old file path (3)");
    }
    ListEntry entry;
    entry.pathOld = values.pathOld;
    entry.pathNew = values.pathNew;
    arrEntries.push_back(entry);
  }

  BadKey badKey = ParseUpdateChecks(values, checks);
  // A list gives each download's digest on its line; one "sha256" for all of
  // them would be a mistake of the caller's.
  if (!badKey.tszKey && bList && values.bSha256Given) {
    badKey.tszKey = L"sha256";
    badKey.strValue = values.strSha256;
  }
  if (!badKey.tszKey && bList && values.bSigGiven) {
    badKey.tszKey = L"sig";
    badKey.strValue = values.strSig;
  }

  // The files are made before a bad key is refused, so that the outcome
  // names them all the same.
  size_t nTooLong = SIZE_MAX;  // the first file whose name is too long for the names made from it

  for (const ListEntry& entry : arrEntries) {
    UpdateFile file;
    file.kind = entry.kind;
    if (bList)
      logger.Write(LogLevel::Trace, L"목록 %d번째 줄 (%s) : \"%s\"", static_cast<int>(entry.nLine), ListKindName(entry.kind),
                   entry.pathOld.c_str());
    // A short alias as the old file's name would be moved aside and
    // installed under the alias, and the real name lost: the temporary names
    // are made from the long name. The folder part, and so the separator, stay.
    std::wstring pathOld = ExpandShortFileName(entry.pathOld);
    if (pathOld != entry.pathOld)
      logger.Write(LogLevel::Trace, L"짧은 이름 확장 : \"%s\" => \"%s\"", entry.pathOld.c_str(), pathOld.c_str());
    file.shown = FileNames::Of(pathOld, entry.pathNew);
    std::wstring strName = NameInFolder(pathOld);
    bool bTooLong = IsMarkedNameTooLong(strName, kTempMarker) || IsMarkedNameTooLong(strName, kStagingMarker);
    file.paths = file.shown.ForFileCalls();
    if (bList) {
      file.bHasDigest = ParseSha256Text(entry.strSha256, file.digest);
      file.bHasSignature = !entry.strSignature.empty() && ParseSignatureText(entry.strSignature, file.signature);
    } else {
      file.bHasDigest = checks.bHasDigest;
      file.digest = checks.digestExpected;
      file.bHasSignature = checks.bHasSignature;
      file.signature = checks.signature;
    }
    file.nLine = entry.nLine;
    arrFiles.push_back(file);
    if (bTooLong && nTooLong == SIZE_MAX) nTooLong = arrFiles.size() - 1;
  }
  // A name that leaves no room for its temporary or staging name could
  // never be replaced: refused at once, as a malformed old path.
  const UpdateFile* pTooLong = nTooLong == SIZE_MAX ? nullptr : &arrFiles[nTooLong];
  if (values.nearMiss.tszResembled) return RefuseNearMiss(logger, values.nearMiss);
  if (badKey.tszKey) return RefuseBadKey(logger, badKey);
  if (checks.dwHealthSeconds != 0) {
    // Another user who may rename entries where the readiness folder goes
    // could swap it for one of theirs and say "ready" for a broken update.
    std::wstring strParent = ReadyFolderParent();
    if (!strParent.empty() && !IsFolderKeptFromOthers(strParent.c_str())) {
      DWORD dwError = GetLastError();
      logger.Write(LogLevel::Error, L"Invalid argument (9). Folder for the readiness file : \"%s\". Error Code : %d",
                   strParent.c_str(), static_cast<int>(dwError));
      return Outcome::Failure(kExitBadArgument, L"arguments", dwError, L"Invalid argument(9)");
    }
  }
  if (pTooLong) {
    nFailing = nTooLong;
    if (bList) logger.Write(LogLevel::Trace, L"목록 %d번째 줄 : \"%s\"", static_cast<int>(pTooLong->nLine), pTooLong->shown.pathNew.c_str());
    std::wstring strName = NameInFolder(pTooLong->shown.pathOld);
    size_t cchTemp = NameLengthOnDisk(kTempMarker + strName), cchStaged = NameLengthOnDisk(kStagingMarker + strName);
    return RefuseLongName(logger, std::max(cchTemp, cchStaged));
  }
  return Outcome();
}

// Every old file's folder is held for the whole run, before anything waits
// or reads, so that neither it nor a folder above it can be renamed or
// swapped under the steps: on Windows by an open handle, on POSIX by working
// inside it, which the run can do for one folder only. A folder that cannot
// be held is met by the steps' own errors.
void Update::Run::HoldFolders() {
  std::map<std::wstring, size_t> mapFolders;
  bool bEntryNames = true;
  for (UpdateFile& file : arrFiles) {
    bEntryNames = bEntryNames && IsEntryName(NameInFolder(file.paths.pathOld));
    std::wstring strFolder = FolderOf(file.paths.pathOld);
    auto it = mapFolders.find(strFolder);
    if (it == mapFolders.end()) {
      it = mapFolders.emplace(strFolder, arrFolders.size()).first;
      arrFolders.emplace_back();
      UpdateFolder& folder = arrFolders.back();
      folder.pathCall = strFolder;
      folder.strPrefix = JoinedPath(strFolder, L"");
      folder.pin.reset(new FolderPin());
      folder.pin->Pin(strFolder);
    }
    file.nFolder = it->second;
  }
  if (arrFolders.size() == 1 && bEntryNames && arrFolders[0].pin->Enter()) {
    arrFolders[0].strPrefix.clear();
    for (UpdateFile& file : arrFiles) file.paths = file.paths.RelativeToEnteredFolder(arrFolders[0].pin->CallerFolder());
  }
}

// Takes the lock of every folder, in the order of their names so that two
// lists never wait for each other. A lock held by another run is waited for
// up to kLockWaitLimit; one that cannot be made or opened for any other
// reason than access is left to the steps, which meet the same cause.
Outcome Update::Run::LockFolders() {
  std::vector<size_t> arrOrder;
  for (size_t i = 0; i < arrFolders.size(); ++i) arrOrder.push_back(i);
  std::sort(arrOrder.begin(), arrOrder.end(),
            [&](size_t a, size_t b) { return arrFolders[a].pathCall < arrFolders[b].pathCall; });
  DWORD dwWaited = 0;
  for (size_t nIndex : arrOrder) {
    Outcome outcome = LockFolder(arrFolders[nIndex], dwWaited);
    if (outcome.nExitCode != kExitDone) return outcome;
  }
  return Outcome();
}

// Takes the lock of `folder`, waiting while another run holds it until
// `dwWaited` (the update's wait so far) reaches kLockWaitLimit: exit 10 when
// it is still held then, and at once when the lock's name holds what this
// user may not open (another user's lock: no wait lets it go). A lock the
// folder lets this user not make, or that fails otherwise, is not taken and
// left to the steps.
Outcome Update::Run::LockFolder(UpdateFolder& folder, DWORD& dwWaited) {
  const DWORD kPollPause = 100;
  std::wstring pathLock = InFolder(folder, kLockFileName);
  bool bAnnounced = false;
  while (!folder.lock.TryAcquire(pathLock)) {
    DWORD dwError = GetLastError();
    if (folder.lock.Refusal() == LockRefusal::kDenied)
      return LockDeniedOutcome(logger, pathLock, JoinedPath(folder.pathCall, kLockFileName), dwError);
    if (folder.lock.Refusal() != LockRefusal::kHeld) break;
    if (dwWaited >= kLockWaitLimit) return BusyOutcome(logger);
    if (!bAnnounced) {
      logger.Write(LogLevel::Trace, L"다른 업데이트 실행 중. 대기... : \"%s\"", folder.pathCall.c_str());
      bAnnounced = true;
      ReportState(RunState::WaitingForLock);
    }
    ReportSecondsLeft((kLockWaitLimit - dwWaited + 999) / 1000);
    PauseReporting(pfnPause, kPollPause);
    dwWaited += kPollPause;
  }
  if (bAnnounced && folder.lock.Held()) logger.Write(LogLevel::Trace, L"다른 업데이트 종료 확인!");
  return Outcome();
}

// Sees what an earlier run of this update, or of another, left of each file.
Outcome Update::Run::ClassifyFiles() {
  // The markers' names: the done form from the paths alone, the other also
  // from the downloads as they are now, which only this update has.
  NameHash hashPaths, hashFull;
  for (const UpdateFile& file : arrFiles) {
    if (file.kind != ListKind::Replace) {
      hashPaths.Add(ListKindName(file.kind));
      hashFull.Add(ListKindName(file.kind));
    }
    hashPaths.Add(file.paths.pathOld);
    hashPaths.Add(file.shown.pathNew);
    hashFull.Add(file.paths.pathOld);
    hashFull.Add(file.shown.pathNew);
    FileIdentity identity;
    if (!QueryIdentity(file.paths.pathNew, identity)) continue;
    hashFull.Add(identity.u64Volume);
    for (BYTE b : identity.arrFileId) hashFull.Add(static_cast<std::uint64_t>(b));
    hashFull.Add(identity.u64Size);
    hashFull.Add((static_cast<std::uint64_t>(identity.ftWrite.dwHighDateTime) << 32) | identity.ftWrite.dwLowDateTime);
  }
  strDoneName = kDoneMarker + hashPaths.Text();
  strMarkName = kMarkMarker + hashFull.Text();
  for (UpdateFolder& folder : arrFolders) {
    folder.bMarkOurs = Exists(InFolder(folder, strMarkName));
    folder.bDoneOurs = Exists(InFolder(folder, strDoneName));
  }

  for (UpdateFile& file : arrFiles) {
    if (file.kind != ListKind::Replace) {
      Outcome outcome = file.kind == ListKind::Add ? ClassifyAdded(file) : ClassifyDeleted(file);
      if (outcome.nExitCode != kExitDone) return outcome;
      continue;
    }
    const UpdateFolder& folder = arrFolders[file.nFolder];
    const FileNames& paths = file.paths;
    bool bOld = Exists(paths.pathOld), bTemp = Exists(paths.pathTemp), bNew = Exists(paths.pathNew);
    if (bNew) {
      if (!bOld && bTemp) {
        file.state = FileState::MovedAside;
      } else if (folder.bMarkOurs && bOld && bTemp) {
        // Installed by an earlier run of this update, unless a file appeared
        // at the old path since: that one is nobody's to move aside.
        if (!SameContent(paths.pathOld, paths.pathNew) && GetLastError() == ERROR_SUCCESS)
          return Refuse(file, kPlace, ERROR_FILE_EXISTS);
        file.state = FileState::Installed;
      } else if (folder.bDoneOurs && bOld) {
        // Stopped after everything was in place, before this download went:
        // only its content at the old path says so. An old file that cannot
        // be read is not taken for untouched, since moving it aside would
        // replace what is kept at the temporary name.
        bool bSame = SameContent(paths.pathOld, paths.pathNew);
        if (bSame || GetLastError() != ERROR_SUCCESS) file.state = FileState::Installed;
      }
      continue;
    }
    if (bOld && folder.bDoneOurs) {
      file.state = bTemp ? FileState::CleaningUp : FileState::Done;
      continue;
    }
    // A complete earlier update of this file, its download gone: the file
    // in place has the digest asked for.
    Sha256Digest digestOld;
    if (bOld && file.bHasDigest && HashFileSha256(paths.pathOld.c_str(), digestOld) && digestOld == file.digest) {
      logger.Write(LogLevel::Trace, L"이미 설치된 파일 : \"%s\"", file.shown.pathOld.c_str());
      file.state = FileState::Done;
      continue;
    }
    // Missing: refused with the download's own code.
    return Refuse(file, kStage, RefusalOfNewPath(paths));
  }
  return Outcome();
}

// What an earlier run left of a file to add. A path that holds anything but
// the download's content is not this update's to replace: exit 9 with the line.
Outcome Update::Run::ClassifyAdded(UpdateFile& file) {
  const UpdateFolder& folder = arrFolders[file.nFolder];
  const FileNames& paths = file.paths;
  bool bOld = Exists(paths.pathOld), bNew = Exists(paths.pathNew);
  if (bOld && bNew) {
    if (!SameContent(paths.pathOld, paths.pathNew)) {
      nFailing = static_cast<size_t>(&file - arrFiles.data());
      return RefuseList(logger, file.nLine, L"the path to add exists and does not hold the download", ERROR_FILE_EXISTS);
    }
    logger.Write(LogLevel::Trace, L"이미 설치된 파일 : \"%s\"", file.shown.pathOld.c_str());
    file.state = FileState::Installed;
    file.bAddedBefore = folder.bMarkOurs;
    return Outcome();
  }
  if (bNew) return Outcome();
  if (bOld && folder.bDoneOurs) {
    file.state = FileState::Done;
    return Outcome();
  }
  Sha256Digest digestOld;
  if (bOld && file.bHasDigest && HashFileSha256(paths.pathOld.c_str(), digestOld) && digestOld == file.digest) {
    logger.Write(LogLevel::Trace, L"이미 설치된 파일 : \"%s\"", file.shown.pathOld.c_str());
    file.state = FileState::Done;
    return Outcome();
  }
  return Refuse(file, kStage, RefusalOfNewPath(paths));
}

// What an earlier run left of a file to delete. A folder is never deleted:
// exit 9 with the line. A file already missing counts as deleted.
Outcome Update::Run::ClassifyDeleted(UpdateFile& file) {
  const UpdateFolder& folder = arrFolders[file.nFolder];
  const FileNames& paths = file.paths;
  DWORD dwAttributes = GetFileAttributesW(paths.pathOld.c_str());
  bool bOld = dwAttributes != INVALID_FILE_ATTRIBUTES, bTemp = Exists(paths.pathTemp);
  if (bOld && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    nFailing = static_cast<size_t>(&file - arrFiles.data());
    return RefuseList(logger, file.nLine, L"the path to delete is a folder", ERROR_DIRECTORY);
  }
  if (bOld) {
    // Moved aside by this update, and something new is at the path since.
    if (bTemp && folder.bMarkOurs) return Refuse(file, kPlace, ERROR_FILE_EXISTS);
    return Outcome();
  }
  if (bTemp) {
    file.state = folder.bMarkOurs ? FileState::MovedAside : FileState::CleaningUp;
    return Outcome();
  }
  logger.Write(LogLevel::Trace, L"이미 삭제된 파일 : \"%s\"", file.shown.pathOld.c_str());
  file.state = FileState::Done;
  return Outcome();
}

// A refusal before anything is touched: exit 5 in the verify step, naming
// the list's line.
Outcome Update::Run::Refuse(const UpdateFile& file, const FileStep& step, DWORD dwError) {
  WriteListLine(logger, file.nLine, LinePath(file));
  nFailing = static_cast<size_t>(&file - arrFiles.data());
  Outcome outcome = FailStep(logger, step, dwError);
  outcome.strStep = L"verify";
  return outcome;
}

// Every download still to be installed is checked before anything is
// touched, also against the other files' names: a download that is another
// file's old file would be deleted at the end. A download without the digest
// asked for is never installed, nor is any other of the update.
Outcome Update::Run::CheckDownloads() {
  std::vector<FileIdentity> arrListed;
  if (bList) {
    for (const UpdateFile& file : arrFiles) {
      for (const std::wstring* pPath : {&file.paths.pathOld, &file.paths.pathTemp, &file.paths.pathStaged}) {
        FileIdentity identity;
        if (QueryIdentity(*pPath, identity)) arrListed.push_back(identity);
      }
    }
    std::sort(arrListed.begin(), arrListed.end(), FileIdentity::Less);
  }
  auto toInstall = [](const UpdateFile& file) { return file.kind != ListKind::Delete && StillToInstall(file); };
  for (const UpdateFile& file : arrFiles) {
    if (!toInstall(file)) continue;
    DWORD dwRefusal = RefusalOfNewPath(file.paths);
    FileIdentity identityNew;
    bool bKnown = dwRefusal == ERROR_SUCCESS && QueryIdentity(file.paths.pathNew, identityNew);
    if (bKnown && bList && std::binary_search(arrListed.begin(), arrListed.end(), identityNew, FileIdentity::Less))
      dwRefusal = ERROR_INVALID_PARAMETER;
    // An empty download is what a failed or cut-off transfer leaves; it is
    // installed only when its digest, that of no bytes, says it was meant.
    if (bKnown && dwRefusal == ERROR_SUCCESS && identityNew.u64Size == 0 && !file.bHasDigest)
      dwRefusal = ERROR_INVALID_PARAMETER;
    if (dwRefusal != ERROR_SUCCESS) return Refuse(file, kStage, dwRefusal);
    // The status counts the copy and, where a hash is asked for, the hash of
    // the download and that of its staged copy.
    if (CurrentStatus()) {
      DownloadCheck check = CheckOf(file);
      bool bHashed = check.pDigest || (check.pVerifier && check.pSignature);
      ReportBytesTotal(identityNew.u64Size * (bHashed ? 3 : 1));
    }
  }
  for (const UpdateFile& file : arrFiles) {
    if (!toInstall(file)) continue;
    ReportFileOf(arrFiles, file);
    DWORD dwError = ERROR_SUCCESS;
    CheckFault fault = CheckFault::None;
    if (!CheckDownloadFile(logger, file.paths.pathNew, file.shown.pathNew, CheckOf(file), dwError, fault)) {
      nFailing = static_cast<size_t>(&file - arrFiles.data());
      return CheckOutcome(fault, dwError);
    }
    if (!file.arrKeys.empty() && !CheckNoDowngrade(logger, file.installed, file.paths.pathNew, file.nLine,
                                          file.shown.pathNew)) {
      nFailing = static_cast<size_t>(&file - arrFiles.data());
      return CheckOutcome(CheckFault::Version, ERROR_SUCCESS);
    }
    // Key continuity: a file that carries keys is replaced only by one that
    // carries keys too (the same or new ones its signature vouches for), so
    // that no release turns the checks of every later one off.
    if (file.kind == ListKind::Replace && file.installed.dwKeyError == 0) {
      TrustedKeys keysNew = LoadTrustedKeys(file.paths.pathNew, std::wstring());
      if (keysNew.state != KeyState::Keys) {
        nFailing = static_cast<size_t>(&file - arrFiles.data());
        WriteListLine(logger, file.nLine, file.shown.pathNew);
        TrustedKeys refused;
        refused.state = KeyState::Malformed;
        refused.pathSource = file.shown.pathNew;
        refused.tszReason = L"the new file carries no key";
        refused.dwError = keysNew.state == KeyState::Malformed ? keysNew.dwError : ERROR_RESOURCE_NAME_NOT_FOUND;
        LogTrustedKeys(logger, refused);
        return CheckOutcome(CheckFault::Signature, refused.dwError);
      }
    }
  }
  return Outcome();
}

// Reads the key resource and version of the installed content of every
// file (Reading the installed file is a step like the move: another process
// that holds it without sharing reading, or with a byte-range lock, has it
// "in use", and the read is tried again with the move's pause and limit; when
// that lasts, the run ends as the move's would, with exit 4, touching
// nothing). A read that fails for any other reason is never taken for "no
// key resource": exit 8, naming the file and the code. `arrRead` receives the
// files read, in order.
Outcome Update::Run::ReadInstalled(std::vector<size_t>& arrRead) {
  for (size_t i = 0; i < arrFiles.size(); ++i) {
    UpdateFile& file = arrFiles[i];
    if (!StillToInstall(file) || file.kind != ListKind::Replace) continue;
    const std::wstring& path = InstalledContent(file);
    DWORD dwError = ReadInstalledFile(path, file.installed);
    if (IsInstalledReadInUse(dwError)) {
      const std::wstring& pathShown = file.state == FileState::MovedAside ? file.shown.pathTemp : file.shown.pathOld;
      bool bGiveUp = false;
      if (RetryFileStep(logger, kReadInstalled, pfnPause, pathShown.c_str(), nullptr, [&] {
            DWORD dwTry = ReadInstalledFile(path, file.installed);
            bGiveUp = dwTry != ERROR_SUCCESS && !IsInstalledReadInUse(dwTry);
            SetLastError(dwTry);
            return dwTry == ERROR_SUCCESS;
          }, dwError, &bGiveUp))
        dwError = ERROR_SUCCESS;
      if (IsInstalledReadInUse(dwError)) {
        NoteHolders(pathShown, path, ERROR_SHARING_VIOLATION);
        nFailing = i;
        WriteListLine(logger, file.nLine, LinePath(file));
        return FailStep(logger, kReadInstalled, dwError);
      }
    }
    if (dwError != ERROR_SUCCESS) {
      nFailing = i;
      WriteListLine(logger, file.nLine, LinePath(file));
      TrustedKeys refused;
      refused.state = KeyState::Malformed;
      refused.pathSource = path;
      refused.tszReason = L"the key resource cannot be read";
      refused.dwError = dwError;
      LogTrustedKeys(logger, refused);
      return CheckOutcome(CheckFault::Signature, dwError);
    }
    arrRead.push_back(i);
  }
  return Outcome();
}

// The keys the update trusts, never from the command line, for each line: a
// replaced file that carries keys is signed by one of its own; a replaced
// file without keys, and an added file, by a key that every replaced file
// carrying keys carries; any by a key of quastor.pub beside the program. A
// deleted file gives and needs no key. So no file lends its keys to
// another: a file of the list that someone else signed never makes their
// signature good for the vendor's program. A key
// source that exists but cannot be used refuses every download (exit 8).
// An update with nothing left to install (deletes only, or a run again after
// the install) reads and checks nothing.
Outcome Update::Run::LoadKeys() {
  bool bToInstall = false, bAnySignature = false;
  for (const UpdateFile& file : arrFiles) {
    bToInstall = bToInstall || (file.kind != ListKind::Delete && StillToInstall(file));
    bAnySignature = bAnySignature || file.bHasSignature;
  }
  if (!bToInstall) return Outcome();
  std::vector<size_t> arrRead;
  Outcome outcome = ReadInstalled(arrRead);
  if (outcome.nExitCode != kExitDone) return outcome;
  // Every key once, in the order met; each source as the indices of its keys.
  TrustedKeys all;
  auto indexOf = [&](const EcPublicKey& key) {
    auto it = std::find(all.arrKeys.begin(), all.arrKeys.end(), key);
    if (it != all.arrKeys.end()) return static_cast<unsigned>(it - all.arrKeys.begin());
    all.arrKeys.push_back(key);
    return static_cast<unsigned>(all.arrKeys.size() - 1);
  };
  auto gather = [&](const TrustedKeys& source, std::vector<unsigned>& arrIndices) {
    if (source.state == KeyState::Malformed && all.state != KeyState::Malformed) all = source;
    if (all.state == KeyState::Malformed) return;
    if (source.state == KeyState::Keys) all.state = KeyState::Keys;
    for (const EcPublicKey& key : source.arrKeys) arrIndices.push_back(indexOf(key));
  };
  std::vector<unsigned> arrCommon;  // the keys every replaced file that carries keys carries
  bool bFirst = true;
  for (size_t i : arrRead) {
    TrustedKeys own;
    AddInstalledKeys(arrFiles[i].installed, InstalledContent(arrFiles[i]), own);
    gather(own, arrFiles[i].arrKeys);
    if (arrFiles[i].arrKeys.empty()) continue;
    std::vector<unsigned> arrSorted = arrFiles[i].arrKeys;
    std::sort(arrSorted.begin(), arrSorted.end());
    if (bFirst) {
      arrCommon = arrSorted;
    } else {
      std::vector<unsigned> arrBoth;
      std::set_intersection(arrCommon.begin(), arrCommon.end(), arrSorted.begin(), arrSorted.end(),
                            std::back_inserter(arrBoth));
      arrCommon.swap(arrBoth);
    }
    bFirst = false;
  }
  TrustedKeys fileKeys;
  AddKeyFile(KeyFileBesideProgram(), fileKeys);
  std::vector<unsigned> arrFileKeys;
  gather(fileKeys, arrFileKeys);
  DWORD dwError = ERROR_SUCCESS;
  if (!StartTrustedKeys(logger, all, bAnySignature, verifier, bKeysInForce, dwError))
    return CheckOutcome(CheckFault::Signature, dwError);
  for (UpdateFile& file : arrFiles) {
    if (file.kind == ListKind::Delete || !StillToInstall(file)) {
      file.arrKeys.clear();
      continue;
    }
    if (file.arrKeys.empty()) file.arrKeys = arrCommon;
    file.arrKeys.insert(file.arrKeys.end(), arrFileKeys.begin(), arrFileKeys.end());
    if (!bKeysInForce) file.arrKeys.clear();
  }
  return Outcome();
}

// What the download of `file`, and then its staged copy, must satisfy.
DownloadCheck Update::Run::CheckOf(const UpdateFile& file) {
  DownloadCheck check;
  check.pDigest = file.bHasDigest ? &file.digest : nullptr;
  check.pVerifier = !file.arrKeys.empty() ? &verifier : nullptr;
  check.pKeys = &file.arrKeys;
  check.pSignature = file.bHasSignature ? &file.signature : nullptr;
  check.nLine = file.nLine;
  check.pPathLineNew = &file.shown.pathNew;
  return check;
}

// Where the installed content of `file` is now: the old path, or the
// temporary name when an earlier run moved it aside.
const std::wstring& Update::Run::InstalledContent(const UpdateFile& file) const {
  return file.state == FileState::MovedAside ? file.paths.pathTemp : file.paths.pathOld;
}

// A leftover at the temporary name of an old file still in place belongs to
// an earlier update: it goes before this update moves anything aside, so that
// an undo can only ever put back what this update moved. False, with the
// system's code, when it cannot be removed.
bool Update::Run::RemoveStaleLeftover(UpdateFile& file) {
  if (file.state != FileState::Untouched || !Exists(file.paths.pathOld) || !Exists(file.paths.pathTemp)) return true;
  logger.Write(LogLevel::Trace, L"이전 업데이트의 남은 파일 삭제 : \"%s\"", file.shown.pathTemp.c_str());
  if (DeleteSingleFile(file.paths.pathTemp.c_str(), 1)) return true;
  // A leftover that a running program holds can still be renamed out of the way.
  DWORD dwError = GetLastError();
  if (IsFileInUseError(dwError) && MoveHeldLeftover(logger, file.shown.pathTemp, file.paths.pathTemp)) return true;
  NoteHolders(file.shown.pathTemp, file.paths.pathTemp, dwError);
  SetLastError(dwError);
  return false;
}

// Asks who holds the file of a step that gave up with `dwError`, when that
// says it is in use; the last error is kept.
void Update::Run::NoteHolders(const std::wstring& pathShown, const std::wstring& pathCall, DWORD dwError) {
  if (!IsFileInUseError(dwError)) return;
  DWORD dwLastError = GetLastError();
  arrHolders = TraceHolders(logger, pathShown, pathCall);
  SetLastError(dwLastError);
}

// Whether a file of the folder `nFolder` is still to be installed or moved
// aside by this run.
bool Update::Run::FolderChanged(size_t nFolder) const {
  for (const UpdateFile& file : arrFiles)
    if (file.nFolder == nFolder && StillToInstall(file)) return true;
  return false;
}

// Makes this update's marker in every folder it changes; true when each is
// there. Not forced to disk on its own: the write-through rename of the
// last staged copy into each folder makes it durable with the moves before
// it, and in a folder with none, the rename of the marker to its done form.
bool Update::Run::MakeMarkers() {
  for (size_t i = 0; i < arrFolders.size(); ++i) {
    UpdateFolder& folder = arrFolders[i];
    if (folder.bMarkOurs || !FolderChanged(i)) continue;
    // A done marker of an earlier run of the same paths is no longer true.
    if (folder.bDoneOurs) DeleteFileW(InFolder(folder, strDoneName).c_str());
    folder.bDoneOurs = false;
    // The creator's alone, whatever the umask (POSIX): no other user may put
    // content or a link under this update's name.
    SECURITY_ATTRIBUTES security = {sizeof(security), nullptr, FALSE};
    HANDLE hMark = CreateFileW(InFolder(folder, strMarkName).c_str(), GENERIC_WRITE, 0, &security, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hMark == INVALID_HANDLE_VALUE) return false;
    CloseHandle(hMark);
    folder.bMarkOurs = folder.bMarkMade = true;
  }
  return true;
}

// Every marker of this update becomes its done form. In a folder where this
// run only moved files aside (deletes), the rename is written through: it
// makes those moves durable before any download goes.
void Update::Run::RenameMarkersToDone() {
  for (UpdateFolder& folder : arrFolders) {
    if (!folder.bMarkOurs) continue;
    DWORD dwFlags = MOVEFILE_REPLACE_EXISTING | (folder.bMovedHere && !folder.bPlacedHere ? MOVEFILE_WRITE_THROUGH : 0);
    if (MoveFileExW(InFolder(folder, strMarkName).c_str(), InFolder(folder, strDoneName).c_str(), dwFlags)) {
      folder.bMarkOurs = false;
      folder.bDoneOurs = true;
    }
  }
}

void Update::Run::RemoveMarkers() {
  for (UpdateFolder& folder : arrFolders) {
    if (folder.bMarkOurs && DeleteFileW(InFolder(folder, strMarkName).c_str())) folder.bMarkOurs = false;
    if (folder.bDoneOurs && DeleteFileW(InFolder(folder, strDoneName).c_str())) folder.bDoneOurs = false;
  }
}

void Update::Run::RemoveStagedCopies() {
  for (UpdateFile& file : arrFiles) {
    if (file.bStaged || Exists(file.paths.pathStaged)) RemoveStaged(file.paths.pathStaged);
    file.bStaged = false;
  }
}

// Puts every old file this update moved aside back where it was and removes
// every file it added, in the reverse order, and removes every staged copy.
// Each has the retries of its step; one that gives up is logged and the
// others still go. The marker goes once nothing of the update is left to
// undo, and the folders made for added files once the folders are let go.
bool Update::Run::Undo(const FileStep& step, bool bKeepStaged) {
  bool bAllBack = true, bAnyBack = false;
  bUndoRan = true;
  ReportState(RunState::Undoing);
  for (auto it = arrFiles.rbegin(); it != arrFiles.rend(); ++it) {
    UpdateFile& file = *it;
    ReportFileOf(arrFiles, file);
    if (file.kind == ListKind::Add) {
      // An added file goes when it is the copy this run placed, or one an
      // earlier run of this update placed (the download still holds it).
      if (file.state != FileState::Installed || (!file.bPlaced && !file.bAddedBefore)) continue;
      DWORD dwError = ERROR_SUCCESS;
      bool bRemoved = RetryFileStep(logger, kRemoveAdded, pfnPause, file.shown.pathOld.c_str(), nullptr, [&] {
        FileIdentity identity;
        bool bOurs = file.bPlaced ? QueryIdentity(file.paths.pathOld, identity) && identity.SameFileAs(file.identityStaged)
                                  : SameContent(file.paths.pathOld, file.paths.pathNew);
        if (!bOurs) {
          SetLastError(ERROR_FILE_INVALID);
          return false;
        }
        return DeleteSingleFile(file.paths.pathOld.c_str(), 1) != 0;
      }, dwError);
      if (bRemoved) {
        file.state = FileState::Untouched;
        bAnyBack = true;
      } else {
        logger.Write(LogLevel::Error, kRemoveAdded.tszErrorLine, static_cast<int>(dwError));
        bAllBack = false;
        nRestoreFailed = static_cast<size_t>(&file - arrFiles.data());
        dwRestoreError = dwError;
      }
      continue;
    }
    if (file.state == FileState::Installed || file.state == FileState::MovedAside) {
      bool bInstalledBefore = file.state == FileState::Installed && !file.bPlaced;
      DWORD dwError = ERROR_SUCCESS;
      if (MoveBack(logger, step, pfnPause, file.shown, file.paths, file.bPlaced ? &file.identityStaged : nullptr,
                   bInstalledBefore, dwError, file.nLine)) {
        file.state = FileState::Untouched;
        bAnyBack = true;
      } else {
        bAllBack = false;
        nRestoreFailed = static_cast<size_t>(&file - arrFiles.data());
        dwRestoreError = dwError;
      }
    }
  }
  if (!bKeepStaged) RemoveStagedCopies();
  if (bAllBack) RemoveMarkers();
  bUndone = bAllBack && bAnyBack;
  return bAllBack;
}

// What the undo did, in the outcome of the failure that made it: rolled back,
// or, when a move back gave up, the step "rollback" with that move's code
// (its Error line is the run's last); the exit code and box stay the failure's.
void Update::Run::ReportUndo(Outcome& outcome) {
  outcome.bRolledBack = bUndone;
  if (nRestoreFailed == SIZE_MAX) return;
  strFailingStep = outcome.strStep;
  dwFailingError = outcome.dwErrorCode;
  outcome.strStep = L"rollback";
  outcome.dwErrorCode = dwRestoreError;
}

// The old file of `file` stays held after the tries of `step`: with "reboot"
// 1, every old file this update moved aside goes back, and every staged copy
// is scheduled to be renamed onto its old path at the next restart. All are
// scheduled or, when one is refused, none is kept: the staged copies go, and
// the run ends as without "reboot". Once scheduled, the downloads go and the
// run ends with exit 12, without a box.
Outcome Update::Run::PendRestart(const UpdateFile& file, const FileStep& step, DWORD dwError) {
  nFailing = static_cast<size_t>(&file - arrFiles.data());
  Undo(kMoveBack, true);
  std::vector<std::wstring> arrPending;
  for (UpdateFile& each : arrFiles) {
    if (!each.bStaged) continue;
    bool bReady = ReadyStagedForRestart(logger, each.paths, each.identityStaged);
    if (!bReady) logger.Write(LogLevel::Error, kScheduleErrorLine, static_cast<int>(GetLastError()));
    std::wstring pathPending;
    bool bScheduled = bReady && SchedulePendingCopy(logger, each.shown.pathStaged, each.shown.pathOld,
                                                    each.paths.pathStaged, each.paths.pathOld, pathPending);
    if (!pathPending.empty()) arrPending.push_back(pathPending);
    if (!bScheduled) {
      // None is kept: a rename already scheduled then finds nothing to
      // install. The run ends as the move's failure does without "reboot".
      for (const std::wstring& path : arrPending) DeleteSingleFile(path.c_str(), 1);
      RemoveStagedCopies();
      RemoveMarkers();
      WriteListLine(logger, file.nLine, LinePath(file));
      Outcome outcome = FailStep(logger, step, dwError);
      if (bUndoOnFailure) ReportUndo(outcome);
      return outcome;
    }
  }
  for (UpdateFile& each : arrFiles) {
    if (!each.bStaged) continue;
    logger.Write(LogLevel::Trace, L"파일 삭제 : \"%s\"", each.shown.pathNew.c_str());
    if (DeleteFileW(each.paths.pathNew.c_str()))
      logger.Write(LogLevel::Trace, L"파일 삭제 완료!");
    else
      logger.Write(LogLevel::Trace, L"파일 삭제 실패. 오류 코드 : %d", static_cast<int>(GetLastError()));
    each.bStaged = false;
  }
  RemoveMarkers();
  logger.Write(LogLevel::Error, L"Update pending restart (12)");
  // The Error line has no code, and so neither has the outcome: who held the
  // file is in the holders.
  Outcome outcome = Outcome::Failure(kExitPendingRestart, step.tszStep, ERROR_SUCCESS, L"Update pending restart (12)");
  outcome.bPendingRestart = true;
  return outcome;
}

// Makes every folder missing on the way to a file to add, outermost first,
// then holds and locks each one made as the others are. A failure undoes
// what was done (and the folders made go once the locks are let go).
Outcome Update::Run::MakeAddedFolders() {
  for (UpdateFile& file : arrFiles) {
    if (file.kind != ListKind::Add || file.state != FileState::Untouched) continue;
    UpdateFolder& folder = arrFolders[file.nFolder];
    if (!folder.strPrefix.empty() && !Exists(folder.pathCall)) {
      std::vector<std::wstring> arrMissing;
      for (std::wstring path = folder.pathCall; !path.empty() && !Exists(path);) {
        arrMissing.push_back(path);
        std::wstring pathUp = FolderOf(path);
        if (pathUp == path) break;
        path = pathUp;
      }
      for (auto it = arrMissing.rbegin(); it != arrMissing.rend(); ++it) {
        logger.Write(LogLevel::Trace, L"폴더 생성 : \"%s\"", it->c_str());
        std::wstring pathMade = ExtendedLengthFolderPath(*it);
        if (!CreateFolderLikeParent(pathMade.c_str())) return FailAfterChanges(file, kStage, GetLastError());
        arrMadeFolders.push_back(pathMade);
      }
      folder.pin->Release();
      folder.pin->Pin(folder.pathCall);
    }
    if (!folder.lock.Held()) {
      DWORD dwWaited = 0;
      Outcome outcome = LockFolder(folder, dwWaited);
      if (outcome.nExitCode != kExitDone) return Fail(file, outcome);
    }
  }
  return Outcome();
}

// Removes the folders this run made, innermost first; one that is not empty
// (something else was put there) stays.
void Update::Run::RemoveMadeFolders() {
  for (auto it = arrMadeFolders.rbegin(); it != arrMadeFolders.rend(); ++it)
    if (RemoveDirectoryW(it->c_str())) logger.Write(LogLevel::Trace, L"생성한 폴더 삭제 : \"%s\"", it->c_str());
  arrMadeFolders.clear();
}

// A failure once something may have changed: the Error line, then the undo
// when the update asks for one, else only the staged copies go.
Outcome Update::Run::FailAfterChanges(const UpdateFile& file, const FileStep& step, DWORD dwError) {
  WriteListLine(logger, file.nLine, LinePath(file));
  return Fail(file, FailStep(logger, step, dwError));
}

Outcome Update::Run::Fail(const UpdateFile& file, Outcome outcome) {
  nFailing = static_cast<size_t>(&file - arrFiles.data());
  if (bUndoOnFailure) {
    Undo(kMoveBack);
    ReportUndo(outcome);
  } else {
    // What stays moved aside is found again by its names alone.
    RemoveStagedCopies();
    RemoveMarkers();
  }
  return outcome;
}

// Stages every download beside its old file, moves every old file aside,
// then renames every staged copy into place. Each folder is written through
// once, with its last rename, which makes the earlier changes in it durable too.
Outcome Update::Run::Install() {
  DWORD dwError = ERROR_SUCCESS;
  bool bAny = false;
  Outcome outcomeFolders = MakeAddedFolders();
  if (outcomeFolders.nExitCode != kExitDone) return outcomeFolders;
  ReportState(RunState::Staging);
  for (UpdateFile& file : arrFiles) {
    if (!StillToInstall(file)) continue;
    bAny = true;
    if (file.kind == ListKind::Delete) continue;
    ReportFileOf(arrFiles, file);
    // What an earlier update left waiting for the restart gives way to this one.
    DropPendingCopies(logger, file.shown.pathStaged, file.paths.pathStaged);
    // An old path whose folder does not exist names nothing to replace and
    // has nowhere to stage beside it: the move aside meets that first.
    const UpdateFolder& folder = arrFolders[file.nFolder];
    if (!folder.strPrefix.empty() && !Exists(folder.pathCall)) continue;
    StagedCheck check;
    check.download = CheckOf(file);
    check.pInstalled = &file.installed;
    if (!RetryFileStep(logger, kStage, pfnPause, file.shown.pathNew.c_str(), file.shown.pathOld.c_str(),
                       [&] { return StageOnce(logger, file.paths, file.shown, check, file.identityStaged); },
                       dwError, &check.bRejected)) {
      if (check.bRejected || check.bUnreadable) {
        // The copy was not what was checked, or could not be read to the
        // last try: every old file goes back to its place, and the downloads
        // stay where they are.
        nFailing = static_cast<size_t>(&file - arrFiles.data());
        Undo(kMoveBackAfterHash);
        Outcome outcome = CheckOutcome(check.fault, check.dwError);
        ReportUndo(outcome);
        return outcome;
      }
      NoteHolders(file.shown.pathNew, file.paths.pathNew, dwError);
      return FailAfterChanges(file, kStage, dwError);
    }
    file.bStaged = true;
  }
  if (!bAny) return Outcome();
  StageDone(L"staged");

  for (UpdateFile& file : arrFiles)
    if (!RemoveStaleLeftover(file)) return FailAfterChanges(file, kMoveAside, GetLastError());
  if (!MakeMarkers()) return FailAfterChanges(arrFiles[0], kMoveAside, GetLastError());

  ReportState(RunState::MovingAside);
  for (UpdateFile& file : arrFiles) {
    if (file.state == FileState::MovedAside) {
      logger.Write(LogLevel::Trace, L"이전 실행에서 이동된 파일 사용 : \"%s\"", file.shown.pathTemp.c_str());
      continue;
    }
    if (file.state != FileState::Untouched || file.kind == ListKind::Add) continue;
    ReportFileOf(arrFiles, file);
    if (!RetryFileStep(logger, kMoveAside, pfnPause, file.shown.pathOld.c_str(), file.shown.pathTemp.c_str(), [&] {
          return MoveSingleFile(file.paths.pathOld.c_str(), file.paths.pathTemp.c_str(), 1, 1) != 0;
        }, dwError)) {
      NoteHolders(file.shown.pathOld, file.paths.pathOld, dwError);
      if (bReboot && IsFileInUseError(dwError) && file.bStaged) return PendRestart(file, kMoveAside, dwError);
      return FailAfterChanges(file, kMoveAside, dwError);
    }
    file.state = FileState::MovedAside;
    arrFolders[file.nFolder].bMovedHere = true;
    if (!file.bStaged && file.kind != ListKind::Delete) return FailAfterChanges(file, kStage, ERROR_PATH_NOT_FOUND);
  }
  StageDone(L"movedAside");

  std::map<size_t, size_t> mapLastInFolder;
  for (size_t i = 0; i < arrFiles.size(); ++i)
    if (arrFiles[i].bStaged) mapLastInFolder[arrFiles[i].nFolder] = i;
  ReportState(RunState::Placing);
  for (size_t i = 0; i < arrFiles.size(); ++i) {
    UpdateFile& file = arrFiles[i];
    if (!file.bStaged) continue;
    ReportFileOf(arrFiles, file);
    DWORD dwFlags = mapLastInFolder[file.nFolder] == i ? MOVEFILE_WRITE_THROUGH : 0;
    if (!RetryFileStep(logger, kPlace, pfnPause, file.shown.pathStaged.c_str(), file.shown.pathOld.c_str(),
                       [&] {
                         return PlaceStagedOnce(logger, file.paths, file.identityStaged, dwFlags,
                                                file.kind == ListKind::Add);
                       },
                       dwError)) {
      NoteHolders(file.shown.pathStaged, file.paths.pathStaged, dwError);
      return FailAfterChanges(file, kPlace, dwError);
    }
    file.bStaged = false;
    file.bPlaced = true;
    file.state = FileState::Installed;
    arrFolders[file.nFolder].bPlacedHere = true;
  }
  StageDone(L"placed");
  return Outcome();
}

// The downloads go, then the moved-aside files. A run that ends with a
// leftover it cannot delete (exit 6) leaves it to later updates as stale.
Outcome Update::Run::DeleteLeftovers() {
  struct DeleteStep {
    FileState stateFrom, stateTo;     // the files it takes, and what they become
    const FileStep* pStep;            // its texts, pause and limit
    std::wstring FileNames::*pName;   // the name it deletes
  };
  const DeleteStep kDeletes[] = {
      {FileState::Installed, FileState::CleaningUp, &kDeleteNew, &FileNames::pathNew},
      {FileState::CleaningUp, FileState::Done, &kDeleteOld, &FileNames::pathTemp},
  };
  // A file to delete is done with once moved aside, unless the update is
  // put back: what is left is the delete of its moved-aside name.
  for (UpdateFile& file : arrFiles)
    if (file.kind == ListKind::Delete && file.state == FileState::MovedAside) file.state = FileState::CleaningUp;
  RenameMarkersToDone();
  ReportState(RunState::Deleting);
  for (const DeleteStep& del : kDeletes) {
    for (UpdateFile& file : arrFiles) {
      if (file.state != del.stateFrom) continue;
      ReportFileOf(arrFiles, file);
      DWORD dwError = ERROR_SUCCESS;
      // A moved-aside file already gone (an earlier run deleted it) is done.
      bool bGone = del.pName == &FileNames::pathTemp && !Exists(file.paths.*del.pName);
      if (!bGone && !RetryFileStep(logger, *del.pStep, pfnPause, (file.shown.*del.pName).c_str(), nullptr,
                                   [&] { return DeleteFileW((file.paths.*del.pName).c_str()) != FALSE; }, dwError)) {
        NoteHolders(file.shown.*del.pName, file.paths.*del.pName, dwError);
        // With "reboot" 1 a moved-aside file still held goes at the next restart.
        if (bReboot && del.pStep == &kDeleteOld && IsFileInUseError(dwError) &&
            ScheduleHeldDeletion(logger, file.shown.pathTemp, file.paths.pathTemp)) {
          file.state = del.stateTo;
          continue;
        }
        nFailing = static_cast<size_t>(&file - arrFiles.data());
        RemoveMarkers();
        WriteListLine(logger, file.nLine, LinePath(file));
        return FailStep(logger, *del.pStep, dwError);
      }
      // An added file has no moved-aside file to delete.
      file.state = file.kind == ListKind::Add ? FileState::Done : del.stateTo;
    }
    if (del.pStep == &kDeleteNew) StageDone(L"deletedNew");
  }
  RemoveMarkers();
  return Outcome();
}

Update::Update(Logger& logger, const KeyValues& values, PauseFunction pfnPause)
    : pRun(new Run(logger, values, pfnPause)) {}
Update::~Update() {
  pRun->ReleaseFolders();
  delete pRun;
}
Outcome Update::Install() { return pRun->InstallAll(); }
Outcome Update::Commit() { return pRun->CommitAll(); }
bool Update::Revert(Outcome& outcome) {
  bool bAllBack = pRun->RevertAll();
  pRun->ReportUndo(outcome);
  return bAllBack;
}
void Update::Release() { pRun->ReleaseFolders(); }
void Update::Describe(Outcome& outcome) const { pRun->FillOutcome(outcome); }
const std::vector<std::wstring>& Update::OwnPaths() const { return pRun->arrOwnPaths; }
bool Update::OldFilesInPlace() const { return pRun->OldFilesInPlace(); }

Outcome RunUpdate(Logger& logger, const KeyValues& values, PauseFunction pfnPause,
                  std::vector<std::wstring>& arrOwnPaths) {
  Update update(logger, values, pfnPause);
  Outcome outcome = update.Install();
  if (outcome.nExitCode == kExitDone) outcome = update.Commit();
  update.Release();
  update.Describe(outcome);
  arrOwnPaths = update.OwnPaths();
  return outcome;
}

void SetUpdateStageHook(UpdateStageHook pfnHook) { g_pfnStageHook = pfnHook; }

}  // namespace quastor
