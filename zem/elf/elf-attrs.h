// Object attributes: build attributes (ABI choices) carried in an ELF
// attributes section, kept per file by vendor and tag, read, written, copied
// between files and checked for compatibility during a link.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_link_params;
struct zem_elf_section_header;

// Vendors: the processor vendor and the generic vendor "vok".
enum : int {
  ZEM_OBJ_ATTR_PROC = 0,
  ZEM_OBJ_ATTR_GNU_VENDOR = 1,
  ZEM_OBJ_ATTR_VENDORS = 2,
};
// Tags below this live in the per-file table; larger ones in a list.
inline constexpr uint32_t ZEM_NUM_KNOWN_OBJ_ATTRIBUTES = 71;
inline constexpr uint32_t ZEM_TAG_FILE = 1;
inline constexpr uint32_t ZEM_TAG_COMPATIBILITY = 32;

// Kind bits of an attribute.
enum : int {
  ZEM_ATTR_TYPE_INT = 1,
  ZEM_ATTR_TYPE_STR = 2,
  ZEM_ATTR_TYPE_NO_DEFAULT = 4,
};

struct zem_elf_obj_attr {
  int type;
  uint32_t int_value;
  char *str_value;
};

// The attributes of the tags below ZEM_NUM_KNOWN_OBJ_ATTRIBUTES, by vendor.
struct zem_elf_known_obj_attrs {
  zem_elf_obj_attr of[ZEM_OBJ_ATTR_VENDORS][ZEM_NUM_KNOWN_OBJ_ATTRIBUTES];
};

struct zem_elf_obj_attr_list {
  zem_elf_obj_attr_list *next;
  uint32_t tag;
  zem_elf_obj_attr attr;
};

int _zem_elf_obj_attrs_arg_type(zem_file *handle, int vendor, uint32_t tag);
void zem_elf_attr_add_int(zem_file *handle, int vendor, uint32_t tag, uint32_t value);
void zem_elf_attr_add_string(zem_file *handle, int vendor, uint32_t tag, const char *string);
void zem_elf_attr_add_int_string(zem_file *handle, int vendor, uint32_t tag, uint32_t value,
                                 const char *string);
uint32_t zem_elf_attr_get_int(zem_file *handle, int vendor, uint32_t tag);
// A known tag's attribute in the file: an empty one where it has none.
const zem_elf_obj_attr &zem_elf_known_attr(const zem_file *handle, int vendor, uint32_t tag);
// The same, to fill in. The file's table is made on the first call, as most
// inputs carry no attributes at all; null when memory runs out.
zem_elf_obj_attr *zem_elf_known_attr_slot(zem_file *handle, int vendor, uint32_t tag);
char *zem_elf_attr_copy_string(zem_file *handle, const char *string);

// Reads one attributes section into the file's tables; malformed data
// simply ends the reading.
void _zem_elf_parse_attributes(zem_file *handle, zem_elf_section_header *header);
void _zem_elf_copy_obj_attributes(zem_file *source, zem_file *destination);
uint32_t zem_elf_obj_attrs_section_size(zem_file *handle);
void zem_elf_set_obj_attr_contents(zem_file *handle, uint8_t *buffer, uint32_t size);
bool _zem_elf_check_attr_compatibility(zem_file *input, zem_link_params *params);
bool zem_elf_merge_unrecognised_attribute(zem_file *input, zem_file *output, uint32_t tag);
bool zem_elf_merge_unrecognised_attribute_list(zem_file *input, zem_file *output);
