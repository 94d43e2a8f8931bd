// What kind of object an open handle is, by the handle itself, so that no
// name swapped meanwhile can change the answer.
#pragma once

#include "platform/system.h"

namespace quastor {

// True when `hFile` is a file on a disk: not a pipe, FIFO, socket or device,
// not a directory and not a reparse point (a link opened as itself). When
// `pdwLinks` is given it receives the number of names the file has. False,
// with the system's last-error code, when the handle cannot be examined.
bool IsPlainDiskFile(HANDLE hFile, DWORD* pdwLinks = nullptr);

}  // namespace quastor
