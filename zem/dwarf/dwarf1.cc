// The DWARF 1 reader: compilation units are recorded as the scan of `.debug`
// passes them; a unit's line entries and functions are read the first time
// an address falls into it.
#include "zem/dwarf/dwarf1.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zem/core/file.h"
#include "zem/core/relocated_section.h"
#include "zem/core/section.h"
#include "zem/core/target.h"

namespace {

// Attribute codes carry their form in the low four bits: AT_name, 0x0038, ends in 8 (FORM_STRING)
// and AT_low_pc, 0x0111, ends in 1 (FORM_ADDR). Comparing a whole code therefore checks the form
// as well.
enum : uint16_t {
  TAG_compile_unit = 0x11,
  AT_sibling = 0x0012,
  AT_name = 0x0038,
  AT_stmt_list = 0x0106,
  AT_low_pc = 0x0111,
  AT_high_pc = 0x0121,
};
enum : unsigned {
  FORM_ADDR = 1,
  FORM_REF,
  FORM_BLOCK2,
  FORM_BLOCK4,
  FORM_DATA2,
  FORM_DATA4,
  FORM_DATA8,
  FORM_STRING,
};
// TAG_entry_point, TAG_global_subroutine, TAG_subroutine, TAG_inlined_subroutine.
constexpr uint32_t kFunctionTags = 0x20100048;

// The bound keeps the shift inside the 32-bit mask. Tag 0x14 (20) picks bit 20, which is set;
// TAG_compile_unit, 0x11 (17), picks a clear bit.
bool is_function_tag(uint16_t tag) { return tag < 30 && ((kFunctionTags >> tag) & 1) != 0; }

// `address` already includes the table's base, so lookups compare it directly with the queried
// address.
struct dwarf1_line_entry {
  uint32_t address;
  uint32_t line;
};

// Covers `low` up to but not including `high`. `name` points into the state's `.debug` buffer, so
// it dies with that buffer, and it is null when the entry gave no usable name.
struct dwarf1_function {
  dwarf1_function *next;
  const char *name;
  uint32_t low;
  uint32_t high;
};

struct dwarf1_unit {
  dwarf1_unit *next;
  const char *name;
  uint32_t low;
  uint32_t high;
  bool has_line_table;
  uint32_t line_offset;
  const uint8_t *first_child;
  uint32_t line_count;
  dwarf1_line_entry *lines;
  // Tells a table not yet read from one that was read and gave no lines.
  bool lines_read;
  dwarf1_function *functions;
};

}  // namespace

struct dwarf1_debug_state {
  zem_file *owner;
  zem_symbol_record **symbols;
  dwarf1_unit *units;
  uint8_t *debug_data;  // heap, NUL after its end; null: no usable .debug
  const uint8_t *debug_end;
  uint8_t *line_data;  // heap, read on first need
  const uint8_t *line_end;
  // Where the scan for units resumes; successive queries share one pass over `.debug`.
  const uint8_t *position;
  // Set before the first load, so a missing or unreadable `.debug` is not loaded again on each
  // query.
  bool tried;
};

