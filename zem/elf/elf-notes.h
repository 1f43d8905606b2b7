// ELF notes: the parser that walks a note buffer (build identifiers and
// probe descriptions of objects, process state of core files), the
// pseudo-sections of core files and the writers of notes.
#pragma once

#include <cstdint>

#include "zem/core/file.h"
#include "zem/elf/elf.h"

// Walks the notes of `buffer`; false when a note does not fit the buffer
// or a handler fails. `position` is the buffer's file position.
bool zem_elf_parse_notes(zem_file *handle, const uint8_t *buffer, uint64_t size,
                         uint64_t position);

// The owner handlers of core notes, by owner name.
bool _zem_elf_generic_core_note(zem_file *handle, zem_elf_note *note);
bool _zem_elf_freebsd_core_note(zem_file *handle, zem_elf_note *note);
bool _zem_elf_netbsd_core_note(zem_file *handle, zem_elf_note *note);
bool _zem_elf_openbsd_core_note(zem_file *handle, zem_elf_note *note);
bool _zem_elf_qnx_core_note(zem_file *handle, zem_elf_note *note);
bool zem_elf_section_from_spu_note(zem_file *handle, zem_elf_note *note);

// A core pseudo-section "<name>/<lwpid or pid>" and, when none exists yet,
// one of the plain name; both with contents, the given size and position.
bool zem_elf_make_core_pseudosection(zem_file *handle, const char *name, uint32_t size,
                                     uint64_t position);
// A pseudo-section over a note's descriptor.
bool _zem_elf_note_pseudosection(zem_file *handle, const char *name, zem_elf_note *note);
// A section of contents made even when the name exists already.
zem_section_record *_zem_elf_core_section(zem_file *handle, const char *name, uint32_t size,
                                          uint64_t position, unsigned alignment_power);
// The bytes up to the first NUL within `max_length`, copied into the pool.
char *zem_elf_copy_core_string(zem_file *handle, const uint8_t *bytes, uint32_t max_length);

// Appends one note to a heap buffer that grows (realloc); null on
// allocation failure, leaving the old buffer to the caller.
uint8_t *zem_elf_append_note(zem_file *handle, uint8_t *buffer, uint32_t *size,
                             const char *name, uint32_t type, const void *descriptor,
                             uint32_t descriptor_size);

// The register-note writer for a register pseudo-section name: appends the
// section's contents as the note of that name's owner and type; null for a
// name that is no register section.
uint8_t *zem_elf_write_register_note(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                     const char *section_name, const void *contents,
                                     uint32_t contents_size);
// Process status (type 1) and process information (type 3) through the
// backend's write_core_note hook; without one, or when it fails, the buffer
// is released and null returned.
uint8_t *zem_elf_write_process_status_note(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                           int pid, int signal, const void *registers);
uint8_t *zem_elf_write_process_info_note(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                         const char *program, const char *arguments);

// The fields of a process-information note.
struct zem_elf_process_info {
  uint8_t state;
  uint8_t state_letter;
  uint8_t zombie;
  uint8_t nice;
  uint64_t flags;
  uint32_t uid;
  uint32_t gid;
  uint32_t pid;
  uint32_t ppid;
  uint32_t pgrp;
  uint32_t sid;
  const char *program;    // at most 16 characters are kept
  const char *arguments;  // at most 80
};
// The "CORE" type-3 descriptor built from the record: 124 bytes in the
// 32-bit form, 136 in the 64-bit one.
uint8_t *zem_elf_write_process_info_32(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                       const zem_elf_process_info &info);
uint8_t *zem_elf_write_process_info_64(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                       const zem_elf_process_info &info);
