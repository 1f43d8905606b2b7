// Writing the link table's symbols to the output: the queue that every
// `.symtab` entry goes through, and the walk callback that decides, builds
// and writes each global symbol (and its `.dynsym`, `.hash` and version
// entries), first for the symbols that became local, then for the rest.
#include <cstdlib>
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/heap.h"
#include "zem/core/merge.h"
#include "zem/core/section.h"
#include "zem/elf/elf-layout.h"
#include "zem/elflink/elflink-versions.h"
#include "zem/elflink/elflink.h"

namespace {
// Symbol entries collect in an array on the link table, while the output's symbol_count hands out
// their final indexes. elf_link_output_extsym is called per hash entry and writes the .dynsym,
// .hash and version data straight into section contents, but hands the .symtab entry to
// elf_link_queue_symbol. The walk runs once with local_pass set and once without, sharing one
// elf_final_link_state, and failures reach the caller through walk->failed.
// elf_adjust_merged_symbol rewrites definition values that the output walk later reads as they
// stand, so it has to run before it.
constexpr const char *kSource = "elflink-globals.cc";

const zem_elf_target_hooks *output_hooks(const zem_file *output) {
  return zem_elf_hooks_of(output);
}

// A PIE counts as a program here and also as position-independent output in
// elf_link_output_extsym, so the two tests overlap on purpose.
bool is_program(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_EXECUTABLE || params->output_kind == ZEM_OUTPUT_PIE;
}

// Setting 1 forces the common type and 2 the object type; other settings keep the type the symbol
// came with.
uint8_t common_type(const zem_link_params *params, uint8_t type) {
  switch (params->common_symbol_type) {
    case 1: return ZEM_STT_COMMON;
    case 2: return ZEM_STT_OBJECT;
    default: return type;
  }
}

// Reads or writes one word of a `.hash` section of entry size `size`.
uint64_t read_word(const zem_file *output, const uint8_t *p, uint32_t size) {
  const zem_target_record *t = output->target;
  switch (size) {
    case 1: return *p;
    case 2: return t->read_header_u16(p);
    case 4: return t->read_header_u32(p);
    case 8: return t->read_header_u64(p);
    default: ZEM_ABORT(kSource, "read_word");
  }
}

// The value is cut to the entry size without a check, so it must already fit. A size other than 1,
// 2, 4 or 8 aborts.
void write_word(const zem_file *output, uint8_t *p, uint32_t size, uint64_t value) {
  const zem_target_record *t = output->target;
  switch (size) {
    case 1: *p = static_cast<uint8_t>(value); break;
    case 2: t->write_header_16(static_cast<uint16_t>(value), p); break;
    case 4: t->write_header_32(static_cast<uint32_t>(value), p); break;
    case 8: t->write_header_64(value, p); break;
    default: ZEM_ABORT(kSource, "write_word");
  }
}

// Section indexes that a 16-bit field cannot hold (the reserved file values
// stay representable in their widened form).
bool in_reserved_range(uint32_t index) { return index >= 0xff00 && index <= ZEM_SHN_BAD; }

// Records the failure in the walk as well as returning false, because the caller of a table walk
// needs the flag to tell an error from a normal end.
bool fail(elf_extsym_walk *walk) {
  walk->failed = true;
  return false;
}

}  // namespace

bool elf_report_too_many_sections(zem_file *output) {
  _zem_emit_message(zem_translate("%B: Too many sections: %d (>= %d)"), output,
                    static_cast<int>(output->section_count), 0xff00);
  zem_set_error(ZEM_ERR_NONREPRESENTABLE_SECTION);
  return false;
}

