#include "zem/core/copies_ahead.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace {

// Signatures are kept by a 64-bit hash only: a collision makes a worker
// rely on a group that is not recorded, which the main thread's check
// catches like any other lost bet.
constexpr std::size_t kShards = 64;

struct shard {
  std::mutex lock;
  std::unordered_map<uint64_t, uint64_t> first_place;  // by signature hash
};

struct known_groups {
  std::atomic<bool> enabled{false};
  std::array<shard, kShards> shards;

  shard &of(uint64_t hash) { return shards[(hash >> 7) % kShards]; }
};

known_groups &known() {
  static known_groups instance;
  return instance;
}

thread_local zem_copies_ahead_scope *current_scope = nullptr;

uint64_t hash_of(std::string_view signature) { return std::hash<std::string_view>{}(signature); }

// Places count from 1: 0 is a group recorded by the link itself.
constexpr uint64_t kRecorded = 0;

void record(uint64_t hash, uint64_t place) {
  shard &s = known().of(hash);
  std::lock_guard hold(s.lock);
  auto [at, added] = s.first_place.try_emplace(hash, place);
  if (!added && place < at->second) at->second = place;
}

}  // namespace

void zem_copies_ahead_start(bool enabled) {
  known_groups &k = known();
  for (shard &s : k.shards) {
    std::lock_guard hold(s.lock);
    s.first_place.clear();
  }
  k.enabled.store(enabled, std::memory_order_release);
}

void zem_copies_ahead_recorded(std::string_view signature) {
  if (known().enabled.load(std::memory_order_acquire)) record(hash_of(signature), kRecorded);
}

zem_copies_ahead_scope::zem_copies_ahead_scope(uint64_t place)
    : place_(place + 1), active_(known().enabled.load(std::memory_order_acquire)) {
  if (active_) current_scope = this;
}

zem_copies_ahead_scope::~zem_copies_ahead_scope() {
  if (active_) current_scope = nullptr;
}

zem_copies_ahead_scope *zem_copies_ahead_scope::current() { return current_scope; }

bool zem_copies_ahead_scope::met_before(std::string_view signature) const {
  const uint64_t hash = hash_of(signature);
  shard &s = known().of(hash);
  std::lock_guard hold(s.lock);
  const auto found = s.first_place.find(hash);
  return found != s.first_place.end() && found->second < place_;
}

void zem_copies_ahead_scope::meet(std::string_view signature) { met_.push_back(hash_of(signature)); }

void zem_copies_ahead_scope::publish() {
  for (const uint64_t hash : met_) record(hash, place_);
  met_.clear();
}
