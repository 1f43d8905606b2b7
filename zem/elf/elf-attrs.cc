// Object attributes: the per-file tables, reading and writing the attributes
// section, copying between files and the compatibility check of a link.
#include "zem/elf/elf-attrs.h"

#include <cstdlib>
#include <cstring>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/link_params.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf.h"

namespace {

// Keeps attributes in two per-file stores, a table for tags below ZEM_NUM_KNOWN_OBJ_ATTRIBUTES and
// a list in ascending tag order for the rest. The parser decodes a section and hands each value to
// the add functions, which get their place from attr_slot; the copy between files fills the list
// the same way but writes table entries directly. For output, the size function must run first,
// because the writer fills a buffer of exactly that size and aborts on a mismatch. Both therefore
// go through at_default, which decides what is left out. The merge functions at the end deal with
// processor tags the target does not recognise.
constexpr const char *kGenericVendor = "vok";

const char *vendor_name(zem_file *handle, int vendor) {
  return vendor == ZEM_OBJ_ATTR_PROC ? zem_elf_hooks_of(handle)->attr_vendor_name : kGenericVendor;
}

// Each byte carries seven bits, so 127 takes one byte and 300 takes two; zero still takes one. The
// result must equal what write_uleb emits.
uint32_t uleb_size(uint32_t value) {
  uint32_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Low seven bits go first, with the high bit set while more follow: 300 becomes 0xac 0x02. The
// do-while makes zero produce one byte, as uleb_size counts it.
uint8_t *write_uleb(uint8_t *p, uint32_t value) {
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    *p++ = byte;
  } while (value != 0);
  return p;
}

// A value counts only if its kind bit is set in type, so a zeroed entry is at its default whatever
// its tag. ZEM_ATTR_TYPE_NO_DEFAULT makes an entry count even when its value is zero.
bool at_default(const zem_elf_obj_attr &a) {
  return (a.int_value == 0 || !(a.type & ZEM_ATTR_TYPE_INT)) &&
         (a.str_value == nullptr || *a.str_value == '\0' || !(a.type & ZEM_ATTR_TYPE_STR)) &&
         !(a.type & ZEM_ATTR_TYPE_NO_DEFAULT);
}

// Counts the bytes write_attr produces and must change together with it. Tag 4 with the integer
// 300 gives 1 + 2 = 3 bytes.
uint32_t attr_size(uint32_t tag, const zem_elf_obj_attr &a) {
  if (at_default(a)) return 0;
  uint32_t size = uleb_size(tag);
  if (a.type & ZEM_ATTR_TYPE_INT) size += uleb_size(a.int_value);
  if (a.type & ZEM_ATTR_TYPE_STR) size += static_cast<uint32_t>(strlen(a.str_value)) + 1;
  return size;
}

// Writes tag, integer, then string with its NUL, the order in which read_file_attributes takes
// them apart. An entry at its default leaves p where it was.
uint8_t *write_attr(uint8_t *p, uint32_t tag, const zem_elf_obj_attr &a) {
  if (at_default(a)) return p;
  p = write_uleb(p, tag);
  if (a.type & ZEM_ATTR_TYPE_INT) p = write_uleb(p, a.int_value);
  if (a.type & ZEM_ATTR_TYPE_STR) {
    const size_t length = strlen(a.str_value) + 1;
    memcpy(p, a.str_value, length);
    p += length;
  }
  return p;
}

uint32_t vendor_size(zem_file *handle, int vendor) {
  const char *name = vendor_name(handle, vendor);
  // Only the processor vendor can lack a name; without one its attributes take no space and are
  // not written.
  if (name == nullptr) return 0;
  zem_elf_file_data *data = zem_elf_data(handle);
  uint32_t size = 0;
  // Starts at 2 because tag 1 is ZEM_TAG_FILE, which opens a part and is not an attribute.
  for (uint32_t tag = 2; tag < ZEM_NUM_KNOWN_OBJ_ATTRIBUTES; ++tag)
    size += attr_size(tag, zem_elf_known_attr(handle, vendor, tag));
  for (const zem_elf_obj_attr_list *n = data->other_attributes[vendor]; n != nullptr; n = n->next)
    size += attr_size(n->tag, n->attr);
  // The generic vendor disappears when it has nothing to say, while a named processor vendor still
  // gets its empty frame.
  if (size == 0 && vendor != ZEM_OBJ_ATTR_PROC) return 0;
  // The 10 is the length word (4), the name's NUL (1), the Tag_File byte (1) and the part's size
  // word (4). Three attribute bytes under "vok" make 3 + 10 + 3 = 16.
  return size + 10 + static_cast<uint32_t>(strlen(name));
}

// The attribute to fill for a tag: the table entry, or a new list node
// after the nodes of the same tag.
zem_elf_obj_attr *attr_slot(zem_file *handle, int vendor, uint32_t tag) {
  if (tag < ZEM_NUM_KNOWN_OBJ_ATTRIBUTES) return zem_elf_known_attr_slot(handle, vendor, tag);
  zem_elf_file_data *data = zem_elf_data(handle);
  auto *node = static_cast<zem_elf_obj_attr_list *>(
      zem_pool_zalloc(handle, sizeof(zem_elf_obj_attr_list)));
  if (node == nullptr) return nullptr;
  node->tag = tag;
  // Walking the links rather than the nodes lets an insertion at the head work like one in the
  // middle. The ascending order must hold, as zem_elf_attr_get_int stops early on it and the list
  // merge steps through two lists by it.
  zem_elf_obj_attr_list **link = &data->other_attributes[vendor];
  while (*link != nullptr && (*link)->tag <= tag) link = &(*link)->next;
  node->next = *link;
  *link = node;
  return &node->attr;
}

// Reads the attributes of one Tag_File part.
void read_file_attributes(zem_file *handle, int vendor, const uint8_t *p, const uint8_t *end) {
  while (p < end) {
    uint32_t length;
    const uint32_t tag = zem_decode_uleb128(p, end, &length);
    p += length;
    // The data does not say what kind of value follows a tag; it is derived from the tag alone. A
    // wrong kind would make the rest of the part decode from the wrong byte.
    const int kind = _zem_elf_obj_attrs_arg_type(handle, vendor, tag);
    uint32_t value = 0;
    if (kind & ZEM_ATTR_TYPE_INT) {
      value = zem_decode_uleb128(p, end, &length);
      p += length;
    }
    if (kind & ZEM_ATTR_TYPE_STR) {
      // A string without its NUL inside the part is cut at the part's end.
      const auto *nul = static_cast<const uint8_t *>(memchr(p, 0, static_cast<size_t>(end - p)));
      const size_t length_of_string = nul != nullptr ? static_cast<size_t>(nul - p)
                                                     : static_cast<size_t>(end - p);
      // This copy only supplies a terminated string; the add functions below make their own copy
      // in the same pool.
      char *copy = static_cast<char *>(zem_pool_alloc(handle, length_of_string + 1));
      if (copy == nullptr) return;
      memcpy(copy, p, length_of_string);
      copy[length_of_string] = 0;
      // Steps over the NUL only if there was one, so a cut string leaves p at the part's end and
      // the loop stops.
      p += length_of_string + (nul != nullptr ? 1 : 0);
      if (kind & ZEM_ATTR_TYPE_INT)
        zem_elf_attr_add_int_string(handle, vendor, tag, value, copy);
      else
        zem_elf_attr_add_string(handle, vendor, tag, copy);
    } else if (kind & ZEM_ATTR_TYPE_INT) {
      zem_elf_attr_add_int(handle, vendor, tag, value);
    } else {
      // With neither bit set there is no telling where the next tag begins.
      ZEM_ABORT("zem/elf-attrs", "_zem_elf_parse_attributes");
    }
  }
}

}  // namespace

