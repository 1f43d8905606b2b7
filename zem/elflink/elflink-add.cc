// Adding ELF inputs to a link: the global symbols of an object go through
// the ELF merge rules into the link hash table, and an archive gives the
// members that define what the link still lacks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zem/core/archive.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/format.h"
#include "zem/core/hash.h"
#include "zem/core/heap.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-add-shared.h"
#include "zem/elflink/elflink-add-stabs.h"
#include "zem/elflink/elflink-name-lookahead.h"
#include "zem/elflink/elflink.h"
#include "zem/formats/plugin.h"

namespace {
constexpr const char *kSource = "elflink-add.cc";
// Counted with its terminating zero, so users take one off the size: 13 characters are skipped,
// and ".vok.warning.gets" names the symbol "gets".
constexpr const char kWarningPrefix[] = ".vok.warning.";
constexpr uint32_t kOsabiUniqueSymbols = 2;

// For the raw symbol arrays that the symbol reader returns, which are given back with free on
// whichever path leaves the function.
struct FreeDeleter {
  void operator()(void *block) const { free(block); }
};
// Releases the snapshot without putting the table back. An error return in the middle of the
// symbol loop therefore leaves the table as far as it got; only the explicit restore undoes an
// as-needed library.
struct SnapshotDeleter {
  void operator()(elf_snapshot *snapshot) const { elf_free_snapshot(snapshot); }
};

// Tells the backend about an as-needed library: 0 about to be added, 1 not
// needed and removed, 2 needed.
bool note_as_needed(zem_file *file, zem_link_params *params, const zem_elf_target_hooks *hooks,
                    int event) {
  return hooks->note_as_needed_library != nullptr
             ? zem_elf_hook<zem_elf_note_as_needed_fn>(hooks->note_as_needed_library)(file, params,
                                                                                       event)
             : _zem_elf_note_as_needed(file, params, event);
}

bool is_shared(const zem_file *file) { return (file->file_flags & ZEM_F_DYNAMIC) != 0; }

bool is_program_output(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_EXECUTABLE || params->output_kind == ZEM_OUTPUT_PIE;
}

// Number of trailing zero bits of a value; all ones for 0.
uint32_t value_alignment(uint32_t value) {
  // Zero is aligned to anything. All ones lets the minimum taken in warn_alignment fall through to
  // the alignment of the section.
  if (value == 0) return ~0u;
  // Counts the low zero bits by shifting: 0x18 is 11000 in binary, takes three shifts to become
  // odd, and so gives 3, an alignment of 8 bytes.
  uint32_t bits = 0;
  while ((value & 1) == 0) value >>= 1, ++bits;
  return bits;
}

// The flags are added to what a section of that name already has, so several commons of one input
// share one section and repeated calls change nothing further. Null when the section could not be
// made.
zem_section_record *file_section_with_flags(zem_file *file, const char *name, uint32_t flags) {
  zem_section_record *section = zem_make_section_or_existing(file, name);
  if (section != nullptr) section->flags |= flags;
  return section;
}

// Warning sections ".vok.warning.SYMBOL" become warning symbols.
bool add_warning_symbols(zem_file *file, zem_link_params *params, bool collect) {
  const size_t prefix = sizeof kWarningPrefix - 1;
  for (zem_section_record *s = file->first_section; s != nullptr; s = s->next) {
    if (strncmp(s->name, kWarningPrefix, prefix) != 0) continue;
    const char *symbol = s->name + prefix;
    // A library's warning is dropped when the link already has a definition of the symbol, since
    // references then do not reach the library's one. This runs before the library's own symbols
    // are entered, so its own definition cannot silence its warning.
    if (is_shared(file)) {
      zem_link_hash_entry *h = zem_link_hash_lookup(params->hash, symbol, false, false, true);
      if (h != nullptr && zem_link_is_defined(h)) continue;
    }
    // The section need not end in a zero byte, so one more is allocated and set below. The sum is
    // done in 64 bits, where a 32-bit size of 0xffffffff cannot wrap round to 0.
    auto *text = static_cast<char *>(zem_pool_alloc(file, uint64_t{s->size} + 1));
    if (text == nullptr) return false;
    if (s->size != 0 && !zem_read_section_contents(file, s, text, 0, s->size)) return false;
    text[s->size] = '\0';
    zem_link_hash_entry *entry = nullptr;
    if (!_zem_generic_link_add_one_symbol(params, file, symbol, ZEM_SYM_WARNING, s, 0, text, false,
                                          collect, &entry))
      return false;
    // The text is only for the linker when a program is made, so the section is emptied and left
    // out of the output. This has to follow the read above, which still needs the true size.
    // Shared and relocatable outputs keep the section.
    if (is_program_output(params)) {
      s->size = 0;
      s->flags |= ZEM_SEC_EXCLUDE;
    }
  }
  return true;
}

// The two messages of a symbol whose alignment in one input is weaker than
// a common definition of it asks for.
void warn_alignment(zem_elf_link_symbol *h, zem_file *file, zem_file *old_file,
                    const zem_elf_raw_symbol &symbol, uint32_t old_alignment, bool have_old) {
  // The section and value read below belong to a defined entry only; for another kind of entry
  // they would be meaningless.
  if (!zem_link_is_defined(&h->root)) {
    _zem_report_assertion(kSource, __LINE__);
    return;
  }
  zem_section_record *section = h->root.def_section;
  // The alignment the definition really has is the weaker of two: that of its offset and that of
  // its section. Offset 0x10 gives 4, but in a section of alignment power 3 the result is 3, so 8
  // bytes. For sections of shared libraries and plugin inputs the offset alone counts.
  const uint32_t symbol_alignment = value_alignment(h->root.def_value);
  uint32_t normal = symbol_alignment;
  const zem_file *owner = section != nullptr ? section->owner : nullptr;
  if (section != nullptr && owner != nullptr && !is_shared(owner) &&
      (owner->file_flags & ZEM_F_PLUGIN) == 0)
    normal = std::min(symbol_alignment, section->alignment_power);
  uint32_t common;
  zem_file *common_file;
  zem_file *normal_file;
  // One side was a common, the other the definition that won. With an old alignment the earlier
  // input held the common and this file defines the symbol; otherwise this file brings the common,
  // whose st_value is its alignment in bytes, so 32 gives power 5.
  if (have_old) {
    common = old_alignment;
    common_file = old_file;
    normal_file = file;
  } else {
    common = zem_ceil_log2(symbol.st_value);
    common_file = file;
    normal_file = old_file;
  }
  // Past this point normal is smaller than common, so the all-ones result for a zero value can
  // never reach the shift in the messages.
  if (normal >= common) return;
  const char *name = h->root.root.string;
  // Without a second input to name, the message blames the section that holds the symbol instead.
  if (normal_file == nullptr)
    _zem_emit_message(zem_translate("Warning: alignment %u of common symbol `%s' in %B is "
                                    "greater than the alignment (%u) of its section %A"),
                      common_file, section, 1u << common, name, 1u << normal);
  else
    _zem_emit_message(zem_translate("Warning: alignment %u of symbol `%s' in %B is smaller than "
                                    "%u in %B"),
                      normal_file, common_file, 1u << normal, name, 1u << common);
}

// The hashes of the names of the archive's map, worked out once; null
// when there is no memory for them.
const uint32_t *map_name_hashes(zem_file *archive) {
  // The array lives on the archive's pool and is remembered in its map data, so an archive that is
  // searched again does not hash its names again. It is published only after it is filled; entry i
  // belongs to map symbol i.
  zem_archive_data *map = zem_archive_data_of(archive);
  if (map->symbol_hashes != nullptr) return map->symbol_hashes;
  auto *hashes = static_cast<uint32_t *>(
      zem_pool_alloc(archive, uint64_t{map->symbol_count} * sizeof(uint32_t)));
  if (hashes == nullptr) return nullptr;
  for (uint32_t i = 0; i < map->symbol_count; ++i)
    hashes[i] = zem_hash_string(map->symbols[i].name);
  map->symbol_hashes = hashes;
  return hashes;
}

// How many names ahead of its look-up a name's bucket is fetched.
constexpr uint32_t kProbeDistance = 8;

}  // namespace

