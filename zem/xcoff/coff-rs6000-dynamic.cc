// A shared object's loader section as canonical dynamic symbols and
// relocations. Every count, offset and string offset of the loader header
// is checked against the section before it is followed.
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/xcoff/xcoff.h"

namespace {

// Turns the .loader section of an XCOFF shared object into null-ended arrays of symbol and
// relocation pointers. Each entry point goes through loader_of, which keeps the section bytes on
// the handle after the first read and decodes and checks the header on every call. Callers size
// their array with the matching size function and then have it filled; the records themselves come
// from the handle's pool. Relocations point into the caller's symbol array, so symbols are read
// first and that array must outlive the relocations.
constexpr uint8_t L_WEAK = 0x08;
constexpr uint8_t L_EXPORT = 0x10;
constexpr uint8_t XMC_XO = 7;

// The loader contents and their decoded header, or null with the error set.
const uint8_t *loader_of(zem_file *handle, xcoff_loader_header *header) {
  if (!(handle->file_flags & ZEM_F_DYNAMIC)) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return nullptr;
  }
  zem_section_record *loader = zem_find_section(handle, ".loader");
  if (loader == nullptr) {
    zem_set_error(ZEM_ERR_NO_SYMBOLS);
    return nullptr;
  }
  xcoff_file_data *data = xcoff_data(handle);
  const xcoff_backend_record *backend = xcoff_backend(handle);
  if (data->loader_contents == nullptr) {
    // The section must at least hold the header that is decoded below, and must lie within the
    // file before its size is used for an allocation.
    if (loader->size < backend->loader_header_size ||
        !xcoff_range_in_file(handle, loader->file_position, loader->size)) {
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return nullptr;
    }
    auto *bytes = static_cast<uint8_t *>(zem_pool_alloc(handle, loader->size));
    if (bytes == nullptr || !zem_read_section_contents(handle, loader, bytes, 0, loader->size))
      return nullptr;
    // Stored only after a complete read, so a failed attempt leaves nothing behind for later calls
    // to use.
    data->loader_contents = bytes;
    data->loader_size = loader->size;
  }
  backend->decode_loader_header(handle, data->loader_contents, header);
  // The symbols, the relocations after them and the string table must all
  // lie inside the section.
  const uint64_t size = data->loader_size;
  // The products are formed in 64 bits. With 12-byte entries a count of 0x20000000 gives
  // 0x180000000, which 32 bits would wrap to 0x80000000.
  const uint64_t relocs_end = uint64_t{backend->loader_relocs_offset(handle, header)} +
                              uint64_t{header->l_nreloc} * backend->loader_reloc_size;
  const uint64_t symbols_end = uint64_t{backend->loader_header_size} +
                               uint64_t{header->l_nsyms} * backend->loader_symbol_size;
  // The length is compared with the room left after l_stoff, so no sum can wrap: size 1000 and
  // offset 900 allow at most 100 bytes. The offset test must come first, or the subtraction itself
  // would wrap.
  if (symbols_end > size || relocs_end > size || header->l_stoff > size ||
      header->l_stlen > size - header->l_stoff) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return nullptr;
  }
  return data->loader_contents;
}

// A loader string: inside the string table and ended by a NUL there.
const char *loader_string(const uint8_t *contents, const xcoff_loader_header &header,
                          uint32_t offset) {
  const char *table = reinterpret_cast<const char *>(contents) + header.l_stoff;
  // A bad offset or missing NUL yields a placeholder name, so one damaged symbol does not fail the
  // whole table. A good result points into the kept loader contents and is not copied.
  if (offset >= header.l_stlen || memchr(table + offset, 0, header.l_stlen - offset) == nullptr)
    return zem_translate("<corrupt>");
  return table + offset;
}

}  // namespace

int64_t xcoff_dynamic_symtab_size(zem_file *handle) {
  xcoff_loader_header header;
  if (loader_of(handle, &header) == nullptr) return -1;
  // One extra slot for the closing null pointer; five symbols need six pointers, 48 bytes on a
  // 64-bit host.
  return (int64_t{header.l_nsyms} + 1) * static_cast<int64_t>(sizeof(zem_symbol_record *));
}

int64_t xcoff_dynamic_relocs_size(zem_file *handle) {
  xcoff_loader_header header;
  if (loader_of(handle, &header) == nullptr) return -1;
  // Counts the closing null pointer as well.
  return (int64_t{header.l_nreloc} + 1) * static_cast<int64_t>(sizeof(zem_reloc_record *));
}

