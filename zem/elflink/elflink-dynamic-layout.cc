// Sizing the dynamic sections before layout: the generic `.dynamic`
// entries in their fixed order, the backend's sizing between them, the
// stack flags of the output, and the version sections' layout steps.
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/elf/elf-write.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink-versions.h"
#include "zem/elflink/elflink.h"

namespace {

// Decides which entries `.dynamic` will hold while their addresses are still unknown, so many are
// appended with the value 0 just to reserve their place. The main routine picks the stack flags,
// appends the leading tags, lets the backend size its sections, and then adds the version and flag
// entries; a failing step ends it with false. Strings go into the table's `dynstr`, and the steps
// also share the link parameters, whose flag words may change on the way. The routines at the end
// are separate helpers for thread-local alignment, copy relocations and section groups.
constexpr const char *kSource = "elflink-dynamic-layout.cc";
// A backend with this property bit treats an input that has no stack note as one that needs an
// executable stack.
constexpr uint32_t kExecutableStackDefault = 1u << 24;
constexpr uint32_t kShtPreinitArray = 16;
constexpr uint32_t kStackReadWrite = 6;
constexpr uint32_t kStackExecute = 1;
// No option sets the extern-protected-data mode: it stays undecided, and the
// backend says whether protected data may be copied.
constexpr int kExternProtectedData = -1;

bool is_program(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_EXECUTABLE || params->output_kind == ZEM_OUTPUT_PIE;
}

zem_file *next_input(const zem_file *input) {
  return static_cast<zem_file *>(input->link_next_or_table);
}

// Adds a string to `dynstr` and appends it as the value of `tag`.
bool append_string_tag(zem_link_params *params, zem_elf_link_table *table, uint32_t tag,
                       const char *text, uint32_t *index = nullptr) {
  // The entry's value is the index that the string table returns, not a pointer to the text; an
  // index of all ones means that the insertion failed.
  const uint32_t i = zem_elf_strtab_insert(table->dynstr, text, true);
  if (i == static_cast<uint32_t>(-1)) return false;
  if (index != nullptr) *index = i;
  return _zem_elf_append_dynamic_tag(params, tag, i);
}

// The PT_GNU_STACK-like flags of the output: asked for on the command line,
// or decided by the inputs' stack notes.
void choose_stack_flags(zem_file *output, zem_link_params *params,
                        const zem_elf_target_hooks *hooks) {
  // The flags are written straight into the output's ELF data. `execstack` is tested first and
  // wins if both options are set: it gives 6 | 1 = 7, `noexecstack` gives 6.
  uint32_t &flags = zem_elf_data(output)->output->stack_flags;
  if (params->execstack) {
    flags = kStackReadWrite | kStackExecute;
    return;
  }
  if (params->noexecstack) {
    flags = kStackReadWrite;
    return;
  }
  zem_section_record *note = nullptr;
  bool execute = false;
  // One input that asks for execution is enough for the whole output. Shared libraries,
  // executables, plugin files and the linker's own files have no say.
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input)) {
    if ((input->file_flags &
         (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC | ZEM_F_LINKER_CREATED | ZEM_F_PLUGIN)) != 0)
      continue;
    if (zem_section_record *s = zem_find_section(input, ".note.VOK-stack")) {
      note = s;
      if ((s->flags & ZEM_SEC_CODE) != 0) execute = true;
    } else if ((hooks->property_bits & kExecutableStackDefault) != 0) {
      execute = true;
    }
  }
  const uint32_t value = kStackReadWrite | (execute ? kStackExecute : 0);
  // When no input has a note, the flags stay as they were unless a stack size was given, even if
  // the backend's default set `execute`.
  if (note != nullptr) {
    flags = value;
    // A relocatable output passes the request on to the next link by marking its own note section
    // as code.
    if (params->output_kind == ZEM_OUTPUT_RELOCATABLE && execute &&
        note->output_section != nullptr && !zem_is_abs_section(note->output_section))
      note->output_section->flags |= ZEM_SEC_CODE;
  } else if (params->stack_size > 0) {
    flags = value;
  }
}

// Which of the array output sections received input; a DSO may not have a
// `.preinit_array` of its own.
struct ArraySections {
  zem_section_record *preinit = nullptr;
  zem_section_record *init = nullptr;
  zem_section_record *fini = nullptr;
  bool preinit_used = false;
  bool init_used = false;
  bool fini_used = false;
};

