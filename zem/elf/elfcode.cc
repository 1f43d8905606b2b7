// ELF32 records: conversions between the packed file records and their
// in-memory forms, the class layout record, and the writers of the file
// header, the section header table and the program header table.
#include "zem/elf/elfcode.h"

#include <algorithm>
#include <cstring>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/member.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf.h"

namespace {

// Field access in the header byte order of the handle's format record,
// decided once per record instead of one indirect call per field.
struct Fields {
  // Anything other than ZEM_ENDIAN_LITTLE counts as big-endian.
  bool big;
  explicit Fields(const zem_file *handle)
      : big(handle->target->header_byte_order != ZEM_ENDIAN_LITTLE) {}
  // Offsets are in bytes from the start of the packed record, so the layout of the in-memory
  // structs, which order and widen some fields differently, plays no part.
  uint32_t u32(const void *base, unsigned offset) const {
    const uint8_t *p = static_cast<const uint8_t *>(base) + offset;
    return big ? zem_get_be32(p) : zem_get_le32(p);
  }
  int32_t s32(const void *base, unsigned offset) const {
    // Reinterprets the same 32 bits as signed: 0xfffffffc in the file becomes -4.
    return static_cast<int32_t>(u32(base, offset));
  }
  uint16_t u16(const void *base, unsigned offset) const {
    const uint8_t *p = static_cast<const uint8_t *>(base) + offset;
    return big ? zem_get_be16(p) : zem_get_le16(p);
  }
  void put32(void *base, unsigned offset, uint32_t value) const {
    uint8_t *p = static_cast<uint8_t *>(base) + offset;
    big ? zem_put_be32(value, p) : zem_put_le32(value, p);
  }
  void put16(void *base, unsigned offset, uint16_t value) const {
    uint8_t *p = static_cast<uint8_t *>(base) + offset;
    big ? zem_put_be16(value, p) : zem_put_le16(value, p);
  }
};

// Packed sizes in the file, not sizeof of the in-memory structs. They must agree with the sizes
// listed in zem_elf32_class_layout.
constexpr unsigned kEhdrSize = 52;
constexpr unsigned kShdrSize = 40;
constexpr unsigned kPhdrSize = 32;
constexpr unsigned kRelaSize = 12;

}  // namespace

void zem_elf32_swap_file_header_in(zem_file *handle, const void *external,
                                   zem_elf_file_header *h) {
  const Fields f(handle);
  // The identification is an array of single bytes, so it is copied without regard to byte order.
  memcpy(h->e_ident, external, ZEM_EI_NIDENT);
  h->e_type = f.u16(external, 16);
  h->e_machine = f.u16(external, 18);
  h->e_version = f.u32(external, 20);
  h->e_entry = f.u32(external, 24);
  h->e_phoff = f.u32(external, 28);
  h->e_shoff = f.u32(external, 32);
  h->e_flags = f.u32(external, 36);
  h->e_ehsize = f.u16(external, 40);
  h->e_phentsize = f.u16(external, 42);
  // The counts and the string table index arrive as stored. The escape values that
  // zem_elf32_write_headers produces, such as e_shnum 0 or e_shstrndx 0xffff, are not resolved
  // here; the real numbers are then in section header 0.
  h->e_phnum = f.u16(external, 44);
  h->e_shentsize = f.u16(external, 46);
  h->e_shnum = f.u16(external, 48);
  h->e_shstrndx = f.u16(external, 50);
}

// The widened fields are cut to their low 16 bits, so 0x10005 would go out as 5. A caller with
// large counts has to substitute the escape values first, as zem_elf32_write_headers does.
void zem_elf32_swap_file_header_out(zem_file *handle, const zem_elf_file_header *h,
                                    void *external) {
  const Fields f(handle);
  memcpy(external, h->e_ident, ZEM_EI_NIDENT);
  f.put16(external, 16, h->e_type);
  f.put16(external, 18, h->e_machine);
  f.put32(external, 20, h->e_version);
  f.put32(external, 24, h->e_entry);
  f.put32(external, 28, h->e_phoff);
  f.put32(external, 32, h->e_shoff);
  f.put32(external, 36, h->e_flags);
  f.put16(external, 40, static_cast<uint16_t>(h->e_ehsize));
  f.put16(external, 42, static_cast<uint16_t>(h->e_phentsize));
  f.put16(external, 44, static_cast<uint16_t>(h->e_phnum));
  f.put16(external, 46, static_cast<uint16_t>(h->e_shentsize));
  f.put16(external, 48, static_cast<uint16_t>(h->e_shnum));
  f.put16(external, 50, static_cast<uint16_t>(h->e_shstrndx));
}

