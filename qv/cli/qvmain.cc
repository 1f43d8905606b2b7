// The program's entry: start-up, the link, and shut-down.
#include <clocale>
#include <cstdlib>
#include <cstring>

#include <libintl.h>

#include "platform/host.h"
#include "qv/cli/config_defaults.h"
#include "qv/cli/options.h"
#include "qv/cli/startup.h"
#include "qv/emul/emulations.h"
#include "qv/link/linkengine.h"
#include "qv/link/qvemul.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlang_builders.h"
#include "support/argv.h"
#include "support/checked_alloc.h"
#include "zem/core/zem.h"
#include "zem/targets/target_list.h"

namespace {

// Drives one link from start to exit. The entry routine sets up the library, sysroot and
// emulation, parses the options, reads the main script, then hands over to a final stage that
// links, writes, reports and exits. Control passes on through global records: option parsing and
// scripts fill them, later steps read them. The order matters, since the emulation must be
// selected before the parser asks it for extra options, and defaults must be in place before
// options can replace them.
constexpr const char *kDefaultTarget = "powerpc-unknown-eabivle";
constexpr const char *kDefaultEmulation = "elf32ppc";

// Fits the one-argument script service slot to the search call, which also takes an architecture
// code; a script gives just the name, so the code is passed as unknown.
void set_output_arch_from_script(const char *name) {
  search_set_output_arch(name, ZEM_ARCH_UNKNOWN);
}

// What script commands need of the file search and the link driver.
void connect_script_services() {
  // These slots are filled before the options are parsed, because a script can already be read at
  // that stage.
  script_service.open_command_file = search_open_command_file;
  script_service.add_search_dir = search_add_dir;
  script_service.set_output_arch = set_output_arch_from_script;
  script_service.add_undefined_request = lang_add_undefined_request;
  script_service.syslib_command = emul_script_syslib_command;
  script_service.hll_command = emul_script_hll_command;
}

void open_map_file() {
  const char *name = qv_settings.map_filename;
  if (name == nullptr) return;
  // The name "-" sends the map to standard output. With no name the stream is not opened here, and
  // run_link takes a null stream to mean that no map is wanted.
  qv_settings.map_file = std::strcmp(name, "-") == 0 ? stdout : std::fopen(name, "w");
  if (qv_settings.map_file == nullptr) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    msg_einfo(_("%P%F: cannot open map file %s: %E\n"), name);
  }
}

void set_output_file_flags() {
  zem_file *output = qv_link_params.output;
  if (qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE)
    output->file_flags &= ~ZEM_F_EXECUTABLE;
  else
    output->file_flags |= ZEM_F_EXECUTABLE;
  // Bit 0 turns compression on and the exact value 5 adds the ELF header form: 1 sets one flag, 5
  // sets both, and 4 sets none because its bit 0 is clear.
  if (qv_link_params.compress_debug & 1) {
    output->file_flags |= ZEM_F_COMPRESS;
    if (qv_link_params.compress_debug == 5) output->file_flags |= ZEM_F_COMPRESS_ELF_HEADER;
  }
}

[[noreturn]] void run_link() {
  lang_link_driver();
  set_output_file_flags();
  qv_write_output();
  if (qv_settings.map_file) lang_print_map();
  if (qv_run_options.cref) cref_print_table(qv_settings.map_file ? qv_settings.map_file : stdout);
  if (lang_nocrossrefs_lists) cref_check_nocrossrefs();
  if (qv_run_options.print_memory_usage) lang_report_memory_usage();

  // Tested after the map and cross-reference reports, so a failed link still prints them. The exit
  // clean-up then deletes the output, whose name is still set.
  if (!qv_settings.make_executable && !qv_force_make_executable) {
    if (qv_trace_files)
      msg_einfo(_("%P: link errors found, deleting executable `%s'\n"), qv_output_file_name);
    exitlist_exit(1);
  }
  // The handle is gone once the close has been tried, so a failure names the
  // output by its file name rather than through the handle.
  if (!zem_close_handle(qv_link_params.output))
    msg_einfo(_("%F%s: final close failed: %E\n"), qv_output_file_name);
  qv_link_params.output = nullptr;
  // Only now: the output's section names live in the output-section table,
  // and closing the output writes them.
  exp_free_defined_table();
  lang_free_output_table();

  if (qv_run_options.force_exe_suffix && qv_link_params.output_kind != ZEM_OUTPUT_RELOCATABLE)
    qv_force_exe_suffix_copy(qv_output_file_name);
  if (qv_settings.stats) qv_print_stats();
  // A null name tells link_exit_cleanup to keep the output. Clear it after the .exe copy, which
  // still needs the name, and before the exit, or a good output could be deleted.
  qv_output_file_name = nullptr;
  exitlist_exit(0);
}

}  // namespace

