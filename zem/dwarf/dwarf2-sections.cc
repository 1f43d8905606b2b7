// The DWARF 2-4 reader's ground floor: the debug section names, loading the
// debug sections once per object (from the object, its separate debug file
// or the supplementary file), temporary placement of the sections of
// relocatable objects, and the reader's messages.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/format.h"
#include "zem/core/heap.h"
#include "zem/core/linker.h"
#include "zem/core/relocated_section.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/dwarf/debuglink.h"
#include "zem/dwarf/dwarf2-internal.h"

// Indexed by row number, so the order must agree with the DWARF2_ROW constants and rows with
// repeated names must keep their places. Each row has the plain name and the name of the
// compressed form; the row of nulls ends the table.
const dwarf2_section_name dwarf2_section_names[] = {
    {".debug_abbrev", ".zdebug_abbrev"},
    {".debug_aranges", ".zdebug_aranges"},
    {".debug_frame", ".zdebug_frame"},
    {".debug_info", ".zdebug_info"},
    {".debug_info", ".zdebug_info"},
    {".debug_line", ".zdebug_line"},
    {".debug_loc", ".zdebug_loc"},
    {".debug_macinfo", ".zdebug_macinfo"},
    {".debug_macro", ".zdebug_macro"},
    {".debug_pubnames", ".zdebug_pubnames"},
    {".debug_pubtypes", ".zdebug_pubtypes"},
    {".debug_ranges", ".zdebug_ranges"},
    {".debug_static_func", ".zdebug_static_func"},
    {".debug_static_vars", ".zdebug_static_vars"},
    {".debug_str", ".zdebug_str"},
    {".debug_str", ".zdebug_str"},
    {".debug_types", ".zdebug_types"},
    {".debug_sfnames", ".zdebug_sfnames"},
    {".debug_srcinfo", ".zdebug_srcinfo"},
    {".debug_funcnames", ".zdebug_funcnames"},
    {".debug_typenames", ".zdebug_typenames"},
    {".debug_varnames", ".zdebug_varnames"},
    {".debug_weaknames", ".zdebug_weaknames"},
    {nullptr, nullptr},
};

#ifndef QV_DEBUG_DIR
// A build can define another directory beforehand.
#define QV_DEBUG_DIR "/usr/local/lib/debug"
#endif
// Root directory handed to the searches by build id, by debug link and for the supplementary file.
const char *dwarf2_global_debug_dir = QV_DEBUG_DIR;

