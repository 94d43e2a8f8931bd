// The file calls the program uses, one table of situations per call, run as
// they are against Windows' own calls (under Wine) and against our POSIX
// stand-ins: both must answer as Windows does. Where Wine is known to answer
// otherwise than Windows, the row says so and why, and Wine's answer is what
// the Wine run expects.
#include "platform/system.h"

#include "support/test_support.h"

#include <functional>
#include <string>
#include <vector>

using quastor::test::BuiltFile;
using quastor::test::JoinPath;
using quastor::test::MakeReadOnly;
using quastor::test::PathExists;
using quastor::test::TempDirTest;
using quastor::test::Utf8;
using quastor::test::WriteBytes;

namespace {

// Whether this run is the Windows program under Wine.
bool UnderWine() {
#ifdef _WIN32
  HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
  // Only Wine's ntdll exports this function, so finding its address is enough and it is never
  // called.
  return hNtdll && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
#else
  // The POSIX build is therefore held to the Windows answers, without exceptions.
  return false;
#endif
}

// The outcome of a call that succeeded but answered wrongly.
const DWORD kWrongAnswer = 0xFFFFFFFF;

// ERROR_SUCCESS when the call succeeded, else its last error, taken at once.
DWORD Outcome(BOOL bOk) { return bOk ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(); }

// One situation of one call. The loop at the end of the test runs prepare, call and after in that
// order, all on the same fresh folder.
struct Row {
  const char* szCall;       // the call
  const char* szSituation;  // what the row's folder holds and what is asked
  std::function<void(const std::wstring&)> prepare;  // fills the row's folder
  std::function<DWORD(const std::wstring&)> call;    // the outcome (ERROR_SUCCESS or the code)
  // Outcomes are compared as plain numbers, so an expected success is listed as ERROR_SUCCESS,
  // which is 0.
  std::vector<DWORD> arrWindows;   // what Windows answers (any of these)
  // When filled, this list replaces arrWindows under Wine and is not added to it; an answer that
  // Wine may also share with Windows has to be repeated here.
  std::vector<DWORD> arrWine = {};  // what Wine answers instead; empty: as Windows
  const char* szWineDiffers = "";   // why Wine differs
  // Runs only after an expected success, so it has no effect in a row that expects an error.
  std::function<bool(const std::wstring&)> after = nullptr;  // what must hold afterwards, if anything
};

// Joins the accepted codes for a failure message: {0, 5} becomes "0 or 5".
std::string Codes(const std::vector<DWORD>& arr) {
  std::string str;
  for (DWORD dw : arr) str += (str.empty() ? "" : " or ") + std::to_string(dw);
  return str;
}

// A file with content in the folder.
std::function<void(const std::wstring&)> Files(std::vector<std::wstring> arrNames) {
  // The names are captured by value because the returned function runs long after the parameter is
  // gone. With an empty list it writes nothing and the row starts from an empty folder.
  return [arrNames](const std::wstring& strFolder) {
    for (const auto& str : arrNames) WriteBytes(JoinPath(strFolder, str), "x");
  };
}

// A name in the folder, as the wide path the calls take.
std::wstring In(const std::wstring& strFolder, const std::wstring& strName) { return JoinPath(strFolder, strName); }
// No row creates "nofolder", so the parent of the returned path is missing. That separates
// ERROR_PATH_NOT_FOUND (3) from ERROR_FILE_NOT_FOUND (2), where only the last name is missing.
std::wstring InMissing(const std::wstring& strFolder, const std::wstring& strName) {
  return JoinPath(JoinPath(strFolder, L"nofolder"), strName);
}

BOOL Move(const std::wstring& a, const std::wstring& b, DWORD dwFlags) { return MoveFileExW(a.c_str(), b.c_str(), dwFlags); }

// FO_RENAME or FO_DELETE as the program asks for them, with full paths.
DWORD Shell(UINT wFunc, const std::wstring& strFrom, const std::wstring& strTo = L"") {
  // The shell expects a list of names closed by an empty one, that is, two nulls at the end. One
  // is added here and c_str() supplies the other. Both strings are locals that stay alive until
  // the call returns, since op only points into them.
  std::wstring from = strFrom + L'\0', to = strTo + L'\0';
  SHFILEOPSTRUCTW op = {};
  op.wFunc = wFunc;
  op.pFrom = from.c_str();
  // A delete has no target, so strTo is left out and the pointer is null.
  op.pTo = strTo.empty() ? nullptr : to.c_str();
  // These flags suppress progress, questions and error boxes; a dialog would stop an unattended
  // run.
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  // SHFileOperationW returns its code directly, so this result does not go through Outcome and
  // GetLastError. Some of its codes are its own, such as the 0x402 expected for a missing source.
  return static_cast<DWORD>(SHFileOperationW(&op));
}

// GetFileVersionInfoW of the signing fixtures' versioned executable into a
// buffer of `cbGiven` bytes with guard bytes after it: ERROR_SUCCESS when it
// succeeded and wrote nothing past them, kWrongAnswer when it wrote past them.
DWORD VersionInfoInto(DWORD cbGiven) {
  typedef BOOL(WINAPI * PfnInfo)(LPCWSTR, DWORD, DWORD, LPVOID);
  // The library is loaded at run time and searched for in the system folder only.
  HMODULE hVersionDll = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!hVersionDll) return GetLastError();
  // The detour through void (*)() keeps compilers from warning about a cast between unrelated
  // function types.
  PfnInfo pfnInfo =
      reinterpret_cast<PfnInfo>(reinterpret_cast<void (*)()>(GetProcAddress(hVersionDll, "GetFileVersionInfoW")));
  if (!pfnInfo) return GetLastError();
  std::wstring strExe = BuiltFile(L"signing") + L"/app-nokey.exe";
  // The call is told of cbGiven bytes, but 64 more follow, all set to 0xAB. With cbGiven 1 the
  // buffer has 65 bytes, and those at index 1 to 64 must keep that value.
  std::vector<unsigned char> arrBuffer(cbGiven + 64, 0xAB);
  // The outcome is taken before the library is freed, because FreeLibrary may change the last
  // error.
  DWORD dwOutcome = Outcome(pfnInfo(strExe.c_str(), 0, cbGiven, arrBuffer.data()));
  // A changed guard byte overrides even a successful call, so an overrun cannot pass as
  // ERROR_SUCCESS.
  for (size_t i = cbGiven; i < arrBuffer.size(); ++i)
    if (arrBuffer[i] != 0xAB) dwOutcome = kWrongAnswer;
  FreeLibrary(hVersionDll);
  return dwOutcome;
}

