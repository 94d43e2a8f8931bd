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

// What a security descriptor in self-relative form (as the system returns it:
// revision, pad, a 2-byte control, then four 4-byte offsets of owner, group,
// SACL and DACL) says of its DACL.
struct DaclEntries {
  bool bProtected = false;         // the DACL is protected from inheritance (SE_DACL_PROTECTED)
  std::vector<BYTE> arrExplicit;   // its explicit entries (ExplicitAclEntries); empty for none or no DACL
};

// Reads the DACL part of the descriptor of `cbDescriptor` bytes at
// `pDescriptor`. False, with `entries` left empty, when the bytes are no such
// descriptor: shorter than its header, not marked self-relative, or a DACL
// whose header or stated size runs past `cbDescriptor`. A descriptor without a
// DACL, or with a null one, has no explicit entries. Pure: no system call.
bool ReadDaclEntries(const void* pDescriptor, size_t cbDescriptor, DaclEntries& entries);

// Gives `tszTarget` the explicit entries of the DACL of `tszSource`, protected
// from inheritance where the source's DACL is; the target's inherited entries
// then come from its own folder. Nothing changes when the source has no
// explicit entry, or when the target already has the same explicit entries
// and the same protection. Windows: both lists are read through ntdll.dll,
// which every process has mapped; advapi32.dll is loaded from the system
// folder (it is not imported) only to write the target's list, when it
// differs. TRUE when done or nothing was to do; FALSE with the system's error
// otherwise. POSIX: TRUE and nothing done (there the permission bits are what
// a file keeps).
BOOL CopyExplicitDacl(LPCWSTR tszSource, LPCWSTR tszTarget);

}  // namespace quastor
