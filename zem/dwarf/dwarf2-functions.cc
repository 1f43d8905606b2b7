// The functions and variables of a DWARF 2-4 unit: collecting them from the
// unit's entries, naming functions through abstract origins and
// specifications, and the two per-unit questions of the lookups: the nearest
// line and innermost function of an address, and the declaration of a symbol.
#include <algorithm>
#include <cstring>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/dwarf/dwarf2-internal.h"

namespace {

// DW_AT_specification chains longer than this are taken to loop.
constexpr int kMaxSpecificationDepth = 16;

// Each bit of the mask stands for one DW_LANG code. Code 12 (C99) has its bit set, while code 4
// (C++) does not. The bound keeps the shift within 32 bits.
bool is_non_mangling_language(uint32_t language) {
  return language < 30 && ((0x2004b2eeu >> language) & 1) != 0;
}

bool is_function_tag(uint32_t tag) {
  return tag == DW_TAG_subprogram || tag == DW_TAG_entry_point ||
         tag == DW_TAG_inlined_subroutine;
}

// Takes a linkage name, or the first DW_AT_name, of a string form as an
// entity's name; a plain name in a language without mangling is a linkage
// name too.
void take_name(const dwarf2_unit *unit, const dwarf2_attribute &a, const char **name,
               bool *is_linkage) {
  if (!dwarf2_is_string_form(a.form)) return;
  // A linkage name replaces whatever is there, while a plain name only fills an empty slot, so the
  // linkage name wins in either order of the attributes.
  if (a.attribute != DW_AT_name) {
    *name = a.string;
    *is_linkage = true;
  } else if (*name == nullptr) {
    *name = a.string;
    if (is_non_mangling_language(unit->language)) *is_linkage = true;
  }
}

// Searches the units linked before and after this one, leaving out the unit itself. It reads no
// new units, so null means that no linked unit holds the position.
dwarf2_unit *unit_holding(dwarf2_unit *unit, const uint8_t *position) {
  for (dwarf2_unit *u = unit->previous; u != nullptr; u = u->previous)
    if (u->unit_start <= position && position < u->end) return u;
  for (dwarf2_unit *u = unit->next; u != nullptr; u = u->next)
    if (u->unit_start <= position && position < u->end) return u;
  return nullptr;
}

// Resolves a reference attribute to an entry and returns that entry's name, following
// specifications recursively. `is_linkage` is set when the name found can be compared with a
// symbol's; it is not cleared here.
const char *abstract_name(dwarf2_unit *unit, const dwarf2_attribute &attr, bool *is_linkage,
                          int depth) {
  dwarf2_debug_state *state = unit->state;
  // Without this limit, two entries that name each other as specification would recurse until the
  // stack overflows.
  if (depth > kMaxSpecificationDepth) return nullptr;
  const uint8_t *position;
  const uint8_t *end = unit->end;
  if (attr.form == DW_FORM_ref_addr) {
    if (attr.value == 0) return nullptr;
    // The offset is checked against the section's size before the pointer is formed, so a corrupt
    // value cannot lead past the buffer.
    if (attr.value >= static_cast<uint64_t>(state->info_end - unit->section_start)) return nullptr;
    position = unit->section_start + attr.value;
    if (position < unit->unit_start || position >= unit->end) {
      if (dwarf2_unit *holder = unit_holding(unit, position)) {
        // The entry's abbreviation codes and language belong to the unit that holds it, so the
        // rest of the lookup switches to that unit.
        unit = holder;
        end = holder->end;
      }
    }
  } else if (attr.form == DW_FORM_VOK_ref_alt) {
    // The supplementary file and its section are loaded on first need. An offset at or past the
    // section's end is reported like a failed load.
    if (!dwarf2_open_alt_file(state) ||
        !dwarf2_load_section(state, state->alt_handle, DWARF2_ROW_ALT_INFO, nullptr, attr.value,
                             &state->alt_info) ||
        attr.value >= state->alt_info.size) {
      dwarf2_report_bad(state, "Dwarf Error: Unable to read alt ref %u.",
                        static_cast<unsigned>(attr.value));
      return nullptr;
    }
    position = state->alt_info.data + attr.value;
    end = state->alt_info.data + state->alt_info.size;
  } else {
    // The remaining reference forms count from the start of the unit, not of the section, and must
    // stay inside the unit.
    if (attr.value >= static_cast<uint64_t>(unit->end - unit->unit_start)) return nullptr;
    position = unit->unit_start + attr.value;
  }
  if (position >= end) return nullptr;
  const uint32_t code = dwarf2_read_uleb(position, end);
  if (code == 0) return nullptr;
  dwarf2_abbrev *abbrev = dwarf2_lookup_abbrev(unit->abbrevs, code);
  if (abbrev == nullptr) {
    dwarf2_report_bad(state, "Dwarf Error: Could not find abbrev number %u.", code);
    return nullptr;
  }
  const char *name = nullptr;
  for (uint32_t i = 0; i < abbrev->attribute_count; ++i) {
    dwarf2_attribute a{};
    a.attribute = abbrev->specs[i].attribute;
    position = dwarf2_read_form(&a, abbrev->specs[i].form, unit, position, end);
    // A value that cannot be read ends the attributes, but a name found before it is still
    // returned.
    if (position == nullptr) break;
    if (!a.present) continue;
    switch (a.attribute) {
      case DW_AT_name:
      case DW_AT_linkage_name:
      case DW_AT_MIPS_linkage_name:
        take_name(unit, a, &name, is_linkage);
        break;
      case DW_AT_specification:
        // The specification's name replaces one taken earlier from this entry. A plain name that
        // follows is used only if the specification gave null.
        name = abstract_name(unit, a, is_linkage, depth + 1);
        break;
      default:
        break;
    }
  }
  return name;
}

// Stores one attribute in the function. File numbers are resolved through the unit's line table,
// so that table must be decoded first. Only a range list that cannot be read makes this return
// false.
bool function_attribute(dwarf2_unit *unit, dwarf2_function *f, const dwarf2_attribute &a,
                        dwarf2_pc_bounds *pc) {
  dwarf2_debug_state *state = unit->state;
  switch (a.attribute) {
    case DW_AT_abstract_origin:
    case DW_AT_specification:
      f->name = abstract_name(unit, a, &f->is_linkage, 0);
      break;
    case DW_AT_name:
    case DW_AT_linkage_name:
    case DW_AT_MIPS_linkage_name:
      take_name(unit, a, &f->name, &f->is_linkage);
      break;
    case DW_AT_low_pc:
      pc->low = a.value;
      break;
    case DW_AT_high_pc:
      pc->high = a.value;
      // In a form other than an address, the high bound is a length from the low one: low 0x1000
      // with high 0x20 ends at 0x1020. The low bound may come later, so just the flag is kept
      // here.
      pc->high_relative = a.form != DW_FORM_addr;
      break;
    case DW_AT_ranges:
      return dwarf2_read_range_list(unit, &f->ranges, a.value);
    case DW_AT_decl_file:
      f->decl_file = dwarf2_file_path(unit->line_table, static_cast<uint32_t>(a.value), state);
      break;
    case DW_AT_decl_line:
      f->decl_line = static_cast<uint32_t>(a.value);
      break;
    case DW_AT_call_file:
      f->call_file = dwarf2_file_path(unit->line_table, static_cast<uint32_t>(a.value), state);
      break;
    case DW_AT_call_line:
      f->call_line = static_cast<uint32_t>(a.value);
      break;
    default:
      break;
  }
  return true;
}

bool is_block_form(uint32_t form) {
  return form == DW_FORM_block1 || form == DW_FORM_block2 || form == DW_FORM_block4 ||
         form == DW_FORM_block || form == DW_FORM_exprloc;
}

void variable_attribute(dwarf2_unit *unit, dwarf2_variable *v, const dwarf2_attribute &a) {
  switch (a.attribute) {
    case DW_AT_name:
      if (dwarf2_is_string_form(a.form)) v->name = a.string;
      break;
    case DW_AT_decl_file:
      v->decl_file = dwarf2_file_path(unit->line_table, static_cast<uint32_t>(a.value), unit->state);
      break;
    case DW_AT_decl_line:
      v->decl_line = static_cast<uint32_t>(a.value);
      break;
    case DW_AT_external:
      // Variables start out as on the stack; an external one has static storage even if its entry
      // gives no location.
      if (a.value != 0) v->on_stack = false;
      break;
    case DW_AT_location:
      // A location that begins with DW_OP_addr names a fixed address. Other expressions, such as
      // frame offsets, leave the variable marked as on the stack.
      if (is_block_form(a.form) && a.block != nullptr && a.block->data != nullptr &&
          a.block->length >= 1 && a.block->data[0] == DW_OP_addr) {
        v->on_stack = false;
        // The address is taken only when it is the whole expression: with 4-byte addresses, a
        // block of 5 bytes. Longer expressions would compute something further from it.
        if (a.block->length == unit->address_size + 1u)
          v->address = static_cast<uint32_t>(dwarf2_read_address(
              unit->owner, unit->address_size, a.block->data + 1,
              a.block->data + a.block->length));
      }
      break;
    default:
      break;
  }
}

// Builds the sorted table that the address lookup searches. It needs at least one function and
// runs after the unit's scan has finished, since functions added later would not appear in it.
bool build_spans(dwarf2_unit *unit) {
  auto *spans = static_cast<dwarf2_function_span *>(
      zem_pool_alloc_array(unit->owner, unit->function_count, sizeof(dwarf2_function_span)));
  if (spans == nullptr) return false;
  // The list is newest first; the table is built oldest first.
  uint32_t i = unit->function_count;
  for (dwarf2_function *f = unit->functions; f != nullptr; f = f->next) {
    ZEM_ASSERT("zem/dwarf2", i > 0);
    if (i == 0) return false;
    uint32_t low = 0xFFFFFFFFu, high = 0;
    for (const dwarf2_range *r = &f->ranges; r != nullptr; r = r->next) {
      // The first range is embedded in the function, and a high of 0 there means it was not filled
      // in. Counting it would pull `low` down.
      if (r->high == 0 && r == &f->ranges) continue;
      low = std::min(low, r->low);
      high = std::max(high, r->high);
    }
    // A function without ranges gets the empty span 0 to 0, which by itself covers no address.
    if (low > high) low = high = 0;
    spans[--i] = {f, low, high};
  }
  std::sort(spans, spans + unit->function_count,
            [](const dwarf2_function_span &a, const dwarf2_function_span &b) {
              return a.low != b.low ? a.low < b.low : a.high < b.high;
            });
  // Replaces each high by the largest one so far, so that highs rise along with lows and a binary
  // search works. Spans 0-100, 10-20 and 30-40 get the highs 100, 100 and 100. The functions' own
  // ranges stay exact.
  uint32_t highest = 0;
  for (uint32_t k = 0; k < unit->function_count; ++k) {
    highest = std::max(highest, spans[k].high);
    spans[k].high = highest;
  }
  unit->spans = spans;
  return true;
}

// Finds the function with the shortest range around the address. The spans only narrow down the
// candidates; the ranges decide.
dwarf2_function *innermost_function(dwarf2_unit *unit, uint32_t address) {
  if (unit->function_count == 0) return nullptr;
  if (unit->spans == nullptr && !build_spans(unit)) return nullptr;
  const uint32_t count = unit->function_count;
  uint32_t low = 0, high = count, first = count;
  while (low < high) {
    const uint32_t middle = (low + high) / 2;
    if (address < unit->spans[middle].low) high = middle;
    else if (address >= unit->spans[middle].high) low = middle + 1;
    else {
      // A hit is noted and the search goes on to the left, to reach the first span that may cover
      // the address. With the highs 100, 100, 100 and address 50, it notes index 1, then index 0.
      first = middle;
      high = middle;
    }
  }
  dwarf2_function *best = nullptr;
  uint32_t best_length = 0;
  // Lows are sorted, so the first span that starts past the address ends the scan. Without a hit,
  // `first` equals `count` and the loop does not run.
  for (uint32_t i = first; i < count && unit->spans[i].low <= address; ++i) {
    dwarf2_function *f = unit->spans[i].function;
    for (const dwarf2_range *r = &f->ranges; r != nullptr; r = r->next) {
      if (!(r->low <= address && address < r->high)) continue;
      const uint32_t length = r->high - r->low;
      // On equal lengths the higher serial wins: an inlined call that fills its whole caller comes
      // later in the entries and is the inner one.
      if (best == nullptr || length < best_length ||
          (length == best_length && f->serial > best->serial)) {
        best = f;
        best_length = length;
      }
    }
  }
  return best;
}

}  // namespace