namespace {

// Name prefix of link-once sections that also carry unit data. They are compared by prefix because
// each has its own suffix.
constexpr const char kLinkOnceInfo[] = ".vok.linkonce.wi.";
// Leaves out the terminating null, which would make the prefix comparison fail on every longer
// name.
constexpr size_t kLinkOnceInfoLength = sizeof kLinkOnceInfo - 1;

// Emits at most one message per state, so a damaged object does not flood the output. With a null
// state there is nothing to remember this in, and every message is shown.
void vreport(dwarf2_debug_state *state, const char *format, va_list args) {
  if (state != nullptr) {
    if (state->reported) return;
    state->reported = true;
  }
  // The message is complete here: numbers and section names only.
  char text[512];
  // Text beyond 511 characters is cut off.
  vsnprintf(text, sizeof text, zem_translate(format), args);
  // Passed as an argument and not as the format, since a percent sign in the finished text would
  // otherwise be interpreted.
  _zem_emit_message("%s", text);
}

bool is_info_section(const zem_section_record *s, const dwarf2_section_name *names) {
  const dwarf2_section_name &row = names[DWARF2_ROW_INFO];
  return strcmp(s->name, row.name) == 0 ||
         (row.compressed_name != nullptr && strcmp(s->name, row.compressed_name) == 0) ||
         strncmp(s->name, kLinkOnceInfo, kLinkOnceInfoLength) == 0;
}

// Where the section currently lies: its place in the output if it has one, else its own address.
// Snapshots use this value, so a change of either kind is noticed.
uint32_t section_address(const zem_section_record *s) {
  if (s->output_section != nullptr) return s->output_section->address + s->output_offset;
  return s->address;
}

std::vector<uint32_t> current_addresses(const zem_file *input) {
  std::vector<uint32_t> out;
  out.reserve(input->section_count);
  for (zem_section_record *s = input->first_section; s != nullptr; s = s->next)
    out.push_back(section_address(s));
  return out;
}

// Tells whether cached data still fits the section addresses. Both the addresses and the number of
// sections must agree: a snapshot of three fails against two sections or four. This relies on
// temporary addresses being taken back after each lookup; left in place, they would look like a
// change and force a reload.
bool snapshot_unchanged(const dwarf2_debug_state *state, const zem_file *input) {
  if (input->first_section == nullptr) return true;
  uint32_t i = 0;
  for (const zem_section_record *s = input->first_section; s != nullptr; s = s->next, ++i)
    if (i >= state->snapshot_count || state->address_snapshot[i] != section_address(s))
      return false;
  return i == state->snapshot_count;
}

// Picks sections that need a temporary address. One already assigned to another output section,
// unless it is a debugging section, or one with a nonzero address, has a usable place. Of the
// rest, unit data counts in either file, but allocated sections count only in the input.
bool placement_candidate(const zem_section_record *s, const dwarf2_section_name *names,
                         bool in_input, bool *is_info) {
  if (s->output_section != nullptr && s->output_section != s &&
      (s->flags & ZEM_SEC_DEBUGGING) == 0)
    return false;
  if (s->address != 0) return false;
  *is_info = strcmp(s->name, names[DWARF2_ROW_INFO].name) == 0 ||
             strncmp(s->name, kLinkOnceInfo, kLinkOnceInfoLength) == 0;
  return *is_info || (in_input && (s->flags & ZEM_SEC_ALLOC) != 0);
}

// Gives sections at address 0 distinct addresses. A placed_count of 0 means not worked out yet, -1
// that nothing needs placing, and a positive number how many records can simply be reapplied.
bool place_sections(dwarf2_debug_state *state, zem_file *input) {
  if (state->placed_count == -1) return true;
  if (state->placed_count > 0) {
    for (int32_t i = 0; i < state->placed_count; ++i)
      state->placed[i].section->address = state->placed[i].address;
    return true;
  }
  zem_file *debug = state->debug_handle;
  std::vector<std::pair<zem_section_record *, bool>> candidates;
  auto collect = [&](zem_file *handle, bool in_input) {
    for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next) {
      bool is_info = false;
      if (placement_candidate(s, state->section_names, in_input, &is_info))
        candidates.emplace_back(s, is_info);
    }
  };
  collect(input, true);
  // The debug file may be the input itself, whose sections must not be collected twice.
  if (debug != input) collect(debug, false);
  // A single section at 0 cannot collide with another, and -1 spares the search next time.
  if (candidates.size() <= 1) {
    state->placed_count = -1;
    return true;
  }
  auto *placed = static_cast<dwarf2_placed_section *>(
      zem_heap_alloc_array(candidates.size(), sizeof(dwarf2_placed_section)));
  if (placed == nullptr) return false;
  // Two separate counters: unit data is packed from 0 without gaps, as read_info joins it in
  // memory, while the other sections get an address range of their own.
  uint32_t info_address = 0, other_address = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    zem_section_record *s = candidates[i].first;
    const uint32_t size = zem_debug_section_size(s);
    uint32_t address;
    if (candidates[i].second) {
      // Any alignment would call for gaps that the joined data does not have.
      ZEM_ASSERT("zem/dwarf2", s->alignment_power == 0);
      address = info_address;
      info_address += size;
    } else {
      // Shifting a 32-bit value by 32 or more is undefined, so such a power counts as no
      // alignment.
      const uint32_t align = s->alignment_power < 32 ? (uint32_t{1} << s->alignment_power) : 1;
      // Rounds up to the next multiple of a power of two: 0x13 with an alignment of 4 gives (0x13
      // + 3) & ~3 = 0x14.
      other_address = (other_address + align - 1) & ~(align - 1);
      address = other_address;
      other_address += size;
    }
    s->address = address;
    placed[i] = {s, address};
  }
  state->placed = placed;
  state->placed_count = static_cast<int32_t>(candidates.size());
  // A separate debug file has its own records for the input's sections, and they must show the
  // same addresses. The two lists are walked in step and a pair is copied only if the names agree;
  // the first debugging section of the debug file ends the walk.
  if (debug != input) {
    zem_section_record *a = input->first_section, *b = debug->first_section;
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
      if (b->flags & ZEM_SEC_DEBUGGING) break;
      if (strcmp(a->name, b->name) == 0) {
        b->output_section = a->output_section;
        b->output_offset = a->output_offset;
        b->address = a->address;
      }
    }
  }
  return true;
}

