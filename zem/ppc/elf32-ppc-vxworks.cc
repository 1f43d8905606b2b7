// The VxWorks variant of the PowerPC backend: its link table and PLT
// layout (32-byte entries that load through `.got.plt`, with relocations
// for the loader in non-position-independent output), the
// `__GOTT_BASE__`/`__GOTT_INDEX__` symbols, the dynamic tags of its TLS
// sections, and relocations made section-relative where the loader cannot
// take a PLT stub's value.
#include "zem/ppc/elf32-ppc-vxworks.h"

#include <cstdlib>
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/section.h"
#include "zem/elf/elf-known-sections.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elfcode.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-plt.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

constexpr const char *kSource = "zem/elf32-ppc-vxworks";
constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kNop = 0x60000000;
// A RELA entry is three 4-byte words: offset, info, addend. The sizing step and the writers both
// count in this unit, so it has to match what the swap routine emits.
constexpr uint32_t kRelaSize = 12;
// Three words come before the first PLT slot of `.got.plt`, so slot n is at byte 12 + 4n.
constexpr uint32_t kGotPltHeader = 12;

constexpr uint32_t kFirstPic[8] = {0x819e0008, 0x7d8903a6, 0x819e0004, 0x4e800420,
                                   kNop,       kNop,       kNop,       kNop};
// The low halves of the first two words are zero here; vxworks_write_first_plt_entry fills them
// with the GOT symbol's address. The position-independent form above is written as it stands.
constexpr uint32_t kFirstOther[8] = {0x3d800000, 0x398c0000, 0x800c0008, 0x7c0903a6,
                                     0x818c0004, 0x4e800420, kNop,       kNop};

// The five tags of the TLS sections the loader handles.
constexpr uint32_t DT_VX_TLS_DATA_START = 0x60000010, DT_VX_TLS_DATA_SIZE = 0x60000011,
                   DT_VX_TLS_DATA_ALIGN = 0x60000015, DT_VX_TLS_VARS_START = 0x60000012,
                   DT_VX_TLS_VARS_SIZE = 0x60000013;

// The low half is sign-extended when it is added, so the high half is rounded up to make up for
// it. For 0x12348000, ha gives 0x1235 and lo gives 0x8000, which counts as -0x8000: 0x12350000 -
// 0x8000 is the value again.
uint32_t ha(uint32_t v) { return ((v + 0x8000) >> 16) & 0xffff; }
uint32_t lo(uint32_t v) { return v & 0xffff; }

bool big_endian(const zem_file *output) {
  return output->target->data_byte_order == ZEM_ENDIAN_BIG;
}

bool discarded(const zem_section_record *s) {
  return s == nullptr || s->output_section == nullptr || zem_is_abs_section(s->output_section) ||
         zem_elf_section_is_discarded(s);
}

// Writes one RELA entry at `index` of a section's contents.
bool put_rela(zem_file *output, zem_section_record *relocs, uint32_t index, uint32_t offset,
              uint32_t symbol, uint32_t type, uint32_t addend) {
  // An entry that would end past the section's size is refused with nothing written, so a sizing
  // mismatch shows up as a failure in vxworks_write_plt_entry.
  if (relocs == nullptr || relocs->contents == nullptr ||
      uint64_t{index + 1} * kRelaSize > relocs->size)
    return false;
  zem_elf_reloc_record rel{};
  rel.r_offset = offset;
  // ELF32 packs the symbol index above an 8-bit relocation type.
  rel.r_info = (symbol << 8) | type;
  rel.r_addend = static_cast<int32_t>(addend);
  zem_elf32_swap_rela_out(output, &rel, relocs->contents + uint64_t{index} * kRelaSize);
  return true;
}

// Rewrites just the info word, 4 bytes into the entry; the offset and addend that put_rela stored
// stay valid. A missing section or an index past its end is silently skipped.
void put_info(zem_file *output, zem_section_record *relocs, uint32_t index, uint32_t symbol,
              uint32_t type) {
  if (relocs == nullptr || relocs->contents == nullptr ||
      uint64_t{index + 1} * kRelaSize > relocs->size)
    return;
  ppc_put_word(relocs->contents + uint64_t{index} * kRelaSize + 4, (symbol << 8) | type,
               big_endian(output));
}

// Zero and negative indexes, such as the -2 set in vxworks_make_dynamic_sections, become 0, the
// ELF index that names no symbol.
uint32_t symtab_index(const zem_elf_link_symbol *h) {
  return h != nullptr && h->symtab_index > 0 ? static_cast<uint32_t>(h->symtab_index) : 0;
}

