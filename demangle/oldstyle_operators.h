// The operator names of the old-style manglings: mangled code, operator text
// and whether the code belongs to the ANSI mangling.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct demangle_old_operator {
  std::string_view code;
  std::string_view text;
  int flags;  // DEMANGLE_OPT_ANSI for the codes of the ANSI mangling
};

inline constexpr int kOldOperatorCount = 79;
extern const demangle_old_operator demangle_old_operator_table[kOldOperatorCount];

// The first row whose code is exactly the given code.
const demangle_old_operator *demangle_old_operator_by_code(std::string_view code);
// The first row whose code begins the given text.
const demangle_old_operator *demangle_old_operator_prefix_of(std::string_view text);
// The mangled code of an operator text: the first row with that text whose
// ANSI flag equals the option word's DEMANGLE_OPT_ANSI bit.
std::optional<std::string_view> demangle_old_operator_code(std::string_view text, std::int32_t options);
