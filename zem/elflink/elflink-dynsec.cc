// The linker-made sections of an ELF link: the dynamic sections made once
// in the dynamic owner, the building block that backends use for the PLT,
// GOT and copy-relocation sections, the symbols anchored on linker-made
// sections, the per-section dynamic relocation sections that the reference
// scan counts into, and the `.dynamic` entries appended one at a time.
#include <cstdio>
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"

namespace {

constexpr const char *kSource = "elflink-dynsec.cc";
// These masks are tested against a backend's `property_bits`. One set of bits thus steers both the
// PLT and the GOT makers below, and a new mask must not overlap the PLT alignment field, which
// takes four bits from bit 13 up to bit 16.
constexpr uint32_t kSeparateGotPlt = 1u << 9;
constexpr uint32_t kPltReadOnly = 1u << 10;
constexpr uint32_t kPltSymbolDefined = 1u << 11;
constexpr uint32_t kPltWithoutContents = 1u << 12;
// The PLT alignment is stored as a power of two: `(bits >> 13) & 0xf`. A field value of 4 gives
// alignment power 4, that is a PLT aligned to 16 bytes.
constexpr uint32_t kPltAlignmentShift = 13;
constexpr uint32_t kGotSymbolDefined = 1u << 19;
constexpr uint32_t kMakesDynbss = 1u << 20;
constexpr uint32_t kMakesDynamicRelro = 1u << 21;
constexpr uint32_t kFileAlignmentPower = 2;
constexpr uint32_t kDefaultDynamicFlags = 0x104103;
constexpr uint32_t kSht_Rela = 4;
constexpr uint32_t kSht_Rel = 9;

// Zero in the hooks means that the backend states no flags, so the default applies. A backend
// therefore cannot ask for an empty set of flags.
uint32_t dynamic_flags_of(const zem_elf_target_hooks *hooks) {
  return hooks->dynamic_section_flags != 0 ? hooks->dynamic_section_flags : kDefaultDynamicFlags;
}

zem_section_record *make_section(zem_file *file, const char *name, uint32_t flags,
                                 uint32_t alignment_power) {
  zem_section_record *s = zem_add_duplicate_section_with_flags(file, name, flags);
  if (s != nullptr) s->alignment_power = alignment_power;
  return s;
}

// A relocation section named R + `suffix` (R = ".rela" or ".rel").
zem_section_record *make_reloc_section(zem_file *file, const char *suffix, bool rela,
                                       uint32_t flags) {
  // A name that cannot be built skips the creation of the section, so callers see both failures as
  // the same null result.
  const char *stored = elf_reloc_section_name(file, suffix, rela);
  zem_section_record *s =
      stored != nullptr ? make_section(file, stored, flags, kFileAlignmentPower) : nullptr;
  // The header type must agree with the chosen prefix: `.rela` records carry an addend and get
  // type 4, `.rel` records do not and get type 9.
  if (s != nullptr) zem_elf_section_data(s)->header.sh_type = rela ? kSht_Rela : kSht_Rel;
  return s;
}

// A position-independent executable counts as a program here. The answer decides on `.interp` and
// on the relocation sections for copied data, which shared libraries do without.
bool is_program(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_EXECUTABLE || params->output_kind == ZEM_OUTPUT_PIE;
}

// One bit settles the record form for the PLT, GOT and copy relocations together. The per-section
// relocation sections further down take the form from their caller instead.
bool uses_rela(const zem_elf_target_hooks *hooks) {
  return (hooks->property_bits & ZEM_ELF_PROP_RELA_PLT) != 0;
}

}  // namespace

bool _zem_elf_make_dynstr(zem_file *file, zem_elf_link_table *table, zem_file *inputs) {
  if (table->dynamic_owner == nullptr) {
    zem_file *owner = file;
    // A shared object or a plugin file is replaced as owner by the first ordinary ELF input. If
    // the list holds no such input, `file` itself stays the owner.
    if ((file->file_flags & (ZEM_F_DYNAMIC | ZEM_F_PLUGIN)) != 0) {
      for (zem_file *input = inputs; input != nullptr;
           input = static_cast<zem_file *>(input->link_next_or_table)) {
        // Only an ELF input can hold ELF sections: a raw-binary input
        // is passed over as well.
        if ((input->file_flags & (ZEM_F_DYNAMIC | ZEM_F_LINKER_CREATED | ZEM_F_PLUGIN)) == 0 &&
            zem_elf_is_elf_handle(input)) {
          owner = input;
          break;
        }
      }
    }
    table->dynamic_owner = owner;
  }
  // The string table is created on the first call and kept by later ones, so names already entered
  // in it survive a repeated call.
  if (table->dynstr == nullptr) table->dynstr = zem_elf_strtab_create();
  return table->dynstr != nullptr;
}

