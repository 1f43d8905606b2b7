// DWARF 2-4 units: unit headers and unit entries, abbreviation tables,
// attribute values of every form, target addresses and address ranges.
#include <cstring>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/dwarf/dwarf2-internal.h"

namespace {

// DW_FORM_indirect may name DW_FORM_indirect again; a chain longer than this
// is corrupt data, not a form.
constexpr int kMaxIndirect = 4;

// A value that would cross the end reads as 0, which the caller can't tell from a stored 0.
// Callers pair this with skip(), which then stops at the end, so later reads of the same data run
// dry too.
uint64_t read_fixed(zem_file *handle, unsigned size, const uint8_t *p, const uint8_t *end) {
  // The order test comes first because a negative difference would turn into a huge size_t and
  // pass the second test.
  if (p > end || static_cast<size_t>(end - p) < size) return 0;
  switch (size) {
    case 1: return *p;
    case 2: return dwarf2_read_u16(handle, p);
    case 4: return dwarf2_read_u32(handle, p);
    default: return dwarf2_read_u64(handle, p);
  }
}

// Advances by `size` without passing `end`.
const uint8_t *skip(const uint8_t *p, uint64_t size, const uint8_t *end) {
  // Compares the bytes left instead of forming p + size first, since a size taken from the data
  // could carry the pointer far outside the buffer. Needs p at or before the end.
  return static_cast<uint64_t>(end - p) < size ? end : p + size;
}

// Returns a pointer into the buffer, not a copy, and moves p past the NUL: "ab" moves it by 3. An
// empty string gives null but still moves p by 1, so the next attribute is read from the right
// place. A string with no NUL before the end gives null and uses up the rest.
const char *read_string(const uint8_t *&p, const uint8_t *end) {
  const auto *start = reinterpret_cast<const char *>(p);
  const size_t length = strnlen(start, static_cast<size_t>(end - p));
  if (length == static_cast<size_t>(end - p)) {
    p = end;
    return nullptr;
  }
  p += length + 1;
  return length == 0 ? nullptr : start;
}

// The buffer has a NUL after its end, so the string ends inside it.
const char *string_at(const dwarf2_buffer *buffer, uint64_t offset) {
  if (offset >= 0x100000000ull || offset >= buffer->size) return nullptr;
  const char *s = reinterpret_cast<const char *>(buffer->data + offset);
  // An empty string becomes null here as in read_string, so users of an attribute need only one
  // test for a missing name.
  return *s == '\0' ? nullptr : s;
}

// Returns null only when the pool is exhausted. The block's bytes stay in the section buffer.
const uint8_t *read_block(dwarf2_attribute *a, dwarf2_unit *unit, uint64_t length,
                          const uint8_t *p, const uint8_t *end) {
  auto *block = static_cast<dwarf2_block *>(zem_pool_zalloc(unit->owner, sizeof(dwarf2_block)));
  if (block == nullptr) return nullptr;
  block->length = static_cast<uint32_t>(length);
  // A block longer than the bytes left keeps its length but gets null data, and the attribute
  // still counts as present. Users have to test data before they read the block.
  block->data = static_cast<uint64_t>(end - p) >= length ? p : nullptr;
  a->block = block;
  a->present = true;
  return skip(p, length, end);
}

// Decodes one value and returns the position after it. Null means an unknown form or a failed
// allocation, after which the position of later attributes is lost. Running out of bytes is
// milder: the attribute is marked absent and the position comes back unchanged.
const uint8_t *read_form(dwarf2_attribute *a, uint32_t form, dwarf2_unit *unit, const uint8_t *p,
                         const uint8_t *end, int depth) {
  dwarf2_debug_state *state = unit->state;
  zem_file *handle = unit->owner;
  // DW_FORM_flag_present takes no bytes, so it is valid even as the last attribute, right at the
  // end.
  if (p >= end && form != DW_FORM_flag_present) {
    dwarf2_report_bad(state, "Dwarf Error: Info pointer extends beyond end of attributes");
    a->form = form;
    a->present = false;
    return p;
  }
  a->form = form;
  a->present = true;
  a->value = 0;
  a->string = nullptr;
  a->block = nullptr;
  auto fixed = [&](unsigned size) {
    a->value = read_fixed(handle, size, p, end);
    return skip(p, size, end);
  };
  switch (form) {
    case DW_FORM_addr:
      a->value = dwarf2_read_address(handle, unit->address_size, p, end);
      return skip(p, unit->address_size, end);
    case DW_FORM_ref_addr:
      // DWARF 2 gives this reference the size of an address, and later versions the size of a
      // section offset. The wrong choice would shift every attribute after it when the two sizes
      // differ.
      if (unit->version == 2) {
        a->value = dwarf2_read_address(handle, unit->address_size, p, end);
        return skip(p, unit->address_size, end);
      }
      return fixed(unit->offset_size);
    case DW_FORM_block2: {
      const uint64_t length = read_fixed(handle, 2, p, end);
      return read_block(a, unit, length, skip(p, 2, end), end);
    }
    case DW_FORM_block4: {
      const uint64_t length = read_fixed(handle, 4, p, end);
      return read_block(a, unit, length, skip(p, 4, end), end);
    }
    case DW_FORM_block1: {
      const uint64_t length = read_fixed(handle, 1, p, end);
      return read_block(a, unit, length, skip(p, 1, end), end);
    }
    case DW_FORM_block:
    case DW_FORM_exprloc: {
      const uint32_t length = dwarf2_read_uleb(p, end);
      return read_block(a, unit, length, p, end);
    }
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_ref1:
      return fixed(1);
    case DW_FORM_data2:
    case DW_FORM_ref2:
      return fixed(2);
    case DW_FORM_data4:
    case DW_FORM_ref4:
      return fixed(4);
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
      return fixed(8);
    case DW_FORM_sec_offset:
    case DW_FORM_VOK_ref_alt:
      return fixed(unit->offset_size);
    case DW_FORM_string:
      a->string = read_string(p, end);
      return p;
    case DW_FORM_strp:
    case DW_FORM_VOK_strp_alt: {
      const uint64_t offset = read_fixed(handle, unit->offset_size, p, end);
      // The next position is fixed before the string is looked up, so a string section that can't
      // be loaded costs only the string and the attributes after it still decode.
      const uint8_t *next = skip(p, unit->offset_size, end);
      if (form == DW_FORM_strp) {
        if (dwarf2_load_section(state, state->debug_handle, DWARF2_ROW_STR, state->symbols,
                                offset, &state->str))
          a->string = string_at(&state->str, offset);
      } else if (dwarf2_open_alt_file(state) &&
                 dwarf2_load_section(state, state->alt_handle, DWARF2_ROW_ALT_STR, nullptr,
                                     offset, &state->alt_str)) {
        a->string = string_at(&state->alt_str, offset);
      }
      return next;
    }
    case DW_FORM_sdata:
      a->svalue = dwarf2_read_sleb(p, end);
      // The value field gets the same number in two's complement: -1 is stored as
      // 0xFFFFFFFFFFFFFFFF. Signed users take svalue.
      a->value = static_cast<uint64_t>(a->svalue);
      return p;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
      a->value = dwarf2_read_uleb(p, end);
      return p;
    case DW_FORM_flag_present:
      a->value = 1;
      return p;
    case DW_FORM_indirect: {
      // The real form is stored in the data before the value. The nested call overwrites a->form,
      // so callers that test the form see the real one. Depth starts at 0, so four indirections in
      // a row resolve and a fifth is reported as invalid.
      const uint32_t real = dwarf2_read_uleb(p, end);
      if (depth < kMaxIndirect) return read_form(a, real, unit, p, end, depth + 1);
      break;
    }
    default:
      break;
  }
  a->present = false;
  dwarf2_report_bad(state, "Dwarf Error: Invalid or unhandled FORM value: %#x.", form);
  return nullptr;
}

// A DW_AT_comp_dir written as a host prefix ending in '.', ':' and an
// absolute path names the absolute path.
const char *trim_comp_dir(const char *dir) {
  // "box.:/src" gives "/src", while "box:/src" and ":/src" stay whole. The test against dir keeps
  // colon[-1] inside the string. The result points into the argument.
  const char *colon = strchr(dir, ':');
  if (colon != nullptr && colon != dir && colon[-1] == '.' && colon[1] == '/') return colon + 1;
  return dir;
}

}  // namespace

