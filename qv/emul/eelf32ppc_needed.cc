// The DT_NEEDED search of the PowerPC emulations, run once all inputs are
// loaded: each name on the link's needed list that no input answers is
// looked for along -rpath-link, -rpath, the run paths of the library that
// needs it and the search directories of the scripts, and the library found
// is added to the link as one loaded through another library.
#include "qv/emul/eelf32ppc_needed.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qv/link/qvfile.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang.h"
#include "support/filenames.h"
#include "zem/core/format.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink-add-shared.h"
#include "zem/elflink/elflink.h"

namespace {

// The cursors of the input walks of one search.
struct SearchCursor {
  const zem_needed_entry *entry = nullptr;    // the needed entry being searched
  lang_input_node *found = nullptr;           // the input that answers it
  const zem_needed_entry *candidate_needed = nullptr;  // a candidate's own DT_NEEDED names
  bool version_conflict = false;
  struct stat status {};
};
SearchCursor cursor;

bool is_as_needed(const zem_file *file) {
  return (zem_elf_library_class(file) & ZEM_ELF_CLASS_AS_NEEDED) != 0;
}

bool is_shared_library(const zem_file *file) {
  return file != nullptr && file->kind == ZEM_KIND_OBJECT &&
         (file->file_flags & ZEM_F_DYNAMIC) != 0;
}

// The DT_NEEDED name of a library, else the last component of its file name.
const char *soname_or_base(const zem_file *file) {
  const char *soname = zem_elf_soname_of(file);
  return soname != nullptr ? soname : path_basename(file->file_name);
}

// The length of `name` up to and including its ".so.", or 0 without one.
size_t major_version_prefix(const char *name) {
  const char *so = std::strstr(name, ".so.");
  return so != nullptr ? static_cast<size_t>(so - name) + 4 : 0;
}

void match_input_by_name(lang_input_node *s, void *) {
  lang_input_node *found = cursor.found;
  if (found != nullptr && !is_as_needed(found->file)) return;
  if (s->file_name == nullptr || s->file == nullptr) return;
  if (found != nullptr && is_as_needed(s->file)) return;
  const char *name = cursor.entry->name;
  // Inputs found by -l are known by their last component too.
  const bool searched = s->search_dirs || s->from_library;
  const char *soname = zem_elf_soname_of(s->file);
  if (fname_compare(s->file_name, name) == 0 ||
      (searched && std::strcmp(path_basename_slash(s->file_name), name) == 0) ||
      (soname != nullptr && std::strcmp(soname, name) == 0))
    cursor.found = s;
}

void match_loaded_by_stat(lang_input_node *s, void *) {
  if (cursor.found != nullptr || s->file == nullptr || is_as_needed(s->file)) return;
  struct stat status;
  if (zem_stat(s->file, &status) != 0) {
    msg_einfo(_("%P:%B: zem_stat failed: %E\n"), s->file);
    return;
  }
  // The same file: same device and the same non-zero serial number.
  if (status.st_dev == cursor.status.st_dev && status.st_ino == cursor.status.st_ino &&
      status.st_ino != 0) {
    cursor.found = s;
    return;
  }
  const char *name = cursor.entry->name;
  const size_t prefix = major_version_prefix(name);
  if (std::strchr(name, '/') != nullptr || prefix == 0) return;
  const char *soname = soname_or_base(s->file);
  if (std::strncmp(soname, name, prefix) == 0)
    msg_einfo(_("%P: warning: %s, needed by %B, may conflict with %s\n"), name,
              cursor.entry->by, soname);
}

void check_soname_version(lang_input_node *s, void *) {
  if (cursor.version_conflict || !is_shared_library(s->file)) return;
  const char *soname = soname_or_base(s->file);
  for (const zem_needed_entry *e = cursor.candidate_needed; e != nullptr; e = e->next) {
    const size_t prefix = major_version_prefix(e->name);
    if (std::strcmp(e->name, soname) == 0 || std::strchr(e->name, '/') != nullptr || prefix == 0)
      continue;
    if (std::strncmp(soname, e->name, prefix) == 0) {
      cursor.version_conflict = true;
      return;
    }
  }
}

// The directory of the file that asks for a library, for $ORIGIN.
std::string origin_of(const zem_file *by) {
  const char *file_name = by != nullptr ? by->file_name : qv_link_params.output != nullptr
                                                              ? qv_link_params.output->file_name
                                                              : qv_output_file_name;
  if (file_name == nullptr) return {};
  std::string origin = file_name;
  if (origin.empty()) return {};
  if (origin[0] != '/') {
    const char *current = path_current_dir();
    if (current == nullptr) return {};
    origin = std::string(current) + "/" + origin;
  }
  return origin.substr(0, origin.rfind('/'));
}

// The replacement of one token ("ORIGIN", "{ORIGIN}", "LIB}" ...), or none.
bool token_value(std::string_view token, const zem_file *by, std::string *value) {
  if (!token.empty() && token.front() == '{') token.remove_prefix(1);
  if (!token.empty() && token.back() == '}') token.remove_suffix(1);
  if (token == "LIB") {
    *value = "lib";
    return true;
  }
  if (token == "ORIGIN") {
    *value = origin_of(by);
    return !value->empty();
  }
  return false;
}

// A path-list piece with its $ORIGIN and $LIB tokens expanded for a
// library requested by `by` (the output when none).
std::string expand_path_tokens(const std::string &candidate, const zem_file *by) {
  std::string text = candidate;
  size_t position = 0;
  while ((position = text.find('$', position)) != std::string::npos) {
    const size_t end = std::min(text.find('/', position), text.size());
    const std::string_view token(text.data() + position + 1, end - position - 1);
    std::string value;
    if (token_value(token, by, &value)) {
      text.replace(position, end - position, value);
      position += value.size();
      continue;
    }
    if (qv_verbose)
      msg_info(_("unrecognised or unsupported token '%s' in search path\n"),
               text.substr(position, end - position).c_str());
    ++position;
  }
  return text;
}

// The pieces of a path list; with ':' as separator a drive prefix ("X:")
// keeps its colon.
std::vector<std::string> split_path_list(const char *paths, char separator) {
  std::vector<std::string> pieces;
  const char *start = paths;
  for (;;) {
    const char *scan = start;
    // A drive prefix "X:" keeps its colon.
    if (separator == ':' && std::isalpha(static_cast<unsigned char>(scan[0])) && scan[1] == ':')
      scan += 2;
    const char *end = std::strchr(scan, separator);
    if (end == nullptr) {
      pieces.emplace_back(start);
      return pieces;
    }
    pieces.emplace_back(start, end);
    start = end + 1;
  }
}

// A run path with the sysroot put before it and after each separator, when
// it is absolute; the path itself otherwise.
std::string sysroot_run_path(const char *run_path, const char *sysroot, char separator) {
  const bool absolute = run_path[0] == '/' || run_path[0] == '\\' ||
                        (run_path[0] != '\0' && run_path[1] == ':');
  if (!absolute || sysroot == nullptr || *sysroot == '\0') return run_path;
  std::string result = sysroot;
  for (const char *p = run_path; *p != '\0'; ++p) {
    result += *p;
    if (*p == separator) result += sysroot;
  }
  return result;
}

}  // namespace

