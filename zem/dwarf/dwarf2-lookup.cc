// The DWARF 2-4 lookups that the rest of the library calls: the nearest
// line of a place, the declaration line of a symbol (with name indexes once
// an object has had many such questions), the call sites of inlined
// functions, and releasing an object's reader state.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/hash.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/dwarf/dwarf2-internal.h"

namespace {

// Symbol lookups on one object before the name indexes are built.
constexpr uint32_t kLookupsBeforeIndex = 100;

// One record filed under a name. The record is a dwarf2_function in the function index and a
// dwarf2_variable in the variable index; nothing in the node tells them apart, so a reader must
// know which table it came from.
struct IndexNode {
  IndexNode *next;
  void *record;
};

// The root must stay the first member: the code casts freely between zem_hash_entry and
// IndexEntry, which works only while both start at the same address.
struct IndexEntry {
  zem_hash_entry root;
  IndexNode *head;
};

// Entry constructor handed to the hash table. A null entry means the storage is still to be
// allocated, at the full IndexEntry size. The base constructor then fills the root, and the list
// starts empty so that name_index_add can push onto it.
zem_hash_entry *new_index_entry(zem_hash_entry *entry, zem_hash_table *table, const char *key) {
  if (entry == nullptr)
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(IndexEntry)));
  if (entry == nullptr) return nullptr;
  entry = zem_hash_base_new_entry(entry, table, key);
  if (entry != nullptr) reinterpret_cast<IndexEntry *>(entry)->head = nullptr;
  return entry;
}

// The table header comes from the input's pool and is never freed singly;
// dwarf2_release_debug_state releases only what the table itself holds. Null when either the
// allocation or the initialization fails.
zem_hash_table *new_name_index(zem_file *input) {
  auto *table = static_cast<zem_hash_table *>(zem_pool_zalloc(input, sizeof(zem_hash_table)));
  if (table == nullptr) return nullptr;
  if (!zem_hash_table_init(table, new_index_entry, sizeof(IndexEntry))) return nullptr;
  return table;
}

// Creates the entry for a new name or finds the existing one, then pushes the record at the front.
// Records that share a name are all kept, and the last one added is met first.
bool name_index_add(zem_hash_table *index, const char *name, void *record) {
  auto *entry = reinterpret_cast<IndexEntry *>(zem_hash_lookup(index, name, true, false));
  if (entry == nullptr) return false;
  auto *node = static_cast<IndexNode *>(zem_hash_allocate(index, sizeof(IndexNode)));
  if (node == nullptr) return false;
  node->record = record;
  node->next = entry->head;
  entry->head = node;
  return true;
}

// False when the unit cannot be prepared or a name cannot be added: the
// indexes are then given up for the object and the linear walk takes over.
bool index_unit(dwarf2_debug_state *state, dwarf2_unit *unit) {
  if (!dwarf2_prepare_unit(unit, state)) return false;
  // Indexing a unit twice would file its records twice under each name.
  ZEM_ASSERT("zem/dwarf2", !unit->indexed);
  // Oldest first, so that each name's list ends up newest first.
  std::vector<dwarf2_function *> functions;
  // The unit's list is reversed here and reversed again by the pushes. A unit list of f3, f2, f1
  // is added as f1, f2, f3, and if all share a name the index yields f3, f2, f1, the order of the
  // unit's own list.
  for (dwarf2_function *f = unit->functions; f != nullptr; f = f->next) functions.push_back(f);
  for (auto it = functions.rbegin(); it != functions.rend(); ++it)
    if ((*it)->name != nullptr && !name_index_add(state->function_index, (*it)->name, *it))
      return false;
  std::vector<dwarf2_variable *> variables;
  for (dwarf2_variable *v = unit->variables; v != nullptr; v = v->next) variables.push_back(v);
  for (auto it = variables.rbegin(); it != variables.rend(); ++it) {
    dwarf2_variable *v = *it;
    // Stack variables and variables without a declaration file are left out, so a symbol lookup
    // never considers them through the index.
    if (!v->on_stack && v->decl_file != nullptr && v->name != nullptr &&
        !name_index_add(state->variable_index, v->name, v))
      return false;
  }
  // Set only after every name went in. A failure above leaves some records in the tables, but
  // refresh_name_indexes then sets the status to 2 and they are no longer consulted.
  unit->indexed = true;
  return true;
}