// An attribute's string is null both for an empty string and for a form that holds no string. This
// test on the form tells the two apart.
bool dwarf2_is_string_form(uint32_t form) {
  return form == DW_FORM_string || form == DW_FORM_strp || form == DW_FORM_VOK_strp_alt;
}

const uint8_t *dwarf2_read_form(dwarf2_attribute *attribute, uint32_t form, dwarf2_unit *unit,
                                const uint8_t *position, const uint8_t *end) {
  return read_form(attribute, form, unit, position, end, 0);
}

uint64_t dwarf2_read_address(zem_file *handle, unsigned size, const uint8_t *position,
                             const uint8_t *end) {
  // Any other size aborts the program, so sizes from the input have to be checked first, as
  // dwarf2_read_unit_header does.
  if (size != 2 && size != 4 && size != 8) ZEM_ABORT("zem/dwarf2", "read_address");
  // PowerPC addresses never sign-extend; they are read unsigned.
  return read_fixed(handle, size, position, end);
}

dwarf2_abbrev *dwarf2_lookup_abbrev(dwarf2_abbrev **table, uint32_t code) {
  // Codes that differ by a multiple of the bucket count share a chain, so the code itself is
  // compared. Code 0 is not stored, and looking it up gives null.
  for (dwarf2_abbrev *a = table[code % DWARF2_ABBREV_BUCKETS]; a != nullptr; a = a->next)
    if (a->code == code) return a;
  return nullptr;
}

