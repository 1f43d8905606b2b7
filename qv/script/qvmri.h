// MRI scripts: the commands record names in six lists, which become ordinary
// output-section statements at the end of the script. Entries come from the
// statement object stack and live for the run.
#pragma once

#include <cstdint>

struct exp_node;

struct mri_section_entry {
  mri_section_entry *next;
  const char *name;
  const char *alias_of;
  exp_node *address;
  exp_node *align;
  exp_node *subalign;
  bool load;
};

extern mri_section_entry *mri_order_list;
extern mri_section_entry *mri_addresses;
extern mri_section_entry *mri_load_only;
extern mri_section_entry *mri_aliases;
extern mri_section_entry *mri_alignments;
extern mri_section_entry *mri_subalignments;
extern exp_node *mri_pending_base;
extern bool mri_done;

void mri_list_add(mri_section_entry **list, const char *name, exp_node *address, const char *alias_of,
                  exp_node *align, exp_node *subalign);
void mri_set_section_address(const char *name, exp_node *address);
void mri_add_order(const char *name);
void mri_add_load_only(const char *name);
void mri_set_align(const char *name, exp_node *expression);
void mri_set_subalign(const char *name, exp_node *expression);
void mri_add_alias(const char *wanted, const char *existing, uint32_t number);
void mri_set_base(exp_node *expression);
void mri_add_load_file(const char *name);
void mri_set_output_name(const char *name);
void mri_add_public(const char *name, exp_node *expression);
void mri_set_format(const char *name);
void mri_set_truncate(uint32_t number);
void mri_build_statements();
// Empties the lists (start-up, tests).
void mri_reset();
