// Keeps a folder where it is for as long as the object lives. Windows refuses
// to rename or delete a folder while a handle to it is open without
// FILE_SHARE_DELETE, and to rename a folder above an open one, so neither the
// folder nor any folder on its path can be swapped for another or a link. A
// current folder is held open the same way, but SetCurrentDirectoryW is
// limited to MAX_PATH characters where the system has no long-path support;
// a handle opened through the long-path form works at any length. POSIX has
// no share modes: there the folder is pinned by entering it, since the current
// folder is the folder itself, not its name, and names relative to it reach
// into it whatever is renamed or swapped above it later.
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
  // True when held; false with the system's error, nothing held. POSIX: the
  // folder is only noted for Enter, and true is returned.
  bool Pin(const std::wstring& pathFolder);

  // POSIX: saves the caller's current folder and makes the folder given to
  // Pin current. True when it is; false, with nothing changed, when either
  // cannot be done. Windows: false, as the handle pins already and
  // SetCurrentDirectoryW would limit the folder to MAX_PATH characters.
  bool Enter();

  // Whether Enter made the folder current.
  bool Entered() const { return !strCallerFolder.empty(); }

  // The caller's current folder that Enter saved; empty when not entered.
  const std::wstring& CallerFolder() const { return strCallerFolder; }

  // Lets the folder go, and makes the caller's folder current again when it
  // was entered; nothing when none is held.
  void Release();

 private:
  HANDLE hFolder = INVALID_HANDLE_VALUE;  // the open folder, or INVALID_HANDLE_VALUE
  std::wstring pathPinned;                // the folder given to Pin
  std::wstring strCallerFolder;           // the current folder before Enter; empty when not entered
};

}  // namespace quastor