// The caller must have loaded the abbreviation section and checked that the offset lies inside it.
// The table ends at code 0, at the end of the section or at a code already stored. Null means a
// failed allocation; the records made up to then stay in the pool.
dwarf2_abbrev **dwarf2_read_abbrev_table(zem_file *handle, dwarf2_debug_state *state,
                                         uint64_t offset) {
  auto **table = static_cast<dwarf2_abbrev **>(
      zem_pool_zalloc(handle, DWARF2_ABBREV_BUCKETS * sizeof(dwarf2_abbrev *)));
  if (table == nullptr) return nullptr;
  const uint8_t *p = state->abbrev.data + offset;
  const uint8_t *end = state->abbrev.data + state->abbrev.size;
  std::vector<dwarf2_attr_spec> specs;
  uint32_t code = dwarf2_read_uleb(p, end);
  while (code != 0) {
    auto *abbrev = static_cast<dwarf2_abbrev *>(zem_pool_zalloc(handle, sizeof(dwarf2_abbrev)));
    if (abbrev == nullptr) return nullptr;
    abbrev->code = code;
    abbrev->tag = dwarf2_read_uleb(p, end);
    abbrev->has_children = p < end ? *p : 0;
    if (p < end) ++p;
    specs.clear();
    while (p < end) {
      const uint32_t attribute = dwarf2_read_uleb(p, end);
      const uint32_t form = dwarf2_read_uleb(p, end);
      // Attribute and form are both read before the test because the list closes with a pair of
      // zeros. Stopping after the first would leave the second to be taken for the next code.
      if (attribute == 0) break;
      specs.push_back({attribute, form});
    }
    // An abbreviation without attributes keeps null specs and a count of 0.
    if (!specs.empty()) {
      abbrev->specs = static_cast<dwarf2_attr_spec *>(
          zem_pool_alloc_array(handle, specs.size(), sizeof(dwarf2_attr_spec)));
      if (abbrev->specs == nullptr) return nullptr;
      memcpy(abbrev->specs, specs.data(), specs.size() * sizeof(dwarf2_attr_spec));
    }
    abbrev->attribute_count = static_cast<uint32_t>(specs.size());
    abbrev->next = table[code % DWARF2_ABBREV_BUCKETS];
    table[code % DWARF2_ABBREV_BUCKETS] = abbrev;
    // Tested after the abbreviation is linked in, so the last one of a cut-off section is still
    // found.
    if (p >= end) break;
    code = dwarf2_read_uleb(p, end);
    // A table without its closing 0 would run on into whatever follows, often a table that counts
    // from 1 again. New entries go to the head of a chain, so a repeated code would hide the one
    // that belongs to this unit.
    if (dwarf2_lookup_abbrev(table, code) != nullptr) break;
  }
  return table;
}

