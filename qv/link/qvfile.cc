// File and library search: where inputs and scripts are looked for, how one
// candidate is opened and tested for compatibility with the output, and the
// output architecture chosen by the emulation or the script.
#include "qv/link/qvfile.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/host.h"
#include "qv/link/inputs.h"
#include "qv/link/linkdriver.h"
#include "qv/link/plugin_host.h"
#include "qv/link/qvemul.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlex.h"
#include "qv/script/qvtokens.h"
#include "support/checked_alloc.h"
#include "support/filenames.h"
#include "zem/core/archive.h"
#include "zem/core/zem.h"

search_dir_entry *search_dirs_head;
zem_arch_family search_output_arch = ZEM_ARCH_UNKNOWN;
uint32_t search_output_machine = 0;

namespace {

search_dir_entry **search_dirs_tail = &search_dirs_head;
// The installation's script directory, found on first need.
search_dir_entry *script_dir;
bool script_dir_searched = false;

struct arch_name {
  arch_name *next;
  std::string name;
};
arch_name *arch_names_head;
arch_name **arch_names_tail = &arch_names_head;
std::string output_machine_name;

bool is_absolute(const char *name) {
  return name[0] == '/' || name[0] == '\\' || (name[0] != '\0' && name[1] == ':');
}

// ---- the OUTPUT_FORMAT test of a text file found by search ----

// True when the script names an output format other than ours for the
// byte order asked for.
bool script_wants_other_format(const char *path) {
  FILE *main_script = qv_saved_script_file;
  search_open_command_file(path);
  FILE *stream = qv_saved_script_file;
  qv_saved_script_file = main_script;
  scan_assumed_script = true;
  scan_enter_combined();
  bool other = false;
  // The names of the OUTPUT_FORMAT being read: the token after which
  // each one comes, then up to three names.
  int state = 0;  // 0 outside, 1 after OUTPUT_FORMAT, 2 inside the parentheses
  const char *names[3] = {};
  int count = 0;
  auto choose = [&] {
    const char *chosen = names[0];
    if (qv_run_options.endian == QV_ENDIAN_BIG && count >= 2) chosen = names[1];
    if (qv_run_options.endian == QV_ENDIAN_LITTLE && count >= 3) chosen = names[2];
    if (chosen != nullptr && std::strcmp(chosen, lang_output_target_name()) != 0) other = true;
  };
  for (int token; (token = yylex()) != 0 && token != END;) {
    if (state == 0) {
      if (token == OUTPUT_FORMAT) state = 1;
    } else if (state == 1) {
      state = token == '(' ? 2 : 0;
      count = 0;
    } else if (token == NAME) {
      // Unquoted names take a following comma into the name.
      char *name = yylval.name;
      if (size_t length = std::strlen(name); length > 1 && name[length - 1] == ',')
        name[length - 1] = '\0';
      if (count < 3) names[count++] = name;
    } else if (token == ')') {
      choose();
      state = 0;
    } else if (token != ',') {
      state = 0;
    }
  }
  scan_pop_mode();
  scan_assumed_script = false;
  std::fclose(stream);
  return other;
}

void reject_incompatible(const char *path, lang_input_node *node) {
  if (qv_run_options.warn_search_mismatch)
    msg_einfo(_("%P: skipping incompatible %s when searching for %s\n"), path, node->sym_name);
  zem_close_handle(node->file);
  node->file = nullptr;
}

// ---- script files ----

FILE *try_open_script(const char *path, bool *sysrooted) {
  FILE *stream = std::fopen(path, "r");
  *sysrooted = false;
  if (stream != nullptr && qv_canonical_sysroot != nullptr) {
    char *canonical = canonical_path(path);
    const int length = qv_canonical_sysroot_length;
    if (canonical != nullptr && static_cast<int>(std::strlen(canonical)) > length &&
        (canonical[length] == '/' || canonical[length] == '\\') &&
        fname_compare_n(canonical, qv_canonical_sysroot, length) == 0)
      *sysrooted = true;
    std::free(canonical);
  }
  if (qv_verbose)
    msg_info(stream ? _("opened script file %s\n") : _("cannot find script file %s\n"), path);
  return stream;
}

// The directory that holds a "qvscripts" subdirectory, tried as the
// installation's script directory relocated against where the program runs
// from (as configured for <prefix>/bin, then for <prefix>/<target>/bin), then
// the program's own directory.
void find_script_dir() {
  if (script_dir_searched) return;
  script_dir_searched = true;
  const std::string installed = std::string(qv_install_sysroot) + "/lib";
  std::vector<std::string> candidates;
  for (const char *bin_dir : {qv_install_bin_dir, qv_install_target_bin_dir}) {
    if (char *dir = relocate_install_dir(qv_program_name, bin_dir, installed.c_str())) {
      candidates.emplace_back(dir);
      std::free(dir);
    }
  }
  // A program started through PATH names no directory of its own: the
  // directory is where PATH found it.
  std::string program = qv_program_name;
  if (path_basename(qv_program_name) == qv_program_name)
    if (std::optional<std::string> found = host_search_path(qv_program_name)) program = *found;
  const std::size_t base = static_cast<std::size_t>(path_basename(program.c_str()) - program.c_str());
  candidates.emplace_back(program, 0, base);
  if (candidates.back().empty()) candidates.back() = ".";
  for (const std::string &candidate : candidates) {
    struct stat status;
    const std::string scripts = host_path_join(candidate, "qvscripts");
    if (stat(scripts.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      script_dir = static_cast<search_dir_entry *>(checked_calloc(1, sizeof(search_dir_entry)));
      script_dir->name = checked_strdup(candidate.c_str());
      script_dir->from_command_line = true;
      return;
    }
  }
}

void open_script(const char *name, bool default_only) {
  const char *open_name = std::strcmp(name, "/dev/null") == 0 ? host_null_device : name;
  bool sysrooted = false;
  FILE *stream = default_only ? nullptr : try_open_script(open_name, &sysrooted);
  if (stream == nullptr) {
    find_script_dir();
    // The script directory follows the search directories for this search.
    *search_dirs_tail = script_dir;
    search_dir_entry *first = default_only ? script_dir : search_dirs_head;
    for (search_dir_entry *dir = first; dir != nullptr && stream == nullptr; dir = dir->next)
      stream = try_open_script(host_path_join(dir->name, open_name).c_str(), &sysrooted);
    *search_dirs_tail = nullptr;
  }
  if (stream == nullptr) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    msg_einfo(_("%P%F: cannot open linker script file %s: %E\n"), name);
  }
  scan_push_file(stream, name, sysrooted);
  qv_saved_script_file = stream;
}

}  // namespace

