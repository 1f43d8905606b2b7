// The readers of the old-style grammar, shared by the files that implement
// them. Each reads at a cursor, writes into a text and answers whether the
// construct matched; a failure anywhere makes the whole name fail.
#pragma once

#include <cstdint>
#include <string_view>

#include "demangle/demangle.h"
#include "demangle/oldstyle_work.h"

// Style sets, by the style bits of the option word.
inline constexpr std::int32_t kOldAutoVok = DEMANGLE_STYLE_AUTO | DEMANGLE_STYLE_VOK;
inline constexpr std::int32_t kOldAutoEdg = DEMANGLE_STYLE_AUTO | DEMANGLE_STYLE_EDG;
inline constexpr std::int32_t kOldAutoVokEdg = kOldAutoVok | DEMANGLE_STYLE_EDG;
inline constexpr std::int32_t kOldArmHp = DEMANGLE_STYLE_ARM | DEMANGLE_STYLE_HP;
inline constexpr std::int32_t kOldArmHpEdg = kOldArmHp | DEMANGLE_STYLE_EDG;
inline constexpr std::int32_t kOldLucidArmHp = DEMANGLE_STYLE_LUCID | kOldArmHp;
inline constexpr std::int32_t kOldLucidArmEdg = DEMANGLE_STYLE_LUCID | DEMANGLE_STYLE_ARM | DEMANGLE_STYLE_EDG;
inline constexpr std::int32_t kOldLucidArmHpEdg = DEMANGLE_STYLE_LUCID | kOldArmHpEdg;

inline bool old_style(const demangle_work &work, std::int32_t styles) { return (work.options & styles) != 0; }
inline bool old_option(const demangle_work &work, std::int32_t option) { return (work.options & option) != 0; }

// Names, prefixes and declarations.
bool demangle_old_special_name(demangle_work &work, demangle_cursor &cursor, demangle_text &result);
bool demangle_old_try_function_splits(demangle_work &work, demangle_cursor &cursor, demangle_text &result,
                                      const char *separator);
bool demangle_old_function_name(demangle_work &work, demangle_cursor &cursor, demangle_text &result,
                                const char *separator);
bool demangle_old_class_name(demangle_work &work, demangle_cursor &cursor, demangle_text &result);
void demangle_old_arm_template(demangle_work &work, demangle_cursor &cursor, std::size_t n, demangle_text &result);
bool demangle_old_declaration(demangle_work &work, demangle_cursor &cursor, demangle_text &result);
// An operator name on its own ("__ls", "op$assign_pl", "type$i" ...); the
// output is emptied first.
bool demangle_old_operator_name(std::string_view name, demangle_text &output, std::int32_t options);

// Types, qualified names, arguments and templates.
int demangle_old_type(demangle_work &work, demangle_cursor &cursor, demangle_text &result);
bool demangle_old_qualified(demangle_work &work, demangle_cursor &cursor, demangle_text &result,
                            bool as_function_name, bool append);
bool demangle_old_arguments(demangle_work &work, demangle_cursor &cursor, demangle_text &result);
bool demangle_old_argument(demangle_work &work, demangle_cursor &cursor, demangle_text &text);
bool demangle_old_nested_arguments(demangle_work &work, demangle_cursor &cursor, demangle_text &result);
bool demangle_old_template(demangle_work &work, demangle_cursor &cursor, demangle_text &result,
                           demangle_text *raw_name, bool is_type, bool remember);
bool demangle_old_template_template_param(demangle_work &work, demangle_cursor &cursor, demangle_text &result);
// A template parameter reference after its 'X', 'Y' or "z?": an underscored
// index and an underscored count; prints the saved argument, or "T" and the
// index while no template function's arguments are known.
bool demangle_old_template_parameter(demangle_work &work, demangle_cursor &cursor, demangle_text &result);
int demangle_old_template_value(demangle_work &work, demangle_cursor &cursor, demangle_text &result, int kind);
bool demangle_old_expression(demangle_work &work, demangle_cursor &cursor, demangle_text &result, int kind);

// A name embedded in the mangling (a template argument's entity), demangled
// independently through the front end with the work record's options and
// appended; the raw characters when no demangler accepts it.
void demangle_old_append_embedded(const demangle_work &work, std::string_view characters, demangle_text &result);
