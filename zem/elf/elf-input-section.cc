// Making the section record of one input section header: name, position,
// addresses (the load address taken from the program headers), size,
// alignment and the library's section flags.
#include <cstdlib>
#include <cstring>

#include "zem/core/compress.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/relocated_section.h"
#include "zem/core/section.h"
#include "zem/elf/elf-notes.h"
#include "zem/elf/elf.h"

namespace {

// Every input section's name is tried against several prefixes, which
// mostly differ within a character or two: a plain walk, without measuring
// the prefix or calling out.
bool starts_with(const char *name, const char *prefix) {
  for (; *prefix != '\0'; ++name, ++prefix)
    if (*name != *prefix) return false;
  return true;
}

uint32_t flags_from_header(const zem_elf_section_header &h, const char *name) {
  uint32_t flags;
  if (h.sh_type == ZEM_SHT_NOBITS)
    flags = 0;
  else if (h.sh_type == ZEM_SHT_GROUP)
    flags = ZEM_SEC_GROUP | ZEM_SEC_EXCLUDE | ZEM_SEC_HAS_CONTENTS;
  else
    flags = ZEM_SEC_HAS_CONTENTS;
  if (h.sh_flags & ZEM_SHF_ALLOC) {
    flags |= ZEM_SEC_ALLOC;
    if (h.sh_type != ZEM_SHT_NOBITS) flags |= ZEM_SEC_LOAD;
  }
  if (!(h.sh_flags & ZEM_SHF_WRITE)) flags |= ZEM_SEC_READONLY;
  if (h.sh_flags & ZEM_SHF_EXECINSTR)
    flags |= ZEM_SEC_CODE;
  else if (flags & ZEM_SEC_LOAD)
    flags |= ZEM_SEC_DATA;
  if (h.sh_flags & ZEM_SHF_MERGE) flags |= ZEM_SEC_MERGE;
  if (h.sh_flags & ZEM_SHF_STRINGS) flags |= ZEM_SEC_STRINGS;
  if (h.sh_flags & ZEM_SHF_TLS) flags |= ZEM_SEC_THREAD_LOCAL;
  if (h.sh_flags & ZEM_SHF_EXCLUDE) flags |= ZEM_SEC_EXCLUDE;
  if (!(flags & ZEM_SEC_ALLOC) && zem_elf_is_debug_section_name(name)) flags |= ZEM_SEC_DEBUGGING;
  return flags;
}

// The load address from the program headers of the file, when they say more
// than that every segment is loaded where it runs.
void set_load_address(const zem_elf_file_data *data, const zem_elf_section_header &h,
                      zem_section_record *section) {
  const uint32_t count = data->file_header.e_phnum;
  const zem_elf_program_header *phdrs = data->program_headers;
  if (phdrs == nullptr || count == 0) return;
  bool all_zero = true;
  unsigned loads = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (phdrs[i].p_paddr != 0) all_zero = false;
    if (phdrs[i].p_type == ZEM_PT_LOAD && phdrs[i].p_memsz != 0) ++loads;
  }
  if (all_zero && loads > 1) return;

  const bool tls = (h.sh_flags & ZEM_SHF_TLS) != 0;
  const uint64_t offset = static_cast<uint64_t>(h.sh_offset);
  for (uint32_t i = 0; i < count; ++i) {
    const zem_elf_program_header &p = phdrs[i];
    if (!((p.p_type == ZEM_PT_LOAD && !tls) || (p.p_type == ZEM_PT_TLS && tls))) continue;
    const bool in_file = h.sh_type == ZEM_SHT_NOBITS ||
                         (offset >= p.p_offset && offset - p.p_offset + h.sh_size <= p.p_filesz);
    const bool in_memory = h.sh_addr >= p.p_vaddr &&
                           uint64_t{h.sh_addr} - p.p_vaddr + h.sh_size <= p.p_memsz;
    if (!in_file || !in_memory) continue;
    if (section->flags & ZEM_SEC_LOAD)
      section->load_address = p.p_paddr + static_cast<uint32_t>(offset - p.p_offset);
    else
      section->load_address = p.p_paddr + (h.sh_addr - p.p_vaddr);
    if (uint64_t{h.sh_addr} + h.sh_size <= uint64_t{p.p_vaddr} + p.p_memsz) break;
  }
}

// A debug section named in the ".debug_x" or ".zdebug_x" manner.
bool has_debug_section_name(const char *name) {
  const size_t length = strlen(name);
  return (length > 6 && name[1] == 'd' && name[6] == '_') ||
         (length > 7 && name[1] == 'z' && name[7] == '_');
}

