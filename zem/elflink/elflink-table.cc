// The ELF link hash table, its link symbols, and the small rules that every
// part of the ELF linker applies to a link symbol: making it local, folding
// an indirect entry into its target, merging visibility, and whether a
// reference may be preempted or binds inside the output.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zem/core/errors.h"
#include "zem/core/merge.h"
#include "zem/core/section.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink-dynamic-list.h"
#include "zem/elflink/elflink-merge-ahead.h"
#include "zem/elflink/elflink.h"

namespace {
// Creates and frees the ELF link hash table and applies the common rules to its symbols. A new
// symbol starts outside `.dynsym`, with index -1; entering it assigns an index and takes a
// reference on its name in the dynamic string table, and localizing it or folding it into another
// symbol gives up or hands over both. The preemption tests at the end read the state these steps
// leave: index, made_local, visibility and who defined the symbol. Where a target supplies its own
// hook, the zem_elf_call_ functions prefer it to the default here.
const zem_elf_target_hooks *hooks_of_target(const zem_target_record *target) {
  return target == nullptr ? nullptr : static_cast<const zem_elf_target_hooks *>(target->backend_data);
}
}  // namespace

// Stops at the first entry that is neither indirect nor a warning, so `h` must not be null and the
// chain must end.
zem_elf_link_symbol *zem_elf_follow_links(zem_elf_link_symbol *h) {
  while (h->root.type == ZEM_LINK_INDIRECT || h->root.type == ZEM_LINK_WARNING)
    h = zem_elf_sym(h->root.link);
  return h;
}

int64_t zem_elf_output_symbol_index(zem_link_hash_entry *entry) {
  return reinterpret_cast<zem_elf_link_symbol *>(entry)->symtab_index;
}

zem_hash_entry *_zem_elf_new_link_symbol(zem_hash_entry *entry, zem_hash_table *table,
                                         const char *name) {
  // A caller with a larger record allocates it and passes it in; null asks for a plain ELF symbol
  // to be allocated here.
  if (entry == nullptr)
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(zem_elf_link_symbol)));
  if (entry == nullptr) return nullptr;
  entry = _zem_new_link_hash_entry(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *h = reinterpret_cast<zem_elf_link_symbol *>(entry);
  // The table record begins with its hash table, so the entry's table is
  // the link table itself.
  auto *link_table = reinterpret_cast<zem_elf_link_table *>(table);
  // Only the part after the base entry is cleared, because _zem_new_link_hash_entry has just
  // filled in the base. Fields that a larger record adds beyond zem_elf_link_symbol are left to
  // its own constructor.
  memset(reinterpret_cast<char *>(h) + sizeof(zem_link_hash_entry), 0,
         sizeof(zem_elf_link_symbol) - sizeof(zem_link_hash_entry));
  h->symtab_index = -1;
  h->dynsym_index = -1;
  h->got_entry = link_table->initial_got_count;
  h->plt_entry = link_table->initial_plt_count;
  h->not_seen_by_elf = 1;
  return entry;
}

bool _zem_elf_setup_link_table(zem_elf_link_table *table, zem_file *output,
                               zem_hash_new_entry_fn new_entry, uint32_t entry_size,
                               int32_t format_id) {
  table->initial_got_offset = -1;
  table->initial_plt_offset = -1;
  // ELF reserves symbol index 0 for the null symbol, so the first dynamic symbol gets 1.
  table->dynsym_count = 1;
  const zem_elf_target_hooks *hooks = hooks_of_target(output->target);
  const bool refcount = hooks != nullptr && (hooks->property_bits & ZEM_ELF_PROP_REFCOUNT) != 0;
  // Targets that count references start at 0, the others at -1. _zem_elf_new_link_symbol copies
  // these values into each symbol, so they must be set before the first symbol is made.
  table->initial_got_count = refcount ? 0 : -1;
  table->initial_plt_count = table->initial_got_count;
  if (!_zem_setup_link_hash_table(&table->root, output, new_entry, entry_size)) return false;
  table->root.kind = 1;
  table->format_id = format_id;
  return true;
}