// Walks the entries below the unit's own in one flat loop, with `level` as the nesting depth. True
// means the null entry closing the top level was reached; running out of data before it is a
// failure.
bool scan_unit_for_symbols(dwarf2_unit *unit) {
  dwarf2_debug_state *state = unit->state;
  const uint8_t *position = unit->first_child;
  const uint8_t *end = state->info_end;
  if (position >= end) return false;
  // Holds at each depth the function entry last seen there, or null for another kind of entry, so
  // that inlined calls can find what encloses them.
  std::vector<dwarf2_function *> stack(32, nullptr);
  size_t level = 1;
  uint32_t serial = 0;
  while (position < end) {
    const uint32_t code = dwarf2_read_uleb(position, end);
    if (code == 0) {
      // A null entry closes one list of children. Level 1 holds the unit's direct children, so
      // reaching 0 ends the unit.
      if (--level == 0) return true;
      continue;
    }
    dwarf2_abbrev *abbrev = dwarf2_lookup_abbrev(unit->abbrevs, code);
    if (abbrev == nullptr) {
      dwarf2_report_bad(state, "Dwarf Error: Could not find abbrev number %u.", code);
      return false;
    }
    dwarf2_function *function = nullptr;
    dwarf2_variable *variable = nullptr;
    if (is_function_tag(abbrev->tag)) {
      function = static_cast<dwarf2_function *>(zem_pool_zalloc(unit->owner, sizeof(dwarf2_function)));
      if (function == nullptr) return false;
      function->tag = abbrev->tag;
      // Serials follow the order of the entries, so a nested function has a higher serial than the
      // one around it.
      function->serial = serial++;
      function->next = unit->functions;
      unit->functions = function;
      ++unit->function_count;
      // The caller is the nearest function further out; lexical blocks between them left null in
      // the stack and are passed over.
      if (abbrev->tag == DW_TAG_inlined_subroutine)
        for (size_t k = level - 1; k >= 1; --k)
          if (stack[k] != nullptr) {
            function->caller = stack[k];
            break;
          }
      stack[level] = function;
    } else if (abbrev->tag == DW_TAG_variable) {
      variable = static_cast<dwarf2_variable *>(zem_pool_zalloc(unit->owner, sizeof(dwarf2_variable)));
      if (variable == nullptr) return false;
      variable->tag = abbrev->tag;
      variable->on_stack = true;
      variable->next = unit->variables;
      unit->variables = variable;
      stack[level] = nullptr;
    } else {
      stack[level] = nullptr;
    }
    // Fresh for each entry. The bounds are collected over all attributes and added afterwards,
    // because the high one may depend on a low one that comes later.
    dwarf2_pc_bounds pc;
    for (uint32_t i = 0; i < abbrev->attribute_count; ++i) {
      dwarf2_attribute a{};
      a.attribute = abbrev->specs[i].attribute;
      position = dwarf2_read_form(&a, abbrev->specs[i].form, unit, position, end);
      // Attribute sizes are known only by reading them, so after a failed read the next entry
      // cannot be found and the scan must give up.
      if (position == nullptr) return false;
      if (!a.present) continue;
      if (function != nullptr) {
        if (!function_attribute(unit, function, a, &pc)) return false;
      } else if (variable != nullptr) {
        variable_attribute(unit, variable, a);
      }
    }
    if (function != nullptr && !dwarf2_add_pc_bounds(unit, &function->ranges, pc)) return false;
    if (abbrev->has_children) {
      // The depth grows by one at a time, so a single doubling makes enough room. The new slot is
      // cleared because an earlier subtree may have left a function there.
      ++level;
      if (level >= stack.size()) stack.resize(stack.size() * 2, nullptr);
      stack[level] = nullptr;
    }
  }
  return false;
}

