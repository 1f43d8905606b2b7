// Reading an XCOFF section's relocations: the decoded entries that the
// XCOFF linker walks, and the library's canonical relocations.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/xcoff.h"

// Turns a section's relocation records from the file into two forms. The reader decodes them into
// internal entries and can keep these with the section; the canonical reader builds on it,
// attaches descriptions and symbols, and stores its result in the section for later calls. A
// caller first asks for the size of the pointer array, then passes an array of that size to be
// filled. Entry arrays have different owners, so code that frees one must know where it came from.
int64_t coff_relocs_size(zem_file *handle, zem_section_record *section) {
  if (handle->kind != ZEM_KIND_OBJECT) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return -1;
  }
  // The extra slot is for the null pointer that ends the list.
  return (int64_t{section->reloc_count} + 1) * static_cast<int64_t>(sizeof(zem_reloc_record *));
}

// Returns the caller's array, the section's cached array, or a fresh heap array that the caller
// must free unless it was cached. A null result means failure when count is not zero; with no
// relocations the argument comes back unchanged, null included.
xcoff_reloc_entry *coff_read_internal_relocs(zem_file *handle, zem_section_record *section,
                                             bool cache, uint8_t *external, bool require_internal,
                                             xcoff_reloc_entry *internal) {
  const uint32_t count = section->reloc_count;
  if (count == 0) return internal;
  auto *data = static_cast<coff_section_data *>(section->format_section_data);
  if (data != nullptr && data->relocs != nullptr) {
    // Without require_internal the cached array itself is returned, even if the caller supplied
    // one. With it, internal must have room for count entries.
    if (!require_internal) return data->relocs;
    memcpy(internal, data->relocs, count * sizeof(xcoff_reloc_entry));
    return internal;
  }
  const xcoff_backend_record *backend = xcoff_backend(handle);
  const uint64_t bytes = uint64_t{count} * backend->reloc_size;
  // Checking the range first keeps a damaged count from causing a huge allocation.
  if (!xcoff_range_in_file(handle, section->reloc_file_position, bytes)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  // Owns just the buffer allocated here, so a buffer passed in by the caller is never freed.
  std::unique_ptr<uint8_t, decltype(&free)> temporary(nullptr, free);
  if (external == nullptr) {
    temporary.reset(static_cast<uint8_t *>(zem_heap_alloc(static_cast<int64_t>(bytes))));
    if (temporary == nullptr) return nullptr;
    external = temporary.get();
  }
  if (zem_set_position(handle, section->reloc_file_position, 0) != 0 ||
      zem_read_bytes(external, static_cast<int64_t>(bytes), handle) != static_cast<int64_t>(bytes))
    return nullptr;
  xcoff_reloc_entry *out = internal;
  if (out == nullptr) {
    out = static_cast<xcoff_reloc_entry *>(zem_heap_alloc_array(count, sizeof(xcoff_reloc_entry)));
    if (out == nullptr) return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i)
    backend->decode_reloc(handle, external + uint64_t{i} * backend->reloc_size, &out[i]);
  // An array supplied by the caller is not cached, because the section would later free memory it
  // does not own.
  if (cache && internal == nullptr) {
    if (data == nullptr) {
      data = static_cast<coff_section_data *>(zem_pool_zalloc(handle, sizeof(coff_section_data)));
      if (data == nullptr) {
        free(out);
        return nullptr;
      }
      section->format_section_data = data;
    }
    data->relocs = out;
  }
  return out;
}

int64_t xcoff_read_section_relocs(zem_file *handle, zem_section_record *section,
                                  zem_reloc_record **out, zem_symbol_record **symbols) {
  const uint32_t count = section->reloc_count;
  if (section->relocations == nullptr) {
    if (count == 0) {
      out[0] = nullptr;
      return 0;
    }
    // The symbols must be loaded first, since the loop below relies on the conversion table and
    // its count.
    if (!coff_read_symbols(handle)) return -1;
    xcoff_reloc_entry *entries = coff_read_internal_relocs(handle, section, false, nullptr,
                                                           false, nullptr);
    if (entries == nullptr) return -1;
    // Entries the link cached belong to the section; only a fresh decoding
    // is freed here.
    const auto *cache = static_cast<const coff_section_data *>(section->format_section_data);
    const bool borrowed = cache != nullptr && cache->relocs == entries;
    std::unique_ptr<xcoff_reloc_entry, decltype(&free)> owned(borrowed ? nullptr : entries, free);
    auto *relocs = static_cast<zem_reloc_record *>(
        zem_pool_zalloc_array(handle, count, sizeof(zem_reloc_record)));
    if (relocs == nullptr) return -1;
    const xcoff_file_data *data = xcoff_data(handle);
    for (uint32_t i = 0; i < count; ++i) {
      const xcoff_reloc_entry &entry = entries[i];
      zem_reloc_record &reloc = relocs[i];
      reloc.howto = xcoff_howto_of_entry(&entry);
      if (reloc.howto == nullptr) {
        zem_set_error(ZEM_ERR_BAD_VALUE);
        _zem_emit_message(zem_translate("%s: unsupported relocation type 0x%02x"),
                          handle->file_name, entry.r_rtype);
        return -1;
      }
      reloc.address = entry.r_vaddr - section->address;
      // Entries with index -1, with an illegal index, or read without a symbol array keep the
      // absolute section's symbol.
      reloc.symbol_slot = zem_abs_section.symbol_slot;
      reloc.addend = 0;
      if (entry.r_symndx == -1) continue;
      if (entry.r_symndx < 0 || static_cast<uint32_t>(entry.r_symndx) >= data->conversion_count) {
        _zem_emit_message(zem_translate("%B: warning: illegal symbol index %ld in relocs"), handle,
                          static_cast<long>(entry.r_symndx));
        continue;
      }
      if (symbols == nullptr) continue;
      // Entries count raw symbol table slots, so the conversion table translates the index into a
      // position in the caller's array.
      zem_symbol_record **slot = symbols + data->conversion_table[entry.r_symndx];
      reloc.symbol_slot = slot;
      const zem_symbol_record *symbol = *slot;
      const coff_native_symbol *native = coff_native_of(symbol);
      const bool undefined = native != nullptr && native->sym.n_scnum == 0;
      // The field already contains the address of a symbol defined in this file, so the addend
      // cancels it. A value of 0x20 in a section at 0x1000 gives 0xffffefe0, which is -0x1020.
      if (!undefined && symbol->owner == handle && symbol->section != nullptr)
        reloc.addend = 0u - (symbol->value + symbol->section->address);
    }
    // Set after the loop has finished, so a failed call leaves no partial list and a later call
    // starts afresh.
    section->relocations = relocs;
  }
  // The pointers lead into the section's stored array, so callers must not free them.
  for (uint32_t i = 0; i < count; ++i) out[i] = &section->relocations[i];
  out[count] = nullptr;
  return count;
}