// Processor tags are the target's business and have kind 0 when it provides no hook. Generic tags
// go by parity: odd ones hold a string, even ones an integer.
int _zem_elf_obj_attrs_arg_type(zem_file *handle, int vendor, uint32_t tag) {
  if (vendor == ZEM_OBJ_ATTR_PROC) {
    const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
    return hooks->attr_value_kind != nullptr ? hooks->attr_value_kind(tag) : 0;
  }
  if (vendor != ZEM_OBJ_ATTR_GNU_VENDOR) ZEM_ABORT("zem/elf-attrs", "_zem_elf_obj_attrs_arg_type");
  // Must come before the parity test, since 32 is even and would otherwise lose its string.
  if (tag == ZEM_TAG_COMPATIBILITY) return ZEM_ATTR_TYPE_INT | ZEM_ATTR_TYPE_STR;
  return (tag & 1) ? ZEM_ATTR_TYPE_STR : ZEM_ATTR_TYPE_INT;
}

// The copy lives in the handle's pool, so it is not freed on its own. The string must not be null;
// a null result means the pool had no memory.
char *zem_elf_attr_copy_string(zem_file *handle, const char *string) {
  const size_t length = strlen(string) + 1;
  char *copy = static_cast<char *>(zem_pool_alloc(handle, length));
  if (copy != nullptr) memcpy(copy, string, length);
  return copy;
}