// Returns 1 when the symbol was queued and 0 on failure. Another answer comes from the target hook
// and means the symbol was left out without an error. The slot keeps the name pointer, not a copy,
// so the string must outlive the queue.
int elf_link_queue_symbol(elf_final_link_state *state, const char *name,
                          zem_elf_raw_symbol *symbol, zem_section_record *input_section,
                          zem_elf_link_symbol *h) {
  zem_link_params *params = state->params;
  zem_file *output = state->output;
  const zem_elf_target_hooks *hooks = output_hooks(output);
  // The hook runs before anything is stored, so changes it makes to *symbol end up in the queued
  // copy, and a refusal uses up neither a slot nor an index.
  if (hooks->adjust_output_symbol != nullptr) {
    const int answer = zem_elf_hook<zem_elf_adjust_output_symbol_fn>(hooks->adjust_output_symbol)(
        params, name, symbol, input_section, h);
    if (answer != 1) return answer;
  }
  // Empty names and names of symbols in excluded sections become null, so one null test later
  // covers all nameless entries.
  if (name != nullptr &&
      (*name == '\0' || (input_section != nullptr && (input_section->flags & ZEM_SEC_EXCLUDE) != 0)))
    name = nullptr;
  zem_elf_link_table *table = zem_elf_table(params);
  // Capacity grows 20, 40, 80 and so on. The table's pointer and capacity change only after the
  // allocation succeeds. Growth can move the array, so a reference to a slot must not be kept
  // across calls.
  if (table->pending_symbol_count >= table->pending_symbol_capacity) {
    const uint32_t capacity = table->pending_symbol_capacity != 0 ? table->pending_symbol_capacity * 2 : 20;
    void *grown = zem_heap_realloc_array(table->pending_symbols, capacity, sizeof(elf_pending_symbol));
    if (grown == nullptr) return 0;
    table->pending_symbols = static_cast<elf_pending_symbol *>(grown);
    table->pending_symbol_capacity = capacity;
  }
  // The output needs its .symtab section index assigned before the first symbol is queued.
  ZEM_ASSERT(kSource, zem_elf_data(output)->symtab_index != 0);
  elf_pending_symbol &slot = table->pending_symbols[table->pending_symbol_count++];
  slot.symbol = *symbol;
  slot.name = name;
  // For a null name the length and hash stay unset, so they mean something only when slot.name is
  // non-null.
  if (name != nullptr) {
    // Measured and hashed while the name is in the cache.
    const size_t length = strlen(name);
    slot.name_length = static_cast<uint32_t>(length);
    slot.name_hash = zem_elf_strtab_hash(name, length);
  }
  // The index is the running symbol count, so the order of calls fixes the order of .symtab.
  slot.output_index = output->symbol_count;
  ++output->symbol_count;
  return 1;
}

