// The old-style C++ demangler: names mangled by the compilers that predate the
// current C++ ABI, in the maker's own older mangling ("vok", also under
// "auto") and the Lucid, ARM, HP and EDG manglings. The style bits of the work
// record's option word choose among them.
#pragma once

#include "demangle/oldstyle_work.h"

// The demangled text of the name as a heap string (free() it), or null when
// the name is not an old-style mangled name. The work record comes zeroed with
// its options set; afterwards the caller releases it with
// demangle_old_release_work.
char *demangle_old_name(demangle_work *work, const char *mangled);
