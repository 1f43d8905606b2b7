// The emulation switchboard and the generic hooks.
#include "qv/link/qvemul.h"

#include <cstdlib>
#include <cstring>

#include "qv/link/linkengine.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang_builders.h"
#include "zem/core/linker_services.h"
#include "zem/core/zem.h"

namespace {
// Routes the emulation-specific steps of a link through `emul_current`, a table of function
// pointers that `emul_select` picks by name from the null-terminated `emul_list`. Each wrapper
// either calls its slot directly or tests it first and falls back to doing nothing or to null,
// false or 0. Selection must come first, because the wrappers use `emul_current` without a null
// test. The `emul_default_` functions offer generic behaviour that an emulation can put into its
// slots. The list defined here is empty but terminated, so the loops work before a real one is
// installed.
const qv_emulation *const kNoEmulations[] = {nullptr};
}  // namespace

const qv_emulation *const *emul_list = kNoEmulations;
const qv_emulation *emul_current = nullptr;

// An optional `kqv` prefix is dropped, so `kqvfoo` and `foo` select the same emulation and the
// error message shows the short form. When nothing matches, `emul_current` is left unchanged and
// the known names are listed before the closing %F message.
void emul_select(const char *name) {
  if (std::strncmp(name, "kqv", 3) == 0) name += 3;
  for (const qv_emulation *const *e = emul_list; *e; ++e) {
    if (std::strcmp((*e)->name, name) == 0) {
      emul_current = *e;
      return;
    }
  }
  msg_einfo(_("%P: unrecognised emulation mode: %s\n"), name);
  msg_einfo(_("Supported emulations: "));
  emul_list_emulations(stderr);
  msg_einfo("%F\n");
}

void emul_list_emulations(FILE *stream) {
  // A space goes before every name but the first, and no newline is written, so the caller has to
  // end the line.
  for (const qv_emulation *const *e = emul_list; *e; ++e)
    std::fprintf(stream, e == emul_list ? "%s" : " %s", (*e)->name);
}

void emul_list_options(FILE *stream) {
  bool any = false;
  for (const qv_emulation *const *e = emul_list; *e; ++e) {
    if ((*e)->print_option_help == nullptr) continue;
    std::fprintf(stream, "%s: \n", (*e)->name);
    (*e)->print_option_help(stream);
    any = true;
  }
  if (!any) std::fputs(_("  no emulation specific options.\n"), stream);
}

// Slots 0 and 9 are required; until an emulation fills them (its own
// issue) they are skipped rather than called through a null pointer.
void emul_init_before_options() {
  if (emul_current->init_before_options) emul_current->init_before_options();
}
// `*is_file` is cleared before the slot is tested, so the caller finds a defined value even when
// null is returned.
const char *emul_builtin_script(int *is_file) {
  *is_file = 0;
  return emul_current->builtin_script ? emul_current->builtin_script(is_file) : nullptr;
}

// This slot and those up to `emul_default_target_name` are called without a test, so every
// emulation has to fill them.
void emul_script_syslib_command(const char *library) {
  emul_current->script_syslib_command(library);
}
void emul_script_hll_command(const char *library) { emul_current->script_hll_command(library); }
void emul_after_command_line() { emul_current->after_command_line(); }
void emul_after_inputs_opened() { emul_current->after_inputs_opened(); }
void emul_after_layout() { emul_current->after_layout(); }
void emul_before_layout() { emul_current->before_layout(); }
void emul_final_checks() { emul_current->final_checks(); }
void emul_apply_output_arch() { emul_current->apply_output_arch(); }
const char *emul_default_target_name(int argc, char **argv) {
  return emul_current->default_target_name(argc, argv);
}

