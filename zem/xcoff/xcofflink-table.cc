// The XCOFF link hash table, its entries, and the small services the
// linker's steps share: the final-definition test, the csect-aware
// relocation reader, the first relocation at an address, held section
// contents, line-number reads, archive records and file-name splitting.
#include <cstdlib>
#include <cstring>

#include "support/filenames.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/relocated_section.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/xcofflink.h"

namespace {
// The table is set up with an entry constructor and, once creation has fully succeeded, a release
// function that also frees the debug strings. The helpers keep what they load or create on the
// section, csect or table, so later calls get the same data back instead of a copy. Their
// allocations come from a file's pool and live as long as that file. Failure is reported as null
// or false.
constexpr const char *kSource = "zem/xcofflink-table.cc";
}

// An entry passed in is initialised in place; only a null one is allocated here, at the full XCOFF
// size. The base constructor runs before the XCOFF fields are set.
zem_hash_entry *xcoff_new_link_symbol(zem_hash_entry *entry, zem_hash_table *table,
                                      const char *name) {
  if (entry == nullptr)
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(xcoff_link_symbol)));
  if (entry == nullptr) return nullptr;
  entry = _zem_new_link_hash_entry(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *h = reinterpret_cast<xcoff_link_symbol *>(entry);
  // Zero could be a real index, so -1 stands for "none yet" here and in the fields below.
  h->output_index = -1;
  h->toc_section = nullptr;
  h->toc_offset = -1;
  h->partner = nullptr;
  h->loader_symbol = nullptr;
  h->loader_index = -1;
  h->flags = 0;
  h->storage_class = XMC_UA;
  return entry;
}

void xcoff_release_link_table(zem_file *output) {
  auto *table = static_cast<xcoff_link_table *>(output->link_next_or_table);
  // The strings hang off the table, so they go before the base release disposes of it.
  if (table != nullptr && table->debug_strings != nullptr) zem_strtab_release(table->debug_strings);
  _zem_release_link_hash_table(output);
}

zem_link_hash_table *xcoff_new_link_table(zem_file *output) {
  auto *table = static_cast<xcoff_link_table *>(calloc(1, sizeof(xcoff_link_table)));
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  if (!_zem_setup_link_hash_table(&table->root, output, xcoff_new_link_symbol,
                                  sizeof(xcoff_link_symbol))) {
    // Setup failed, so the table is still a plain calloc block and is freed directly. Once setup
    // has succeeded, the base release is used instead, as below.
    free(table);
    return nullptr;
  }
  table->debug_strings = zem_strtab_create_xcoff();
  if (table->debug_strings == nullptr) {
    _zem_release_link_hash_table(output);
    return nullptr;
  }
  table->root.release = xcoff_release_link_table;
  if (output->format_data != nullptr && output->target->flavour == ZEM_FLAVOUR_XCOFF)
    xcoff_data(output)->full_aux_header = true;
  return &table->root;
}

bool xcoff_define_common(zem_file *output, zem_link_params *params, zem_link_hash_entry *entry) {
  if (!_zem_generic_allocate_common_symbol(output, params, entry)) return false;
  // Set only after allocation succeeds: the common symbol now has storage in this output and
  // counts as a regular definition.
  xcoff_symbol_of(entry)->flags |= XCOFF_DEF_REGULAR;
  return true;
}

// Tells whether the given csect of input carries the definition that was kept for h. An undefined
// symbol has no winner elsewhere, so the answer is true.
bool xcoff_final_definition_p(zem_file *input, xcoff_link_symbol *h, zem_section_record *csect) {
  switch (h->root.type) {
    case ZEM_LINK_UNDEFINED:
    case ZEM_LINK_UNDEFWEAK:
      return true;
    case ZEM_LINK_DEFINED:
    case ZEM_LINK_DEFWEAK:
      // An absolute csect never qualifies, even when the symbol is absolute too.
      return !zem_is_abs_section(csect) && h->root.def_section == csect;
    case ZEM_LINK_COMMON:
      // A common symbol is matched by owning file, not by csect.
      return h->root.common_info->section->owner == input;
    default:
      ZEM_ABORT(kSource, "xcoff_final_definition_p");
  }
  return false;
}

// A relocatable output keeps the bytes and relocations of every csect, the
// losing one of two definitions too; without a symbol of its own that csect
// would lie outside every csect when the object is read again.
bool xcoff_keeps_losing_csect(const zem_link_params *params, zem_file *input,
                              xcoff_link_symbol *h, zem_section_record *csect, uint8_t smtyp) {
  // The null tests come first because xcoff_final_definition_p reads h without checking it.
  return params->output_kind == ZEM_OUTPUT_RELOCATABLE && smtyp == XTY_SD && h != nullptr &&
         csect != nullptr && !zem_is_abs_section(csect) && !zem_is_und_section(csect) &&
         !xcoff_final_definition_p(input, h, csect);
}

