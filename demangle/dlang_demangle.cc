// Entry of the D demangler.

#include "demangle/dlang_demangle.h"

#include <cstring>

#include "demangle/dlang_reader.h"
#include "support/checked_alloc.h"

// Screens the _D prefix, then has a reader build the text, whose heap block goes to the caller.
char *demangle_d_name(const char *mangled, std::int32_t /*options*/) {
  if (mangled == nullptr || std::strncmp(mangled, "_D", 2) != 0) return nullptr;
  // No length digit follows _D here, so symbol would refuse this name.
  if (std::strcmp(mangled, "_Dmain") == 0) return checked_strdup("D main");

  demangle_d_string text;
  demangle_d_reader reader(mangled);
  if (reader.symbol(text, mangled + 2, D_SYM_TOP_LEVEL) == nullptr || text.empty()) return nullptr;
  return text.release();
}