// Decodes the line table and collects the functions and variables once per unit. Both queries
// below call it before they touch the unit's lists.
bool dwarf2_prepare_unit(dwarf2_unit *unit, dwarf2_debug_state *state) {
  // Must come before the line table test: a unit whose scan failed keeps its line table and would
  // otherwise pass as ready.
  if (unit->error) return false;
  if (unit->line_table != nullptr) return true;
  if (!unit->has_line_table) {
    unit->error = true;
    return false;
  }
  // Decoded before the scan, which uses the table to turn file numbers into paths.
  unit->line_table = dwarf2_decode_line_program(unit, state);
  if (unit->line_table == nullptr) {
    unit->error = true;
    return false;
  }
  // A unit entry that reaches the unit's end has no children, and then there is nothing to scan.
  if (unit->first_child < unit->end && !scan_unit_for_symbols(unit)) {
    unit->error = true;
    return false;
  }
  return true;
}

// Answers from the line table, with the innermost function as an extra. `*function` is set
// whenever the unit could be prepared, also to null, whatever the line lookup returns.
uint32_t dwarf2_unit_nearest_line(dwarf2_unit *unit, uint32_t address, const char **file,
                                  dwarf2_function **function, uint32_t *line,
                                  uint32_t *discriminator, dwarf2_debug_state *state) {
  if (!dwarf2_prepare_unit(unit, state)) return 0;
  *function = innermost_function(unit, address);
  // Recorded so that the calls around an inlined function can be followed outward through the
  // `caller` links.
  if (*function != nullptr && (*function)->tag == DW_TAG_inlined_subroutine)
    state->inliner_chain = *function;
  return dwarf2_line_lookup(unit->line_table, address, file, line, discriminator);
}

