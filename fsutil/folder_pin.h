// Keeps a folder where it is for as long as the object lives. Windows refuses
// to rename or delete a folder while a handle to it is open without
// FILE_SHARE_DELETE, and to rename a folder above an open one, so neither the
// folder nor any folder on its path can be swapped for another or a link. A
// current folder is held open the same way, but SetCurrentDirectoryW is
// limited to MAX_PATH characters where the system has no long-path support;
// a handle opened through the long-path form works at any length.
#pragma once

#include "platform/system.h"

#include <string>

namespace quastor {

class FolderPin {
 public:
  FolderPin() = default;
  ~FolderPin() { Release(); }
  FolderPin(const FolderPin&) = delete;
  FolderPin& operator=(const FolderPin&) = delete;

  // Opens `pathFolder` (in its file-call form, see FileCallPath) for
  // traversal, sharing reading and writing but not deletion, and holds it.
  // True when held; false with the system's error, nothing held. Windows
  // only: POSIX has no share modes, and true is returned with nothing held.
  bool Pin(const std::wstring& pathFolder);

  // Lets the folder go; nothing when none is held.
  void Release();

 private:
  HANDLE hFolder = INVALID_HANDLE_VALUE;  // the open folder, or INVALID_HANDLE_VALUE
};

}  // namespace quastor
