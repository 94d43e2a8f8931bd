/*
 * Turns nested Begin, Key and value calls into indented JSON collected in one string. Keys and
 * values first pass through BeginValue, which picks the comma, line break and indent from a stack
 * of flags, one per open container; Open pushes a flag and Close pops it. Key sets bAfterKey so
 * that its value stays on the same line.
 */
#include "driver/json_writer.h"

#include "platform/wide_text.h"

namespace quastor {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, uint32_t unit) {
  out += "\\u";
  for (int nShift = 12; nShift >= 0; nShift -= 4) out.push_back(kHex[(unit >> nShift) & 0xF]);
}

}  // namespace

void JsonWriter::BeginValue() {
  if (bAfterKey) {
    bAfterKey = false;
    return;
  }
  // The outermost value has no separator or indent.
  if (arrEmpty.empty()) return;
  if (!arrEmpty.back()) strText.push_back(',');
  arrEmpty.back() = false;
  strText.push_back('\n');
  strText.append(arrEmpty.size() * 2, ' ');
}

void JsonWriter::Open(char chOpen) {
  BeginValue();
  strText.push_back(chOpen);
  // Pushed after BeginValue, so the bracket is indented at its parent's depth.
  arrEmpty.push_back(true);
}

void JsonWriter::Close(char chClose) {
  if (arrEmpty.empty()) return;
  bool bEmpty = arrEmpty.back();
  // Popped before indenting, so the closing bracket lines up with its opening line; an empty
  // container stays "{}" or "[]".
  arrEmpty.pop_back();
  if (!bEmpty) {
    strText.push_back('\n');
    strText.append(arrEmpty.size() * 2, ' ');
  }
  strText.push_back(chClose);
}

void JsonWriter::BeginObject() { Open('{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray() { Open('['); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(const std::wstring& strKey) {
  BeginValue();
  WriteString(strKey);
  strText += ": ";
  bAfterKey = true;
}

void JsonWriter::String(const std::wstring& str) {
  BeginValue();
  WriteString(str);
}

void JsonWriter::Number(std::int64_t nValue) {
  BeginValue();
  strText += std::to_string(nValue);
}

void JsonWriter::Boolean(bool bValue) {
  BeginValue();
  strText += bValue ? "true" : "false";
}

void JsonWriter::WriteString(const std::wstring& str) {
  std::u16string units;
  AppendUtf16(units, str.data(), str.size());
  strText.push_back('"');
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t unit = units[i];
    switch (unit) {
      case '"': strText += "\\\""; continue;
      case '\\': strText += "\\\\"; continue;
      case '\b': strText += "\\b"; continue;
      case '\f': strText += "\\f"; continue;
      case '\n': strText += "\\n"; continue;
      case '\r': strText += "\\r"; continue;
      case '\t': strText += "\\t"; continue;
      default: break;
    }
    if (unit < 0x20) {
      AppendEscape(strText, unit);
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
               units[i + 1] <= 0xDFFF) {
      // Joins both halves: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment then
      // skips the low half.
      AppendUtf8(strText, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendEscape(strText, unit);  // a surrogate without its partner has no UTF-8 form
    } else {
      AppendUtf8(strText, unit);
    }
  }
  strText.push_back('"');
}

}  // namespace quastor