zem_link_hash_table *zem_elf_new_link_table(zem_file *output) {
  // Zeroed memory matters: _zem_elf_free_link_table tells by null pointers which parts were ever
  // created.
  auto *table = static_cast<zem_elf_link_table *>(calloc(1, sizeof(zem_elf_link_table)));
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  if (!_zem_elf_setup_link_table(table, output, _zem_elf_new_link_symbol,
                                 sizeof(zem_elf_link_symbol), ZEM_ELF_GENERIC_ID)) {
    free(table);
    return nullptr;
  }
  // Set only once setup has succeeded; a failed setup frees the bare record directly instead.
  table->root.release = _zem_elf_free_link_table;
  return &table->root;
}

void _zem_elf_free_link_table(zem_file *output) {
  auto *table = static_cast<zem_elf_link_table *>(output->link_next_or_table);
  if (table == nullptr) return;
  if (table->dynstr != nullptr) zem_elf_strtab_destroy(table->dynstr);
  table->dynstr = nullptr;
  elf_end_merge_ahead(table);
  if (table->merge_info != nullptr) _zem_release_merge_groups(table->merge_info);
  table->merge_info = nullptr;
  free(table->pending_symbols);
  table->pending_symbols = nullptr;
  elf_release_dynamic_symbols(table);
  // A link that parsed `.eh_frame` but never wrote its header still holds
  // the unwind state.
  elf_eh_release_state(table);
  // The base table goes last, since the steps above still read the ELF fields of the record.
  _zem_release_link_hash_table(output);
}

// Safe to call again for the same symbol, as an index already assigned ends it at once. True does
// not promise an index: without an ELF table, or for a symbol made local below, there is none.
// False means the name could not be stored.
bool zem_elf_enter_dynamic_symbol(zem_link_params *params, zem_elf_link_symbol *h) {
  if (h->dynsym_index != -1) return true;
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return true;
  const uint8_t visibility = zem_elf_visibility(h->st_other);
  // A hidden or internal definition cannot be seen from outside the output, so it becomes local
  // instead of taking an index. With relocatable_executable set it is marked local and still gets
  // one. An undefined symbol is entered whatever its visibility.
  if ((visibility == ZEM_STV_INTERNAL || visibility == ZEM_STV_HIDDEN) &&
      !zem_link_is_undefined(&h->root)) {
    h->made_local = 1;
    if (!table->relocatable_executable) return true;
  }
  h->dynsym_index = static_cast<int32_t>(table->dynsym_count++);
  elf_note_dynamic_symbol(table, h);
  if (table->dynstr == nullptr) {
    table->dynstr = zem_elf_strtab_create();
    if (table->dynstr == nullptr) return false;
  }
  const char *name = h->root.root.string;
  // The string table gets the name without its version: "foo@@V1" is stored as "foo". That
  // shortened string is a temporary which dies at the end of the branch, unlike the entry's own
  // name, hence the different last argument.
  const char *at = strchr(name, '@');
  uint32_t index;
  if (at != nullptr) {
    std::string plain(name, at - name);
    index = zem_elf_strtab_insert(table->dynstr, plain.c_str(), true);
  } else {
    index = zem_elf_strtab_insert(table->dynstr, name, false);
  }
  if (index == static_cast<uint32_t>(-1)) return false;
  h->dynstr_offset = index;
  return true;
}

// Without `force` only the PLT entry is given up; with it the symbol also leaves the dynamic
// symbol table. A symbol of type ZEM_STT_VOK_IFUNC keeps its PLT state in both cases.
void _zem_elf_localize_symbol(zem_link_params *params, zem_elf_link_symbol *h, bool force) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (h->elf_type != ZEM_STT_VOK_IFUNC) {
    h->needs_plt = 0;
    h->plt_entry = table != nullptr ? table->initial_plt_offset : -1;
  }
  if (!force) return;
  h->made_local = 1;
  // Gives back the string reference taken when the symbol was entered. dynsym_count is not
  // lowered, so the index is not reused here, and dynstr_offset keeps an old value that means
  // nothing while the index is -1.
  if (h->dynsym_index != -1) {
    h->dynsym_index = -1;
    if (table != nullptr && table->dynstr != nullptr)
      zem_elf_strtab_unref(table->dynstr, h->dynstr_offset);
  }
}