int64_t xcoff_read_dynamic_symtab(zem_file *handle, zem_symbol_record **out) {
  xcoff_loader_header header;
  const uint8_t *contents = loader_of(handle, &header);
  if (contents == nullptr) return -1;
  const xcoff_backend_record *backend = xcoff_backend(handle);
  // One zeroed block holds all symbols. Asking for at least one keeps the null test from depending
  // on what a zero-length request returns.
  auto *symbols = static_cast<coff_symbol *>(
      zem_pool_zalloc_array(handle, header.l_nsyms == 0 ? 1 : header.l_nsyms, sizeof(coff_symbol)));
  if (symbols == nullptr) return -1;
  const uint8_t *at = contents + backend->loader_symbols_offset(handle, &header);
  for (uint32_t i = 0; i < header.l_nsyms; ++i, at += backend->loader_symbol_size) {
    xcoff_loader_symbol ls;
    backend->decode_loader_symbol(handle, at, &ls);
    zem_symbol_record &s = symbols[i].symbol;
    s.owner = handle;
    if (ls.l_zeroes == 0) {
      s.name = loader_string(contents, header, ls.l_offset);
    } else {
      // An inline name may fill all 8 bytes without a NUL, so it is copied into 9 bytes and ended
      // there.
      auto *name = static_cast<char *>(zem_pool_alloc(handle, 9));
      if (name == nullptr) return -1;
      memcpy(name, ls.l_name, 8);
      name[8] = 0;
      s.name = name;
    }
    // Symbols of this class hold an absolute address and belong to no section of the file,
    // whatever their section number says.
    s.section = ls.l_smclas == XMC_XO ? &zem_abs_section : coff_section_by_index(handle, ls.l_scnum);
    // The file stores addresses, the record an offset in its section: 0x10000150 in a section at
    // 0x10000100 becomes 0x50.
    s.value = ls.l_value - s.section->address;
    // Symbols that are not exported keep the zero flags of the allocation, even if marked weak.
    if (ls.l_smtype & L_EXPORT) s.flags = (ls.l_smtype & L_WEAK) ? ZEM_SYM_WEAK : ZEM_SYM_GLOBAL;
    out[i] = &s;
  }
  out[header.l_nsyms] = nullptr;
  return header.l_nsyms;
}

int64_t xcoff_read_dynamic_relocs(zem_file *handle, zem_reloc_record **out,
                                  zem_symbol_record **symbols) {
  xcoff_loader_header header;
  const uint8_t *contents = loader_of(handle, &header);
  if (contents == nullptr) return -1;
  const xcoff_backend_record *backend = xcoff_backend(handle);
  auto *relocs = static_cast<zem_reloc_record *>(zem_pool_zalloc_array(
      handle, header.l_nreloc == 0 ? 1 : header.l_nreloc, sizeof(zem_reloc_record)));
  if (relocs == nullptr) return -1;
  // Loader symbol indices 0, 1 and 2 stand for these sections in this order; real loader symbols
  // start at 3.
  static constexpr const char *kSections[] = {".text", ".data", ".bss"};
  const uint8_t *at = contents + backend->loader_relocs_offset(handle, &header);
  for (uint32_t i = 0; i < header.l_nreloc; ++i, at += backend->loader_reloc_size) {
    xcoff_loader_reloc lr;
    backend->decode_loader_reloc(handle, at, &lr);
    zem_reloc_record &r = relocs[i];
    if (lr.l_symndx < 3) {
      zem_section_record *section = zem_find_section(handle, kSections[lr.l_symndx]);
      // The relocation needs a slot to point to, so a missing section or one without a section
      // symbol fails the read.
      if (section == nullptr || section->symbol_slot == nullptr) {
        zem_set_error(ZEM_ERR_BAD_VALUE);
        return -1;
      }
      r.symbol_slot = section->symbol_slot;
    } else {
      // The index must name one of the loader symbols read before.
      if (symbols == nullptr || lr.l_symndx - 3 >= header.l_nsyms) {
        zem_set_error(ZEM_ERR_BAD_VALUE);
        return -1;
      }
      // Points to the caller's array slot, not to the symbol: index 5 refers to symbols[2].
      r.symbol_slot = symbols + (lr.l_symndx - 3);
    }
    // Kept as the full address, unlike symbol values, which are made relative to their section.
    r.address = lr.l_vaddr;
    r.addend = 0;
    // All loader relocations share the backend's one howto; the type in the entry is not
    // consulted.
    r.howto = backend->dynamic_reloc_howto;
    out[i] = &r;
  }
  out[header.l_nreloc] = nullptr;
  return header.l_nreloc;
}
