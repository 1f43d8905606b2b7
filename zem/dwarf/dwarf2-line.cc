// DWARF 2-4 line-number programs: the program header, the state machine
// that turns opcodes into rows of address sequences, file paths, and the
// lookup of an address in a decoded table.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/dwarf/dwarf2-internal.h"

namespace {

// Decodes a unit's line-number program into address sequences and finds the row that covers an
// address. dwarf2_decode_line_program checks the header, collects directories and files, and has
// run_program feed rows through dwarf2_add_line_row into the newest sequence. sort_sequences must
// then turn the newest-first list into a sorted array, because dwarf2_line_lookup searches it by
// halves. Rows, sequences and joined paths live in the owner's pool; the directory and file arrays
// are on the heap until dwarf2_release_line_table. Names point into the loaded line section, so
// that buffer must outlive the table.
enum : uint8_t {
  DW_LNS_copy = 1,
  DW_LNS_advance_pc,
  DW_LNS_advance_line,
  DW_LNS_set_file,
  DW_LNS_set_column,
  DW_LNS_negate_stmt,
  DW_LNS_set_basic_block,
  DW_LNS_const_add_pc,
  DW_LNS_fixed_advance_pc,
};
// Sub-opcodes of the extended form: a 0 opcode, a LEB128 length, then one of these bytes and its
// operands.
enum : uint8_t {
  DW_LNE_end_sequence = 1,
  DW_LNE_set_address = 2,
  DW_LNE_define_file = 3,
  DW_LNE_set_discriminator = 4,
  DW_LNE_HP_source_file_correlation = 0x80,
};

// Accepts slash, backslash and drive-letter starts on every host. An empty name is not absolute,
// and the NUL test keeps name[1] from being read for it.
bool is_absolute(const char *name) {
  return name[0] == '/' || name[0] == '\\' || (name[0] != '\0' && name[1] == ':');
}

// Strict order by address, then op_index. On a full tie an end row sorts before an ordinary one,
// and two equal rows sort after neither.
bool sorts_after(const dwarf2_line_row *a, const dwarf2_line_row *b) {
  if (a->address != b->address) return a->address > b->address;
  if (a->op_index != b->op_index) return a->op_index > b->op_index;
  return a->end_sequence < b->end_sequence;
}

// The extra byte carries the NUL. Gives null when the pool allocation fails, which
// dwarf2_file_path passes on to its caller.
const char *pool_copy(zem_file *owner, const std::string &text) {
  auto *copy = static_cast<char *>(zem_pool_alloc(owner, text.size() + 1));
  if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Makes room for the element at index `count` without storing it. Capacity is kept nowhere: it
// follows from `count`, so entries must be added one at a time. At count 5 the array grows to 10
// entries, and counts 6 to 9 return at once. On failure `array` keeps its old value.
bool append(void *&array, uint32_t count, size_t element_size) {
  // Grown five entries at a time.
  if (count % 5 != 0) return true;
  void *grown = zem_heap_realloc_array(array, count + 5, element_size);
  if (grown == nullptr) return false;
  array = grown;
  return true;
}

// Stores the pointer, not a copy of the text. The local void pointer is there because append takes
// its array by reference to void *.
bool add_directory(dwarf2_line_table *table, const char *name) {
  void *array = table->directories;
  if (!append(array, table->directory_count, sizeof(const char *))) return false;
  table->directories = static_cast<const char **>(array);
  table->directories[table->directory_count++] = name;
  return true;
}

// File numbers in the program count from 1, so the entry stored at index n has number n + 1.
// DW_LNE_define_file also adds here and takes the next number.
bool add_file(dwarf2_line_table *table, const dwarf2_file_entry &entry) {
  void *array = table->files;
  if (!append(array, table->file_count, sizeof(dwarf2_file_entry))) return false;
  table->files = static_cast<dwarf2_file_entry *>(array);
  table->files[table->file_count++] = entry;
  return true;
}

// A NUL-terminated name before `end`; an unterminated one gives `ok` false.
const char *read_name(const uint8_t *&p, const uint8_t *end, bool *ok) {
  const auto *start = reinterpret_cast<const char *>(p);
  // `p` must not be past `end`, or the unsigned difference would wrap to a huge bound.
  const size_t length = strnlen(start, static_cast<size_t>(end - p));
  *ok = length < static_cast<size_t>(end - p);
  p = *ok ? p + length + 1 : end;
  return start;
}

// Three outcomes: false for an unterminated name, true with `terminator` set for the empty name
// that closes the table, and true with `entry` filled. After the terminator `p` stands on the
// first opcode.
bool read_file_entry(const uint8_t *&p, const uint8_t *end, dwarf2_file_entry *entry,
                     bool *terminator) {
  bool ok;
  const char *name = read_name(p, end, &ok);
  *terminator = ok && *name == '\0';
  if (!ok || *terminator) return ok;
  entry->name = name;
  entry->directory = dwarf2_read_uleb(p, end);
  entry->mtime = dwarf2_read_uleb(p, end);
  entry->length = dwarf2_read_uleb(p, end);
  return true;
}

// Ascending by start; for equal starts the one reaching further comes first, so that
// sort_sequences meets the wider sequence before those nested in it.
int compare_sequences(const dwarf2_line_sequence &a, const dwarf2_line_sequence &b) {
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  if (a.last_row->address != b.last_row->address)
    return a.last_row->address > b.last_row->address ? -1 : 1;
  if (a.last_row->op_index != b.last_row->op_index)
    return a.last_row->op_index > b.last_row->op_index ? -1 : 1;
  return 0;
}

// Copies the list into a sorted pool array and makes the sequences disjoint, which the binary
// search in dwarf2_line_lookup depends on.
bool sort_sequences(dwarf2_line_table *table) {
  const uint32_t count = table->sequence_count;
  auto *array = static_cast<dwarf2_line_sequence *>(
      zem_pool_zalloc_array(table->owner, count, sizeof(dwarf2_line_sequence)));
  if (array == nullptr) return false;
  uint32_t n = 0;
  for (dwarf2_line_sequence *s = table->sequences; s != nullptr; s = s->next) {
    // dwarf2_add_line_row raises sequence_count with each node it links, so the list and the array
    // have the same length.
    ZEM_ASSERT("zem/dwarf2", n < count);
    if (n >= count) break;
    // The links are dropped since array order replaces them. The null `rows` tells
    // dwarf2_line_lookup that the row index is not built yet.
    array[n++] = {s->low, nullptr, s->last_row, nullptr, 0};
  }
  std::sort(array, array + n, [](const dwarf2_line_sequence &a, const dwarf2_line_sequence &b) {
    return compare_sequences(a, b) < 0;
  });
  uint32_t kept = n == 0 ? 0 : 1;
  uint32_t running_end = n == 0 ? 0 : array[0].last_row->address;
  for (uint32_t i = 1; i < n; ++i) {
    dwarf2_line_sequence s = array[i];
    // Example: after 0x100-0x200, a sequence 0x180-0x280 is trimmed to start at 0x200, and a
    // following 0x180-0x1C0 is dropped as already covered.
    if (s.low < running_end) {
      if (s.last_row->address <= running_end) continue;
      // Only the bound moves. Rows below it stay in the chain, but a lookup compares with `low`
      // first and does not reach them through this sequence.
      s.low = running_end;
    }
    running_end = s.last_row->address;
    array[kept++] = s;
  }
  table->sequences = array;
  table->sequence_count = kept;
  return true;
}

// The state machine's registers, made anew for each sequence. `file` holds a resolved path rather
// than a file number.
struct Registers {
  uint32_t address = 0;
  uint32_t op_index = 0;
  const char *file = nullptr;
  uint32_t line = 1;
  uint32_t column = 0;
  uint32_t discriminator = 0;
  // `low` and `high` start inverted, so the first tracked row sets both.
  uint32_t low = 0xFFFFFFFFu;
  uint32_t high = 0;
};

// The program header fields that opcodes need. `opcode_lengths` is indexed by the opcode itself
// and has opcode_base entries in use.
struct Header {
  uint8_t min_length;
  uint8_t max_ops;
  int8_t line_base;
  uint8_t line_range;
  uint8_t opcode_base;
  const uint8_t *opcode_lengths;
};

// Moves by operations, not bytes. With max_ops 4, min_length 16 and op_index 2, five operations
// make 7: one whole instruction (16 bytes) and op_index 3. max_ops must not be 0; the decoder
// rejects such a header.
void advance(Registers &r, const Header &h, uint32_t operations) {
  if (h.max_ops == 1) {
    r.address += operations * h.min_length;
  } else {
    r.address += ((r.op_index + operations) / h.max_ops) * h.min_length;
    r.op_index = (r.op_index + operations) % h.max_ops;
  }
}

// Runs the program; false when the table fails.
bool run_program(dwarf2_line_table *table, dwarf2_unit *unit, dwarf2_debug_state *state,
                 const Header &h, const uint8_t *p, const uint8_t *end) {
  zem_file *handle = unit->owner;
  while (p < end) {
    Registers r;
    // Sequences start in file 1. The test keeps a program with an empty file table from reporting
    // a bad file number here.
    if (table->file_count != 0) r.file = dwarf2_file_path(table, 1, state);
    bool end_sequence = false;
    while (!end_sequence) {
      // Data that ends before DW_LNE_end_sequence reads a missing opcode,
      // whatever the opcode base: the table is mangled.
      if (p >= end) {
        dwarf2_report_bad(state, "Dwarf Error: mangled line number section.");
        return false;
      }
      const uint8_t opcode = *p++;
      // The narrowing of op_index loses nothing: advance keeps it below max_ops, itself one byte.
      auto add_row = [&](bool end_flag) {
        return dwarf2_add_line_row(table, r.address, static_cast<uint8_t>(r.op_index), r.file,
                                   r.line, r.column, r.discriminator, end_flag);
      };
      // Runs after add_row, since a discriminator belongs to one row and must be cleared only once
      // that row has it. The bounds later become the unit's range.
      auto track = [&] {
        r.discriminator = 0;
        r.low = std::min(r.low, r.address);
        r.high = std::max(r.high, r.address);
      };
      // Special opcodes move address and line and add a row in one byte. With opcode_base 13,
      // line_base -5 and line_range 14, opcode 75 gives 62: 62 / 14 = 4 operations, and -5 + 62 %
      // 14 = +1 line.
      if (opcode >= h.opcode_base) {
        const uint8_t adjusted = static_cast<uint8_t>(opcode - h.opcode_base);
        // Both divisions below need a nonzero range. The header is not refused for it, so a
        // program that never divides by it still decodes.
        if (h.line_range == 0) return false;
        advance(r, h, adjusted / h.line_range);
        r.line += h.line_base + (adjusted % h.line_range);
        if (!add_row(false)) return false;
        track();
        continue;
      }
      switch (opcode) {
        case 0: {
          const uint32_t length = dwarf2_read_uleb(p, end);
          if (p >= end) {
            dwarf2_report_bad(state, "Dwarf Error: mangled line number section.");
            return false;
          }
          // Taken before the sub-opcode is read because the length counts that byte too. It is
          // clamped to `end` when the length claims more data than there is.
          const uint8_t *operands_end =
              static_cast<uint64_t>(end - p) < length ? end : p + length;
          const uint8_t sub = *p++;
          switch (sub) {
            case DW_LNE_end_sequence:
              if (!add_row(true)) return false;
              // The end row was not tracked, so its address is merged in here. A sequence holding
              // just an end row gives low equal to high.
              if (!dwarf2_add_range(unit, &unit->ranges, std::min(r.low, r.address),
                                    std::max(r.high, r.address)))
                return false;
              end_sequence = true;
              break;
            case DW_LNE_set_address:
              r.address = static_cast<uint32_t>(
                  dwarf2_read_address(handle, unit->address_size, p, end));
              // Steps by the unit's address size, stopping at `end` when the operand is cut short.
              p = static_cast<size_t>(end - p) < unit->address_size ? end
                                                                      : p + unit->address_size;
              r.op_index = 0;
              break;
            // Unlike in the header table, an empty name here ends nothing. The entry is still
            // added, so later file numbers stay in step, and its null name makes dwarf2_file_path
            // answer "<unknown>".
            case DW_LNE_define_file: {
              dwarf2_file_entry entry{};
              bool ok;
              const char *name = read_name(p, end, &ok);
              entry.name = ok && *name != '\0' ? name : nullptr;
              entry.directory = dwarf2_read_uleb(p, end);
              entry.mtime = dwarf2_read_uleb(p, end);
              entry.length = dwarf2_read_uleb(p, end);
              if (!add_file(table, entry)) return false;
              break;
            }
            case DW_LNE_set_discriminator:
              r.discriminator = dwarf2_read_uleb(p, end);
              break;
            case DW_LNE_HP_source_file_correlation:
              p = operands_end;
              break;
            default:
              // Vendor opcodes carry their length: step over them.
              if (length == 0) {
                // A zero length does not cover even the sub-opcode just read, so stepping to
                // operands_end would move `p` backwards.
                dwarf2_report_bad(state, "Dwarf Error: mangled line number section.");
                return false;
              }
              p = operands_end;
              break;
          }
          break;
        }
        case DW_LNS_copy:
          if (!add_row(false)) return false;
          track();
          break;
        case DW_LNS_advance_pc:
          advance(r, h, dwarf2_read_uleb(p, end));
          break;
        case DW_LNS_advance_line:
          // The signed delta is added to an unsigned line, where wraparound makes negative steps
          // come out right.
          r.line += dwarf2_read_sleb(p, end);
          break;
        case DW_LNS_set_file:
          // The path is resolved now, against the entries known so far. A bad number yields
          // "<unknown>" and decoding goes on.
          r.file = dwarf2_file_path(table, dwarf2_read_uleb(p, end), state);
          break;
        case DW_LNS_set_column:
          r.column = dwarf2_read_uleb(p, end);
          break;
        // These take no operands, and rows have no field for what they change.
        case DW_LNS_negate_stmt:
        case DW_LNS_set_basic_block:
          break;
        case DW_LNS_const_add_pc:
          if (h.line_range == 0) return false;
          // Advances as special opcode 255 would, without touching the line or adding a row: with
          // opcode_base 13 and line_range 14, 242 / 14 = 17 operations.
          advance(r, h, (255u - h.opcode_base) / h.line_range);
          break;
        // The operand is a plain 16-bit number, not LEB128, and is not scaled by min_length.
        case DW_LNS_fixed_advance_pc:
          if (static_cast<size_t>(end - p) >= 2) {
            r.address += dwarf2_read_u16(handle, p);
            p += 2;
          } else {
            p = end;
          }
          r.op_index = 0;
          break;
        default:
          // Standard opcodes unknown to this reader are skipped by the operand count from the
          // header. The index is in range because opcodes from opcode_base up were handled above.
          for (uint32_t i = 0; i < h.opcode_lengths[opcode]; ++i) dwarf2_read_uleb(p, end);
          break;
      }
    }
  }
  return true;
}

}  // namespace

// Adds a row to the newest sequence, whose rows hang from last_row downwards through `previous`.
// Rows normally arrive in ascending order and go on top; others are inserted so that the chain
// stays sorted. False means that an allocation failed.
bool dwarf2_add_line_row(dwarf2_line_table *table, uint32_t address, uint8_t op_index,
                         const char *file, uint32_t line, uint32_t column,
                         uint32_t discriminator, bool end_sequence) {
  auto *row = static_cast<dwarf2_line_row *>(zem_pool_zalloc(table->owner, sizeof(dwarf2_line_row)));
  if (row == nullptr) return false;
  row->address = address;
  row->op_index = op_index;
  row->file_name = file != nullptr && *file != '\0' ? file : nullptr;
  row->line = line;
  row->column = column;
  row->discriminator = discriminator;
  row->end_sequence = end_sequence;

  dwarf2_line_sequence *s = table->sequences;
  // A row at the same place as the last one replaces it, so the later file and line win.
  if (s != nullptr && s->last_row->address == address && s->last_row->op_index == op_index &&
      s->last_row->end_sequence == row->end_sequence) {
    row->previous = s->last_row->previous;
    // The replaced row leaves the chain, so the insertion hint must not go on pointing to it.
    if (table->local_head == s->last_row) table->local_head = row;
    s->last_row = row;
    return true;
  }
  // An end row closes its sequence; whatever follows opens a new one at the list head.
  if (s == nullptr || s->last_row->end_sequence) {
    s = static_cast<dwarf2_line_sequence *>(
        zem_pool_zalloc(table->owner, sizeof(dwarf2_line_sequence)));
    if (s == nullptr) return false;
    s->low = address;
    s->last_row = row;
    s->next = table->sequences;
    table->sequences = s;
    table->local_head = row;
    ++table->sequence_count;
    return true;
  }
  if (sorts_after(row, s->last_row)) {
    row->previous = s->last_row;
    s->last_row = row;
    if (table->local_head == nullptr) table->local_head = row;
  } else if (dwarf2_line_row *head = table->local_head;
             head != nullptr && !sorts_after(row, head) &&
             (head->previous == nullptr || sorts_after(row, head->previous))) {
    // local_head is the row above the latest insertion point. A run of out-of-order rows mostly
    // lands just below it, which saves the walk in the last branch.
    row->previous = head->previous;
    head->previous = row;
  } else {
    // Walks down to the lowest row that the new one does not sort after. With rows 0x10, 0x20,
    // 0x30 and a new 0x18, `upper` stops at 0x20; it becomes the hint, so a following 0x1C goes in
    // without a walk.
    dwarf2_line_row *upper = s->last_row;
    while (upper->previous != nullptr && sorts_after(row, upper->previous) == false)
      upper = upper->previous;
    row->previous = upper->previous;
    upper->previous = row;
    table->local_head = upper;
  }
  // An out-of-order row may lie below the address that opened the sequence.
  if (row->address < s->low) s->low = row->address;
  return true;
}

// The result may be a literal, a name inside the line section or a pool string, so callers must
// not free it. File 0 gives "<unknown>" without a message.
const char *dwarf2_file_path(dwarf2_line_table *table, uint32_t file, dwarf2_debug_state *state) {
  if (file == 0 || file > table->file_count) {
    if (file != 0) dwarf2_report(state, "Dwarf Error: mangled line number section (bad file number).");
    return "<unknown>";
  }
  const dwarf2_file_entry &entry = table->files[file - 1];
  if (entry.name == nullptr) return "<unknown>";
  if (is_absolute(entry.name)) return entry.name;
  const char *subdir = nullptr;
  if (entry.directory >= 1 && entry.directory <= table->directory_count &&
      table->directories != nullptr)
    subdir = table->directories[entry.directory - 1];
  const char *dir = table->comp_dir;
  // An absolute include directory replaces the compilation directory. With "/src", "lib" gives
  // "/src/lib/a.c", while "/usr/include" gives "/usr/include/a.c". Directory 0 or one out of range
  // leaves just the compilation directory.
  if (subdir != nullptr && is_absolute(subdir)) dir = nullptr;
  std::string path;
  if (dir != nullptr && subdir != nullptr)
    path = std::string(dir) + "/" + subdir + "/" + entry.name;
  else if (dir != nullptr || subdir != nullptr)
    path = std::string(dir != nullptr ? dir : subdir) + "/" + entry.name;
  else
    return entry.name;
  return pool_copy(table->owner, path);
}

// Returns null when the section cannot be loaded, the header is malformed, the program fails or
// memory runs out. Ranges that run_program has already added to the unit stay there after a
// failure.
dwarf2_line_table *dwarf2_decode_line_program(dwarf2_unit *unit, dwarf2_debug_state *state) {
  zem_file *handle = unit->owner;
  if (!dwarf2_load_section(state, handle, DWARF2_ROW_LINE, state->symbols, unit->line_offset,
                           &state->line))
    return nullptr;
  auto *table = static_cast<dwarf2_line_table *>(zem_pool_zalloc(handle, sizeof(dwarf2_line_table)));
  if (table == nullptr) return nullptr;
  table->owner = handle;
  table->comp_dir = unit->comp_dir;
  // Frees the heap arrays; the table itself and its rows remain in the pool.
  auto fail = [&]() -> dwarf2_line_table * {
    dwarf2_release_line_table(table);
    return nullptr;
  };
  const uint8_t *section_end = state->line.data + state->line.size;
  if (state->line.size < 16) {
    dwarf2_report_bad(state, "Dwarf Error: Line info section is too small (%ld)",
                      static_cast<long>(state->line.size));
    return fail();
  }
  const uint8_t *p = state->line.data + unit->line_offset;
  uint64_t length = 0;
  unsigned offset_size = 4;
  if (section_end - p >= 4) {
    length = dwarf2_read_u32(handle, p);
    p += 4;
    // This value is the DWARF escape for the 64-bit format: the real length follows in 8 bytes,
    // and the header length field is 8 bytes wide as well.
    if (length == 0xFFFFFFFFu) {
      length = section_end - p >= 8 ? dwarf2_read_u64(handle, p) & 0xFFFFFFFFu : 0;
      p = section_end - p >= 8 ? p + 8 : section_end;
      offset_size = 8;
    }
  }
  // Checked before `end` is formed, so that `end` cannot lie beyond the section.
  if (length > static_cast<uint64_t>(section_end - p)) {
    dwarf2_report_bad(state, "Dwarf Error: Line info data is bigger (0x%lx) than the section (0x%lx)",
                      static_cast<unsigned long>(length), static_cast<unsigned long>(state->line.size));
    return fail();
  }
  const uint8_t *end = p + length;
  const uint16_t version = end - p >= 2 ? dwarf2_read_u16(handle, p) : 0;
  p = end - p >= 2 ? p + 2 : end;
  if (version < 2 || version > 4) {
    dwarf2_report_bad(state, "Dwarf Error: Unhandled .debug_line version %d.", int{version});
    return fail();
  }
  // Room for the header length and five one-byte fields, plus max_ops from version 4, with at
  // least one byte left over. Version 3 with 4-byte offsets thus needs 10 bytes.
  if (static_cast<uint64_t>(end - p) <= offset_size + 5u + (version >= 4 ? 1u : 0u)) {
    dwarf2_report_bad(state, "Dwarf Error: Ran out of room reading prologue");
    return fail();
  }
  p += offset_size;  // the header length: the tables follow the opcode lengths
  Header h{};
  h.min_length = *p++;
  // Versions 2 and 3 lack this field; 1 makes advance count whole instructions.
  h.max_ops = 1;
  if (version >= 4) {
    h.max_ops = p < end ? *p : 0;
    ++p;
    // advance divides by this value.
    if (h.max_ops == 0) {
      dwarf2_report_bad(state, "Dwarf Error: Invalid maximum operations per instruction.");
      return fail();
    }
  }
  ++p;  // default is_stmt
  h.line_base = static_cast<int8_t>(*p++);
  if (p >= end || p + 1 >= end) {
    dwarf2_report_bad(state, "Dwarf Error: Ran out of room reading opcodes");
    return fail();
  }
  h.line_range = *p++;
  h.opcode_base = *p++;
  // The header stores no length for opcode 0, so a base of 13 is followed by 12 length bytes.
  if (h.opcode_base > 0 && static_cast<uint64_t>(end - p) <= uint64_t{h.opcode_base} - 1u) {
    dwarf2_report_bad(state, "Dwarf Error: Ran out of room reading opcodes");
    return fail();
  }
  auto *lengths = static_cast<uint8_t *>(zem_pool_zalloc(handle, std::max<unsigned>(h.opcode_base, 1) + 10));
  if (lengths == nullptr) return fail();
  lengths[0] = 1;
  for (unsigned i = 1; i < h.opcode_base; ++i) lengths[i] = *p++;
  h.opcode_lengths = lengths;

  bool ok = true;
  // An empty name ends the directories. An unterminated one moves `p` to `end`, so the file loop
  // and the program then have nothing to read.
  while (p < end) {
    const char *name = read_name(p, end, &ok);
    if (!ok || *name == '\0') break;
    if (!add_directory(table, name)) return fail();
  }
  while (p < end) {
    dwarf2_file_entry entry{};
    bool terminator = false;
    if (!read_file_entry(p, end, &entry, &terminator) || terminator) break;
    if (!add_file(table, entry)) return fail();
  }
  // The tables must be complete by now, because opcodes turn file numbers into paths as they run.
  if (!run_program(table, unit, state, h, p, end)) return fail();
  if (table->sequence_count != 0 && !sort_sequences(table)) return fail();
  if (table->sequence_count == 0) table->sequences = nullptr;
  return table;
}

// Can be called again, since pointers and counts are cleared. Lookups still work afterwards: rows
// hold their own path pointers and the sequences are in the pool.
void dwarf2_release_line_table(dwarf2_line_table *table) {
  if (table == nullptr) return;
  free(table->directories);
  free(table->files);
  table->directories = nullptr;
  table->files = nullptr;
  table->directory_count = table->file_count = 0;
}

// Returns the byte length of the sequence covering the address, or 0 for no match. Test that
// result rather than `file`, which may be null for a match; on a miss `line` and `discriminator`
// are left untouched.
uint32_t dwarf2_line_lookup(dwarf2_line_table *table, uint32_t address, const char **file,
                            uint32_t *line, uint32_t *discriminator) {
  *file = nullptr;
  uint32_t low = 0, high = table->sequence_count;
  dwarf2_line_sequence *seq = nullptr;
  while (low < high) {
    const uint32_t middle = (low + high) / 2;
    dwarf2_line_sequence *s = &table->sequences[middle];
    // A sequence covers its low address up to, but not including, its last row's address.
    if (address < s->low) high = middle;
    else if (address >= s->last_row->address) low = middle + 1;
    else {
      seq = s;
      break;
    }
  }
  if (seq == nullptr) return 0;
  // The row index is built on the first lookup that hits the sequence, then kept. The chain runs
  // from the highest row down, so the array is filled from its end.
  if (seq->rows == nullptr) {
    uint32_t count = 0;
    for (dwarf2_line_row *r = seq->last_row; r != nullptr; r = r->previous) ++count;
    auto **rows = static_cast<dwarf2_line_row **>(
        zem_pool_alloc_array(table->owner, count, sizeof(dwarf2_line_row *)));
    if (rows == nullptr) return 0;
    uint32_t i = count;
    for (dwarf2_line_row *r = seq->last_row; r != nullptr; r = r->previous) rows[--i] = r;
    seq->rows = rows;
    seq->row_count = count;
  }
  low = 0;
  high = seq->row_count;
  dwarf2_line_row *found = nullptr;
  uint32_t index = 0;
  // Finds the last row at or below the address. With rows 0x10, 0x14, 0x14, 0x20, address 0x16
  // gives index 2, the later of the two equal rows.
  while (low < high) {
    const uint32_t middle = (low + high) / 2;
    dwarf2_line_row *m = seq->rows[middle];
    if (address < m->address) high = middle;
    else if (middle + 1 < seq->row_count && address >= seq->rows[middle + 1]->address)
      low = middle + 1;
    else {
      found = m;
      index = middle;
      break;
    }
  }
  // A row covers the bytes up to the next one, so an end row or the final row describes no code.
  if (found == nullptr || found->end_sequence || index + 1 >= seq->row_count) return 0;
  *file = found->file_name;
  *line = found->line;
  if (discriminator != nullptr) *discriminator = found->discriminator;
  return seq->last_row->address - seq->low;
}