// Indexes the units read since the last call. The unit list runs from newest to oldest through
// next, and indexed_head is the newest unit already indexed. With units 1 and 2 indexed and 3 and
// 4 read since, the walk starts at 3, goes on to 4 through previous, and leaves indexed_head at 4.
bool refresh_name_indexes(dwarf2_debug_state *state) {
  if (state->units == state->indexed_head) return true;
  ZEM_ASSERT("zem/dwarf2", state->index_status != 2);
  dwarf2_unit *unit = state->indexed_head != nullptr ? state->indexed_head->previous
                                                     : state->oldest_unit;
  for (; unit != nullptr; unit = unit->previous) {
    if (!index_unit(state, unit)) {
      state->index_status = 2;
      return false;
    }
  }
  state->indexed_head = state->units;
  return true;
}

// Address of an offset in a section, taken in the output section if there is one. Offset 0x10 in a
// section put at 0x200 within an output section at 0x1000 gives 0x1210.
uint32_t place_address(const zem_section_record *section, uint32_t offset) {
  if (section->output_section != nullptr)
    return offset + section->output_section->address + section->output_offset;
  return offset + section->address;
}

// The symbol answer through the name indexes; false on a miss.
bool indexed_symbol_line(dwarf2_debug_state *state, zem_symbol_record *symbol, uint32_t address,
                         const char **file, uint32_t *line) {
  // The symbol's flag picks the table, and with it the type that the records are cast to below.
  const bool is_function = (symbol->flags & ZEM_SYM_FUNCTION) != 0;
  zem_hash_table *index = is_function ? state->function_index : state->variable_index;
  auto *entry = reinterpret_cast<IndexEntry *>(zem_hash_lookup(index, symbol->name, false, false));
  if (entry == nullptr) return false;
  if (is_function) {
    dwarf2_function *best = nullptr;
    // The length is handed to every match call, so each candidate can be measured against those
    // before it; the last function accepted is the answer.
    uint32_t best_length = 0xFFFFFFFFu;
    for (IndexNode *n = entry->head; n != nullptr; n = n->next) {
      auto *f = static_cast<dwarf2_function *>(n->record);
      if (dwarf2_function_matches(f, symbol, address, &best_length)) best = f;
    }
    return dwarf2_declaration_of(best, symbol->section, file, line);
  }
  // For variables the first match ends the search, so the most recently indexed one wins.
  for (IndexNode *n = entry->head; n != nullptr; n = n->next) {
    auto *v = static_cast<dwarf2_variable *>(n->record);
    if (dwarf2_variable_matches(v, symbol, address))
      return dwarf2_declaration_of(v, symbol->section, file, line);
  }
  return false;
}

// Cheap test that spares a unit's full search. A variable's address says nothing about the unit's
// code ranges, and a high bound of 0 means that no ranges are known, so both cases have to be
// searched.
bool unit_may_hold_symbol(const dwarf2_unit *unit, const zem_symbol_record *symbol,
                          uint32_t address) {
  if ((symbol->flags & ZEM_SYM_FUNCTION) == 0 || unit->ranges.high == 0) return true;
  return !unit->error && dwarf2_ranges_contain(&unit->ranges, address);
}

// The same filter for a code address: a unit without known ranges passes, and one with ranges must
// be free of errors and contain the address.
bool unit_may_hold_place(const dwarf2_unit *unit, uint32_t address) {
  return unit->ranges.high == 0 || (!unit->error && dwarf2_ranges_contain(&unit->ranges, address));
}

