/*
 * Keeps the state that the readers of old-style mangled names share, and reads the numbers those
 * names contain. Readers move a cursor forward, append what they read to the vectors of the work
 * object and get back an index, which later back references use. Remembered text is charged to a
 * running total that is compared with a budget derived from the input length, and nesting depth is
 * counted apart from it. A copy of the work object brings back the parse state but leaves those
 * limits as the target had them.
 */
#include "demangle/oldstyle_work.h"

#include <cstdlib>
#include <limits>

#include "demangle/demangle.h"
#include "support/chars.h"
#include "support/checked_alloc.h"

namespace {

// Adds one decimal digit to a count; false when the count leaves 31 bits.
bool accumulate(int &value, char digit) {
  int d = digit - '0';
  // Tests before multiplying, so the signed arithmetic never overflows. With 214748364 so far,
  // digit 7 passes and gives 2147483647, while digit 8 lowers the bound to 214748363 and is
  // refused.
  if (value > (std::numeric_limits<int>::max() - d) / 10) return false;
  value = value * 10 + d;
  return true;
}

// Grows a vector's storage by the table of growth rules before an append:
// the first capacity, then doubling (or 3/2 once the capacity reaches
// grow_slowly_from); past the guard the program ends as out of memory.
template <typename T>
void grow_for_append(std::vector<T> &vector, std::size_t first, std::size_t guard,
                     std::size_t grow_slowly_from = std::numeric_limits<std::size_t>::max()) {
  std::size_t capacity = vector.capacity();
  if (vector.size() < capacity) return;
  // A first capacity of 3 asks for 3, 6, 12 and so on; the active types, with 4 and a slow start
  // at 16, ask for 4, 8, 16, 24, 36.
  std::size_t next = capacity == 0 ? first
                     : capacity < grow_slowly_from ? capacity * 2
                                                   : capacity * 3 / 2;
  if (next > guard) checked_alloc_fail(0x7fffffff);
  vector.reserve(next);
}

constexpr std::size_t kVectorGuard = 0x3fffffff;
constexpr std::size_t kActiveGuard = 1431655764;

// The separators of special names; the first one can be replaced.
char marker_text[] = "$.$";

// A real name nests a few dozen readers deep at most.
constexpr int kMaxDepth = 200;

// Back references may make each input character stand for this many output
// characters, on top of a fixed allowance for short names.
constexpr std::size_t kBudgetPerCharacter = 32;
constexpr std::size_t kBudgetFloor = 4096;
constexpr std::size_t kBudgetCeiling = std::size_t{1} << 26;

}  // namespace

int demangle_old_read_count(demangle_cursor &cursor) {
  if (!demangle_old_is_digit(cursor.peek())) return -1;
  int value = 0;
  bool fits = true;
  // The whole digit run is consumed even after the value stops fitting, so on overflow the cursor
  // still ends up behind the number.
  while (demangle_old_is_digit(cursor.peek())) {
    fits = fits && accumulate(value, cursor.peek());
    cursor.skip();
  }
  return fits ? value : -1;
}

// Takes one digit, unless the digit run is longer and closed by an underscore: "12_" gives 12 and
// consumes all three characters, while "12x" gives 1 and leaves the cursor on the 2. When a closed
// run overflows, the first digit is already consumed and the value is partly built.
bool demangle_old_read_short_count(demangle_cursor &cursor, int &value) {
  if (!demangle_old_is_digit(cursor.peek())) return false;
  value = cursor.peek() - '0';
  cursor.skip();
  if (!demangle_old_is_digit(cursor.peek())) return true;
  std::size_t run = 1;
  while (demangle_old_is_digit(cursor.peek(run))) ++run;
  if (cursor.peek(run) != '_') return true;
  for (std::size_t i = 0; i < run; ++i)
    if (!accumulate(value, cursor.peek(i))) return false;
  cursor.skip(run + 1);
  return true;
}

// "_12_" gives 12, but a bare "12" gives 1 and leaves the 2 unread. An underscore with no digit
// after it consumes nothing and fails.
int demangle_old_read_underscored_count(demangle_cursor &cursor) {
  if (cursor.peek() == '_' && demangle_old_is_digit(cursor.peek(1))) {
    cursor.skip();
    int value = demangle_old_read_count(cursor);
    if (cursor.peek() != '_') return -1;
    cursor.skip();
    return value;
  }
  if (demangle_old_is_digit(cursor.peek())) {
    int value = cursor.peek() - '0';
    cursor.skip();
    return value;
  }
  return -1;
}

