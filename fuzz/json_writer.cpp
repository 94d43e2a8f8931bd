// The JSON writer on random documents, read back by a real parser
// (nlohmann/json): the text is valid JSON in UTF-8 and gives back every
// object, array, key, string and number in order. A surrogate without its
// partner has no UTF-8 form, which a strict parser refuses even as an escape;
// each such escape in the text is therefore turned into a character of plane
// 16 that stands for it before parsing, and the expected strings carry the
// same stand-ins.
#include "driver/json_writer.h"
#include "fuzz_input.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

using quastor::JsonWriter;
using quastor::fuzz::Fail;
using quastor::fuzz::FuzzInput;
using Json = nlohmann::ordered_json;

namespace {

const uint32_t kStandInBase = 0x100000;  // U+100000 + (unit - 0xD800) stands for a lone surrogate unit
const int kMaxDepth = 8;
const size_t kMaxValues = 400;

void PutUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsHigh(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// What the parser must give for `str`: its UTF-16 form, pairs joined, lone
// surrogates as their stand-ins. False when the text holds a stand-in of its
// own, which could not be told apart.
bool ExpectedUtf8(const std::wstring& str, std::string& out) {
  std::u16string units;
  for (wchar_t ch : str) {
    uint32_t cp = static_cast<uint32_t>(ch);
    if (sizeof(wchar_t) == 2 || cp < 0x10000) {
      units.push_back(static_cast<char16_t>(cp));
    } else if (cp <= 0x10FFFF) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(u'\xFFFD');
    }
  }
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    uint32_t cp = u;
    if (IsHigh(u) && i + 1 < units.size() && IsLow(units[i + 1])) {
      cp = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
      if (cp >= kStandInBase && cp < kStandInBase + 0x800) return false;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      cp = kStandInBase + (u - 0xD800);
    }
    PutUtf8(out, cp);
  }
  return true;
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The \uXXXX escape at `i`, or -1.
int32_t EscapeAt(const std::string& str, size_t i) {
  if (i + 6 > str.size() || str[i] != '\\' || str[i + 1] != 'u') return -1;
  int32_t n = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = HexValue(str[i + k]);
    if (h < 0) return -1;
    n = n * 16 + h;
  }
  return n;
}

// The writer's text with each escape of a lone surrogate turned into its
// stand-in; every other byte as it is.
std::string WithStandIns(const std::string& strText) {
  std::string out;
  for (size_t i = 0; i < strText.size();) {
    if (strText[i] != '\\' || i + 1 >= strText.size()) {
      out.push_back(strText[i++]);
      continue;
    }
    int32_t unit = EscapeAt(strText, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      out.append(strText, i, 2);  // any other escape, kept whole
      i += 2;
      continue;
    }
    int32_t next = EscapeAt(strText, i + 6);
    if (IsHigh(static_cast<uint32_t>(unit)) && next >= 0 && IsLow(static_cast<uint32_t>(next))) {
      out.append(strText, i, 12);  // a pair written as two escapes
      i += 12;
      continue;
    }
    PutUtf8(out, kStandInBase + static_cast<uint32_t>(unit - 0xD800));
    i += 6;
  }
  return out;
}

struct Builder {
  FuzzInput& input;
  JsonWriter writer;
  size_t nValues = 0;
  bool bUsable = true;  // false when a text held a stand-in of its own

  // Text of any wide characters: a byte below 0xF0 stands for itself, 0xF0
  // brings a UTF-16 unit, 0xF1 a code point of up to 21 bits (past U+10FFFF
  // included where wchar_t can hold it); 0xF2 ends the text.
  std::wstring Text() {
    std::wstring str;
    while (!input.Empty() && str.size() < 200) {
      uint8_t b = input.Byte();
      if (b == 0xF2) break;
      if (b == 0xF0) {
        str.push_back(static_cast<wchar_t>(input.Word()));
      } else if (b == 0xF1) {
        uint32_t cp = input.Dword() & 0x1FFFFF;
        if (sizeof(wchar_t) == 2) cp &= 0xFFFF;
        str.push_back(static_cast<wchar_t>(cp));
      } else {
        str.push_back(static_cast<wchar_t>(b));
      }
    }
    return str;
  }

  std::string Expected(const std::wstring& str) {
    std::string out;
    if (!ExpectedUtf8(str, out)) bUsable = false;
    return out;
  }

  Json Value(int nDepth) {
    ++nValues;
    uint8_t b = input.Byte();
    int nKind = b % 5;
    if (nDepth >= kMaxDepth || nValues >= kMaxValues) nKind = 2 + nKind % 3;
    switch (nKind) {
      case 0: {
        Json object = Json::object();
        writer.BeginObject();
        int nMembers = input.Byte() % 6;
        for (int i = 0; i < nMembers && !input.Empty(); ++i) {
          // A distinct prefix keeps the keys unique, as the writer's caller must.
          std::wstring strKey = std::to_wstring(i) + L":" + Text();
          writer.Key(strKey);
          std::string strExpectedKey = Expected(strKey);
          object[strExpectedKey] = Value(nDepth + 1);
        }
        writer.EndObject();
        return object;
      }
      case 1: {
        Json array = Json::array();
        writer.BeginArray();
        int nItems = input.Byte() % 6;
        for (int i = 0; i < nItems && !input.Empty(); ++i) array.push_back(Value(nDepth + 1));
        writer.EndArray();
        return array;
      }
      case 2: {
        std::wstring str = Text();
        writer.String(str);
        return Json(Expected(str));
      }
      case 3: {
        int64_t n = static_cast<int64_t>((static_cast<uint64_t>(input.Dword()) << 32) | input.Dword());
        if (b & 0x80) n = static_cast<int8_t>(n);  // small values often
        writer.Number(n);
        return Json(n);
      }
      default:
        writer.Boolean((b & 0x80) != 0);
        return Json((b & 0x80) != 0);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData) {
  FuzzInput input(pData, sizeData);
  Builder builder{input};
  Json expected = builder.Value(0);
  if (!builder.bUsable) return 0;
  const std::string& strText = builder.writer.Text();

  Json parsed;
  try {
    parsed = Json::parse(WithStandIns(strText));
  } catch (const Json::exception& e) {
    fprintf(stderr, "parser: %s\ntext: %s\n", e.what(), strText.c_str());
    Fail("the writer's text is not valid JSON in UTF-8");
  }
  if (parsed != expected) {
    fprintf(stderr, "text: %s\nexpected: %s\n", strText.c_str(), expected.dump().c_str());
    Fail("the parser read back something else than was written");
  }
  return 0;
}
