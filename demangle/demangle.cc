// The front end: the style table, the current style and the dispatch of one
// name to the demanglers that the style or the option word selects.

#include "demangle/demangle.h"

#include <cstdlib>
#include <cstring>

#include "demangle/dlang_demangle.h"
#include "demangle/newabi_demangle.h"
#include "demangle/oldstyle_demangle.h"
#include "demangle/rust_legacy.h"
#include "support/checked_alloc.h"

const demangle_style_row demangle_style_table[13] = {
    {"none", DEMANGLE_STYLE_NONE, "Demangling disabled"},
    {"auto", DEMANGLE_STYLE_AUTO, "Automatic selection based on executable"},
    {"vok", DEMANGLE_STYLE_VOK, "VOK (yav++) style demangling"},
    {"lucid", DEMANGLE_STYLE_LUCID, "Lucid (lcc) style demangling"},
    {"arm", DEMANGLE_STYLE_ARM, "ARM style demangling"},
    {"hp", DEMANGLE_STYLE_HP, "HP (aCC) style demangling"},
    {"edg", DEMANGLE_STYLE_EDG, "EDG style demangling"},
    {"vok-v3", DEMANGLE_STYLE_VOK_V3, "VOK (yav++) V3 ABI-style demangling"},
    {"java", DEMANGLE_STYLE_JAVA, "Java style demangling"},
    {"nolt", DEMANGLE_STYLE_NOLT, "NOLT style demangling"},
    {"dlang", DEMANGLE_STYLE_DLANG, "DLANG style demangling"},
    {"rust", DEMANGLE_STYLE_RUST, "Rust style demangling"},
    {nullptr, 0, nullptr},
};

std::int32_t demangle_style = DEMANGLE_STYLE_AUTO;

namespace {

// Rows 1 to 11: the styles that can be selected besides "none".
constexpr int kFirstStyleRow = 1;

// The styles under which the current-ABI demangler runs first.
constexpr std::int32_t kCurrentAbiStyles =
    DEMANGLE_STYLE_AUTO | DEMANGLE_STYLE_VOK_V3 | DEMANGLE_STYLE_RUST;

// The current-ABI demangler with the Rust post-pass. When the answer is not
// final, the other demanglers get their turn.
struct CurrentAbiAnswer {
  bool final;
  char *text;
};

CurrentAbiAnswer try_current_abi(const char *mangled, std::int32_t options) {
  char *text = demangle_v3_name(mangled, options);
  if (options & DEMANGLE_STYLE_VOK_V3) return {true, text};
  if (text != nullptr && demangle_rust_has_hash_suffix(text)) {
    demangle_rust_unescape(text);
    return {true, text};
  }
  bool rust_only = (options & DEMANGLE_STYLE_RUST) != 0;
  if (text != nullptr && !rust_only) return {true, text};
  std::free(text);
  return {rust_only, nullptr};
}

}  // namespace

int demangle_select_style(std::int32_t style) {
  if (style == DEMANGLE_STYLE_NONE) {
    demangle_style = style;
    return style;
  }
  for (int row = kFirstStyleRow; demangle_style_table[row].name != nullptr; ++row) {
    if (demangle_style_table[row].value == style) {
      demangle_style = style;
      return style;
    }
  }
  return 0;
}

int demangle_style_by_name(const char *name) {
  if (name == nullptr) return 0;
  if (std::strcmp(name, "none") == 0) return DEMANGLE_STYLE_NONE;
  for (int row = kFirstStyleRow; demangle_style_table[row].name != nullptr; ++row)
    if (std::strcmp(name, demangle_style_table[row].name) == 0) return demangle_style_table[row].value;
  return 0;
}

char *demangle_name(const char *mangled, std::int32_t options) {
  if (mangled == nullptr) return nullptr;
  if (demangle_style == DEMANGLE_STYLE_NONE) return checked_strdup(mangled);

  // The effective option word: the caller's style bits, else the current style's.
  if ((options & DEMANGLE_STYLE_MASK) == 0) options |= demangle_style & DEMANGLE_STYLE_MASK;

  if (options & kCurrentAbiStyles) {
    CurrentAbiAnswer answer = try_current_abi(mangled, options);
    if (answer.final) return answer.text;
  }
  if (options & DEMANGLE_STYLE_JAVA) {
    if (char *text = demangle_java_name(mangled)) return text;
  }
  if (options & DEMANGLE_STYLE_NOLT) return demangle_ada_name(mangled, options);
  if (options & DEMANGLE_STYLE_DLANG) {
    if (char *text = demangle_d_name(mangled, options)) return text;
  }

  demangle_work work{};
  work.options = options;
  char *text = demangle_old_name(&work, mangled);
  demangle_old_release_work(&work);
  return text;
}
