// The one door through which the rest of the system turns a mangled symbol
// name into readable text: the process-wide demangling style, the table of
// style names, the option word shared by every demangler, and the dispatch of
// one name to the demanglers that the style or the option word selects.
//
// Every string result is a heap block that the caller releases with free(),
// or null when the selected demanglers do not accept the name.
#pragma once

#include <cstdint>

// Printing options: the low bits of the option word.
inline constexpr std::int32_t DEMANGLE_OPT_PARAMS = 0x1;       // print parameter lists
inline constexpr std::int32_t DEMANGLE_OPT_ANSI = 0x2;         // print const, volatile, __restrict
inline constexpr std::int32_t DEMANGLE_OPT_JAVA = 0x4;         // Java conventions
inline constexpr std::int32_t DEMANGLE_OPT_VERBOSE = 0x8;      // expand the standard abbreviations
inline constexpr std::int32_t DEMANGLE_OPT_TYPES = 0x10;       // accept a bare type
inline constexpr std::int32_t DEMANGLE_OPT_RET_POSTFIX = 0x20; // return type after the parameters
inline constexpr std::int32_t DEMANGLE_OPT_RET_DROP = 0x40;    // leave the return type out

// Style values; an option word carries them in the bits of DEMANGLE_STYLE_MASK.
inline constexpr std::int32_t DEMANGLE_STYLE_NONE = -1;
inline constexpr std::int32_t DEMANGLE_STYLE_AUTO = 0x100;
inline constexpr std::int32_t DEMANGLE_STYLE_VOK = 0x200;
inline constexpr std::int32_t DEMANGLE_STYLE_LUCID = 0x400;
inline constexpr std::int32_t DEMANGLE_STYLE_ARM = 0x800;
inline constexpr std::int32_t DEMANGLE_STYLE_HP = 0x1000;
inline constexpr std::int32_t DEMANGLE_STYLE_EDG = 0x2000;
inline constexpr std::int32_t DEMANGLE_STYLE_VOK_V3 = 0x4000;
inline constexpr std::int32_t DEMANGLE_STYLE_JAVA = DEMANGLE_OPT_JAVA;
inline constexpr std::int32_t DEMANGLE_STYLE_NOLT = 0x8000;
inline constexpr std::int32_t DEMANGLE_STYLE_DLANG = 0x10000;
inline constexpr std::int32_t DEMANGLE_STYLE_RUST = 0x20000;
inline constexpr std::int32_t DEMANGLE_STYLE_MASK = 0x3ff04;

struct demangle_style_row {
  const char *name;  // null in the row that ends the table
  std::int32_t value;
  const char *description;
};

// "none", "auto", "vok", "lucid", "arm", "hp", "edg", "vok-v3", "java",
// "nolt", "dlang", "rust", then the end row {null, 0, null}.
extern const demangle_style_row demangle_style_table[13];

// The current style; starts as DEMANGLE_STYLE_AUTO. Read it freely, change it
// only through demangle_select_style.
extern std::int32_t demangle_style;

// Stores and returns the value when it is -1 or the value of a table row;
// otherwise changes nothing and returns 0.
int demangle_select_style(std::int32_t style);

// The value of the named style ("none" gives -1), or 0 for an unknown name.
// The comparison is exact and case-sensitive.
int demangle_style_by_name(const char *name);

// The general entry: the demangled text of the name, or null. With the style
// "none" the result is a plain copy of the name.
char *demangle_name(const char *mangled, std::int32_t options);

// The Ada demangler: never null; a name it cannot read comes back as "<name>"
// (or unchanged when it already begins with '<'). The options are not used.
char *demangle_ada_name(const char *mangled, std::int32_t options);
