// The plugin host: loading plugins, offering them inputs, the notice
// operation while they are active, and their clean-up. Plugins are called
// synchronously; `plugin_called` tells whose call is in progress.
#include "qv/link/plugin_host.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host.h"
#include "qv/link/linkengine.h"
#include "qv/link/plugin_state.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/hash.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/elflink/elflink.h"
#include "zem/formats/plugin.h"

// Runs linker plugins from loading to clean-up and lets them claim input files. Loading and
// options build a list; plugin_load_all then enters each plugin and installs the recognition hook
// and a notice wrapper. From then on inputs are offered in load order, and a claimed one is
// replaced by an in-memory dummy file. The wrapper records which symbols real files use and lets
// real definitions override those of dummies. The first plugin error is kept in shared state for
// later checks.
plugin_record *plugin_called;

namespace {

plugin_record *plugins;
plugin_record **plugins_tail = &plugins;
plugin_record *last_plugin;
// Null until a plugin is loaded; options go to the plugin added last.
plugin_option **last_option_tail;
const char *error_plugin;
bool no_more_claiming;
bool saved_notice_all;
const zem_link_report_ops *saved_callbacks;
zem_link_report_ops plugin_callbacks;

// Claim states of a file (`zem_file::plugin_claim`).
enum : unsigned { kClaimed = 1, kNotClaimed = 2 };

void note_error(plugin_record *plugin) {
  if (error_plugin == nullptr) error_plugin = plugin->file_name;
}

[[noreturn]] void dummy_failed() {
  msg_einfo(_("could not create dummy IR zem: %F%E\n"));
  msg_internal_error(kPluginSource, __LINE__);  // not reached: %F ends the run
}

// The dummy takes format and architecture from the file itself, or from the output when the file
// has the plugin target. In that case the output must already be open.
zem_file *make_dummy(zem_file *file) {
  const bool plugin_format = plugin_target_is_this_target(file->target);
  const zem_file *templ = plugin_format ? qv_link_params.output : file;
  if (templ == nullptr) dummy_failed();
  const std::string name = std::string(file->file_name) + " (symbol from plugin)";
  ++zem_reserved_ids_wanted;
  zem_file *dummy = zem_create_handle(name.c_str(), templ);
  --zem_reserved_ids_wanted;
  if (dummy == nullptr) dummy_failed();
  // ZEM_F_LINKER_CREATED makes plugin_claim_input pass over the dummy, which could otherwise be
  // offered to the plugins itself.
  dummy->file_flags |= ZEM_F_LINKER_CREATED | ZEM_F_PLUGIN;
  if (!zem_use_memory_for_output(dummy)) dummy_failed();
  if (!plugin_format) {
    if (!dummy->target->set_architecture(dummy, file->machine->architecture,
                                         file->machine->machine) ||
        !file->target->copy_file_private_data(file, dummy))
      dummy_failed();
  } else if (!dummy->target->set_architecture(dummy, templ->machine->architecture,
                                              templ->machine->machine)) {
    dummy_failed();
  }
  constexpr uint32_t kTextFlags = ZEM_SEC_CODE | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY |
                                  ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_KEEP | ZEM_SEC_EXCLUDE;
  if (zem_add_section_with_flags(dummy, ".text", kTextFlags) == nullptr) dummy_failed();
  return dummy;
}

// The copy lives in the handle's pool. %F ends the run on failure, so the memcpy has memory to
// write to.
char *plugin_strdup(zem_file *handle, const char *text) {
  const size_t length = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(zem_pool_alloc(handle, length));
  if (copy == nullptr)
    msg_einfo(_("%P%F: plugin_strdup failed to allocate memory: %s\n"),
              zem_error_text(zem_current_error()));
  std::memcpy(copy, text, length);
  return copy;
}

// Returns the dummy's target when a plugin claims the file, else null. The verdict is stored in
// the file, so asking again calls no plugin.
const zem_target_record *plugin_claim_input(zem_file *file) {
  if ((file->file_flags & ZEM_F_LINKER_CREATED) != 0) return nullptr;
  if (file->plugin_claim == kClaimed) return file->plugin_dummy->target;
  if (file->plugin_claim == kNotClaimed) return nullptr;

  // Made before the outcome is known, because the plugins receive it through the description's
  // handle. Each refusal below closes it unwritten.
  zem_file *dummy = make_dummy(file);
  auto *input = static_cast<plugin_input *>(zem_pool_zalloc(dummy, sizeof(plugin_input)));
  if (input == nullptr)
    msg_einfo(_("%P%F: plugin failed to allocate memory for input: %s\n"),
              zem_error_text(zem_current_error()));
  plugin_input_file description{};
  if (!plugin_target_fill_file_description(file, &description)) {
    // No verdict is stored on this path, so a later call tries again.
    zem_close_handle_unwritten(dummy);
    return nullptr;
  }
  // The cache may close and reuse its descriptor: the plugins get their own.
  const int fd = dup(description.fd);
  if (fd < 0) {
    zem_close_handle_unwritten(dummy);
    return nullptr;
  }
  input->dummy = dummy;
  input->fd = fd;
  input->offset = description.offset;
  input->filesize = description.filesize;
  input->name = plugin_strdup(dummy, description.name);
  description.name = input->name;
  description.fd = fd;
  description.handle = input;

  int claimed = 0;
  for (plugin_record *plugin = plugins; plugin != nullptr && !claimed; plugin = plugin->next) {
    if (plugin->claim_file == nullptr) continue;
    // The plugins share one descriptor, so each must start reading where the one before it
    // started. A position of -1 means that it cannot seek, and nothing is restored.
    const off_t position = lseek(fd, 0, SEEK_CUR);
    int status;
    {
      PluginCall call(plugin);
      status = plugin->claim_file(&description, &claimed);
    }
    if (!claimed && position >= 0) lseek(fd, position, SEEK_SET);
    if (status != PLUGIN_OK) note_error(plugin);
  }
  // error_plugin is shared state, so an error noted before this file was offered ends the run here
  // too.
  if (error_plugin != nullptr)
    msg_einfo(_("%P%F: %s: plugin reported error claiming file\n"), error_plugin);
  // For files not of the plugin target the descriptor is given up at once, claimed or not. Setting
  // -1 prevents a second close below.
  if (input->fd != -1 && !plugin_target_is_this_target(file->target)) {
    close(input->fd);
    input->fd = -1;
  }
  if (!claimed) {
    file->plugin_claim = kNotClaimed;
    // `input` lies in the dummy's pool, so its descriptor is closed before the dummy goes.
    if (input->fd != -1) close(input->fd);
    zem_close_handle_unwritten(dummy);
    return nullptr;
  }
  file->plugin_claim = kClaimed;
  file->plugin_dummy = dummy;
  // Turns the dummy from an output in memory into an input that the link can read.
  if (!zem_reopen_memory_for_input(dummy)) dummy_failed();
  return dummy->target;
}

// ---- the notice operation while plugins are active ----

bool plugin_symbol_notice(zem_link_params *params, zem_link_hash_entry *entry,
                          zem_link_hash_entry *indirect, zem_file *file,
                          zem_section_record *section, uint32_t value, unsigned flags) {
  zem_link_hash_entry *h = entry;
  if (h != nullptr && h->type == ZEM_LINK_WARNING) h = h->link;
  if (h != nullptr && !plugin_is_dummy(file) &&
      (flags & (ZEM_SYM_WARNING | ZEM_SYM_CONSTRUCTOR)) == 0) {
    if (zem_is_ind_section(section) || (flags & ZEM_SYM_INDIRECT) != 0) {
      // A known symbol marks both sides; a name seen for the first time marks only `indirect`, if
      // that is new too.
      if (h->type != ZEM_LINK_NEW) {
        h->ref_outside_plugin = 1;
        if (indirect != nullptr) indirect->ref_outside_plugin = 1;
      } else if (indirect != nullptr && indirect->type == ZEM_LINK_NEW) {
        indirect->ref_outside_plugin = 1;
      }
    } else if (zem_is_und_section(section)) {
      if (zem_link_is_undefined(h) &&
          (h->undef_owner == nullptr || plugin_is_dummy(h->undef_owner)))
        h->undef_owner = file;
      h->ref_outside_plugin = 1;
    } else {
      if (zem_is_com_section(section) || (section->flags & ZEM_SEC_IS_COMMON) != 0)
        h->ref_outside_plugin = 1;
      zem_file *dummy = nullptr;
      if (zem_link_is_defined(h) && h->def_section != nullptr &&
          plugin_is_dummy(h->def_section->owner))
        dummy = h->def_section->owner;
      else if (h->type == ZEM_LINK_COMMON && plugin_is_dummy(h->common_info->section->owner))
        dummy = h->common_info->section->owner;
      // The real definition takes the place of the plugin's placeholder
      // without a multiple-definition error.
      if (dummy != nullptr) {
        h->type = ZEM_LINK_UNDEFWEAK;
        h->undef_owner = dummy;
      }
    }
  }
  // plugin_load_all forces notice_all on, so calls arrive that the link did not ask for. The saved
  // value and the notice table bring back the original filter.
  if (h == nullptr || saved_notice_all ||
      (params->notice_hash != nullptr &&
       zem_hash_lookup(params->notice_hash, h->root.string, false, false) != nullptr))
    return saved_callbacks->on_notice(params, entry, indirect, file, section, value, flags);
  return true;
}

}  // namespace

