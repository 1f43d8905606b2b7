// The library's registry of format records: the target list with the
// records of every layer, and the library's start-up that hands them to the
// format-neutral code below.
#pragma once

#include "zem/core/target.h"

// The target list: the known records in search order, ended by a null.
extern const zem_target_record *zem_target_list[zem_target_list_entries];

// The records of the list, by name.
extern const zem_target_record zem_elf32_powerpc_target;
extern const zem_target_record zem_aixcoff_rs6000_target;
extern const zem_target_record zem_elf32_powerpcle_target;
extern const zem_target_record zem_ppcboot_target;
extern const zem_target_record zem_elf32_little_target;
extern const zem_target_record zem_elf32_big_target;
extern const zem_target_record zem_plugin_target;
extern const zem_target_record zem_srec_target;
extern const zem_target_record zem_symbolsrec_target;
extern const zem_target_record zem_verilog_target;
extern const zem_target_record zem_tekhex_target;
extern const zem_target_record zem_binary_target;
extern const zem_target_record zem_ihex_target;

// The registry of these records, for the library's start-up.
zem_target_registry zem_target_list_registry();

// Starts the library: fills the registry and the services through which
// the lower layers reach the higher ones. Called once, before any other
// operation of the library.
void zem_initialise();