namespace {

// A section read with relocations applied, with its end.
uint8_t *load(dwarf1_debug_state *state, const char *name, const uint8_t **end) {
  zem_section_record *section = zem_find_section(state->owner, name);
  if (section == nullptr) return nullptr;
  uint8_t *data = zem_read_relocated_section(state->owner, section, nullptr, state->symbols);
  // `*end` is written on success alone, so callers must test the returned pointer before they use
  // it.
  if (data != nullptr) *end = data + zem_debug_section_size(section);
  return data;
}

bool read_lines(dwarf1_debug_state *state, dwarf1_unit *unit) {
  if (state->line_data == nullptr) {
    state->line_data = load(state, ".line", &state->line_end);
    if (state->line_data == nullptr) return false;
  }
  // Set before the checks below, so that a table which proves unusable is not read again.
  unit->lines_read = true;
  const uint64_t available = static_cast<uint64_t>(state->line_end - state->line_data);
  // Without room for the 8-byte header the unit just has no lines. The result is still true, so
  // the caller goes on to look for a function.
  if (unit->line_offset >= available || available - unit->line_offset < 8) return true;
  const zem_target_record *t = state->owner->target;
  const uint8_t *p = state->line_data + unit->line_offset;
  const uint32_t length = t->read_data_u32(p);
  const uint32_t base = t->read_data_u32(p + 4);
  if (length < 8) return false;
  // The table's own length may claim more than `.line` holds.
  const uint64_t in_section = (available - unit->line_offset - 8) / 10;
  // An entry takes 10 bytes: a 4-byte line, 2 bytes skipped here and a 4-byte address offset. The
  // length includes the header, so a length of 28 gives (28 - 8) / 10 = 2 entries.
  const uint64_t count = std::min<uint64_t>((length - 8) / 10, in_section);
  auto *lines = static_cast<dwarf1_line_entry *>(
      zem_pool_alloc_array(state->owner, count == 0 ? 1 : count, sizeof(dwarf1_line_entry)));
  if (lines == nullptr) return false;
  p += 8;
  for (uint64_t i = 0; i < count; ++i, p += 10) {
    lines[i].line = t->read_data_u32(p);
    lines[i].address = base + t->read_data_u32(p + 6);
  }
  unit->lines = lines;
  unit->line_count = static_cast<uint32_t>(count);
  return true;
}

// The position of an entry's sibling, or null when it has none or when the
// offset does not lead forward past the entry.
const uint8_t *sibling_of(const dwarf1_debug_state *state, const dwarf1_entry &entry,
                          const uint8_t *position) {
  if (!entry.has_sibling) return nullptr;
  if (entry.sibling >= static_cast<uint64_t>(state->debug_end - state->debug_data)) return nullptr;
  const uint8_t *sibling = state->debug_data + entry.sibling;
  // Requiring a sibling at or past the entry's end makes each step move forward, so walks along
  // siblings terminate even on corrupt offsets.
  return sibling >= position + entry.length ? sibling : nullptr;
}

// Walks the unit's direct children from sibling to sibling, without descending into them. An entry
// with no usable sibling ends the walk, and that counts as success.
bool read_functions(dwarf1_debug_state *state, dwarf1_unit *unit) {
  const uint8_t *p = unit->first_child;
  while (p != nullptr && p < state->debug_end) {
    dwarf1_entry entry;
    if (!dwarf1_parse_entry(state->owner, &entry, p, state->debug_end)) return false;
    if (is_function_tag(entry.tag)) {
      auto *f = static_cast<dwarf1_function *>(zem_pool_zalloc(state->owner, sizeof(dwarf1_function)));
      if (f == nullptr) return false;
      f->name = entry.name;
      f->low = entry.low;
      f->high = entry.high;
      // Prepending leaves the list in reverse section order, so where functions overlap the lookup
      // meets the later one first.
      f->next = unit->functions;
      unit->functions = f;
    }
    p = sibling_of(state, entry, p);
  }
  return true;
}

bool unit_nearest_line(dwarf1_debug_state *state, dwarf1_unit *unit, uint32_t address,
                       const char **file, const char **function, uint32_t *line) {
  if (address < unit->low || address >= unit->high || !unit->has_line_table) return false;
  if (!unit->lines_read && !read_lines(state, unit)) return false;
  // Functions are read after the lines and kept in the unit; a non-empty list is not read again.
  if (unit->functions == nullptr && unit->first_child != nullptr &&
      unit->first_child < state->debug_end && !read_functions(state, unit))
    return false;
  bool found_line = false;
  for (uint32_t i = 0; i + 1 < unit->line_count; ++i) {
    if (unit->lines[i].address <= address && address < unit->lines[i + 1].address) {
      *file = unit->name;
      *line = unit->lines[i].line;
      found_line = true;
      break;
    }
  }
  for (dwarf1_function *f = unit->functions; f != nullptr; f = f->next) {
    if (f->low <= address && address < f->high) {
      *function = f->name;
      return true;
    }
  }
  // No function matched, but a line alone still makes a successful answer.
  return found_line;
}

}  // namespace

