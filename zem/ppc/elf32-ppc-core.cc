// PowerPC core-file notes: the process status (signal, thread id and the
// general registers) and the process information (program and command),
// read from and written as "CORE" notes.
#include <cstdarg>
#include <cstring>
#include <iterator>

#include "zem/core/target.h"
#include "zem/elf/elf-notes.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

constexpr uint32_t kStatusSize = 268;
constexpr uint32_t kInfoSize = 128;
// The registers are 48 words at bytes 72 to 263 of the 268-byte status descriptor. Reader and
// writer share these constants and must agree on them.
constexpr uint32_t kRegistersAt = 72;
constexpr uint32_t kRegistersSize = 192;

// Relies on the caller having zeroed the field: a short text is padded by those zeros and a null
// text leaves the field empty. A text of `width` bytes or more fills the field with no terminator.
void put_text(uint8_t *field, const char *text, size_t width) {
  if (text != nullptr) memcpy(field, text, strnlen(text, width));
}

}  // namespace

bool ppc_elf_read_core_status_note(zem_file *handle, zem_elf_note *note) {
  // The size is the only test of the layout; on a mismatch the core data stays untouched.
  if (note->descsz != kStatusSize) return false;
  zem_elf_core_data *core = zem_elf_data(handle)->core;
  const zem_target_record *t = handle->target;
  core->signal = t->read_data_u16(note->desc + 12);
  core->lwpid = static_cast<int>(t->read_data_u32(note->desc + 24));
  // The register section is described by its position in the file, the descriptor's start plus 72,
  // rather than by the bytes in `note->desc`.
  return zem_elf_make_core_pseudosection(handle, ".reg", kRegistersSize,
                                         uint64_t{note->desc_position} + kRegistersAt);
}

bool ppc_elf_read_core_process_note(zem_file *handle, zem_elf_note *note) {
  if (note->descsz != kInfoSize) return false;
  zem_elf_core_data *core = zem_elf_data(handle)->core;
  core->pid = static_cast<int>(handle->target->read_data_u32(note->desc + 16));
  core->program = zem_elf_copy_core_string(handle, note->desc + 32, 16);
  core->command = zem_elf_copy_core_string(handle, note->desc + 48, 80);
  if (core->command != nullptr) {
    // The recorded argument string ends in one blank.
    const size_t length = strlen(core->command);
    // Only one blank is dropped: `ls -l ` becomes `ls -l`, and a second trailing blank would stay.
    if (length != 0 && core->command[length - 1] == ' ') core->command[length - 1] = '\0';
  }
  return true;
}

// The arguments after `type` depend on it: for 1 the thread id, the signal and a pointer to 192
// bytes of registers; for 3 the program and its arguments. Any other type appends nothing and
// returns null.
uint8_t *ppc_elf_write_core_note(zem_file *handle, uint8_t *buffer, uint32_t *size, int type,
                                 ...) {
  va_list values;
  va_start(values, type);
  uint8_t *result = nullptr;
  const zem_target_record *t = handle->target;
  if (type == 1) {
    // These must be fetched in the order the caller passes them, which is not the order of their
    // places in the descriptor.
    const int pid = va_arg(values, int);
    const int signal = va_arg(values, int);
    const void *registers = va_arg(values, const void *);
    uint8_t d[kStatusSize] = {};
    t->write_data_16(static_cast<uint16_t>(signal), d + 12);
    t->write_data_32(static_cast<uint32_t>(pid), d + 24);
    memcpy(d + kRegistersAt, registers, kRegistersSize);
    result = zem_elf_append_note(handle, buffer, size, "CORE", 1, d, sizeof d);
  } else if (type == 3) {
    const char *program = va_arg(values, const char *);
    const char *arguments = va_arg(values, const char *);
    // This form is given no process id, so the word at 16 stays zero;
    // `ppc_write_process_info_note` fills it in.
    uint8_t d[kInfoSize] = {};
    put_text(d + 32, program, 16);
    put_text(d + 48, arguments, 80);
    result = zem_elf_append_note(handle, buffer, size, "CORE", 3, d, sizeof d);
  }
  va_end(values);
  return result;
}

uint8_t *ppc_write_process_info_note(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                     const zem_elf_process_info &info) {
  uint8_t d[kInfoSize] = {};
  const zem_target_record *t = handle->target;
  d[0] = info.state;
  d[1] = info.state_letter;
  d[2] = info.zombie;
  d[3] = info.nice;
  t->write_data_32(static_cast<uint32_t>(info.flags), d + 4);
  const uint32_t words[] = {info.uid, info.gid, info.pid, info.ppid, info.pgrp, info.sid};
  // The six words take bytes 8 to 31, just before the program name at 32. The third, `pid`, lands
  // at 16, where `ppc_elf_read_core_process_note` looks for it.
  for (size_t i = 0; i < std::size(words); ++i) t->write_data_32(words[i], d + 8 + 4 * i);
  put_text(d + 32, info.program, 16);
  put_text(d + 48, info.arguments, 80);
  return zem_elf_append_note(handle, buffer, size, "CORE", 3, d, sizeof d);
}