void _zem_elf_copy_indirect_symbol(zem_link_params *params, zem_elf_link_symbol *target,
                                   zem_elf_link_symbol *indirect) {
  // The reference flags are only ever added to, so what either symbol had seen is kept. References
  // from shared objects are not passed to a target whose version is hidden.
  if (target->version_state != ZEM_ELF_VERSION_HIDDEN)
    target->referenced_by_shared |= indirect->referenced_by_shared;
  target->referenced_by_object |= indirect->referenced_by_object;
  target->strong_ref_by_object |= indirect->strong_ref_by_object;
  target->non_got_reference |= indirect->non_got_reference;
  target->needs_plt |= indirect->needs_plt;
  target->address_compared |= indirect->address_compared;
  // For any other kind of entry only the flags are merged: it lives on as a symbol with its own
  // counts and index.
  if (indirect->root.type != ZEM_LINK_INDIRECT) return;

  zem_elf_link_table *table = zem_elf_table(params);
  const int32_t got_initial = table != nullptr ? table->initial_got_count : -1;
  const int32_t plt_initial = table != nullptr ? table->initial_plt_count : -1;
  // With an initial count of 0, a target at 2 and an indirect entry at 3 give 5 and 0. With an
  // initial count of -1, a target still at -1 is first raised to 0, so that adding 1 gives 1 and
  // not 0.
  if (indirect->got_entry > got_initial) {
    if (target->got_entry < 0) target->got_entry = 0;
    target->got_entry += indirect->got_entry;
    indirect->got_entry = got_initial;
  }
  if (indirect->plt_entry > plt_initial) {
    if (target->plt_entry < 0) target->plt_entry = 0;
    target->plt_entry += indirect->plt_entry;
    indirect->plt_entry = plt_initial;
  }
  _zem_elf_move_dynamic_index(params, target, indirect);
}

void _zem_elf_move_dynamic_index(zem_link_params *params, zem_elf_link_symbol *target,
                                 zem_elf_link_symbol *indirect) {
  if (indirect->dynsym_index == -1) return;
  zem_elf_link_table *table = zem_elf_table(params);
  // The target takes over the indirect entry's index and name, so its own name loses a reference.
  // The indirect entry's reference moves along with the offset and needs no change in the count.
  if (target->dynsym_index != -1 && table != nullptr && table->dynstr != nullptr)
    zem_elf_strtab_unref(table->dynstr, target->dynstr_offset);
  target->dynsym_index = indirect->dynsym_index;
  target->dynstr_offset = indirect->dynstr_offset;
  indirect->dynsym_index = -1;
  indirect->dynstr_offset = 0;
  // The table was told of the indirect entry when the index was assigned; it must now learn that
  // the target holds it.
  if (table != nullptr) elf_note_dynamic_symbol(table, target);
}

void elf_merge_visibility(const zem_target_record *target, zem_elf_link_symbol *h,
                          const zem_elf_raw_symbol *symbol, uint32_t section_flags,
                          bool definition, bool dynamic) {
  const zem_elf_target_hooks *hooks = hooks_of_target(target);
  // The hook runs before the merge, so it still sees the old visibility in `h`.
  if (hooks != nullptr && hooks->merge_visibility_hook != nullptr)
    zem_elf_hook<zem_elf_merge_visibility_fn>(hooks->merge_visibility_hook)(h, symbol, definition,
                                                                           dynamic);
  const uint8_t new_vis = zem_elf_visibility(symbol->st_other);
  if (!dynamic) {
    // Default (0) minus one wraps to the largest value, so the smaller of
    // the shifted values is the more constraining visibility.
    const uint8_t old_vis = zem_elf_visibility(h->st_other);
    // Protected (3) met by hidden (2) compares 1 with 2 and becomes hidden; a default newcomer
    // compares as 255 and changes nothing. The mask keeps the other bits of st_other.
    if (static_cast<uint8_t>(new_vis - 1) < static_cast<uint8_t>(old_vis - 1))
      h->st_other = static_cast<uint8_t>((h->st_other & ~3u) | new_vis);
  } else if (definition && new_vis != ZEM_STV_DEFAULT && (section_flags & ZEM_SEC_READONLY) == 0) {
    h->protected_in_writable = 1;
  }
  if (dynamic && definition && new_vis == ZEM_STV_PROTECTED) h->protected_shared_definition = 1;
}

