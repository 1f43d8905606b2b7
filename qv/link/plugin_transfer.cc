// The operations of the transfer vector: what plugins call in the linker.
// Each one first checks that a call into a plugin is in progress.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "qv/link/linkengine.h"
#include "qv/link/plugin_state.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang.h"
#include "zem/core/file.h"
#include "zem/core/linker.h"
#include "zem/core/linker_services.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink.h"

namespace {

// Implements the linker side of the plugin interface as plain functions whose addresses
// `plugin_fill_fixed_entries` puts into the transfer vector. While a plugin runs, `plugin_called`
// names it, and the registration calls store its hooks in that record. An offered input is known
// to the plugin by an opaque handle, a `plugin_input`: `get_view` reads its bytes, and
// `add_symbols` builds a symbol table in its dummy. Later `get_symbols` looks such names up in the
// link's hash table and reports how each was resolved. Files and libraries that a plugin
// contributes enter the link through `add_input`.
#define REQUIRE_PLUGIN_CALL() \
  if (plugin_called == nullptr) msg_internal_error(kPluginSource, __LINE__)

zem_file *dummy_of(const void *handle) { return static_cast<const plugin_input *>(handle)->dummy; }

// Names kept in symbols, sections and input nodes go through here, because the plugin's buffer or
// a local string may be gone once the call returns.
char *copy_text(const char *text) { return lang_text_copy(text); }

// Only stores the hook in the running plugin's record, so a second registration replaces the
// first. The other two registration functions work the same way.
int register_claim_file(plugin_claim_file_hook hook) {
  REQUIRE_PLUGIN_CALL();
  plugin_called->claim_file = hook;
  return PLUGIN_OK;
}

int register_all_symbols_read(plugin_all_symbols_read_hook hook) {
  REQUIRE_PLUGIN_CALL();
  plugin_called->all_symbols_read = hook;
  return PLUGIN_OK;
}

int register_cleanup(plugin_cleanup_hook hook) {
  REQUIRE_PLUGIN_CALL();
  plugin_called->cleanup = hook;
  return PLUGIN_OK;
}

// Wraps the plugin's own format in a prefix and a newline, then passes its arguments on unchanged.
// The warning format `bad %s` becomes `%P: warning: bad %s` plus a newline, so the added
// directives must not consume any of the arguments.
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
    // Any level that is not info, warning or error also lands here and gets the %F prefix.
    const std::string text =
        std::string(level == PLUGIN_ERROR ? "%P%X" : "%P%F") + ": error: " + format + "\n";
    // Flushed first so that earlier output on stdout appears before the error when both streams go
    // to one terminal.
    std::fflush(stdout);
    msg_vformat(stderr, text.c_str(), args, false);
    std::fflush(stderr);
  }
  va_end(args);
  return PLUGIN_OK;
}

// Filled from the record alone, so this still works after `release_input_file` has closed the
// descriptor.
int get_input_file(const void *handle, plugin_input_file *file) {
  REQUIRE_PLUGIN_CALL();
  const auto *input = static_cast<const plugin_input *>(handle);
  file->name = input->name;
  file->offset = input->offset;
  file->filesize = input->filesize;
  file->handle = const_cast<void *>(handle);
  return PLUGIN_OK;
}

// The value -1 marks a closed descriptor, so a second release does nothing. Without it, the same
// number could be closed again after another open file had taken it over.
int release_input_file(const void *handle) {
  REQUIRE_PLUGIN_CALL();
  auto *input = static_cast<plugin_input *>(const_cast<void *>(handle));
  if (input->fd != -1) {
    close(input->fd);
    input->fd = -1;
  }
  return PLUGIN_OK;
}

