// Symbols that the linker script assigns: the ELF linker learns of each one
// before the dynamic sections are sized, so that a script definition takes
// the place of a shared library's and is exported when it must be.
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"

namespace {

// Turns the hash entry of a name that the script assigns into one that the output itself defines.
// The entry is looked up, its link type is reset to make way for the script's definition, and what
// a shared library left on it is cleared. Visibility is settled next, since it can make the symbol
// local, and entry into `.dynsym` comes last.
constexpr const char *kSource = "elflink-dynamic-assign.cc";

// The last entry of the list has a null `undef_next` just like an unlisted one, so the tail has to
// be compared as well.
bool on_undefined_list(const zem_link_hash_table *table, const zem_link_hash_entry *entry) {
  return entry->undef_next != nullptr || table->undefs_tail == entry;
}

// A versioned symbol of a shared library that the script defines: the
// script's entry becomes the real one and the library's version points at it.
void take_over_indirect(zem_link_params *params, zem_elf_link_table *table,
                        zem_elf_link_symbol *h) {
  // The target has to be found while `h` still links to it, before the next lines reverse the
  // link.
  zem_elf_link_symbol *target = zem_elf_follow_links(h);
  h->root.type = ZEM_LINK_UNDEFINED;
  h->root.undef_owner = nullptr;
  target->root.type = ZEM_LINK_INDIRECT;
  target->root.link = &h->root;
  const zem_file *hooks_file = table->dynamic_owner != nullptr ? table->dynamic_owner : params->output;
  zem_elf_call_merge_indirect(hooks_file, params, h, target);
}

}  // namespace

bool zem_elf_note_script_assignment(zem_file *output, zem_link_params *params, const char *name,
                                    bool provide, bool hidden) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return true;
  // PROVIDE never creates an entry, so a name that nothing mentions gives null and counts as
  // success; for a plain assignment null means failure.
  zem_link_hash_entry *entry = zem_link_hash_lookup(&table->root, name, !provide, true, false);
  if (entry == nullptr) return provide;
  if (entry->type == ZEM_LINK_WARNING) entry = entry->link;
  zem_elf_link_symbol *h = zem_elf_sym(entry);

  if (h->version_state == ZEM_ELF_VERSION_UNKNOWN) {
    // In `foo@V1` the character before the last `@` is `o`, which makes the version hidden; in
    // `foo@@V1` it is another `@`, which makes it default. A name that begins with its last `@` is
    // default too, and nothing before the string is read.
    if (const char *at = strrchr(name, '@'))
      h->version_state =
          at != name && at[-1] != '@' ? ZEM_ELF_VERSION_HIDDEN : ZEM_ELF_VERSION_DEFAULT;
  }

  switch (h->root.type) {
    case ZEM_LINK_DEFINED:
    case ZEM_LINK_DEFWEAK:
    case ZEM_LINK_COMMON:
      break;
    case ZEM_LINK_UNDEFINED:
    case ZEM_LINK_UNDEFWEAK: {
      const bool listed = on_undefined_list(&table->root, &h->root);
      h->root.type = ZEM_LINK_NEW;
      if (listed) zem_link_prune_undefined_list(&table->root);
      break;
    }
    case ZEM_LINK_NEW:
      elf_mark_exported_symbol(params, h, nullptr);
      h->not_seen_by_elf = 0;
      break;
    case ZEM_LINK_INDIRECT:
      take_over_indirect(params, table, h);
      break;
    default:
      ZEM_ABORT(kSource, "zem_elf_note_script_assignment");
  }

  // This needs `defined_by_object` as the inputs left it, so the bit is set only afterwards.
  if (h->defined_by_shared && !h->defined_by_object) {
    if (provide) {
      h->root.type = ZEM_LINK_UNDEFINED;
    } else {
      h->made_local = 0;
      h->version_link = nullptr;
    }
  }
  h->defined_by_object = 1;
  const zem_file *hooks_file = table->dynamic_owner != nullptr ? table->dynamic_owner : output;
  if (hidden) {
    // Only the two visibility bits change, so 0x63 becomes 0x62; internal is stricter than hidden
    // and stays.
    if (zem_elf_visibility(h->st_other) != ZEM_STV_INTERNAL)
      h->st_other = static_cast<uint8_t>((h->st_other & ~3u) | ZEM_STV_HIDDEN);
    zem_elf_call_make_local(hooks_file, params, h, true);
  }
  const uint8_t visibility = zem_elf_visibility(h->st_other);
  if (params->output_kind != ZEM_OUTPUT_RELOCATABLE && h->dynsym_index != -1 &&
      (visibility == ZEM_STV_HIDDEN || visibility == ZEM_STV_INTERNAL))
    h->made_local = 1;

  const bool shared_use = h->defined_by_shared || h->referenced_by_shared;
  const bool wanted = params->output_kind == ZEM_OUTPUT_RELOCATABLE
                          ? shared_use
                          : shared_use || params->output_kind == ZEM_OUTPUT_SHARED ||
                                table->relocatable_executable;
  if (wanted && h->dynsym_index == -1) {
    if (!zem_elf_enter_dynamic_symbol(params, h)) return false;
    zem_elf_link_symbol *alias = h->alias_or_hash.alias;
    if (alias != nullptr && alias->dynsym_index == -1 && !zem_elf_enter_dynamic_symbol(params, alias))
      return false;
  }
  return true;
}
