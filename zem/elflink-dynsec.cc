// The linker-made sections that a static link needs as well: the GOT, the
// symbols anchored on linker-made sections, and the per-section dynamic
// relocation sections that the reference scan counts into. The backend's
// sizing hook runs from here when no dynamic sections exist.
#include <cstdio>
#include <cstring>

#include "zem/elf-eh-frame.h"
#include "zem/elflink.h"
#include "zem/errors.h"
#include "zem/file.h"
#include "zem/link_params.h"
#include "zem/linker.h"
#include "zem/section.h"
#include "zem/symbols.h"

namespace {

constexpr uint32_t kSeparateGotPlt = 1u << 9;
constexpr uint32_t kGotSymbolDefined = 1u << 19;
constexpr uint32_t kDefaultDynamicFlags = 0x104103;
constexpr uint32_t kSht_Rela = 4;
constexpr uint32_t kSht_Rel = 9;

// A backend that leaves its flags at zero gets the default set.
uint32_t dynamic_flags_of(const zem_elf_target_hooks *hooks) {
  return hooks->dynamic_section_flags != 0 ? hooks->dynamic_section_flags : kDefaultDynamicFlags;
}

zem_section_record *make_section(zem_file *file, const char *name, uint32_t flags,
                                 uint32_t alignment_power) {
  zem_section_record *s = zem_add_duplicate_section_with_flags(file, name, flags);
  if (s != nullptr) s->alignment_power = alignment_power;
  return s;
}

}  // namespace

// Calling this again is harmless once the GOT exists, since got_section marks the work as done.
// The sections are made in the file passed in, which also selects the backend hooks.
bool _zem_elf_make_got_sections(zem_file *file, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  if (table->got_section != nullptr) return true;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(file);
  const uint32_t f0 = dynamic_flags_of(hooks);
  const bool rela = (hooks->property_bits & ZEM_ELF_PROP_RELA_PLT) != 0;
  // The relocation section's name and its header type below must agree: type 4 entries carry an
  // addend, type 9 entries do not. An alignment power of 2 means 4 bytes.
  zem_section_record *relocs =
      make_section(file, rela ? ".rela.got" : ".rel.got", f0 | ZEM_SEC_READONLY, 2);
  if (relocs == nullptr) return false;
  zem_elf_section_data(relocs)->header.sh_type = rela ? kSht_Rela : kSht_Rel;
  table->got_reloc_section = relocs;
  zem_section_record *got = make_section(file, ".got", f0, 2);
  if (got == nullptr) return false;
  table->got_section = got;
  zem_section_record *last = got;
  if ((hooks->property_bits & kSeparateGotPlt) != 0) {
    last = make_section(file, ".got.plt", f0, 2);
    if (last == nullptr) return false;
    table->got_plt_section = last;
  }
  // The reserved header words go into .got.plt when the backend keeps one, otherwise into .got.
  // The same section then carries _GLOBAL_OFFSET_TABLE_ at its start, so the symbol points at the
  // header.
  last->size += hooks->got_header_size;
  if ((hooks->property_bits & kGotSymbolDefined) != 0) {
    table->got_symbol = _zem_elf_define_dynamic_anchor(file, params, last, "_GLOBAL_OFFSET_TABLE_");
    if (table->got_symbol == nullptr) return false;
  }
  return true;
}

