// Merging a new ELF symbol into the entry of its name before the generic
// add-one-symbol machine sees it: regular definitions beat shared ones,
// visibility never widens, TLS and non-TLS symbols never meet, and a
// default-versioned definition also answers for its plain name. Also the
// walks that settle every entry's flags once all inputs are in.
#include <cstring>
#include <string>

#include "zem/core/errors.h"
#include "zem/core/linker_services.h"
#include "zem/core/script_records.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink.h"

namespace {
constexpr const char *kSource = "elflink-merge.cc";

// Null stands for having no ELF hooks, for a null file as well, so callers test the result before
// reading a hook from it.
const zem_elf_target_hooks *hooks_of(const zem_file *file) {
  return file != nullptr ? zem_elf_hooks_of(file) : nullptr;
}

// A null file counts as not shared; merging relies on this when an old section has no owner.
bool is_shared(const zem_file *file) {
  return file != nullptr && (file->file_flags & ZEM_F_DYNAMIC) != 0;
}

bool is_common_section(const zem_section_record *section) {
  return section != nullptr && (section->flags & ZEM_SEC_IS_COMMON) != 0;
}

bool is_weak_kind(const zem_link_hash_entry *h) {
  return h->type == ZEM_LINK_UNDEFWEAK || h->type == ZEM_LINK_DEFWEAK;
}

// The text after the last at-sign of a versioned name, none for an empty one.
const char *version_of(const char *name) {
  // The last at-sign decides: `foo@@V1` and `foo@V1` both give `V1`, while `foo` and `foo@` give
  // null.
  const char *at = strrchr(name, '@');
  return at != nullptr && at[1] != '\0' ? at + 1 : nullptr;
}

// Changes the type and the owner and leaves every other field of the entry alone, so callers still
// have to deal with the flags, size and version link.
void set_undefined(zem_link_hash_entry *h, zem_file *owner) {
  h->type = ZEM_LINK_UNDEFINED;
  h->undef_owner = owner;
}

// HI takes H's place; H becomes an indirect entry to it.
void flip_indirect(zem_file *file, zem_link_params *params, zem_elf_link_symbol *hi,
                   zem_elf_link_symbol *h) {
  // H's type and owner must be copied before H is overwritten. Callers have just made H undefined,
  // so these two fields are all the root state that HI needs.
  hi->root.type = h->root.type;
  hi->root.undef_owner = h->root.undef_owner;
  h->root.type = ZEM_LINK_INDIRECT;
  h->root.link = &hi->root;
  zem_elf_call_merge_indirect(file, params, hi, h);
  // H no longer stands for the library's definition. What remains of it is that a shared library
  // knows the name, so HI gets the reference mark.
  if (h->defined_by_shared) {
    h->defined_by_shared = 0;
    hi->referenced_by_shared = 1;
  }
}

// The two definition flags pick one of four texts, and a section is passed just for a side that is
// a definition. The name comes last in the arguments although `%s` opens the text: file and
// section arguments go ahead of it, and new messages must keep that order.
void report_tls_mismatch(const char *name, bool tls_def, zem_file *tls_file,
                         zem_section_record *tls_section, bool other_def, zem_file *other_file,
                         zem_section_record *other_section) {
  if (tls_def && other_def)
    _zem_emit_message(zem_translate("%s: TLS definition in %B section %A mismatches non-TLS "
                                    "definition in %B section %A"),
                      tls_file, tls_section, other_file, other_section, name);
  else if (!tls_def && !other_def)
    _zem_emit_message(zem_translate("%s: TLS reference in %B mismatches non-TLS reference in %B"),
                      tls_file, other_file, name);
  else if (tls_def)
    _zem_emit_message(zem_translate("%s: TLS definition in %B section %A mismatches non-TLS "
                                    "reference in %B"),
                      tls_file, tls_section, other_file, name);
  else
    _zem_emit_message(zem_translate("%s: TLS reference in %B mismatches non-TLS definition in "
                                    "%B section %A"),
                      tls_file, other_file, other_section, name);
}

}  // namespace

bool zem_elf_dynamic_list_matches(const zem_link_params *params, const char *name) {
  auto *list = static_cast<lang_dynamic_list *>(params->dynamic_list);
  if (list == nullptr || list->match == nullptr) return false;
  return list->match(&list->head, nullptr, name) != nullptr;
}

// Sets `exported` when dynamic data is asked for and either the known or the incoming type is a
// data type, or when the dynamic list matches. A null symbol counts as type 0. The flag is not
// taken back here.
void elf_mark_exported_symbol(zem_link_params *params, zem_elf_link_symbol *h,
                              const zem_elf_raw_symbol *symbol) {
  if (h->exported || params->output_kind == ZEM_OUTPUT_RELOCATABLE) return;
  if (params->dynamic_data) {
    const unsigned new_type = symbol != nullptr ? zem_elf_st_type(symbol->st_info) : 0;
    if (h->elf_type == ZEM_STT_OBJECT || h->elf_type == ZEM_STT_COMMON ||
        new_type == ZEM_STT_OBJECT || new_type == ZEM_STT_COMMON) {
      h->exported = 1;
      return;
    }
  }
  // The list is consulted just while the entry is still new, so this has to run before the generic
  // code gives the entry a type.
  if (params->dynamic_list != nullptr && h->root.type == ZEM_LINK_NEW &&
      zem_elf_dynamic_list_matches(params, h->root.root.string))
    h->exported = 1;
}