// The minus sign is appended before the digits are checked, so on failure the text may already
// have gained it.
bool demangle_old_copy_number(demangle_cursor &cursor, demangle_text &text) {
  if (cursor.peek() == '-') {
    demangle_text_append(text, "-");
    cursor.skip();
  } else if (cursor.peek() == '+') {
    cursor.skip();
  }
  if (!demangle_old_is_digit(cursor.peek())) return false;
  while (demangle_old_is_digit(cursor.peek())) {
    demangle_text_append_n(text, cursor.p, 1);
    cursor.skip();
  }
  return true;
}

// The returned index is the position in the vector, which back references rely on. While
// forgetting is on, no index is used up and nothing is charged. The result of the charge is
// ignored here because the spent total keeps it for a later exhaustion test.
std::optional<int> demangle_old_remember_type(demangle_work &work, const char *start, std::size_t length) {
  if (work.forget_nesting != 0) return std::nullopt;
  grow_for_append(work.types, 3, kVectorGuard);
  work.types.emplace_back(start, length);
  demangle_old_charge(work, length);
  return static_cast<int>(work.types.size() - 1);
}

int demangle_old_remember_k(demangle_work &work, const char *characters, std::size_t length) {
  grow_for_append(work.k_names, 5, kVectorGuard);
  work.k_names.emplace_back(characters, length);
  demangle_old_charge(work, length);
  return static_cast<int>(work.k_names.size() - 1);
}

int demangle_old_new_b_slot(demangle_work &work) {
  grow_for_append(work.b_names, 5, kVectorGuard);
  // The empty entry claims its index at once, so names remembered while this one is still being
  // read get higher numbers.
  work.b_names.emplace_back();
  return static_cast<int>(work.b_names.size() - 1);
}

void demangle_old_set_b_slot(demangle_work &work, const char *characters, std::size_t length, int index) {
  // The checked access throws for an index that was never handed out; a negative one converts to a
  // huge value and throws too.
  work.b_names.at(static_cast<std::size_t>(index)).assign(characters, length);
  demangle_old_charge(work, length);
}

void demangle_old_push_active_type(demangle_work &work, int index) {
  grow_for_append(work.active_types, 4, kActiveGuard, 16);
  work.active_types.push_back(index);
  // Marks by index keep the test for a self-expanding type constant-time
  // however long a chain of back references grows.
  auto slot = static_cast<std::size_t>(index);
  if (slot >= work.active_marks.size()) work.active_marks.resize(slot + 1);
  // A count rather than a flag, because the same index can be pushed again before its first push
  // is popped.
  work.active_marks[slot] += 1;
}

void demangle_old_pop_active_type(demangle_work &work) {
  // Must run before the pop, since the last element names the mark to lower. The stack must not be
  // empty.
  work.active_marks[static_cast<std::size_t>(work.active_types.back())] -= 1;
  work.active_types.pop_back();
}

bool demangle_old_type_is_active(const demangle_work &work, int index) {
  auto slot = static_cast<std::size_t>(index);
  // Marks grow only when an index is pushed, so one beyond their end has never been active.
  return slot < work.active_marks.size() && work.active_marks[slot] != 0;
}

void demangle_old_forget_types(demangle_work &work) {
  while (!work.types.empty()) work.types.pop_back();
}

void demangle_old_release_scratch(demangle_work &work) {
  demangle_old_forget_types(work);
  // Swapping with an empty temporary gives up the storage as well; clearing would keep the
  // capacity. The K and B names are left for the other release function.
  std::vector<std::string>().swap(work.types);
  std::vector<std::int32_t>().swap(work.active_types);
  std::vector<std::uint32_t>().swap(work.active_marks);
  std::vector<std::optional<std::string>>().swap(work.template_args);
  work.template_args_saved = false;
  work.previous_argument.reset();
}

void demangle_old_release_work(demangle_work *work) {
  while (!work->k_names.empty()) work->k_names.pop_back();
  while (!work->b_names.empty()) work->b_names.pop_back();
  std::vector<std::string>().swap(work->k_names);
  std::vector<std::string>().swap(work->b_names);
}

