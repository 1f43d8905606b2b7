// The PowerPC ELF emulation template: the constants in which the six
// emulations differ, the state each keeps for the run, and the hooks they
// share. Each emulation's record calls the hooks with its own context.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "qv/emul/ppcscripts.h"
#include "qv/link/orphans.h"
#include "zem/ppc/elf32-ppc-options.h"

struct qv_emulation;
struct optscan_long_option;
struct search_dir_entry;
struct lang_input_node;
struct lang_output_node;
struct lang_node;
struct zem_section_record;

// Where an emulation's scripts come from.
enum class ppc_script_source : uint8_t { embedded_texts, hosted_texts, script_files };

// The constants of one emulation.
struct ppc_emul_config {
  const char *name;
  const char *target;
  bool little_endian;
  ppc_script_source scripts;
  // Full DT_NEEDED search also follows -rpath and the libraries' run paths.
  bool full_needed_search;
};

// A ppc476 padding fill: the instruction word 0x48000002 in one byte order.
struct ppc_emul_fill {
  uint32_t size;
  unsigned char data[4];
};

inline constexpr unsigned kPpcOrphanPlaceCount = 9;

// The state of one emulation, for the whole run.
struct ppc_emul_state {
  ppc_link_options options{0, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  bool no_tls_optimize = false;
  bool sdata_got = false;
  std::string build_id_style;  // empty: no build-id
  std::string audit;           // elements joined by the path-list separator
  std::string depaudit;
  lang_orphan_place orphan_places[kPpcOrphanPlaceCount]{};
  lang_output_node *orphan_after[kPpcOrphanPlaceCount]{};
  bool orphan_places_ready = false;
  ppc_emul_fill big_fill{4, {0x48, 0x00, 0x00, 0x02}};
  ppc_emul_fill little_fill{4, {0x02, 0x00, 0x00, 0x48}};
};

struct ppc_emul {
  const ppc_emul_config &config;
  ppc_emul_state &state;
};

// The six emulations, in list order, and the state of each.
inline constexpr unsigned kPpcEmulationCount = 6;
extern const ppc_emul_config ppc_emul_configs[kPpcEmulationCount];
extern const qv_emulation ppc_emul_records[kPpcEmulationCount];
ppc_emul ppc_emul_context(unsigned index);
// Puts every emulation's state back to its start (tests).
void ppc_emul_reset_states();

// Start-up, the step after the command line, the hand-over of the options
// and the final checks.
void ppc_emul_init_before_options(ppc_emul e);
void ppc_emul_after_command_line(ppc_emul e);
void ppc_emul_make_output_sections(ppc_emul e);
void ppc_emul_final_checks(ppc_emul e);
void ppc_emul_fill_code_padding(ppc_emul e, lang_node *statement, bool big_endian_output);

// Options.
void ppc_emul_extend_option_tables(int short_length, char **short_options, int long_count,
                                   optscan_long_option **long_table);
bool ppc_emul_handle_option(ppc_emul e, int code);
void ppc_emul_print_option_help(FILE *stream);
void ppc_emul_append_separated(std::string &list, const char *name, char separator);

// The built-in script (text, or a file name with `*is_file` set).
const char *ppc_emul_builtin_script(ppc_emul e, int *is_file);

// After the inputs are loaded, and the build-id note. The PLT and GOT
// places: of the two SPECIAL `.plt` and `.got` statements of a script, the
// ones the PLT kind (1 secure, else BSS) does not use are disabled.
void ppc_emul_set_plt_got_places(ppc_emul e, int plt_kind);
void ppc_emul_after_inputs_opened(ppc_emul e);
bool ppc_emul_write_build_id(zem_file *output);

// Shared-library search.
bool ppc_emul_open_shared_library(ppc_emul e, const char *arch, search_dir_entry *dir,
                                  lang_input_node *node);
bool ppc_emul_known_input_file(ppc_emul e, lang_input_node *node);

// Orphans.
lang_output_node *ppc_emul_place_orphan_section(ppc_emul e, zem_section_record *section,
                                                const char *name, int constraint);

// Around the layout.
void ppc_emul_before_layout(ppc_emul e);
void ppc_emul_after_layout(ppc_emul e);