// A false return is an error; a symbol to be dropped is reported through `skip` with a true
// return. With `override` the caller goes on with the replaced section and value. The two
// permission flags and `matched` are only ever raised here, so the caller must set their starting
// values. A null `old_alignment` is how the default-version code calls.
bool elf_merge_new_symbol(zem_file *file, zem_link_params *params, const char *name,
                          zem_elf_raw_symbol *symbol, zem_section_record **section,
                          uint32_t *value, zem_elf_link_symbol **entry, zem_file **old_file,
                          bool *old_weak, uint32_t *old_alignment, bool *skip, bool *override,
                          bool *type_change_ok, bool *size_change_ok, bool *matched,
                          const zem_hashed_name *known) {
  *skip = false;
  *override = false;
  const zem_elf_target_hooks *hooks = hooks_of(file);
  zem_section_record *sec = *section;

  // The entry of the name. Without --wrap an undefined name is looked up
  // as it stands, as any other: a hash worked out ahead serves then.
  zem_link_hash_entry *found =
      known != nullptr && known->name == name && params->wrap_hash == nullptr
          ? zem_link_hash_lookup_hashed(params->hash, *known, true, true, false)
      : zem_is_und_section(sec)
          ? zem_link_hash_lookup_with_wrap(file, params, name, true, true, false)
          : zem_link_hash_lookup(params->hash, name, true, true, false);
  if (found == nullptr) return false;
  // `hi` stays the entry of the name itself, which may be an indirect one, while `h` below is the
  // entry it leads to. Many later steps must treat the two differently.
  zem_elf_link_symbol *hi = zem_elf_sym(found);
  *entry = hi;

  // Version state of the name.
  if (hi->version_state != ZEM_ELF_VERSION_NONE) {
    const char *at = strrchr(name, '@');
    if (at != nullptr) {
      // Only an unknown state is classified: `foo@V1` has another character before its last
      // at-sign and becomes hidden, `foo@@V1` becomes default. A state already settled as hidden
      // or default is kept.
      if (hi->version_state == ZEM_ELF_VERSION_UNKNOWN)
        hi->version_state =
            (at != name && at[-1] != '@') ? ZEM_ELF_VERSION_HIDDEN : ZEM_ELF_VERSION_DEFAULT;
    } else {
      hi->version_state = ZEM_ELF_VERSION_NONE;
    }
  }
  const char *new_version = version_of(name);

  // Follow the links; do the two names match?
  zem_elf_link_symbol *h = zem_elf_follow_links(hi);
  // A caller that passes true skips the comparison. Otherwise versions matter just when `hi` links
  // to another entry that is not new and one side is hidden: `foo@V1` leading to `foo@@V1` matches
  // because both versions read `V1`, while `foo@V2` would not.
  if (!*matched) {
    if (h == hi || h->root.type == ZEM_LINK_NEW) {
      *matched = true;
    } else if (h->version_state != ZEM_ELF_VERSION_HIDDEN &&
               hi->version_state != ZEM_ELF_VERSION_HIDDEN) {
      *matched = true;
    } else {
      const char *old_version = (h->version_state == ZEM_ELF_VERSION_DEFAULT ||
                                 h->version_state == ZEM_ELF_VERSION_HIDDEN)
                                    ? version_of(h->root.root.string)
                                    : nullptr;
      *matched = (old_version == nullptr && new_version == nullptr) ||
                 (old_version != nullptr && new_version != nullptr &&
                  strcmp(old_version, new_version) == 0);
    }
  }

  // The old file and section.
  zem_file *oldfile = nullptr;
  zem_section_record *oldsec = nullptr;
  // An undefined entry remembers its file directly; a defined or common one gives it through its
  // section, whose owner may be null. `oldfile` and `oldsec` can therefore both be null further
  // down.
  switch (h->root.type) {
    case ZEM_LINK_UNDEFINED:
    case ZEM_LINK_UNDEFWEAK:
      oldfile = h->root.undef_owner;
      break;
    case ZEM_LINK_DEFINED:
    case ZEM_LINK_DEFWEAK:
      oldsec = h->root.def_section;
      oldfile = oldsec != nullptr ? oldsec->owner : nullptr;
      break;
    case ZEM_LINK_COMMON:
      oldsec = h->root.common_info != nullptr ? h->root.common_info->section : nullptr;
      oldfile = oldsec != nullptr ? oldsec->owner : nullptr;
      if (old_alignment != nullptr && h->root.common_info != nullptr)
        *old_alignment = h->root.common_info->alignment_power;
      break;
    default:
      break;
  }
  // The first old file found is kept, so a caller that merges several names for one symbol can
  // pass the same variable each time.
  if (old_file != nullptr && *old_file == nullptr) *old_file = oldfile;
  bool oldweak = is_weak_kind(&h->root);
  // The caller gets the weakness as it stands in the table; the local copy is adjusted further
  // down for the contest between regular and shared files.
  if (old_weak != nullptr) *old_weak = oldweak;

  // Only inputs of the output's own kind follow the ELF rules.
  const zem_target_record *output_target = params->output->target;
  const bool compatible = hooks != nullptr && hooks->inputs_compatible != nullptr
                              ? hooks->inputs_compatible(file->target, output_target)
                              : file->target == output_target;
  // The old file, weakness and alignment are already reported at this point, but the reference and
  // definition flags are still untouched.
  if (!compatible) return true;

  elf_mark_exported_symbol(params, h, symbol);
  const bool newdyn = is_shared(file);
  const bool undefined_new = zem_is_und_section(sec);
  // Flags go on both entries, since either may end up as the real one. A definition is noted on
  // `h` only if the versions match: a library's `foo@V2` says nothing about `foo@@V1`.
  if (newdyn) {
    if (undefined_new && zem_elf_st_bind(symbol->st_info) != ZEM_STB_WEAK) {
      h->strong_ref_by_shared = 1;
      hi->strong_ref_by_shared = 1;
    } else if (!undefined_new && !is_common_section(sec)) {
      hi->shared_definition_seen = 1;
      if (*matched) h->shared_definition_seen = 1;
    }
  }

  // A new entry takes the symbol as it is.
  if (h->root.type == ZEM_LINK_NEW) {
    // Clearing the mark tells the later flag walk that an ELF input brought this name, so it need
    // not work out the reference and definition flags by itself.
    h->not_seen_by_elf = 0;
    return true;
  }

  const bool newweak = zem_elf_st_bind(symbol->st_info) == ZEM_STB_WEAK;
  // A weak versioned symbol meeting itself.
  if (file == oldfile && (newweak || oldweak) && (!newdyn || !h->defined_by_object)) return true;
  // The plain name of a default version defined at the very same place
  // (`.symver impl, impl@@V` with `impl` global too) already answers
  // through its indirect entry: the definition is not made a second time.
  if (file == oldfile && !newdyn && hi != h && hi->root.type == ZEM_LINK_INDIRECT &&
      h->root.type == ZEM_LINK_DEFINED && !undefined_new && !is_common_section(sec) &&
      oldsec == sec && h->root.def_value == *value) {
    *override = true;
    *section = &zem_und_section;
    return true;
  }

  bool olddyn;
  // Without an owning file, the section's own symbol tells whether the old definition came from a
  // shared library.
  if (oldfile != nullptr)
    olddyn = is_shared(oldfile);
  else
    olddyn = oldsec != nullptr && oldsec->symbol != nullptr &&
             (oldsec->symbol->flags & ZEM_SYM_DYNAMIC) != 0;
  // A common is neither a definition nor undefined here, so `newdef` and `olddef` are both false
  // for it and the branches below test commons separately. New entries have already returned, so
  // they cannot pass for definitions in `olddef`.
  bool newdef = !undefined_new && !is_common_section(sec);
  const bool olddef = h->root.type != ZEM_LINK_UNDEFINED && h->root.type != ZEM_LINK_UNDEFWEAK &&
                      h->root.type != ZEM_LINK_COMMON;
  const bool h_common = h->root.type == ZEM_LINK_COMMON;
  const unsigned new_type = zem_elf_st_type(symbol->st_info);
  const bool newfunc = new_type != 0 && zem_elf_call_is_function_type(file, new_type);
  const bool oldfunc = h->elf_type != 0 && zem_elf_call_is_function_type(file, h->elf_type);

  // A shared library's definition of another type than a regular one.
  if (old_alignment == nullptr && newdyn && newdef && !olddyn && (olddef || h_common) &&
      new_type != h->elf_type && new_type != 0 && h->elf_type != 0 && !(newfunc && oldfunc)) {
    *skip = true;
    return true;
  }

  // TLS and non-TLS symbols never meet.
  if (oldfile != nullptr && (oldfile->file_flags & ZEM_F_PLUGIN) == 0 &&
      (file->file_flags & ZEM_F_PLUGIN) == 0 && new_type != h->elf_type &&
      (new_type == ZEM_STT_TLS || h->elf_type == ZEM_STT_TLS)) {
    if (h->elf_type == ZEM_STT_TLS)
      report_tls_mismatch(name, olddef, oldfile, oldsec, newdef, file, sec);
    else
      report_tls_mismatch(name, newdef, file, sec, olddef, oldfile, oldsec);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }

  // A shared library does not see a non-default visibility symbol.
  const uint8_t old_vis = zem_elf_visibility(h->st_other);
  // The library's definition is dropped, yet the library still uses the name, so both entries are
  // marked as referenced by it. A protected symbol stays visible to other modules and therefore
  // needs its dynamic entry; a hidden or internal one does not. References from the library pass
  // on to the rules below.
  if (newdyn && old_vis != ZEM_STV_DEFAULT && !undefined_new) {
    *skip = true;
    h->referenced_by_shared = 1;
    hi->referenced_by_shared = 1;
    if (old_vis == ZEM_STV_PROTECTED) return zem_elf_enter_dynamic_symbol(params, h);
    return true;
  }

  // A hidden regular definition over a shared library's definition.
  const uint8_t new_vis = zem_elf_visibility(symbol->st_other);
  // `newdef` is not tested, so a regular reference with non-default visibility also discards the
  // library's definition: such a name must be resolved inside the output.
  if (!newdyn && new_vis != ZEM_STV_DEFAULT && h->defined_by_shared) {
    // The entry to reset is chosen before the swap below, because afterwards `hi` is no longer
    // indirect and the same test would pick `h`.
    zem_elf_link_symbol *e = hi->root.type == ZEM_LINK_INDIRECT ? hi : h;
    auto make_hidden_local = [&](zem_elf_link_symbol *s) {
      // A protected symbol remains reachable from the library. For hidden and internal ones the
      // hook does its work, and then the local mark is cleared again because the regular symbol is
      // still to be entered.
      if (new_vis == ZEM_STV_PROTECTED) {
        s->referenced_by_shared = 1;
      } else {
        zem_elf_call_make_local(file, params, s, true);
        s->made_local = 0;
        s->referenced_by_shared = 0;
      }
    };
    // A regular object already refers to `h`, so its state is carried over to `hi` and `h` becomes
    // the indirect one. Both are then stripped of the library's size and type.
    if (hi->root.type == ZEM_LINK_INDIRECT && h->referenced_by_object) {
      hi->root.type = h->root.type;
      hi->root.undef_owner = h->root.undef_owner;
      h->root.type = ZEM_LINK_INDIRECT;
      zem_elf_call_merge_indirect(file, params, hi, h);
      h->root.link = &hi->root;
      make_hidden_local(h);
      h->defined_by_shared = 0;
      h->size = 0;
      h->elf_type = 0;
    }
    zem_link_hash_table *table = params->hash;
    // A member of the undefined list has a next entry or is the tail, whose next is null, so both
    // tests are needed. A listed entry is made undefined to agree with the list; any other can
    // start over as new.
    if (e->root.undef_next != nullptr || table->undefs_tail == &e->root)
      set_undefined(&e->root, file);
    else {
      e->root.type = ZEM_LINK_NEW;
      e->root.undef_owner = nullptr;
    }
    make_hidden_local(e);
    e->defined_by_shared = 0;
    e->size = 0;
    e->elf_type = 0;
    return true;
  }

  // Strength.
  bool nweak = newweak;
  // Weakness does not count between a regular and a shared definition. A weak regular `foo`
  // replaces a library's strong `foo`, and it also holds when the library comes second.
  if (newdef && !newdyn && olddyn) nweak = false;
  if (olddef && newdyn) oldweak = false;

  // Permissions.
  if (newfunc && oldfunc) *type_change_ok = true;
  // Type changes are allowed where one side is weak or a definition fills a plain undefined entry;
  // whatever permits a change of type permits a change of size too.
  if (oldweak || nweak || (newdef && h->root.type == ZEM_LINK_UNDEFINED)) *type_change_ok = true;
  if (*type_change_ok || h->root.type == ZEM_LINK_UNDEFINED) *size_change_ok = true;

  // Commons that a shared library resolved.
  bool newdyncommon = newdyn && newdef && !nweak && (sec->flags & ZEM_SEC_ALLOC) != 0 &&
                      (sec->flags & ZEM_SEC_LOAD) == 0 && symbol->st_size > 0 && !newfunc;
  // A common that went into a library shows up as a defined object with a size, in a section that
  // takes memory but has no contents to load. These two tests recognise that form on either side.
  const bool olddyncommon = olddyn && olddef && h->root.type == ZEM_LINK_DEFINED &&
                            h->defined_by_shared && oldsec != nullptr &&
                            (oldsec->flags & ZEM_SEC_ALLOC) != 0 &&
                            (oldsec->flags & ZEM_SEC_LOAD) == 0 && h->size > 0 && !oldfunc;

  // The backend's say.
  if (hooks != nullptr && hooks->merge_symbol_hook != nullptr) {
    // The hook gets the section by address and may replace it, so the local copy is read again
    // afterwards.
    if (!zem_elf_hook<zem_elf_merge_symbol_fn>(hooks->merge_symbol_hook)(h, symbol, section, newdef,
                                                                        olddef, oldfile, oldsec))
      return false;
    sec = *section;
  }

  // Two commons from shared libraries.
  if (olddyncommon && newdyncommon && symbol->st_size != h->size) {
    if (!params->callbacks->on_common_symbol(params, &h->root, file, ZEM_LINK_COMMON,
                                             symbol->st_size))
      return false;
    // With sizes 8 in the table and 16 in the new library, the entry keeps 16. This must happen
    // here, as the next branch drops the new definition in favour of the old one.
    if (symbol->st_size > h->size) h->size = symbol->st_size;
    *size_change_ok = true;
  }

  // A shared definition loses to an existing definition, and to a
  // regular common when it is weak, a function, or the output is a program.
  const bool program = params->output_kind == ZEM_OUTPUT_EXECUTABLE ||
                       params->output_kind == ZEM_OUTPUT_PIE;
  // Turning the section into the undefined one makes the generic code see a reference instead of a
  // second definition. A strong data definition does not yield to a common when the output is a
  // shared library; it goes on to the next branch if it looks like a common itself.
  if (newdyn && newdef &&
      (olddef || (h_common && (nweak || newfunc || (!olddyn && program))))) {
    *override = true;
    newdef = false;
    newdyncommon = false;
    *section = &zem_und_section;
    *size_change_ok = true;
    if (h_common) *type_change_ok = true;
    return true;
  }

  // A shared common meets a common.
  if (newdyncommon && h_common) {
    *override = true;
    *value = symbol->st_size;
    zem_section_record *old_common = oldsec;
    *section = hooks != nullptr && hooks->common_symbol_section != nullptr
                   ? zem_elf_hook<zem_elf_common_section_fn>(hooks->common_symbol_section)(old_common)
                   : _zem_elf_common_section(old_common);
    *size_change_ok = true;
    return true;
  }

  // A weak definition after a definition is skipped.
  if (newdef && olddef && nweak) {
    const bool keep_new =
        oldfile != nullptr && (oldfile->file_flags & ZEM_F_PLUGIN) != 0 &&
        (file->file_flags & ZEM_F_PLUGIN) == 0;
    if (!keep_new) {
      *skip = true;
      newdef = false;
    }
    // Visibility is merged even for a skipped definition, so a weak hidden copy can hide the one
    // that stays. If that one already has a dynamic index, it has to be made local now.
    elf_merge_visibility(file->target, h, symbol, sec->flags, newdef, newdyn);
    const uint8_t vis = zem_elf_visibility(h->st_other);
    if (h->dynsym_index != -1 && (vis == ZEM_STV_HIDDEN || vis == ZEM_STV_INTERNAL))
      zem_elf_call_make_local(file, params, h, true);
  }

  // Everything below deals with regular symbols replacing what a shared library brought.
  if (newdyn) return true;

  // A regular definition over a shared definition.
  const bool new_common = is_common_section(sec);
  // The entry goes back to undefined so that the generic code accepts the regular definition
  // instead of seeing a duplicate. A common wins here only over a weak definition or a function;
  // for a function, the old type is cleared too since it cannot describe data.
  if ((newdef || (new_common && (oldweak || oldfunc))) && olddyn && olddef &&
      h->defined_by_shared) {
    set_undefined(&h->root, oldsec != nullptr ? oldsec->owner : nullptr);
    *size_change_ok = true;
    if (new_common) {
      if (oldfunc) {
        h->defined_by_shared = 0;
        h->elf_type = 0;
      }
      *type_change_ok = true;
    }
    // `flip_indirect` copies the type and owner just set, so it has to come after `set_undefined`.
    // Without an indirect name there is nothing to swap, and the version tied to the library's
    // definition is dropped.
    if (hi->root.type == ZEM_LINK_INDIRECT)
      flip_indirect(file, params, hi, h);
    else
      h->version_link = nullptr;
    return true;
  }

  // A regular common over a shared common.
  if (new_common && olddyncommon) {
    if (!params->callbacks->on_common_symbol(params, &h->root, file, ZEM_LINK_COMMON,
                                             symbol->st_size))
      return false;
    // The larger size wins: a regular common of 8 over a library's 16 goes on with 16. The
    // library's section alignment is handed back as well, so the caller can take it into account.
    if (h->size > *value) *value = h->size;
    if (old_alignment != nullptr)
      *old_alignment = oldsec->alignment_power;
    else
      _zem_report_assertion(kSource, __LINE__);
    set_undefined(&h->root, oldsec->owner);
    *size_change_ok = true;
    *type_change_ok = true;
    if (hi->root.type == ZEM_LINK_INDIRECT)
      flip_indirect(file, params, hi, h);
    else
      h->version_link = nullptr;
  }
  return true;
}

