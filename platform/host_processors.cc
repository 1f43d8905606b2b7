// How many processors the process may really use. The count of the machine
// says little on a loaded build host: a process pinned to one core, or
// limited to a share of processor time by its control group, that starts a
// worker per machine processor only makes its threads take turns.
#include "platform/host.h"

#include <sched.h>

#include <fstream>
#include <optional>
#include <string>

namespace {

unsigned affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// Processors' worth of time that a quota gives: "max" (none) or a quota and
// a period in microseconds, rounded up so that a part of one counts as one.
std::optional<unsigned> quota_processors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<unsigned>((quota + period - 1) / period);
}

std::optional<unsigned> unified_quota(const std::string &dir) {
  std::ifstream in(dir + "/cpu.max");
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  try {
    return quota_processors(std::stoll(quota), period);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<unsigned> legacy_quota(const std::string &dir) {
  std::ifstream quota_in(dir + "/cpu.cfs_quota_us"), period_in(dir + "/cpu.cfs_period_us");
  long long quota = 0, period = 0;
  if (!(quota_in >> quota) || !(period_in >> period)) return std::nullopt;
  return quota_processors(quota, period);
}

// The smallest quota on the way from the process's own group up to the root
// of the hierarchy mounted at `mount`: every level limits the ones below it.
// Inside a container the group's path may not exist under the mount; the
// levels that do are still read.
template <typename Read>
std::optional<unsigned> quota_along(const std::string &mount, std::string group, Read read) {
  std::optional<unsigned> least;
  for (;;) {
    if (std::optional<unsigned> here = read(mount + group); here && (!least || *here < *least))
      least = here;
    if (group.empty() || group == "/") break;
    std::string::size_type slash = group.rfind('/');
    group.erase(slash == std::string::npos ? 0 : slash);
  }
  return least;
}

std::optional<unsigned> cgroup_quota() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::optional<unsigned> least;
  auto keep = [&least](std::optional<unsigned> q) {
    if (q && (!least || *q < *least)) least = q;
  };
  // Lines are "id:controllers:path": id 0 with no controllers is the unified
  // hierarchy, a list naming "cpu" the older processor controller.
  while (std::getline(in, line)) {
    std::string::size_type first = line.find(':');
    std::string::size_type second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      keep(quota_along("/sys/fs/cgroup", path, unified_quota));
      continue;
    }
    std::string listed = "," + controllers + ",";
    if (listed.find(",cpu,") != std::string::npos)
      keep(quota_along("/sys/fs/cgroup/" + controllers, path, legacy_quota));
  }
  return least;
}

}  // namespace

unsigned host_usable_processors() {
  unsigned count = affinity_processors();
  if (count == 0) count = 1;
  if (std::optional<unsigned> quota = cgroup_quota(); quota && *quota < count) count = *quota;
  return count == 0 ? 1 : count;
}