// Runs in a fixed order: warning symbols, dynamic sections or the library prelude, the symbol
// loop, the as-needed decision, the joining of hidden versions, weak aliases, then relocations and
// stabs. The later steps read what the loop left in data->symbol_links and in the link table. With
// a link table that is not ELF, regular inputs still go through the generic merge but skip the ELF
// bookkeeping.
bool elf_link_add_object_symbols(zem_file *file, zem_link_params *params) {
  if (!zem_elf_is_elf_handle(file)) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return false;
  }
  zem_elf_link_table *table = zem_elf_table(params);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(file);
  zem_elf_file_data *data = zem_elf_data(file);
  const bool shared = is_shared(file);
  const bool collect = (hooks->property_bits & ZEM_ELF_PROP_CTOR_COLLECT) != 0;
  // A library can only be taken into an ELF link of the same target, because its symbols get
  // dynamic entries in the output. Regular inputs of another target are still let through to the
  // generic merge.
  const bool same_target = file->target == params->output->target;

  if (shared) {
    if (params->output_kind == ZEM_OUTPUT_RELOCATABLE) {
      zem_set_error(ZEM_ERR_INVALID_OPERATION);
      return false;
    }
    if (table == nullptr || !same_target) {
      zem_set_error(ZEM_ERR_WRONG_FORMAT);
      return false;
    }
  }

  // An alternate machine code.
  const uint32_t machine = data->file_header.e_machine;
  // This is only a message; the input is added all the same.
  if (params->warn_alternate_machine && machine != hooks->machine_code &&
      ((hooks->alt_machine_code != 0 && machine == hooks->alt_machine_code) ||
       (hooks->alt_machine_code_2 != 0 && machine == hooks->alt_machine_code_2)))
    params->callbacks->on_error_message(
        zem_translate("%P: alternate ELF machine code found (%d) in %B, expecting %d\n"),
        static_cast<int>(machine), file, static_cast<int>(hooks->machine_code));

  if (!add_warning_symbols(file, params, collect)) return false;

  const zem_section_record *first = file->first_section;
  const bool just_symbols = first != nullptr && first->info_type == ZEM_INFO_JUST_SYMS;
  if (just_symbols && shared) {
    if (table == nullptr) return false;
    ZEM_ABORT(kSource, "elf_link_add_object_symbols");
  }

  if (!shared) {
    // The dynamic sections are made once, by the first regular input that matches the output's
    // target. A just-symbols input does not count, and a plain executable needs them only when
    // exporting symbols or when the link is marked dynamic.
    const bool wants_dynamic =
        params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED ||
        (params->output_kind != ZEM_OUTPUT_RELOCATABLE &&
         (params->export_dynamic || params->dynamic));
    if (!just_symbols && wants_dynamic && table != nullptr && same_target &&
        !table->dynamic_sections_made && !zem_elf_make_dynamic_sections(file, params))
      return false;
  } else {
    bool already_in_link = false;
    if (!elf_add_shared_prelude(file, params, &already_in_link)) return false;
    // A second copy of a library counts as success, and none of its symbols are looked at.
    if (already_in_link) return true;
  }
  // Regular inputs count as directly needed from the start. A library with one of the three class
  // bits does not, until elf_note_late_needed changes this in the loop. The value decides at the
  // end whether the file goes on the loaded list.
  bool directly_needed =
      !shared || (data->dynamic_link_class & (ZEM_ELF_CLASS_AS_NEEDED | ZEM_ELF_CLASS_FROM_NEEDED |
                                              ZEM_ELF_CLASS_NO_NEEDED_ENTRY)) == 0;

  // The global symbols: a library's dynamic ones when it has them.
  const zem_elf_section_header &symtab =
      shared && data->dynsym_index != 0 ? data->dynsym_header : data->symtab_header;
  const zem_elf_class_layout *layout = zem_elf_layout_of(file);
  const uint32_t symbol_count = symtab.sh_size / layout->sym_size;
  // sh_info is the index of the first non-local symbol. With 96 bytes of 16-byte symbols and
  // sh_info 2 there are 6 symbols, first_global is 2 and global_count 4. The minimum keeps a too
  // large sh_info from making the subtraction wrap. A table marked bad may mix locals and globals,
  // so it is read from 0 and the loop drops the locals.
  const uint32_t first_global = data->bad_symtab ? 0 : std::min(symtab.sh_info, symbol_count);
  const uint32_t global_count = symbol_count - first_global;
  std::unique_ptr<zem_elf_raw_symbol, FreeDeleter> symbols;
  if (global_count != 0) {
    symbols.reset(zem_elf_get_elf_syms(file, &symtab, global_count, first_global, nullptr,
                                       nullptr, nullptr));
    if (symbols == nullptr) return false;
    // Slot i stands for symbol first_global + i of the table, not for symbol i. The slots start
    // out null and stay so for symbols the loop skips. An array that is already there is used
    // again.
    if (data->symbol_links == nullptr) {
      data->symbol_links = static_cast<zem_link_hash_entry **>(
          zem_pool_zalloc(file, uint64_t{global_count} * sizeof(zem_link_hash_entry *)));
      if (data->symbol_links == nullptr) return false;
    }
  }

  // A library's versions, and its provisional adding when as-needed.
  elf_shared_versions versions;
  if (shared && !elf_read_shared_versions(file, params, &versions)) return false;
  std::unique_ptr<elf_snapshot, SnapshotDeleter> snapshot;
  // The snapshot must be taken before the first symbol of the library enters the table, or undoing
  // the library would leave some of its symbols behind. The backend hears of the library first.
  if (shared && table != nullptr && (data->dynamic_link_class & ZEM_ELF_CLASS_AS_NEEDED) != 0) {
    if (!note_as_needed(file, params, hooks, 0)) return false;
    snapshot.reset(elf_take_snapshot(params));
    if (snapshot == nullptr) return false;
  }

  const bool executable_input = (file->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) != 0;
  const bool relocatable_output = params->output_kind == ZEM_OUTPUT_RELOCATABLE;
  // These lists are gathered in the loop and worked off after it, when the whole input is in the
  // table. weak_seen keeps one entry from being queued twice when two names of the library lead to
  // the same symbol.
  std::vector<zem_elf_link_symbol *> hidden_versions;
  std::vector<zem_elf_link_symbol *> weak_definitions;
  std::unordered_set<zem_elf_link_symbol *> weak_seen;

  const zem_elf_section_header *strings =
      symtab.sh_link < data->section_count ? data->section_headers[symtab.sh_link] : nullptr;
  // Under --wrap the name looked up can differ from the one in the string table, so names hashed
  // ahead would be of no use, and the look-ahead gets no table.
  elf_name_lookahead lookahead(
      table != nullptr && params->wrap_hash == nullptr ? &params->hash->table : nullptr, strings,
      symbols.get(), global_count, elf_names_hashed_ahead(file, symtab, first_global, strings));
  for (uint32_t i = 0; i < global_count; ++i) {
    const zem_hashed_name hashed = lookahead.at(i);
    // A copy, because section index and visibility may be changed below while the array must stay
    // as it was read.
    zem_elf_raw_symbol sym = symbols.get()[i];
    const unsigned bind = zem_elf_st_bind(sym.st_info);
    const unsigned type = zem_elf_st_type(sym.st_info);
    if (bind == ZEM_STB_LOCAL) continue;

    const bool common_def = hooks->is_common_symbol_index != nullptr
                                ? zem_elf_hook<zem_elf_is_common_index_fn>(
                                      hooks->is_common_symbol_index)(&sym)
                                : _zem_elf_is_common_definition(&sym);
    uint32_t flags = 0;
    // An undefined or common global keeps flags at 0; its section, undefined or common, tells the
    // generic merge what it is.
    if (bind == ZEM_STB_GLOBAL) {
      if (sym.st_shndx != ZEM_SHN_UNDEF && !common_def) flags = ZEM_SYM_GLOBAL;
    } else if (bind == ZEM_STB_WEAK) {
      flags = ZEM_SYM_WEAK;
    } else if (bind == ZEM_STB_VOK_UNIQUE) {
      flags = ZEM_SYM_UNIQUE;
    }

    // The section.
    zem_section_record *sec;
    // For a common symbol st_value holds the alignment and st_size the space wanted, and the
    // generic merge expects the size as the value. The alignment is picked up again from sym
    // further down.
    uint32_t value = sym.st_value;
    bool discarded = false;
    if (sym.st_shndx == ZEM_SHN_UNDEF) {
      sec = &zem_und_section;
    } else if (sym.st_shndx == ZEM_SHN_ABS) {
      sec = &zem_abs_section;
    } else if (sym.st_shndx == ZEM_SHN_COMMON) {
      sec = &zem_com_section;
      value = sym.st_size;
    } else {
      // An index without a section record is treated as absolute. A definition in a discarded
      // section becomes an undefined reference, so that the kept copy from another input can
      // satisfy it.
      sec = zem_elf_section_at_index(file, sym.st_shndx);
      if (sec == nullptr) {
        sec = &zem_abs_section;
      } else if (zem_elf_section_is_discarded(sec)) {
        sec = &zem_und_section;
        sym.st_shndx = ZEM_SHN_UNDEF;
        discarded = true;
      } else if (executable_input) {
        // In executables and shared libraries st_value is an address, while the link table wants
        // an offset in the section: 0x401020 in a section at 0x401000 becomes 0x20. Relocatable
        // objects hold offsets already.
        value -= sec->address;
      }
    }

    // The name.
    const char *name = elf_input_string(file, symtab.sh_link, sym.st_name);
    if (name == nullptr) return false;

    // Special commons and the backend's adjustment.
    if (sym.st_shndx == ZEM_SHN_COMMON && (file->file_flags & ZEM_F_PLUGIN) != 0) {
      // Commons of plugin inputs and thread-local commons move to sections of their own in this
      // file. The chain of conditions means the backend's adjustment is not called for these.
      // Where it is called, it may replace name, flags, section and value, and a null name tells
      // the loop to drop the symbol.
      sec = file_section_with_flags(file, "COMMON", 0x209001);
      if (sec == nullptr) return false;
    } else if (sym.st_shndx == ZEM_SHN_COMMON && type == ZEM_STT_TLS && !relocatable_output) {
      sec = file_section_with_flags(file, ".tcommon", 0x101401);
      if (sec == nullptr) return false;
    } else if (hooks->adjust_added_symbol != nullptr) {
      if (!zem_elf_hook<zem_elf_adjust_added_fn>(hooks->adjust_added_symbol)(
              file, params, &sym, &name, &flags, &sec, &value))
        return false;
      if (name == nullptr) continue;
    }

    if (sec == nullptr) {
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
    // Thread-local symbols of a just-symbols input are left out.
    if (type == ZEM_STT_TLS && sec->info_type == ZEM_INFO_JUST_SYMS) continue;

    // A library's symbol carries its version in its name.
    const uint32_t version =
        shared && table != nullptr
            ? elf_symbol_version_value(file, params, versions, first_global + i)
            : 0;
    // From here on the name carries the version, such as "foo@@V2", and the merge and the messages
    // below use that form. The version table covers the whole symbol table, hence the index
    // first_global + i.
    if (version != 0) {
      name = elf_versioned_symbol_name(file, params, name, sym, sec, version);
      if (name == nullptr) return false;
    }
    // The top bit of a version value marks it hidden and is no part of the number: 0x8003 is
    // version 3.
    const uint32_t version_number = version & 0x7fff;

    // Worked out from the section, not from st_shndx, because the steps above may have replaced
    // the section. Commons do not count as definitions here and are handled on their own below.
    bool definition = !zem_is_und_section(sec) && (sec->flags & ZEM_SEC_IS_COMMON) == 0;
    bool type_change_ok = (hooks->property_bits & ZEM_ELF_PROP_TYPE_CHANGE_ALLOWED) != 0;
    bool size_change_ok = false;
    bool matched = false;
    bool old_weak = false;
    constexpr uint32_t kNoAlignment = ~0u;
    uint32_t old_alignment = kNoAlignment;
    zem_file *old_file = nullptr;
    bool skip = false, override = false;
    zem_elf_link_symbol *hi = nullptr;

    if (table != nullptr) {
      // Symbols of an excluded library are not exported.
      if (!shared && !zem_is_und_section(sec) && file->symbols_not_exported &&
          zem_elf_visibility(sym.st_other) != ZEM_STV_INTERNAL)
        sym.st_other = static_cast<uint8_t>((sym.st_other & ~3u) | ZEM_STV_HIDDEN);

      // The ELF merge rules.
      if (!elf_merge_new_symbol(file, params, name, &sym, &sec, &value, &hi, &old_file, &old_weak,
                                &old_alignment, &skip, &override, &type_change_ok,
                                &size_change_ok, &matched, &hashed))
        return false;
      // With skip set the new symbol has no effect on the link and its slot keeps the value it
      // had. Otherwise the merge may have changed section and value, so both must be read after
      // this call.
      if (skip) continue;
      // The symbol already in the link wins, so for the bits, size and type below this one counts
      // as a mere reference.
      if (override && matched) definition = false;
      // A library's definition links to its version definition.
      if (data->verdefs != nullptr && version_number > 1 && version_number <= data->verdef_count &&
          definition)
        zem_elf_follow_links(hi)->version_link = &data->verdefs[version_number - 1];
    }

    // The generic machine. Without --wrap it would look the name up just as
    // the merge did: the merge's entry saves it hashing the name again.
    zem_link_hash_entry **slot = &data->symbol_links[i];
    if (hi != nullptr && *slot == nullptr && params->wrap_hash == nullptr) *slot = &hi->root;
    if (!_zem_generic_link_add_one_symbol(params, file, name, flags, sec, value, nullptr, true,
                                          collect, slot))
      return false;
    if (*slot == nullptr) continue;
    // An output with unique symbols is marked for its OS/ABI byte.
    if (bind == ZEM_STB_VOK_UNIQUE && !shared && zem_elf_is_elf_handle(params->output))
      zem_elf_data(params->output)->osabi_symbols |= kOsabiUniqueSymbols;
    // h is the symbol at the end of the indirect and warning links, and hi the entry the name
    // itself led to. They differ for instance when a plain name is forwarded to a versioned one.
    // hi is read again from the slot because the generic merge may have filled it; after that the
    // slot is set to h, so that relocations find the real symbol.
    zem_elf_link_symbol *h = zem_elf_follow_links(zem_elf_sym(*slot));
    if (table == nullptr) {
      *slot = &h->root;
      continue;
    }
    hi = zem_elf_sym(*slot);
    if (discarded) h->symtab_index = -3;
    *slot = &h->root;

    // A library's weak data definition waits for its strong alias.
    bool new_weak_definition = false;
    // Only data needs this. A program may copy a library's variable, and then the weak and the
    // strong name must go on meaning the same storage. The strong name may come later in the
    // table, so the search for it waits until after the loop.
    if (shared && definition && bind == ZEM_STB_WEAK &&
        !zem_elf_call_is_function_type(file, type) && h->alias_or_hash.alias == nullptr &&
        weak_seen.insert(h).second) {
      weak_definitions.push_back(h);
      new_weak_definition = true;
    }

    // Common alignment.
    if ((common_def || (sec->flags & ZEM_SEC_IS_COMMON) != 0) && h->root.type == ZEM_LINK_COMMON &&
        h->root.common_info != nullptr) {
      // A common definition's value is its alignment.
      const uint32_t alignment = common_def ? zem_ceil_log2(sym.st_value) : sec->alignment_power;
      // The strictest alignment wins. An st_value of 16 gives power 4; if the earlier common asked
      // for 3 the result is 4, and if it asked for 5 the result stays 5.
      h->root.common_info->alignment_power =
          old_alignment == kNoAlignment ? alignment : std::max(alignment, old_alignment);
    }

    // Reference and definition bits.
    bool make_dynamic = false;
    if (shared) {
      if (!definition) {
        // The bit is set on the name's own entry as well as on the real symbol, so that neither
        // loses sight of the library when the two differ.
        h->referenced_by_shared = hi->referenced_by_shared = 1;
      } else {
        h->defined_by_shared = hi->defined_by_shared = 1;
      }
      const zem_elf_link_symbol *alias = h->alias_or_hash.alias;
      // A library's symbol needs a place in .dynsym only when a regular object defines or refers
      // to it, or when its already known alias is there. An entry made local stays out when
      // reached through a link.
      make_dynamic = (h == hi || !hi->made_local) &&
                     (h->defined_by_object || h->referenced_by_object ||
                      (!new_weak_definition && alias != nullptr && alias->dynsym_index != -1));
    } else if ((file->file_flags & ZEM_F_PLUGIN) == 0) {
      if (!definition) {
        // A weak reference sets only the general bit; strong_ref_by_object records that at least
        // one object insists on the symbol.
        h->referenced_by_object = 1;
        if (bind != ZEM_STB_WEAK) h->strong_ref_by_object = 1;
      } else {
        h->defined_by_object = 1;
        // A regular definition takes the place of the library's. The library then counts as
        // referring to the symbol, which makes make_dynamic true below, so the library can find
        // the program's definition at run time.
        if (h->defined_by_shared) {
          h->defined_by_shared = 0;
          h->referenced_by_shared = 1;
        }
      }
      make_dynamic = (h == hi || !hi->made_local) &&
                     (params->output_kind == ZEM_OUTPUT_SHARED || h->defined_by_shared ||
                      h->referenced_by_shared);
    }

    // A default version answers for the plain name.
    if (definition || (!override && h->root.type == ZEM_LINK_COMMON)) {
      // This may also set make_dynamic, so it has to come before the .dynsym step below.
      if (!elf_add_default_version_symbol(file, params, h, name, &sym, sec, value, &old_file,
                                          &make_dynamic))
        return false;
    }

    // Alignment of a symbol that a common definition met.
    const bool have_old = old_alignment != kNoAlignment;
    // Worth a check only when one side was common and the result is not. Two commons have simply
    // had their alignments merged above.
    if ((have_old || common_def) && h->root.type != ZEM_LINK_COMMON)
      warn_alignment(h, file, old_file, sym, old_alignment, have_old);

    // Size.
    if (sym.st_size != 0 && !zem_is_und_section(sec) && (definition || h->size == 0)) {
      if (h->size != 0 && h->size != sym.st_size && !size_change_ok)
        _zem_emit_message(zem_translate("Warning: size of symbol `%s' changed from %lu in %B to "
                                        "%lu in %B"),
                          old_file, file, name, static_cast<unsigned long>(h->size),
                          static_cast<unsigned long>(sym.st_size));
      h->size = sym.st_size;
    }
    // Commons merge to the largest size: the symbol's size follows it.
    if (h->root.type == ZEM_LINK_COMMON) h->size = h->root.common_size;

    // Type.
    unsigned new_type = type;
    // The type is replaced by a strong definition, by a symbol met when a weak one has given way
    // to a common, or when none was known. A symbol without a type never erases a known one.
    if (new_type != 0 && ((definition && bind != ZEM_STB_WEAK) ||
                          (old_weak && h->root.type == ZEM_LINK_COMMON) || h->elf_type == 0)) {
      // A library resolves its indirect functions itself; to the rest of the link they are
      // ordinary functions.
      if (new_type == ZEM_STT_VOK_IFUNC && shared) new_type = ZEM_STT_FUNC;
      if (new_type != h->elf_type) {
        if (h->elf_type != 0 && !type_change_ok)
          _zem_emit_message(zem_translate("Warning: type of symbol `%s' changed from %d to %d in "
                                          "%B"),
                            file, name, static_cast<int>(h->elf_type), static_cast<int>(new_type));
        h->elf_type = static_cast<uint8_t>(new_type);
      }
    }

    // Visibility.
    elf_merge_visibility(file->target, h, &sym, sec->flags, definition, shared);

    // Debugging definitions and plugin symbols must not reach .dynsym. These tests come after the
    // default-version step so that they overrule what it set.
    if (definition && (sec->flags & ZEM_SEC_DEBUGGING) != 0 && !relocatable_output)
      make_dynamic = false;
    if ((file->file_flags & ZEM_F_PLUGIN) != 0) make_dynamic = false;
    if (definition) {
      h->backend_byte = sym.backend_byte;
      h->unique_binding = bind == ZEM_STB_VOK_UNIQUE;
    }

    // A hidden version "name@ver" of a regular definition.
    if (definition && !shared) {
      const char *at = strchr(name, '@');
      // One '@' marks a version that plain references do not bind to: "foo@V1" is queued, while
      // "foo@@V1" is not, having been dealt with by the default-version step.
      if (at != nullptr && at[1] != '@') hidden_versions.push_back(h);
    }

    // Dynamic symbols.
    if (make_dynamic && h->dynsym_index == -1) {
      // An index of -1 means not yet in .dynsym. A known strong alias goes in along with the weak
      // name. A definition queued in this round has no alias yet; elf_link_weak_aliases sees to it
      // after the loop.
      if (!zem_elf_enter_dynamic_symbol(params, h)) return false;
      zem_elf_link_symbol *alias = new_weak_definition ? nullptr : h->alias_or_hash.alias;
      if (alias != nullptr && alias->dynsym_index == -1 &&
          !zem_elf_enter_dynamic_symbol(params, alias))
        return false;
    } else if (h->dynsym_index != -1) {
      // Merging visibility may have hidden a symbol that an earlier input put in .dynsym. It is
      // made local again, since hidden and internal symbols must not be seen outside the output.
      const uint8_t vis = zem_elf_visibility(h->st_other);
      if (vis == ZEM_STV_INTERNAL || vis == ZEM_STV_HIDDEN) {
        zem_elf_call_make_local(file, params, h, true);
        make_dynamic = false;
      }
    }

    // A library that is not directly needed may turn out to be needed.
    if (shared && !directly_needed && matched && definition &&
        !elf_note_late_needed(file, params, h, old_file, make_dynamic, &directly_needed))
      return false;
  }
  // The look-ahead was built over this array, so it must not be asked for names after this point.
  symbols.reset();

  // An as-needed library that nothing needed leaves the link as it was.
  if (snapshot != nullptr) {
    // elf_note_late_needed clears the as-needed bit when a symbol of the library is wanted. If the
    // bit is still set, nothing was. The slots are cleared because the entries they point to do
    // not outlive the restore, and the early return keeps the queued weak definitions, which point
    // to the same entries, from being used.
    if ((data->dynamic_link_class & ZEM_ELF_CLASS_AS_NEEDED) != 0) {
      std::fill_n(data->symbol_links, global_count, nullptr);
      elf_restore_snapshot(params, snapshot.get());
      return note_as_needed(file, params, hooks, 1);
    }
    if (!note_as_needed(file, params, hooks, 2)) return false;
    snapshot.reset();
  }

  // A hidden version and an equal plain definition are one symbol.
  if (!relocatable_output && !hidden_versions.empty()) {
    // Say "foo@V1" and "foo" are both defined at offset 0x40 of the same section. Then "foo"
    // becomes an indirect entry that leads to "foo@V1", and the map remembers the change so that
    // the slots can follow. A relocatable output keeps both names as they are.
    std::unordered_map<zem_link_hash_entry *, zem_link_hash_entry *> replaced;
    for (zem_elf_link_symbol *h : hidden_versions) {
      if (!zem_link_is_defined(&h->root)) continue;
      const char *name = h->root.root.string;
      const char *at = strchr(name, '@');
      if (at == nullptr) continue;
      std::string plain(name, at - name);
      zem_link_hash_entry *found = zem_link_hash_lookup(params->hash, plain.c_str(), false, false,
                                                        false);
      if (found == nullptr) continue;
      zem_elf_link_symbol *hi = zem_elf_sym(found);
      // Kind, value and section must all agree. A plain name that is already indirect has another
      // kind than the defined h and is left alone.
      if (hi->root.type != h->root.type || hi->root.def_value != h->root.def_value ||
          hi->root.def_section != h->root.def_section)
        continue;
      // The plain name is made local before it turns indirect, and its link is in place before the
      // backend merges its data into h.
      zem_elf_call_make_local(file, params, hi, true);
      hi->root.type = ZEM_LINK_INDIRECT;
      hi->root.link = &h->root;
      zem_elf_call_merge_indirect(file, params, h, hi);
      replaced[&hi->root] = &h->root;
    }
    if (!replaced.empty()) {
      // Slots that held the plain entry are pointed at the versioned one, because the relocation
      // scan below works from these slots.
      for (uint32_t i = 0; i < global_count; ++i) {
        auto found = replaced.find(data->symbol_links[i]);
        if (found != replaced.end()) data->symbol_links[i] = found->second;
      }
    }
  }

  // Has to wait for the end of the loop: the strong definition may follow its weak name in the
  // table, and both must be entered before they can be matched by address.
  if (!elf_link_weak_aliases(file, params, weak_definitions)) return false;

  // The relocation scan of this input.
  if (!_zem_elf_scan_input_relocs(file, params)) return false;
  if (!elf_merge_input_stabs(file, params)) return false;

  // Regular objects and needed libraries are pushed at the front, so the list runs from the last
  // input to the first. A library already in the link or dropped as not needed has returned before
  // this.
  if (table != nullptr && directly_needed) {
    auto *node = static_cast<zem_loaded_entry *>(zem_pool_alloc(file, sizeof(zem_loaded_entry)));
    if (node == nullptr) return false;
    node->file = file;
    node->next = table->loaded_list;
    table->loaded_list = node;
  }
  return true;
}