// Rows with this reason accept both success and ERROR_ACCESS_DENIED under Wine, as the answer
// depends on the user who runs the tests.
const char kRootWrites[] =
    "Wine keeps the read-only attribute in Unix permission bits, which root ignores for writes";

}  // namespace

TEST_F(TempDirTest, FileCallsAnswerAsWindowsDoes) {
  const DWORD kOk = ERROR_SUCCESS;
  // This helper and folderWith return a function that fits Row::prepare. They capture bare
  // pointers, so they must be given string literals or other text that outlives the table.
  auto readOnly = [](const wchar_t* tszName) {
    return [tszName](const std::wstring& f) {
      // The content has to be written first; once the file is read-only the write could be
      // refused.
      WriteBytes(In(f, tszName), "x");
      MakeReadOnly(In(f, tszName), true);
    };
  };
  auto folderWith = [](const wchar_t* tszFolder, const wchar_t* tszFile) {
    return [tszFolder, tszFile](const std::wstring& f) {
      // The folder must exist before a file can be put in it. A null tszFile leaves it empty,
      // which is what the rows about a plain or empty folder need.
      CreateDirectoryW(In(f, tszFolder).c_str(), nullptr);
      if (tszFile) WriteBytes(In(In(f, tszFolder), tszFile), "x");
    };
  };
  auto open = [](const std::wstring& strPath, DWORD dwAccess, DWORD dwDisposition) {
    // The flags do not include FILE_FLAG_BACKUP_SEMANTICS, which is why opening a folder through
    // this helper is refused.
    HANDLE h = CreateFileW(strPath.c_str(), dwAccess, FILE_SHARE_READ, nullptr, dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The error is read before CloseHandle or any other call can replace it.
    DWORD dw = h == INVALID_HANDLE_VALUE ? GetLastError() : kOk;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return dw;
  };
  // The functions here capture the helpers above by reference, so the table must not outlive this
  // test. Similar situations have different codes per call: an existing target is
  // ERROR_FILE_EXISTS (80) for CreateFileW and CopyFileW, but ERROR_ALREADY_EXISTS (183) for
  // MoveFileExW.
  const Row kRows[] = {
      {"CreateFileW", "OPEN_EXISTING, the file is missing", Files({}),
       [&](const std::wstring& f) { return open(In(f, L"a"), GENERIC_READ, OPEN_EXISTING); }, {ERROR_FILE_NOT_FOUND}},
      {"CreateFileW", "OPEN_EXISTING, its folder is missing", Files({}),
       [&](const std::wstring& f) { return open(InMissing(f, L"a"), GENERIC_READ, OPEN_EXISTING); }, {ERROR_PATH_NOT_FOUND}},
      {"CreateFileW", "a folder, without FILE_FLAG_BACKUP_SEMANTICS", folderWith(L"d", nullptr),
       [&](const std::wstring& f) { return open(In(f, L"d"), GENERIC_READ, OPEN_EXISTING); }, {ERROR_ACCESS_DENIED}},
      {"CreateFileW", "CREATE_NEW on an existing file", Files({L"a"}),
       [&](const std::wstring& f) { return open(In(f, L"a"), GENERIC_WRITE, CREATE_NEW); }, {ERROR_FILE_EXISTS}},
      {"CreateFileW", "GENERIC_WRITE on a read-only file", readOnly(L"a"),
       [&](const std::wstring& f) { return open(In(f, L"a"), GENERIC_WRITE, OPEN_EXISTING); }, {ERROR_ACCESS_DENIED},
       {kOk, ERROR_ACCESS_DENIED}, kRootWrites},

      {"MoveFileExW", "no flags, the target exists", Files({L"a", L"b"}),
       [](const std::wstring& f) { return Outcome(Move(In(f, L"a"), In(f, L"b"), 0)); }, {ERROR_ALREADY_EXISTS}},
      {"MoveFileExW", "MOVEFILE_REPLACE_EXISTING, the target exists", Files({L"a", L"b"}),
       [](const std::wstring& f) { return Outcome(Move(In(f, L"a"), In(f, L"b"), MOVEFILE_REPLACE_EXISTING)); }, {kOk},
       {}, "", [](const std::wstring& f) { return !PathExists(In(f, L"a")) && PathExists(In(f, L"b")); }},
      {"MoveFileExW", "the source is missing", Files({}),
       [](const std::wstring& f) { return Outcome(Move(In(f, L"a"), In(f, L"b"), 0)); }, {ERROR_FILE_NOT_FOUND}},
      {"MoveFileExW", "the source's folder is missing", Files({}),
       [](const std::wstring& f) { return Outcome(Move(InMissing(f, L"a"), In(f, L"b"), 0)); }, {ERROR_PATH_NOT_FOUND}},
      {"MoveFileExW", "the target's folder is missing", Files({L"a"}),
       [](const std::wstring& f) { return Outcome(Move(In(f, L"a"), InMissing(f, L"b"), 0)); }, {ERROR_PATH_NOT_FOUND}},
      {"MoveFileExW", "MOVEFILE_REPLACE_EXISTING onto a folder", [&](const std::wstring& f) {
         WriteBytes(In(f, L"a"), "x");
         // folderWith returns a function, and the second pair of parentheses runs it on the row's
         // folder. The file "a" and the folder "d" are both needed, as the move must find its
         // source and fail on the target alone.
         folderWith(L"d", nullptr)(f);
       },
       [](const std::wstring& f) { return Outcome(Move(In(f, L"a"), In(f, L"d"), MOVEFILE_REPLACE_EXISTING)); },
       {ERROR_ACCESS_DENIED}},
      {"MoveFileExW", "MOVEFILE_REPLACE_EXISTING onto a read-only file", [&](const std::wstring& f) {
         WriteBytes(In(f, L"a"), "x");
         readOnly(L"b")(f);
       },
       [](const std::wstring& f) { return Outcome(Move(In(f, L"a"), In(f, L"b"), MOVEFILE_REPLACE_EXISTING)); },
       {ERROR_ACCESS_DENIED}, {kOk}, "Wine replaces a read-only target"},

      {"CopyFileW", "fail-if-exists, the target exists", Files({L"a", L"b"}),
       [](const std::wstring& f) { return Outcome(CopyFileW(In(f, L"a").c_str(), In(f, L"b").c_str(), TRUE)); },
       {ERROR_FILE_EXISTS}},
      {"CopyFileW", "the target's folder is missing", Files({L"a"}),
       [](const std::wstring& f) { return Outcome(CopyFileW(In(f, L"a").c_str(), InMissing(f, L"b").c_str(), TRUE)); },
       {ERROR_PATH_NOT_FOUND}},
      {"CopyFileW", "the source is missing", Files({}),
       [](const std::wstring& f) { return Outcome(CopyFileW(In(f, L"a").c_str(), In(f, L"b").c_str(), TRUE)); },
       {ERROR_FILE_NOT_FOUND}},
      {"CopyFileW", "overwriting a read-only target", [&](const std::wstring& f) {
         WriteBytes(In(f, L"a"), "x");
         // Only the target is read-only; the source stays readable and writable, so a refusal can
         // come only from overwriting "b".
         readOnly(L"b")(f);
       },
       [](const std::wstring& f) { return Outcome(CopyFileW(In(f, L"a").c_str(), In(f, L"b").c_str(), FALSE)); },
       {ERROR_ACCESS_DENIED}, {kOk, ERROR_ACCESS_DENIED}, kRootWrites},

      {"DeleteFileW", "the file is missing", Files({}),
       [](const std::wstring& f) { return Outcome(DeleteFileW(In(f, L"a").c_str())); }, {ERROR_FILE_NOT_FOUND}},
      {"DeleteFileW", "its folder is missing", Files({}),
       [](const std::wstring& f) { return Outcome(DeleteFileW(InMissing(f, L"a").c_str())); }, {ERROR_PATH_NOT_FOUND}},
      {"DeleteFileW", "a read-only file", readOnly(L"a"),
       [](const std::wstring& f) { return Outcome(DeleteFileW(In(f, L"a").c_str())); }, {ERROR_ACCESS_DENIED}},
      {"DeleteFileW", "a folder", folderWith(L"d", nullptr),
       [](const std::wstring& f) { return Outcome(DeleteFileW(In(f, L"d").c_str())); }, {ERROR_ACCESS_DENIED}},

      {"RemoveDirectoryW", "an empty folder", folderWith(L"d", nullptr),
       [](const std::wstring& f) { return Outcome(RemoveDirectoryW(In(f, L"d").c_str())); }, {kOk}},
      {"RemoveDirectoryW", "a folder with a file", folderWith(L"d", L"x"),
       [](const std::wstring& f) { return Outcome(RemoveDirectoryW(In(f, L"d").c_str())); }, {ERROR_DIR_NOT_EMPTY}},
      {"RemoveDirectoryW", "a file", Files({L"a"}),
       [](const std::wstring& f) { return Outcome(RemoveDirectoryW(In(f, L"a").c_str())); }, {ERROR_DIRECTORY}},
      {"RemoveDirectoryW", "the folder is missing", Files({}),
       [](const std::wstring& f) { return Outcome(RemoveDirectoryW(In(f, L"d").c_str())); }, {ERROR_FILE_NOT_FOUND}},

      {"FindFirstFileW", "a name that is there", Files({L"a"}),
       [](const std::wstring& f) {
         WIN32_FIND_DATAW data;
         HANDLE h = FindFirstFileW(In(f, L"a").c_str(), &data);
         if (h == INVALID_HANDLE_VALUE) return GetLastError();
         FindClose(h);
         // cFileName holds the last name alone, without the folder, so it is compared with "a" and
         // not with the path searched for.
         return std::wstring(data.cFileName) == L"a" ? kOk : kWrongAnswer;
       },
       {kOk}},
      {"FindFirstFileW", "a name that is missing", Files({L"a"}),
       [](const std::wstring& f) {
         WIN32_FIND_DATAW data;
         HANDLE h = FindFirstFileW(In(f, L"b").c_str(), &data);
         // A search handle is closed with FindClose, not CloseHandle. On failure nothing is called
         // in between, so the next line still reads the error of the search.
         if (h != INVALID_HANDLE_VALUE) FindClose(h);
         return h == INVALID_HANDLE_VALUE ? GetLastError() : kOk;
       },
       {ERROR_FILE_NOT_FOUND}},
      {"FindFirstFileW", "a pattern in a missing folder", Files({}),
       [](const std::wstring& f) {
         WIN32_FIND_DATAW data;
         // The folder part is what is missing here, so the answer is a missing path and not a
         // pattern without matches.
         HANDLE h = FindFirstFileW(InMissing(f, L"*").c_str(), &data);
         if (h != INVALID_HANDLE_VALUE) FindClose(h);
         return h == INVALID_HANDLE_VALUE ? GetLastError() : kOk;
       },
       {ERROR_PATH_NOT_FOUND}},

      {"SetCurrentDirectoryW", "a folder that is missing", Files({}),
       [](const std::wstring& f) { return Outcome(SetCurrentDirectoryW(In(f, L"d").c_str())); }, {ERROR_FILE_NOT_FOUND}},
      {"SetCurrentDirectoryW", "a file", Files({L"a"}),
       [](const std::wstring& f) { return Outcome(SetCurrentDirectoryW(In(f, L"a").c_str())); }, {ERROR_DIRECTORY}},
      {"GetCurrentDirectoryW", "a buffer too small: the size needed, the error untouched", folderWith(L"d", nullptr),
       [](const std::wstring& f) {
         std::wstring strFolder = In(f, L"d");
         // The current folder belongs to the whole process, so it is saved here and put back
         // below; otherwise later tests would start inside this row's folder.
         wchar_t tszSaved[MAX_PATH];
         DWORD cchSaved = GetCurrentDirectoryW(MAX_PATH, tszSaved);
         if (!SetCurrentDirectoryW(strFolder.c_str())) return GetLastError();
         wchar_t tszSmall[4];
         // An arbitrary marker: if it is still there after the call, the call left the last error
         // alone.
         SetLastError(4242);
         // With a buffer that is too small the result is the length needed including the
         // terminating null, hence size() + 1 below. When the text fits, the null is not counted.
         DWORD cch = GetCurrentDirectoryW(4, tszSmall);
         // Read before the old folder is restored, since that call may set an error of its own.
         DWORD dwError = GetLastError();
         // A saved length of 0 means the first query failed, and one of MAX_PATH or more means the
         // path did not fit, so in both cases tszSaved holds nothing to go back to.
         if (cchSaved > 0 && cchSaved < MAX_PATH) SetCurrentDirectoryW(tszSaved);
         // The comparison relies on the system reporting the folder with the same spelling, or at
         // least the same length, as the path it was set with.
         return cch == strFolder.size() + 1 && dwError == 4242 ? kOk : kWrongAnswer;
       },
       {kOk}},

      {"SHFileOperationW", "FO_RENAME to a free name", Files({L"a"}),
       [](const std::wstring& f) { return Shell(FO_RENAME, In(f, L"a"), In(f, L"b")); }, {kOk}, {}, "",
       [](const std::wstring& f) { return !PathExists(In(f, L"a")) && PathExists(In(f, L"b")); }},
      {"SHFileOperationW", "FO_RENAME onto an existing name", Files({L"a", L"b"}),
       [](const std::wstring& f) { return Shell(FO_RENAME, In(f, L"a"), In(f, L"b")); }, {ERROR_ALREADY_EXISTS}},
      {"SHFileOperationW", "FO_RENAME of a missing source", Files({}),
       [](const std::wstring& f) { return Shell(FO_RENAME, In(f, L"a"), In(f, L"b")); }, {0x402}},
      {"SHFileOperationW", "FO_DELETE of a tree with a read-only file", [&](const std::wstring& f) {
         folderWith(L"d", L"x")(f);
         // The attribute is set on the file inside the folder, so the delete has to get past it
         // while emptying the tree.
         MakeReadOnly(In(In(f, L"d"), L"x"), true);
       },
       [](const std::wstring& f) { return Shell(FO_DELETE, In(f, L"d")); }, {kOk}, {}, "",
       [](const std::wstring& f) { return !PathExists(In(f, L"d")); }},

      {"GetFileVersionInfoW", "a buffer of 1 byte: cut to it, nothing written past it", Files({}),
       [](const std::wstring&) { return VersionInfoInto(1); }, {kOk}},
      {"GetFileVersionInfoW", "a buffer of 4 bytes, shorter than a block header", Files({}),
       [](const std::wstring&) { return VersionInfoInto(4); }, {kOk}},
      {"GetFileVersionInfoW", "a buffer of 50 bytes, past the fixed record's start", Files({}),
       [](const std::wstring&) { return VersionInfoInto(50); }, {kOk}},
  };
  const bool bWine = UnderWine();
  int nRow = 0;
  for (const Row& row : kRows) {
    // Each row gets a folder of its own, row0, row1 and so on, so the short names "a", "b" and "d"
    // can be reused and no row sees what another left behind.
    std::wstring strFolder = dir / (L"row" + std::to_wstring(nRow++));
    ASSERT_TRUE(CreateDirectoryW(strFolder.c_str(), nullptr));
    row.prepare(strFolder);
    // Nothing may come between the system call and the reading of its error, so each row's
    // function returns a finished code and this loop never asks GetLastError itself.
    DWORD dwOutcome = row.call(strFolder);
    // Wine's list is used only when it is not empty; the other rows hold Wine to the Windows
    // answer too.
    const std::vector<DWORD>& arrExpected = bWine && !row.arrWine.empty() ? row.arrWine : row.arrWindows;
    bool bExpected = false;
    // One match is enough: for {ERROR_SUCCESS, ERROR_ACCESS_DENIED} both 0 and 5 pass, and 2 does
    // not.
    for (DWORD dw : arrExpected) bExpected = bExpected || dw == dwOutcome;
    EXPECT_TRUE(bExpected) << row.szCall << ", " << row.szSituation << ": gave " << dwOutcome << ", expected "
                           << Codes(arrExpected) << (bWine && !row.arrWine.empty() ? std::string(" (Wine: ") + row.szWineDiffers + ")" : "");
    // The state of the folder says something only if the call claims to have done its work. A
    // wrong outcome has been reported above already and is not reported twice.
    if (row.after && bExpected && dwOutcome == ERROR_SUCCESS) {
      EXPECT_TRUE(row.after(strFolder)) << row.szCall << ", " << row.szSituation << ": not done as said";
    }
  }
}
