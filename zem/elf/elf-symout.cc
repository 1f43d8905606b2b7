// Symbol table output of an ELF file written without a link: the canonical
// symbols, ordered locals first with one symbol per section, become `.symtab`,
// `.strtab` and, with very many sections, `.symtab_shndx`.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-strtab.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf.h"

namespace {

// Compared with the result of each string table insert; a match means the name could not be
// stored, and the symbol table build gives up.
constexpr uint32_t no_name = static_cast<uint32_t>(-1);

// Special section codes an input's absolute symbols may carry (see the
// symbol private-data copy): the input's own tables, by kind.
enum : uint32_t {
  code_symtab = 0xffffff40,
  code_dynsym = 0xffffff41,
  code_strtab = 0xffffff42,
  code_shstrtab = 0xffffff43,
  code_shndx = 0xffffff44,
};

// Symbol types fill the low four bits of `st_info`, below the binding.
enum : uint8_t {
  stt_notype = 0,
  stt_object = 1,
  stt_func = 2,
  stt_section = 3,
  stt_file = 4,
  stt_common = 5,
  stt_tls = 6,
  stt_relc = 8,
  stt_srelc = 9,
  stt_vok_ifunc = 10,
};
// Bindings fill the high four bits of `st_info`: a weak function is 2 << 4 | 2, or 0x22.
enum : uint8_t { stb_local = 0, stb_global = 1, stb_weak = 2, stb_vok_unique = 10 };

// The ELF view of a symbol owned by an ELF handle, else null.
const zem_elf_symbol *elf_view(const zem_symbol_record *s) {
  // The cast holds only for records made as ELF symbols, so the owner's format is tested first.
  // Callers must handle null and use defaults for the raw ELF fields.
  return s->owner != nullptr && zem_elf_is_elf_handle(s->owner)
             ? reinterpret_cast<const zem_elf_symbol *>(s)
             : nullptr;
}

// One more than the highest section index, so the result can size an array indexed by section:
// indices 1, 2 and 5 give 6. It is at least 1, which keeps the array from being empty when there
// are no sections.
uint32_t largest_index(const zem_file *output) {
  uint32_t n = 0;
  for (const zem_section_record *s = output->first_section; s != nullptr; s = s->next)
    n = s->index + 1 > n ? s->index + 1 : n;
  return n > 0 ? n : 1;
}

// Smallest power of two not below `v`: 5 gives 8, and both 0 and 1 give 1. The bound in the loop
// stops the shift at the top bit, where one more would turn `p` into zero and never end.
uint32_t ceil_pow2(uint32_t v) {
  uint32_t p = 1;
  while (p < v && p < 0x80000000u) p <<= 1;
  return p;
}

// The flags are tested in order and the first match wins, so a thread-local object is typed as
// TLS. The section and then the target hook can still override that choice.
uint8_t type_of(zem_file *output, const zem_symbol_record *s) {
  uint8_t type = stt_notype;
  if (s->flags & ZEM_SYM_THREAD_LOCAL)
    type = stt_tls;
  else if (s->flags & ZEM_SYM_INDIRECT_FUNCTION)
    type = stt_vok_ifunc;
  else if (s->flags & ZEM_SYM_FUNCTION)
    type = stt_func;
  else if (s->flags & ZEM_SYM_OBJECT)
    type = stt_object;
  else if (s->flags & ZEM_SYM_RELC)
    type = stt_relc;
  else if (s->flags & ZEM_SYM_SRELC)
    type = stt_srelc;
  // Being in a thread-local section outweighs whatever the symbol's own flags said.
  if (s->section != nullptr && (s->section->flags & ZEM_SEC_THREAD_LOCAL)) type = stt_tls;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  if (hooks->output_symbols_hook_a != nullptr) {
    if (const zem_elf_symbol *e = elf_view(s)) {
      auto hook = reinterpret_cast<int (*)(const zem_elf_raw_symbol *, int)>(
          hooks->output_symbols_hook_a);
      // The hook sees the raw input symbol and the type chosen so far, and its answer is final.
      // Symbols without an ELF view never reach it.
      type = static_cast<uint8_t>(hook(&e->raw, type));
    }
  }
  return type;
}

uint8_t info_of(zem_file *output, const zem_symbol_record *s, bool common, uint8_t type) {
  const uint32_t f = s->flags;
  // Section symbols are settled before anything else: 0x13 is global with type section, 0x03 is
  // local with type section.
  if (f & ZEM_SYM_SECTION) return (f & ZEM_SYM_GLOBAL) ? 0x13 : 0x03;
  if (common) {
    if (type == stt_tls) return 0x16;
    // When file flag 0x40000 is set, 0x80000 alone decides for the whole file; otherwise the
    // symbol's own flag does. The outcome is global with type common (0x15) or global with type
    // object (0x11).
    const bool as_common = (output->file_flags & 0x40000) ? (output->file_flags & 0x80000) != 0
                                                          : (f & ZEM_SYM_ELF_COMMON) != 0;
    return as_common ? 0x15 : 0x11;
  }
  // Undefined symbols are handled before the local flag is looked at, so they come out weak or
  // global but never local.
  if (zem_is_und_section(s->section))
    return static_cast<uint8_t>(((f & ZEM_SYM_WEAK) ? stb_weak : stb_global) << 4 | type);
  if (f & ZEM_SYM_FILE) return stt_file;
  uint8_t bind = stb_local;
  // Local beats unique, unique beats weak and weak beats global when several flags are set. A
  // symbol with none of them stays local.
  if (f & ZEM_SYM_LOCAL)
    bind = stb_local;
  else if (f & ZEM_SYM_UNIQUE)
    bind = stb_vok_unique;
  else if (f & ZEM_SYM_WEAK)
    bind = stb_weak;
  else if (f & ZEM_SYM_GLOBAL)
    bind = stb_global;
  return static_cast<uint8_t>(bind << 4 | type);
}

// Section index of an absolute symbol that stands for one of an input's tables.
uint32_t translate_special(const zem_elf_file_data *d, uint32_t raw) {
  // Table positions may differ between input and output, so each code is replaced by the index the
  // table has in this output. A code whose output record is absent is passed through unchanged,
  // and any other value becomes plain absolute.
  switch (raw) {
    case code_symtab: return d->symtab_index;
    case code_dynsym: return d->dynsym_index;
    case code_strtab: return d->output != nullptr ? d->output->strtab_index : raw;
    case code_shstrtab: return d->output != nullptr ? d->output->section_names_index : raw;
    case code_shndx: return d->shndx_sections != nullptr ? d->shndx_sections->index : raw;
    default: return ZEM_SHN_ABS;
  }
}

// Value, size and section index of one symbol; false when its section has
// no equivalent in the output.
bool convert_symbol(zem_file *output, const zem_symbol_record *s, zem_elf_raw_symbol *r) {
  const zem_elf_symbol *e = elf_view(s);
  zem_section_record *sec = s->section;
  // The section symbol of a common section is not itself a common symbol and takes the ordinary
  // path below.
  const bool common = !(s->flags & ZEM_SYM_SECTION) && (sec->flags & ZEM_SEC_IS_COMMON);
  if (common) {
    // A common symbol has no address yet: its `value` holds the size, and ELF wants the alignment
    // in `st_value`.
    r->st_size = s->value;
    // An alignment recorded in the input is kept. Otherwise it is the size rounded up to a power
    // of two, at most 16: size 5 gives 8 and size 100 gives 16.
    r->st_value = e != nullptr && e->raw.st_value != 0 ? e->raw.st_value
                  : s->value >= 16                     ? 16
                                                       : ceil_pow2(s->value);
    r->st_shndx = zem_elf_section_index_of(output, sec);
  } else {
    uint32_t value = s->value;
    if (sec->output_section != nullptr) {
      // The value is relative to the input section, so it is moved to the output section. `sec`
      // must be replaced too, because the address and index below are taken from it.
      value += sec->output_offset;
      sec = sec->output_section;
    }
    // Executables and shared objects store addresses, relocatable files store section offsets.
    // Value 0x10 at output offset 0x200 in a section at 0x400000 becomes 0x400210 in the first
    // case and 0x210 in the second.
    if (output->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) value += sec->address;
    r->st_value = value;
    r->st_size = e != nullptr ? e->raw.st_size : 0;
    // An absolute symbol with a raw section index may stand for one of the input's tables, so the
    // index is translated instead of looked up.
    if (zem_is_abs_section(sec) && e != nullptr && e->raw.st_shndx != 0) {
      r->st_shndx = translate_special(zem_elf_data(output), e->raw.st_shndx);
    } else {
      uint32_t index = zem_elf_section_index_of(output, sec);
      if (index == ZEM_SHN_BAD) {
        // A section the output does not know directly may still have a counterpart with the same
        // name, which is tried before giving up.
        zem_section_record *same = zem_find_section(output, sec->name);
        index = same != nullptr ? zem_elf_section_index_of(output, same) : ZEM_SHN_BAD;
      }
      if (index == ZEM_SHN_BAD) {
        _zem_emit_message(
            zem_translate("Unable to find equivalent output section for symbol '%s' from section '%s'"),
            s->name != nullptr ? s->name : "<Local sym>", sec->name);
        zem_set_error(ZEM_ERR_INVALID_OPERATION);
        return false;
      }
      r->st_shndx = index;
    }
  }
  const uint8_t type = type_of(output, s);
  r->st_info = info_of(output, s, common, type);
  r->st_other = e != nullptr ? e->raw.st_other : 0;
  r->backend_byte = e != nullptr ? e->raw.backend_byte : 0;
  return true;
}

// A symbol waiting for its name offset. Offsets are not fixed until all names are inserted and
// suffixes merged, so the converted symbols are held here between the two loops of the build.
struct pending_symbol {
  zem_elf_raw_symbol raw;
  uint32_t name_index;  // in the string table; 0 for none
};

}  // namespace