bool dwarf1_parse_entry(zem_file *handle, dwarf1_entry *entry, const uint8_t *position,
                        const uint8_t *end) {
  *entry = dwarf1_entry{};
  if (end - position < 4) return false;
  const zem_target_record *t = handle->target;
  entry->length = t->read_data_u32(position);
  // An entry may end exactly at the end of the section.
  if (entry->length == 0 || entry->length > static_cast<uint64_t>(end - position)) return false;
  // Too short to hold a tag. The entry is accepted with tag 0 and no sibling: scans by length step
  // over it, while a walk along siblings ends here.
  if (entry->length < 6) return true;
  entry->tag = t->read_data_u16(position + 4);
  const uint8_t *p = position + 6;
  const uint8_t *entry_end = position + entry->length;
  // Captures `p` by reference, so it measures the space left at the current position. A value that
  // does not fit moves `p` to the entry's end, which stops the loop.
  auto fits = [&](uint64_t size) { return static_cast<uint64_t>(entry_end - p) >= size; };
  while (p < entry_end) {
    if (!fits(2)) break;
    const uint16_t code = t->read_data_u16(p);
    p += 2;
    const uint8_t *value = p;
    switch (code & 0xf) {
      case FORM_ADDR:
      case FORM_REF:
      case FORM_DATA4:
        p = fits(4) ? p + 4 : entry_end;
        break;
      case FORM_DATA2:
        p = fits(2) ? p + 2 : entry_end;
        break;
      case FORM_DATA8:
        p = fits(8) ? p + 8 : entry_end;
        break;
      case FORM_BLOCK2: {
        // The block's size includes its own 2-byte count. When even the count does not fit, the
        // all-ones size makes the next check fail.
        const uint64_t size = fits(2) ? t->read_data_u16(p) + 2u : ~uint64_t{0};
        p = fits(size) ? p + size : entry_end;
        break;
      }
      case FORM_BLOCK4: {
        const uint64_t size = fits(4) ? t->read_data_u32(p) + uint64_t{4} : ~uint64_t{0};
        p = fits(size) ? p + size : entry_end;
        break;
      }
      case FORM_STRING: {
        const size_t n = strnlen(reinterpret_cast<const char *>(p), static_cast<size_t>(entry_end - p));
        // A name must end inside its entry.
        if (code == AT_name && n < static_cast<size_t>(entry_end - p))
          entry->name = reinterpret_cast<const char *>(p);
        p = n < static_cast<size_t>(entry_end - p) ? p + n + 1 : entry_end;
        continue;
      }
      default:
        // The value's size is unknown for this form, so parsing resumes directly after the code.
        continue;
    }
    // The attributes below have 4-byte values. This also drops truncated ones, since then fewer
    // than 4 bytes were left before the entry's end.
    if (p - value != 4) continue;
    switch (code) {
      case AT_sibling:
        entry->sibling = t->read_data_u32(value);
        entry->has_sibling = true;
        break;
      case AT_stmt_list:
        entry->line_offset = t->read_data_u32(value);
        entry->has_line_table = true;
        break;
      case AT_low_pc:
        entry->low = t->read_data_u32(value);
        break;
      case AT_high_pc:
        entry->high = t->read_data_u32(value);
        break;
      default:
        break;
    }
  }
  return true;
}

bool dwarf1_nearest_source_line(zem_file *input, zem_symbol_record **symbols,
                                zem_section_record *section, uint32_t offset, const char **file,
                                const char **function, uint32_t *line, void **slot) {
  *file = nullptr;
  *function = nullptr;
  *line = 0;
  auto *state = static_cast<dwarf1_debug_state *>(*slot);
  if (state == nullptr) {
    state = static_cast<dwarf1_debug_state *>(zem_pool_zalloc(input, sizeof(dwarf1_debug_state)));
    if (state == nullptr) return false;
    *slot = state;
    state->owner = input;
    state->symbols = symbols;
  }
  if (!state->tried) {
    state->tried = true;
    state->debug_data = load(state, ".debug", &state->debug_end);
    state->position = state->debug_data;
  }
  if (state->debug_data == nullptr) return false;
  // Unit bounds are compared in the section's address space, so the offset is first turned into an
  // address.
  const uint32_t address = offset + section->address;
  // Units from earlier queries are tried first. A unit that covers the address settles the answer,
  // even when it finds nothing.
  for (dwarf1_unit *u = state->units; u != nullptr; u = u->next)
    if (u->low <= address && address < u->high)
      return unit_nearest_line(state, u, address, file, function, line);
  while (state->position < state->debug_end) {
    const uint8_t *p = state->position;
    dwarf1_entry entry;
    if (!dwarf1_parse_entry(input, &entry, p, state->debug_end)) return false;
    const uint8_t *after = p + entry.length;
    const uint8_t *sibling = sibling_of(state, entry, p);
    // Moving to the sibling skips a unit's children, which are read later through `first_child`.
    // The position advances before the unit is examined, so the next query continues behind it.
    state->position = sibling != nullptr ? sibling : after;
    if (entry.tag != TAG_compile_unit) continue;
    auto *unit = static_cast<dwarf1_unit *>(zem_pool_zalloc(input, sizeof(dwarf1_unit)));
    if (unit == nullptr) return false;
    unit->name = entry.name;
    unit->low = entry.low;
    unit->high = entry.high;
    unit->has_line_table = entry.has_line_table;
    unit->line_offset = entry.line_offset;
    // Children exist only when the sibling lies beyond the unit entry's own end. If the entry ends
    // at 0x40 and its sibling is at 0x200, the first child is at 0x40; a sibling at 0x40 means no
    // children.
    unit->first_child = sibling != nullptr && after < state->debug_end && after != sibling ? after : nullptr;
    unit->next = state->units;
    state->units = unit;
    if (unit->low <= address && address < unit->high)
      return unit_nearest_line(state, unit, address, file, function, line);
  }
  return false;
}

// Names handed out by lookups point into `debug_data`, so they must not be used after this call.
// Clearing the slot lets a later query start with a fresh state.
void dwarf1_release_debug_state(void **slot) {
  auto *state = static_cast<dwarf1_debug_state *>(*slot);
  if (state == nullptr) return;
  free(state->debug_data);
  free(state->line_data);
  *slot = nullptr;
}