// Reads the next unit of `.debug_info`; null at the end or when the scan
// stopped for good.
dwarf2_unit *read_next_unit(dwarf2_debug_state *state) {
  // Each round decodes one length field. The cursor and the stop flag live in the state, so a
  // later lookup resumes where this one ended.
  zem_file *handle = state->debug_handle;
  while (!state->scan_stopped && state->info_next < state->info_end) {
    const uint8_t *start = state->info_next;
    const size_t remaining = static_cast<size_t>(state->info_end - start);
    uint64_t length = 0;
    unsigned offset_size = 4;
    // With fewer than 4 bytes left, data stays at the end and the length stays 0, which finishes
    // the loop.
    const uint8_t *data = state->info_end;
    if (remaining >= 4) {
      const uint32_t first = dwarf2_read_u32(handle, start);
      // This marker announces the 64-bit format: an 8-byte length follows, the header takes 12
      // bytes and offsets inside the unit are 8 bytes wide. The min keeps data from passing the
      // end when the header is cut short.
      if (first == 0xFFFFFFFFu) {
        offset_size = 8;
        data = start + std::min<size_t>(remaining, 12);
        length = remaining >= 12 ? dwarf2_read_u64(handle, start + 4) & 0xFFFFFFFFu : 0;
      } else if (first == 0) {
        // A zero first word followed by a nonzero one is taken as another form with 8-byte
        // offsets, whose length is the second word.
        offset_size = 8;
        data = start + std::min<size_t>(remaining, 8);
        length = remaining >= 8 ? dwarf2_read_u32(handle, start + 4) : 0;
      } else {
        data = start + 4;
        length = first;
      }
    }
    // Advanced before the length is tested, so that an empty unit is stepped over and the loop
    // makes progress.
    state->info_next = data;
    if (length == 0) continue;
    // The unit must lie inside the data before anything of it is read.
    if (length > static_cast<uint64_t>(state->info_end - data)) {
      dwarf2_report_bad(state, "Dwarf Error: Offset (%lu) greater than or equal to %s size (%lu).",
                        static_cast<unsigned long>((data - state->info_section_start) + length),
                        state->section_names[DWARF2_ROW_INFO].name,
                        static_cast<unsigned long>(state->info_end - state->info_section_start));
      // Without a usable length there is no way to find the next unit, so the scan ends for this
      // object and later calls return null at once.
      state->scan_stopped = true;
      return nullptr;
    }
    dwarf2_unit *unit =
        dwarf2_read_unit_header(state, data, static_cast<uint32_t>(length), offset_size);
    if (unit == nullptr) {
      state->scan_stopped = true;
      return nullptr;
    }
    unit->unit_start = start;
    // The next position comes from the length field and not from how much of the header was
    // parsed.
    state->info_next = data + length;
    // Units are pushed at the front and linked both ways. The first one read stays oldest_unit,
    // where the first indexing pass begins.
    unit->next = state->units;
    if (state->units != nullptr) state->units->previous = unit;
    else state->oldest_unit = unit;
    state->units = unit;
    // Crossing into the next .debug_info section of the concatenated data.
    while (state->info_section != nullptr &&
           static_cast<uint64_t>(state->info_next - state->info_section_start) ==
               (state->info_section->size_before_relax != 0 ? state->info_section->size_before_relax
                                                            : state->info_section->size)) {
      // This is a loop because an empty section is finished as soon as it begins and must be
      // passed in the same step.
      state->info_section =
          dwarf2_next_info_section(handle, state->section_names, state->info_section);
      state->info_section_start = state->info_next;
    }
    return unit;
  }
  return nullptr;
}

// Puts the temporary addresses of a relocatable input back to 0 however the
// lookup ends.
struct PlacementGuard {
  void **slot;
  bool place;
  ~PlacementGuard() {
    if (place && *slot != nullptr) dwarf2_unplace_sections(static_cast<dwarf2_debug_state *>(*slot));
  }
};

}  // namespace