// Hands the relocations of the input to the backend's scan, which can note what the output will
// need. Needs data->symbol_links in its final state, so it comes after the symbol loop. An input
// with nothing to scan gives true; false means that relocations could not be read or that the scan
// refused them.
bool _zem_elf_scan_input_relocs(zem_file *file, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (is_shared(file) || table == nullptr || !zem_elf_is_elf_handle(file)) return true;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(file);
  if (hooks->scan_relocs == nullptr) return true;
  const zem_elf_file_data *data = zem_elf_data(file);
  // The scan works on the backend's own kind of link table, so an input of another backend is
  // passed over, as is one whose target does not fit the output.
  if (static_cast<int32_t>(data->backend_id) != table->format_id) return true;
  const bool compatible = hooks->inputs_compatible != nullptr
                              ? hooks->inputs_compatible(file->target, params->output->target)
                              : file->target == params->output->target;
  if (!compatible) return true;
  const bool strip_debug = params->strip == 1 || params->strip == 3;
  auto scan = zem_elf_hook<zem_elf_scan_relocs_fn>(hooks->scan_relocs);
  for (zem_section_record *s = file->first_section; s != nullptr; s = s->next) {
    // Sections with a count of 0 are skipped here, so that a null result from the reader below can
    // be taken as a failure.
    if ((s->flags & ZEM_SEC_RELOC) == 0 || (s->flags & ZEM_SEC_EXCLUDE) != 0 ||
        s->reloc_count == 0)
      continue;
    if (strip_debug && (s->flags & ZEM_SEC_DEBUGGING) != 0) continue;
    // An output section that is the absolute section marks an input section as dropped from the
    // link, so its relocations do not matter.
    if (s->output_section != nullptr && zem_is_abs_section(s->output_section)) continue;
    // Relocations of sections that are not loaded (mostly debugging
    // information, the bulk of them) are read here only to be checked: the
    // final link reads them again into its own buffer, and no step in between
    // looks at them, so keeping them would only hold memory until the end.
    const bool keep = params->keep_memory && (s->flags & ZEM_SEC_ALLOC) != 0;
    // A backend that scans loaded sections only leaves the others'
    // relocations to be checked, which a worker may have done already.
    if ((s->flags & ZEM_SEC_ALLOC) == 0 && hooks->scan_relocs_loaded_only &&
        elf_relocs_checked_ahead(file, s))
      continue;
    zem_elf_reloc_record *relocs = keep ? _zem_elf_load_section_relocs(file, s, nullptr, nullptr, true)
                                        : elf_peek_section_relocs(file, s);
    if (relocs == nullptr || !scan(file, params, s, relocs)) return false;
  }
  return true;
}