// Works once per link: the flag `dynamic_sections_made` makes later calls succeed at once. It is
// raised only after the backend hook has succeeded, because the final link reads it as the sign
// that these sections are there to be filled.
bool zem_elf_make_dynamic_sections(zem_file *file, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  if (table->dynamic_sections_made) return true;
  if (!_zem_elf_make_dynstr(file, table, params->input_files)) return false;
  zem_file *owner = table->dynamic_owner;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(owner);
  const uint32_t f0 = dynamic_flags_of(hooks);
  const uint32_t ro = f0 | ZEM_SEC_READONLY;
  if (is_program(params) && !params->no_interpreter && make_section(owner, ".interp", ro, 0) == nullptr)
    return false;
  struct Row {
    const char *name;
    uint32_t flags;
    uint32_t alignment_power;
  };
  // The last column is a power of two: 2 aligns to 4 bytes, 1 to 2 bytes and 0 to a single byte.
  // `.dynamic` is the one row that does not get the read-only flag added.
  const Row rows[] = {
      {".vok.version_d", ro, kFileAlignmentPower}, {".vok.version", ro, 1},
      {".vok.version_r", ro, kFileAlignmentPower}, {".dynsym", ro, kFileAlignmentPower},
      {".dynstr", ro, 0},                          {".dynamic", f0, kFileAlignmentPower},
  };
  zem_section_record *dynamic = nullptr;
  for (const Row &row : rows) {
    zem_section_record *s = make_section(owner, row.name, row.flags, row.alignment_power);
    if (s == nullptr) return false;
    if (strcmp(row.name, ".dynsym") == 0) table->dynsym_section = s;
    if (strcmp(row.name, ".dynamic") == 0) dynamic = s;
  }
  // `dynamic` cannot be null here, since the loop returns as soon as a row fails. The symbol marks
  // offset 0 of the section.
  table->dynamic_symbol = _zem_elf_define_dynamic_anchor(owner, params, dynamic, "_DYNAMIC");
  if (table->dynamic_symbol == nullptr) return false;
  const uint32_t hash_entry_size = zem_elf_layout_of(owner)->hash_entry_size;
  if (params->emit_sysv_hash) {
    zem_section_record *s = make_section(owner, ".hash", ro, kFileAlignmentPower);
    if (s == nullptr) return false;
    zem_elf_section_data(s)->header.sh_entsize = hash_entry_size;
  }
  if (params->emit_vok_hash) {
    zem_section_record *s = make_section(owner, ".vok.hash", ro, kFileAlignmentPower);
    if (s == nullptr) return false;
    // Class 2 is 64-bit ELF. An entry size of 0 is the ELF way to say that a section is not a
    // table of equally sized entries; the 32-bit form is given 4-byte entries.
    zem_elf_section_data(s)->header.sh_entsize = zem_elf_layout_of(owner)->elf_class == 2 ? 0 : 4;
  }
  // This function makes no PLT or GOT itself, so a backend without the hook is refused with an
  // error instead of leaving the link without them.
  if (hooks->make_dynamic_sections == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  if (!zem_elf_hook<zem_elf_make_dynamic_sections_fn>(hooks->make_dynamic_sections)(owner, params))
    return false;
  table->dynamic_sections_made = 1;
  return true;
}

// Building block for the backend hook called above. The results are left in the link table, and
// the GOT is made on the way by `_zem_elf_make_got_sections`, which does nothing if the backend
// has already called it.
bool _zem_elf_make_dynamic_sections(zem_file *file, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(file);
  const uint32_t bits = hooks->property_bits;
  const uint32_t f0 = dynamic_flags_of(hooks);
  const bool rela = uses_rela(hooks);
  // A PLT without contents loses the load, code and contents flags, so no bytes in the file stand
  // behind it. Otherwise the three flags of a loaded code section are added to whatever the
  // backend chose.
  uint32_t plt_flags = (bits & kPltWithoutContents) != 0
                           ? f0 & ~(ZEM_SEC_LOAD | ZEM_SEC_CODE | ZEM_SEC_HAS_CONTENTS)
                           : f0 | ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_CODE;
  if ((bits & kPltReadOnly) != 0) plt_flags |= ZEM_SEC_READONLY;
  zem_section_record *plt = make_section(file, ".plt", plt_flags, (bits >> kPltAlignmentShift) & 0xf);
  if (plt == nullptr) return false;
  table->plt_section = plt;
  if ((bits & kPltSymbolDefined) != 0) {
    table->plt_symbol = _zem_elf_define_dynamic_anchor(file, params, plt, "_PROCEDURE_LINKAGE_TABLE_");
    if (table->plt_symbol == nullptr) return false;
  }
  table->plt_reloc_section = make_reloc_section(file, ".plt", rela, f0 | ZEM_SEC_READONLY);
  if (table->plt_reloc_section == nullptr) return false;
  if (!_zem_elf_make_got_sections(file, params)) return false;
  // The relro bit is looked at only past this point, so it has no effect in a backend that does
  // not also ask for `.dynbss`.
  if ((bits & kMakesDynbss) == 0) return true;
  // Only space is wanted for variables copied out of shared libraries, hence no contents flag.
  table->dynbss_section =
      make_section(file, ".dynbss", ZEM_SEC_ALLOC | ZEM_SEC_LINKER_CREATED, 0);
  if (table->dynbss_section == nullptr) return false;
  const bool relro = (bits & kMakesDynamicRelro) != 0;
  if (relro) {
    table->relro_copy_section = make_section(file, ".data.rel.ro", f0, 0);
    if (table->relro_copy_section == nullptr) return false;
  }
  // Copy relocations belong to programs, so a shared library stops here without sections to hold
  // them.
  if (!is_program(params)) return true;
  table->bss_reloc_section = make_reloc_section(file, ".bss", rela, f0 | ZEM_SEC_READONLY);
  if (table->bss_reloc_section == nullptr) return false;
  if (relro) {
    table->relro_copy_reloc_section =
        make_reloc_section(file, ".data.rel.ro", rela, f0 | ZEM_SEC_READONLY);
    if (table->relro_copy_reloc_section == nullptr) return false;
  }
  return true;
}

// Appends one entry and grows `.dynamic` by exactly `dyn_size`. With 8-byte entries, the third
// call takes the size from 16 to 24 and writes at offset 16. The entries keep the order of the
// calls, and the section must exist first.
bool _zem_elf_append_dynamic_tag(zem_link_params *params, uint32_t tag, uint32_t value) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  zem_section_record *dynamic = table->dynamic_owner != nullptr
                                    ? zem_find_linker_created_section(table->dynamic_owner, ".dynamic")
                                    : nullptr;
  if (dynamic == nullptr) {
    _zem_report_assertion(kSource, __LINE__);
    return false;
  }
  const zem_elf_class_layout *layout = zem_elf_layout_of(table->dynamic_owner);
  const uint32_t old_size = dynamic->size;
  // Growing may move the block, so pointers into the old contents must not be kept across a call.
  // On failure the function returns before the section is touched, and its size still matches its
  // contents.
  auto *grown = static_cast<uint8_t *>(zem_heap_realloc(dynamic->contents, old_size + layout->dyn_size));
  if (grown == nullptr) return false;
  dynamic->contents = grown;
  dynamic->size = old_size + layout->dyn_size;
  const zem_elf_dyn_record entry{tag, value};
  layout->swap_dyn_out(table->dynamic_owner, &entry, grown + old_size);
  return true;
}

