// The link driver: the order of the phases of a link, from opening the
// output through loading the inputs, mapping, layout and the final
// assignments to the checks of the result and the entry address. Each
// phase's own rules live in the module that implements it.
#pragma once

#include <cstdint>
#include <vector>

#include "qv/link/linkengine.h"

struct lang_wildcard_node;
struct lang_input_node;
struct zem_section_record;

// The target that inputs are opened with; TARGET statements change it.
extern const char *lang_current_target;
// log2 of the output's octets per addressable unit.
extern uint32_t lang_octet_shift;
// The section whose address is the entry address when no symbol gives one.
inline constexpr const char *lang_entry_section_name = ".text";

// The output target named `name`, or the one most like it with the byte
// order that -EB or -EL asks for.
const char *lang_target_for_byte_order(const char *name);

// Enters `name` into the link hash table as an undefined symbol.
void lang_insert_undefined(const char *name);

// One (input, section) that a wildcard statement selects.
using lang_section_visit_fn = void (*)(lang_wildcard_node *wildcard, lang_input_node *input,
                                       zem_section_record *section, void *data);

// The layout phases that the driver runs in order; the section-selection,
// mapping, orphan, sizing and region modules implement them. A slot left
// empty is a phase not present in this build: the driver stops there with
// an internal error rather than pretend to lay out. Filled at build time;
// tests put their own phases in.
struct lang_layout_steps {
  // Runs the assignments of the tree in a phase (mark, final).
  void (*run_assignments)(int phase);
  // Evaluates the ORIGIN and LENGTH expressions of the memory regions.
  void (*evaluate_regions)();
  // Allocates every common symbol in the output.
  void (*allocate_commons)();
  // Visits every section that a wildcard statement selects.
  void (*walk_wildcard)(lang_wildcard_node *wildcard, lang_section_visit_fn visit, void *data);
  // Applies --sort-section to the wildcard patterns.
  void (*apply_sort_option)();
  // Maps the input sections to output sections (the mapping pass).
  void (*map_input_sections)();
  // Moves the statements of INSERT commands into place.
  void (*process_inserts)();
  // Places the sections that no statement selected.
  void (*place_orphans)();
  // Sizes every section once and assigns addresses.
  void (*size_all_sections)(bool *relax_again, bool check_regions);
};
extern lang_layout_steps lang_layout;

// Processor time spent in each phase of the last run of the driver, in
// order (for benchmarks).
struct lang_phase_time {
  const char *name;
  uint64_t usec;
};
const std::vector<lang_phase_time> &lang_driver_phase_times();

// One program header of PHDRS with the output sections assigned to it, in
// output-section order, as the driver collected them before sizing.
struct lang_recorded_phdr {
  uint32_t type;
  uint32_t flags;
  uint32_t load_address;
  bool has_flags;
  bool has_load_address;
  bool filehdr;
  bool phdrs;
  std::vector<zem_section_record *> sections;
};
const std::vector<lang_recorded_phdr> &lang_recorded_phdrs();

// Puts the driver's own state back to its start (tests).
void lang_driver_reset();
