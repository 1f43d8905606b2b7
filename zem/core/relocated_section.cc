// Whole-section reads for the debug readers and the miniature link that
// applies a relocatable object's relocations to one of its debug sections.
#include "zem/core/relocated_section.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zem/core/compress.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"

namespace {

// This callback and those after it return true without looking at their arguments, so a problem
// met while relocating a debug section leaves no message. Their parameter lists must fit the slots
// of kSilentReports, which is filled by position.
bool ignore_multiple(zem_link_params *, zem_link_hash_entry *, zem_file *, zem_section_record *,
                     uint32_t) {
  return true;
}
bool ignore_warning(zem_link_params *, const char *, const char *, zem_file *,
                    zem_section_record *, uint32_t) {
  return true;
}
bool ignore_undefined(zem_link_params *, const char *, zem_file *, zem_section_record *, uint32_t,
                      bool) {
  return true;
}
bool ignore_overflow(zem_link_params *, zem_link_hash_entry *, const char *, const char *,
                     uint32_t, zem_file *, zem_section_record *, uint32_t) {
  return true;
}
bool ignore_dangerous(zem_link_params *, const char *, zem_file *, zem_section_record *,
                      uint32_t) {
  return true;
}
bool ignore_unattached(zem_link_params *, const char *, zem_file *, zem_section_record *,
                       uint32_t) {
  return true;
}
void ignore_message(const char *, ...) {}

// Relocation problems in debug sections are not the reader's to report.
constexpr zem_link_report_ops kSilentReports = {
    nullptr,          ignore_multiple,  nullptr,           nullptr,           nullptr,
    ignore_warning,   ignore_undefined, ignore_overflow,   ignore_dangerous,  ignore_unattached,
    nullptr,          ignore_message,   nullptr,           nullptr,           nullptr, nullptr, nullptr, nullptr,
};

// Executables and dynamic objects may carry relocations too, but only a file with relocations and
// neither of those flags gets the miniature link.
bool is_relocatable(const zem_file *handle) {
  return (handle->file_flags & (ZEM_F_HAS_RELOCS | ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) ==
         ZEM_F_HAS_RELOCS;
}

// Reads the section without relocating it. A caller's buffer must hold zem_debug_section_size
// bytes; it gets no NUL, skips the file-range test and is not freed on failure.
uint8_t *plain_contents(zem_file *handle, zem_section_record *section, uint8_t *buffer) {
  const uint32_t size = zem_debug_section_size(section);
  const bool own = buffer == nullptr;
  if (own) {
    // Testing the range before allocating keeps a damaged size field from asking for a huge block
    // that the file could never fill.
    if (!zem_section_bytes_in_file(handle, section)) {
      zem_set_error(ZEM_ERR_FILE_TRUNCATED);
      return nullptr;
    }
    // The size is widened before the addition: 0xffffffff + 1 would wrap to 0 in 32 bits and leave
    // no room for the NUL.
    buffer = static_cast<uint8_t *>(zem_heap_alloc(int64_t{size} + 1));
    if (buffer == nullptr) return nullptr;
    buffer[size] = 0;
  }
  // Compressed sections come back decompressed.
  uint8_t *filled = buffer;
  if (size != 0 && !zem_get_full_section_contents(handle, section, &filled)) {
    if (own) free(buffer);
    return nullptr;
  }
  return buffer;
}

// Puts back the link fields of the handle and of its sections, whatever way
// the miniature link ends.
class LinkFieldsGuard {
 public:
  // Saves the fields the miniature link overwrites, then clears the two of the handle, so that the
  // link starts from a file that belongs to no other link. The saved pointer may be the handle's
  // place in an outer link's input list.
  explicit LinkFieldsGuard(zem_file *handle)
      : handle_(handle),
        saved_link_(handle->link_next_or_table),
        saved_is_output_(handle->is_link_output) {
    handle->link_next_or_table = nullptr;
    handle->is_link_output = 0;
    for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
      saved_.push_back({s, s->output_offset, s->output_section});
  }
  // The private table must be released first: the release is given only the handle and the table
  // hangs on link_next_or_table, which the last lines overwrite with the saved value.
  ~LinkFieldsGuard() {
    if (handle_->is_link_output && handle_->link_next_or_table != nullptr)
      _zem_release_link_hash_table(handle_);
    for (const Saved &s : saved_) {
      s.section->output_offset = s.offset;
      s.section->output_section = s.output;
    }
    handle_->link_next_or_table = saved_link_;
    handle_->is_link_output = saved_is_output_;
  }
  // A copy would release the table and restore the fields a second time.
  LinkFieldsGuard(const LinkFieldsGuard &) = delete;
  LinkFieldsGuard &operator=(const LinkFieldsGuard &) = delete;

 private:
  struct Saved {
    zem_section_record *section;
    uint32_t offset;
    zem_section_record *output;
  };
  zem_file *handle_;
  void *saved_link_;
  unsigned saved_is_output_;
  std::vector<Saved> saved_;
};

}  // namespace

uint32_t zem_debug_section_size(const zem_section_record *section) {
  return section->size_before_relax != 0 ? section->size_before_relax : section->size;
}

uint8_t *zem_read_whole_section(zem_file *handle, zem_section_record *section) {
  return plain_contents(handle, section, nullptr);
}

// Sets up a link whose output and single input are both the handle, with one indirect order for
// the section, and lets the target's relocated_section_contents do the work. The guard undoes the
// link on each return; a buffer allocated here is freed on failure, a caller's is left alone.
uint8_t *zem_read_relocated_section(zem_file *handle, zem_section_record *section,
                                    uint8_t *buffer, zem_symbol_record **symbols) {
  if (!is_relocatable(handle) || (section->flags & ZEM_SEC_RELOC) == 0)
    return plain_contents(handle, section, buffer);

  // The guard must come before the table is created, because its constructor clears the field that
  // then holds the table.
  LinkFieldsGuard guard(handle);
  zem_link_hash_table *table = _zem_generic_new_link_hash_table(handle);
  if (table == nullptr) return nullptr;

  zem_link_params params{};
  params.output = handle;
  params.input_files = handle;
  // The private table lives in link_next_or_table while the link runs, so
  // the one-input list has no tail slot that could overwrite it.
  params.input_files_tail = nullptr;
  params.hash = table;
  params.callbacks = &kSilentReports;

  zem_link_order order{};
  order.type = LINK_ORDER_INDIRECT;
  order.input_section = section;
  order.size = section->size;

  const bool own = buffer == nullptr;
  if (own) {
    // The target may fill the section at either size, so the larger one is allocated. With a size
    // of 80 and 100 before relaxation, 101 bytes are taken and the NUL sits at index 100.
    const int64_t size = std::max(section->size, section->size_before_relax);
    buffer = static_cast<uint8_t *>(zem_heap_alloc(size + 1));
    if (buffer == nullptr) return nullptr;
    buffer[size] = 0;
  }
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next) {
    // Debug sections and sections without an output are mapped onto themselves at offset 0. Other
    // sections that an outer link has already placed keep that placement.
    if ((s->flags & ZEM_SEC_DEBUGGING) != 0 || s->output_section == nullptr) {
      s->output_offset = 0;
      s->output_section = s;
    }
  }
  std::vector<zem_symbol_record *> own_symbols;
  if (symbols == nullptr) {
    if (!handle->target->add_file_symbols(handle, &params)) {
      if (own) free(buffer);
      return nullptr;
    }
    const int64_t size = handle->target->symbol_table_size(handle);
    if (size < 0) {
      if (own) free(buffer);
      return nullptr;
    }
    // The target gives the table's size in bytes. The extra slot makes up for the rounding down of
    // the division and keeps data() usable when the size is 0.
    own_symbols.resize(static_cast<size_t>(size) / sizeof(zem_symbol_record *) + 1);
    if (handle->target->read_symbol_table(handle, own_symbols.data()) < 0) {
      if (own) free(buffer);
      return nullptr;
    }
    symbols = own_symbols.data();
  }
  // The false asks for a final link, not a relocatable one. The symbols vector must stay alive
  // until this returns, as the call reads through its pointers.
  uint8_t *result = handle->target->relocated_section_contents(handle, &params, &order, buffer,
                                                               false, symbols);
  if (result == nullptr && own) free(buffer);
  return result;
}
