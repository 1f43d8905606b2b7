// INSERT AFTER/BEFORE and the placement of orphan sections: input sections
// that no input-section description selected.
#pragma once

#include <cstdint>

#include "qv/script/qvlang.h"

struct zem_section_record;
struct exp_node;

// One kind of orphan, owned by the emulation that places orphans.
struct lang_orphan_place {
  const char *name;
  uint32_t flags;
  // Where the next such section goes in the output file's section list:
  // the address of a link (a section's `next`, or the file's first_section).
  zem_section_record **section_link;
  // Where the next orphan statement goes in the statement list.
  lang_node **statement_link;
  // Where the next orphan statement goes in lang_output_list.
  lang_output_node **output_link;
};

using lang_orphan_match_fn = bool (*)(zem_section_record *candidate, zem_section_record *orphan);

lang_output_node *lang_output_node_for_flags(zem_section_record *section, uint32_t flags,
                                             lang_output_node **exact,
                                             lang_orphan_match_fn match);
lang_output_node *lang_place_orphan_section(zem_section_record *section, const char *name,
                                            int constraint, lang_output_node *after,
                                            lang_orphan_place *place, exp_node *address,
                                            lang_node_list *add_to);
lang_node **lang_insert_point_after(lang_output_node *statement);
void lang_process_inserts();
void lang_place_orphans();