// An output section counts as used when a non-empty input section is placed
// in it: an empty one is dropped from the output before layout and could
// not be named by `.dynamic`.
ArraySections find_array_sections(zem_file *output, zem_link_params *params) {
  ArraySections a;
  a.preinit = zem_find_section(output, ".preinit_array");
  a.init = zem_find_section(output, ".init_array");
  a.fini = zem_find_section(output, ".fini_array");
  if (a.preinit == nullptr && a.init == nullptr && a.fini == nullptr) return a;
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input)) {
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      zem_section_record *out = s->output_section;
      // `out` is not null past this line, so an array section that the output lacks, whose pointer
      // is null, cannot match below.
      if (out == nullptr || s->size == 0 || (s->flags & ZEM_SEC_EXCLUDE) != 0) continue;
      if (out == a.preinit) a.preinit_used = true;
      if (out == a.init) a.init_used = true;
      if (out == a.fini) a.fini_used = true;
    }
  }
  return a;
}

// A DSO with `.preinit_array` input: every such input is named.
bool reject_preinit_in_dso(zem_link_params *params) {
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input)) {
    if (!zem_elf_is_elf_handle(input)) continue;
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      // The section type decides here, not the name, and the first match ends the scan, so an
      // input is named once however many such sections it has.
      const zem_elf_section_extra *x = zem_elf_section_data(s);
      if (x != nullptr && x->header.sh_type == kShtPreinitArray) {
        _zem_emit_message(zem_translate("%B: .preinit_array section is not allowed in DSO"), input);
        break;
      }
    }
  }
  zem_set_error(ZEM_ERR_NONREPRESENTABLE_SECTION);
  return false;
}

bool function_referenced(zem_elf_link_table *table, const char *name) {
  if (name == nullptr) return false;
  // The lookup does not create the entry, so asking leaves the table unchanged. A function that
  // only shared libraries define or reference does not count, and the output gets no DT_INIT or
  // DT_FINI for it.
  zem_link_hash_entry *entry = zem_link_hash_lookup(&table->root, name, false, false, true);
  if (entry == nullptr) return false;
  const zem_elf_link_symbol *h = zem_elf_sym(entry);
  return h->referenced_by_object || h->defined_by_object;
}

bool walk_symbols(zem_elf_link_table *table, zem_link_params *params,
                  bool (*callback)(zem_link_hash_entry *, void *)) {
  // A callback reports an error through `failed`, which is why the result is read from the state
  // and not from the walk.
  elf_symbol_walk_state state{params, false};
  zem_link_hash_walk(&table->root, callback, &state);
  return !state.failed;
}

// The `.dynamic` entries that only the dynamic sections' own content
// decides, appended before the backend sizes its sections.
bool append_leading_tags(zem_file *output, const char *soname, const char *run_path,
                         const char *filter, const char *audit, const char *depaudit,
                         const char *const *auxiliary_filters, zem_link_params *params,
                         zem_elf_link_table *table, uint32_t *soname_index) {
  // The soname's string index is handed back because the version definitions need it later.
  if (soname != nullptr && !append_string_tag(params, table, DT_SONAME, soname, soname_index))
    return false;
  if (params->symbolic) {
    if (!_zem_elf_append_dynamic_tag(params, DT_SYMBOLIC, 0)) return false;
    // The bit is also recorded in the flag word, so that append_flag_tags can repeat it in
    // DT_FLAGS when the new tags are in use.
    params->dt_flags |= DF_SYMBOLIC;
  }
  if (run_path != nullptr &&
      !append_string_tag(params, table, params->new_dtags ? DT_RUNPATH : DT_RPATH, run_path))
    return false;
  if (filter != nullptr && !append_string_tag(params, table, DT_FILTER, filter)) return false;
  if (auxiliary_filters != nullptr)
    for (const char *const *p = auxiliary_filters; *p != nullptr; ++p)
      if (!append_string_tag(params, table, DT_AUXILIARY, *p)) return false;
  if (audit != nullptr && !append_string_tag(params, table, DT_AUDIT, audit)) return false;
  if (depaudit != nullptr && !append_string_tag(params, table, DT_DEPAUDIT, depaudit)) return false;

  // The order of these passes matters: exporting can add dynamic symbols, so it runs before the
  // versions are settled, and each symbol is prepared only after that.
  if ((params->export_dynamic || (is_program(params) && params->dynamic)) &&
      !walk_symbols(table, params, elf_export_symbol))
    return false;
  if (!elf_settle_symbol_versions(output, params)) return false;
  if (!walk_symbols(table, params, elf_prepare_dynamic_symbol)) return false;

  if (function_referenced(table, params->init_function) &&
      !_zem_elf_append_dynamic_tag(params, DT_INIT, 0))
    return false;
  if (function_referenced(table, params->fini_function) &&
      !_zem_elf_append_dynamic_tag(params, DT_FINI, 0))
    return false;

  const ArraySections arrays = find_array_sections(output, params);
  // Only programs may carry this array, so for any other output its use ends the sizing with an
  // error before a tag is appended.
  if (arrays.preinit_used) {
    if (!is_program(params)) return reject_preinit_in_dso(params);
    if (!_zem_elf_append_dynamic_tag(params, DT_PREINIT_ARRAY, 0) ||
        !_zem_elf_append_dynamic_tag(params, DT_PREINIT_ARRAYSZ, 0))
      return false;
  }
  if (arrays.init_used && (!_zem_elf_append_dynamic_tag(params, DT_INIT_ARRAY, 0) ||
                           !_zem_elf_append_dynamic_tag(params, DT_INIT_ARRAYSZ, 0)))
    return false;
  if (arrays.fini_used && (!_zem_elf_append_dynamic_tag(params, DT_FINI_ARRAY, 0) ||
                           !_zem_elf_append_dynamic_tag(params, DT_FINI_ARRAYSZ, 0)))
    return false;

  // When `.dynstr` is missing or was discarded, which shows as an absolute output section, the
  // hash, string and symbol table tags are left out, and this is not an error.
  zem_section_record *dynstr = zem_find_linker_created_section(table->dynamic_owner, ".dynstr");
  if (dynstr == nullptr ||
      (dynstr->output_section != nullptr && zem_is_abs_section(dynstr->output_section)))
    return true;
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  return (!params->emit_sysv_hash || _zem_elf_append_dynamic_tag(params, DT_HASH, 0)) &&
         (!params->emit_vok_hash || _zem_elf_append_dynamic_tag(params, DT_VOK_HASH, 0)) &&
         _zem_elf_append_dynamic_tag(params, DT_STRTAB, 0) &&
         _zem_elf_append_dynamic_tag(params, DT_SYMTAB, 0) &&
         _zem_elf_append_dynamic_tag(params, DT_STRSZ, zem_elf_strtab_length(table->dynstr)) &&
         _zem_elf_append_dynamic_tag(params, DT_SYMENT, layout->sym_size);
}