// Defines the name at offset 0 of a linker-made section as a hidden object symbol. It returns null
// when the link has no ELF table or the symbol cannot be added.
zem_elf_link_symbol *_zem_elf_define_dynamic_anchor(zem_file *file, zem_link_params *params,
                                                    zem_section_record *section,
                                                    const char *name) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return nullptr;
  zem_link_hash_entry *entry = zem_link_hash_lookup(&table->root, name, false, false, false);
  // An entry left by an input's reference or definition goes back to the new state, so that the
  // add below defines it afresh instead of resolving against the old contents.
  if (entry != nullptr) entry->type = ZEM_LINK_NEW;
  const bool collect = (zem_elf_hooks_of(file)->property_bits & ZEM_ELF_PROP_CTOR_COLLECT) != 0;
  if (!_zem_generic_link_add_one_symbol(params, file, name, ZEM_SYM_GLOBAL, section, 0, nullptr,
                                        false, collect, &entry))
    return nullptr;
  // The entry comes from the add itself when the lookup found none, so it must not be used before
  // this point.
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  h->defined_by_object = 1;
  h->not_seen_by_elf = 0;
  h->elf_type = ZEM_STT_OBJECT;
  h->root.linker_defined = 1;
  // Internal is stricter than hidden and is kept; the other visibilities become hidden. Only the
  // low two bits change, so 0x60 becomes 0x62.
  if (zem_elf_visibility(h->st_other) != ZEM_STV_INTERNAL)
    h->st_other = static_cast<uint8_t>((h->st_other & ~3u) | ZEM_STV_HIDDEN);
  // The backend makes the symbol local only after its type and visibility are set.
  zem_elf_call_make_local(file, params, h, true);
  return h;
}

const char *elf_reloc_section_name(zem_file *file, const char *name, bool rela) {
  if (name == nullptr) return nullptr;
  const char *prefix = rela ? ".rela" : ".rel";
  // The extra byte is for the terminator: ".rela" and ".data" need 5 + 5 + 1 = 11. The text comes
  // from the file's pool, so callers do not free it.
  const size_t length = strlen(prefix) + strlen(name) + 1;
  auto *text = static_cast<char *>(zem_pool_alloc(file, length));
  if (text == nullptr) return nullptr;
  snprintf(text, length, "%s%s", prefix, name);
  return text;
}

// Finds or makes the section that takes the dynamic relocations for one input section. The result
// is remembered on that input section, so later calls skip the name and the search.
zem_section_record *_zem_elf_dynamic_reloc_section_for(zem_section_record *section,
                                                      zem_file *dynamic_owner,
                                                      uint32_t alignment_power, zem_file *file,
                                                      bool rela) {
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  if (extra->dynamic_reloc_section != nullptr) return extra->dynamic_reloc_section;
  const char *name = elf_reloc_section_name(file, section->name, rela);
  if (name == nullptr) return nullptr;
  // The search is by name in the dynamic owner, so input sections of the same name share one
  // section: the .data of two objects both use .rela.data.
  zem_section_record *relocs = zem_find_linker_created_section(dynamic_owner, name);
  if (relocs == nullptr) {
    uint32_t flags = ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY | ZEM_SEC_IN_MEMORY |
                     ZEM_SEC_LINKER_CREATED;
    // Relocations for a section that takes no memory at run time need not be loaded either.
    if ((section->flags & ZEM_SEC_ALLOC) != 0) flags |= ZEM_SEC_ALLOC | ZEM_SEC_LOAD;
    relocs = zem_add_duplicate_section_with_flags(dynamic_owner, name, flags);
    if (relocs == nullptr) return nullptr;
    zem_elf_section_data(relocs)->header.sh_type = rela ? kSht_Rela : kSht_Rel;
    // Type and alignment are set only on creation; a later input section that finds this one takes
    // it as it is, whatever alignment it asks for.
    relocs->alignment_power = alignment_power;
  }
  extra->dynamic_reloc_section = relocs;
  return relocs;
}

bool zem_elf_lay_out_static(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  // A link whose table is not an ELF one has nothing to lay out, which counts as success.
  if (table == nullptr) return true;
  // The starting values for reference counts give way to those for offsets before the backend hook
  // runs, so code that starts a GOT or PLT word from the count value after this gets the offset
  // one.
  table->initial_got_count = table->initial_got_offset;
  table->initial_plt_count = table->initial_plt_offset;
  // This stands ahead of the early returns below, so it runs even when the output is not ELF or
  // the backend has no hook.
  if (!_zem_elf_maybe_strip_eh_frame_hdr(params)) return false;
  if (!zem_elf_is_elf_handle(output)) return true;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  if (hooks->lay_out_dynamic_sections == nullptr) return true;
  // The signature written here must match the backend's function, because the call is made through
  // it.
  return zem_elf_hook<bool (*)(zem_file *, zem_link_params *)>(hooks->lay_out_dynamic_sections)(
      output, params);
}