void plugin_load(const char *file_name) {
  void *module = host_dl_open(file_name);
  if (module == nullptr)
    msg_einfo(_("%P%F: %s: error loading plugin: %s\n"), file_name, host_dl_error());
  // Opening a library that is already loaded yields the same handle, so comparing handles finds
  // duplicates even under different paths.
  for (plugin_record *p = plugins; p != nullptr; p = p->next) {
    if (p->module == module) {
      msg_einfo(_("%P: %s: duplicated plugin\n"), file_name);
      host_dl_close(module);  // the extra reference of the second load
      return;
    }
  }
  auto *plugin = new plugin_record{};
  plugin->file_name = file_name;
  plugin->module = module;
  *plugins_tail = plugin;
  plugins_tail = &plugin->next;
  last_plugin = plugin;
  last_option_tail = &plugin->options;
}

int plugin_add_option(const char *text) {
  if (last_plugin == nullptr) {
    error_plugin = _("<no plugin>");
    return -1;
  }
  const char *bare = text;
  if (*bare == '-') ++bare;
  if (*bare == '-') ++bare;
  // `-pass-through=x` and `--pass-through=x` are accepted and dropped without reaching the plugin.
  if (std::strncmp(bare, "pass-through=", 13) == 0) return 0;
  auto *option = new plugin_option{nullptr, text};
  *last_option_tail = option;
  last_option_tail = &option->next;
  ++last_plugin->option_count;
  return 0;
}