// Tells whether the link knows a symbol that an archive's map offers. Only the first look-up can
// use the hash worked out ahead; the shorter forms of a default version are different strings and
// are hashed afresh. A name without "@@" gets just the one look-up.
zem_link_hash_entry *_zem_elf_archive_symbol_probe(zem_file *archive, zem_link_params *params,
                                                   const zem_hashed_name &hashed) {
  zem_link_hash_entry *h = zem_link_hash_lookup_hashed(params->hash, hashed, false, false, true);
  if (h != nullptr) return h;
  const char *name = hashed.name;
  const char *at = strchr(name, '@');
  if (at == nullptr || at[1] != '@') return nullptr;
  // "name@@ver" also answers a reference "name@ver", then a bare "name".
  std::string one(name, at - name + 1);
  one += at + 2;
  h = zem_link_hash_lookup(params->hash, one.c_str(), false, false, true);
  if (h != nullptr) return h;
  std::string bare(name, at - name);
  (void)archive;
  return zem_link_hash_lookup(params->hash, bare.c_str(), false, false, true);
}

// Asked when the link holds only a common symbol of the name: does this member bring a real data
// definition that should replace it? The member's symbols are read just to look, and nothing
// enters the link. A member that cannot be read counts as a no.
bool elf_member_defines_symbol(zem_file *archive, const zem_archive_symbol *entry) {
  zem_file *member = _zem_archive_member_at_position(archive, entry->member_pos);
  if (member == nullptr || !zem_identify_format(member, ZEM_KIND_OBJECT)) return false;
  // A member that a linker plugin claims is read through the companion file
  // the plugin's symbols went into.
  if (member->plugin_claim == 1 ||
      (member->plugin_claim == 0 && plugin_target_hook_accepts(member))) {
    // A claimed member without a companion file has no symbols to look through.
    if (member->plugin_dummy == nullptr) return false;
    member = member->plugin_dummy;
  }
  if (!zem_elf_is_elf_handle(member)) return false;
  zem_elf_file_data *data = zem_elf_data(member);
  // A shared library in the archive may have been stripped of its full table, so its dynamic
  // symbols are preferred when it has some.
  const bool use_dynamic = is_shared(member) && data->dynsym_header.sh_size != 0;
  const zem_elf_section_header &table = use_dynamic ? data->dynsym_header : data->symtab_header;
  const zem_elf_class_layout *layout = zem_elf_layout_of(member);
  const uint32_t count = table.sh_size / layout->sym_size;
  const uint32_t first = data->bad_symtab ? 0 : std::min(table.sh_info, count);
  if (count == first) return false;
  std::unique_ptr<zem_elf_raw_symbol, FreeDeleter> symbols(
      zem_elf_get_elf_syms(member, &table, count - first, first, nullptr, nullptr, nullptr));
  if (symbols == nullptr) return false;
  for (uint32_t i = 0; i < count - first; ++i) {
    const zem_elf_raw_symbol &sym = symbols.get()[i];
    const char *name = zem_elf_string_or_empty(member, table.sh_link, sym.st_name);
    if (name == nullptr || strcmp(name, entry->name) != 0) continue;
    const unsigned bind = zem_elf_st_bind(sym.st_info);
    // The first symbol with the name decides. It must bind strongly or in a way of its own (10 and
    // up), must not be a function, and must lie in a real section or be absolute. Undefined,
    // common and the reserved indexes below the absolute one do not count, and neither does a weak
    // definition.
    return (bind == ZEM_STB_GLOBAL || bind >= 10) &&
           !zem_elf_call_is_function_type(member, zem_elf_st_type(sym.st_info)) &&
           sym.st_shndx != ZEM_SHN_UNDEF && sym.st_shndx != ZEM_SHN_COMMON &&
           !(sym.st_shndx >= ZEM_SHN_LORESERVE && sym.st_shndx < ZEM_SHN_ABS);
  }
  return false;
}

