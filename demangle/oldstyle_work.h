// The working state of one old-style demangling call: the option word, the
// vectors of remembered types and names that back references index, the
// pending constructor/destructor and qualifier state, and the counters read
// from the mangled text. Also the cursor over mangled characters and the
// small shared helpers (qualifier words, scope separator, markers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demangle/oldstyle_text.h"

// A read position in a run of mangled characters. Reading at or past the end
// sees NUL, so the grammar never looks outside its input.
struct demangle_cursor {
  const char *p = nullptr;
  const char *end = nullptr;

  demangle_cursor() = default;
  demangle_cursor(const char *begin, const char *stop) : p(begin), end(stop) {}
  explicit demangle_cursor(std::string_view text) : p(text.data()), end(text.data() + text.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
  bool at_end() const { return p >= end; }
  char peek(std::size_t k = 0) const { return k < remaining() ? p[k] : '\0'; }
  std::string_view rest() const { return {p, remaining()}; }
  bool starts_with(std::string_view s) const { return rest().substr(0, s.size()) == s; }
  void skip(std::size_t n = 1) { p += n < remaining() ? n : remaining(); }
};

// Type kinds: how a template value argument of the type is written.
enum demangle_type_kind : int {
  DEMANGLE_KIND_FAILURE = 0,
  DEMANGLE_KIND_POINTER = 1,
  DEMANGLE_KIND_REFERENCE = 2,
  DEMANGLE_KIND_RVALUE_REFERENCE = 3,
  DEMANGLE_KIND_INTEGRAL = 4,
  DEMANGLE_KIND_BOOL = 5,
  DEMANGLE_KIND_CHAR = 6,
  DEMANGLE_KIND_REAL = 7,
};

// Qualifier bits of a member function.
inline constexpr int DEMANGLE_QUAL_CONST = 1;
inline constexpr int DEMANGLE_QUAL_VOLATILE = 2;
inline constexpr int DEMANGLE_QUAL_RESTRICT = 4;

struct demangle_work {
  std::int32_t options = 0;                 // the effective option word
  std::vector<std::string> types;           // mangled characters of remembered types ("T", "N")
  std::vector<std::string> k_names;         // demangled qualified-name prefixes ("K")
  std::vector<std::string> b_names;         // demangled class and template types ("B")
  int constructors = 0;                     // odd: a constructor name is pending; 2: global constructors
  int destructors = 0;                      // the same for destructors
  bool static_member = false;
  int template_start = 0;                   // -1 while the outermost class name is read
  int qualifiers = 0;                       // DEMANGLE_QUAL_* of the member function
  bool import_stub = false;
  bool template_args_saved = false;         // a template function's arguments are known
  std::vector<std::optional<std::string>> template_args;  // unset until the argument is read
  int forget_nesting = 0;                   // while nonzero, types are not remembered
  std::optional<std::string> previous_argument;
  int repeats = 0;                          // repetitions of the previous argument still due
  std::vector<std::int32_t> active_types;   // type indexes being expanded now
  std::vector<std::uint32_t> active_marks;  // per type index: times it is in active_types

  // Safety limits of one call, kept across the snapshots of split tries.
  std::size_t budget = 0;   // characters that back references may produce; 0: the default
  std::size_t spent = 0;
  int depth = 0;            // nesting of the recursive readers
};

// Reading numbers. Counts that do not fit in 31 bits fail rather than wrap.
int demangle_old_read_count(demangle_cursor &cursor);
bool demangle_old_read_short_count(demangle_cursor &cursor, int &value);
int demangle_old_read_underscored_count(demangle_cursor &cursor);
// An optional sign ('-' copied, '+' dropped) and decimal digits, copied.
bool demangle_old_copy_number(demangle_cursor &cursor, demangle_text &text);

// Remembering. The type vector keeps mangled characters, the K and B vectors
// demangled text. A B slot is taken before its type is read and filled after.
// What is remembered is charged against the call's budget.
std::optional<int> demangle_old_remember_type(demangle_work &work, const char *start, std::size_t length);
int demangle_old_remember_k(demangle_work &work, const char *characters, std::size_t length);
int demangle_old_new_b_slot(demangle_work &work);
void demangle_old_set_b_slot(demangle_work &work, const char *characters, std::size_t length, int index);
void demangle_old_push_active_type(demangle_work &work, int index);
void demangle_old_pop_active_type(demangle_work &work);
bool demangle_old_type_is_active(const demangle_work &work, int index);
void demangle_old_forget_types(demangle_work &work);

// Releasing and copying.
void demangle_old_release_scratch(demangle_work &work);
void demangle_old_release_work(demangle_work *work);
void demangle_old_copy_work(demangle_work &target, const demangle_work &source);

// Qualifier words: "const", "volatile", "__restrict" and their combinations.
std::string_view demangle_old_qualifier_text(int bits);
int demangle_old_qualifier_bit(char code);
std::string_view demangle_old_qualifier_of_code(char code);

// "." under Java conventions, "::" otherwise.
std::string_view demangle_old_scope(const demangle_work &work);

// Character classes of the grammar, from the shared class table.
bool demangle_old_is_digit(char c);
bool demangle_old_is_lower(char c);

// Characters that separate the parts of special names ('$' and '.').
bool demangle_old_is_marker(char c);
void demangle_old_set_marker(char c);
// The first marker in the text, or npos.
std::size_t demangle_old_find_marker(std::string_view text);
// "_GLOBAL_", a marker, 'N' and the same marker: the anonymous namespace.
bool demangle_old_is_anonymous_namespace(std::string_view name);

// Charges units of copied text (back references, repeats, remembered names)
// against the call's budget; false once the name has produced more than its
// input can justify. Exhaustion is sticky: the whole name then fails.
bool demangle_old_charge(demangle_work &work, std::size_t units);
bool demangle_old_exhausted(const demangle_work &work);
// Sets the budget of a top-level call from the length of its input.
void demangle_old_set_budget(demangle_work &work, std::size_t input_length);

// Counts one level of the recursive readers for as long as it lives.
class demangle_old_nesting {
 public:
  explicit demangle_old_nesting(demangle_work &work) : work_(work) { ++work_.depth; }
  ~demangle_old_nesting() { --work_.depth; }
  demangle_old_nesting(const demangle_old_nesting &) = delete;
  demangle_old_nesting &operator=(const demangle_old_nesting &) = delete;
  // True when the readers are nested deeper than any real name needs.
  bool too_deep() const;

 private:
  demangle_work &work_;
};