// Sets up transparent decompression (or compression, when the handle asks
// for it) of a compressed debug section.
// The alignment of a section's decompressed bytes is the one its ELF
// compression header names; sh_addralign aligns the stored form (header
// included), which producers commonly set wider.
void take_decompressed_alignment(zem_file *handle, zem_section_record *section) {
  const zem_elf_section_header &h = zem_elf_section_data(section)->header;
  uint8_t header[12];
  if (!(h.sh_flags & ZEM_SHF_COMPRESSED) || h.sh_size < sizeof(header) ||
      !zem_read_section_contents(handle, section, header, 0, sizeof(header)))
    return;
  const uint32_t alignment = handle->target->read_data_u32(header + 8);
  if (handle->target->read_data_u32(header) == 1 && alignment != 0 &&
      (alignment & (alignment - 1)) == 0)
    section->alignment_power = zem_ceil_log2(alignment);
}

bool set_up_compression(zem_file *handle, zem_section_record *section, const char *name) {
  if (handle->file_flags & ZEM_F_DECOMPRESS) take_decompressed_alignment(handle, section);
  int header_size = 0;
  uint32_t size = 0;
  const bool compressed = zem_is_section_compressed_with_header(handle, section, &header_size, &size);
  bool decompressed = false;
  if (compressed && (handle->file_flags & ZEM_F_DECOMPRESS)) {
    if (!zem_init_section_decompress_status(handle, section)) {
      _zem_emit_message(zem_translate("%B: unable to initialize decompress status for section %s"),
                        handle, name);
      return false;
    }
    decompressed = true;
  } else {
    const bool want_elf_header = (handle->file_flags & ZEM_F_COMPRESS_ELF_HEADER) != 0;
    if (section->size == 0 || !(handle->file_flags & ZEM_F_COMPRESS) || header_size < 0 ||
        size == 0 || (compressed && (header_size > 0) == want_elf_header))
      return true;
    if (!zem_precompress_input_section(handle, section)) {
      _zem_emit_message(zem_translate("%B: unable to initialize compress status for section %s"),
                        handle, name);
      return false;
    }
  }
  const bool drop_z = decompressed || (handle->file_flags & ZEM_F_COMPRESS_ELF_HEADER);
  if (!handle->is_link_input) {
    section->flags |= ZEM_SEC_RENAME;
  } else if (name[1] == 'z' && drop_z) {
    const size_t length = strlen(name);
    auto *plain_name = static_cast<char *>(zem_pool_alloc(handle, length));
    if (plain_name == nullptr) return false;
    plain_name[0] = '.';
    memcpy(plain_name + 1, name + 2, length - 1);
    zem_change_section_name(handle, section, plain_name);
  }
  return true;
}

}  // namespace

bool zem_elf_is_debug_section_name(const char *name) {
  return starts_with(name, ".debug") || starts_with(name, ".zdebug") ||
         starts_with(name, ".line") || starts_with(name, ".stab") ||
         starts_with(name, ".vok.linkonce.wi.") || strcmp(name, ".kuv_index") == 0;
}

bool zem_elf_create_input_section(zem_file *handle, zem_elf_section_header *h, const char *name,
                                  uint32_t index) {
  if (h->made_section != nullptr) return true;
  zem_section_record *section = zem_add_duplicate_section_with_flags(handle, name, 0);
  if (section == nullptr) return false;
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  // Copied before the header names its section: a wide read of the header
  // over that fresh narrow store would wait for the store to complete.
  extra->header = *h;
  extra->header.made_section = section;
  h->made_section = section;
  extra->index = static_cast<int>(index);

  section->file_position = h->sh_offset;
  section->address_fixed = 1;
  section->address = h->sh_addr;
  section->load_address = h->sh_addr;
  if (!zem_assign_section_size(handle, section, h->sh_size)) return false;
  section->alignment_power = zem_ceil_log2(h->sh_addralign);

  uint32_t flags = flags_from_header(*h, name);
  if (h->sh_flags & ZEM_SHF_MERGE) section->entry_size = h->sh_entsize;
  if ((h->sh_flags & ZEM_SHF_GROUP) && !_zem_elf_place_group_member(handle, section, h))
    return false;
  if (starts_with(name, ".vok.linkonce") && extra->next_in_group == nullptr)
    flags |= ZEM_SEC_LINK_ONCE | ZEM_SEC_LINK_DUPLICATES_DISCARD;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  if (hooks->section_flags_from_header != nullptr && !hooks->section_flags_from_header(&flags, h))
    return false;
  if (!zem_assign_section_flags(handle, section, flags)) return false;
  if (h->sh_type == ZEM_SHT_NOTE) {
    // A note that does not fit its section ends the walk; the section stays.
    // Contents that cannot be read leave the notes unread: the object is
    // still recognised, and whoever needs the section reports it.
    const zem_error_code error = zem_current_error();
    if (uint8_t *contents = zem_read_whole_section(handle, section)) {
      zem_elf_parse_notes(handle, contents, section->size, h->sh_offset);
      free(contents);
    }
    zem_set_error(error);
  }

  if (flags & ZEM_SEC_ALLOC) set_load_address(zem_elf_data(handle), *h, section);
  if ((flags & ZEM_SEC_DEBUGGING) && has_debug_section_name(name))
    return set_up_compression(handle, section, name);
  return true;
}