// Reads the whole input, `filesize` bytes from `offset`, into the dummy's pool. The view therefore
// lives as long as that pool memory, and the plugin must not free it.
int get_view(const void *handle, const void **view) {
  REQUIRE_PLUGIN_CALL();
  auto *input = static_cast<plugin_input *>(const_cast<void *>(handle));
  const int64_t size = input->filesize;
  // The size has to survive a round trip through 32 unsigned bits: 4294967295 passes, while
  // 4294967296 turns into 0 and is reported.
  if (size != static_cast<int64_t>(static_cast<uint32_t>(size)))
    msg_einfo(_("%P%F: unsupported input file size: %s (%ld bytes)\n"), input->name,
              static_cast<long>(size));
  // Tested before the descriptor is looked at, so a view read earlier is handed out again without
  // another read, even after the input was released.
  if (input->view_address != nullptr && input->view_size == size &&
      input->view_offset == input->offset) {
    *view = input->view_address;
    return PLUGIN_OK;
  }
  input->view_size = size;
  input->view_offset = input->offset;
  // Earlier reads may have moved the file position, so it is set to the input's own start, which
  // need not be 0.
  if (input->fd == -1 || lseek(input->fd, input->offset, SEEK_SET) < 0) return PLUGIN_ERR;
  // An empty input still asks for one byte, so that a null result can only mean a failed
  // allocation.
  auto *buffer = static_cast<char *>(zem_pool_alloc(input->dummy, size != 0 ? size : 1));
  if (buffer == nullptr) return PLUGIN_ERR;
  int64_t filled = 0;
  while (filled < size) {
    const ssize_t got = read(input->fd, buffer + filled, static_cast<size_t>(size - filled));
    // An interrupted read is retried, and a short one is continued: if 60 of 100 bytes arrive, the
    // next request is for the remaining 40.
    if (got < 0 && errno == EINTR) continue;
    // A file that ends before the view is full gives no view at all: its
    // tail would be memory that was never written.
    if (got <= 0) return PLUGIN_ERR;
    filled += got;
  }
  // Stored only once the buffer is full, so a failed read never leaves a partly filled view in the
  // record.
  input->view_address = buffer;
  *view = buffer;
  return PLUGIN_OK;
}

// The link-once section of a COMDAT key in the dummy, made when missing.
zem_section_record *comdat_section(zem_file *dummy, const char *key) {
  // Key `foo` gives the section `.vok.linkonce.t.foo`, so symbols of one dummy that share a key
  // share a section.
  const std::string name = std::string(".vok.linkonce.t.") + key;
  if (zem_section_record *found = zem_find_section(dummy, name.c_str())) return found;
  constexpr uint32_t kFlags = ZEM_SEC_CODE | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY |
                              ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_KEEP | ZEM_SEC_EXCLUDE |
                              ZEM_SEC_LINK_ONCE | ZEM_SEC_LINK_DUPLICATES_DISCARD;
  return zem_add_section_with_flags(dummy, copy_text(name.c_str()), kFlags);
}

// ELF visibilities of the plugin visibilities 0..3.
constexpr uint8_t kElfVisibility[] = {ZEM_STV_DEFAULT, ZEM_STV_PROTECTED, ZEM_STV_INTERNAL,
                                      ZEM_STV_HIDDEN};