// DT_FLAGS (or its older single-purpose forms) and DT_FLAGS_1.
bool append_flag_tags(zem_link_params *params) {
  // Without the new tags, static TLS still needs DT_FLAGS, which then carries the whole word: 0x18
  // gives DT_FLAGS with 0x18, while 0x8 alone gives just DT_BIND_NOW. A lone 0x2 adds nothing
  // here, as DT_SYMBOLIC is already in place.
  const uint32_t flags = params->dt_flags;
  if (params->new_dtags) {
    if (flags != 0 && !_zem_elf_append_dynamic_tag(params, DT_FLAGS, flags)) return false;
  } else if ((flags & DF_STATIC_TLS) != 0) {
    if (!_zem_elf_append_dynamic_tag(params, DT_FLAGS, flags)) return false;
  } else if ((flags & DF_BIND_NOW) != 0) {
    if (!_zem_elf_append_dynamic_tag(params, DT_BIND_NOW, 0)) return false;
  }
  // The three bits cleared for a program concern loaded libraries. The test comes before the
  // clearing, so a program whose word was 0x8 still gets the entry, with the value 0.
  if (params->dt_flags_1 != 0) {
    if (is_program(params)) params->dt_flags_1 &= ~(DF_1_NODELETE | DF_1_INITFIRST | DF_1_NOOPEN);
    if (!_zem_elf_append_dynamic_tag(params, DT_FLAGS_1, params->dt_flags_1)) return false;
  }
  return true;
}

}  // namespace

