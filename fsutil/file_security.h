// The access list an installed file keeps of the file it replaces. An
// installer may give a program's file entries of its own ("Users: Modify", so
// that later updates need no elevation); a copy of the download would get only
// what its folder hands down, and the next unelevated update would fail.
#pragma once

#include "platform/system.h"

#include <cstddef>
#include <vector>

namespace quastor {

// The entries of an access list that were set on the object itself, not
// inherited from its folder. `pAcl` points to an ACL as the system lays it
// out (an 8-byte header: revision, pad, size, entry count, pad; then the
// entries, each with a 4-byte header: type, flags, size). The result is a new
// ACL of the same revision with only the entries without the inherited flag
// (0x10), in their order; empty when there is no such entry, `pAcl` is null,
// or the layout is broken (a size too small, or an entry running past the
// list). Pure: no system call.
std::vector<BYTE> ExplicitAclEntries(const void* pAcl);

// Gives `tszTarget` the explicit entries of the DACL of `tszSource`, protected
// from inheritance where the source's DACL is; the target's inherited entries
// then come from its own folder. Nothing changes when the source has no
// explicit entry. Windows: through advapi32.dll, loaded from the system folder
// when first needed (it is not imported). TRUE when done or nothing was to
// do; FALSE with the system's error otherwise. POSIX: TRUE and nothing done
// (there the permission bits are what a file keeps).
BOOL CopyExplicitDacl(LPCWSTR tszSource, LPCWSTR tszTarget);

}  // namespace quastor