void zem_elf32_swap_section_header_in(zem_file *handle, const void *external,
                                      zem_elf_section_header *h) {
  const Fields f(handle);
  h->sh_name = f.u32(external, 0);
  h->sh_type = f.u32(external, 4);
  h->sh_flags = f.u32(external, 8);
  h->sh_addr = f.u32(external, 12);
  h->sh_offset = f.u32(external, 16);
  h->sh_size = f.u32(external, 20);
  h->sh_link = f.u32(external, 24);
  h->sh_info = f.u32(external, 28);
  h->sh_addralign = f.u32(external, 32);
  h->sh_entsize = f.u32(external, 36);
  // These two have no counterpart in the file. Clearing them gives null its meaning of "nothing
  // attached yet", which zem_elf32_feed_checksum tests for.
  h->made_section = nullptr;
  h->contents = nullptr;
}

void zem_elf32_swap_section_header_out(zem_file *handle, const zem_elf_section_header *h,
                                       void *external) {
  const Fields f(handle);
  f.put32(external, 0, h->sh_name);
  f.put32(external, 4, h->sh_type);
  f.put32(external, 8, h->sh_flags);
  f.put32(external, 12, h->sh_addr);
  // The offset is 64 bits wide in memory but has a 32-bit field in the file, so only its low half
  // is stored.
  f.put32(external, 16, static_cast<uint32_t>(h->sh_offset));
  f.put32(external, 20, h->sh_size);
  f.put32(external, 24, h->sh_link);
  f.put32(external, 28, h->sh_info);
  f.put32(external, 32, h->sh_addralign);
  f.put32(external, 36, h->sh_entsize);
}

void zem_elf32_swap_program_header_in(zem_file *handle, const void *external,
                                      zem_elf_program_header *h) {
  const Fields f(handle);
  h->p_type = f.u32(external, 0);
  h->p_offset = f.u32(external, 4);
  h->p_vaddr = f.u32(external, 8);
  h->p_paddr = f.u32(external, 12);
  h->p_filesz = f.u32(external, 16);
  h->p_memsz = f.u32(external, 20);
  h->p_flags = f.u32(external, 24);
  h->p_align = f.u32(external, 28);
}

void zem_elf32_swap_program_header_out(zem_file *handle, const zem_elf_program_header *h,
                                       void *external) {
  const Fields f(handle);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  // A handle without hooks keeps the physical address as it stands. With the property bit set,
  // zero is written while the in-memory header stays unchanged, and the checksum sees the same
  // zero because it converts through this function too.
  const bool zero_paddr = hooks != nullptr && (hooks->property_bits & ZEM_ELF_PROP_ZERO_PADDR);
  f.put32(external, 0, h->p_type);
  f.put32(external, 4, h->p_offset);
  f.put32(external, 8, h->p_vaddr);
  f.put32(external, 12, zero_paddr ? 0 : h->p_paddr);
  f.put32(external, 16, h->p_filesz);
  f.put32(external, 20, h->p_memsz);
  f.put32(external, 24, h->p_flags);
  f.put32(external, 28, h->p_align);
}

// On a false return the other fields are already filled in but st_shndx has not been assigned, so
// the symbol must not be used.
bool zem_elf32_swap_sym_in(zem_file *handle, const void *external, const void *shndx_word,
                           zem_elf_raw_symbol *s) {
  const Fields f(handle);
  const auto *bytes = static_cast<const uint8_t *>(external);
  s->st_name = f.u32(external, 0);
  s->st_value = f.u32(external, 4);
  s->st_size = f.u32(external, 8);
  s->st_info = bytes[12];
  s->st_other = bytes[13];
  s->backend_byte = 0;
  const uint16_t index = f.u16(external, 14);
  // This test has to come before the range test, since 0xffff also lies at or above 0xff00. The
  // real index is then in the separate extended word, which has the same byte order as the symbol.
  if (index == ZEM_SHN_FILE_XINDEX) {
    if (shndx_word == nullptr) return false;
    s->st_shndx = f.u32(shndx_word, 0);
  } else if (index >= ZEM_SHN_FILE_LORESERVE) {
    // Moves the reserved file range to the top of the 32-bit space: 0xfff1 becomes 0xfffffff1,
    // which is ZEM_SHN_ABS. That leaves 0xff00 and up free for real section numbers in large
    // files.
    s->st_shndx = index + 0xffff0000u;
  } else {
    s->st_shndx = index;
  }
  return true;
}