namespace {

constexpr uint32_t kNoEntry = UINT32_MAX;

// For each entry of an archive's map, the entry before it of the same
// member (kNoEntry: none): a member pulled in marks all of its entries so
// far in one walk of its own, not of the whole map.
std::vector<uint32_t> chain_entries_by_member(const zem_archive_data &map) {
  std::vector<uint32_t> earlier(map.symbol_count, kNoEntry);
  std::unordered_map<int64_t, uint32_t> last_of_member;
  last_of_member.reserve(map.symbol_count);
  for (uint32_t i = 0; i < map.symbol_count; ++i) {
    // For entries of members at 100, 200, 100, 100 the result is none, none, 0, 2. The third entry
    // finds 0 as the last one of member 100, stores it and becomes the last itself; the fourth
    // then finds 2. Following the links from 3 visits 3, 2, 0.
    auto [last, first_seen] = last_of_member.try_emplace(map.symbols[i].member_pos, i);
    if (!first_seen) {
      earlier[i] = last->second;
      last->second = i;
    }
  }
  return earlier;
}

}  // namespace

// Goes through the archive's map and adds a member when one of its names is still undefined in the
// link, until a whole pass brings no new undefined names. An added member goes through its own
// target's add function, so the link table changes while the map is being walked.
bool elf_add_archive_members(zem_file *archive, zem_link_params *params) {
  // Without a map only an empty archive is accepted: asking for the first member must fail for the
  // reason that there are no more.
  if (!archive->has_archive_map) {
    if (zem_archive_next_member(archive, nullptr) == nullptr)
      return zem_current_error() == ZEM_ERR_NO_MORE_ARCHIVED_FILES;
    zem_set_error(ZEM_ERR_NO_ARMAP);
    return false;
  }
  const zem_archive_data *map = zem_archive_data_of(archive);
  const uint32_t count = map->symbol_count;
  if (count == 0) return true;
  const uint32_t *hashes = map_name_hashes(archive);
  if (hashes == nullptr) return false;
  // A 1 means that the entry needs no further look, because its member is in or its symbol is
  // settled. Entries left at 0 are tried again in the next pass.
  std::vector<uint8_t> included(count, 0);
  std::vector<uint32_t> earlier_of_member;  // made when a first member is pulled in
  const zem_elf_target_hooks *hooks =
      static_cast<const zem_elf_target_hooks *>(archive->target->backend_data);
  auto probe = hooks != nullptr && hooks->archive_symbol_probe != nullptr
                   ? zem_elf_hook<zem_elf_archive_probe_fn>(hooks->archive_symbol_probe)
                   : _zem_elf_archive_symbol_probe;
  zem_link_hash_table *table = params->hash;

  bool again;
  do {
    again = false;
    int64_t last_position = -1;
    for (uint32_t i = 0; i < count; ++i) {
      // Nearly every look-up misses the cache at its bucket.
      if (i + kProbeDistance < count)
        zem_hash_prefetch_bucket(&table->table, hashes[i + kProbeDistance]);
      if (included[i]) continue;
      const zem_archive_symbol &entry = map->symbols[i];
      // Map entries of one member usually stand together, so those right after a pulled-in member
      // are marked without a look-up.
      if (entry.member_pos == last_position) {
        included[i] = 1;
        continue;
      }
      zem_link_hash_entry *h = probe(archive, params, {entry.name, hashes[i]});
      if (h == zem_elf_probe_error_marker()) return false;
      // A name the link does not know may still be asked for by a member added later, so the entry
      // stays open.
      if (h == nullptr) continue;
      if (h->type == ZEM_LINK_COMMON) {
        // A common is already enough for the link, so the member comes in only when it has real
        // data for the name. Otherwise the entry stays open.
        if (!elf_member_defines_symbol(archive, &entry)) continue;
      } else if (h->type != ZEM_LINK_UNDEFINED) {
        // A weak undefined reference never pulls a member in.
        if (h->type != ZEM_LINK_UNDEFWEAK) included[i] = 1;
        continue;
      }
      zem_file *member = _zem_archive_member_at_position(archive, entry.member_pos);
      if (member == nullptr || !zem_identify_format(member, ZEM_KIND_OBJECT)) return false;
      // Must be read before the member is added, because the comparison below uses it to tell
      // whether new undefined names were queued.
      zem_link_hash_entry *tail_before = table->undefs_tail;
      zem_file *chosen = member;
      // The callback may refuse the member, which leaves its entries open, or put another file in
      // its place. That is why the chosen file's target does the adding.
      if (!params->callbacks->on_archive_member(params, member, entry.name, &chosen)) continue;
      if (!chosen->target->add_file_symbols(chosen, params)) return false;
      // The new names may be offered by entries already passed, so the map is walked once more.
      if (table->undefs_tail != tail_before) again = true;
      // The map is not empty here, so an empty vector means that the chain has not been built. An
      // archive that gives no member never pays for it.
      if (earlier_of_member.empty()) earlier_of_member = chain_entries_by_member(*map);
      // Marks this entry and the earlier ones of the member. Those that follow directly are caught
      // by last_position, and later ones are looked up as usual.
      for (uint32_t j = i; j != kNoEntry; j = earlier_of_member[j]) included[j] = 1;
      last_position = entry.member_pos;
    }
  } while (again);
  return true;
}