void demangle_old_copy_work(demangle_work &target, const demangle_work &source) {
  // Without this test, copying an object onto itself would empty the source before it is read.
  if (&target == &source) return;
  demangle_old_release_scratch(target);
  demangle_old_release_work(&target);
  // The limits describe the call, not the parse: a restored snapshot keeps
  // what the failed tries have spent.
  std::size_t budget = target.budget, spent = target.spent;
  int depth = target.depth;
  target = source;
  target.budget = budget;
  target.spent = spent;
  target.depth = depth;
  // Assignment copies elements but not spare capacity; reserving the source's capacity lets later
  // appends continue from the same growth step.
  target.types.reserve(source.types.capacity());
  target.k_names.reserve(source.k_names.capacity());
  target.b_names.reserve(source.b_names.capacity());
  target.active_types.reserve(source.active_types.capacity());
}

std::string_view demangle_old_qualifier_text(int bits) {
  static constexpr std::string_view words[8] = {
      "",           "const",            "volatile",            "const volatile",
      "__restrict", "const __restrict", "volatile __restrict", "const volatile __restrict"};
  if (bits < 0 || bits > 7) std::abort();  // only the grammar's own bits reach here
  // The index is the bits combined: const (1) with restrict (4) selects entry 5, "const
  // __restrict".
  return words[bits];
}

int demangle_old_qualifier_bit(char code) {
  switch (code) {
    case 'C': return DEMANGLE_QUAL_CONST;
    case 'V': return DEMANGLE_QUAL_VOLATILE;
    case 'u': return DEMANGLE_QUAL_RESTRICT;
    default: std::abort();  // callers test the code first
  }
}

std::string_view demangle_old_qualifier_of_code(char code) {
  return demangle_old_qualifier_text(demangle_old_qualifier_bit(code));
}

std::string_view demangle_old_scope(const demangle_work &work) {
  return (work.options & DEMANGLE_OPT_JAVA) ? "." : "::";
}

bool demangle_old_is_marker(char c) {
  if (c == '\0') return false;
  for (const char *m = marker_text; *m != '\0'; ++m)
    if (*m == c) return true;
  return false;
}

// The marker text is shared by all calls in the process. Its third character keeps '$' recognised
// after the first is replaced.
void demangle_old_set_marker(char c) { marker_text[0] = c; }

bool demangle_old_is_digit(char c) { return char_is_digit(static_cast<unsigned char>(c)); }
bool demangle_old_is_lower(char c) { return char_has(static_cast<unsigned char>(c), CHAR_LOWER); }

bool demangle_old_is_anonymous_namespace(std::string_view name) {
  // The size test guarantees that index 10 exists; longer names match on their first eleven
  // characters alone.
  return name.size() > 10 && name.substr(0, 8) == "_GLOBAL_" && demangle_old_is_marker(name[8]) &&
         name[9] == 'N' && name[10] == name[8];
}

std::size_t demangle_old_find_marker(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (demangle_old_is_marker(text[i])) return i;
  return std::string_view::npos;
}

bool demangle_old_charge(demangle_work &work, std::size_t units) {
  // Units are added even when they pass the budget, and nothing here takes them back, which is
  // what makes exhaustion last.
  work.spent += units;
  return !demangle_old_exhausted(work);
}

bool demangle_old_exhausted(const demangle_work &work) {
  // A budget that was never set counts as 65536 units. Spending exactly the budget is still
  // allowed.
  std::size_t budget = work.budget != 0 ? work.budget : kBudgetFloor * 16;
  return work.spent > budget;
}

void demangle_old_set_budget(demangle_work &work, std::size_t input_length) {
  std::size_t budget = kBudgetFloor;
  // Dividing the ceiling keeps the multiplication below from overflowing. An input of 100
  // characters gets 4096 + 3200 = 7296; one above 2097024 gets the ceiling.
  if (input_length > (kBudgetCeiling - budget) / kBudgetPerCharacter)
    budget = kBudgetCeiling;
  else
    budget += input_length * kBudgetPerCharacter;
  work.budget = budget;
}

// The constructor has already counted the current level, so level 200 passes and level 201 is too
// deep.
bool demangle_old_nesting::too_deep() const { return work_.depth > kMaxDepth; }