// Position is just after the length field, and length counts from there. With 4-byte offsets the
// header is 2 + 4 + 1 = 7 bytes, followed by the unit entry. The unit and its abbreviations come
// from the handle's pool. Null means that the unit can't be used, and not every such case leaves a
// message.
dwarf2_unit *dwarf2_read_unit_header(dwarf2_debug_state *state, const uint8_t *position,
                                     uint32_t length, unsigned offset_size) {
  zem_file *handle = state->debug_handle;
  const uint8_t *end = position + length;
  const uint8_t *p = position;
  const uint16_t version = static_cast<uint16_t>(read_fixed(handle, 2, p, end));
  p = skip(p, 2, end);
  const uint64_t abbrev_offset = read_fixed(handle, offset_size, p, end);
  p = skip(p, offset_size, end);
  const uint8_t address_size = static_cast<uint8_t>(read_fixed(handle, 1, p, end));
  p = skip(p, 1, end);

  if (version < 2 || version > 4) {
    // Version 0 is dropped without a message. A header too short to hold a version also ends here,
    // because read_fixed gives 0 for it.
    if (version != 0)
      dwarf2_report_bad(state,
                        "Dwarf Error: found dwarf version '%u', this reader only handles "
                        "version 2, 3 and 4 information.",
                        static_cast<unsigned>(version));
    return nullptr;
  }
  if (address_size > 4) {
    dwarf2_report_bad(state,
                      "Dwarf Error: found address size '%u', this reader can not handle sizes "
                      "greater than '%u'.",
                      static_cast<unsigned>(address_size), 4u);
    return nullptr;
  }
  // Sizes above 4 have been turned away already, so this catches 0, 1 and 3. Both tests must come
  // before any attribute is read, since dwarf2_read_address aborts on a size it doesn't know.
  if (address_size != 2 && address_size != 4) {
    dwarf2_report_bad(state,
                      "Dwarf Error: found address size '%u', this reader can only handle "
                      "address sizes '2', '4' and '8'.",
                      static_cast<unsigned>(address_size));
    return nullptr;
  }
  if (!dwarf2_load_section(state, handle, DWARF2_ROW_ABBREV, state->symbols, abbrev_offset,
                           &state->abbrev))
    return nullptr;
  // dwarf2_read_abbrev_table adds the offset to the buffer without a check of its own, so it is
  // checked here.
  if (abbrev_offset >= state->abbrev.size) return nullptr;
  dwarf2_abbrev **abbrevs = dwarf2_read_abbrev_table(handle, state, abbrev_offset);
  if (abbrevs == nullptr) return nullptr;

  const uint32_t code = dwarf2_read_uleb(p, end);
  // Code 0 is a null entry, which leaves the unit without a description.
  if (code == 0) return nullptr;
  dwarf2_abbrev *abbrev = dwarf2_lookup_abbrev(abbrevs, code);
  if (abbrev == nullptr) {
    dwarf2_report_bad(state, "Dwarf Error: Could not find abbrev number %u.", code);
    return nullptr;
  }

  auto *unit = static_cast<dwarf2_unit *>(zem_pool_zalloc(handle, sizeof(dwarf2_unit)));
  if (unit == nullptr) return nullptr;
  // These fields must be set before the loop below: decoding a form needs the owner, version, both
  // sizes and the state.
  unit->owner = handle;
  unit->version = version;
  unit->address_size = address_size;
  unit->offset_size = static_cast<uint8_t>(offset_size);
  unit->unit_start = position;  // the scan moves it back to the length field
  unit->state = state;
  unit->abbrevs = abbrevs;
  unit->end = end;
  unit->section_start = state->info_section_start;

  // The two bounds are only collected in the loop and joined after it, because the high one may be
  // relative to the low one and the attributes can come in either order.
  dwarf2_pc_bounds pc;
  for (uint32_t i = 0; i < abbrev->attribute_count; ++i) {
    dwarf2_attribute a{};
    a.attribute = abbrev->specs[i].attribute;
    p = dwarf2_read_form(&a, abbrev->specs[i].form, unit, p, end);
    // A null position ends the unit, while an absent attribute is just passed over.
    if (p == nullptr) return nullptr;
    if (!a.present) continue;
    switch (a.attribute) {
      case DW_AT_name:
        unit->name = a.string;
        break;
      case DW_AT_stmt_list:
        unit->has_line_table = true;
        unit->line_offset = static_cast<uint32_t>(a.value);
        break;
      case DW_AT_low_pc:
        pc.low = a.value;
        if (abbrev->tag == DW_TAG_compile_unit) unit->base_address = static_cast<uint32_t>(pc.low);
        break;
      case DW_AT_high_pc:
        pc.high = a.value;
        // Any form but an address makes the high bound a length counted from the low one, as DWARF
        // 4 allows.
        pc.high_relative = a.form != DW_FORM_addr;
        break;
      case DW_AT_language:
        unit->language = static_cast<uint32_t>(a.value);
        break;
      case DW_AT_comp_dir:
        if (dwarf2_is_string_form(a.form)) {
          unit->comp_dir = a.string != nullptr ? trim_comp_dir(a.string) : nullptr;
        } else {
          dwarf2_report(state,
                        "Dwarf Error: DW_AT_comp_dir attribute encountered with a non-string "
                        "form.");
          unit->comp_dir = nullptr;
        }
        break;
      case DW_AT_ranges:
        if (!dwarf2_read_range_list(unit, &unit->ranges, a.value)) return nullptr;
        break;
      default:
        break;
    }
  }
  if (!dwarf2_add_pc_bounds(unit, &unit->ranges, pc)) return nullptr;
  // The position after the unit entry's last attribute, where the entries below it begin.
  unit->first_child = p;
  return unit;
}