// Adding the dynamic tags and filling them both look sections up here, so they agree on which ones
// exist; an absolute section counts as absent.
const zem_section_record *output_named(zem_file *output, const char *name) {
  const zem_section_record *s = zem_find_section(output, name);
  return s != nullptr && !zem_is_abs_section(s) ? s : nullptr;
}

}  // namespace

// The common PowerPC table is built first and its PLT settings are then overwritten. The cast
// relies on the generic table being the start of ppc_elf_link_table. With all three sizes at 32,
// entry n of the PLT starts at 32 + 32n, which vxworks_write_plt_entry inverts.
zem_link_hash_table *ppc_elf_vxworks_new_link_table(zem_file *output) {
  zem_link_hash_table *root = ppc_elf_new_link_table(output);
  if (root == nullptr) return nullptr;
  auto *table = reinterpret_cast<ppc_elf_link_table *>(root);
  table->is_vxworks = 1;
  table->plt_type = PPC_PLT_VXWORKS;
  table->plt_entry_size = kEntrySize;
  table->plt_slot_size = kEntrySize;
  table->plt_initial_entry_size = kEntrySize;
  return root;
}

bool vxworks_is_gott_symbol(const zem_file *handle, const char *name) {
  const char leading = handle->target->symbol_leading_char;
  // A leading character of NUL or space means that names carry no prefix. Otherwise the prefix has
  // to be there and is skipped once: with '_', only "___GOTT_BASE__" matches, not "__GOTT_BASE__".
  if (leading != '\0' && leading != ' ') {
    if (*name != leading) return false;
    ++name;
  }
  return strcmp(name, "__GOTT_BASE__") == 0 || strcmp(name, "__GOTT_INDEX__") == 0;
}

bool vxworks_is_tls_vars(const ppc_elf_link_table *table, const zem_section_record *section) {
  return table != nullptr && table->is_vxworks && section != nullptr &&
         section->output_section != nullptr &&
         strcmp(section->output_section->name, ".tls_vars") == 0;
}

bool ppc_elf_vxworks_adjust_added_symbol(zem_file *input, zem_link_params *params,
                                         zem_elf_raw_symbol *symbol, const char **name,
                                         uint32_t *flags, zem_section_record **section,
                                         uint32_t *value) {
  // The loader fills these in a shared object or position-independent
  // program; they are entered weak so that nothing must define them.
  if ((ppc_is_pic_output(params) || (input->file_flags & ZEM_F_DYNAMIC) != 0) &&
      vxworks_is_gott_symbol(input, *name)) {
    // The high nibble of st_info is the binding and the low one the type, so 0x11 (global object)
    // becomes 0x21 (weak object). The generic flag is set along with it, so that both views of the
    // symbol agree.
    symbol->st_info = static_cast<uint8_t>((2u << 4) | (symbol->st_info & 0xf));
    *flags |= ZEM_SYM_WEAK;
  }
  // The common hook runs for every symbol, and after the change, so it already sees the weak
  // binding.
  return ppc_elf_adjust_added_symbol(input, params, symbol, name, flags, section, value);
}

int ppc_elf_vxworks_adjust_output_symbol(zem_link_params *, const char *name,
                                         zem_elf_raw_symbol *symbol, zem_section_record *,
                                         zem_elf_link_symbol *h) {
  // Undoes the weakening done on input: a GOTT symbol that nothing defined is written with global
  // binding, 0x20 becoming 0x10. One that did get a definition is no longer undefined-weak and
  // keeps its binding. The name is tested against the file that left the symbol undefined, since
  // that file's target decides the leading character.
  if (h != nullptr && h->root.type == ZEM_LINK_UNDEFWEAK && h->root.undef_owner != nullptr &&
      vxworks_is_gott_symbol(h->root.undef_owner, name))
    symbol->st_info = static_cast<uint8_t>((1u << 4) | (symbol->st_info & 0xf));
  return 1;
}

const zem_elf_special_section_row *ppc_elf_vxworks_special_section_of(zem_file *handle,
                                                                      zem_section_record *section) {
  // The PLT skips the PowerPC lookup and takes its row from the generic one; other names still go
  // through the PowerPC rows.
  if (strcmp(section->name, ".plt") == 0) return zem_elf_find_special_section(handle, section);
  return ppc_elf_special_section_of(handle, section);
}

