// Re-basing of a configured install directory onto the directory from which
// the program really runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "support/chars.h"
#include "support/checked_alloc.h"
#include "support/filenames.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Splits a name into components that each end with their separators (the
// last may have none); a drive prefix with its separator is one component.
// The components concatenated give back the name.
std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  if (name.size() >= 3 && char_is_alpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
      is_separator(name[2])) {
    parts.push_back(name.substr(0, 3));
    at = 3;
  }
  while (at < name.size()) {
    std::size_t end = at;
    while (end < name.size() && !is_separator(name[end])) ++end;
    while (end < name.size() && is_separator(name[end])) ++end;
    parts.push_back(name.substr(at, end - at));
    at = end;
  }
  return parts;
}

std::size_t shared_prefix(const std::vector<std::string_view> &a, const std::vector<std::string_view> &b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

char *relocate_install_dir_core(const char *program, const char *bin_dir, const char *target_dir,
                                int canonicalise) {
  if (program == nullptr || bin_dir == nullptr || target_dir == nullptr) return nullptr;

  std::string program_path = program;
  if (path_basename(program) == program)
    if (std::optional<std::string> found = host_search_path(program)) program_path = *found;
  if (canonicalise)
    if (std::optional<std::string> full = host_full_path(program_path)) program_path = *full;

  std::vector<std::string_view> prog = split_components(program_path);
  std::vector<std::string_view> bin = split_components(bin_dir);
  std::vector<std::string_view> target = split_components(target_dir);
  if (!prog.empty()) prog.pop_back();  // the program's own file name

  if (prog.size() == bin.size() && shared_prefix(prog, bin) == prog.size()) return nullptr;
  std::size_t shared = shared_prefix(bin, target);
  if (shared == 0) return nullptr;

  std::string result;
  for (std::string_view part : prog) result += part;
  for (std::size_t i = shared; i < bin.size(); ++i) result += "../";
  for (std::size_t i = shared; i < target.size(); ++i) result += target[i];
  return checked_strdup(result.c_str());
}

char *relocate_install_dir(const char *program, const char *bin_dir, const char *target_dir) {
  return relocate_install_dir_core(program, bin_dir, target_dir, 1);
}

char *relocate_install_dir_nolinks(const char *program, const char *bin_dir, const char *target_dir) {
  return relocate_install_dir_core(program, bin_dir, target_dir, 0);
}