void search_add_dir(const char *name, bool from_command_line) {
  if (!from_command_line && qv_settings.only_command_line_lib_dirs) return;
  auto *entry = static_cast<search_dir_entry *>(checked_calloc(1, sizeof(search_dir_entry)));
  entry->name = name[0] == '=' ? checked_strdup((std::string(qv_sysroot) + (name + 1)).c_str())
                               : checked_strdup(name);
  entry->from_command_line = from_command_line;
  *search_dirs_tail = entry;
  search_dirs_tail = &entry->next;
}

void search_add_arch(const char *name) {
  auto *entry = new arch_name{nullptr, name};
  host_lower_ascii(entry->name.data(), entry->name.size());
  *arch_names_tail = entry;
  arch_names_tail = &entry->next;
  output_machine_name = name;
}

void search_set_output_arch(const char *name, zem_arch_family fallback) {
  if (const zem_machine_record *record = zem_find_arch_by_string(name)) {
    search_output_arch = record->architecture;
    search_output_machine = record->machine;
    output_machine_name = record->printable_name;
  } else if (fallback != ZEM_ARCH_UNKNOWN) {
    search_output_arch = fallback;
  } else {
    msg_einfo(_("%P%F: cannot represent machine `%s'\n"), name);
  }
}

const char *search_output_machine_name() { return output_machine_name.c_str(); }

void search_open_command_file(const char *name) { open_script(name, false); }

void search_open_default_script(const char *name) { open_script(name, true); }

namespace {

// Whether an opened candidate fits the link: a file found by search (or
// any file under -Bstatic) is checked against the output. False when the
// candidate was rejected (its handle is closed).
bool candidate_fits(const char *path, lang_input_node *node) {
  zem_file *file = node->file;
  if (!node->search_dirs && node->dynamic) return true;
  zem_file *check = file;
  if (zem_identify_format(file, ZEM_KIND_ARCHIVE)) check = zem_archive_next_member(file, nullptr);
  if (check == nullptr) return true;
  if (!zem_identify_format(check, ZEM_KIND_OBJECT)) {
    if (check == file && node->search_dirs &&
        zem_current_error() == ZEM_ERR_FILE_NOT_RECOGNIZED && !emul_unknown_input_file(node) &&
        script_wants_other_format(path)) {
      reject_incompatible(path, node);
      return false;
    }
    return true;
  }
  if (!node->dynamic && (check->file_flags & ZEM_F_DYNAMIC) != 0)
    msg_einfo(_("%F%P: attempted static link of dynamic object `%s'\n"), path);
  zem_file *output = qv_link_params.output;
  // A file that a plugin claimed (plugin state 1) has no architecture of its
  // own to compare: its code is made for the output.
  const bool claimed = check->plugin_claim == 1;
  if (node->search_dirs && output != nullptr && !claimed &&
      zem_compatible_arch_record(check, output, qv_run_options.accept_unknown_input_arch) ==
          nullptr &&
      !(check->target->flavour == ZEM_FLAVOUR_XCOFF && output->target->flavour == ZEM_FLAVOUR_XCOFF &&
        file->kind == ZEM_KIND_ARCHIVE)) {
    reject_incompatible(path, node);
    return false;
  }
  return true;
}

}  // namespace

