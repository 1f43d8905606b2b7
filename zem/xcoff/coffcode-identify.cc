// Recognising an XCOFF object: the file and auxiliary headers, the private
// data they set up, the architecture they name and the sections made from
// the section headers. Recognition either completes or leaves the handle as
// it found it.
#include <cstring>
#include <memory>

#include "zem/core/compress.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/xcoff.h"

namespace {

// Reads `count` bytes at the current position; true when all came.
bool read_all(zem_file *handle, void *buffer, uint64_t count) {
  // The count must match exactly, so a file that ends early is a failure just like a read error;
  // the callers decide which error code to leave.
  return zem_read_bytes(buffer, static_cast<int64_t>(count), handle) ==
         static_cast<int64_t>(count);
}

// The copy belongs to the handle's pool, so callers don't free it. The length is passed in because
// a section header name may fill all 8 bytes with no terminator; one is added here.
char *pool_copy(zem_file *handle, const char *text, size_t length) {
  auto *copy = static_cast<char *>(zem_pool_alloc(handle, length + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

// Compressed DWARF sections of the .debug_ and .zdebug_ forms get their
// compression state (and name) as the handle asks.
bool set_up_compression(zem_file *handle, zem_section_record *section) {
  const char *name = section->name;
  const size_t length = strlen(name);
  // ".debug_" is 7 characters and ".zdebug_" is 8, so at least one more must follow: the shortest
  // names taken are 8 and 9 long. The length test also keeps the index reads below inside the
  // string.
  if (!(section->flags & ZEM_SEC_DEBUGGING) || length < 8) return true;
  const bool plain = name[1] == 'd' && name[6] == '_';
  const bool zname = name[1] == 'z' && name[7] == '_' && length > 8;
  if (!plain && !zname) return true;
  // Contents that are already compressed are left as they are, name included, unless the handle
  // asks for decompression.
  if (zem_check_section_compressed(handle, section)) {
    if (!(handle->file_flags & ZEM_F_DECOMPRESS)) return true;
    if (!zem_init_section_decompress_status(handle, section)) {
      _zem_emit_message(zem_translate("%B: unable to initialize decompress status for section %s"),
                        handle, name);
      return false;
    }
    // For ".zdebug_info" the 11 characters "zdebug_info" are copied and the first is overwritten,
    // giving ".debug_info".
    if (zname) {  // ".zdebug_x" becomes ".debug_x"
      char *renamed = pool_copy(handle, name + 1, length - 1);
      if (renamed == nullptr) return false;
      renamed[0] = '.';
      zem_change_section_name(handle, section, renamed);
    }
    return true;
  }
  // Contents are uncompressed from here on. Empty sections and those already named with the z are
  // not compressed.
  if (!(handle->file_flags & ZEM_F_COMPRESS) || section->size == 0 || zname) return true;
  if (!zem_precompress_input_section(handle, section)) {
    _zem_emit_message(zem_translate("%B: unable to initialize compress status for section %s"),
                      handle, name);
    return false;
  }
  // The call above can succeed without compressing, so the name changes only when the state did.
  // Copying `length` bytes from name + 1 takes the terminator along: ".debug_info", 11 long,
  // becomes ".zdebug_info" in 13 bytes.
  if (section->compress_status != ZEM_COMPRESS_NONE) {
    auto *renamed = static_cast<char *>(zem_pool_alloc(handle, length + 2));
    if (renamed == nullptr) return false;
    renamed[0] = '.';
    renamed[1] = 'z';
    memcpy(renamed + 2, name + 1, length);
    zem_change_section_name(handle, section, renamed);
  }
  return true;
}

}  // namespace

bool xcoff_magic_ok(zem_file *, const xcoff_file_header *header) {
  return header->f_magic == 0x1DF || header->f_magic == 0x1DD || header->f_magic == 0x1D8;
}

// The file header, auxiliary header and section table are read one after another from the current
// position, so nothing may move it before coff_make_sections_from_headers has read the table.
const zem_target_record *coff_identify_object(zem_file *handle) {
  const xcoff_backend_record *backend = xcoff_backend(handle);
  uint8_t bytes[XCOFF_FILE_HEADER_SIZE];
  if (!read_all(handle, bytes, sizeof bytes)) {
    // A real I/O error is kept; any other short read only means that the file is too small to be
    // of this format.
    if (zem_current_error() != ZEM_ERR_SYSTEM_CALL) zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  xcoff_file_header header;
  backend->decode_file_header(handle, bytes, &header);
  // f_opthdr comes from the file and sets how many bytes go into the fixed aux_bytes buffer, so it
  // must be bounded before the read below.
  if (!backend->magic_ok(handle, &header) || header.f_opthdr > backend->aux_header_size) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  xcoff_aux_header aux{};
  if (header.f_opthdr != 0) {
    // Zero-filled, so that a header shorter than the full size decodes with its missing fields as
    // zero.
    uint8_t aux_bytes[XCOFF_AUX_HEADER_SIZE] = {};
    if (!read_all(handle, aux_bytes, header.f_opthdr)) return nullptr;
    backend->decode_aux_header(handle, aux_bytes, &aux);
  }
  return coff_make_sections_from_headers(handle, header.f_nscns, &header,
                                         header.f_opthdr != 0 ? &aux : nullptr);
}

// xcoff_make_object runs first and supplies the defaults; the auxiliary header then replaces them
// only if it is full size. After a short one cpu_type stays -1, which sends
// xcoff_choose_architecture to the symbol table.
xcoff_file_data *xcoff_setup_file_data(zem_file *handle, const xcoff_file_header *header,
                                       const xcoff_aux_header *aux) {
  if (!xcoff_make_object(handle)) return nullptr;
  xcoff_file_data *data = xcoff_data(handle);
  data->symbol_table_position = header->f_symptr;
  // The usual COFF split of a symbol type: a type of 0x24 has basic type 4 in the low four bits
  // and derived type 2 in the two bits above.
  data->basic_type_mask = 15;
  data->basic_type_shift = 4;
  data->derived_type_mask = 0x30;
  data->derived_type_shift = 2;
  data->timestamp = header->f_timdat;
  // Both counts are of raw table entries, so auxiliary entries are included.
  data->conversion_count = header->f_nsyms;
  data->raw_symbol_count = header->f_nsyms;
  if (header->f_flags & F_SHROBJ) handle->file_flags |= ZEM_F_DYNAMIC;
  if (aux != nullptr && header->f_opthdr >= XCOFF_AUX_HEADER_SIZE) {
    data->full_aux_header = true;
    data->toc = aux->o_toc;
    data->toc_section_number = aux->o_sntoc;
    data->entry_section_number = aux->o_snentry;
    data->text_alignment = aux->o_algntext;
    data->data_alignment = aux->o_algndata;
    data->module_type = aux->o_modtype;
    data->cpu_type = aux->o_cputype;
    data->max_data = aux->o_maxdata;
    data->max_stack = aux->o_maxstack;
  }
  return data;
}

const zem_target_record *coff_make_sections_from_headers(zem_file *handle, uint32_t section_count,
                                                         const xcoff_file_header *header,
                                                         const xcoff_aux_header *aux) {
  const xcoff_backend_record *backend = xcoff_backend(handle);
  const uint32_t saved_flags = handle->file_flags;
  const uint32_t saved_start = handle->start_address;
  void *const saved_data = handle->format_data;
  void *mark = nullptr;
  // The section table lives in the pool too, and grows as sections are made:
  // its buckets as they were before the mark outlive the release.
  const zem_hash_table saved_table = handle->section_table;
  // Each failure below leaves through here. The private data and names were allocated after the
  // mark and go with the release, so format_data and the section table must be put back to the
  // values they had before it.
  auto fail = [&]() -> const zem_target_record * {
    if (mark != nullptr) {
      zem_pool_release(handle, mark);
      handle->section_table = saved_table;
    }
    // Sections made so far stay in the pool's released part: drop them.
    zem_reset_section_list(handle);
    handle->file_flags = saved_flags;
    handle->start_address = saved_start;
    handle->format_data = saved_data;
    return nullptr;
  };

  uint32_t flags = handle->file_flags;
  // F_RELFLG, F_LNNO and F_LSYMS say that something was stripped, so the handle's flags are set
  // when those bits are clear.
  if (!(header->f_flags & F_RELFLG)) flags |= ZEM_F_HAS_RELOCS;
  if (header->f_flags & F_EXEC) flags |= ZEM_F_EXECUTABLE | ZEM_F_PAGED;
  if (!(header->f_flags & F_LNNO)) flags |= ZEM_F_HAS_LINE_NUMBERS;
  if (!(header->f_flags & F_LSYMS)) flags |= ZEM_F_HAS_LOCALS;
  handle->file_flags = flags;
  handle->symbol_count = header->f_nsyms;
  if (header->f_nsyms != 0) handle->file_flags |= ZEM_F_HAS_SYMBOLS;
  handle->start_address = aux != nullptr ? aux->o_entry : 0;

  // This one-byte allocation marks the place in the pool to release back to. It has to come before
  // setup_file_data, or the private data would survive a failure.
  mark = zem_pool_alloc(handle, 1);
  if (mark == nullptr || backend->setup_file_data(handle, header, aux) == nullptr) return fail();

  // The product is taken in 64 bits so that a large section count can't wrap. The extra byte below
  // keeps the allocation non-empty for an object with no sections.
  const uint64_t table_size = uint64_t{section_count} * backend->section_header_size;
  std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[table_size + 1]);
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return fail();
  }
  if (!read_all(handle, table.get(), table_size)) return fail();
  // This may seek to the symbol table, so it has to follow the read of the section table. It also
  // needs the cpu_type that setup_file_data stored.
  if (!backend->choose_architecture(handle, header)) return fail();

  for (uint32_t i = 0; i < section_count; ++i) {
    xcoff_section_header sh;
    backend->decode_section_header(handle, table.get() + i * backend->section_header_size, &sh);
    const size_t length = strnlen(sh.s_name, 8);
    char *name = pool_copy(handle, sh.s_name, length);
    if (name == nullptr) return fail();
    // Section names may repeat in one object, so a new section is made for each header; the number
    // in target_index tells them apart.
    zem_section_record *section = zem_add_duplicate_section(handle, name);
    if (section == nullptr) return fail();
    section->address = sh.s_vaddr;
    section->load_address = sh.s_paddr;
    section->size = sh.s_size;
    section->file_position = sh.s_scnptr;
    section->reloc_file_position = sh.s_relptr;
    section->reloc_count = sh.s_nreloc;
    // For an overflow header this takes the new section out of the list again. The record itself
    // stays usable, so the assignments that follow do no harm.
    backend->apply_overflow_header(handle, section, &sh);
    section->line_file_position = sh.s_lnnoptr;
    section->line_number_count = sh.s_nlnno;
    // Numbers start at 1 and count overflow headers too, so a section's number is always its place
    // in the header table.
    section->target_index = static_cast<int32_t>(i + 1);
    uint32_t section_flags = 0;
    const bool ok =
        backend->section_flags_from_type(handle, &sh, name, section, &section_flags);
    if (section_flags & 0x4000000) section->line_number_count = 0;
    if (sh.s_nreloc != 0) section_flags |= ZEM_SEC_RELOC;
    if (sh.s_scnptr != 0) section_flags |= ZEM_SEC_HAS_CONTENTS;
    section->flags = section_flags;
    if (!set_up_compression(handle, section)) return fail();
    if (!ok) return fail();
  }
  return handle->target;
}

// The CPU comes from the auxiliary header if it gave one, otherwise from the first symbol if that
// is a C_FILE entry. With neither, the backend's own architecture and machine stand.
bool xcoff_choose_architecture(zem_file *handle, const xcoff_file_header *header) {
  const xcoff_backend_record *backend = xcoff_backend(handle);
  int32_t cpu = xcoff_data(handle)->cpu_type;
  zem_arch_family architecture = backend->architecture;
  uint32_t machine = backend->machine;
  if (cpu == -1) {
    cpu = 0;
    if (header->f_nsyms != 0) {
      uint8_t bytes[XCOFF_SYMBOL_SIZE];
      if (zem_set_position(handle, header->f_symptr, 0) != 0 ||
          !read_all(handle, bytes, sizeof bytes))
        return false;
      xcoff_symbol_entry first;
      backend->decode_symbol(handle, bytes, &first);
      // The low byte of a C_FILE symbol's type holds the CPU number: 0x0003 selects the common
      // PowerPC machine. Another first symbol leaves 0, which matches no case below.
      if (first.n_sclass == C_FILE) cpu = first.n_type & 0xff;
    } else {
      cpu = -1;
    }
  }
  if (cpu != -1) {
    switch (cpu & 0xff) {
      case 1: architecture = ZEM_ARCH_POWERPC, machine = 601; break;
      case 2: architecture = ZEM_ARCH_POWERPC, machine = 620; break;
      case 3: architecture = ZEM_ARCH_POWERPC, machine = ZEM_MACH_PPC_COMMON; break;
      case 4: architecture = ZEM_ARCH_RS6000, machine = ZEM_MACH_RS6000; break;
      default: break;
    }
  }
  _zem_generic_set_arch_and_machine(handle, architecture, machine);
  return true;
}

// Type bits are tried first, in a fixed order, and the name decides only when none of them is set.
// A section with both STYP_TEXT and STYP_DATA is therefore taken as text.
bool xcoff_section_flags_from_type(zem_file *, const xcoff_section_header *header,
                                   const char *name, zem_section_record *, uint32_t *out) {
  if (out == nullptr) return false;
  const uint32_t type = header->s_flags;
  const uint32_t never = (type & STYP_NOLOAD) ? ZEM_SEC_NEVER_LOAD : 0;
  // The never-load values carry the 0x4000000 bit, on which coff_make_sections_from_headers clears
  // the line number count.
  const uint32_t text = never ? 0x4000210u : 0x13u;
  const uint32_t data = never ? 0x4000220u : 0x23u;
  auto starts = [name](const char *prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; };
  uint32_t flags;
  if (type & STYP_TEXT) flags = text;
  else if (type & STYP_DATA) flags = data;
  else if (type & STYP_BSS) flags = never | ZEM_SEC_ALLOC;
  else if (type & STYP_INFO) flags = never;
  else if (type & STYP_PAD) flags = 0;
  else if (type & (STYP_EXCEPT | STYP_LOADER | STYP_TYPCHK)) flags = never | ZEM_SEC_LOAD;
  else if (type & STYP_DWARF) flags = never | ZEM_SEC_DEBUGGING;
  else if (strcmp(name, ".text") == 0) flags = text;
  else if (strcmp(name, ".data") == 0) flags = data;
  else if (strcmp(name, ".bss") == 0) flags = never | ZEM_SEC_ALLOC;
  else if (starts(".debug") || starts(".zdebug") || starts(".stab")) flags = never;
  else flags = never | ZEM_SEC_ALLOC | ZEM_SEC_LOAD;
  if ((type & STYP_OVRFLO) && (type & STYP_TEXT))
    flags = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_READONLY;
  *out = flags;
  return true;
}

// An overflow header holds the true counts of another section, named by number in s_nreloc:
// relocations in s_paddr, line numbers in s_vaddr. With s_nreloc 2 and s_paddr 70000, section 2
// gets 70000 relocations. Only sections already made are found, so the overflow header must come
// after the one it extends.
void xcoff_apply_overflow_header(zem_file *handle, zem_section_record *section,
                                 const xcoff_section_header *header) {
  if (!(header->s_flags & STYP_OVRFLO)) return;
  const zem_section_record *self = section;
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next) {
    if (s != self && s->target_index == static_cast<int32_t>(header->s_nreloc)) {
      s->reloc_count = header->s_paddr;
      s->line_number_count = header->s_vaddr;
      break;
    }
  }
  // Unlinks only a section that is still in the list, so that section_count drops once for it.
  if (section->prev != nullptr || handle->first_section == section) {
    zem_unlink_section(handle, section);
    --handle->section_count;
  }
}

// Never returns null: -1 and -2 give the absolute section, and 0 or a number that no section has
// gives the undefined one.
zem_section_record *coff_section_by_index(zem_file *handle, int32_t number) {
  if (number == -1 || number == -2) return &zem_abs_section;
  if (number == 0) return &zem_und_section;
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
    if (s->target_index == number) return s;
  return &zem_und_section;
}
