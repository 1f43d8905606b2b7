// Placeholders for the link engine's entry points (see linkengine.h): weak
// definitions, each to be deleted when its real operation is written.
#include "qv/linkengine.h"

#include "qv/qvlang.h"
#include "qv/qvmsg.h"
#include "zem/file.h"

namespace {

// A step of the link itself that is not available yet: stop honestly.
[[noreturn]] void unavailable(int line) { msg_internal_error("qv/linkengine", line); }

}  // namespace

// Option effects that only record a request for later modules.
[[gnu::weak]] void plugin_load_all() {}
[[gnu::weak]] void plugin_cleanup() {}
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

// Steps of a real link.
[[gnu::weak]] void zem_link_fix_removed_section_symbols(zem_file *, zem_link_params *) {
  unavailable(__LINE__);
}
