// Architecture records: one constant record per processor variant, chained
// per family, with the widths generic code needs and the tests that decide
// which record a link of two inputs gets.
#pragma once

#include <cstdint>

#include "zem/core/file.h"

struct zem_file;

enum zem_arch_family : uint32_t {
  ZEM_ARCH_UNKNOWN = 0,
  ZEM_ARCH_PLUGIN = 24,
  ZEM_ARCH_POWERPC = 25,
  ZEM_ARCH_RS6000 = 26,
};

// Machine numbers that other code tests.
inline constexpr uint32_t ZEM_MACH_PPC_COMMON = 32;
inline constexpr uint32_t ZEM_MACH_PPC_COMMON64 = 64;
inline constexpr uint32_t ZEM_MACH_PPC_VLE = 84;
inline constexpr uint32_t ZEM_MACH_RS6000 = 6000;

struct zem_machine_record {
  uint32_t bits_per_word;
  uint32_t bits_per_address;
  uint32_t bits_per_byte;
  zem_arch_family architecture;
  uint32_t machine;
  const char *family_name;
  const char *printable_name;
  uint32_t section_alignment_power;
  bool is_default;
  const zem_machine_record *(*compatible)(const zem_machine_record *,
                                          const zem_machine_record *);
  bool (*matches_name)(const zem_machine_record *, const char *text);
  uint8_t *(*fill_pattern)(uint64_t count, bool big_endian, bool code);
  const zem_machine_record *next;
};

// The record new handles get: no family, never found by (architecture, machine).
extern const zem_machine_record zem_unknown_arch;

const zem_machine_record *zem_find_arch_record(zem_arch_family architecture, uint32_t machine);
const zem_machine_record *zem_find_arch_by_string(const char *text);
const char **zem_list_arch_names();
const char *zem_arch_machine_display_name(zem_arch_family architecture, uint32_t machine);
uint32_t zem_octets_per_byte_for(zem_arch_family architecture, uint32_t machine);
// Inline: the relocation engine asks these of every relocation.
inline uint32_t zem_octets_per_byte_of(const zem_file *handle) {
  return handle->machine->bits_per_byte / 8;
}

const zem_machine_record *zem_arch_record_of(const zem_file *handle);
zem_arch_family zem_architecture_of(const zem_file *handle);
uint32_t zem_machine_of(const zem_file *handle);
uint32_t zem_bits_per_byte_of(const zem_file *handle);
inline uint32_t zem_bits_per_address_of(const zem_file *handle) {
  return handle->machine->bits_per_address;
}
const char *zem_arch_display_name(const zem_file *handle);
void zem_attach_arch_record(zem_file *handle, const zem_machine_record *record);

bool _zem_generic_set_arch_and_machine(zem_file *handle, zem_arch_family architecture,
                                       uint32_t machine);
const zem_machine_record *zem_compatible_arch_record(const zem_file *first,
                                                     const zem_file *second,
                                                     bool accept_unknown);

const zem_machine_record *_zem_generic_arch_compatible(const zem_machine_record *a,
                                                       const zem_machine_record *b);
bool _zem_generic_arch_matches_name(const zem_machine_record *record, const char *text);
uint8_t *_zem_generic_fill_pattern(uint64_t count, bool big_endian, bool code);
