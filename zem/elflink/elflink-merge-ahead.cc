/*
 * Bets on which mergeable sections will end up together, and merges them on the worker pool before
 * their output sections are known. zem_elf_start_merge_sections picks the groups, makes their
 * records and leaves an elf_merge_ahead in the link table, whose constructor starts run() on a
 * worker. Collection later takes the object out, reuses records through made_for and passes merged
 * items on through hand_over; what is left over is released. The worker fills the reads and groups
 * without a lock, so the main thread must wait for it before looking at either.
 */
#include "zem/elflink/elflink-merge-ahead.h"

#include <algorithm>
#include <string>
#include <utility>

#include "support/tentative_work.h"
#include "zem/core/file.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-sections.h"

namespace {

// What groups sections before mapping: their kind of merge and their name.
std::string group_key(const zem_section_record *s) {
  // The two numbers go in as raw bytes of fixed width, followed by one letter, so the name that
  // ends the key cannot be confused with them. Size is left out, because sections of different
  // sizes merge together.
  const elf_merge_ahead::section_state state = elf_merge_state_of(s);
  std::string key(reinterpret_cast<const char *>(&state.entry_size), sizeof state.entry_size);
  key.append(reinterpret_cast<const char *>(&state.alignment_power), sizeof state.alignment_power);
  key += (s->flags & ZEM_SEC_STRINGS) != 0 ? 'S' : 'M';
  key += s->name;
  return key;
}

}  // namespace

elf_merge_ahead::section_state elf_merge_state_of(const zem_section_record *s) {
  return {s->size, s->flags, s->entry_size, s->alignment_power};
}

elf_merge_ahead::elf_merge_ahead(work_pool &pool, std::vector<elf_merge_read> reads,
                                 std::vector<section_state> states, std::vector<group> groups)
    : pool_(pool),
      reads_(std::move(reads)),
      states_(std::move(states)),
      groups_(std::move(groups)),
      workers_reads_(reads_) {
  for (std::size_t i = 0; i < reads_.size(); ++i) read_of_.emplace(reads_[i].section, i);
  // A group is found again by its first record, so no group may be empty here.
  for (std::size_t g = 0; g < groups_.size(); ++g) group_led_by_.emplace(groups_[g].sections[0], g);
  // Started last, because run() looks records up in the maps filled above.
  pool_.run(running_, [this] { run(); });
}

elf_merge_ahead::~elf_merge_ahead() {
  running_.wait();
  forget_unused();
}

void elf_merge_ahead::run() {
  workers_reads_.run(pool_);
  const zem_merge_workers workers = _zem_shared_merge_workers();
  // The merge may not report anything: whatever it would report makes the
  // group's serial merge report it in its place.
  tentative_work_scope tentatively;
  for (group &g : groups_) {
    // One unread section rules out the whole group, as its items would come from bytes that are
    // not there. Such a group stays unmerged and is left to the serial pass.
    const bool read = std::all_of(g.sections.begin(), g.sections.end(), [this](const auto *s) {
      return reads_[read_of_.at(s->input)].done;
    });
    if (!read) continue;
    try {
      if (!_zem_gather_merge_group(&g.merging, g.sections)) continue;
      _zem_merge_group_items(&g.merging, workers);
      g.merged = true;
    } catch (const tentative_work_abandoned &) {
      // Ends the loop over the groups as well: the later ones stay unmerged, while those already
      // marked merged remain usable.
      return;
    }
  }
}

const elf_merge_read *elf_merge_ahead::made_for(const zem_section_record *section) const {
  const auto found = read_of_.find(section);
  // A change of size, flags, entry size or alignment since the record was made disqualifies it,
  // and collection then makes a new one.
  if (found == read_of_.end() || states_[found->second] != elf_merge_state_of(section))
    return nullptr;
  return &reads_[found->second];
}

void elf_merge_ahead::hand_over(zem_merge_group *groups) {
  for (zem_merge_group *real = groups; real != nullptr; real = real->next) {
    if (real->last_section == nullptr) continue;
    // The record after the last one is looked up as the group's first, matching the key used in
    // the constructor.
    const auto led = group_led_by_.find(real->last_section->next);
    if (led == group_led_by_.end()) continue;
    group &g = groups_[led->second];
    // Clearing the mark once the items are taken keeps a second group from taking them too.
    if (g.merged && _zem_take_merged_items(real, &g.merging, g.sections)) g.merged = false;
  }
  forget_unused();
}