bool ppc_emul_may_open(const char *path) {
  struct stat status;
  return ::stat(path, &status) != 0 || S_ISREG(status.st_mode);
}

bool ppc_emul_try_needed(const ppc_needed_request &request, bool force) {
  const char *path = request.name.c_str();
  zem_file *output = qv_link_params.output;
  // Only regular files are opened: a FIFO or a device would block or be read.
  zem_file *file = ppc_emul_may_open(path) ? zem_open_read(path, output->target->name) : nullptr;
  if (file == nullptr) {
    if (qv_verbose) msg_info(_("attempt to open %s failed\n"), path);
    return false;
  }
  file->file_flags |= ZEM_F_DECOMPRESS;
  if (!zem_identify_format(file, ZEM_KIND_OBJECT) || !is_shared_library(file) ||
      file->target != output->target) {
    zem_close_handle(file);
    return false;
  }

  if (!force) {
    zem_needed_entry *needed = nullptr;
    if (!zem_elf_get_zem_needed_list(file, &needed))
      msg_einfo(_("%F%P:%B: zem_elf_get_zem_needed_list failed: %E\n"), file);
    if (needed != nullptr) {
      cursor.candidate_needed = needed;
      cursor.version_conflict = false;
      lang_walk_input_nodes(check_soname_version, nullptr);
      cursor.candidate_needed = nullptr;
      if (cursor.version_conflict) {
        zem_close_handle(file);
        return false;
      }
    }
  }

  if (zem_stat(file, &cursor.status) != 0) msg_einfo(_("%F%P:%B: zem_stat failed: %E\n"), file);
  const char *soname = path_basename(file->file_name);
  if (qv_verbose) msg_info(_("found %s at %s\n"), soname, path);

  cursor.found = nullptr;
  lang_walk_input_nodes(match_loaded_by_stat, nullptr);
  if (cursor.found != nullptr) {
    zem_close_handle(file);
    return true;
  }

  zem_elf_set_needed_name(file, soname);
  uint32_t library_class = ZEM_ELF_CLASS_FROM_NEEDED;
  if (request.by != nullptr && (zem_elf_library_class(request.by) & ZEM_ELF_CLASS_NO_ADD_NEEDED))
    library_class |= ZEM_ELF_CLASS_NO_ADD_NEEDED | ZEM_ELF_CLASS_NO_NEEDED_ENTRY;
  zem_elf_set_library_class(file, library_class);
  if (!file->target->add_file_symbols(file, &qv_link_params))
    msg_einfo(_("%F%B: error adding symbols: %E\n"), file);
  return true;
}

