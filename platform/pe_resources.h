// Resources of Windows executables, read from the file's bytes on every
// build: the headers, the section table and the resource directory are walked
// with every offset and length checked against the file and against the
// section it claims to lie in, so a damaged or hostile file only ever gives a
// failure, never a read outside the file.
#pragma once

#include "platform/system.h"

#include <cstddef>
#include <cstdint>

namespace quastor {

// The bytes of a file, read by offset.
class PeByteSource {
 public:
  virtual ~PeByteSource() = default;
  // True when `cb` bytes at `u64Offset` lie inside the file.
  virtual bool Holds(std::uint64_t u64Offset, std::uint64_t cb) const = 0;
  // True when all `cb` bytes at `u64Offset` lie in the file and were read.
  virtual bool Read(std::uint64_t u64Offset, void* pBuffer, size_t cb) const = 0;
};

// A resource type or name: a number, or, when `tszName` is set, a name,
// matched as FindResourceW matches one (ASCII letters in either case).
struct PeResourceId {
  std::uint16_t wNumber = 0;
  const wchar_t* tszName = nullptr;
};

// Standard resource types.
const std::uint16_t kResourceTypeRcData = 10;   // RT_RCDATA
const std::uint16_t kResourceTypeVersion = 16;  // RT_VERSION

// Where a resource's bytes lie in the file.
struct PeResourceData {
  std::uint64_t u64Offset = 0;  // file offset of the first byte
  std::uint32_t cb = 0;         // their count, never 0
};

// The resources of one PE image.
class PeResources {
 public:
  explicit PeResources(const PeByteSource& source) : file(source) {}

  // Reads the headers: 0; ERROR_BAD_EXE_FORMAT for a file that is no PE
  // image (no "MZ" header or no "PE" signature where it points);
  // ERROR_RESOURCE_DATA_NOT_FOUND for an image without resources;
  // ERROR_INVALID_DATA for headers or a resource directory that are damaged.
  DWORD Load();

  // Finds the resource of `type` and `name` in its first language: 0 with
  // `data` set; ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND
  // or ERROR_RESOURCE_LANG_NOT_FOUND when there is none; ERROR_INVALID_DATA
  // when the directory on the way, or the resource's bytes, are damaged.
  DWORD Find(const PeResourceId& type, const PeResourceId& name, PeResourceData& data) const;

 private:
  enum class Lookup { Found, Absent, Damaged };

  bool Locate(std::uint32_t dwRva, std::uint32_t cb, std::uint64_t& u64Offset, std::uint32_t& cbView) const;
  bool ReadResource(std::uint32_t dwOffset, void* p, size_t cb) const;
  bool NameMatches(std::uint32_t dwNameOffset, const wchar_t* tszName) const;
  Lookup FindEntry(std::uint32_t dwDirectory, const PeResourceId* pId, std::uint32_t& dwData) const;

  const PeByteSource& file;            // the image's bytes
  std::uint16_t cSections = 0;         // entries of the section table
  std::uint64_t u64Sections = 0;       // file offset of the section table
  std::uint64_t u64ResourceFile = 0;   // file offset of the resource directory
  std::uint32_t cbResourceView = 0;    // bytes of it that lie in its section and in the directory's size
};

}  // namespace quastor
