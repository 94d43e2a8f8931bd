// A small writer of JSON text in UTF-8, for the files the program leaves for
// its caller to read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quastor {

// Builds one JSON value, member by member, indented by two spaces a level.
// The caller keeps the order right: inside an object a Key comes before each
// value; Begin and End calls pair up. Keys are written as given: the caller
// keeps them unique.
//
// Wide text is written as the UTF-16 text it stands for (where wchar_t holds
// code points, those beyond U+FFFF count as their surrogate pairs, values past
// U+10FFFF as U+FFFD): quotes, backslashes and control characters are escaped,
// surrogate pairs become their character in UTF-8, and a surrogate without its
// partner is written as its \u escape, so that nothing of the text is lost.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The name of the next member of the open object.
  void Key(const std::wstring& strKey);

  void String(const std::wstring& str);
  void Number(std::int64_t nValue);
  void Boolean(bool bValue);

  // A whole member: its key, then its value.
  void Member(const std::wstring& strKey, const std::wstring& strValue) { Key(strKey); String(strValue); }
  void Member(const std::wstring& strKey, std::int64_t nValue) { Key(strKey); Number(nValue); }

  // The text so far; a complete value once every Begin has had its End.
  const std::string& Text() const { return strText; }

 private:
  // Starts a value: the comma and line break that separate it from the one
  // before, unless it follows its key.
  void BeginValue();
  void Open(char chOpen);
  void Close(char chClose);
  void WriteString(const std::wstring& str);

  std::string strText;          // the JSON text written so far
  std::vector<bool> arrEmpty;   // per open object or array: nothing in it yet
  bool bAfterKey = false;       // a key was written and waits for its value
};

}  // namespace quastor
