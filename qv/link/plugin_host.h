// The plugin host: loads linker plugins, hands each the transfer vector of
// linker operations, offers them every input, answers their calls and runs
// their clean-up at exit. `plugin_load`, `plugin_add_option`,
// `plugin_load_all` and `plugin_cleanup` are declared with the other engine
// entry points (linkengine.h).
#pragma once

struct lang_input_node;

// Offers an opened input to the plugins. When one claims it, the real handle
// is closed (archive members stay open for the archive code), the
// statement's `claimed` flag is set and its file becomes the plugin's dummy.
void plugin_offer_file(lang_input_node *node);
// Runs every plugin's all-symbols-read hook: 0, or -1 when one failed.
int plugin_all_symbols_read();
// True once all symbols were read: no file is claimed any more.
bool plugin_claiming_closed();
// The name of the first plugin that reported an error, or "<no plugin>".
const char *plugin_error_plugin_name();