// Creates the record on first use. A failed allocation leaves the pointer null, so a later call
// tries again.
coff_section_data *xcoff_section_data(zem_file *owner, zem_section_record *section) {
  auto *data = static_cast<coff_section_data *>(section->format_section_data);
  if (data == nullptr) {
    data = static_cast<coff_section_data *>(zem_pool_zalloc(owner, sizeof(coff_section_data)));
    section->format_section_data = data;
  }
  return data;
}

xcoff_reloc_entry *xcoff_read_csect_relocs(zem_file *input, zem_section_record *section,
                                           bool cache) {
  // For a csect the result is its own array, not a copy, and the cache argument has no effect.
  if (xcoff_csect_data *csect = xcoff_csect_of(section); csect != nullptr)
    return csect->relocs;
  return coff_read_internal_relocs(input, section, cache, nullptr, false, nullptr);
}

// Returns the index of the first relocation at or after address, or count if there is none. The
// array must be sorted by r_vaddr. With addresses 0, 4, 4, 8, looking for 4 hits index 2 and steps
// back to 1; looking for 6 gives 3, and 9 gives 4.
uint32_t xcoff_find_reloc_index(const xcoff_reloc_entry *relocs, uint32_t count,
                                uint32_t address) {
  if (count == 0) return 0;
  if (count == 1) return relocs[0].r_vaddr < address ? 1 : 0;
  uint32_t lo = 0, hi = count;
  while (lo + 1 < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (address < relocs[mid].r_vaddr) {
      hi = mid;
    } else if (address > relocs[mid].r_vaddr) {
      lo = mid;
    } else {
      lo = mid;
      break;
    }
  }
  // Without an exact hit, lo is the last entry below address, or 0 when every entry is above it.
  if (relocs[lo].r_vaddr < address) return lo + 1;
  while (lo > 0 && relocs[lo - 1].r_vaddr == address) --lo;
  return lo;
}

bool xcoff_keep_section_contents(zem_file *input, zem_section_record *section) {
  coff_section_data *data = xcoff_section_data(input, section);
  if (data == nullptr) return false;
  // Contents already held are kept, so repeated calls do not read the file again.
  if (data->contents != nullptr) return true;
  data->contents = zem_read_whole_section(input, section);
  return data->contents != nullptr;
}

bool xcoff_read_line_numbers(zem_file *input, const zem_section_record *section, uint32_t count,
                             uint8_t *buffer) {
  // The product is formed in 64 bits so that a large count cannot wrap. The buffer must hold this
  // many bytes.
  const uint64_t size = uint64_t{count} * xcoff_backend(input)->line_size;
  if (xcoff_range_in_file(input, section->line_file_position, size) &&
      zem_set_position(input, section->line_file_position, 0) == 0 &&
      zem_read_bytes(buffer, static_cast<int64_t>(size), input) == static_cast<int64_t>(size))
    return true;
  // An error already recorded is kept, as it says more than "truncated".
  if (zem_current_error() == ZEM_ERR_NONE) zem_set_error(ZEM_ERR_FILE_TRUNCATED);
  return false;
}

xcoff_archive_info *xcoff_get_archive_info(xcoff_link_table *table, zem_file *archive) {
  for (xcoff_archive_info *info = table->archives; info != nullptr; info = info->next)
    if (info->archive == archive) return info;
  // There is one zeroed record per archive, allocated from the archive's own pool, so it must not
  // be used after the archive is closed.
  auto *info = static_cast<xcoff_archive_info *>(zem_pool_zalloc(archive, sizeof(xcoff_archive_info)));
  if (info == nullptr) return nullptr;
  info->archive = archive;
  info->next = table->archives;
  table->archives = info;
  return info;
}

// Splits "lib/x/a.o" into "lib/x" and "a.o". The file part points into name, which must therefore
// outlive it; a bare file name gives an empty directory.
bool xcoff_split_file_name(zem_file *handle, const char *name, const char **directory,
                           const char **file) {
  const char *base = path_basename(name);
  *file = base;
  if (base == name) {
    *directory = "";
    return true;
  }
  // The separator is dropped: base is 6 characters in for "lib/x/a.o", giving a length of 5. For
  // "/a.o" the length is 0, so the root is returned as "/" instead of an empty string.
  const size_t length = static_cast<size_t>(base - name) - 1;
  if (length == 0) {
    *directory = "/";
    return true;
  }
  auto *copy = static_cast<char *>(zem_pool_alloc(handle, length + 1));
  if (copy == nullptr) return false;
  memcpy(copy, name, length);
  copy[length] = '\0';
  *directory = copy;
  return true;
}

// Null means the symbol has no section, as when it is undefined, so callers must test for it.
zem_section_record *xcoff_symbol_section(const xcoff_link_symbol *h) {
  if (xcoff_is_defined(h)) return h->root.def_section;
  if (h->root.type == ZEM_LINK_COMMON) return h->root.common_info->section;
  return nullptr;
}