// Opens a debug file by name as an object, or gives null and frees the name.
zem_file *open_debug_file(char *path) {
  if (path == nullptr) return nullptr;
  zem_file *file = zem_open_read(path, nullptr);
  free(path);
  if (file == nullptr) return nullptr;
  // Set ahead of the format check, so that the file is already marked when its sections are set
  // up.
  file->file_flags |= ZEM_F_DECOMPRESS;
  if (!zem_identify_format(file, ZEM_KIND_OBJECT)) {
    zem_close_handle(file);
    return nullptr;
  }
  return file;
}

// The separate debug file of an input: by build id first, then by debug link.
zem_file *open_separate_debug_file(zem_file *input) {
  char *path = zem_locate_build_id_debug_file(input, dwarf2_global_debug_dir);
  if (path == nullptr) path = zem_locate_debuglink_file(input, dwarf2_global_debug_dir);
  return open_debug_file(path);
}

// Brings all unit data into one buffer and sets the cursor that the lookups read from. One section
// is loaded directly; several are joined in section order, so sizes 0x100 and 0x80 put the second
// at 0x100 and the end at 0x180.
bool read_info(dwarf2_debug_state *state) {
  zem_file *debug = state->debug_handle;
  const dwarf2_section_name *names = state->section_names;
  zem_section_record *first = dwarf2_first_info_section(debug, names);
  zem_section_record *second = dwarf2_next_info_section(debug, names, first);
  uint64_t total = 0;
  if (second == nullptr) {
    dwarf2_buffer buffer{};
    if (!dwarf2_load_section(state, debug, DWARF2_ROW_INFO, state->symbols, 0, &buffer))
      return false;
    state->info_buffer = buffer.data;
    total = buffer.size;
  } else {
    for (zem_section_record *s = first; s != nullptr; s = dwarf2_next_info_section(debug, names, s))
      total += zem_debug_section_size(s);
    // Offsets into the joined data are handled as 32-bit values, so a larger total is refused.
    if (total >= 0xFFFFFFFFu) return false;
    // One extra byte, set to 0, so that a string running to the end of the data is still
    // terminated.
    auto *data = static_cast<uint8_t *>(zem_heap_alloc(static_cast<int64_t>(total) + 1));
    if (data == nullptr) return false;
    data[total] = 0;
    uint64_t at = 0;
    for (zem_section_record *s = first; s != nullptr;
         s = dwarf2_next_info_section(debug, names, s)) {
      const uint32_t size = zem_debug_section_size(s);
      if (size == 0) continue;
      if (zem_read_relocated_section(debug, s, data + at, state->symbols) == nullptr) {
        // The state does not own the buffer yet, so it would be lost if not freed here.
        free(data);
        return false;
      }
      at += size;
    }
    state->info_buffer = data;
  }
  // The scan starts at the first unit of the first section; read_next_unit moves these fields on
  // together.
  state->info_next = state->info_buffer;
  state->info_section_start = state->info_buffer;
  state->info_end = state->info_buffer + total;
  state->info_section = first;
  return true;
}

}  // namespace

void dwarf2_report(dwarf2_debug_state *state, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vreport(state, format, args);
  va_end(args);
}

