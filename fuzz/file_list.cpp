// The file-list parser on random bytes: it never reads out of bounds, every
// list it accepts obeys the list rules (a delete without a download, every
// other kind with one), and the entries written out again as a plain UTF-8
// list, each with its kind's word, parse back to the same entries.
#include "driver/file_list.h"
#include "fuzz_input.h"

#include <set>
#include <string>
#include <vector>

using quastor::fuzz::Fail;

namespace {

std::string Utf8Of(const std::wstring& str) {
  if (str.empty()) return std::string();
  int cb = WideCharToMultiByte(CP_UTF8, 0, str.data(), static_cast<int>(str.size()), nullptr, 0, nullptr, nullptr);
  std::string strBytes(cb > 0 ? cb : 0, '\0');
  if (cb > 0) WideCharToMultiByte(CP_UTF8, 0, str.data(), static_cast<int>(str.size()), &strBytes[0], cb, nullptr, nullptr);
  return strBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  std::vector<quastor::ListEntry> arrEntries;
  quastor::ListError error;
  if (!quastor::ParseFileList(pData, sizeData, arrEntries, error)) {
    if (!error.tszReason || !*error.tszReason) Fail("a refusal without a reason");
    if (error.nLine > quastor::kMaxListLines + 1) Fail("a refusal names a line past the limit");
    return 0;
  }
  if (arrEntries.empty()) Fail("an accepted list without entries");
  std::set<std::wstring> setOld;
  unsigned nLastLine = 0;
  std::string strAgain = "\xEF\xBB\xBF";  // with its mark, so a first path may start with U+FEFF
  for (const auto& entry : arrEntries) {
    if (entry.nLine <= nLastLine || entry.nLine > quastor::kMaxListLines) Fail("lines out of order or past the limit");
    nLastLine = entry.nLine;
    if (entry.pathOld.find(QUASTOR_PATH_SEPARATOR) == std::wstring::npos) Fail("an old path without a folder");
    bool bDelete = entry.kind == quastor::ListKind::Delete;
    if (bDelete != entry.pathNew.empty()) Fail("a delete with a new path, or another line without one");
    if (bDelete && !entry.strSha256.empty()) Fail("a delete with a digest");
    if (!entry.strSha256.empty() && !quastor::IsSha256Text(entry.strSha256)) Fail("a digest that is no digest");
    for (const std::wstring* p : {&entry.pathOld, &entry.pathNew, &entry.strSha256})
      if (p->find_first_of(L"\t\r\n") != std::wstring::npos) Fail("a field holds a TAB, CR or LF");
#ifndef _WIN32
    if (!setOld.insert(entry.pathOld).second) Fail("an old path accepted twice");
#endif
    if (entry.kind == quastor::ListKind::Add) strAgain += "add\t";
    if (bDelete)
      strAgain += "delete\t" + Utf8Of(entry.pathOld);
    else
      strAgain += Utf8Of(entry.pathOld) + "\t" + Utf8Of(entry.pathNew);
    if (!entry.strSha256.empty()) strAgain += "\t" + Utf8Of(entry.strSha256);
    strAgain += "\n";
  }
  std::vector<quastor::ListEntry> arrAgain;
  if (!quastor::ParseFileList(reinterpret_cast<const BYTE*>(strAgain.data()), strAgain.size(), arrAgain, error))
    Fail("the entries written out again are refused");
  if (arrAgain.size() != arrEntries.size()) Fail("the entries written out again differ in number");
  for (size_t i = 0; i < arrAgain.size(); ++i)
    if (arrAgain[i].kind != arrEntries[i].kind || arrAgain[i].pathOld != arrEntries[i].pathOld ||
        arrAgain[i].pathNew != arrEntries[i].pathNew ||
        arrAgain[i].strSha256 != arrEntries[i].strSha256)
      Fail("an entry written out again parses differently");
  return 0;
}