// Converts the plugin's records into symbols of the dummy. The table is installed only after every
// record has been converted, so an early error return leaves the dummy's symbol table as it was. A
// count of 0 installs an empty table.
int add_symbols(void *handle, int count, const plugin_symbol *records) {
  REQUIRE_PLUGIN_CALL();
  zem_file *dummy = dummy_of(handle);
  const bool elf = zem_elf_is_elf_handle(dummy);
  if (count < 0) return PLUGIN_ERR;
  // The extra slot holds the terminating null.
  auto **symbols = static_cast<zem_symbol_record **>(
      zem_pool_alloc_array(dummy, static_cast<uint64_t>(count) + 1, sizeof(zem_symbol_record *)));
  if (symbols == nullptr) return PLUGIN_ERR;
  for (int i = 0; i < count; ++i) {
    const plugin_symbol &record = records[i];
    zem_symbol_record *symbol = dummy->target->new_symbol(dummy);
    if (symbol == nullptr) return PLUGIN_ERR;
    // A versioned symbol is stored under a joined name: `read` with version `V1` becomes
    // `read@V1`.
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
        // For a common symbol the value carries the size instead of an address.
        symbol->value = static_cast<uint32_t>(record.size);
        if (elf) {
          auto *elf_symbol = reinterpret_cast<zem_elf_symbol *>(symbol);
          elf_symbol->raw.st_shndx = ZEM_SHN_COMMON;
          // In ELF the st_value of a common symbol is its alignment, so 1 asks for no particular
          // alignment.
          elf_symbol->raw.st_value = 1;
        }
        break;
      default:
        return PLUGIN_ERR;
    }
    if (elf) {
      if (symbol->owner == nullptr || !zem_elf_is_elf_handle(symbol->owner))
        msg_einfo(_("%P%F: %s: non-ELF symbol in ELF ZEM!\n"), symbol->name);
      // Checked before the value indexes the four-entry table below.
      if (record.visibility < 0 || record.visibility > 3)
        msg_einfo(_("%P%F: unknown ELF symbol visibility: %d!\n"), record.visibility);
      auto *elf_symbol = reinterpret_cast<zem_elf_symbol *>(symbol);
      // The visibility takes only the low two bits of st_other, and the mask keeps the others.
      // Visibility 3 selects ZEM_STV_HIDDEN, so an st_other of 0x80 becomes 0x82.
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
  // The output kind decides. A relocatable output will be linked again, so everything counts as
  // visible. With dynamic exports the version script is asked first, then the visibility.
  // Otherwise only the entry symbol and names requested as undefined are visible.
  const zem_link_params &params = qv_link_params;
  if (params.output_kind == ZEM_OUTPUT_RELOCATABLE) return true;
  if (params.export_dynamic || params.output_kind == ZEM_OUTPUT_SHARED) {
    if (zem_version_tree_hides_symbol(static_cast<lang_version_node *>(params.version_info),
                                      h->root.string))
      return false;
    if (zem_elf_is_elf_handle(params.output)) {
      const uint8_t visibility = zem_elf_visibility(zem_elf_sym(h)->st_other);
      return visibility == ZEM_STV_DEFAULT || visibility == ZEM_STV_PROTECTED;
    }
    return record.visibility == PLUGIN_VIS_DEFAULT || record.visibility == PLUGIN_VIS_PROTECTED;
  }
  return lang_is_entry_or_undefined_request(h->root.string);
}

// Works through the cases in order: no hash entry, still undefined, defined by another file,
// defined by this dummy. The order matters, because the section may only be read from an entry
// known to be defined or common.
int resolution_of(zem_file *dummy, const plugin_symbol &record, int exported) {
  zem_link_params *params = &qv_link_params;
  // A plain undefined reference uses the wrap-aware lookup, so under symbol wrapping the answer is
  // about the symbol the reference is redirected to.
  zem_link_hash_entry *h =
      record.def == PLUGIN_SYM_UNDEF
          ? zem_link_hash_lookup_with_wrap(dummy, params, record.name, false, false, true)
          : zem_link_hash_lookup(params->hash, record.name, false, false, true);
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
        msg_abort(kPluginSource, 698, "get_symbols");
    }
  }
  if (zem_link_is_undefined(h)) return PLUGIN_RES_UNDEF;
  if (!zem_link_is_defined(h) && h->type != ZEM_LINK_COMMON)
    msg_einfo(_("%P%F: %s: plugin symbol table corrupt (sym type %d)\n"), plugin_called->file_name,
              h->type);
  const zem_section_record *section =
      h->type == ZEM_LINK_COMMON ? h->common_info->section : h->def_section;
  const zem_file *owner = section->owner;
  // A common record counts as a reference: if an ordinary object's definition won, it is reported
  // as RESOLVED_EXEC, whereas a real definition here would be PREEMPTED_REG.
  const bool was_reference = record.def == PLUGIN_SYM_UNDEF || record.def == PLUGIN_SYM_WEAKUNDEF ||
                             record.def == PLUGIN_SYM_COMMON;
  if (owner != dummy) {
    if (owner == params->output)
      return was_reference ? PLUGIN_RES_RESOLVED_EXEC : PLUGIN_RES_PREEMPTED_REG;
    if (plugin_is_dummy(owner))
      return was_reference ? PLUGIN_RES_RESOLVED_IR : PLUGIN_RES_PREEMPTED_IR;
    // Only references are reported as resolved dynamically; a definition that lost to a shared
    // object falls through to PREEMPTED_REG.
    if (was_reference && owner != nullptr && (owner->file_flags & ZEM_F_DYNAMIC) != 0)
      return PLUGIN_RES_RESOLVED_DYN;
    return was_reference ? PLUGIN_RES_RESOLVED_EXEC : PLUGIN_RES_PREEMPTED_REG;
  }
  // The definition that prevails is this file's.
  if (h->ref_outside_plugin) return PLUGIN_RES_PREVAILING_DEF;
  // At this point no file outside the plugins refers to the symbol, so only its visibility from
  // outside the output matters.
  return visible_from_outside(h, record) ? exported : PLUGIN_RES_PREVAILING_DEF_IRONLY;
}

// Both variants share this loop and differ only in `exported`, the answer for a prevailing
// definition that is visible outside but referenced from plugin files alone.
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

}  // namespace

// The caller must provide room for `kPluginFixedEntries` entries. The `put` calls below fill
// exactly 17, so adding one means raising that constant as well. Output kind and name are read
// here, so both must be settled before the vector is filled. No terminating entry is written.
void plugin_fill_fixed_entries(plugin_transfer_entry *v) {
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