// Like dwarf2_report, but also sets the error code, even if the message itself is suppressed
// because one was already shown.
void dwarf2_report_bad(dwarf2_debug_state *state, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vreport(state, format, args);
  va_end(args);
  zem_set_error(ZEM_ERR_BAD_VALUE);
}

// Reads in the byte order of the file's target, not the host's. No bounds are known here: the
// caller must have checked that enough bytes remain. The two readers below follow the same rule.
uint16_t dwarf2_read_u16(zem_file *handle, const uint8_t *p) {
  return handle->target->read_data_u16(p);
}
uint32_t dwarf2_read_u32(zem_file *handle, const uint8_t *p) {
  return handle->target->read_data_u32(p);
}
uint64_t dwarf2_read_u64(zem_file *handle, const uint8_t *p) {
  return handle->target->read_data_u64(p);
}

// Decodes an unsigned LEB128 number and moves the caller's position past it. The bytes E5 8E 26
// give 624485 and advance by 3.
uint32_t dwarf2_read_uleb(const uint8_t *&position, const uint8_t *end) {
  uint32_t length = 0;
  const uint32_t value = zem_decode_uleb128(position, end, &length);
  position += length;
  return value;
}

// The signed counterpart: the single byte 7F gives -1 and advances by 1.
int32_t dwarf2_read_sleb(const uint8_t *&position, const uint8_t *end) {
  uint32_t length = 0;
  const int32_t value = zem_decode_sleb128(position, end, &length);
  position += length;
  return value;
}

// Loads a section on first use and afterwards only checks the offset, since a filled buffer is
// taken as loaded. The data is heap memory that dwarf2_release_debug_state frees for the buffers
// kept in the state. Passing symbols asks for relocated contents; null asks for the raw bytes.
bool dwarf2_load_section(dwarf2_debug_state *state, zem_file *handle, unsigned row,
                         zem_symbol_record **symbols, uint64_t offset, dwarf2_buffer *buffer) {
  const dwarf2_section_name &names = state->section_names[row];
  if (buffer->data == nullptr) {
    const char *found = names.name;
    zem_section_record *section = zem_find_section(handle, names.name);
    if (section == nullptr && names.compressed_name != nullptr) {
      // Remembered so that a later offset message names the section that was really read.
      found = names.compressed_name;
      section = zem_find_section(handle, names.compressed_name);
    }
    if (section == nullptr) {
      dwarf2_report_bad(state, "Dwarf Error: Can't find %s section.", names.name);
      return false;
    }
    const uint32_t size = zem_debug_section_size(section);
    uint8_t *data = symbols != nullptr ? zem_read_relocated_section(handle, section, nullptr, symbols)
                                       : zem_read_whole_section(handle, section);
    if (data == nullptr) return false;
    buffer->data = data;
    buffer->size = size;
    buffer->found_name = found;
  }
  // Offset 0 is accepted even for an empty section. Otherwise the offset must lie inside: with a
  // size of 0x40, 0x3F passes and 0x40 is refused.
  if (offset != 0 && offset >= buffer->size) {
    dwarf2_report_bad(state, "Dwarf Error: Offset (%lu) greater than or equal to %s size (%lu).",
                      static_cast<unsigned long>(offset & 0xFFFFFFFFu), buffer->found_name,
                      static_cast<unsigned long>(buffer->size));
    return false;
  }
  return true;
}

// Prefers the plain name, then the compressed one, and takes a link-once section only if neither
// exists.
zem_section_record *dwarf2_first_info_section(zem_file *handle,
                                              const dwarf2_section_name *names) {
  const dwarf2_section_name &row = names[DWARF2_ROW_INFO];
  if (zem_section_record *s = zem_find_section(handle, row.name)) return s;
  if (row.compressed_name != nullptr)
    if (zem_section_record *s = zem_find_section(handle, row.compressed_name)) return s;
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
    if (strncmp(s->name, kLinkOnceInfo, kLinkOnceInfoLength) == 0) return s;
  return nullptr;
}