void plugin_load_all() {
  if (plugins == nullptr) return;
  int most_options = 0;
  for (plugin_record *p = plugins; p != nullptr; p = p->next)
    most_options = std::max(most_options, p->option_count);
  // One table serves all plugins, so it is sized for the longest option list plus the terminator.
  // Lists of 2 and 5 options give 6 entries behind the fixed ones.
  std::vector<plugin_transfer_entry> vector(kPluginFixedEntries + most_options + 1);
  plugin_fill_fixed_entries(vector.data());
  for (plugin_record *plugin = plugins; plugin != nullptr; plugin = plugin->next) {
    void *entry = host_dl_symbol(plugin->module, "onload");
    if (entry == nullptr) entry = host_dl_symbol(plugin->module, "_onload");
    if (entry == nullptr)
      msg_einfo(_("%P%F: %s: error loading plugin: %s\n"), plugin->file_name, "");
    size_t i = kPluginFixedEntries;
    for (plugin_option *o = plugin->options; o != nullptr; o = o->next) {
      vector[i].tag = PLUGIN_TAG_OPTION;
      vector[i++].u.string = o->text;
    }
    // Ends the table behind this plugin's last option, hiding entries left by one with more.
    vector[i].tag = PLUGIN_TAG_NULL;
    vector[i].u.value = 0;
    int status;
    {
      PluginCall call(plugin);
      status = reinterpret_cast<plugin_onload_fn>(entry)(vector.data());
    }
    if (status != PLUGIN_OK)
      msg_einfo(_("%P%F: %s: plugin error: %d\n"), plugin->file_name, status);
  }
  saved_notice_all = qv_link_params.notice_all;
  // This may run only once with plugins loaded: a second run would save plugin_callbacks itself,
  // and the notice wrapper would then call itself without end.
  saved_callbacks = qv_link_params.callbacks;
  plugin_callbacks = *saved_callbacks;
  plugin_callbacks.on_notice = plugin_symbol_notice;
  qv_link_params.notice_all = 1;
  qv_link_params.plugins_active = 1;
  qv_link_params.callbacks = &plugin_callbacks;
  plugin_target_set_recognition_hook(plugin_claim_input);
}

void plugin_offer_file(lang_input_node *node) {
  zem_file *file = node->file;
  if (file == nullptr || plugin_claim_input(file) == nullptr) return;
  node->claimed = 1;
  node->file = file->plugin_dummy;
  // The dummy had to be fetched before this, as `file` is given up here. Archive members are left
  // open.
  if (file->containing_archive == nullptr) zem_close_handle(file);
}

int plugin_all_symbols_read() {
  // Set before the callbacks, so plugin_claiming_closed already answers true while they run.
  no_more_claiming = true;
  for (plugin_record *plugin = plugins; plugin != nullptr; plugin = plugin->next) {
    if (plugin->all_symbols_read == nullptr) continue;
    PluginCall call(plugin);
    // A failure does not keep the remaining plugins from being called. The result covers errors
    // noted before this pass too.
    if (plugin->all_symbols_read() != PLUGIN_OK) note_error(plugin);
  }
  return error_plugin != nullptr ? -1 : 0;
}

bool plugin_claiming_closed() { return no_more_claiming; }

const char *plugin_error_plugin_name() {
  return error_plugin != nullptr ? error_plugin : _("<no plugin>");
}

void plugin_cleanup() {
  for (plugin_record *plugin = plugins; plugin != nullptr; plugin = plugin->next) {
    if (plugin->cleanup == nullptr || plugin->cleanup_done) continue;
    // Set before the call, so a repeated or nested clean-up skips this plugin.
    plugin->cleanup_done = true;
    int status;
    {
      PluginCall call(plugin);
      status = plugin->cleanup();
    }
    if (status != PLUGIN_OK)
      msg_info(_("%P: %s: error in plugin cleanup: %d (ignored)\n"), plugin->file_name, status);
    // The library may go only after its code has returned. Plugins without a clean-up operation
    // stay loaded.
    host_dl_close(plugin->module);
    plugin->module = nullptr;
  }
}