// For a table tag this overwrites the integer, but for a larger tag each call adds another node.
// When no slot can be had the attribute is dropped without a report to the caller.
void zem_elf_attr_add_int(zem_file *handle, int vendor, uint32_t tag, uint32_t value) {
  zem_elf_obj_attr *a = attr_slot(handle, vendor, tag);
  if (a == nullptr) return;
  a->type = _zem_elf_obj_attrs_arg_type(handle, vendor, tag);
  a->int_value = value;
}

void zem_elf_attr_add_string(zem_file *handle, int vendor, uint32_t tag, const char *string) {
  zem_elf_obj_attr *a = attr_slot(handle, vendor, tag);
  if (a == nullptr) return;
  // The kind comes from the tag, not from which add function was called, so callers must choose
  // the function that matches it.
  a->type = _zem_elf_obj_attrs_arg_type(handle, vendor, tag);
  a->str_value = zem_elf_attr_copy_string(handle, string);
}

void zem_elf_attr_add_int_string(zem_file *handle, int vendor, uint32_t tag, uint32_t value,
                                 const char *string) {
  zem_elf_obj_attr *a = attr_slot(handle, vendor, tag);
  if (a == nullptr) return;
  a->type = _zem_elf_obj_attrs_arg_type(handle, vendor, tag);
  a->int_value = value;
  a->str_value = zem_elf_attr_copy_string(handle, string);
}

// Returns 0 both for an absent tag and for a stored zero. Of several list nodes with one tag, the
// first added wins.
uint32_t zem_elf_attr_get_int(zem_file *handle, int vendor, uint32_t tag) {
  if (tag < ZEM_NUM_KNOWN_OBJ_ATTRIBUTES) return zem_elf_known_attr(handle, vendor, tag).int_value;
  zem_elf_file_data *data = zem_elf_data(handle);
  for (const zem_elf_obj_attr_list *n = data->other_attributes[vendor]; n != nullptr; n = n->next) {
    if (n->tag == tag) return n->attr.int_value;
    if (n->tag > tag) break;
  }
  return 0;
}

const zem_elf_obj_attr &zem_elf_known_attr(const zem_file *handle, int vendor, uint32_t tag) {
  // Static, so the returned reference outlives the call, and shared by files without a table, so a
  // mere lookup allocates nothing.
  static constexpr zem_elf_obj_attr kNone{};
  const zem_elf_known_obj_attrs *known = zem_elf_data(handle)->known_attributes;
  return known != nullptr ? known->of[vendor][tag] : kNone;
}

zem_elf_obj_attr *zem_elf_known_attr_slot(zem_file *handle, int vendor, uint32_t tag) {
  zem_elf_file_data *data = zem_elf_data(handle);
  // The zeroed table gives each entry type 0, which at_default takes as nothing to write.
  if (data->known_attributes == nullptr)
    data->known_attributes = static_cast<zem_elf_known_obj_attrs *>(
        zem_pool_zalloc(handle, sizeof(zem_elf_known_obj_attrs)));
  return data->known_attributes != nullptr ? &data->known_attributes->of[vendor][tag] : nullptr;
}