// Arguments in the order of the `copy_symbol_type` slot: from, then to.
void _zem_elf_copy_symbol_type(zem_file *file, zem_link_hash_entry *source,
                               zem_link_hash_entry *destination) {
  zem_elf_link_symbol *to = zem_elf_sym(destination);
  const zem_elf_link_symbol *from = zem_elf_sym(source);
  to->elf_type = from->elf_type;
  to->backend_byte = from->backend_byte;
  // Only st_other matters to the merge, so a blank symbol carries it. Passing a non-dynamic
  // definition selects the branch that merges visibility, which means the destination can become
  // more constrained but never less.
  zem_elf_raw_symbol as_symbol{};
  as_symbol.st_other = from->st_other;
  elf_merge_visibility(file != nullptr ? file->target : nullptr, to, &as_symbol, 0, true, false);
}

bool elf_binds_symbolically(const zem_elf_link_symbol *h, const zem_link_params *params) {
  // A unique symbol is exempt even when everything else binds symbolically. Otherwise, with
  // params->dynamic set, only exported symbols stay open to preemption.
  if (h->unique_binding) return false;
  return params->symbolic || (params->dynamic && !h->exported);
}

namespace {
// A common symbol that the linker turned into a definition in the output.
bool is_allocated_common(const zem_elf_link_symbol *h) {
  return h->root.type == ZEM_LINK_DEFINED && !h->defined_by_object && !h->defined_by_shared;
}

bool function_type_of_dynamic_owner(zem_link_params *params, unsigned type) {
  zem_elf_link_table *table = zem_elf_table(params);
  const zem_file *owner = table != nullptr ? table->dynamic_owner : nullptr;
  // Whether a type is a function depends on the target's hook, so some file must supply the
  // target; the output stands in when there is no dynamic owner.
  if (owner == nullptr) owner = params->output;
  return zem_elf_call_is_function_type(owner, type);
}
}  // namespace

// Tells whether a reference has to be resolved by the dynamic linker. A symbol with no dynamic
// index, or one made local, cannot be.
bool _zem_elf_symbol_is_dynamic(zem_elf_link_symbol *h, zem_link_params *params,
                                bool protected_functions_dynamic) {
  if (h == nullptr) return false;
  h = zem_elf_follow_links(h);
  if (h->dynsym_index == -1 || h->made_local) return false;
  // Definitions in an executable or PIE cannot be preempted, nor can those bound symbolically.
  bool stays_local = params->output_kind == ZEM_OUTPUT_EXECUTABLE ||
                     params->output_kind == ZEM_OUTPUT_PIE || elf_binds_symbolically(h, params);
  switch (zem_elf_visibility(h->st_other)) {
    case ZEM_STV_INTERNAL:
    case ZEM_STV_HIDDEN:
      return false;
    case ZEM_STV_PROTECTED:
      if (!zem_is_elf_link_table(params->hash)) return false;
      // A protected function can still count as dynamic if the caller asks for it; protected data
      // always stays local.
      if (!(protected_functions_dynamic && function_type_of_dynamic_owner(params, h->elf_type)))
        stays_local = true;
      break;
    default:
      break;
  }
  // stays_local matters only for a symbol the output itself defines. A default function defined in
  // a PIE gives false, while one found only in a shared library gives true.
  if (h->defined_by_object || is_allocated_common(h)) return !stays_local;
  return true;
}

// Not the exact opposite of _zem_elf_symbol_is_dynamic: an undefined default symbol without a
// dynamic index is false in both. Indirect entries are not followed here, so pass the final
// symbol.
bool _zem_elf_symbol_binds_locally(zem_elf_link_symbol *h, zem_link_params *params,
                                   bool protected_result) {
  if (h == nullptr) return true;
  const uint8_t visibility = zem_elf_visibility(h->st_other);
  if (visibility == ZEM_STV_HIDDEN || visibility == ZEM_STV_INTERNAL) return true;
  // This must come before the index test, or an undefined symbol without an index would pass for a
  // local one.
  if (!is_allocated_common(h) && !h->defined_by_object) return false;
  if (h->made_local || h->dynsym_index == -1) return true;
  if (params->output_kind == ZEM_OUTPUT_EXECUTABLE || params->output_kind == ZEM_OUTPUT_PIE)
    return true;
  if (elf_binds_symbolically(h, params)) return true;
  // What remains is a definition in an output that is neither executable nor PIE: default
  // visibility can be preempted, and only protected goes on.
  if (visibility == ZEM_STV_DEFAULT) return false;
  if (!zem_is_elf_link_table(params->hash)) return true;
  // The extern-protected-data setting is never given: protected data binds
  // locally, protected functions give the caller's answer.
  return function_type_of_dynamic_owner(params, h->elf_type) ? protected_result : true;
}