bool zem_elf_add_file_symbols(zem_file *file, zem_link_params *params) {
  switch (file->kind) {
    case ZEM_KIND_OBJECT:
      return elf_link_add_object_symbols(file, params);
    case ZEM_KIND_ARCHIVE:
      return elf_add_archive_members(file, params);
    default:
      zem_set_error(ZEM_ERR_WRONG_FORMAT);
      return false;
  }
}

// Each entry says that the library `by` needs `name`. The answer is yes when such a `by` is not
// itself as-needed, or is needed in turn by a loaded library. That second search covers only the
// entries before e, so the range shrinks with each call and libraries that need each other cannot
// recurse without end. `stop` must be null or an entry of the list.
bool elf_needed_by_loaded_library(const char *name, const zem_needed_entry *list,
                                  const zem_needed_entry *stop) {
  for (const zem_needed_entry *e = list; e != stop; e = e->next) {
    if (strcmp(e->name, name) != 0) continue;
    if ((zem_elf_library_class(e->by) & ZEM_ELF_CLASS_AS_NEEDED) == 0) return true;
    const char *by_name = zem_elf_soname_of(e->by);
    if (by_name != nullptr && elf_needed_by_loaded_library(by_name, list, e)) return true;
  }
  return false;
}

// Keeps the pointer and not a copy, so the string must live as long as the file's data. Files that
// are not ELF objects are silently ignored.
void zem_elf_set_needed_name(zem_file *file, const char *name) {
  if (zem_elf_is_elf_handle(file) && file->kind == ZEM_KIND_OBJECT)
    zem_elf_data(file)->needed_name = name;
}