// Returns true both for a written symbol and for one that is skipped; false comes only through
// fail. Skipping happens in stages, since a symbol kept out of .symtab may still need its dynamic
// entries.
bool elf_link_output_extsym(zem_link_hash_entry *entry, void *argument) {
  auto *walk = static_cast<elf_extsym_walk *>(argument);
  elf_final_link_state *state = walk->state;
  zem_link_params *params = state->params;
  zem_file *output = state->output;
  zem_elf_link_table *table = zem_elf_table(params);
  const zem_elf_target_hooks *hooks = output_hooks(output);
  zem_elf_link_symbol *h = zem_elf_sym(entry);

  // A warning entry stands in front of the real symbol, so the work is done on its target. A
  // target still in the new state has nothing to write.
  if (h->root.type == ZEM_LINK_WARNING) {
    h = zem_elf_sym(h->root.link);
    if (h->root.type == ZEM_LINK_NEW) return true;
  }
  // Each symbol is handled in exactly one of the two passes. ELF requires local symbols to come
  // before the others in .symtab, so the local pass must run first.
  if (walk->local_pass != static_cast<bool>(h->made_local)) return true;
  const char *name = h->root.root.string;

  // Undefined references from shared libraries.
  if (h->root.type == ZEM_LINK_UNDEFINED) {
    const bool ignore = hooks->reserved_61 != nullptr &&
                        zem_elf_hook<zem_elf_undefined_ok_fn>(hooks->reserved_61)(h);
    // With gc_sections a reference from an object does not silence the report, since the section
    // holding that reference may have been dropped. The undefined owner is passed on only when no
    // object refers to the symbol.
    if (!ignore && h->referenced_by_shared && (!h->referenced_by_object || params->gc_sections) &&
        !(table != nullptr && elf_link_check_versioned_symbol(params, h)) &&
        params->unresolved_in_shared_libs != ZEM_UNRESOLVED_IGNORE) {
      params->callbacks->on_undefined_symbol(
          params, name, h->referenced_by_object ? nullptr : h->root.undef_owner, nullptr, 0,
          params->unresolved_in_shared_libs == ZEM_UNRESOLVED_ERROR);
    }
    // This test comes after the report, so an undefined symbol marked -3 can still be diagnosed
    // although it gets no entry.
    if (h->symtab_index == -3) return true;
  }

  // A forced-local definition that a shared library refers to.
  if (is_program(params) && h->made_local && h->referenced_by_shared && h->defined_by_object &&
      !h->shared_definition_seen && h->strong_ref_by_shared &&
      !(table != nullptr && elf_link_check_versioned_symbol(params, h))) {
    // The message names the file that owns the definition. It falls back to the output when the
    // definition is absolute or has no section or owner.
    zem_elf_link_symbol *def = zem_elf_follow_links(h);
    zem_file *defining = output;
    if (zem_link_is_defined(&def->root) && def->root.def_section != nullptr &&
        !zem_is_abs_section(def->root.def_section) && def->root.def_section->owner != nullptr)
      defining = def->root.def_section->owner;
    const uint8_t vis = zem_elf_visibility(h->st_other);
    const char *format = vis == ZEM_STV_INTERNAL ? "%B: internal symbol `%s' in %B is referenced by DSO"
                         : vis == ZEM_STV_HIDDEN ? "%B: hidden symbol `%s' in %B is referenced by DSO"
                                                 : "%B: local symbol `%s' in %B is referenced by DSO";
    _zem_emit_message(zem_translate(format), output, defining, name);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return fail(walk);
  }

  // Strip decision.
  bool strip = false;
  // An index of -2 marks a symbol that must not be stripped, so none of the strip rules are tried.
  // The last switch aborts if the target hook drops such a symbol.
  if (h->symtab_index != -2) {
    const zem_file *def_owner =
        zem_link_is_defined(&h->root) && h->root.def_section != nullptr ? h->root.def_section->owner
                                                                          : nullptr;
    // Symbols known only from shared libraries are dropped first. Strip setting 3 drops
    // everything, while setting 2 keeps names found in keep_hash and so drops all of them when
    // that table is null. Definitions in discarded sections follow, then symbols owned by plugin
    // files.
    if ((h->defined_by_shared || h->referenced_by_shared || h->root.type == ZEM_LINK_NEW) &&
        !h->defined_by_object && !h->referenced_by_object)
      strip = true;
    else if (params->strip == 3)
      strip = true;
    else if (params->strip == 2 &&
             (params->keep_hash == nullptr ||
              zem_hash_lookup(params->keep_hash, name, false, false) == nullptr))
      strip = true;
    else if (zem_link_is_defined(&h->root) &&
             ((params->strip_discarded && zem_elf_section_is_discarded(h->root.def_section)) ||
              (h->root.def_section != nullptr &&
               (h->root.def_section->flags & ZEM_SEC_LINKER_CREATED) == 0 && def_owner != nullptr &&
               (def_owner->file_flags & ZEM_F_PLUGIN) != 0)))
      strip = true;
    else if (zem_link_is_undefined(&h->root) && h->root.undef_owner != nullptr &&
             (h->root.undef_owner->file_flags & ZEM_F_PLUGIN) != 0)
      strip = true;
  }
  // A stripped symbol can leave here only if no dynamic work remains. With a .dynsym index, an
  // indirect function type or forced-local state it goes on, and the later strip test keeps it out
  // of .symtab.
  if (strip && h->dynsym_index == -1 && h->elf_type != ZEM_STT_VOK_IFUNC && !h->made_local)
    return true;

  // The ELF symbol.
  zem_elf_raw_symbol sym{};
  sym.st_size = h->size;
  sym.st_other = h->st_other;
  zem_section_record *input_section = nullptr;
  switch (h->root.type) {
    case ZEM_LINK_DEFINED:
    case ZEM_LINK_DEFWEAK: {
      input_section = h->root.def_section;
      zem_section_record *out = input_section != nullptr ? input_section->output_section : nullptr;
      if (out != nullptr) {
        sym.st_shndx = zem_elf_section_index_of(output, out);
        if (sym.st_shndx == ZEM_SHN_BAD) {
          _zem_emit_message(zem_translate("%B: could not find output section %A for input "
                                          "section %A"),
                            output, out, input_section);
          zem_set_error(ZEM_ERR_NONREPRESENTABLE_SECTION);
          return fail(walk);
        }
        // With def_value 0x10, output_offset 0x200 and a section address of 0x401000, a
        // relocatable output stores the section-relative 0x210 and a linked one 0x401210. A
        // thread-local symbol is then made relative to the TLS section: if that starts at
        // 0x401000, the result is 0x210 again.
        sym.st_value = h->root.def_value + input_section->output_offset;
        if (params->output_kind != ZEM_OUTPUT_RELOCATABLE) {
          sym.st_value += out->address;
          if (h->elf_type == ZEM_STT_TLS && table != nullptr && table->tls_section != nullptr)
            sym.st_value -= table->tls_section->address;
        }
      } else {
        // A definition whose section has no place in the output is expected to come from a shared
        // library. It is written as undefined, and input_section is switched too so that the later
        // undefined-section test recognises it.
        ZEM_ASSERT(kSource, input_section == nullptr || input_section->owner == nullptr ||
                                (input_section->owner->file_flags & ZEM_F_DYNAMIC) != 0);
        sym.st_shndx = ZEM_SHN_UNDEF;
        input_section = &zem_und_section;
      }
      break;
    }
    case ZEM_LINK_UNDEFINED:
    case ZEM_LINK_UNDEFWEAK:
      input_section = &zem_und_section;
      sym.st_shndx = ZEM_SHN_UNDEF;
      break;
    case ZEM_LINK_COMMON: {
      input_section = h->root.common_info != nullptr ? h->root.common_info->section : nullptr;
      sym.st_shndx = hooks->common_symbol_index != nullptr
                         ? zem_elf_hook<zem_elf_common_index_fn>(hooks->common_symbol_index)(
                               input_section)
                         : _zem_elf_common_section_index(input_section);
      // ELF keeps the alignment of a common symbol in its value: power 3 gives 8, and missing
      // common information gives 1.
      sym.st_value = 1u << (h->root.common_info != nullptr ? h->root.common_info->alignment_power : 0);
      break;
    }
    case ZEM_LINK_INDIRECT:
      return true;
    default:
      ZEM_ABORT(kSource, "elf_link_output_extsym");
  }

  // Type.
  uint8_t type = h->elf_type;
  if (type == ZEM_STT_OBJECT || type == ZEM_STT_COMMON) {
    // A defined symbol is normally written as an object even if it began as common. The configured
    // common type applies only when the section index chosen above is a common one.
    if (zem_link_is_defined(&h->root)) {
      const bool common_index = hooks->is_common_symbol_index != nullptr
                                    ? zem_elf_hook<zem_elf_is_common_index_fn>(
                                          hooks->is_common_symbol_index)(&sym)
                                    : _zem_elf_is_common_definition(&sym);
      type = common_index ? common_type(params, type) : uint8_t{ZEM_STT_OBJECT};
    } else if (h->root.type == ZEM_LINK_COMMON) {
      type = common_type(params, type);
    }
  }
  // Binding.
  uint8_t bind;
  // The order matters: forced-local wins over unique, and unique over weak. Clearing the low two
  // bits removes the visibility and keeps the other flags, so 0x82 becomes 0x80.
  if (h->made_local) {
    bind = ZEM_STB_LOCAL;
    sym.st_other &= static_cast<uint8_t>(~3u);
  } else if (h->unique_binding && h->defined_by_object) {
    bind = ZEM_STB_VOK_UNIQUE;
  } else if (h->root.type == ZEM_LINK_UNDEFWEAK || h->root.type == ZEM_LINK_DEFWEAK) {
    bind = ZEM_STB_WEAK;
  } else {
    bind = ZEM_STB_GLOBAL;
  }
  // The binding takes the high four bits and the type the low four, so a global (1) function (2)
  // gives 0x12.
  sym.st_info = static_cast<uint8_t>((bind << 4) | type);
  sym.backend_byte = h->backend_byte;

  // The backend finishes the dynamic parts.
  const bool pic = params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED;
  const bool ifunc_here = type == ZEM_STT_VOK_IFUNC && h->defined_by_object &&
                          params->output_kind != ZEM_OUTPUT_RELOCATABLE;
  // A symbol that is not local qualifies by having a .dynsym index. A forced-local one qualifies
  // without an index, but only in position-independent output, and not when it is an undefined
  // weak with non-default visibility. Both cases need the dynamic sections to exist.
  const bool dynamic_parts =
      (h->dynsym_index != -1 || h->made_local) &&
      (!h->made_local ||
       (pic && (zem_elf_visibility(h->st_other) == ZEM_STV_DEFAULT ||
                h->root.type != ZEM_LINK_UNDEFWEAK))) &&
      table != nullptr && table->dynamic_sections_made;
  if ((ifunc_here || dynamic_parts) && hooks->complete_dynamic_symbol != nullptr &&
      !zem_elf_hook<zem_elf_complete_dynamic_symbol_fn>(hooks->complete_dynamic_symbol)(
          output, params, h, &sym))
    return fail(walk);

  // The hook received a pointer to sym and may have changed it, so binding and type are read back
  // instead of reusing the earlier values.
  bind = zem_elf_st_bind(sym.st_info);
  type = zem_elf_st_type(sym.st_info);
  // For an undefined symbol the binding follows how the objects refer to it: one strong reference
  // makes it global, otherwise it is weak. Local bindings are left alone.
  if (sym.st_shndx == ZEM_SHN_UNDEF && h->referenced_by_object &&
      (bind == ZEM_STB_GLOBAL || bind == ZEM_STB_WEAK)) {
    if (type == ZEM_STT_VOK_IFUNC) type = ZEM_STT_FUNC;
    bind = h->strong_ref_by_object ? ZEM_STB_GLOBAL : ZEM_STB_WEAK;
    sym.st_info = static_cast<uint8_t>((bind << 4) | type);
  }
  // The size came from the shared library's definition and does not describe anything in this
  // output.
  if (sym.st_shndx == ZEM_SHN_UNDEF && h->defined_by_shared && !h->defined_by_object)
    sym.st_size = 0;

  // A non-default visibility needs a definition.
  const uint8_t vis = zem_elf_visibility(sym.st_other);
  // Visibility is read from sym, where it was cleared for forced-local symbols. Weak references
  // are exempt because they may stay undefined.
  if (params->output_kind != ZEM_OUTPUT_RELOCATABLE && vis != ZEM_STV_DEFAULT &&
      bind != ZEM_STB_WEAK && h->root.type == ZEM_LINK_UNDEFINED && !h->defined_by_object) {
    const char *format = vis == ZEM_STV_PROTECTED ? "%B: protected symbol `%s' isn't defined"
                         : vis == ZEM_STV_INTERNAL ? "%B: internal symbol `%s' isn't defined"
                                                   : "%B: hidden symbol `%s' isn't defined";
    _zem_emit_message(zem_translate(format), output, name);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return fail(walk);
  }

  // The dynamic symbol.
  if (table != nullptr && table->dynsym_section != nullptr && h->dynsym_index != -1 &&
      table->dynamic_sections_made) {
    // A name such as foo@V1 without version data cannot be expressed in .dynsym and stops the
    // link, while a bare trailing @ passes. A program's own definition that no shared library
    // refers to is exempt.
    if (h->version_link == nullptr &&
        (params->output_kind == ZEM_OUTPUT_RELOCATABLE || params->output_kind == ZEM_OUTPUT_SHARED ||
         h->referenced_by_shared || !h->defined_by_object)) {
      const char *at = strchr(name, '@');
      if (at != nullptr && at[1] != '\0') {
        _zem_emit_message(zem_translate("%B: No symbol version section for versioned symbol `%s'"),
                          output, name);
        return fail(walk);
      }
    }
    // Work on a copy, because the name offset into the dynamic string table must not leak into the
    // .symtab entry queued later.
    zem_elf_raw_symbol dynamic = sym;
    dynamic.st_name = h->dynstr_offset;
    // The section field of a .dynsym entry has 16 bits, and ordinary indexes from 0xff00 up would
    // collide with ELF's reserved values.
    if (in_reserved_range(dynamic.st_shndx)) {
      elf_report_too_many_sections(output);
      return fail(walk);
    }
    const zem_elf_class_layout *layout = zem_elf_layout_of(output);
    uint8_t *dynsym = table->dynsym_section->contents;
    if (dynsym == nullptr) {
      // Sized dynamic sections always have contents; never write through none.
      _zem_report_assertion(kSource, __LINE__);
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return fail(walk);
    }
    // The .dynsym index picks the slot directly: with 24-byte entries, index 3 lands at byte 72.
    // The index is widened first so the product is computed in 64 bits.
    layout->swap_symbol_out(output, &dynamic, dynsym + uint64_t{uint32_t(h->dynsym_index)} * layout->sym_size,
                            nullptr);

    if (zem_section_record *hash = state->hash_section; hash != nullptr && hash->contents != nullptr) {
      const uint32_t e = zem_elf_section_data(hash) != nullptr
                             ? zem_elf_section_data(hash)->header.sh_entsize
                             : 4;
      const uint32_t n = table->hash_bucket_count;
      if (n != 0) {
        // The table holds two count words, n bucket heads, then one chain word per dynamic symbol.
        // The new symbol becomes the head and the old head its successor. With n = 8, hash 21 and
        // index 4, the bucket is 5, the head is word 7 and the chain link is word 14. Inserting a
        // symbol twice would link it to itself, so it must be visited only once.
        const uint32_t bucket = h->alias_or_hash.hash % n;
        uint8_t *head = hash->contents + uint64_t{bucket + 2} * e;
        const uint64_t old = read_word(output, head, e);
        write_word(output, head, e, uint32_t(h->dynsym_index));
        write_word(output, hash->contents + uint64_t{n + 2 + uint32_t(h->dynsym_index)} * e, e, old);
      }
    }

    if (zem_section_record *versym = state->version_section;
        versym != nullptr && versym->contents != nullptr) {
      // Version entries are two bytes each and run parallel to .dynsym, so the same index is used.
      output->target->write_header_16(elf_symbol_version_index(params, h),
                                      versym->contents + uint64_t{uint32_t(h->dynsym_index)} * 2);
    }
  }

  // An undefined symbol with no dynamic entry is left out of a linked output's .symtab, unless it
  // is marked -2. Relocatable output keeps it for a later link.
  if (h->dynsym_index == -1 && zem_is_und_section(input_section) && h->symtab_index != -2 &&
      params->output_kind != ZEM_OUTPUT_RELOCATABLE)
    return true;
  // The strip decision takes effect here, after the dynamic tables have been filled in.
  if (strip || (input_section != nullptr && (input_section->flags & ZEM_SEC_EXCLUDE) != 0))
    return true;

  // The separator before the first forced-local symbol.
  if (walk->local_pass && state->file_symbol_count != 0 && !walk->file_symbol_written) {
    zem_elf_raw_symbol file{};
    file.st_info = ZEM_STT_FILE;
    file.st_shndx = ZEM_SHN_ABS;
    if (elf_link_queue_symbol(state, nullptr, &file, &zem_und_section, nullptr) == 0)
      return fail(walk);
    walk->file_symbol_written = true;
  }

  // Read after the separator is queued, because that also takes an index: with a count of 5, the
  // separator gets 5 and this symbol 6.
  const int32_t index = static_cast<int32_t>(output->symbol_count);
  switch (elf_link_queue_symbol(state, name, &sym, input_section, h)) {
    case 0:
      return fail(walk);
    case 1:
      h->symtab_index = index;
      break;
    default:
      // Any other answer means the hook dropped the symbol, so symtab_index keeps its old value.
      // That is not allowed for a symbol marked -2.
      if (h->symtab_index == -2) ZEM_ABORT(kSource, "elf_link_output_extsym");
      break;
  }
  return true;
}

// Walk callback that moves definitions in merged sections to where their contents ended up.
// Entries it does not apply to are passed over, and it returns true in every case, so it never
// reports a failure.
bool elf_adjust_merged_symbol(zem_link_hash_entry *entry, void *argument) {
  auto *output = static_cast<zem_file *>(argument);
  if (!zem_link_is_defined(entry)) return true;
  zem_section_record *section = entry->def_section;
  if (section == nullptr || (section->flags & ZEM_SEC_MERGE) == 0 ||
      section->info_type != ZEM_INFO_MERGED)
    return true;
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  auto *record = static_cast<zem_merge_section *>(extra != nullptr ? extra->edit_info : nullptr);
  // The section is passed by address, so the call can redirect the definition to another section
  // as well as give a new offset. The result overwrites def_value, so a second walk would
  // translate an already translated offset.
  entry->def_value = _zem_merged_section_offset(output, &entry->def_section, record, entry->def_value);
  return true;
}