// Inverse of zem_elf32_swap_sym_in. The extended word is written only when the index needs it, so
// a caller that keeps such a table has to initialise the word for the other symbols itself.
void zem_elf32_swap_symbol_out(zem_file *handle, const zem_elf_raw_symbol *s, void *external,
                               void *shndx_word) {
  const Fields f(handle);
  auto *bytes = static_cast<uint8_t *>(external);
  f.put32(external, 0, s->st_name);
  f.put32(external, 4, s->st_value);
  f.put32(external, 8, s->st_size);
  bytes[12] = s->st_info;
  bytes[13] = s->st_other;
  // True for real section numbers that would collide with the 16-bit reserved range. Index 0xff05
  // goes to the extended word with 0xffff in the symbol; without a word to hold it the number
  // would be lost, hence the abort.
  if (s->st_shndx >= ZEM_SHN_FILE_LORESERVE && s->st_shndx < ZEM_SHN_LORESERVE) {
    if (shndx_word == nullptr) ZEM_ABORT("zem/elfcode", "zem_elf32_swap_symbol_out");
    f.put32(shndx_word, 0, s->st_shndx);
    f.put16(external, 14, ZEM_SHN_FILE_XINDEX);
  } else {
    // Ordinary indexes fit as they are, and for widened reserved values dropping the upper half
    // restores the file value: 0xfffffff2 becomes 0xfff2.
    f.put16(external, 14, static_cast<uint16_t>(s->st_shndx));
  }
}

void zem_elf32_swap_reloc_in(zem_file *handle, const void *external, zem_elf_reloc_record *r) {
  const Fields f(handle);
  r->r_offset = f.u32(external, 0);
  r->r_info = f.u32(external, 4);
  // REL entries have no addend field; zero keeps the record fully defined for code that handles
  // both kinds.
  r->r_addend = 0;
}

// Writes 8 bytes and drops r_addend, so a nonzero addend has to be stored elsewhere by the caller.
void zem_elf32_swap_reloc_out(zem_file *handle, const zem_elf_reloc_record *r, void *external) {
  const Fields f(handle);
  f.put32(external, 0, r->r_offset);
  f.put32(external, 4, r->r_info);
}

void zem_elf32_swap_rela_in(zem_file *handle, const void *external, zem_elf_reloc_record *r) {
  const Fields f(handle);
  r->r_offset = f.u32(external, 0);
  r->r_info = f.u32(external, 4);
  r->r_addend = f.s32(external, 8);
}

namespace {

// Input tables are large: the byte order and the entry kind are decided once
// per table, and the loop body is plain loads the compiler can widen. The
// highest symbol index comes along, so that checking the indexes of a whole
// table takes one comparison.
template <bool Big, bool Rela>
uint32_t swap_table_in(const uint8_t *bytes, uint32_t count, zem_elf_reloc_record *records) {
  // Distance between entries in the file: offset and info words, plus the addend word for RELA.
  constexpr unsigned kSize = Rela ? 12 : 8;
  auto get = [](const uint8_t *p) { return Big ? zem_get_be32(p) : zem_get_le32(p); };
  // Zero is also the result for an empty table, so it cannot be told apart from a table whose
  // entries all name symbol 0.
  uint32_t highest = 0;
  for (uint32_t i = 0; i < count; ++i, bytes += kSize) {
    const uint32_t info = get(bytes + 4);
    records[i].r_offset = get(bytes);
    records[i].r_info = info;
    records[i].r_addend = Rela ? static_cast<int32_t>(get(bytes + 8)) : 0;
    highest = std::max(highest, zem_elf_r_sym(info));
  }
  return highest;
}

}  // namespace

// Takes the byte order from the handle and leaves the rest to the variant that needs no handle, so
// both give the same result.
uint32_t zem_elf32_swap_reloc_table_in(zem_file *handle, const void *external,
                                       uint32_t entry_size, uint32_t count,
                                       zem_elf_reloc_record *records) {
  return zem_elf32_swap_reloc_table_in_order(Fields(handle).big, external, entry_size, count,
                                             records);
}

