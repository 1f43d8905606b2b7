// Path services of the host: current directory, absolute paths, joining,
// ASCII lower-casing and the PATH search.
#include "platform/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

// Handles paths as text, asking the system only for the current directory and whether a PATH
// candidate exists. host_full_path puts host_current_dir before a relative path through
// host_path_join, then folds the result component by component; host_search_path uses the same
// join for each PATH entry. Symbolic links are not followed when folding, so "/a/link/.." becomes
// "/a" wherever the link leads.
std::optional<std::string> host_current_dir() {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    // ERANGE means only that the buffer was too small: 256 bytes are tried, then 512, and so on.
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> host_full_path(std::string_view path) {
  std::string joined;
  if (!path.empty() && path.front() == host_dir_separator) {
    joined = path;
  } else {
    std::optional<std::string> cwd = host_current_dir();
    if (!cwd) return std::nullopt;
    joined = host_path_join(*cwd, path);
  }

  // Rebuild the path from its components; ".." never climbs above the root.
  std::vector<std::string_view> parts;
  // The parts are views into joined, which must stay unchanged until the result is built.
  std::string_view rest = joined;
  while (!rest.empty()) {
    std::size_t cut = rest.find(host_dir_separator);
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With no parts left ".." is dropped, so "/a/../../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  for (std::string_view part : parts) {
    result += host_dir_separator;
    result += part;
  }
  if (result.empty()) result = host_dir_separator;
  return result;
}

std::string host_path_join(std::string_view dir, std::string_view name) {
  std::string result(dir);
  if (!result.empty() && result.back() != host_dir_separator) result += host_dir_separator;
  result += name;
  return result;
}

void host_lower_ascii(char *text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  }
}

std::optional<std::string> host_search_path(std::string_view program) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    std::size_t cut = rest.find(host_path_list_separator);
    std::string_view dir = rest.substr(0, cut);
    // An empty entry, as in "/bin::/usr/bin", stands for the current directory.
    std::string candidate = host_path_join(dir.empty() ? std::string_view(".") : dir, program);
    struct stat info;
    // The first regular file wins; its execute permission is not looked at.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    if (cut == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(cut + 1);
  }
}
