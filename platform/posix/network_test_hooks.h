// POSIX builds only: the disk connections that the network enumeration
// delivers. A POSIX system has no Windows network connections, so the list is
// empty unless a test fills it.
#pragma once

#if !defined(_WIN32)

#include <vector>

namespace quastor {
namespace posix_test {

struct ConnectedDrive {
  const wchar_t* tszLocalName;   // the drive, such as Z:; null for a connection without one
  const wchar_t* tszRemoteName;  // the connected share, such as \\host\share
};

// Replaces the list of connections, in the order they are delivered. The
// texts are copied.
void SetConnectedDrives(const std::vector<ConnectedDrive>& arrDrives);

// Empties the list again.
void ClearConnectedDrives();

}  // namespace posix_test
}  // namespace quastor

#endif
