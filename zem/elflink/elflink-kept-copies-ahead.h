// Which member of a kept group stands for each discarded group member of
// an input the final link is about to come to, matched on a worker.
//
// The final link points every reference into a discarded group member at
// the member of the kept group that defines the same symbols, and matching
// the two (both inputs' symbols, their names compared) waited on memory
// for each discarded copy. The worker that reads an input's relocation
// tables ahead now also reads its symbol table, notes the symbols of its
// group members sorted by name for the inputs after it, and matches each
// discarded copy of the input against the members of its kept group as
// the worker of that group's input noted them. A copy stays with the main
// thread when anything the matcher would report comes up, when the kept
// group's input was not noted (yet), or when the main thread got there
// first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zem/elflink/elflink.h"

struct elf_input_source;
class elf_group_member_symbols;

// The group members' symbols of every input noted so far in one final link.
class elf_noted_group_symbols {
 public:
  void publish(const zem_file *input, std::shared_ptr<const elf_group_member_symbols> symbols);
  // Null when the input is not noted.
  std::shared_ptr<const elf_group_member_symbols> of(const zem_file *input) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<const zem_file *, std::shared_ptr<const elf_group_member_symbols>> noted_;
};

class elf_kept_copies_ahead {
 public:
  // On the main thread, before the walk over `input`'s sections.
  elf_kept_copies_ahead(zem_file *input, elf_noted_group_symbols *noted);
  ~elf_kept_copies_ahead();
  elf_kept_copies_ahead(const elf_kept_copies_ahead &) = delete;
  elf_kept_copies_ahead &operator=(const elf_kept_copies_ahead &) = delete;

  // On the main thread, for each of the input's sections in the walk.
  void note_section(zem_section_record *section) {
    if (section->output_section == &zem_abs_section && section->kept_section != nullptr)
      copies_.push_back({section, section->kept_section, nullptr, section->index, false});
  }
  // Whether the worker has the input's symbols to read.
  bool readable() const { return strings_ != nullptr; }

  // On a worker: notes the input's symbols and matches its copies.
  void match(const elf_input_source &source);
  // On the main thread: the input is passed.
  void give_up();

  // On the main thread: the member that stands for the discarded copy
  // `section` (null: none matches), as the full matcher would find it;
  // nothing when it is left to the main thread.
  std::optional<zem_section_record *> kept_member(const zem_section_record *section);

 private:
  struct copy {
    zem_section_record *section;
    zem_section_record *group;  // the kept copy when it was noted
    zem_section_record *member;
    uint32_t index;  // the section's: the walk notes them in this order
    bool matched;
  };
  void match_copies(const elf_group_member_symbols &mine);

  zem_file *input_;
  elf_noted_group_symbols *noted_;
  const char *strings_ = nullptr;  // the symbol names, held since loading
  uint32_t strings_size_ = 0;
  std::vector<copy> copies_;
  std::atomic<uint8_t> stage_{0};
};