// This slot may be left empty, in which case the step is skipped.
void emul_make_output_sections() {
  if (emul_current->make_output_sections) emul_current->make_output_sections();
}
void emul_define_symbols() {
  if (emul_current->define_symbols) emul_current->define_symbols();
}
// False covers both an empty slot and an emulation that declined, and the caller cannot tell them
// apart.
bool emul_open_shared_library(const char *arch, search_dir_entry *dir, lang_input_node *node) {
  return emul_current->open_shared_library &&
         emul_current->open_shared_library(arch, dir, node);
}
lang_output_node *emul_place_orphan_section(zem_section_record *section, const char *name,
                                            int constraint) {
  if (!emul_current->place_orphan_section) return nullptr;
  return emul_current->place_orphan_section(section, name, constraint);
}
bool emul_preparse_arguments(int argc, char **argv) {
  return emul_current->preparse_arguments && emul_current->preparse_arguments(argc, argv);
}
void emul_extend_option_tables(int short_length, char **short_options, int long_count,
                               optscan_long_option **long_table, int two_dash_count,
                               optscan_long_option **two_dash_table) {
  if (emul_current->extend_option_tables)
    emul_current->extend_option_tables(short_length, short_options, long_count, long_table,
                                        two_dash_count, two_dash_table);
}
bool emul_handle_extra_option(int code) {
  return emul_current->handle_extra_option && emul_current->handle_extra_option(code);
}
bool emul_unknown_input_file(lang_input_node *node) {
  return emul_current->unknown_input_file && emul_current->unknown_input_file(node);
}
bool emul_known_input_file(lang_input_node *node) {
  return emul_current->known_input_file && emul_current->known_input_file(node);
}
int emul_search_library_candidates(const char *arch, lang_input_node *node) {
  if (!emul_current->search_library_candidates) return 0;
  return emul_current->search_library_candidates(arch, node);
}
void emul_print_map_extra(zem_file *output, zem_link_params *params, FILE *stream) {
  if (emul_current->print_map_extra) emul_current->print_map_extra(output, params, stream);
}

// The environment variable takes precedence over the emulation's own target; the arguments are
// ignored.
const char *emul_default_target_from_env(int, char **) {
  if (const char *from_env = std::getenv("VOKTARGET")) return from_env;
  return emul_current->target;
}

// Requests the entry symbol as undefined, so that the link looks for a definition. In a shared or
// relocatable output this happens only for an entry given on the command line.
void emul_default_after_command_line() {
  if (lang_entry_symbol == nullptr) return;
  unsigned kind = qv_link_params.output_kind;
  bool executable = kind == ZEM_OUTPUT_EXECUTABLE || kind == ZEM_OUTPUT_PIE;
  if (!executable && !lang_entry_from_command_line) return;
  if (lang_entry_from_command_line) {
    // An entry given as an address names no symbol.
    const char *end = nullptr;
    // An address is recognised by being consumed to its end: `0x1000` leaves nothing over and
    // makes no request, while `start` is not consumed and is requested as a symbol.
    zem_parse_address(lang_entry_symbol, &end, 0);
    if (end != lang_entry_symbol && *end == '\0') return;
  }
  lang_add_undefined_request(lang_entry_symbol, lang_entry_from_command_line);
}

void emul_default_after_inputs_opened() {}

void emul_default_after_layout() { lang_relaxation_loop(false); }

// A relocatable output keeps its empty sections.
void emul_default_before_layout() {
  if (qv_link_params.output_kind != ZEM_OUTPUT_RELOCATABLE) lang_strip_empty_output_sections();
}

void emul_default_final_checks() {
  if (qv_link_params.output_kind != ZEM_OUTPUT_RELOCATABLE)
    zem_link_fix_removed_section_symbols(qv_link_params.output, &qv_link_params);
}

// Needs `search_output_arch`, `search_output_machine` and the page sizes in `qv_settings` to be
// final, because they are applied to the output and its target here.
void emul_default_apply_output_arch() {
  zem_file *output = qv_link_params.output;
  output->target->set_architecture(output, search_output_arch, search_output_machine);
  const char *target = lang_output_target_name();
  zem_set_max_page_size_for_target(target, qv_settings.max_page_size);
  zem_set_common_page_size_for_target(target, qv_settings.common_page_size);
}

// The script command is accepted with a notice and has no other effect, so a script that contains
// it can still be used.
void emul_default_script_syslib_command(const char *) {
  msg_info(_("%S SYSLIB ignored\n"), nullptr);
}

void emul_default_script_hll_command(const char *) { msg_info(_("%S HLL ignored\n"), nullptr); }