bool ppc_emul_search_needed(const char *paths, const ppc_needed_request &request, bool force) {
  if (!request.name.empty() && request.name[0] == '/') return ppc_emul_try_needed(request, force);
  if (paths == nullptr || *paths == '\0') return false;
  for (const std::string &piece : split_path_list(paths, qv_settings.rpath_separator)) {
    std::string candidate = piece.empty() ? request.name : piece + "/" + request.name;
    candidate = expand_path_tokens(candidate, request.by);
    if (ppc_emul_try_needed({request.by, candidate}, force)) return true;
  }
  return false;
}

void ppc_emul_search_needed_libraries(const ppc_emul &e) {
  zem_link_params &p = qv_link_params;
  const bool full = e.config.full_needed_search;
  // Names already settled by an earlier entry whose library is not as-needed.
  std::unordered_set<std::string> settled;
  for (const zem_needed_entry *l = zem_elf_needed_entries(p.output, &p); l != nullptr;
       l = l->next) {
    const bool by_as_needed = l->by != nullptr && is_as_needed(l->by);
    const bool seen = !settled.insert(l->name).second;
    if (by_as_needed) {
      if (!seen) settled.erase(l->name);
      continue;
    }
    if (l->by != nullptr && p.unresolved_in_shared_libs == ZEM_UNRESOLVED_IGNORE &&
        (zem_elf_library_class(l->by) & ZEM_ELF_CLASS_NO_ADD_NEEDED) != 0)
      continue;
    if (seen) continue;

    cursor.entry = l;
    cursor.found = nullptr;
    lang_walk_input_nodes(match_input_by_name, nullptr);
    lang_input_node *input = cursor.found;
    if (input != nullptr && !is_as_needed(input->file)) continue;

    const ppc_needed_request request{l->by, l->name};
    if (qv_verbose) msg_info(_("%s needed by %B\n"), l->name, l->by);
    if (input != nullptr && ppc_emul_try_needed({l->by, input->file_name}, true)) continue;

    bool found = false;
    for (int force = 0; force < 2 && !found; ++force) {
      found = ppc_emul_search_needed(qv_run_options.rpath_link, request, force);
      if (!found && full) found = ppc_emul_search_needed(qv_run_options.rpath, request, force);
      for (const zem_needed_entry *rp = full ? zem_elf_runpath_entries(p.output, &p) : nullptr;
           rp != nullptr && !found; rp = rp->next) {
        const std::string paths =
            sysroot_run_path(rp->name, qv_sysroot, qv_settings.rpath_separator);
        found = rp->by == l->by && ppc_emul_search_needed(paths.c_str(), request, force);
      }
      for (search_dir_entry *dir = search_dirs_head; dir != nullptr && !found; dir = dir->next) {
        if (dir->from_command_line) continue;
        found = ppc_emul_try_needed({l->by, std::string(dir->name) + "/" + l->name}, force);
      }
    }
    if (!found)
      msg_einfo(_("%P: warning: %s, needed by %B, not found (try using -rpath or -rpath-link)\n"),
                l->name, l->by);
  }
  cursor = SearchCursor{};
}