bool ppc_elf_vxworks_finish_write(zem_file *output, bool made_by_linker) {
  if (!ppc_elf_finish_write(output, made_by_linker)) return false;
  zem_section_record *unloaded = zem_find_section(output, ".rel.plt.unloaded");
  if (unloaded == nullptr) unloaded = zem_find_section(output, ".rela.plt.unloaded");
  if (unloaded == nullptr) return true;
  zem_elf_section_header &h = zem_elf_section_data(unloaded)->header;
  // The unloaded relocations hold indexes from the regular symbol table, not the dynamic one, so
  // the header links to the former. sh_info names the PLT, and stays as it was when the output has
  // none.
  h.sh_link = zem_elf_data(output)->symtab_index;
  if (zem_section_record *plt = zem_find_section(output, ".plt"))
    h.sh_info = static_cast<uint32_t>(zem_elf_section_data(plt)->index);
  return true;
}

bool ppc_elf_vxworks_write_input_relocs(zem_file *output, zem_section_record *input_section,
                                        const zem_elf_section_header *header,
                                        zem_elf_reloc_record *relocs,
                                        zem_link_hash_entry **links) {
  // Only a program or shared object gets the rewrite below; relocatable output keeps its symbols.
  const bool linked = (output->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) != 0;
  // An entry size of 0 gives a count of 0, which avoids the division and skips the loop.
  const uint32_t count = header->sh_entsize != 0 ? header->sh_size / header->sh_entsize : 0;
  if (linked && links != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      zem_link_hash_entry *entry = links[i];
      if (entry == nullptr) continue;
      const auto *h = reinterpret_cast<const zem_elf_link_symbol *>(entry);
      // What passes this test and the next is a symbol that only a shared library defines, yet
      // whose entry has a defined value in a section of this link, as a PLT stub gives it. For a
      // value of 0x40 in a section placed at 0x100, the addend grows by 0x140. The symbol-index
      // call receives the addend's address, so the addend is updated before it.
      if (!h->defined_by_shared || h->defined_by_object) continue;
      if (entry->type != ZEM_LINK_DEFINED && entry->type != ZEM_LINK_DEFWEAK) continue;
      const zem_section_record *s = entry->def_section;
      if (s == nullptr || s->output_section == nullptr) continue;
      // The loader takes no relocation against an undefined symbol whose
      // value is a PLT stub: the place is named by its section instead.
      relocs[i].r_addend += static_cast<int32_t>(entry->def_value + s->output_offset);
      relocs[i].r_info =
          zem_elf_r_info(_zem_elf_section_symbol_index(output, s->output_section, &relocs[i].r_addend),
                         zem_elf_r_type(relocs[i].r_info));
      // Clearing the link keeps the writer from tying this relocation to the symbol again.
      links[i] = nullptr;
    }
  }
  return _zem_elf_write_output_relocs(output, input_section, header, relocs, links);
}

bool vxworks_make_dynamic_sections(zem_file *owner, zem_link_params *params,
                                   zem_section_record **unloaded) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  *unloaded = nullptr;
  // Position-independent output leaves `*unloaded` null. The sizing step skips a null section, and
  // the entry writers do not touch it in that mode.
  if (!ppc_is_pic_output(params)) {
    const bool rela = (zem_elf_hooks_of(owner)->property_bits & ZEM_ELF_PROP_RELA_DEFAULT) != 0;
    zem_section_record *s = zem_add_duplicate_section_with_flags(
        owner, rela ? ".rela.plt.unloaded" : ".rel.plt.unloaded", 0x104108);
    if (s == nullptr) return false;
    s->alignment_power = 2;
    zem_elf_section_data(s)->header.sh_type = rela ? ZEM_SHT_RELA : ZEM_SHT_REL;
    *unloaded = s;
  }
  if (zem_elf_link_symbol *got = table->elf.got_symbol) {
    // The loader fills slot __GOTT_INDEX__ of the table at __GOTT_BASE__
    // with this symbol's value: it must be in both symbol tables.
    got->symtab_index = -2;
    // Clears the two visibility bits, giving default visibility; with made_local reset as well,
    // nothing marks the symbol as local when it is entered in the dynamic table.
    got->st_other = static_cast<uint8_t>(got->st_other & ~3u);
    got->made_local = 0;
    if (!zem_elf_enter_dynamic_symbol(params, got)) return false;
  }
  if (zem_elf_link_symbol *plt = table->elf.plt_symbol) {
    // The unloaded relocations of the `.got.plt` words are made against this symbol, so it needs
    // an index in the output symbol table.
    plt->symtab_index = -2;
    plt->elf_type = ZEM_STT_FUNC;
  }
  return true;
}