[[noreturn]] void qv_main(int argc, char **argv) {
  qv_start_time = static_cast<int64_t>(host_cpu_time_usec());
  std::setlocale(LC_CTYPE, "");
  bindtextdomain("qv", qv_install_locale_dir);
  textdomain("qv");
  // The library looks its own messages up in the domain "zem"; its catalogs
  // are installed beside the linker's.
  bindtextdomain("zem", qv_install_locale_dir);

  qv_program_name = argv[0];
  checked_alloc_set_program_name(qv_program_name);
  // Expanded before anything scans the arguments, so the sysroot and emulation searches see
  // options from response files too, and later tests of argc count the expanded list.
  argv_expand_response_files(&argc, &argv);

  zem_initialise();
  emul_install_list();
  qv_widen_open_file_cache();
  zem_set_message_program_name(qv_program_name);
  qv_install_library_handlers();
  // Registered long before the output is named; until then the null name keeps the clean-up from
  // deleting anything.
  exitlist_register(link_exit_cleanup);
  host_on_fatal_fault(link_fault_cleanup);

  qv_find_sysroot(argc, argv);
  if (!zem_select_default_target(kDefaultTarget)) {
    msg_einfo(_("%X%P: can't set ZEM default target to `%s': %E\n"), kDefaultTarget);
    exitlist_exit(1);
  }
  qv_set_config_defaults();
  qv_demangling = std::getenv("MURVEL_NO_DEMANGLE") == nullptr;
  search_add_arch("");

  // A -m argument beats the variable, and the variable beats the built-in default. A variable set
  // to an empty string still counts as set.
  const char *from_env = std::getenv("QVEMULATION");
  const char *qv_emulation_name =
      qv_choose_emulation_name(argc, argv, from_env ? from_env : kDefaultEmulation);
  emul_select(qv_emulation_name);
  qv_default_target = emul_default_target_name(argc, argv);
  qv_settings.max_page_size = zem_max_page_size_for_target(qv_default_target);
  qv_settings.common_page_size = zem_common_page_size_for_target(qv_default_target);

  lang_init_statements();
  exp_init_defined_table();
  connect_script_services();
  emul_init_before_options();

  qv_has_input_file = false;
  qv_parse_options(argc, argv);
  if (qv_settings.hash_table_size != 0)
    zem_hash_set_default_capacity(qv_settings.hash_table_size);
  plugin_load_all();
  emul_define_symbols();
  qv_read_main_script();
  if (qv_verbose) qv_print_script_in_use();
  if (qv_run_options.print_output_format) msg_info("%s\n", lang_output_target_name());
  // -o and the scripts' OUTPUT command name the output through the tree.
  qv_output_file_name = lang_output_file_name;
  lang_add_output_statement(qv_output_file_name);

  if (argc == 2 && qv_version_printed) exitlist_exit(0);
  // A version or output-format request is a complete run without inputs and exits with 0;
  // otherwise the lack of inputs is fatal.
  if (!qv_has_input_file) {
    if (qv_version_printed || qv_run_options.print_output_format) exitlist_exit(0);
    msg_einfo(_("%P%F: no input files\n"));
  }
  if (qv_trace_files) msg_info(_("%P: mode %s\n"), qv_emulation_name);
  emul_after_command_line();
  open_map_file();

  run_link();
}

int main(int argc, char **argv) { qv_main(argc, argv); }