void _zem_elf_parse_attributes(zem_file *handle, zem_elf_section_header *header) {
  if (header->sh_size == 0) return;
  // Checked before allocating, so a size larger than the file does not lead to a huge request.
  if (!zem_range_in_file(handle, header->sh_offset, header->sh_size)) return;
  auto *contents = static_cast<uint8_t *>(zem_heap_alloc(header->sh_size));
  if (contents == nullptr) return;
  if (zem_set_position(handle, header->sh_offset, SEEK_SET) != 0 ||
      zem_read_bytes(contents, header->sh_size, handle) != header->sh_size || contents[0] != 'A') {
    free(contents);
    return;
  }
  const zem_target_record *t = handle->target;
  const char *proc_vendor = zem_elf_hooks_of(handle)->attr_vendor_name;
  const uint8_t *p = contents + 1;
  const uint8_t *end = contents + header->sh_size;
  uint32_t len = header->sh_size - 1;
  while (len > 0 && end - p > 4) {
    // The length word counts itself, the vendor name and the parts. Lengths beyond the data are
    // clipped below rather than rejected.
    uint32_t section_length = t->read_data_u32(p);
    if (section_length == 0) break;
    if (section_length > len) section_length = len;
    if (section_length > static_cast<uint32_t>(end - p)) section_length = static_cast<uint32_t>(end - p);
    // Anything under 4 would make the subtraction for room wrap around.
    if (section_length < 4) break;
    const char *name = reinterpret_cast<const char *>(p + 4);
    const size_t room = section_length - 4;
    const auto *nul = static_cast<const char *>(memchr(name, 0, room));
    const size_t name_length = nul != nullptr ? static_cast<size_t>(nul - name) : room;
    // The name must end inside the section with at least one byte after it. This also keeps the
    // strcmp calls below within the section.
    if (nul == nullptr || room <= name_length + 1) break;
    // Stays -1 for a vendor not known here, whose section is stepped over by its length.
    int vendor = -1;
    if (proc_vendor != nullptr && strcmp(name, proc_vendor) == 0)
      vendor = ZEM_OBJ_ATTR_PROC;
    else if (strcmp(name, kGenericVendor) == 0)
      vendor = ZEM_OBJ_ATTR_GNU_VENDOR;
    const uint8_t *vendor_end = p + section_length;
    if (vendor >= 0) {
      const uint8_t *q = p + 4 + name_length + 1;
      // Bytes after the name. A 16-byte "vok" section has room 12 and leaves 12 - 3 - 1 = 8: one
      // for the tag, four for the size word and three of attributes.
      uint32_t remaining = static_cast<uint32_t>(room - name_length - 1);
      while (remaining > 0 && q < vendor_end) {
        const uint8_t *part = q;
        uint32_t length;
        const uint32_t tag = zem_decode_uleb128(q, vendor_end, &length);
        q += length;
        if (vendor_end - q < 4) break;
        uint32_t size = t->read_data_u32(q);
        q += 4;
        if (size == 0) break;
        if (size > remaining) size = remaining;
        // A part's size counts from its tag byte, so the end is measured from part and not from q.
        const uint8_t *part_end = part + size > vendor_end ? vendor_end : part + size;
        // A size too small to cover the tag and size word would put the end before q.
        if (part_end < q) break;
        // Parts with other tags are skipped, so their attributes are not applied to the file.
        if (tag == ZEM_TAG_FILE) read_file_attributes(handle, vendor, q, part_end);
        q = part_end;
        remaining -= size;
      }
    }
    len -= section_length;
    p = vendor_end;
  }
  free(contents);
}

void _zem_elf_copy_obj_attributes(zem_file *source, zem_file *destination) {
  if (!zem_elf_is_elf_handle(source) || !zem_elf_is_elf_handle(destination)) return;
  zem_elf_file_data *in = zem_elf_data(source);
  zem_elf_file_data *out = zem_elf_data(destination);
  // Copying a table the source does not have onto one the destination
  // does not have either changes nothing.
  const bool known = in->known_attributes != nullptr || out->known_attributes != nullptr;
  for (int vendor = 0; vendor < ZEM_OBJ_ATTR_VENDORS; ++vendor) {
    // When neither file has a table, known keeps this loop from creating an empty one in the
    // destination.
    for (uint32_t tag = 2; known && tag < ZEM_NUM_KNOWN_OBJ_ATTRIBUTES; ++tag) {
      const zem_elf_obj_attr &from = zem_elf_known_attr(source, vendor, tag);
      zem_elf_obj_attr *to = zem_elf_known_attr_slot(destination, vendor, tag);
      if (to == nullptr) return;
      to->type = from.type;
      to->int_value = from.int_value;
      if (from.str_value != nullptr && *from.str_value != '\0')
        to->str_value = zem_elf_attr_copy_string(destination, from.str_value);
    }
    // List attributes are added after any the destination already has for the same tag; they do
    // not replace them.
    for (const zem_elf_obj_attr_list *n = in->other_attributes[vendor]; n != nullptr; n = n->next) {
      // The no-default bit is masked off to pick the function; the add functions then set the full
      // type from the destination's own hooks.
      const int kind = n->attr.type & (ZEM_ATTR_TYPE_INT | ZEM_ATTR_TYPE_STR);
      if (kind == ZEM_ATTR_TYPE_INT)
        zem_elf_attr_add_int(destination, vendor, n->tag, n->attr.int_value);
      else if (kind == ZEM_ATTR_TYPE_STR)
        zem_elf_attr_add_string(destination, vendor, n->tag, n->attr.str_value);
      else if (kind == (ZEM_ATTR_TYPE_INT | ZEM_ATTR_TYPE_STR))
        zem_elf_attr_add_int_string(destination, vendor, n->tag, n->attr.int_value,
                                    n->attr.str_value);
      else
        ZEM_ABORT("zem/elf-attrs", "_zem_elf_copy_obj_attributes");
    }
  }
}