// For `foo@@V1` this makes `foo` and `foo@V1` indirect entries to it. Each name goes through
// `elf_merge_new_symbol` first, so an existing definition of that name can refuse or reverse the
// link. Names without a version or with a hidden one need nothing. `make_dynamic` is only raised,
// and false is returned on failure.
bool elf_add_default_version_symbol(zem_file *file, zem_link_params *params,
                                    zem_elf_link_symbol *h, const char *name,
                                    zem_elf_raw_symbol *symbol, zem_section_record *section,
                                    uint32_t value, zem_file **old_file, bool *make_dynamic) {
  if (h->version_state == ZEM_ELF_VERSION_NONE || h->version_state == ZEM_ELF_VERSION_HIDDEN)
    return true;
  const char *p = strchr(name, '@');
  // The first at-sign settles an unknown state: none means no version, a single one a hidden
  // version, and a double one the default version that goes on.
  if (h->version_state == ZEM_ELF_VERSION_UNKNOWN) {
    if (p == nullptr) {
      h->version_state = ZEM_ELF_VERSION_NONE;
      return true;
    }
    if (p[1] != '@') {
      h->version_state = ZEM_ELF_VERSION_HIDDEN;
      return true;
    }
    h->version_state = ZEM_ELF_VERSION_DEFAULT;
  }
  if (p == nullptr) return true;

  const zem_elf_target_hooks *hooks = hooks_of(file);
  const bool collect = hooks != nullptr && (hooks->property_bits & ZEM_ELF_PROP_CTOR_COLLECT) != 0;
  const bool shared = is_shared(file);
  const bool program = params->output_kind == ZEM_OUTPUT_EXECUTABLE ||
                       params->output_kind == ZEM_OUTPUT_PIE;
  const char *version = p[1] == '@' ? p + 2 : p + 1;

  // The short name, on the table's pool.
  const size_t short_length = static_cast<size_t>(p - name);
  // For `foo@@V1` the short length is 3, and the fourth byte holds the terminator.
  auto *short_name = static_cast<char *>(zem_hash_allocate(&params->hash->table, short_length + 1));
  if (short_name == nullptr) return false;
  memcpy(short_name, name, short_length);
  short_name[short_length] = '\0';

  bool type_ok = false, size_ok = false, matched = true, skip = false, override = false;
  // Merging may rewrite the section and value, so it works on copies; the originals are needed
  // again for the second name.
  zem_section_record *sec = section;
  uint32_t val = value;
  zem_elf_link_symbol *hi = nullptr;
  if (!elf_merge_new_symbol(file, params, short_name, symbol, &sec, &val, &hi, old_file, nullptr,
                            nullptr, &skip, &override, &type_ok, &size_ok, &matched))
    return false;

  bool go_second = skip;
  // A regular definition already holds the plain name. If the version script makes it local, or
  // ties it to a version other than this one, the plain name must not lead here, and only the
  // second name is handled.
  if (!skip && hi->defined_by_object) {
    auto *first = static_cast<lang_version_node *>(params->version_info);
    if (hi->version_link == nullptr && first != nullptr) {
      bool hide = false;
      lang_version_node *node = zem_version_tree_match_symbol(first, hi->root.root.string, &hide);
      if (node != nullptr && hide) {
        zem_elf_call_make_local(file, params, hi, true);
        go_second = true;
      }
    }
    if (!go_second && hi->version_link != nullptr) {
      const auto *node = static_cast<const lang_version_node *>(hi->version_link);
      if (node->name == nullptr || strcmp(node->name, version) != 0) go_second = true;
    }
  }

  if (!go_second) {
    if (!override) {
      // A relocatable output gets no indirect entry for the plain name at this step.
      if (params->output_kind != ZEM_OUTPUT_RELOCATABLE) {
        // The plain name defined at the very same place as its default
        // version (`.symver impl, impl@@V` with `impl` global too) is one
        // definition seen twice: the plain entry gives way to the indirect.
        if (hi != h && hi->root.type == ZEM_LINK_DEFINED && hi->root.def_section == section &&
            section->owner == file && hi->root.def_value == value)
          hi->root.type = ZEM_LINK_NEW;
        zem_link_hash_entry *added = &hi->root;
        if (!_zem_generic_link_add_one_symbol(params, file, short_name, ZEM_SYM_INDIRECT,
                                              &zem_ind_section, 0, name, false, collect, &added))
          return false;
        hi = zem_elf_sym(added);
      }
    } else {
      // The plain name has a definition that wins, so the link runs the other way: the versioned
      // entry becomes indirect to it. If a library defined the versioned name, the plain one now
      // serves that library and needs a dynamic entry once a regular object uses or defines it.
      hi = zem_elf_follow_links(hi);
      // A library defining the same default version twice (weak, then
      // strong): the plain name already answers for this very entry, and
      // linking it to itself would make a loop.
      if (hi != h) {
        h->root.type = ZEM_LINK_INDIRECT;
        h->root.link = &hi->root;
        if (h->defined_by_shared) {
          h->defined_by_shared = 0;
          hi->referenced_by_shared = 1;
          if ((hi->referenced_by_object || hi->defined_by_object) &&
              !zem_elf_enter_dynamic_symbol(params, hi))
            return false;
        }
      }
      // From here on `hi` is the entry that may be indirect, whichever way the link was made, so
      // the merge below serves both cases.
      hi = h;
    }
    if (hi->root.type == ZEM_LINK_WARNING) hi = zem_elf_sym(hi->root.link);
    if (hi->root.type == ZEM_LINK_INDIRECT) {
      zem_elf_link_symbol *t = zem_elf_sym(hi->root.link);
      zem_elf_call_merge_indirect(file, params, t, hi);
      // References flow to the target, while the mark of a seen shared definition flows back to
      // the indirect name.
      t->strong_ref_by_shared |= hi->strong_ref_by_shared;
      hi->shared_definition_seen |= t->shared_definition_seen;
      // A regular symbol becomes dynamic if the output is not a program or a library touches the
      // name; a library's symbol does if a regular object refers to it.
      if (!*make_dynamic) {
        *make_dynamic = !shared ? (!program || hi->defined_by_shared || hi->referenced_by_shared)
                                : hi->referenced_by_object != 0;
      }
    }
  }

  // The second name: the versioned name with one at-sign.
  std::string second(name, short_length);
  // Skipping one at-sign turns `foo@@V1` into `foo@V1`: three characters of the name, then `@V1`.
  second += p + 1;
  auto *second_name =
      static_cast<char *>(zem_hash_allocate(&params->hash->table, second.size() + 1));
  if (second_name == nullptr) return false;
  memcpy(second_name, second.c_str(), second.size() + 1);
  // The first pass may have changed all of these, so the second name starts from the caller's
  // section and value with the flags down.
  sec = section;
  val = value;
  skip = override = false;
  type_ok = size_ok = false;
  if (!elf_merge_new_symbol(file, params, second_name, symbol, &sec, &val, &hi, old_file, nullptr,
                            nullptr, &skip, &override, &type_ok, &size_ok, &matched))
    return false;
  if (skip) return true;
  if (override) {
    if (!zem_link_is_defined(&hi->root))
      _zem_emit_message(zem_translate("%B: unexpected redefinition of indirect versioned symbol "
                                      "`%s'"),
                        file, second_name);
    return true;
  }
  zem_link_hash_entry *added = &hi->root;
  if (!_zem_generic_link_add_one_symbol(params, file, second_name, ZEM_SYM_INDIRECT,
                                        &zem_ind_section, 0, name, false, collect, &added))
    return false;
  hi = zem_elf_sym(added);
  if (hi->root.type == ZEM_LINK_INDIRECT) {
    zem_elf_call_merge_indirect(file, params, h, hi);
    h->strong_ref_by_shared |= hi->strong_ref_by_shared;
    hi->shared_definition_seen |= h->shared_definition_seen;
    if (!*make_dynamic)
      *make_dynamic = !shared ? (!program || hi->referenced_by_shared)
                              : hi->referenced_by_object != 0;
  }
  return true;
}