// Answers two kinds of question. With a symbol, the section and offset come from it and function
// must be null; otherwise section and function are required. Units already read are tried first,
// and further ones are read only while there is no answer, so the cost of a big object is spread
// over its lookups.
bool dwarf2_locate_nearest_line(zem_file *input, zem_symbol_record **symbols,
                                zem_symbol_record *symbol, zem_section_record *section,
                                uint32_t offset, const char **file, const char **function,
                                uint32_t *line, uint32_t *discriminator,
                                const dwarf2_section_name *names, unsigned address_size,
                                void **slot) {
  *file = nullptr;
  if (function != nullptr) *function = nullptr;
  *line = 0;
  if (discriminator != nullptr) *discriminator = 0;
  // Sections of a relocatable input usually all start at address 0, so addresses in different
  // sections would collide without temporary placement.
  const bool place = (input->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) == 0;
  PlacementGuard guard{slot, place};
  if (!dwarf2_load_debug_info(input, nullptr, names, symbols, slot, place)) return false;
  auto *state = static_cast<dwarf2_debug_state *>(*slot);
  const bool by_symbol = symbol != nullptr;
  if (by_symbol) {
    ZEM_ASSERT("zem/dwarf2", section == nullptr && offset == 0 && function == nullptr);
    section = symbol->section;
    offset = symbol->value;
  } else {
    ZEM_ASSERT("zem/dwarf2", section != nullptr && function != nullptr);
    if (section == nullptr || function == nullptr) return false;
  }
  if (section == nullptr) return false;
  // Computed only after the load, which may have just given the section its temporary address.
  const uint32_t address = place_address(section, offset);
  // An earlier load that failed leaves its state in the slot without data, and a repeated load can
  // then succeed; such an object is turned away here.
  if (state->info_buffer == nullptr) return false;
  // Keeps dwarf2_next_inliner_level from continuing the chain of an earlier lookup.
  state->inliner_chain = nullptr;
  if (address_size != 0 && address_size != 4 && address_size != 8)
    ZEM_ASSERT("zem/dwarf2", false);

  bool found = false;
  dwarf2_function *found_function = nullptr;
  if (by_symbol) {
    // Status 0 means no index yet, 1 in use and 2 given up. The counter is compared before it is
    // raised, so the first 100 symbol lookups walk the units and the 101st builds the indexes.
    if (state->index_status == 0 && state->symbol_lookups++ >= kLookupsBeforeIndex) {
      state->function_index = new_name_index(input);
      state->variable_index = new_name_index(input);
      if (state->function_index == nullptr || state->variable_index == nullptr)
        state->index_status = 2;
      else
        state->index_status = refresh_name_indexes(state) ? 1 : 2;
    }
    // The reading loop of an earlier lookup may have added units after the last refresh.
    if (state->index_status == 1 && !refresh_name_indexes(state)) state->index_status = 2;
    if (state->index_status == 1) {
      // A miss is not final: the loop below goes on with units not read so far.
      if (indexed_symbol_line(state, symbol, address, file, line)) return true;
    } else {
      for (dwarf2_unit *u = state->units; u != nullptr && !found; u = u->next)
        if (unit_may_hold_symbol(u, symbol, address))
          found = dwarf2_unit_symbol_line(u, symbol, address, file, line, state);
    }
  } else {
    const char *local_file = nullptr;
    uint32_t local_line = 0, local_discriminator = 0, smallest = 0xFFFFFFFFu;
    // Several units can claim the address, so all are asked and the smallest nonzero extent wins.
    // Extents of 0x40 and then 0x10 leave the second unit's answer; on a tie the later one in the
    // list replaces the earlier.
    for (dwarf2_unit *u = state->units; u != nullptr; u = u->next) {
      if (!unit_may_hold_place(u, address)) continue;
      dwarf2_function *local_function = nullptr;
      const uint32_t extent = dwarf2_unit_nearest_line(u, address, &local_file, &local_function,
                                                       &local_line, &local_discriminator, state);
      if (extent == 0 || extent > smallest) continue;
      smallest = extent;
      if (local_file != nullptr) *file = local_file;
      if (local_function != nullptr) found_function = local_function;
      if (discriminator != nullptr && local_discriminator != 0) *discriminator = local_discriminator;
      if (local_line != 0) *line = local_line;
    }
    // A function without a line does not count as found, so reading goes on.
    found = *line != 0;
  }

  // Freshly read units are not compared with one another: the first that answers ends the loop.
  while (!found) {
    dwarf2_unit *unit = read_next_unit(state);
    if (unit == nullptr) break;
    if (by_symbol) {
      if (unit_may_hold_symbol(unit, symbol, address))
        found = dwarf2_unit_symbol_line(unit, symbol, address, file, line, state);
    } else if (unit_may_hold_place(unit, address)) {
      found = dwarf2_unit_nearest_line(unit, address, file, &found_function, line, discriminator,
                                       state) != 0;
      // A unit that gave no answer must not leave its function behind to be reported.
      if (!found) found_function = nullptr;
    }
  }

  if (found_function != nullptr) {
    // The name from the debug data is exchanged for the symbol table's at most once per function.
    // The flag is set even if no symbol fits, so the symbol search is not repeated.
    if (!found_function->is_linkage) {
      const char *symbol_name = nullptr;
      zem_symbol_record *sym = dwarf2_enclosing_function_symbol(
          input, symbols, section, offset, *file == nullptr ? file : nullptr, &symbol_name);
      // Only a symbol that starts exactly at the function's low address names it; one that merely
      // encloses the place could be another function.
      if (sym != nullptr && place_address(sym->section, sym->value) == found_function->ranges.low)
        found_function->name = symbol_name;
      found_function->is_linkage = true;
    }
    *function = found_function->name;
  }
  return found;
}