// A null start gives null, so read_info can ask for a second section without first checking that
// there is one.
zem_section_record *dwarf2_next_info_section(zem_file *, const dwarf2_section_name *names,
                                             zem_section_record *after) {
  if (after == nullptr) return nullptr;
  for (zem_section_record *s = after->next; s != nullptr; s = s->next)
    if (is_info_section(s, names)) return s;
  return nullptr;
}

// Opens the supplementary file on first need. A failed attempt is remembered, so that each further
// reference to it does not search the disk again.
bool dwarf2_open_alt_file(dwarf2_debug_state *state) {
  if (state->alt_handle != nullptr) return true;
  if (state->alt_tried) return false;
  state->alt_tried = true;
  state->alt_handle = open_debug_file(
      zem_locate_debugaltlink_file(state->debug_handle, dwarf2_global_debug_dir));
  return state->alt_handle != nullptr;
}

// Zero is the right value to restore because placement_candidate accepts only sections whose
// address was 0. If nothing was placed, the count is 0 or -1 and the loop does not run.
void dwarf2_unplace_sections(dwarf2_debug_state *state) {
  for (int32_t i = 0; i < state->placed_count; ++i) state->placed[i].section->address = 0;
}

// Prepares the state for a lookup. Cached data is kept as long as the input's section addresses
// are unchanged; otherwise everything is released and loaded anew. On success with place set, the
// sections stay at their temporary addresses, and the caller has to take them back with
// dwarf2_unplace_sections.
bool dwarf2_load_debug_info(zem_file *input, zem_file *debug_handle,
                            const dwarf2_section_name *names, zem_symbol_record **symbols,
                            void **slot, bool place) {
  auto *state = static_cast<dwarf2_debug_state *>(*slot);
  if (state != nullptr) {
    if (snapshot_unchanged(state, input)) {
      // Reapply the temporary addresses of a relocatable input.
      if (place && state->debug_handle != nullptr) return place_sections(state, input);
      return true;
    }
    // The pool memory of the old state is used again, since it cannot be returned singly.
    dwarf2_release_debug_state(input, slot);
    memset(state, 0, sizeof *state);
  } else {
    state = static_cast<dwarf2_debug_state *>(zem_pool_zalloc(input, sizeof(dwarf2_debug_state)));
    if (state == nullptr) return false;
  }
  state->section_names = names;
  state->symbols = symbols;
  if (input->first_section != nullptr) {
    // Taken before place_sections runs, so the snapshot holds the real addresses and not the
    // temporary ones.
    const std::vector<uint32_t> now = current_addresses(input);
    state->address_snapshot = static_cast<uint32_t *>(zem_heap_alloc_array(now.size(), 4));
    if (state->address_snapshot == nullptr) return false;
    memcpy(state->address_snapshot, now.data(), now.size() * 4);
    state->snapshot_count = static_cast<uint32_t>(now.size());
  }
  *slot = state;

  // The slot is already filled at this point, so a failure from here on is remembered: while the
  // addresses stay the same, later calls do not search for a debug file again.
  zem_file *debug = debug_handle != nullptr ? debug_handle : input;
  if (dwarf2_first_info_section(debug, names) == nullptr) {
    // A debug file chosen by the caller gets no fallback; only the input itself leads to a search
    // for a separate one.
    if (debug != input) return false;
    debug = open_separate_debug_file(input);
    if (debug == nullptr) return false;
    if (dwarf2_first_info_section(debug, names) == nullptr || !zem_ensure_symbols_loaded(debug)) {
      // The state has not taken the handle over yet, so it must be closed here.
      zem_close_handle(debug);
      return false;
    }
    // Relocations in the separate file refer to that file's own symbols, not to the caller's.
    state->symbols = debug->symbols;
    state->close_debug_handle = true;
  }
  state->debug_handle = debug;
  // Placement comes before read_info, so that relocated unit data is read with the sections at
  // their temporary addresses.
  if (place && !place_sections(state, input)) return false;
  const bool ok = read_info(state);
  // The addresses are only lent while a lookup runs.
  if (!ok && place) dwarf2_unplace_sections(state);
  return ok;
}