// Completes the flags of one entry after all inputs are read, then decides whether it can be made
// local and passes a weak definition's flags to its strong alias. A false return stops the
// caller's work on the entry.
bool elf_settle_symbol_flags(zem_elf_link_symbol *h, elf_symbol_walk_state *state) {
  zem_link_params *params = state->params;
  zem_elf_link_table *table = zem_elf_table(params);
  if (h->not_seen_by_elf) {
    zem_elf_link_symbol *target = zem_elf_follow_links(h);
    // No ELF input set flags for this name. If it is undefined or its definition lies in an ELF
    // file, the other party must have referred to it; otherwise that party supplied the
    // definition.
    if (!zem_link_is_defined(&target->root) ||
        (target->root.def_section != nullptr && target->root.def_section->owner != nullptr &&
         zem_elf_is_elf_handle(target->root.def_section->owner))) {
      h->referenced_by_object = 1;
      h->strong_ref_by_object = 1;
    } else {
      h->defined_by_object = 1;
    }
    if (h->dynsym_index == -1 && (h->referenced_by_shared || h->defined_by_shared) &&
        !zem_elf_enter_dynamic_symbol(params, h)) {
      state->failed = true;
      return false;
    }
  } else if (zem_link_is_defined(&h->root) && !h->defined_by_object) {
    // An ELF input knows the name, but the definition came from a non-ELF file or is an absolute
    // value without an owner, so nobody has marked it as regular yet.
    const zem_section_record *sec = h->root.def_section;
    if ((sec != nullptr && sec->owner != nullptr && !zem_elf_is_elf_handle(sec->owner)) ||
        (sec != nullptr && sec->owner == nullptr && zem_is_abs_section(sec) &&
         !h->defined_by_shared))
      h->defined_by_object = 1;
  }

  const zem_file *hooks_file = table != nullptr && table->dynamic_owner != nullptr
                                   ? table->dynamic_owner
                                   : params->output;
  const zem_elf_target_hooks *hooks = hooks_of(hooks_file);
  if (hooks != nullptr && hooks->symbol_fixup_hook != nullptr &&
      !zem_elf_hook<zem_elf_symbol_fixup_fn>(hooks->symbol_fixup_hook)(params, h))
    return false;

  // A regular common that has since been given room looks like this: defined and referenced, but
  // with neither definition flag. An owner that is shared or a plugin file rules that out.
  if (h->root.type == ZEM_LINK_DEFINED && h->referenced_by_object && !h->defined_by_object &&
      !h->defined_by_shared) {
    const zem_file *owner = h->root.def_section != nullptr ? h->root.def_section->owner : nullptr;
    if (owner == nullptr || (!is_shared(owner) && (owner->file_flags & ZEM_F_PLUGIN) == 0))
      h->defined_by_object = 1;
  }

  const uint8_t vis = zem_elf_visibility(h->st_other);
  const bool program = params->output_kind == ZEM_OUTPUT_EXECUTABLE ||
                       params->output_kind == ZEM_OUTPUT_PIE;
  // Another module cannot supply a symbol of non-default visibility, so this one stays unresolved
  // and needs no dynamic entry.
  if (h->root.type == ZEM_LINK_UNDEFWEAK && vis != ZEM_STV_DEFAULT) {
    zem_elf_call_make_local(hooks_file, params, h, true);
  } else {
    // In a program, a non-default version can be made local if it is neither exported nor used by
    // a library.
    if (program && h->version_state == ZEM_ELF_VERSION_HIDDEN && !h->exported &&
        !params->export_dynamic && h->defined_by_object && !h->referenced_by_shared) {
      zem_elf_call_make_local(hooks_file, params, h, true);
    } else if (h->needs_plt &&
               (params->output_kind == ZEM_OUTPUT_SHARED || params->output_kind == ZEM_OUTPUT_PIE) &&
               table != nullptr && (elf_binds_symbolically(h, params) || vis != ZEM_STV_DEFAULT) &&
               h->defined_by_object) {
      // The last argument is true only for internal and hidden symbols; a protected or
      // symbolically bound one goes through the same hook with false.
      zem_elf_call_make_local(hooks_file, params, h,
                              vis == ZEM_STV_INTERNAL || vis == ZEM_STV_HIDDEN);
    }
  }

  // A weak definition from a shared library and its strong alias.
  if (zem_link_is_defined(&h->root) || h->root.type == ZEM_LINK_INDIRECT) {
    zem_elf_link_symbol *alias = h->alias_or_hash.alias;
    if (alias != nullptr && h->defined_by_shared) {
      // A regular object has taken over the strong name, so the weak one no longer shares its
      // place and the tie is cut. Otherwise the weak name's flags are added to the strong one, as
      // both stand for the same library object.
      if (alias->defined_by_object) {
        h->alias_or_hash.alias = nullptr;
      } else {
        zem_elf_link_symbol *w = zem_elf_follow_links(h);
        ZEM_ASSERT(kSource, zem_link_is_defined(&w->root) && zem_link_is_defined(&alias->root) &&
                                alias->defined_by_shared);
        zem_elf_call_merge_indirect(hooks_file, params, alias, w);
      }
    }
  }
  return true;
}