// Each call climbs one level from the last lookup. If f was inlined into g and g into h, the first
// call gives g with the place where f was called, the second gives h with the place where g was
// called, and the third returns false with the outputs untouched.
bool dwarf2_next_inliner_level(zem_file *, const char **file, const char **function,
                               uint32_t *line, void **slot) {
  auto *state = static_cast<dwarf2_debug_state *>(*slot);
  if (state == nullptr || state->inliner_chain == nullptr ||
      state->inliner_chain->caller == nullptr)
    return false;
  dwarf2_function *f = state->inliner_chain;
  *file = f->call_file;
  *function = f->caller->name;
  *line = f->call_line;
  state->inliner_chain = f->caller;
  return true;
}

// Frees what the state owns but not the state, which is pool memory of the input. The slot keeps
// pointing at the cleared state, and dwarf2_load_debug_info can fill it again.
void dwarf2_release_debug_state(zem_file *input, void **slot) {
  if (input == nullptr || slot == nullptr || *slot == nullptr) return;
  auto *state = static_cast<dwarf2_debug_state *>(*slot);
  // The line tables are reached through the units, so they go before the handle whose pool holds
  // the units is closed.
  for (dwarf2_unit *u = state->units; u != nullptr; u = u->next)
    dwarf2_release_line_table(u->line_table);
  if (state->function_index != nullptr) zem_hash_table_release(state->function_index);
  if (state->variable_index != nullptr) zem_hash_table_release(state->variable_index);
  free(state->abbrev.data);
  free(state->line.data);
  free(state->str.data);
  free(state->ranges.data);
  free(state->info_buffer);
  free(state->alt_str.data);
  free(state->alt_info.data);
  free(state->address_snapshot);
  free(state->placed);
  // Units live in the debug handle's pool: forget them before it closes.
  state->units = nullptr;
  // Only a debug file that the reader opened itself is closed; the input or a handle passed in by
  // the caller stays open.
  if (state->close_debug_handle && state->debug_handle != nullptr)
    zem_close_handle(state->debug_handle);
  if (state->alt_handle != nullptr) zem_close_handle(state->alt_handle);
  *state = dwarf2_debug_state{};
}

// Compares the debug data with the symbol table: the first named function that also has a function
// symbol decides. A low address of 0x401000 against a symbol at 0x400100 gives 0xF00. Only units
// already read are considered, and 0 also stands for no match. The symbol array must end with a
// null.
int64_t dwarf2_debug_info_address_shift(zem_symbol_record **symbols, void **slot) {
  auto *state = static_cast<dwarf2_debug_state *>(*slot);
  if (state == nullptr || symbols == nullptr) return 0;
  for (dwarf2_unit *u = state->units; u != nullptr; u = u->next) {
    // Units that have been read but not yet scanned for functions are scanned now, and the line
    // table is decoded first because the scan is made only when there is one.
    if (u->functions == nullptr && !u->error) {
      if (u->line_table == nullptr && u->has_line_table)
        u->line_table = dwarf2_decode_line_program(u, state);
      if (u->line_table != nullptr && u->first_child < u->end && !scan_unit_for_symbols(u)) {
        // A failed scan may leave a partial list, which is dropped.
        u->functions = nullptr;
        u->function_count = 0;
      }
    }
    for (dwarf2_function *f = u->functions; f != nullptr; f = f->next) {
      if (f->name == nullptr || f->ranges.low == 0) continue;
      for (zem_symbol_record **s = symbols; *s != nullptr; ++s) {
        zem_symbol_record *sym = *s;
        // Widened to 64 bits before subtracting, so that a symbol above the debug address gives a
        // negative shift instead of wrapping.
        if ((sym->flags & ZEM_SYM_FUNCTION) && sym->section != nullptr &&
            strcmp(sym->name, f->name) == 0)
          return int64_t{f->ranges.low} - (int64_t{sym->value} + sym->section->address);
      }
    }
  }
  return 0;
}
