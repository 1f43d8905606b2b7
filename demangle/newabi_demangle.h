// The current-ABI C++ demangler: names mangled by the Itanium C++ ABI (those
// that begin with _Z, the "_GLOBAL_" constructor and destructor keys, and
// with DEMANGLE_OPT_TYPES bare types), printed as C++ or as Java text.
//
// String results are heap blocks released with free(); null means the name
// was not accepted. Nothing here prints, stops the program or keeps state
// between calls.
#pragma once

#include <cstddef>
#include <cstdint>

struct demangle_v3_component;

// Receives the printed text in chunks; the text is NUL-terminated at len.
using demangle_v3_sink = void (*)(const char *text, std::size_t len, void *opaque);

// The growable string behind the string-returning entry points.
struct demangle_v3_growbuf {
  char *text = nullptr;
  std::size_t length = 0;
  std::size_t allocated = 0;
  int allocation_failed = 0;
};

// Appends len bytes to the demangle_v3_growbuf that opaque points at.
void demangle_v3_growbuf_sink(const char *text, std::size_t len, void *opaque);

char *demangle_v3_name(const char *mangled, std::int32_t options);

// As demangle_v3_name; *size receives 0 on failure, 1 when memory ran out
// (the result is then null), otherwise the allocated size of the result.
char *demangle_v3_name_sized(const char *mangled, std::int32_t options, std::size_t *size);

// Java conventions: scope '.', return type after the parameters, no '*'.
char *demangle_java_name(const char *mangled);

// The callback forms: 1 when the name was demangled, else 0.
int demangle_v3_to_sink(const char *mangled, std::int32_t options, demangle_v3_sink sink, void *opaque);
int demangle_java_to_sink(const char *mangled, demangle_v3_sink sink, void *opaque);

// The core of every entry: classify, parse, and print through the sink.
int demangle_v3_run(const char *mangled, std::int32_t options, demangle_v3_sink sink, void *opaque);

// Prints a component tree: 1 unless the printer met an error.
int demangle_v3_print_tree_to_sink(std::int32_t options, demangle_v3_component *root,
                                   demangle_v3_sink sink, void *opaque);

// Prints a tree into a heap string; the first allocation is the smallest power
// of two (at least 2) not below a non-zero estimate. Results as
// demangle_v3_name_sized.
char *demangle_v3_print_tree(std::int32_t options, demangle_v3_component *root,
                             std::size_t estimate, std::size_t *size);

// The constructor kind (1 for C1 ... 5 for C5) or destructor kind (1 for D0,
// 2 for D1, 3 for D2, 4 for D4, 5 for D5) that the name denotes, else 0.
int demangle_v3_ctor_kind_of(const char *mangled);
int demangle_v3_dtor_kind_of(const char *mangled);

// Clears both outputs, then stores the kind of the constructor or destructor
// that the name denotes; 1 when one was found.
int demangle_v3_ctor_dtor_of(const char *mangled, int *ctor_kind, int *dtor_kind);