// The extra byte is the leading 'A'. One 16-byte vendor section gives 17, and 0 means there is
// nothing to write.
uint32_t zem_elf_obj_attrs_section_size(zem_file *handle) {
  const uint32_t size = vendor_size(handle, ZEM_OBJ_ATTR_PROC) +
                        vendor_size(handle, ZEM_OBJ_ATTR_GNU_VENDOR);
  return size != 0 ? size + 1 : 0;
}

// The buffer must hold size bytes as returned by zem_elf_obj_attrs_section_size, with no attribute
// changed in between. The final check comes after the writing, so it detects a mismatch but cannot
// prevent an overrun.
void zem_elf_set_obj_attr_contents(zem_file *handle, uint8_t *buffer, uint32_t size) {
  const zem_target_record *t = handle->target;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  zem_elf_file_data *data = zem_elf_data(handle);
  uint8_t *p = buffer;
  *p++ = 'A';
  for (int vendor = 0; vendor < ZEM_OBJ_ATTR_VENDORS; ++vendor) {
    const uint32_t vsize = vendor_size(handle, vendor);
    if (vsize == 0) continue;
    const char *name = vendor_name(handle, vendor);
    const uint32_t name_size = static_cast<uint32_t>(strlen(name)) + 1;
    t->write_data_32(vsize, p);
    p += 4;
    memcpy(p, name, name_size);
    p += name_size;
    *p++ = ZEM_TAG_FILE;
    // The part's size leaves out the length word and the name: 16 - 4 - 4 = 8 for the "vok"
    // example.
    t->write_data_32(vsize - 4 - name_size, p);
    p += 4;
    for (uint32_t position = 2; position < ZEM_NUM_KNOWN_OBJ_ATTRIBUTES; ++position) {
      // The target may order its table tags differently. Sizes were summed by tag, so the order
      // has to visit each tag from 2 to 70 once for the totals to agree.
      const uint32_t tag = hooks->attr_write_order != nullptr && vendor == ZEM_OBJ_ATTR_PROC
                               ? static_cast<uint32_t>(hooks->attr_write_order(static_cast<int>(position)))
                               : position;
      if (tag < ZEM_NUM_KNOWN_OBJ_ATTRIBUTES)
        p = write_attr(p, tag, zem_elf_known_attr(handle, vendor, tag));
    }
    for (const zem_elf_obj_attr_list *n = data->other_attributes[vendor]; n != nullptr; n = n->next)
      p = write_attr(p, n->tag, n->attr);
  }
  if (static_cast<uint32_t>(p - buffer) != size)
    ZEM_ABORT("zem/elf-attrs", "zem_elf_set_obj_attr_contents");
}