bool vxworks_add_dynamic_tags(zem_file *output, zem_link_params *params) {
  // Tags are added with value 0 only to reserve their place; vxworks_fill_dynamic_tag supplies the
  // values once addresses and sizes are known.
  auto add = [&](uint32_t tag) { return _zem_elf_append_dynamic_tag(params, tag, 0); };
  if (output_named(output, ".tls_data") != nullptr &&
      (!add(DT_VX_TLS_DATA_START) || !add(DT_VX_TLS_DATA_SIZE) || !add(DT_VX_TLS_DATA_ALIGN)))
    return false;
  if (output_named(output, ".tls_vars") != nullptr &&
      (!add(DT_VX_TLS_VARS_START) || !add(DT_VX_TLS_VARS_SIZE)))
    return false;
  return true;
}

bool vxworks_fill_dynamic_tag(zem_file *output, uint32_t tag, uint32_t *value) {
  const char *name = nullptr;
  switch (tag) {
    case DT_VX_TLS_DATA_START:
    case DT_VX_TLS_DATA_SIZE:
    case DT_VX_TLS_DATA_ALIGN: name = ".tls_data"; break;
    case DT_VX_TLS_VARS_START:
    case DT_VX_TLS_VARS_SIZE: name = ".tls_vars"; break;
    default: return false;
  }
  const zem_section_record *s = output_named(output, name);
  // A tag of ours whose section is absent still counts as handled and gets 0. The alignment is
  // stored as a power of two, so a power of 3 gives 8.
  if (s == nullptr) *value = 0;
  else if (tag == DT_VX_TLS_DATA_START || tag == DT_VX_TLS_VARS_START) *value = s->address;
  else if (tag == DT_VX_TLS_DATA_ALIGN) *value = uint32_t{1} << s->alignment_power;
  else *value = s->size;
  return true;
}

// Must stay in step with the writers. Each entry takes one 4-byte slot and, outside
// position-independent output, three relocations; the entry at offset 32 brings two more. k
// entries thus need 2 + 3k relocations: 60 bytes for one, 96 for two.
void vxworks_size_plt_entry(ppc_elf_link_table *table, zem_link_params *params,
                            uint32_t plt_offset) {
  if (table->elf.got_plt_section != nullptr) table->elf.got_plt_section->size += 4;
  if (!ppc_is_pic_output(params) && table->rela_plt_unloaded != nullptr) {
    table->rela_plt_unloaded->size += 3 * kRelaSize;
    // The first entry also brings the two relocations of the first PLT entry.
    if (plt_offset == kEntrySize) table->rela_plt_unloaded->size += 2 * kRelaSize;
  }
}