uint32_t zem_elf32_swap_reloc_table_in_order(bool big, const void *external, uint32_t entry_size,
                                             uint32_t count, zem_elf_reloc_record *records) {
  const auto *bytes = static_cast<const uint8_t *>(external);
  // Only 12 selects RELA; any other size is read as 8-byte REL entries. The caller must therefore
  // have checked entry_size, and must supply `count` whole entries and room for as many records.
  if (entry_size == kRelaSize)
    return big ? swap_table_in<true, true>(bytes, count, records)
               : swap_table_in<false, true>(bytes, count, records);
  return big ? swap_table_in<true, false>(bytes, count, records)
             : swap_table_in<false, false>(bytes, count, records);
}

void zem_elf32_swap_rela_out(zem_file *handle, const zem_elf_reloc_record *r, void *external) {
  const Fields f(handle);
  f.put32(external, 0, r->r_offset);
  f.put32(external, 4, r->r_info);
  // The cast keeps the bit pattern, so -4 is stored as 0xfffffffc and reads back as -4.
  f.put32(external, 8, static_cast<uint32_t>(r->r_addend));
}

void zem_elf32_swap_dyn_in(zem_file *handle, const void *external, zem_elf_dyn_record *d) {
  const Fields f(handle);
  d->d_tag = f.u32(external, 0);
  d->d_val = f.u32(external, 4);
}

void zem_elf32_swap_dyn_out(zem_file *handle, const zem_elf_dyn_record *d, void *external) {
  const Fields f(handle);
  f.put32(external, 0, d->d_tag);
  f.put32(external, 4, d->d_val);
}

// Works on a copy of the file header, so the escape values reach the file while the handle keeps
// its real counts. Those are needed again below for the section table.
bool zem_elf32_write_headers(zem_file *handle) {
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_file_header header = data->file_header;
  // Values too large for 16 bits are replaced by ELF's escape values: 70000 program headers give
  // 0xffff, 65300 sections give 0, and a string table index of 65290 gives 0xffff.
  if (header.e_phnum > 0xffff) header.e_phnum = 0xffff;
  if (header.e_shnum >= ZEM_SHN_FILE_LORESERVE) header.e_shnum = 0;
  if (header.e_shstrndx >= ZEM_SHN_FILE_LORESERVE) header.e_shstrndx = ZEM_SHN_FILE_XINDEX;
  uint8_t external[kEhdrSize];
  zem_elf32_swap_file_header_out(handle, &header, external);
  if (zem_set_position(handle, 0, SEEK_SET) != 0 ||
      zem_write_bytes(external, kEhdrSize, handle) != kEhdrSize)
    return false;

  // The copy's e_shnum may have become 0 by now, so the loop count has to come from the stored
  // header.
  const zem_elf_file_header &real = data->file_header;
  const uint32_t count = real.e_shnum;
  if (count == 0) return true;
  // Section header 0 carries the numbers that did not fit. It is changed in memory and must be set
  // before the table is converted, or the file would hold escape values with nothing behind them.
  zem_elf_section_header *first = data->section_headers[0];
  // The limit is one lower than in the clamp above because a count of exactly 0xffff looks the
  // same as the escape value and so needs its real number here as well.
  if (real.e_phnum > 0xfffe) first->sh_info = real.e_phnum;
  if (real.e_shnum > 0xfeff) first->sh_size = real.e_shnum;
  if (real.e_shstrndx > 0xfeff) first->sh_link = real.e_shstrndx;

  // The whole table is converted into one buffer so that it goes out in a single write.
  auto *table = static_cast<uint8_t *>(zem_pool_alloc_array(handle, count, kShdrSize));
  if (table == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i)
    zem_elf32_swap_section_header_out(handle, data->section_headers[i], table + i * kShdrSize);
  const int64_t total = static_cast<int64_t>(count) * kShdrSize;
  return zem_set_position(handle, real.e_shoff, SEEK_SET) == 0 &&
         zem_write_bytes(table, total, handle) == total;
}

