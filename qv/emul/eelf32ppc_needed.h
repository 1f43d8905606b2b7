// The DT_NEEDED search of the PowerPC emulations: after all inputs are
// loaded, every library that a loaded shared library names in a DT_NEEDED
// entry and that is not part of the link yet is looked for (-rpath-link,
// -rpath, the libraries' run paths, the script and built-in search
// directories) and its symbols are added.
#pragma once

#include <string>

#include "qv/emul/eelf32ppc.h"

struct zem_file;

// One library looked for: the library whose DT_NEEDED entry named it (none
// for names from elsewhere) and the name, replaced by each candidate path.
struct ppc_needed_request {
  zem_file *by;
  std::string name;
};

// The search over the needed list of the link (the emulation's slot).
void ppc_emul_search_needed_libraries(const ppc_emul &e);
// Tries one candidate path; true when the library is settled (found in the
// link already, or added). Without `force` a candidate that needs another
// major version of a library already in the link is passed over.
bool ppc_emul_try_needed(const ppc_needed_request &request, bool force);
// Tries the name in each directory of a path list (split at the
// configuration's separator, $ORIGIN and $LIB expanded).
bool ppc_emul_search_needed(const char *paths, const ppc_needed_request &request, bool force);
// Whether a candidate may be opened: a regular file, or a path that names
// nothing (its open fails as usual); never a FIFO, a device or a directory.
bool ppc_emul_may_open(const char *path);