bool _zem_elf_same_target(const zem_target_record *a, const zem_target_record *b) { return a == b; }

bool _zem_elf_is_common_definition(const zem_elf_raw_symbol *symbol) {
  return symbol->st_shndx == ZEM_SHN_COMMON;
}

uint32_t _zem_elf_common_section_index(zem_section_record *) { return ZEM_SHN_COMMON; }

zem_section_record *_zem_elf_common_section(zem_section_record *) { return &zem_com_section; }

uint32_t _zem_elf_got_entry_size(zem_file *) { return 4; }

bool _zem_elf_note_as_needed(zem_file *file, zem_link_params *params, int event) {
  // With no callback to tell, the notice counts as delivered.
  if (params->callbacks == nullptr || params->callbacks->on_notice == nullptr) return true;
  return params->callbacks->on_notice(params, nullptr, nullptr, file, nullptr,
                                      static_cast<uint32_t>(event), 0);
}

bool _zem_elf_compatible_targets(const zem_target_record *a, const zem_target_record *b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->flavour != b->flavour) return false;
  const zem_elf_target_hooks *ha = hooks_of_target(a);
  const zem_elf_target_hooks *hb = hooks_of_target(b);
  // Distinct records are compatible if their hooks name the same architecture and share the same
  // inputs_compatible value. A record without hooks matches only itself.
  return ha != nullptr && hb != nullptr && ha->arch == hb->arch &&
         ha->inputs_compatible == hb->inputs_compatible;
}

void zem_elf_call_merge_indirect(const zem_file *file, zem_link_params *params,
                                 zem_elf_link_symbol *target, zem_elf_link_symbol *indirect) {
  const zem_elf_target_hooks *hooks = file != nullptr ? hooks_of_target(file->target) : nullptr;
  // The hook replaces the default merge entirely, so it must itself move the counts and the
  // dynamic index if they are to move.
  if (hooks != nullptr && hooks->merge_indirect_symbol != nullptr)
    zem_elf_hook<zem_elf_merge_indirect_fn>(hooks->merge_indirect_symbol)(params, target, indirect);
  else
    _zem_elf_copy_indirect_symbol(params, target, indirect);
}

void zem_elf_call_make_local(const zem_file *file, zem_link_params *params,
                             zem_elf_link_symbol *h, bool force) {
  const zem_elf_target_hooks *hooks = file != nullptr ? hooks_of_target(file->target) : nullptr;
  if (hooks != nullptr && hooks->make_symbol_local != nullptr)
    zem_elf_hook<zem_elf_make_local_fn>(hooks->make_symbol_local)(params, h, force);
  else
    _zem_elf_localize_symbol(params, h, force);
}

bool zem_elf_call_is_function_type(const zem_file *file, unsigned type) {
  const zem_elf_target_hooks *hooks = file != nullptr ? hooks_of_target(file->target) : nullptr;
  if (hooks != nullptr && hooks->is_function_type != nullptr) return hooks->is_function_type(type);
  return zem_elf_type_is_function(type);
}

// Recognised by its address alone: it is neither null nor an entry of any table, and its contents
// are all zero.
zem_link_hash_entry *zem_elf_probe_error_marker() {
  static zem_link_hash_entry marker{};
  return &marker;
}

// The casts between base and ELF records, such as in _zem_elf_new_link_symbol, need the base at
// offset 0; a field placed before `root` would break them.
static_assert(offsetof(zem_elf_link_table, root) == 0);
static_assert(offsetof(zem_elf_link_symbol, root) == 0);
