// The six PowerPC ELF emulations, made from one template: a table of what
// differs between them, one record per row whose slots call the shared
// hooks with that row's constants and state, and the small hooks of the
// template (start-up defaults, the step after the command line, the
// hand-over of the options record and the ppc476 padding fill).
#include "qv/emul/eelf32ppc.h"

#include <algorithm>

#include "qv/link/linkengine.h"
#include "qv/link/qvemul.h"
#include "qv/msg/config.h"
#include "qv/script/qvlang.h"
#include "zem/core/archures.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/target.h"

const ppc_emul_config ppc_emul_configs[kPpcEmulationCount] = {
    {"elf32ppc", "elf32-powerpc", false, ppc_script_source::embedded_texts, true},
    {"elf32ppclinux", "elf32-powerpc", false, ppc_script_source::hosted_texts, true},
    {"elf32ppcsim", "elf32-powerpc", false, ppc_script_source::script_files, false},
    {"elf32lppc", "elf32-powerpcle", true, ppc_script_source::embedded_texts, true},
    {"elf32lppclinux", "elf32-powerpcle", true, ppc_script_source::hosted_texts, true},
    {"elf32lppcsim", "elf32-powerpcle", true, ppc_script_source::script_files, false},
};

namespace {

ppc_emul_state states[kPpcEmulationCount];

// The hooks of emulation I: each slot passes the row's context on.
template <unsigned I>
struct Slots {
  static ppc_emul self() { return ppc_emul_context(I); }
  static void init_before_options() { ppc_emul_init_before_options(self()); }
  static void after_command_line() { ppc_emul_after_command_line(self()); }
  static void after_inputs_opened() { ppc_emul_after_inputs_opened(self()); }
  static void after_layout() { ppc_emul_after_layout(self()); }
  static void before_layout() { ppc_emul_before_layout(self()); }
  static const char *builtin_script(int *is_file) {
    return ppc_emul_builtin_script(self(), is_file);
  }
  static void final_checks() { ppc_emul_final_checks(self()); }
  static void make_output_sections() { ppc_emul_make_output_sections(self()); }
  static bool open_shared_library(const char *arch, search_dir_entry *dir, lang_input_node *node) {
    return ppc_emul_open_shared_library(self(), arch, dir, node);
  }
  static lang_output_node *place_orphan_section(zem_section_record *section, const char *name,
                                                int constraint) {
    return ppc_emul_place_orphan_section(self(), section, name, constraint);
  }
  static void extend_option_tables(int short_length, char **short_options, int long_count,
                                   optscan_long_option **long_table, int,
                                   optscan_long_option **) {
    ppc_emul_extend_option_tables(short_length, short_options, long_count, long_table);
  }
  static bool handle_option(int code) { return ppc_emul_handle_option(self(), code); }
  static bool known_input_file(lang_input_node *node) {
    return ppc_emul_known_input_file(self(), node);
  }

  static qv_emulation record() {
    qv_emulation e{};
    e.init_before_options = init_before_options;
    e.script_syslib_command = emul_default_script_syslib_command;
    e.script_hll_command = emul_default_script_hll_command;
    e.after_command_line = after_command_line;
    e.after_inputs_opened = after_inputs_opened;
    e.after_layout = after_layout;
    e.apply_output_arch = emul_default_apply_output_arch;
    e.default_target_name = emul_default_target_from_env;
    e.before_layout = before_layout;
    e.builtin_script = builtin_script;
    e.name = ppc_emul_configs[I].name;
    e.target = ppc_emul_configs[I].target;
    e.final_checks = final_checks;
    e.make_output_sections = make_output_sections;
    e.open_shared_library = open_shared_library;
    e.place_orphan_section = place_orphan_section;
    e.extend_option_tables = extend_option_tables;
    e.handle_extra_option = handle_option;
    e.print_option_help = ppc_emul_print_option_help;
    e.known_input_file = known_input_file;
    return e;
  }
};

struct PaddingWalk {
  ppc_emul *e;
  bool big_endian_output;
};

}  // namespace

const qv_emulation ppc_emul_records[kPpcEmulationCount] = {
    Slots<0>::record(), Slots<1>::record(), Slots<2>::record(),
    Slots<3>::record(), Slots<4>::record(), Slots<5>::record(),
};

