// The relocation tables of an input that the final link is about to come
// to, read and converted on a worker while the main thread is still busy
// with earlier inputs.
//
// The main thread settles a section's references into discarded sections
// from its relocations before it hands the section on, and reading them
// (a read of the file and the conversion of every entry) was most of that
// work. A worker now reads the tables of the sections the final link will
// hand on; the main thread takes a table only when the section still has
// the headers, count and symbols it was read for, and reads it itself
// otherwise, also when the worker gave up on anything the serial read
// would report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zem/elflink/elflink-kept-copies-ahead.h"
#include "zem/elflink/elflink.h"

struct elf_input_source;

// The symbols that a table's relocations name, noted by the worker that
// read it: the main thread looks through these rather than through every
// relocation when most of the input's symbols need no look.
struct elf_named_symbols {
  std::vector<uint64_t> named;  // a bit for each index; none: not known
  // In a large table, the positions of the relocations by symbol: those
  // naming index i, ascending, from first[i] to first[i + 1]; none in others.
  std::vector<uint32_t> first;
  std::vector<uint32_t> positions;
};

class elf_reloc_tables_ahead {
 public:
  // The tables of `input`'s sections that may be handed on, none past a
  // bound on the bytes held; none either when the open-file cache does
  // not hold the input open (opening it could report what the serial link
  // reports elsewhere, or never).
  // With `noted` (null: none), the input's discarded copies are matched
  // on the worker too (elflink-kept-copies-ahead.h).
  elf_reloc_tables_ahead(zem_file *input, elf_noted_group_symbols *noted);
  ~elf_reloc_tables_ahead();
  elf_reloc_tables_ahead(const elf_reloc_tables_ahead &) = delete;
  elf_reloc_tables_ahead &operator=(const elf_reloc_tables_ahead &) = delete;

  zem_file *input() const { return input_; }
  bool empty() const { return seen_.empty() && kept_copies_ == nullptr; }
  // The descriptor the tables were read through, for the input's sections.
  const std::shared_ptr<const elf_input_source> &source() const { return source_; }

  // On a worker: reads every table that the main thread has not claimed.
  void read_all();
  // On a worker: matches the input's discarded copies, unless the main
  // thread came to them first.
  void match_kept_copies();
  // Claims the tables not read yet: the link has gone past the input.
  void give_up();

  // On the main thread: the kept member of the input's discarded copy
  // `section` when the worker matched it (null: none matches).
  std::optional<zem_section_record *> kept_member(const zem_section_record *section);

  // On the main thread, for the input's sections in their order: the
  // section's relocations as the serial read would give them (an array of
  // the caller's, to free), or null (not read yet, or being read): read
  // them serially. With `symbols`, also the symbols they name.
  zem_elf_reloc_record *take(zem_section_record *section, elf_named_symbols *symbols = nullptr);

 private:
  struct seen;
  struct table;
  bool unchanged(const seen &t) const;

  zem_file *input_;
  std::shared_ptr<const elf_input_source> source_;
  uint32_t symbol_count_;
  std::vector<seen> seen_;
  std::unique_ptr<table[]> tables_;  // one for each of seen_
  std::size_t next_taken_ = 0;
  std::unique_ptr<elf_kept_copies_ahead> kept_copies_;  // null: none matched here
};
