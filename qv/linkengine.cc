// Placeholders for the link engine's entry points (see linkengine.h). Each
// is a weak definition, so the module that owns the operation replaces it
// simply by defining it.
#include "qv/linkengine.h"

#include "qv/qvmsg.h"
#include "qv/qvlang.h"
#include "zem/file.h"

namespace {

// A step of the link itself that is not available yet: stop honestly.
[[noreturn]] void unavailable(int line) { msg_internal_error("qv/linkengine", line); }

}  // namespace

const zem_link_report_ops qv_link_report_ops = [] {
  zem_link_report_ops ops{};
  ops.on_error_message = msg_einfo;
  ops.on_info_message = msg_info;
  ops.on_map_message = msg_minfo;
  return ops;
}();

// Option effects that only record a request for later modules.
[[gnu::weak]] void name_set_add_traced(const char *) {}
[[gnu::weak]] void name_set_add_wrapped(const char *) {}
[[gnu::weak]] void name_set_add_ignored(zem_link_params *, const char *) {}
[[gnu::weak]] void read_retain_symbols_file(const char *) {}
[[gnu::weak]] void search_add_dir(const char *, bool) {}
[[gnu::weak]] void search_add_arch(const char *) {}
[[gnu::weak]] void search_set_output_arch(const char *, zem_arch_family) {}
[[gnu::weak]] zem_arch_family search_output_arch = ZEM_ARCH_UNKNOWN;
[[gnu::weak]] uint32_t search_output_machine = 0;
[[gnu::weak]] void plugin_load_all() {}
[[gnu::weak]] void plugin_cleanup() {}
[[gnu::weak]] void lang_add_undefined_request(const char *, bool) {}
[[gnu::weak]] void lang_add_required_symbol(const char *) {}
[[gnu::weak]] void lang_add_output_statement(const char *) {}
[[gnu::weak]] void lang_free_output_table() {}

// No plugin can be loaded yet: loading one fails as a missing library would.
[[gnu::weak]] void plugin_load(const char *file_name) {
  msg_einfo(_("%P%F: %s: error loading plugin: %s\n"), file_name, "");
}
[[gnu::weak]] int plugin_add_option(const char *) { return -1; }

// Page sizes live in the ELF backends' records; no target has one yet.
[[gnu::weak]] uint32_t zem_max_page_size_for_target(const char *) { return 0; }
[[gnu::weak]] uint32_t zem_common_page_size_for_target(const char *) { return 0; }
[[gnu::weak]] const zem_target_record *zem_set_max_page_size_for_target(const char *, uint32_t) {
  return nullptr;
}
[[gnu::weak]] const zem_target_record *zem_set_common_page_size_for_target(const char *,
                                                                           uint32_t) {
  return nullptr;
}

// Sections get group names from the ELF and COFF layers.
[[gnu::weak]] const char *qv_section_group_name(const zem_section_record *) { return nullptr; }

// Steps of a real link.
[[gnu::weak]] void search_open_command_file(const char *) { unavailable(__LINE__); }
[[gnu::weak]] void search_open_default_script(const char *) { unavailable(__LINE__); }
[[gnu::weak]] void cref_print_table(FILE *) { unavailable(__LINE__); }
[[gnu::weak]] void cref_check_nocrossrefs() { unavailable(__LINE__); }
// Until the link driver exists, a link only checks that its named input
// files can be opened (reporting those that cannot, as the driver will),
// then stops.
[[gnu::weak]] void lang_link_driver() {
  for (lang_input_node *node = lang_input_chain; node; node = node->next_input) {
    if (node->search_dirs || node->file) continue;
    if (zem_file *file = zem_open_read(node->file_name, node->target))
      zem_close_handle(file);
    else
      msg_einfo(_("%P: cannot find %s: %E\n"), node->sym_name);
  }
  unavailable(__LINE__);
}
[[gnu::weak]] const char *lang_output_target_name() { unavailable(__LINE__); }
[[gnu::weak]] void lang_strip_empty_output_sections() { unavailable(__LINE__); }
[[gnu::weak]] void lang_relaxation_loop(bool) { unavailable(__LINE__); }
[[gnu::weak]] void qv_write_output() { unavailable(__LINE__); }
[[gnu::weak]] void lang_print_map() { unavailable(__LINE__); }
[[gnu::weak]] void lang_report_memory_usage() { unavailable(__LINE__); }
[[gnu::weak]] void zem_link_fix_removed_section_symbols(zem_file *, zem_link_params *) {
  unavailable(__LINE__);
}