// Decides which side of the local/global boundary a symbol falls on. A target filter, if present,
// replaces the whole test. Otherwise undefined and common symbols count as global even without a
// binding flag. Mapping and building both ask this function, so its answer for a symbol must not
// change between them.
bool zem_elf_symbol_is_global(zem_file *output, zem_symbol_record *symbol) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  if (hooks->symbol_output_filter != nullptr)
    return reinterpret_cast<bool (*)(zem_file *, zem_symbol_record *)>(
        hooks->symbol_output_filter)(output, symbol);
  return (symbol->flags & (ZEM_SYM_GLOBAL | ZEM_SYM_WEAK | ZEM_SYM_UNIQUE)) ||
         zem_is_und_section(symbol->section) ||
         (symbol->section->flags & ZEM_SEC_IS_COMMON);
}

// True for section symbols to be dropped from the output. A symbol is kept if it belongs to one of
// the output's own sections or to an input section placed at offset 0 of one, since it then marks
// the start of that section. An input section at offset 0x40 loses its symbol.
bool zem_elf_skip_section_symbol(zem_file *output, zem_symbol_record *symbol) {
  if ((symbol->flags & ZEM_SYM_SECTION) == 0) return false;
  const zem_section_record *sec = symbol->section;
  const zem_elf_symbol *e = elf_view(symbol);
  // An ELF section symbol that had a real section index but now sits in the absolute section no
  // longer names any section.
  if (e != nullptr && e->raw.st_shndx != 0 && zem_is_abs_section(sec)) return true;
  if (sec->owner == output) return false;
  if (sec->output_offset == 0 && sec->output_section != nullptr &&
      sec->output_section->owner == output)
    return false;
  return !zem_is_abs_section(sec);
}