// Gives 0 for a file that is not ELF, so such a file reads as having no as-needed bit.
uint32_t zem_elf_library_class(const zem_file *file) {
  return zem_elf_is_elf_handle(file) ? zem_elf_data(file)->dynamic_link_class : 0;
}

// Replaces the whole set of bits. To change one bit, read the class first and pass the rest back.
void zem_elf_set_library_class(zem_file *file, uint32_t bits) {
  if (zem_elf_is_elf_handle(file) && file->kind == ZEM_KIND_OBJECT)
    zem_elf_data(file)->dynamic_link_class = bits;
}

const char *zem_elf_soname_of(const zem_file *file) {
  return zem_elf_is_elf_handle(file) ? zem_elf_data(file)->needed_name : nullptr;
}

// The list belongs to the whole link and not to one file, so the file argument has no effect. Null
// when the link table is not ELF.
zem_needed_entry *zem_elf_needed_entries(zem_file *, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  return table != nullptr ? table->needed_list : nullptr;
}

zem_needed_entry *zem_elf_runpath_entries(zem_file *, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  return table != nullptr ? table->runpath_list : nullptr;
}

// Answers true when there is nothing to compare, that is when a section is null, a file is not ELF
// or a section lacks ELF data. Only two known and different sh_type values give false.
bool _zem_elf_same_section_type(zem_file *a, zem_section_record *sa, zem_file *b,
                                zem_section_record *sb) {
  if (sa == nullptr || sb == nullptr || !zem_elf_is_elf_handle(a) || !zem_elf_is_elf_handle(b))
    return true;
  const zem_elf_section_extra *ea = zem_elf_section_data(sa);
  const zem_elf_section_extra *eb = zem_elf_section_data(sb);
  if (ea == nullptr || eb == nullptr) return true;
  return ea->header.sh_type == eb->header.sh_type;
}