ppc_emul ppc_emul_context(unsigned index) { return {ppc_emul_configs[index], states[index]}; }

void ppc_emul_reset_states() {
  for (ppc_emul_state &state : states) state = ppc_emul_state{};
}

void ppc_emul_init_before_options(ppc_emul) {
  search_set_output_arch("powerpc:common", ZEM_ARCH_POWERPC);
  // Every input named on the command line may be a shared object.
  lang_input_flags.dynamic = 1;
  qv_settings.has_shared = true;
  // Relro must be asked for (-z relro).
  qv_link_params.relro = 0;
  qv_link_params.scan_relocs_after_open = 0;
}

void ppc_emul_after_command_line(ppc_emul) {
  constexpr uint32_t kDf1Pie = 0x08000000;
  if (qv_link_params.output_kind == ZEM_OUTPUT_PIE) qv_link_params.dt_flags_1 |= kDf1Pie;
  // `-z max-page-size=0` (or an empty value) is accepted, but a maximum
  // page size of 0 would make DATA_SEGMENT_ALIGN double the address of the
  // data: it stands for the target's own page size.
  if (qv_settings.max_page_size == 0)
    qv_settings.max_page_size = zem_max_page_size_for_target(qv_default_target);
  emul_default_after_command_line();
}

void ppc_emul_make_output_sections(ppc_emul e) {
  ppc_link_options &options = e.state.options;
  if (options.emit_stub_syms < 0) {
    unsigned kind = qv_link_params.output_kind;
    options.emit_stub_syms =
        qv_link_params.emit_relocs || kind == ZEM_OUTPUT_PIE || kind == ZEM_OUTPUT_SHARED;
  }
  // The workaround's page size comes from the common page size, which
  // -z common-page-size may have made smaller than any real page: the
  // workaround never uses less than 4096.
  if (options.pagesize == 0)
    options.pagesize = static_cast<int32_t>(std::max<uint32_t>(qv_settings.common_page_size, 4096));
  ppc_elf_take_link_options(&qv_link_params, &options);
}

void ppc_emul_fill_code_padding(ppc_emul e, lang_node *statement, bool big_endian_output) {
  if (statement->kind != LANG_PADDING) return;
  auto *padding = static_cast<lang_padding_node *>(statement);
  if (padding->size == 0 || padding->output_section == nullptr ||
      (padding->output_section->flags & ZEM_SEC_CODE) == 0 ||
      (padding->fill != nullptr && padding->fill->size != 0))
    return;
  ppc_emul_fill &fill = big_endian_output ? e.state.big_fill : e.state.little_fill;
  padding->fill = reinterpret_cast<lang_fill *>(&fill);
}

void ppc_emul_final_checks(ppc_emul e) {
  if (e.state.options.ppc476_workaround) {
    const zem_file *output = qv_link_params.output;
    PaddingWalk walk{&e, output != nullptr &&
                              output->target->data_byte_order == ZEM_ENDIAN_BIG};
    lang_walk_statements(
        [](lang_node *statement, void *data) {
          auto *w = static_cast<PaddingWalk *>(data);
          ppc_emul_fill_code_padding(*w->e, statement, w->big_endian_output);
        },
        &walk);
  }
  emul_default_final_checks();
}

const char *ppc_emul_builtin_script(ppc_emul e, int *is_file) {
  ppc_script_kind kind = ppc_choose_script_kind(qv_link_params, qv_settings);
  if (e.config.scripts == ppc_script_source::script_files) {
    *is_file = 1;
    static std::string names[kPpcEmulationCount][kPpcScriptKindCount];
    std::string &name = names[&e.config - ppc_emul_configs][static_cast<unsigned>(kind)];
    if (name.empty()) name = std::string("qvscripts/") + e.config.name + ppc_script_suffix(kind);
    return name.c_str();
  }
  *is_file = 0;
  ppc_script_flavour flavour = e.config.scripts == ppc_script_source::hosted_texts
                                   ? ppc_script_flavour::hosted
                                   : ppc_script_flavour::embedded;
  return ppc_script_text(kind, flavour, e.config.little_endian);
}
