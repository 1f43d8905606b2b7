// The stack segment's size, from the command line, a legacy symbol that
// names it, or a default; and the weak undefined symbols a PIE keeps in
// `.dynsym`.
#include "zem/core/errors.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"

// Settles how large the stack segment is and, for a PIE, puts weak undefined symbols into the
// dynamic symbol table. An input's absolute definition of the legacy symbol supplies the size if
// none was given, and with both the link stops with a message. If the symbol is merely referenced,
// the order turns round: the size is settled first and the symbol is then defined from it.
bool zem_elf_stack_segment_size(zem_file *output, zem_link_params *params,
                                const char *legacy_symbol, int32_t default_size) {
  zem_elf_link_table *table = zem_elf_table(params);
  zem_link_hash_entry *entry =
      legacy_symbol != nullptr && table != nullptr
          ? zem_link_hash_lookup(&table->root, legacy_symbol, false, false, false)
          : nullptr;
  auto *h = reinterpret_cast<zem_elf_link_symbol *>(entry);
  if (h != nullptr && (entry->type == ZEM_LINK_DEFINED || entry->type == ZEM_LINK_DEFWEAK) &&
      h->defined_by_object && h->elf_type <= ZEM_STT_OBJECT) {
    h->elf_type = ZEM_STT_OBJECT;
    if (params->stack_size != 0) {
      _zem_emit_message(zem_translate("%B: stack size specified and %s set"), output,
                        legacy_symbol);
      return false;
    }
    if (!zem_is_abs_section(entry->def_section)) {
      _zem_emit_message(zem_translate("%B: %s not absolute"), output, legacy_symbol);
      return false;
    }
    params->stack_size = static_cast<int32_t>(entry->def_value);
  }
  // Zero means unset, so a legacy symbol defined as 0 also ends up with the default. A negative
  // size counts as set and stays.
  if (params->stack_size == 0) params->stack_size = default_size;
  if (h != nullptr && (entry->type == ZEM_LINK_UNDEFINED || entry->type == ZEM_LINK_UNDEFWEAK)) {
    zem_link_hash_entry *defined = entry;
    // The symbol cannot carry a negative size: a stack_size of -1 defines it as 0.
    const uint32_t value = params->stack_size > 0 ? static_cast<uint32_t>(params->stack_size) : 0;
    if (!_zem_generic_link_add_one_symbol(params, output, legacy_symbol, ZEM_SYM_GLOBAL,
                                          &zem_abs_section, value, nullptr, false, false,
                                          &defined))
      return false;
    auto *d = reinterpret_cast<zem_elf_link_symbol *>(defined);
    d->defined_by_object = 1;
    d->elf_type = ZEM_STT_OBJECT;
  }
  return true;
}

bool _zem_elf_keep_weak_undefined_dynamic(zem_link_params *params, zem_elf_link_symbol *h) {
  // True also means there was nothing to do; false comes only from a failed entry.
  if (params->output_kind != ZEM_OUTPUT_PIE || h->root.type != ZEM_LINK_UNDEFWEAK ||
      h->dynsym_index != -1)
    return true;
  return zem_elf_enter_dynamic_symbol(params, h);
}