bool _zem_elf_check_attr_compatibility(zem_file *input, zem_link_params *params) {
  zem_file *output = params->output;
  for (int vendor = 0; vendor < ZEM_OBJ_ATTR_VENDORS; ++vendor) {
    const zem_elf_obj_attr &in = zem_elf_known_attr(input, vendor, ZEM_TAG_COMPATIBILITY);
    const zem_elf_obj_attr &out = zem_elf_known_attr(output, vendor, ZEM_TAG_COMPATIBILITY);
    // A nonzero flag is accepted only with the name "vok"; any other name, or none, ends the check
    // for this input.
    if (in.int_value != 0 && (in.str_value == nullptr || strcmp(in.str_value, kGenericVendor) != 0)) {
      _zem_emit_message(zem_translate("error: %B: Object has vendor-specific contents that must be "
                                      "processed by the '%s' toolchain"),
                        input, in.str_value != nullptr ? in.str_value : "");
      return false;
    }
    // Comparing nullness first means strcmp runs only when both strings exist.
    const bool strings_differ =
        (in.str_value == nullptr) != (out.str_value == nullptr) ||
        (in.str_value != nullptr && strcmp(in.str_value, out.str_value) != 0);
    // Names matter only when the flag is nonzero. An input with 1, "vok" against an output with 0
    // passes the test above and fails here.
    if (in.int_value != out.int_value || (in.int_value != 0 && strings_differ)) {
      _zem_emit_message(
          zem_translate("error: %B: Object tag '%d, %s' is incompatible with tag '%d, %s'"), input,
          static_cast<int>(in.int_value), in.str_value != nullptr ? in.str_value : "",
          static_cast<int>(out.int_value), out.str_value != nullptr ? out.str_value : "");
      return false;
    }
  }
  return true;
}

namespace {

// Unlike at_default this ignores the type, and an empty but non-null string counts as a value.
bool has_value(const zem_elf_obj_attr &a) { return a.int_value != 0 || a.str_value != nullptr; }

bool same_value(const zem_elf_obj_attr &a, const zem_elf_obj_attr &b) {
  if (a.int_value != b.int_value) return false;
  if (a.str_value == nullptr || b.str_value == nullptr) return a.str_value == b.str_value;
  return strcmp(a.str_value, b.str_value) == 0;
}

// Asks the target of the file that carries the tag; without a hook the tag is accepted.
bool report_unknown(zem_file *owner, uint32_t tag) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(owner);
  return hooks->attr_unknown_merge == nullptr || hooks->attr_unknown_merge(owner, tag);
}

}  // namespace

// The tag must be below ZEM_NUM_KNOWN_OBJ_ATTRIBUTES, as only the table is consulted. One report
// is made at most, against the output if it has a value, and the output keeps its value only when
// the input agrees.
bool zem_elf_merge_unrecognised_attribute(zem_file *input, zem_file *output, uint32_t tag) {
  const zem_elf_obj_attr &in = zem_elf_known_attr(input, ZEM_OBJ_ATTR_PROC, tag);
  const zem_elf_obj_attr &out = zem_elf_known_attr(output, ZEM_OBJ_ATTR_PROC, tag);
  bool result = true;
  if (has_value(out))
    result = report_unknown(output, tag);
  else if (has_value(in))
    result = report_unknown(input, tag);
  // An output without the value has nothing to clear.
  if (!same_value(in, out) && has_value(out)) {
    // Cannot be null here, because an output with a value already has its table.
    zem_elf_obj_attr *cleared = zem_elf_known_attr_slot(output, ZEM_OBJ_ATTR_PROC, tag);
    cleared->int_value = 0;
    cleared->str_value = nullptr;
  }
  return result;
}

bool zem_elf_merge_unrecognised_attribute_list(zem_file *input, zem_file *output) {
  zem_elf_obj_attr_list *in = zem_elf_data(input)->other_attributes[ZEM_OBJ_ATTR_PROC];
  // Points at the link leading to the current output node, so dropping a node just overwrites that
  // link. With output tags 80 and 90 and input tags 90 and 100, 80 is dropped, 90 stays if the
  // values match, and 100 is reported but not added.
  zem_elf_obj_attr_list **link = &zem_elf_data(output)->other_attributes[ZEM_OBJ_ATTR_PROC];
  bool result = true;
  while (*link != nullptr || in != nullptr) {
    zem_elf_obj_attr_list *out = *link;
    if (out != nullptr && (in == nullptr || out->tag < in->tag)) {
      // After the first refusal the hook is no longer asked, but the walk goes on so that the
      // output list is still fully reduced.
      if (result) result = report_unknown(output, out->tag);
      *link = out->next;
    } else if (out == nullptr || in->tag < out->tag) {
      if (result) result = report_unknown(input, in->tag);
      in = in->next;
    } else {
      if (result) result = report_unknown(output, out->tag);
      if (same_value(in->attr, out->attr))
        link = &out->next;
      else
        *link = out->next;
      in = in->next;
    }
  }
  return result;
}