// Does not seek, so the caller has to position the file first. A failed write stops the loop and
// leaves the earlier entries in the file; a count of 0 writes nothing and succeeds.
int zem_elf32_write_program_headers(zem_file *handle, const zem_elf_program_header *table,
                                    uint32_t count) {
  uint8_t external[kPhdrSize];
  for (uint32_t i = 0; i < count; ++i) {
    zem_elf32_swap_program_header_out(handle, &table[i], external);
    if (zem_write_bytes(external, kPhdrSize, handle) != kPhdrSize) return -1;
  }
  return 0;
}

// The feeding order is part of the result: file header, program headers, then each section header
// followed directly by its contents. The local buffers are reused and section buffers released, so
// `feed` must consume the bytes before it returns.
bool zem_elf32_feed_checksum(zem_file *handle, zem_elf_checksum_feed feed, void *argument) {
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_file_header header = data->file_header;
  // Zeroed in a copy, so moving either header table within the file does not change the digest and
  // the handle keeps its real offsets.
  header.e_phoff = 0;
  header.e_shoff = 0;
  uint8_t ehdr[kEhdrSize];
  zem_elf32_swap_file_header_out(handle, &header, ehdr);
  feed(ehdr, kEhdrSize, argument);

  uint8_t phdr[kPhdrSize];
  // The null test covers a handle whose header counts program headers but which has no table in
  // memory; none are fed then.
  for (uint32_t i = 0; i < data->file_header.e_phnum && data->program_headers != nullptr; ++i) {
    zem_elf32_swap_program_header_out(handle, &data->program_headers[i], phdr);
    feed(phdr, kPhdrSize, argument);
  }

  uint8_t shdr[kShdrSize];
  for (uint32_t i = 0; i < data->section_count; ++i) {
    // Clearing the offset in the stored header would lose the section's place in the file, so a
    // copy is changed instead.
    zem_elf_section_header copy = *data->section_headers[i];
    copy.sh_offset = 0;
    zem_elf32_swap_section_header_out(handle, &copy, shdr);
    feed(shdr, kShdrSize, argument);
    // Such a section has a size but no bytes in the file, so its header alone is fed.
    if (copy.sh_type == ZEM_SHT_NOBITS) continue;
    // Contents are looked for in three places: the buffer attached to the header, the section's
    // own memory, and finally a read through the handle. The first one found is used, so no
    // section is fed twice.
    if (copy.contents != nullptr) {
      feed(copy.contents, copy.sh_size, argument);
      continue;
    }
    zem_section_record *section = copy.made_section;
    // No buffer and no section means there is nothing to read from; the header has still been
    // counted.
    if (section == nullptr) continue;
    if ((section->flags & ZEM_SEC_IN_MEMORY) && section->contents != nullptr) {
      feed(section->contents, copy.sh_size, argument);
      continue;
    }
    // At this point the flag is either clear already or set without a contents pointer. Clearing
    // it stops the section from claiming bytes in memory before the read below.
    section->flags &= ~ZEM_SEC_IN_MEMORY;
    // An empty section asks for one byte, so a null result can be taken as an allocation failure.
    auto *bytes = static_cast<uint8_t *>(zem_pool_alloc(handle, copy.sh_size ? copy.sh_size : 1));
    if (bytes == nullptr) return false;
    if (zem_read_section_contents(handle, section, bytes, 0, copy.sh_size))
      feed(bytes, copy.sh_size, argument);
    // Released within the loop, so no more than one section's contents is held in the pool by this
    // function at a time.
    zem_pool_release(handle, bytes);
  }
  return true;
}

// The values are positional and must follow the member order of zem_elf_class_layout. Several swap
// functions share a signature, such as the REL and RELA readers, so exchanging two of them would
// still compile.
constinit const zem_elf_class_layout zem_elf32_class_layout = {
    52, 32, 40, 8, 12, 16, 8, 13, 4, 1, 32, 2, 1, 1,
    zem_elf32_write_program_headers,
    zem_elf32_write_headers,
    zem_elf32_feed_checksum,
    zem_elf32_write_relocs,
    zem_elf32_swap_sym_in,
    zem_elf32_swap_symbol_out,
    zem_elf32_load_relocs,
    zem_elf32_load_symbols,
    zem_elf32_swap_dyn_in,
    zem_elf32_swap_dyn_out,
    zem_elf32_swap_reloc_in,
    zem_elf32_swap_reloc_out,
    zem_elf32_swap_rela_in,
    zem_elf32_swap_rela_out,
    zem_elf32_swap_reloc_table_in,
};