bool dwarf2_add_pc_bounds(dwarf2_unit *unit, dwarf2_range *head, dwarf2_pc_bounds bounds) {
  // Low 0x1000 with a relative high of 0x40 becomes 0x1000 to 0x1040. A high bound still 0 after
  // this means there is nothing to add, and a relative length of 0 makes both bounds equal, which
  // dwarf2_add_range ignores.
  if (bounds.high_relative) bounds.high += bounds.low;
  return bounds.high == 0 || dwarf2_add_range(unit, head, static_cast<uint32_t>(bounds.low),
                                              static_cast<uint32_t>(bounds.high));
}

// The head is a range embedded in its owner, and high 0 marks it as empty, so a single range needs
// no allocation. False means only that the pool is exhausted.
bool dwarf2_add_range(dwarf2_unit *unit, dwarf2_range *head, uint32_t low, uint32_t high) {
  if (low == high) return true;
  if (head->high == 0) {
    head->low = low;
    head->high = high;
    return true;
  }
  // A range that touches a stored one extends it: 0x10-0x20 followed by 0x20-0x30 becomes
  // 0x10-0x30. Stored ranges are not joined with each other afterwards, and new ones go right
  // behind the head, so the list is neither minimal nor sorted.
  for (dwarf2_range *r = head; r != nullptr; r = r->next) {
    if (r->high == low) {
      r->high = high;
      return true;
    }
    if (r->low == high) {
      r->low = low;
      return true;
    }
  }
  auto *range = static_cast<dwarf2_range *>(zem_pool_zalloc(unit->owner, sizeof(dwarf2_range)));
  if (range == nullptr) return false;
  range->low = low;
  range->high = high;
  range->next = head->next;
  head->next = range;
  return true;
}

bool dwarf2_ranges_contain(const dwarf2_range *head, uint32_t address) {
  for (const dwarf2_range *r = head; r != nullptr; r = r->next)
    if (r->low <= address && address < r->high) return true;
  return false;
}

// Adds the pairs of one list until a pair of zeros. On failure the ranges added so far remain in
// the head.
bool dwarf2_read_range_list(dwarf2_unit *unit, dwarf2_range *head, uint64_t offset) {
  dwarf2_debug_state *state = unit->state;
  if (!dwarf2_load_section(state, state->debug_handle, DWARF2_ROW_RANGES, state->symbols, 0,
                           &state->ranges))
    return false;
  const uint32_t start = static_cast<uint32_t>(offset);
  if (start > state->ranges.size) return false;
  const uint8_t *p = state->ranges.data + start;
  const uint8_t *end = state->ranges.data + state->ranges.size;
  const unsigned size = unit->address_size;
  uint32_t base = unit->base_address;
  for (;;) {
    // Checked before the reads because bytes past the end read as 0, and a cut-off list would then
    // look properly closed.
    if (static_cast<size_t>(end - p) < 2u * size) return false;
    const uint64_t first = dwarf2_read_address(unit->owner, size, p, end);
    const uint64_t second = dwarf2_read_address(unit->owner, size, p + size, end);
    p += 2 * size;
    if (first == 0 && second == 0) return true;
    const uint64_t all_ones = size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    // A first value of all ones selects a new base instead of giving a range. With 4-byte
    // addresses, the pair 0xFFFFFFFF, 0x2000 followed by 0x10, 0x30 adds 0x2010 to 0x2030.
    if (first == all_ones && second != all_ones) {
      base = static_cast<uint32_t>(second);
      continue;
    }
    if (!dwarf2_add_range(unit, head, base + static_cast<uint32_t>(first),
                          base + static_cast<uint32_t>(second)))
      return false;
  }
}