bool _zem_elf_make_got_sections(zem_file *file, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  // Backends may reach this function both directly and through the PLT maker; a GOT that exists is
  // left alone, so its header is not reserved twice.
  if (table->got_section != nullptr) return true;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(file);
  const uint32_t f0 = dynamic_flags_of(hooks);
  zem_section_record *relocs = make_reloc_section(file, ".got", uses_rela(hooks), f0 | ZEM_SEC_READONLY);
  if (relocs == nullptr) return false;
  table->got_reloc_section = relocs;
  zem_section_record *got = make_section(file, ".got", f0, kFileAlignmentPower);
  if (got == nullptr) return false;
  table->got_section = got;
  // `last` is the section that receives the reserved header and the GOT symbol: `.got.plt` where
  // the backend separates the two, else `.got`. With a separate section and a 12-byte header,
  // `.got.plt` starts at size 12 and `.got` at 0.
  zem_section_record *last = got;
  if ((hooks->property_bits & kSeparateGotPlt) != 0) {
    last = make_section(file, ".got.plt", f0, kFileAlignmentPower);
    if (last == nullptr) return false;
    table->got_plt_section = last;
  }
  last->size += hooks->got_header_size;
  if ((hooks->property_bits & kGotSymbolDefined) != 0) {
    table->got_symbol = _zem_elf_define_dynamic_anchor(file, params, last, "_GLOBAL_OFFSET_TABLE_");
    if (table->got_symbol == nullptr) return false;
  }
  return true;
}

