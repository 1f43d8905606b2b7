// The generic ELF32 formats "elf32-little" and "elf32-big": any 32-bit ELF
// file of their byte order whose machine no specific record claims. They
// read and list such files and link them through the library's generic
// linker; inputs with relocations are refused, since no relocation of an
// unknown machine can be applied.
#pragma once

#include "zem/core/archive.h"
#include "zem/core/archive_write.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/target.h"
#include "zem/elf/elf.h"

// The hooks record of both generic records.
// Not const: the page sizes can be set from the command line.
extern zem_elf_target_hooks zem_elf32_generic_hooks;

// The hooks every ELF32 hooks record starts from; each adds its machine's.
constexpr zem_elf_target_hooks zem_elf32_base_hooks() {
  zem_elf_target_hooks h{};
  h.dynamic_section_flags = 0x104103;
  h.final_header_fixups = zem_elf_set_osabi;
  h.is_function_type = zem_elf_type_is_function;
  h.function_symbol_size = zem_elf_function_symbol_size;
  h.link_order_error = _zem_emit_message;
  h.size_info = &zem_elf32_class_layout;
  h.attr_section_type = ZEM_SHT_OBJ_ATTRIBUTES;
  h.word_110 = 1;
  h.stack_alignment = 16;
  h.read_image_from_memory = zem_elf_read_image_from_memory;
  return h;
}

// Gives every relocation the generic description "UNKNOWN".
bool zem_elf_generic_info_to_howto(zem_file *handle, zem_reloc_record *reloc,
                                   zem_elf_reloc_record *elf_reloc);
// The add_file_symbols slot: refuses inputs with relocations.
bool zem_elf_generic_add_symbols(zem_file *handle, zem_link_params *params);
// `symbol_line_numbers`: no ELF caller; reaching it is an internal error.
zem_line_number *_zem_elf_get_lineno(zem_file *handle, zem_symbol_record *symbol);

// The record every ELF32 format starts from: the ELF object and section
// flags, archive reading and the cached-data slots. The ELF reading slots go
// on top, so that releasing an ELF handle frees its private data before it
// tears down any archive state.
constexpr zem_target_record zem_elf32_base_record(const char *name, zem_byte_order order,
                                                  uint8_t priority) {
  zem_target_record r = zem_generic_target_record(name, ZEM_FLAVOUR_ELF, order, order, 0xEC1FF,
                                                  0x3C1A13F, '/', 15, priority);
  r.drop_cached_data = _zem_free_cached_data;
  r.refresh_map_timestamp = _zem_always_true;
  return zem_with_archive_writing(zem_with_archive_reading(r));
}

// The ELF reading slots shared by every ELF record.
constexpr zem_target_record zem_elf32_with_reading_slots(zem_target_record r) {
  r.identify_object = zem_elf32_identify_object;
  r.identify_core = zem_elf32_identify_core;
  r.core_failing_command = zem_elf_core_failing_command;
  r.core_failing_signal = zem_elf_core_failing_signal;
  r.core_process_id = zem_elf_core_process_id;
  r.core_matches_program = zem_elf_core_matches_program;
  r.prepare_object = zem_elf_make_obj_data;
  r.prepare_core = zem_elf_make_core_data;
  r.release_format_data = zem_elf_release_private_data;
  r.init_new_section = zem_elf_on_new_section;
  r.print_file_private_data = zem_elf_print_private_data;
  r.symbol_table_size = zem_elf_symbol_table_size;
  r.read_symbol_table = zem_elf_read_symbol_table;
  r.new_symbol = zem_elf_new_symbol;
  r.print_symbol = zem_elf_describe_symbol;
  r.symbol_summary = zem_elf_symbol_summary;
  r.symbol_version_text = zem_elf_symbol_version_text;
  r.is_local_label = zem_elf_is_local_label;
  r.symbol_line_numbers = _zem_elf_get_lineno;
  r.find_source_line = zem_elf_nearest_line;
  r.find_symbol_line = zem_elf_line_of_symbol;
  r.find_inlining_caller = zem_elf_inliner_info;
  r.section_relocs_size = zem_elf_section_relocs_size;
  r.read_section_relocs = zem_elf_read_section_relocs;
  r.set_architecture = zem_elf_set_architecture;
  r.in_section_group = zem_elf_in_section_group;
  r.section_group_name = zem_elf_section_group_name;
  r.dynamic_symbol_table_size = zem_elf_dynamic_symbol_table_size;
  r.read_dynamic_symbol_table = zem_elf_read_dynamic_symbol_table;
  r.dynamic_relocs_size = zem_elf_dynamic_relocs_size;
  r.read_dynamic_relocs = zem_elf_read_dynamic_relocs;
  return r;
}

// A generic ELF32 record: the reading slots, the generic linker with the
// generic ELF symbol adder, the synthetic PLT symbols and the generic hooks.
constexpr zem_target_record zem_elf32_generic_record(zem_target_record r) {
  r = zem_with_generic_linker(zem_elf32_with_reading_slots(r));
  r.howto_for_code = _zem_default_howto_for_code;
  r.add_file_symbols = zem_elf_generic_add_symbols;
  r.make_synthetic_symbols = zem_elf_make_plt_symbols;
  r.backend_data = &zem_elf32_generic_hooks;
  return r;
}