bool zem_elf_lay_out_dynamic(zem_file *output, const char *soname, const char *run_path,
                             const char *filter, const char *audit, const char *depaudit,
                             const char *const *auxiliary_filters, zem_link_params *params,
                             zem_section_record **interp) {
  // Cleared first, so the caller sees null on each early return.
  if (interp != nullptr) *interp = nullptr;
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr || !zem_elf_is_elf_handle(output)) return true;
  table->initial_got_count = table->initial_got_offset;
  table->initial_plt_count = table->initial_plt_offset;
  if (params->output_kind == ZEM_OUTPUT_RELOCATABLE && !_zem_elf_size_group_sections(params))
    return false;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  // This hook runs ahead of the stack flags and the tags, so they see whatever it changes in the
  // parameters.
  if (hooks->pre_size_dynamic_hook != nullptr &&
      !zem_elf_hook<zem_elf_size_dynamic_fn>(hooks->pre_size_dynamic_hook)(output, params))
    return false;
  choose_stack_flags(output, params, hooks);

  zem_file *owner = table->dynamic_owner;
  // An owner alone is not enough: it can exist for GOT sections while `.dynamic` was never made.
  const bool made = owner != nullptr && table->dynamic_sections_made;
  uint32_t soname_index = 0;
  if (made) {
    zem_section_record *interpreter = zem_find_linker_created_section(owner, ".interp");
    if (interp != nullptr) *interp = interpreter;
    // A program with dynamic sections must have `.interp` unless the link was told to do without
    // an interpreter.
    ZEM_ASSERT(kSource, interpreter != nullptr || !is_program(params) || params->no_interpreter);
    if (!append_leading_tags(output, soname, run_path, filter, audit, depaudit, auxiliary_filters,
                             params, table, &soname_index))
      return false;
  }
  // Done for static links too, hence before the return for a link without an owner.
  if (!_zem_elf_maybe_strip_eh_frame_hdr(params)) return false;
  if (owner == nullptr) return true;
  // The backend sizes its sections after the symbols are prepared, and also when there is no
  // `.dynamic`.
  if (hooks->lay_out_dynamic_sections != nullptr &&
      !zem_elf_hook<zem_elf_size_dynamic_fn>(hooks->lay_out_dynamic_sections)(output, params))
    return false;
  // The remaining entries close a `.dynamic` that exists; a static link
  // with linker-made GOT sections has none to append to.
  if (!made) return true;
  // The flag tags wait until the backend has run, because it may still add bits to the flag words.
  // `soname_index` is 0 when no soname was given.
  return elf_lay_out_version_definitions(output, params, soname, soname_index) &&
         append_flag_tags(params) && elf_lay_out_version_references(output, params);
}

zem_section_record *_zem_elf_prepare_tls_section(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return nullptr;
  zem_section_record *first = output->first_section;
  while (first != nullptr && (first->flags & ZEM_SEC_THREAD_LOCAL) == 0) first = first->next;
  // Stored even when null, so the table does not keep an older section.
  table->tls_section = first;
  if (first == nullptr) return nullptr;
  uint32_t power = first->alignment_power;
  // The scan stops at the first section that is not thread-local, so the thread-local ones must be
  // adjacent. With powers 3 and 5 the first section gets 5, which aligns the whole block to 32
  // bytes.
  for (zem_section_record *s = first->next; s != nullptr && (s->flags & ZEM_SEC_THREAD_LOCAL) != 0;
       s = s->next)
    if (s->alignment_power > power) power = s->alignment_power;
  first->alignment_power = power;
  return first;
}

bool _zem_elf_settle_copy_reloc(zem_link_params *params, zem_elf_link_symbol *h,
                                zem_section_record *section) {
  zem_section_record *defining = h->root.def_section;
  // The symbol's own alignment is not recorded, so it is derived from its section's, lowered until
  // the value is a multiple of it. With power 5 and value 0x1008, the powers 5 and 4 leave a
  // remainder and 3 does not, so the copy is aligned to 8 bytes. A value of 0 keeps the section's
  // full alignment.
  uint32_t power = defining != nullptr ? defining->alignment_power : 0;
  while (power > 0 && (h->root.def_value & ((uint32_t{1} << power) - 1)) != 0) --power;
  if (power > section->alignment_power) section->alignment_power = power;
  const uint64_t step = uint64_t{1} << power;
  // Rounds the end of the section up in 64 bits, so the addition cannot wrap: size 0x14 with a
  // step of 8 gives 0x18, which becomes the symbol's offset.
  const uint64_t aligned = (uint64_t{section->size} + step - 1) & ~(step - 1);
  section->size = aligned > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(aligned);
  // The definition moves only now, because the alignment above had to come from the old section
  // and value.
  h->root.def_section = section;
  h->root.def_value = section->size;
  section->size += h->size;
  if (h->protected_in_writable) {
    const zem_file *owner = section->owner;
    const bool may_copy =
        owner != nullptr && zem_elf_is_elf_handle(owner) &&
        (zem_elf_hooks_of(owner)->property_bits & ZEM_ELF_PROP_PROTECTED_DATA_COPIED) != 0;
    // With the mode at -1 the backend's property bit alone decides. The message does not stop the
    // link here, as the function still returns true.
    if (kExternProtectedData == 0 || (kExternProtectedData < 0 && !may_copy))
      params->callbacks->on_error_message(
          zem_translate("%P: copy reloc against protected `%T' is dangerous\n"),
          h->root.root.string);
  }
  return true;
}

bool _zem_elf_size_group_sections(zem_link_params *params) {
  // The absolute section stands for discarded sections, whose members are to leave their groups
  // before a relocatable output is sized. Inputs that are not ELF are passed over.
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input))
    if (zem_elf_is_elf_handle(input) && !zem_elf_remove_from_groups(input, &zem_abs_section))
      return false;
  return true;
}