// `best_length` carries over between calls, so true means a closer match than the functions tried
// before, not merely a match. At equal lengths the earlier one stays.
bool dwarf2_function_matches(dwarf2_function *function, zem_symbol_record *symbol,
                             uint32_t address, uint32_t *best_length) {
  if (function->name == nullptr || strcmp(function->name, symbol->name) != 0) return false;
  // A function with no section recorded is accepted for a symbol of any section.
  if (function->section != nullptr && function->section != symbol->section) return false;
  bool better = false;
  for (const dwarf2_range *r = &function->ranges; r != nullptr; r = r->next) {
    if (!(r->low <= address && address < r->high)) continue;
    const uint32_t length = r->high - r->low;
    if (length < *best_length) {
      *best_length = length;
      better = true;
    }
  }
  return better;
}

// Names are not unique across scopes, so the address must match too. Stack variables have no fixed
// address and are ruled out first.
bool dwarf2_variable_matches(const dwarf2_variable *variable, zem_symbol_record *symbol,
                             uint32_t address) {
  return !variable->on_stack && variable->decl_file != nullptr && variable->name != nullptr &&
         strcmp(variable->name, symbol->name) == 0 && variable->address == address &&
         (variable->section == nullptr || variable->section == symbol->section);
}

bool dwarf2_unit_symbol_line(dwarf2_unit *unit, zem_symbol_record *symbol, uint32_t address,
                             const char **file, uint32_t *line, dwarf2_debug_state *state) {
  if (!dwarf2_prepare_unit(unit, state)) return false;
  if (symbol->flags & ZEM_SYM_FUNCTION) {
    dwarf2_function *best = nullptr;
    // Starts at the largest value, so that any shorter range that fits is accepted. With ranges of
    // 0x200 and then 0x40 bytes, the second replaces the first.
    uint32_t best_length = 0xFFFFFFFFu;
    for (dwarf2_function *f = unit->functions; f != nullptr; f = f->next)
      if (dwarf2_function_matches(f, symbol, address, &best_length)) best = f;
    return dwarf2_declaration_of(best, symbol->section, file, line);
  }
  // Variables must match the address exactly, so there is no closest one to look for and the first
  // match is the answer.
  for (dwarf2_variable *v = unit->variables; v != nullptr; v = v->next)
    if (dwarf2_variable_matches(v, symbol, address))
      return dwarf2_declaration_of(v, symbol->section, file, line);
  return false;
}