// Called by hand_over and again by the destructor, so groups without a table are passed over. The
// records let go of their items before the groups are released.
void elf_merge_ahead::forget_unused() {
  for (group &g : groups_) {
    if (g.merging.table == nullptr) continue;
    _zem_forget_merged_items(g.sections);
    _zem_release_merge_groups(&g.merging);
    g.merged = false;
  }
}

std::unique_ptr<elf_merge_ahead> elf_take_merge_ahead(zem_elf_link_table *table) {
  // The table's pointer is cleared as it is taken, so a second call gets null and ownership rests
  // with the caller alone.
  std::unique_ptr<elf_merge_ahead> ahead(std::exchange(table->merge_ahead, nullptr));
  if (ahead != nullptr) ahead->wait();
  return ahead;
}

void elf_end_merge_ahead(zem_elf_link_table *table) { elf_take_merge_ahead(table); }

void zem_elf_start_merge_sections(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  work_pool &pool = work_pool::shared();
  // The merge runs as a worker's task that hands its parts to the other
  // workers and waits for them: a lone worker would wait for itself.
  if (table == nullptr || table->merge_ahead != nullptr || pool.workers() < 2) return;
  const std::vector<zem_file *> inputs = elf_merge_inputs(output, params);
  const std::vector<std::vector<zem_section_record *>> mergeable = elf_mergeable_sections(inputs);
  struct candidate {
    zem_file *input;
    zem_section_record *section;
    std::size_t group;
  };
  std::vector<candidate> candidates;
  std::unordered_map<std::string, std::size_t> group_of;
  std::vector<uint64_t> group_bytes;
  // Stripping drops the debugging sections as they are mapped: not worth
  // reading.
  const bool strips_debugging = zem_strips_debugging(params);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    for (zem_section_record *s : mergeable[i]) {
      if ((strips_debugging && (s->flags & ZEM_SEC_DEBUGGING) != 0) ||
          !zem_section_bytes_in_file(inputs[i], s))
        continue;
      // A new key gets the next free number, 0 for the first and 1 for the second; a known key
      // keeps the number it has, and the size passed in is ignored.
      const auto [at, added] = group_of.emplace(group_key(s), group_bytes.size());
      if (added) group_bytes.push_back(0);
      // Excluded sections remain candidates but do not help their group reach the threshold.
      if ((s->flags & ZEM_SEC_EXCLUDE) == 0) group_bytes[at->second] += s->size;
      candidates.push_back({inputs[i], s, at->second});
    }
  // Only the groups that the workers would merge are worth the bet.
  const uint64_t shared_bytes = _zem_shared_merge_workers().min_shared_bytes;
  std::vector<elf_merge_read> reads;
  std::vector<elf_merge_ahead::section_state> states;
  std::vector<elf_merge_ahead::group> groups(group_bytes.size());
  for (const candidate &c : candidates) {
    // The sum counts, not the single section: with a threshold of 1000 bytes, sections of 600 and
    // 500 qualify together, while a lone one of 900 does not.
    if (group_bytes[c.group] < shared_bytes) continue;
    elf_merge_read r{c.input, c.section, nullptr, false, false};
    r.record = _zem_new_merge_record(c.input, c.section, &r.failed);
    // Failure is not reported here; collection finds no record for the section and tries again
    // itself.
    if (r.record == nullptr) continue;
    reads.push_back(r);
    // Pushed in step with the read, since made_for uses one index for both vectors.
    states.push_back(elf_merge_state_of(c.section));
    groups[c.group].sections.push_back(r.record);
  }
  // This shifts the group numbers, so it has to follow the last use of a candidate's number.
  std::erase_if(groups, [](const elf_merge_ahead::group &g) { return g.sections.empty(); });
  if (groups.empty()) return;
  table->merge_ahead =
      new elf_merge_ahead(pool, std::move(reads), std::move(states), std::move(groups));
}