// Called for each entry of a table walk and by itself for aliases; true continues the walk and
// false ends it. Indirect entries are passed over, since their target is the one that counts.
bool elf_prepare_dynamic_symbol(zem_link_hash_entry *entry, void *argument) {
  auto *state = static_cast<elf_symbol_walk_state *>(argument);
  zem_link_params *params = state->params;
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  if (h->root.type == ZEM_LINK_INDIRECT) return true;
  if (!elf_settle_symbol_flags(h, state)) return false;

  // Read after the flags are settled, because that step may cut the alias.
  zem_elf_link_symbol *alias = zem_link_is_defined(&h->root) && h->defined_by_shared
                                   ? h->alias_or_hash.alias
                                   : nullptr;
  if (!h->needs_plt && h->elf_type != ZEM_STT_VOK_IFUNC) {
    // Without a need for a PLT entry, only a library's definition used by a regular object,
    // directly or through an alias with a dynamic index, needs work from the backend. The PLT
    // field is reset for the rest.
    if (h->defined_by_object || !h->defined_by_shared ||
        (!h->referenced_by_object && (alias == nullptr || alias->dynsym_index == -1))) {
      h->plt_entry = table->initial_plt_offset;
      return true;
    }
  }
  if (h->dynamic_settled) return true;
  // An entry can be reached both by the walk and through its alias. Marking it before the
  // recursion keeps the backend from handling it twice and ends a circle of aliases.
  h->dynamic_settled = 1;
  if (alias != nullptr) {
    // Using the weak name means using the strong one's storage. The mark keeps the alias from
    // leaving early as unreferenced, and the recursion settles it before the backend sees the weak
    // entry.
    alias->referenced_by_object = 1;
    if (!elf_prepare_dynamic_symbol(&alias->root, state)) return false;
  }
  if (h->size == 0 && h->elf_type == 0 && !h->needs_plt)
    _zem_emit_message(zem_translate("warning: type and size of dynamic symbol `%s' are not "
                                    "defined"),
                      h->root.root.string);
  const zem_file *hooks_file = table->dynamic_owner != nullptr ? table->dynamic_owner : params->output;
  const zem_elf_target_hooks *hooks = hooks_of(hooks_file);
  if (hooks != nullptr && hooks->settle_dynamic_symbol != nullptr &&
      !zem_elf_hook<zem_elf_settle_dynamic_fn>(hooks->settle_dynamic_symbol)(params, h)) {
    // The walk itself just stops on false; `failed` tells its caller that the stop was an error.
    state->failed = true;
    return false;
  }
  return true;
}