// Keeps the global symbols that the link itself defined, strongly or weakly, leaving out those
// made by the linker or a script. The array is compacted in place and the order is preserved. It
// must have room for `count` + 1 entries, because a null follows the last one kept.
int64_t zem_elf_filter_implib_symbols(zem_file *output, zem_link_params *params,
                                      zem_symbol_record **symbols, int64_t count) {
  int64_t kept = 0;
  for (int64_t i = 0; i < count; ++i) {
    zem_symbol_record *s = symbols[i];
    if (!zem_elf_symbol_is_global(output, s) || params->hash == nullptr) continue;
    zem_link_hash_entry *e = zem_link_hash_lookup(params->hash, s->name, false, false, false);
    // `kept` never passes `i`, so no entry is overwritten before it has been read.
    if (e != nullptr && (e->type == ZEM_LINK_DEFINED || e->type == ZEM_LINK_DEFWEAK) &&
        !e->linker_defined && !e->script_defined)
      symbols[kept++] = s;
  }
  symbols[kept > 0 ? kept : 0] = nullptr;
  return kept;
}

// Reorders the output's symbols with locals first and makes sure sections have their symbol. One
// pass records the section symbols already present, a second counts, and a third places; counting
// and placing must use the same conditions, or the globals would start at the wrong slot and the
// array could overflow.
bool _zem_elf_map_symbols(zem_file *output) {
  zem_elf_output_data *od = zem_elf_data(output)->output;
  const uint32_t slots = largest_index(output);
  auto **section_symbols =
      static_cast<zem_symbol_record **>(zem_pool_zalloc_array(output, slots, sizeof(void *)));
  if (section_symbols == nullptr) return false;
  od->section_symbols = section_symbols;
  od->section_symbol_count = static_cast<int>(slots);

  const uint32_t count = output->symbol_count;
  zem_symbol_record **symbols = output->symbols;
  for (uint32_t i = 0; i < count; ++i) {
    zem_symbol_record *s = symbols[i];
    if (!(s->flags & ZEM_SYM_SECTION) || s->value != 0 || zem_elf_skip_section_symbol(output, s) ||
        zem_is_abs_section(s->section))
      continue;
    // An input section's symbol is recorded for the output section that holds it. If several
    // qualify, the last one wins.
    zem_section_record *sec = s->section->owner == output ? s->section : s->section->output_section;
    if (sec != nullptr && sec->owner == output && sec->index < slots)
      section_symbols[sec->index] = s;
  }
  uint32_t locals = 0, globals = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (zem_elf_symbol_is_global(output, symbols[i]))
      ++globals;
    else if (!zem_elf_skip_section_symbol(output, symbols[i]))
      ++locals;
  }
  // Sections that no listed symbol covers contribute their own symbol, so these are counted as
  // well.
  for (zem_section_record *sec = output->first_section; sec != nullptr; sec = sec->next)
    if (section_symbols[sec->index] == nullptr && sec->symbol != nullptr)
      ++(zem_elf_symbol_is_global(output, sec->symbol) ? globals : locals);

  auto **ordered = static_cast<zem_symbol_record **>(
      zem_pool_alloc_array(output, uint64_t{locals} + globals + 1, sizeof(void *)));
  if (ordered == nullptr) return false;
  // Globals start right after the last local: with 3 locals and 2 globals they take slots 3 and 4.
  uint32_t next_local = 0, next_global = locals;
  auto place = [&](zem_symbol_record *s, bool global) {
    const uint32_t position = global ? next_global++ : next_local++;
    ordered[position] = s;
    // The final ELF index is stored on the symbol. It is one more than the slot, because index 0
    // of an ELF symbol table is the null symbol.
    s->user_data = reinterpret_cast<void *>(uintptr_t{position} + 1);
  };
  for (uint32_t i = 0; i < count; ++i) {
    zem_symbol_record *s = symbols[i];
    const bool global = zem_elf_symbol_is_global(output, s);
    // A global symbol is placed even if the skip test would drop it, exactly as in the count
    // above.
    if (global || !zem_elf_skip_section_symbol(output, s)) place(s, global);
  }
  for (zem_section_record *sec = output->first_section; sec != nullptr; sec = sec->next) {
    if (section_symbols[sec->index] != nullptr || sec->symbol == nullptr) continue;
    section_symbols[sec->index] = sec->symbol;
    place(sec->symbol, zem_elf_symbol_is_global(output, sec->symbol));
  }
  ordered[locals + globals] = nullptr;
  return zem_install_symbol_table(output, ordered, locals + globals);
}