zem_elf_link_symbol *_zem_elf_define_dynamic_anchor(zem_file *file, zem_link_params *params,
                                                    zem_section_record *section,
                                                    const char *name) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return nullptr;
  zem_link_hash_entry *entry = zem_link_hash_lookup(&table->root, name, false, false, false);
  // An entry left by an input that mentioned the name is reset to new, so that adding the linker's
  // definition is not weighed against the earlier state.
  if (entry != nullptr) entry->type = ZEM_LINK_NEW;
  const bool collect = (zem_elf_hooks_of(file)->property_bits & ZEM_ELF_PROP_CTOR_COLLECT) != 0;
  if (!_zem_generic_link_add_one_symbol(params, file, name, ZEM_SYM_GLOBAL, section, 0, nullptr,
                                        false, collect, &entry))
    return nullptr;
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  h->defined_by_object = 1;
  h->not_seen_by_elf = 0;
  h->elf_type = ZEM_STT_OBJECT;
  h->root.linker_defined = 1;
  // Visibility sits in the low two bits of `st_other`; the other bits are kept. Internal is
  // already stricter than hidden and is not loosened.
  if (zem_elf_visibility(h->st_other) != ZEM_STV_INTERNAL)
    h->st_other = static_cast<uint8_t>((h->st_other & ~3u) | ZEM_STV_HIDDEN);
  zem_elf_call_make_local(file, params, h, true);
  return h;
}

const char *elf_reloc_section_name(zem_file *file, const char *name, bool rela) {
  if (name == nullptr) return nullptr;
  const char *prefix = rela ? ".rela" : ".rel";
  // The extra byte is for the terminator: `.rela` and `.text` need 5 + 5 + 1 = 11 bytes. The text
  // lives in the pool of `file`, so callers do not free it.
  const size_t length = strlen(prefix) + strlen(name) + 1;
  auto *text = static_cast<char *>(zem_pool_alloc(file, length));
  if (text == nullptr) return nullptr;
  snprintf(text, length, "%s%s", prefix, name);
  return text;
}

// Looks only and creates nothing. The section remembered in the ELF data wins; otherwise the name
// is composed and searched in `file`. What the search finds is not remembered, unlike in the
// function below.
zem_section_record *_zem_elf_find_dynamic_reloc_section(zem_file *file,
                                                       zem_section_record *section, bool rela) {
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  if (extra != nullptr && extra->dynamic_reloc_section != nullptr)
    return extra->dynamic_reloc_section;
  const char *name = elf_reloc_section_name(file, section->name, rela);
  return name != nullptr ? zem_find_linker_created_section(file, name) : nullptr;
}

// Finds or makes the relocation section and remembers it in `section`, so later calls skip the
// name search. Input sections of the same name share one result: `.text` of two inputs both lead
// to a single `.rela.text` in the dynamic owner. The alignment asked for counts only when the
// section is created.
zem_section_record *_zem_elf_dynamic_reloc_section_for(zem_section_record *section,
                                                      zem_file *dynamic_owner,
                                                      uint32_t alignment_power, zem_file *file,
                                                      bool rela) {
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  if (extra->dynamic_reloc_section != nullptr) return extra->dynamic_reloc_section;
  const char *name = elf_reloc_section_name(file, section->name, rela);
  if (name == nullptr) return nullptr;
  zem_section_record *relocs = zem_find_linker_created_section(dynamic_owner, name);
  if (relocs == nullptr) {
    uint32_t flags = ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY | ZEM_SEC_IN_MEMORY |
                     ZEM_SEC_LINKER_CREATED;
    // Relocations for a section that takes no memory at run time, such as debug data, are not
    // loaded either.
    if ((section->flags & ZEM_SEC_ALLOC) != 0) flags |= ZEM_SEC_ALLOC | ZEM_SEC_LOAD;
    relocs = zem_add_duplicate_section_with_flags(dynamic_owner, name, flags);
    if (relocs == nullptr) return nullptr;
    zem_elf_section_data(relocs)->header.sh_type = rela ? kSht_Rela : kSht_Rel;
    relocs->alignment_power = alignment_power;
  }
  extra->dynamic_reloc_section = relocs;
  return relocs;
}
