/*
 * Measures a file name in the units the file system limits, and tells whether a marker put in
 * front takes it past that limit.
 */
#include "guards/name_length.h"

#include "platform/system.h"

namespace quastor {

size_t NameLengthOnDisk(const std::wstring& strName) {
#ifdef _WIN32
  return strName.size();
#else
  if (strName.empty()) return 0;
  int cb = WideCharToMultiByte(CP_UTF8, 0, strName.data(), static_cast<int>(strName.size()), nullptr, 0, nullptr, nullptr);
  return cb > 0 ? static_cast<size_t>(cb) : strName.size();
#endif
}

bool IsMarkedNameTooLong(const std::wstring& strName, const wchar_t* tszMarker) {
  // Exactly kMaxNameLength still fits: a marker of 10 leaves 245 for the name.
  return NameLengthOnDisk(std::wstring(tszMarker ? tszMarker : L"") + strName) > kMaxNameLength;
}

}  // namespace quastor