// Fills the symbol table, its name table and the optional extended index table in memory. It
// relies on the order set by `_zem_elf_map_symbols`, and nothing is written to the file here.
bool _zem_elf_build_symbol_table(zem_file *output, zem_elf_strtab **strings) {
  zem_elf_file_data *d = zem_elf_data(output);
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  const uint32_t count = output->symbol_count;
  zem_symbol_record **symbols = output->symbols;
  // Counting stops at the first global, which is correct only because locals come first.
  uint32_t locals = 0;
  while (locals < count && !zem_elf_symbol_is_global(output, symbols[locals])) ++locals;

  zem_elf_strtab *table = zem_elf_strtab_create();
  if (table == nullptr) return false;
  zem_elf_section_header &symtab = d->symtab_header;
  symtab.sh_type = ZEM_SHT_SYMTAB;
  symtab.sh_entsize = layout->sym_size;
  symtab.sh_size = layout->sym_size * (count + 1);
  // ELF keeps the index of the first non-local symbol here. The null symbol adds one, so 3 locals
  // give 4.
  symtab.sh_info = locals + 1;
  symtab.sh_addralign = 1u << layout->log2_file_align;
  d->strtab_header.sh_type = ZEM_SHT_STRTAB;

  // Zeroed memory matters: entry 0 is never filled in and becomes the null symbol.
  auto *pending = static_cast<pending_symbol *>(
      zem_heap_zalloc_array(uint64_t{count} + 1, sizeof(pending_symbol)));
  symtab.contents = static_cast<uint8_t *>(
      zem_pool_zalloc_array(output, uint64_t{count} + 1, layout->sym_size));
  // The extended index table runs parallel to the symbol table, with one 4-byte entry per symbol
  // including the null one.
  zem_elf_shndx_section *shndx = d->shndx_sections;
  if (shndx != nullptr) {
    zem_elf_section_header &sh = shndx->header;
    sh.contents = static_cast<uint8_t *>(zem_pool_zalloc_array(output, uint64_t{count} + 1, 4));
    sh.sh_type = ZEM_SHT_SYMTAB_SHNDX;
    sh.sh_size = 4 * (count + 1);
    sh.sh_addralign = 4;
    sh.sh_entsize = 4;
  }
  // Only the heap array and the string table need releasing; the contents buffers belong to the
  // output's pool.
  auto fail = [&]() {
    free(pending);
    zem_elf_strtab_destroy(table);
    return false;
  };
  if (pending == nullptr || symtab.contents == nullptr ||
      (shndx != nullptr && shndx->header.contents == nullptr))
    return fail();

  const bool name_section_symbols =
      hooks->output_symbols_hook_b != nullptr &&
      reinterpret_cast<bool (*)(zem_file *)>(hooks->output_symbols_hook_b)(output);
  for (uint32_t i = 1; i <= count; ++i) {
    const zem_symbol_record *s = symbols[i - 1];
    pending_symbol &p = pending[i];
    // Non-global section symbols normally go unnamed, as their section already has a name. A
    // target hook can ask for the names anyway.
    const bool unnamed = !name_section_symbols && (s->flags & ZEM_SYM_SECTION) &&
                         !(s->flags & ZEM_SYM_GLOBAL);
    if (!unnamed && s->name != nullptr) {
      p.name_index = zem_elf_strtab_insert(table, s->name, false);
      if (p.name_index == no_name) return fail();
    }
    if (!convert_symbol(output, s, &p.raw)) return fail();
  }
  // This must come after the last insert and before the first offset is taken, because merging
  // lets one name share the tail of another and so moves the offsets.
  zem_elf_strtab_merge_suffixes(table);
  for (uint32_t i = 0; i <= count; ++i) {
    pending_symbol &p = pending[i];
    // Name index 0 means no name was inserted, and such a symbol gets `st_name` 0.
    p.raw.st_name = p.name_index != 0 ? zem_elf_strtab_take_offset(table, p.name_index) : 0;
    layout->swap_symbol_out(output, &p.raw, symtab.contents + uint64_t{i} * layout->sym_size,
                            shndx != nullptr ? shndx->header.contents + uint64_t{i} * 4 : nullptr);
  }
  free(pending);
  zem_elf_section_header &strtab = d->strtab_header;
  strtab.sh_size = zem_elf_strtab_length(table);
  strtab.sh_type = ZEM_SHT_STRTAB;
  strtab.sh_flags = hooks->word_112;
  strtab.sh_addr = strtab.sh_entsize = strtab.sh_link = strtab.sh_info = 0;
  strtab.sh_addralign = 1;
  *strings = table;
  // The string table now belongs to the caller, which hands it to `_zem_elf_place_symbol_table` to
  // be written and destroyed.
  return true;
}

// Gives the tables consecutive file positions: symbols, extended indices if any, then strings.
// Only the strings are written here; the other tables stay in their headers' `contents`.
bool _zem_elf_place_symbol_table(zem_file *output, zem_elf_strtab *strings) {
  zem_elf_file_data *d = zem_elf_data(output);
  zem_elf_output_data *od = d->output;
  int64_t off = zem_elf_set_section_file_offset(&d->symtab_header, od->next_file_position, true);
  if (d->shndx_sections != nullptr && d->shndx_sections->header.sh_size != 0)
    off = zem_elf_set_section_file_offset(&d->shndx_sections->header, off, true);
  off = zem_elf_set_section_file_offset(&d->strtab_header, off, true);
  od->next_file_position = off;
  const bool ok = zem_set_position(output, d->strtab_header.sh_offset, SEEK_SET) == 0 &&
                  zem_elf_strtab_write(output, strings);
  // The string table is destroyed whether or not the write succeeded, so the caller must not touch
  // it again.
  zem_elf_strtab_destroy(strings);
  return ok;
}