bool vxworks_write_plt_entry(zem_file *output, zem_link_params *params, ppc_elf_link_table *table,
                             zem_elf_link_symbol *h, uint32_t offset) {
  zem_section_record *plt = table->elf.plt_section;
  zem_section_record *got_plt = table->elf.got_plt_section;
  if (plt == nullptr || got_plt == nullptr || plt->contents == nullptr ||
      got_plt->contents == nullptr || offset + kEntrySize > plt->size) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  const bool big = big_endian(output);
  const bool pic = ppc_is_pic_output(params);
  // n counts entries after the first one, and every index follows from it. Offset 64 gives n = 1,
  // the `.got.plt` slot at g = 16, unloaded relocations 5 to 7, and relocation 1 of the PLT's own
  // section.
  const uint32_t n = (offset - kEntrySize) / kEntrySize;
  const uint32_t g = kGotPltHeader + 4 * n;
  const uint32_t plt_address = ppc_output_address(plt);
  const uint32_t got_plt_address = ppc_output_address(got_plt);
  uint32_t words[8];
  if (pic) {
    // Position-independent code takes just the slot's offset g, so these words need no loader
    // relocation. The other form embeds the slot's absolute address, and the unloaded relocations
    // written below cover it.
    words[0] = 0x3d9e0000 | ha(g);
    words[1] = 0x818c0000 + lo(g);
  } else {
    const uint32_t a = ppc_symbol_address(table->elf.got_symbol) + g;
    words[0] = 0x3d800000 | ha(a);
    words[1] = 0x818c0000 + lo(a);
  }
  words[2] = 0x7d8903a6;
  words[3] = 0x4e800420;
  words[4] = 0x39600000 | n;
  // This word sits at offset + 20, so the negated sum is the distance back to the start of the
  // PLT. For offset 32 that is -52, masked to 0x3ffffcc.
  words[5] = 0x48000000 | ((0u - (offset + 20)) & 0x3fffffc);
  words[6] = words[7] = kNop;
  for (int i = 0; i < 8; ++i) ppc_put_word(plt->contents + offset + 4 * i, words[i], big);
  if (g + 4 > got_plt->size) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  // Until it is replaced, the slot points at the entry's own fifth word. A call made before then
  // falls through to the word that carries n and the branch back to the first PLT entry.
  ppc_put_word(got_plt->contents + g, plt_address + offset + 16, big);

  if (!pic) {
    zem_section_record *unloaded = table->rela_plt_unloaded;
    const uint32_t base = 2 + 3 * n;
    const uint32_t got_index = symtab_index(table->elf.got_symbol);
    const uint32_t plt_index = symtab_index(table->elf.plt_symbol);
    // The addresses + 2 and + 6 are the low halves of the first two words in big-endian order. The
    // third relocation covers the slot itself, as the PLT symbol plus offset + 16. The symbol
    // indexes stored here may not be final; vxworks_write_first_plt_entry rewrites them.
    if (!put_rela(output, unloaded, base, plt_address + offset + 2, got_index, R_PPC_ADDR16_HA, g) ||
        !put_rela(output, unloaded, base + 1, plt_address + offset + 6, got_index, R_PPC_ADDR16_LO,
                  g) ||
        !put_rela(output, unloaded, base + 2, got_plt_address + g, plt_index, R_PPC_ADDR32,
                  offset + 16)) {
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
  }
  // Written in both modes. It uses the dynamic symbol index, unlike the unloaded relocations, and
  // its position n matches the number carried in the entry's code.
  if (!put_rela(output, table->elf.plt_reloc_section, n, got_plt_address + g,
                static_cast<uint32_t>(h->dynsym_index), R_PPC_JMP_SLOT, 0)) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  return true;
}

// Call this after the PLT entries are written and the symbol table indexes are settled, because it
// also corrects the relocations those entries left. It reports no failure: a missing, discarded or
// too small PLT is simply left alone.
void vxworks_write_first_plt_entry(zem_file *output, zem_link_params *params,
                                   ppc_elf_link_table *table) {
  zem_section_record *plt = table->elf.plt_section;
  if (plt == nullptr || plt->contents == nullptr || plt->size < kEntrySize || discarded(plt))
    return;
  const bool big = big_endian(output);
  const bool pic = ppc_is_pic_output(params);
  uint32_t words[8];
  memcpy(words, pic ? kFirstPic : kFirstOther, sizeof words);
  if (!pic) {
    const uint32_t b = ppc_symbol_address(table->elf.got_symbol);
    words[0] = 0x3d800000 | ha(b);
    words[1] = 0x398c0000 + lo(b);
  }
  for (int i = 0; i < 8; ++i) ppc_put_word(plt->contents + 4 * i, words[i], big);
  if (pic) return;
  zem_section_record *unloaded = table->rela_plt_unloaded;
  if (unloaded == nullptr || unloaded->contents == nullptr) return;
  const uint32_t plt_address = ppc_output_address(plt);
  const uint32_t got_index = symtab_index(table->elf.got_symbol);
  const uint32_t plt_index = symtab_index(table->elf.plt_symbol);
  // The first two places in the section were kept free by the 2 in vxworks_write_plt_entry's index
  // base. The addend is 0 because the first entry loads the GOT symbol's own address.
  put_rela(output, unloaded, 0, plt_address + 2, got_index, R_PPC_ADDR16_HA, 0);
  put_rela(output, unloaded, 1, plt_address + 6, got_index, R_PPC_ADDR16_LO, 0);
  // The symbol indexes are final only now.
  const uint32_t entries = unloaded->size / kRelaSize;
  // Walks the groups of three after those two. With two PLT entries there are 8 relocations, so i
  // takes 2 and 5 and stops at 8; an incomplete last group is not touched. The order of types has
  // to match the one in which vxworks_write_plt_entry stored them.
  for (uint32_t i = 2; i + 2 < entries; i += 3) {
    put_info(output, unloaded, i, got_index, R_PPC_ADDR16_HA);
    put_info(output, unloaded, i + 1, got_index, R_PPC_ADDR16_LO);
    put_info(output, unloaded, i + 2, plt_index, R_PPC_ADDR32);
  }
}
