// Placeholders for the link engine's entry points (see linkengine.h): weak
// definitions, each to be deleted when its real operation is written.
#include "qv/link/linkengine.h"

#include "qv/msg/qvmsg.h"

// Option effects that only record a request for later modules.
[[gnu::weak]] void plugin_load_all() {}
[[gnu::weak]] void plugin_cleanup() {}

// No plugin can be loaded yet: loading one fails as a missing library would.
[[gnu::weak]] void plugin_load(const char *file_name) {
  msg_einfo(_("%P%F: %s: error loading plugin: %s\n"), file_name, "");
}
[[gnu::weak]] int plugin_add_option(const char *) { return -1; }

