// The D demangler: symbols that begin with "_D" become dotted qualified names
// with template arguments, parameter lists and the runtime's special names.
#pragma once

#include <cstdint>

// The readable text, or null when the name is not a D symbol that parses.
// The option word is not used. The caller frees the result.
char *demangle_d_name(const char *mangled, std::int32_t options);
