// The plugin host. Plugins are called synchronously; `called_plugin` tells
// whose call is in progress, and every operation of the transfer vector
// refuses to run outside such a call.
#include "qv/plugin_host.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host.h"
#include "qv/config.h"
#include "qv/linkdriver.h"
#include "qv/linkengine.h"
#include "qv/qvlang.h"
#include "qv/qvmsg.h"
#include "zem/elf.h"
#include "zem/elflink.h"
#include "zem/errors.h"
#include "zem/file.h"
#include "zem/format.h"
#include "zem/linker.h"
#include "zem/linker_services.h"
#include "zem/plugin.h"
#include "zem/section.h"
#include "zem/symbols.h"
#include "zem/target.h"

namespace {

// Runs the linker's plugins from loading to clean-up. plugin_load and plugin_add_option build a
// list of modules with their options; plugin_load_all then hands each module the transfer vector,
// through which it registers its hooks, and puts plugin_claim_input and plugin_symbol_notice in
// the link's path. An input that a plugin claims is replaced by a dummy file that carries the
// symbols given to add_symbols. From their all_symbols_read hooks the plugins can ask how those
// symbols were resolved and add further inputs. All of this shares the file-level variables below,
// so there is one set of plugins per process.
constexpr const char *kSource = "qv/plugin";

struct plugin_option {
  plugin_option *next;
  const char *text;
};

struct plugin_record {
  plugin_record *next;
  // Kept as the caller's pointer, not a copy: the string must stay valid as long as the record
  // does.
  const char *file_name;
  void *module;
  plugin_option *options;
  int option_count;
  plugin_claim_file_hook claim_file;
  plugin_all_symbols_read_hook all_symbols_read;
  plugin_cleanup_hook cleanup;
  // Set before the cleanup hook is called, so that a second pass over the list cannot call it
  // again.
  bool cleanup_done;
};

// One input offered to the plugins, kept in its dummy's memory.
struct plugin_input {
  zem_file *dummy;
  // Null until a read has filled the whole view. It points into the dummy's memory, so it lives
  // exactly as long as the dummy.
  void *view_address;
  int64_t view_size;
  int64_t view_offset;
  // The plugins' own descriptor, or -1 once it has been closed.
  int fd;
  int64_t offset;
  int64_t filesize;
  const char *name;
};

plugin_record *plugins;
// Points at the link to fill next: `plugins` itself while the list is empty, afterwards the `next`
// field of the last record. Appending this way keeps the plugins in load order, which is also the
// order of the calls.
plugin_record **plugins_tail = &plugins;
plugin_record *last_plugin;
// The same kind of tail for the options of last_plugin. It is null until a plugin is loaded, so
// plugin_add_option tests last_plugin before it uses this.
plugin_option **last_option_tail;
plugin_record *called_plugin;
const char *error_plugin;
bool no_more_claiming;
// The link's notice setting and callbacks from before the plugins took over; plugin_symbol_notice
// needs both to pass notices on.
bool saved_notice_all;
const zem_link_report_ops *saved_callbacks;
zem_link_report_ops plugin_callbacks;

// Claim states of a file (`zem_file::plugin_claim`).
enum : unsigned { kNotAsked = 0, kClaimed = 1, kNotClaimed = 2 };

// Marks the plugin whose code runs for the length of one call.
class CallInto {
 public:
  explicit CallInto(plugin_record *plugin) { called_plugin = plugin; }
  // Resets to null instead of restoring an earlier value, so one CallInto must not be opened
  // inside another: the outer call would lose its plugin when the inner one ends.
  ~CallInto() { called_plugin = nullptr; }
  CallInto(const CallInto &) = delete;
  CallInto &operator=(const CallInto &) = delete;
};

// Every operation of the transfer vector starts here.
#define REQUIRE_PLUGIN_CALL() \
  if (called_plugin == nullptr) msg_internal_error(kSource, __LINE__)

// Only the first failure is kept. The name serves for messages and also as the flag that some
// plugin has failed.
void note_error(plugin_record *plugin) {
  if (error_plugin == nullptr) error_plugin = plugin->file_name;
}

// The handle a plugin passes back is the plugin_input that plugin_claim_input gave it, so a cast
// is enough. No lookup checks it.
zem_file *dummy_of(const void *handle) { return static_cast<const plugin_input *>(handle)->dummy; }

bool is_plugin_dummy(const zem_file *file) {
  return file != nullptr && (file->file_flags & ZEM_F_PLUGIN) != 0;
}

char *copy_text(const char *text) { return lang_text_copy(text); }

// ---- the operations of the transfer vector ----

int register_claim_file(plugin_claim_file_hook hook) {
  REQUIRE_PLUGIN_CALL();
  called_plugin->claim_file = hook;
  return PLUGIN_OK;
}

int register_all_symbols_read(plugin_all_symbols_read_hook hook) {
  REQUIRE_PLUGIN_CALL();
  called_plugin->all_symbols_read = hook;
  return PLUGIN_OK;
}

int register_cleanup(plugin_cleanup_hook hook) {
  REQUIRE_PLUGIN_CALL();
  called_plugin->cleanup = hook;
  return PLUGIN_OK;
}

// The plugin's format goes through msg_vformat, so the linker's own directives work in it besides
// the standard ones. Information and warnings go to standard output, errors to standard error. A
// level other than information, warning or error is treated as fatal: its %F ends the program, and
// this call does not return.
int message(int level, const char *format, ...) {
  REQUIRE_PLUGIN_CALL();
  va_list args;
  va_start(args, format);
  if (level == PLUGIN_INFO) {
    msg_vformat(stdout, format, args, false);
    std::putchar('\n');
  } else if (level == PLUGIN_WARNING) {
    const std::string text = std::string("%P: warning: ") + format + "\n";
    msg_vformat(stdout, text.c_str(), args, true);
  } else {
    const std::string text =
        std::string(level == PLUGIN_ERROR ? "%P%X" : "%P%F") + ": error: " + format + "\n";
    // Standard output is flushed first so that earlier plugin messages appear before the error
    // when both streams lead to the same place.
    std::fflush(stdout);
    msg_vformat(stderr, text.c_str(), args, false);
    std::fflush(stderr);
  }
  va_end(args);
  return PLUGIN_OK;
}

int get_input_file(const void *handle, plugin_input_file *file) {
  REQUIRE_PLUGIN_CALL();
  const auto *input = static_cast<const plugin_input *>(handle);
  file->name = input->name;
  file->offset = input->offset;
  file->filesize = input->filesize;
  file->handle = const_cast<void *>(handle);
  return PLUGIN_OK;
}

// Calling this twice is harmless, because the first call leaves -1 behind. A view that was already
// read stays usable, but a new one can no longer be read.
int release_input_file(const void *handle) {
  REQUIRE_PLUGIN_CALL();
  auto *input = static_cast<plugin_input *>(const_cast<void *>(handle));
  if (input->fd != -1) {
    close(input->fd);
    input->fd = -1;
  }
  return PLUGIN_OK;
}

// Reads the input's bytes into the dummy's memory on the first call and returns the same buffer on
// later ones. The cached view is tested before the descriptor, so a plugin still gets it after the
// descriptor was closed.
int get_view(const void *handle, const void **view) {
  REQUIRE_PLUGIN_CALL();
  auto *input = static_cast<plugin_input *>(const_cast<void *>(handle));
  const int64_t size = input->filesize;
  // The size must survive a trip through 32 bits. For example, 0x140000000 comes back as
  // 0x40000000 and is refused; a negative size fails in the same way. %F ends the run here.
  if (size != static_cast<int64_t>(static_cast<uint32_t>(size)))
    msg_einfo(_("%P%F: unsupported input file size: %s (%ld bytes)\n"), input->name,
              static_cast<long>(size));
  if (input->view_address != nullptr && input->view_size == size &&
      input->view_offset == input->offset) {
    *view = input->view_address;
    return PLUGIN_OK;
  }
  input->view_size = size;
  input->view_offset = input->offset;
  // For an archive member the offset is where the member starts, so the read has to be positioned
  // there first.
  if (input->fd == -1 || lseek(input->fd, input->offset, SEEK_SET) < 0) return PLUGIN_ERR;
  // An empty file still asks for one byte, so that its view has a real address and is not taken
  // for a failure.
  auto *buffer = static_cast<char *>(zem_pool_alloc(input->dummy, size != 0 ? size : 1));
  if (buffer == nullptr) return PLUGIN_ERR;
  int64_t filled = 0;
  // read may return fewer bytes than asked for, so the loop goes on from `filled`; a call
  // interrupted by a signal is simply repeated.
  while (filled < size) {
    const ssize_t got = read(input->fd, buffer + filled, static_cast<size_t>(size - filled));
    if (got < 0 && errno == EINTR) continue;
    // A file that ends before the view is full gives no view at all: its
    // tail would be memory that was never written.
    if (got <= 0) return PLUGIN_ERR;
    filled += got;
  }
  // Stored only after the last byte has arrived. A failed attempt therefore leaves no address, and
  // the next call reads again.
  input->view_address = buffer;
  *view = buffer;
  return PLUGIN_OK;
}

// The link-once section of a COMDAT key in the dummy, made when missing.
zem_section_record *comdat_section(zem_file *dummy, const char *key) {
  const std::string name = std::string(".vok.linkonce.t.") + key;
  // Symbols with the same key share one section of the dummy, so the whole group is kept or
  // discarded together.
  if (zem_section_record *found = zem_find_section(dummy, name.c_str())) return found;
  constexpr uint32_t kFlags = ZEM_SEC_CODE | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY |
                              ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_KEEP | ZEM_SEC_EXCLUDE |
                              ZEM_SEC_LINK_ONCE | ZEM_SEC_LINK_DUPLICATES_DISCARD;
  // The name is copied because the local string ends with this function while the section goes on
  // using its name.
  return zem_add_section_with_flags(dummy, copy_text(name.c_str()), kFlags);
}

// ELF visibilities of the plugin visibilities 0..3.
constexpr uint8_t kElfVisibility[] = {ZEM_STV_DEFAULT, ZEM_STV_PROTECTED, ZEM_STV_INTERNAL,
                                      ZEM_STV_HIDDEN};

// Turns the plugin's records into the symbol table of the dummy, which is how the link sees the
// definitions and references in intermediate code. The table is installed only after every record
// has been converted, so an error on the way installs nothing.
int add_symbols(void *handle, int count, const plugin_symbol *records) {
  REQUIRE_PLUGIN_CALL();
  zem_file *dummy = dummy_of(handle);
  const bool elf = zem_elf_is_elf_handle(dummy);
  if (count < 0) return PLUGIN_ERR;
  // One slot more than `count` holds the closing null, and it keeps the array from being empty
  // when there are no symbols.
  auto **symbols = static_cast<zem_symbol_record **>(
      zem_pool_alloc_array(dummy, static_cast<uint64_t>(count) + 1, sizeof(zem_symbol_record *)));
  if (symbols == nullptr) return PLUGIN_ERR;
  for (int i = 0; i < count; ++i) {
    const plugin_symbol &record = records[i];
    zem_symbol_record *symbol = dummy->target->new_symbol(dummy);
    if (symbol == nullptr) return PLUGIN_ERR;
    // A versioned symbol is entered as name and version joined by "@": `foo` with version `V1`
    // becomes `foo@V1`. The text is copied, so the plugin may free its records afterwards.
    symbol->name = record.version != nullptr
                       ? copy_text((std::string(record.name) + "@" + record.version).c_str())
                       : copy_text(record.name);
    symbol->value = 0;
    switch (record.def) {
      case PLUGIN_SYM_DEF:
      case PLUGIN_SYM_WEAKDEF:
        symbol->flags =
            record.def == PLUGIN_SYM_WEAKDEF ? ZEM_SYM_WEAK | ZEM_SYM_GLOBAL : ZEM_SYM_GLOBAL;
        if (record.comdat_key != nullptr) {
          symbol->section = comdat_section(dummy, record.comdat_key);
          if (symbol->section == nullptr) return PLUGIN_ERR;
        } else {
          // make_dummy has already created this section, so the lookup finds it.
          symbol->section = zem_find_section(dummy, ".text");
        }
        break;
      case PLUGIN_SYM_UNDEF:
        symbol->flags = 0;
        symbol->section = &zem_und_section;
        break;
      case PLUGIN_SYM_WEAKUNDEF:
        symbol->flags = ZEM_SYM_WEAK;
        symbol->section = &zem_und_section;
        break;
      case PLUGIN_SYM_COMMON:
        symbol->flags = ZEM_SYM_GLOBAL;
        symbol->section = &zem_com_section;
        // A common symbol carries its size in the value field, since it has no address yet.
        symbol->value = static_cast<uint32_t>(record.size);
        if (elf) {
          auto *elf_symbol = reinterpret_cast<zem_elf_symbol *>(symbol);
          elf_symbol->raw.st_shndx = ZEM_SHN_COMMON;
          elf_symbol->raw.st_value = 1;
        }
        break;
      default:
        return PLUGIN_ERR;
    }
    if (elf) {
      // The casts to zem_elf_symbol are valid only for a symbol made by an ELF target, hence this
      // check before st_other is touched.
      if (symbol->owner == nullptr || !zem_elf_is_elf_handle(symbol->owner))
        msg_einfo(_("%P%F: %s: non-ELF symbol in ELF ZEM!\n"), symbol->name);
      // The value indexes kElfVisibility below; anything outside 0 to 3 would read past the table,
      // so %F ends the run first.
      if (record.visibility < 0 || record.visibility > 3)
        msg_einfo(_("%P%F: unknown ELF symbol visibility: %d!\n"), record.visibility);
      auto *elf_symbol = reinterpret_cast<zem_elf_symbol *>(symbol);
      // Only the low two bits hold the visibility; the other bits of st_other are kept. Plugin
      // visibility 1 becomes protected and 3 becomes hidden, so the numbers cannot be copied
      // straight across.
      elf_symbol->raw.st_other = static_cast<uint8_t>((elf_symbol->raw.st_other & ~3u) |
                                                      kElfVisibility[record.visibility]);
    }
    symbols[i] = symbol;
  }
  symbols[count] = nullptr;
  zem_install_symbol_table(dummy, symbols, static_cast<uint32_t>(count));
  return PLUGIN_OK;
}

// Whether a symbol defined in intermediate code can be seen from outside
// the output.
bool visible_from_outside(zem_link_hash_entry *h, const plugin_symbol &record) {
  const zem_link_params &params = qv_link_params;
  // The output of a relocatable link is linked again, and that later link may refer to any global
  // symbol.
  if (params.output_kind == ZEM_OUTPUT_RELOCATABLE) return true;
  if (params.export_dynamic || params.output_kind == ZEM_OUTPUT_SHARED) {
    // A version script that makes the symbol local outranks its visibility, so it is asked first.
    if (zem_version_tree_hides_symbol(static_cast<lang_version_node *>(params.version_info),
                                      h->root.string))
      return false;
    if (zem_elf_is_elf_handle(params.output)) {
      // The visibility comes from the hash entry, not from the plugin's record, so it reflects
      // what the link has gathered for this symbol.
      const uint8_t visibility = zem_elf_visibility(zem_elf_sym(h)->st_other);
      return visibility == ZEM_STV_DEFAULT || visibility == ZEM_STV_PROTECTED;
    }
    return record.visibility == PLUGIN_VIS_DEFAULT || record.visibility == PLUGIN_VIS_PROTECTED;
  }
  // In a plain executable that exports nothing, only the entry symbol and symbols requested as
  // undefined have to stay.
  return lang_is_entry_or_undefined_request(h->root.string);
}

// Answers, for one symbol of a dummy, whose definition won. `exported` is the answer for a
// prevailing definition that only the world outside the output can see; the two get_symbols
// operations differ in nothing but this value.
int resolution_of(zem_file *dummy, const plugin_symbol &record, int exported) {
  zem_link_params *params = &qv_link_params;
  // Undefined references are looked up with symbol wrapping applied, so that a wrapped name leads
  // to the symbol the reference will really use.
  zem_link_hash_entry *h =
      record.def == PLUGIN_SYM_UNDEF
          ? zem_link_hash_lookup_with_wrap(dummy, params, record.name, false, false, true)
          : zem_link_hash_lookup(params->hash, record.name, false, false, true);
  // No entry means that nothing in the link knows the name: a definition is then needed by
  // intermediate code alone, and a reference has no definition.
  if (h == nullptr) {
    switch (record.def) {
      case PLUGIN_SYM_DEF:
      case PLUGIN_SYM_WEAKDEF:
      case PLUGIN_SYM_COMMON:
        return PLUGIN_RES_PREVAILING_DEF_IRONLY;
      case PLUGIN_SYM_UNDEF:
      case PLUGIN_SYM_WEAKUNDEF:
        return PLUGIN_RES_UNDEF;
      default:
        msg_abort(kSource, 698, "get_symbols");
    }
  }
  if (zem_link_is_undefined(h)) return PLUGIN_RES_UNDEF;
  if (!zem_link_is_defined(h) && h->type != ZEM_LINK_COMMON)
    msg_einfo(_("%P%F: %s: plugin symbol table corrupt (sym type %d)\n"), called_plugin->file_name,
              h->type);
  // A common symbol keeps its section in a separate structure, so the owner has to be fetched by a
  // different path.
  const zem_section_record *section =
      h->type == ZEM_LINK_COMMON ? h->common_info->section : h->def_section;
  const zem_file *owner = section->owner;
  // A common record counts as a reference here. If another file's definition won, it is reported
  // as resolved there and not as preempted.
  const bool was_reference = record.def == PLUGIN_SYM_UNDEF || record.def == PLUGIN_SYM_WEAKUNDEF ||
                             record.def == PLUGIN_SYM_COMMON;
  // Somebody else's definition won. For example, when a plugin defines `foo` but an ordinary
  // object supplies the prevailing one, the plugin is told PREEMPTED_REG; had it only referred to
  // `foo`, it would be told RESOLVED_EXEC.
  if (owner != dummy) {
    if (owner == params->output)
      return was_reference ? PLUGIN_RES_RESOLVED_EXEC : PLUGIN_RES_PREEMPTED_REG;
    if (is_plugin_dummy(owner))
      return was_reference ? PLUGIN_RES_RESOLVED_IR : PLUGIN_RES_PREEMPTED_IR;
    if (was_reference && owner != nullptr && (owner->file_flags & ZEM_F_DYNAMIC) != 0)
      return PLUGIN_RES_RESOLVED_DYN;
    return was_reference ? PLUGIN_RES_RESOLVED_EXEC : PLUGIN_RES_PREEMPTED_REG;
  }
  // The definition that prevails is this file's.
  if (h->ref_outside_plugin) return PLUGIN_RES_PREVAILING_DEF;
  return visible_from_outside(h, record) ? exported : PLUGIN_RES_PREVAILING_DEF_IRONLY;
}

int get_symbols(const void *handle, int count, plugin_symbol *records, int exported) {
  zem_file *dummy = dummy_of(handle);
  for (int i = 0; i < count; ++i) {
    plugin_symbol &record = records[i];
    record.resolution = resolution_of(dummy, record, exported);
    if (qv_report_plugin_symbols)
      msg_info(_("%P: %B: symbol `%s' definition: %d, visibility: %d, resolution: %d\n"), dummy,
               record.name, record.def, record.visibility, record.resolution);
  }
  return PLUGIN_OK;
}

int get_symbols_prevailing(const void *handle, int count, plugin_symbol *records) {
  REQUIRE_PLUGIN_CALL();
  return get_symbols(handle, count, records, PLUGIN_RES_PREVAILING_DEF);
}

int get_symbols_exported(const void *handle, int count, plugin_symbol *records) {
  REQUIRE_PLUGIN_CALL();
  return get_symbols(handle, count, records, PLUGIN_RES_PREVAILING_DEF_IRONLY_EXP);
}

int add_input(const char *text, int kind) {
  lang_input_node *node = lang_append_input_node(copy_text(text), kind, nullptr);
  if (node == nullptr) return PLUGIN_ERR;
  // Marks the node as coming from a plugin, to tell it from inputs the user named.
  node->plugin_output = 1;
  return PLUGIN_OK;
}

int add_input_file(const char *path) {
  REQUIRE_PLUGIN_CALL();
  return add_input(path, LANG_FILE_PLAIN);
}

int add_input_library(const char *name) {
  REQUIRE_PLUGIN_CALL();
  return add_input(name, LANG_FILE_LIBRARY);
}

int set_extra_library_path(const char *path) {
  REQUIRE_PLUGIN_CALL();
  search_add_dir(copy_text(path), false);
  return PLUGIN_OK;
}

// ---- claiming ----

[[noreturn]] void dummy_failed() {
  msg_einfo(_("could not create dummy IR zem: %F%E\n"));
  msg_internal_error(kSource, __LINE__);  // not reached: %F ends the run
}

// Builds the empty file that stands in for a claimed input. It copies format, machine and private
// data from the input, except when the input has the plugin target itself: that has no machine of
// its own to copy, so the output file serves as the model.
zem_file *make_dummy(zem_file *file) {
  const bool plugin_format = plugin_target_is_this_target(file->target);
  const zem_file *templ = plugin_format ? qv_link_params.output : file;
  if (templ == nullptr) dummy_failed();
  const std::string name = std::string(file->file_name) + " (symbol from plugin)";
  // Raised only around the creation, so that just this one handle is affected by it.
  ++zem_reserved_ids_wanted;
  zem_file *dummy = zem_create_handle(name.c_str(), templ);
  --zem_reserved_ids_wanted;
  if (dummy == nullptr) dummy_failed();
  // These flags are what is_plugin_dummy looks for, and they also keep plugin_claim_input from
  // offering the dummy itself to the plugins.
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

char *plugin_strdup(zem_file *handle, const char *text) {
  const size_t length = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(zem_pool_alloc(handle, length));
  if (copy == nullptr)
    msg_einfo(_("%P%F: plugin_strdup failed to allocate memory: %s\n"),
              zem_error_text(zem_current_error()));
  std::memcpy(copy, text, length);
  return copy;
}

// Offers a file to the plugins in load order until one claims it, and returns the dummy's target,
// or null when nobody does. The outcome is stored in the file, so asking again neither calls the
// plugins nor builds a second dummy.
const zem_target_record *plugin_claim_input(zem_file *file) {
  if ((file->file_flags & ZEM_F_LINKER_CREATED) != 0) return nullptr;
  if (file->plugin_claim == kClaimed) return file->plugin_dummy->target;
  if (file->plugin_claim == kNotClaimed) return nullptr;

  zem_file *dummy = make_dummy(file);
  auto *input = static_cast<plugin_input *>(zem_pool_zalloc(dummy, sizeof(plugin_input)));
  if (input == nullptr)
    msg_einfo(_("%P%F: plugin failed to allocate memory for input: %s\n"),
              zem_error_text(zem_current_error()));
  plugin_input_file description{};
  // On this failure and the next one the claim state stays unset, because no plugin was asked; a
  // later call starts afresh.
  if (!plugin_target_fill_file_description(file, &description)) {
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
  // Copied into the dummy's memory, so that the name remains valid for the plugin after the
  // original file is closed.
  input->name = plugin_strdup(dummy, description.name);
  description.name = input->name;
  description.fd = fd;
  description.handle = input;

  int claimed = 0;
  for (plugin_record *plugin = plugins; plugin != nullptr && !claimed; plugin = plugin->next) {
    if (plugin->claim_file == nullptr) continue;
    // A duplicated descriptor shares its file position with the original. A plugin that reads and
    // then declines would leave the next plugin at the wrong place, so the position is remembered
    // and put back.
    const off_t position = lseek(fd, 0, SEEK_CUR);
    int status;
    {
      CallInto call(plugin);
      status = plugin->claim_file(&description, &claimed);
    }
    if (!claimed && position >= 0) lseek(fd, position, SEEK_SET);
    if (status != PLUGIN_OK) note_error(plugin);
  }
  if (error_plugin != nullptr)
    msg_einfo(_("%P%F: %s: plugin reported error claiming file\n"), error_plugin);
  // With an ordinary target the descriptor is not kept after the claim, which keeps the number of
  // open files down. A plugin that wants the contents later must have taken its view during the
  // claim hook.
  if (input->fd != -1 && !plugin_target_is_this_target(file->target)) {
    close(input->fd);
    input->fd = -1;
  }
  // Nothing else refers to the dummy yet, so it can be dropped, together with the input record in
  // its memory.
  if (!claimed) {
    file->plugin_claim = kNotClaimed;
    if (input->fd != -1) close(input->fd);
    zem_close_handle_unwritten(dummy);
    return nullptr;
  }
  file->plugin_claim = kClaimed;
  file->plugin_dummy = dummy;
  // Until now the dummy was an output file being filled with symbols; it must be switched to input
  // before the link can read it.
  if (!zem_reopen_memory_for_input(dummy)) dummy_failed();
  return dummy->target;
}

// ---- the notice operation while plugins are active ----

bool plugin_symbol_notice(zem_link_params *params, zem_link_hash_entry *entry,
                          zem_link_hash_entry *indirect, zem_file *file,
                          zem_section_record *section, uint32_t value, unsigned flags) {
  zem_link_hash_entry *h = entry;
  // A warning entry only wraps the real symbol, and the marks below belong on the real one.
  if (h != nullptr && h->type == ZEM_LINK_WARNING) h = h->link;
  // References from dummies are left out: ref_outside_plugin must record only uses by ordinary
  // files.
  if (h != nullptr && !is_plugin_dummy(file) &&
      (flags & (ZEM_SYM_WARNING | ZEM_SYM_CONSTRUCTOR)) == 0) {
    if (zem_is_ind_section(section) || (flags & ZEM_SYM_INDIRECT) != 0) {
      if (h->type != ZEM_LINK_NEW) {
        h->ref_outside_plugin = 1;
        if (indirect != nullptr) indirect->ref_outside_plugin = 1;
      } else if (indirect != nullptr && indirect->type == ZEM_LINK_NEW) {
        indirect->ref_outside_plugin = 1;
      }
    } else if (zem_is_und_section(section)) {
      // An undefined symbol first seen in a dummy, or without an owner, is handed to this real
      // file, so that the owner is a file that really refers to it.
      if (zem_link_is_undefined(h) &&
          (h->undef_owner == nullptr || is_plugin_dummy(h->undef_owner)))
        h->undef_owner = file;
      h->ref_outside_plugin = 1;
    } else {
      if (zem_is_com_section(section) || (section->flags & ZEM_SEC_IS_COMMON) != 0)
        h->ref_outside_plugin = 1;
      zem_file *dummy = nullptr;
      if (zem_link_is_defined(h) && h->def_section != nullptr &&
          is_plugin_dummy(h->def_section->owner))
        dummy = h->def_section->owner;
      else if (h->type == ZEM_LINK_COMMON && is_plugin_dummy(h->common_info->section->owner))
        dummy = h->common_info->section->owner;
      // The real definition takes the place of the plugin's placeholder
      // without a multiple-definition error.
      if (dummy != nullptr) {
        h->type = ZEM_LINK_UNDEFWEAK;
        h->undef_owner = dummy;
      }
    }
  }
  // plugin_load_all switched notices on for every symbol, so this filter restores what the link
  // had asked for: all symbols, or only those in the notice table. The saved operation gets the
  // original `entry`, not the unwrapped one.
  if (h == nullptr || saved_notice_all ||
      (params->notice_hash != nullptr &&
       zem_hash_lookup(params->notice_hash, h->root.string, false, false) != nullptr))
    return saved_callbacks->on_notice(params, entry, indirect, file, section, value, flags);
  return true;
}

int output_kind_tag_value() {
  switch (qv_link_params.output_kind) {
    case ZEM_OUTPUT_RELOCATABLE:
      return PLUGIN_OUTPUT_RELOCATABLE;
    case ZEM_OUTPUT_SHARED:
      return PLUGIN_OUTPUT_SHARED;
    case ZEM_OUTPUT_PIE:
      return PLUGIN_OUTPUT_PIE;
    default:
      return PLUGIN_OUTPUT_EXECUTABLE;
  }
}

// The fixed entries of the transfer vector, in the order plugins expect.
constexpr size_t kFixedEntries = 17;

void fill_fixed_entries(plugin_transfer_entry *v) {
  size_t i = 0;
  auto put = [&](int tag) -> plugin_transfer_entry & {
    v[i].tag = tag;
    return v[i++];
  };
  put(PLUGIN_TAG_MESSAGE).u.message = message;
  put(PLUGIN_TAG_API_VERSION).u.value = 1;
  put(PLUGIN_TAG_LINKER_VERSION).u.value = 100;
  put(PLUGIN_TAG_OUTPUT_KIND).u.value = output_kind_tag_value();
  put(PLUGIN_TAG_OUTPUT_NAME).u.string = qv_output_file_name;
  put(PLUGIN_TAG_REGISTER_CLAIM_FILE).u.register_claim_file = register_claim_file;
  put(PLUGIN_TAG_REGISTER_ALL_SYMBOLS_READ).u.register_all_symbols_read = register_all_symbols_read;
  put(PLUGIN_TAG_REGISTER_CLEANUP).u.register_cleanup = register_cleanup;
  put(PLUGIN_TAG_ADD_SYMBOLS).u.add_symbols = add_symbols;
  put(PLUGIN_TAG_GET_INPUT_FILE).u.get_input_file = get_input_file;
  put(PLUGIN_TAG_GET_VIEW).u.get_view = get_view;
  put(PLUGIN_TAG_RELEASE_INPUT_FILE).u.release_input_file = release_input_file;
  put(PLUGIN_TAG_GET_SYMBOLS_PREVAILING).u.get_symbols = get_symbols_prevailing;
  put(PLUGIN_TAG_GET_SYMBOLS_EXPORTED).u.get_symbols = get_symbols_exported;
  put(PLUGIN_TAG_ADD_INPUT_FILE).u.add_input_file = add_input_file;
  put(PLUGIN_TAG_ADD_INPUT_LIBRARY).u.add_input_library = add_input_library;
  put(PLUGIN_TAG_SET_EXTRA_LIBRARY_PATH).u.set_extra_library_path = set_extra_library_path;
}

}  // namespace

// Loads the module but runs none of its code through the plugin interface yet; that waits for
// plugin_load_all, when the options are known.
void plugin_load(const char *file_name) {
  void *module = host_dl_open(file_name);
  if (module == nullptr)
    msg_einfo(_("%P%F: %s: error loading plugin: %s\n"), file_name, host_dl_error());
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

// Attaches an option to the plugin loaded last, so plugin_load has to come first. Without a plugin
// it returns -1 and records a placeholder name for the error report.
int plugin_add_option(const char *text) {
  if (last_plugin == nullptr) {
    error_plugin = _("<no plugin>");
    return -1;
  }
  const char *bare = text;
  if (*bare == '-') ++bare;
  if (*bare == '-') ++bare;
  // Options such as `-pass-through=x` are accepted with up to two leading dashes and then dropped.
  // Other options are stored exactly as written, dashes included.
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
  // One vector serves all plugins, sized for the one with the most options plus the closing entry.
  // With 2 options and then none, it has 20 entries; the second plugin's closing entry lands at
  // index 17, so it does not see the first plugin's options behind it.
  std::vector<plugin_transfer_entry> vector(kFixedEntries + most_options + 1);
  fill_fixed_entries(vector.data());
  for (plugin_record *plugin = plugins; plugin != nullptr; plugin = plugin->next) {
    void *entry = host_dl_symbol(plugin->module, "onload");
    // Some platforms put an underscore before exported names, so that spelling is tried second.
    if (entry == nullptr) entry = host_dl_symbol(plugin->module, "_onload");
    if (entry == nullptr)
      msg_einfo(_("%P%F: %s: error loading plugin: %s\n"), plugin->file_name, "");
    size_t i = kFixedEntries;
    for (plugin_option *o = plugin->options; o != nullptr; o = o->next) {
      vector[i].tag = PLUGIN_TAG_OPTION;
      vector[i++].u.string = o->text;
    }
    vector[i].tag = PLUGIN_TAG_NULL;
    vector[i].u.value = 0;
    int status;
    {
      CallInto call(plugin);
      status = reinterpret_cast<plugin_onload_fn>(entry)(vector.data());
    }
    if (status != PLUGIN_OK)
      msg_einfo(_("%P%F: %s: plugin error: %d\n"), plugin->file_name, status);
  }
  // The old settings must be saved before they are overwritten. The copied callback table differs
  // from the link's own in on_notice alone, so the other callbacks work as before.
  saved_notice_all = qv_link_params.notice_all;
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
  // A null result covers both a declined file and one that could not be described; in either case
  // the node keeps its ordinary file.
  if (file == nullptr || plugin_claim_input(file) == nullptr) return;
  node->claimed = 1;
  node->file = file->plugin_dummy;
  // The dummy now stands in for the file. An archive member is left open, since it belongs to its
  // archive.
  if (file->containing_archive == nullptr) zem_close_handle(file);
}

// Claiming is marked closed before the first hook runs, so inputs that the hooks add are already
// seen in that state. A failing plugin does not stop the others; the result is -1 if an error was
// noted at any point.
int plugin_all_symbols_read() {
  no_more_claiming = true;
  for (plugin_record *plugin = plugins; plugin != nullptr; plugin = plugin->next) {
    if (plugin->all_symbols_read == nullptr) continue;
    CallInto call(plugin);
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
    // Set before the call, so that a clean-up started again from within the hook skips this
    // plugin.
    plugin->cleanup_done = true;
    int status;
    {
      CallInto call(plugin);
      status = plugin->cleanup();
    }
    if (status != PLUGIN_OK)
      msg_info(_("%P: %s: error in plugin cleanup: %d (ignored)\n"), plugin->file_name, status);
    // The module may be closed only after its hook has returned, since the hook's code lies in it.
    // Plugins without a cleanup hook were skipped above and stay loaded.
    host_dl_close(plugin->module);
    plugin->module = nullptr;
  }
}