bool search_try_open_input(const char *path, lang_input_node *node) {
  const char *target = node->target;
  node->file = zem_open_read(path, target);
  if (qv_verbose)
    msg_info(node->file ? _("attempt to open %s succeeded\n") : _("attempt to open %s failed\n"),
             path);
  if (node->file == nullptr) {
    if (zem_current_error() == ZEM_ERR_INVALID_TARGET)
      msg_einfo(_("%F%P: invalid ZEM target `%s'\n"), target);
    return false;
  }
  zem_file *file = node->file;
  file->file_flags |= ZEM_F_DECOMPRESS;
  file->is_link_input = 1;
  if (node->plugin_output) file->from_plugin = 1;
  if (!candidate_fits(path, node)) return false;
  if (qv_link_params.plugins_active && !plugin_claiming_closed() &&
      zem_identify_format(file, ZEM_KIND_OBJECT))
    plugin_offer_file(node);
  return true;
}

bool search_open_in_dirs(const char *arch, lang_input_node *node, const char *prefix,
                         const char *suffix) {
  if (!node->from_library) {
    // A script inside the sysroot names its inputs relative to the sysroot;
    // when the name is not there (a script that already spells the sysroot
    // out, as distributions' cross libraries do), the name itself is tried.
    if (node->sysrooted && is_absolute(node->file_name)) {
      const std::string inside = std::string(qv_sysroot) + node->file_name;
      if (search_try_open_input(inside.c_str(), node)) {
        node->file_name = lang_text_copy(inside.c_str());
        return true;
      }
    }
    if (search_try_open_input(node->file_name, node)) return true;
    if (is_absolute(node->file_name)) return false;
  }
  for (search_dir_entry *dir = search_dirs_head; dir != nullptr; dir = dir->next) {
    if (node->dynamic && qv_link_params.output_kind != ZEM_OUTPUT_RELOCATABLE &&
        emul_open_shared_library(arch, dir, node))
      return true;
    const std::string leaf = node->from_library && !node->full_name_given
                                 ? std::string(prefix) + node->file_name + arch + suffix
                                 : std::string(node->file_name);
    const std::string path = host_path_join(dir->name, leaf);
    if (search_try_open_input(path.c_str(), node)) {
      node->file_name = lang_text_copy(path.c_str());
      return true;
    }
  }
  return false;
}

void search_find_library(lang_input_node *node) {
  if (node->file != nullptr) return;
  if (!node->search_dirs) {
    if (search_try_open_input(node->file_name, node)) return;
    if (fname_compare(node->file_name, node->sym_name) != 0)
      msg_einfo(_("%P: cannot find %s (%s): %E\n"), node->file_name, node->sym_name);
    else
      msg_einfo(_("%P: cannot find %s: %E\n"), node->sym_name);
    node->missing = 1;
    lang_input_missing = true;
    return;
  }
  for (arch_name *arch = arch_names_head; arch != nullptr; arch = arch->next) {
    if (search_open_in_dirs(arch->name.c_str(), node, "lib", ".a") ||
        emul_search_library_candidates(arch->name.c_str(), node)) {
      node->search_dirs = 0;
      return;
    }
  }
  if (node->sysrooted && *qv_sysroot != '\0' && is_absolute(node->sym_name))
    msg_einfo(_("%P: cannot find %s inside %s\n"), node->sym_name, qv_sysroot);
  else
    msg_einfo(_("%P: cannot find %s\n"), node->sym_name);
  node->missing = 1;
  lang_input_missing = true;
}

void search_reset() {
  while (search_dirs_head != nullptr) {
    search_dir_entry *next = search_dirs_head->next;
    std::free(search_dirs_head->name);
    std::free(search_dirs_head);
    search_dirs_head = next;
  }
  search_dirs_tail = &search_dirs_head;
  while (arch_names_head != nullptr) {
    arch_name *next = arch_names_head->next;
    delete arch_names_head;
    arch_names_head = next;
  }
  arch_names_tail = &arch_names_head;
  output_machine_name.clear();
}
