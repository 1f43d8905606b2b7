// The raw binary format: reading any file as one data section with three
// symbols, and writing the loadable contents as a flat memory image.
#include "zem/formats/binary.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "support/chars.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/member.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/zemio.h"

namespace {

// On input, identification sizes the whole file, lays one section over it and stores that section
// in format_data, where the symbol reader looks for it, so identification must succeed before
// symbols are read. Section bytes come straight from the file, because section and file offsets
// are equal. On output, the first non-empty write fixes the file positions of the sections and the
// generic writer then places the bytes, so load addresses and sizes must be settled before that
// write.
constexpr uint32_t kDataFlags = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_DATA | ZEM_SEC_HAS_CONTENTS;
constexpr uint32_t kLoadableFlags = ZEM_SEC_HAS_CONTENTS | ZEM_SEC_LOAD | ZEM_SEC_ALLOC;
constexpr uint32_t kSymbolCount = 3;

zem_section_record *data_section_of(const zem_file *handle) {
  return static_cast<zem_section_record *>(handle->format_data);
}

// Gives every section its file position: its load address less the lowest
// load address of the sections that carry loaded contents.
void lay_out(zem_file *handle) {
  bool found = false;
  uint32_t lowest = 0;
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next) {
    // Sections that are empty, not loaded or marked never-load must not set the origin, or the
    // image would start with a gap.
    if ((s->flags & kLoadableFlags) != kLoadableFlags || (s->flags & ZEM_SEC_NEVER_LOAD) != 0 ||
        s->size == 0)
      continue;
    if (!found || s->load_address < lowest) lowest = s->load_address;
    found = true;
  }
  // With loaded sections at 0x8000 and 0x8100, lowest is 0x8000 and their positions become 0 and
  // 0x100.
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
    s->file_position = static_cast<int64_t>(static_cast<uint32_t>(s->load_address - lowest));
  handle->output_has_begun = 1;
}

}  // namespace

const zem_target_record *_zem_binary_identify_object(zem_file *handle) {
  // There is no signature to test, so this format would accept nearly any file; a target chosen by
  // default is therefore refused.
  if (handle->target_defaulted) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  handle->symbol_count = kSymbolCount;
  uint64_t size;
  if (handle->member_header != nullptr) {
    size = handle->member_header->parsed_size;
  } else {
    struct stat status;
    if (zem_stat(handle, &status) != 0) {
      zem_set_error(ZEM_ERR_SYSTEM_CALL);
      return nullptr;
    }
    size = static_cast<uint64_t>(status.st_size);
  }
  // Section sizes are held in 32 bits, so a larger size is refused before the cast below could
  // drop its high bits.
  if (size > UINT32_MAX) {
    zem_set_error(ZEM_ERR_FILE_TOO_BIG);
    return nullptr;
  }
  zem_section_record *section = zem_add_section_with_flags(handle, ".data", kDataFlags);
  if (section == nullptr) return nullptr;
  section->address = 0;
  section->size = static_cast<uint32_t>(size);
  section->file_position = 0;
  handle->format_data = section;
  return handle->target;
}

bool _zem_binary_read_section_bytes(zem_file *handle, zem_section_record *, void *buffer,
                                    int64_t offset, uint64_t count) {
  // The section begins at file position 0, so offset serves as the file position unchanged. A
  // short read counts as failure.
  if (zem_set_position(handle, offset, 0) != 0) return false;
  return zem_read_bytes(buffer, static_cast<int64_t>(count), handle) ==
         static_cast<int64_t>(count);
}

// Room for the three symbol pointers and a closing null, which is 32 bytes where a pointer takes
// 8.
int64_t _zem_binary_symbol_table_size(zem_file *) {
  return (kSymbolCount + 1) * sizeof(zem_symbol_record *);
}

int64_t _zem_binary_read_symbol_table(zem_file *handle, zem_symbol_record **symbols) {
  return _zem_raw_image_symbols(handle, "_binary_", data_section_of(handle), symbols);
}

// "<prefix><file name>_<what>", every character of the file name that is
// not an ASCII letter or digit made '_'; the empty name when the pool is
// exhausted.
static const char *raw_symbol_name(zem_file *handle, const char *prefix, const char *what) {
  std::string name = prefix;
  // Prefix "_binary_", file name "dir/a-1.bin" and what "start" give "_binary_dir_a_1_bin_start".
  // A null file name counts as empty.
  for (const char *p = handle->file_name != nullptr ? handle->file_name : ""; *p != '\0'; ++p)
    name += char_is_alnum(static_cast<unsigned char>(*p)) ? *p : '_';
  name += '_';
  name += what;
  char *stored = static_cast<char *>(zem_pool_alloc(handle, name.size() + 1));
  if (stored == nullptr) return "";
  memcpy(stored, name.c_str(), name.size() + 1);
  return stored;
}

int64_t _zem_raw_image_symbols(zem_file *handle, const char *prefix, zem_section_record *section,
                               zem_symbol_record **symbols) {
  auto *records = static_cast<zem_symbol_record *>(
      zem_pool_zalloc_array(handle, kSymbolCount, sizeof(zem_symbol_record)));
  // An exhausted pool is an error, never a table that looks empty.
  if (records == nullptr || section == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return -1;
  }
  struct Row {
    const char *what;
    zem_section_record *section;
    uint32_t value;
  };
  // The first two values are offsets within the section, while the size is a plain number and so
  // belongs to the absolute section. A section of 0x20 bytes gives 0, 0x20 and 0x20.
  const Row rows[kSymbolCount] = {{"start", section, 0},
                                  {"end", section, section->size},
                                  {"size", &zem_abs_section, section->size}};
  for (uint32_t i = 0; i < kSymbolCount; ++i) {
    records[i].owner = handle;
    records[i].name = raw_symbol_name(handle, prefix, rows[i].what);
    records[i].flags = ZEM_SYM_GLOBAL;
    records[i].section = rows[i].section;
    records[i].value = rows[i].value;
    symbols[i] = &records[i];
  }
  // The caller's array needs a fourth slot for this null, as the table size above allows.
  symbols[kSymbolCount] = nullptr;
  return kSymbolCount;
}

void _zem_binary_symbol_summary(zem_file *, zem_symbol_record *symbol, zem_symbol_brief *brief) {
  zem_fill_symbol_info(symbol, brief);
}

bool _zem_binary_write_section_bytes(zem_file *handle, zem_section_record *section,
                                     const void *data, int64_t offset, uint64_t count) {
  if (count == 0) return true;
  // Layout comes before the skip test, so even a write that is dropped below fixes the positions.
  if (!handle->output_has_begun) lay_out(handle);
  // Bytes that have no place in the image are dropped with success, so a caller can write its
  // sections without sorting them first.
  if ((section->flags & (ZEM_SEC_LOAD | ZEM_SEC_ALLOC)) == 0 ||
      (section->flags & ZEM_SEC_NEVER_LOAD) != 0)
    return true;
  return _zem_generic_write_section_bytes(handle, section, data, offset, count);
}
