// Writing notes: one note appended to a growing buffer, the register notes
// of core files by pseudo-section name, and the process-information notes.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "zem/core/errors.h"
#include "zem/core/target.h"
#include "zem/elf/elf-notes.h"

namespace {

constexpr uint32_t align4(uint32_t value) { return (value + 3) & ~uint32_t{3}; }

struct RegisterNote {
  std::string_view section;
  const char *owner;  // null: "FreeBSD" or "LINUX" by the backend's OS ABI
  uint32_t type;
};

// Looked up by exact section name, so a per-thread name such as ".reg2/12" finds no row.
constexpr RegisterNote kRegisterNotes[] = {
    {".reg2", "CORE", 2},
    {".reg-xfp", "LINUX", 0x46e62b7f},
    {".reg-xstate", nullptr, 514},
    {".reg-ppc-vmx", "LINUX", 256},
    {".reg-ppc-vsx", "LINUX", 258},
    {".reg-s390-high-gprs", "LINUX", 768},
    {".reg-s390-timer", "LINUX", 769},
    {".reg-s390-todcmp", "LINUX", 770},
    {".reg-s390-todpreg", "LINUX", 771},
    {".reg-s390-ctrs", "LINUX", 772},
    {".reg-s390-prefix", "LINUX", 773},
    {".reg-s390-last-break", "LINUX", 774},
    {".reg-s390-system-call", "LINUX", 775},
    {".reg-s390-tdb", "LINUX", 776},
    {".reg-s390-vxrs-low", "LINUX", 777},
    {".reg-s390-vxrs-high", "LINUX", 778},
    {".reg-arm-vfp", "LINUX", 1024},
    {".reg-aarch-tls", "LINUX", 1025},
    {".reg-aarch-hw-break", "LINUX", 1026},
    {".reg-aarch-hw-watch", "LINUX", 1027},
};

// Copies at most `width` bytes of the text and zero-fills the rest of the
// field; a text that fills the field has no NUL.
void put_text(uint8_t *field, const char *text, size_t width) {
  // A longer text is cut at the width and not read past it; a null text leaves the field zero.
  memset(field, 0, width);
  if (text != nullptr) memcpy(field, text, strnlen(text, width));
}

}  // namespace

uint8_t *zem_elf_append_note(zem_file *handle, uint8_t *buffer, uint32_t *size,
                             const char *name, uint32_t type, const void *descriptor,
                             uint32_t descriptor_size) {
  // The name length counts the NUL, and a null name gives zero. With the name "CORE" and a
  // 124-byte descriptor, namesz is 5, padded to 8, and the note needs 12 + 8 + 124 = 144 bytes.
  const uint32_t namesz = name != nullptr ? static_cast<uint32_t>(strlen(name)) + 1 : 0;
  const uint32_t need = 12 + align4(namesz) + align4(descriptor_size);
  // The result goes into its own pointer because a failed realloc leaves the old block alive.
  // After success the old pointer is dead, so callers must go on with the returned one. A null
  // buffer with a size of zero starts a new buffer.
  auto *grown = static_cast<uint8_t *>(realloc(buffer, *size + need));
  if (grown == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  uint8_t *p = grown + *size;
  // Zeroing first supplies the padding after the name and the descriptor; the header still records
  // the unpadded lengths.
  memset(p, 0, need);
  const zem_target_record *t = handle->target;
  t->write_header_32(namesz, p);
  t->write_header_32(descriptor_size, p + 4);
  t->write_header_32(type, p + 8);
  if (name != nullptr) memcpy(p + 12, name, namesz);
  // The descriptor starts at the padded end of the name. The size test lets an empty descriptor be
  // passed as null.
  if (descriptor_size != 0) memcpy(p + 12 + align4(namesz), descriptor, descriptor_size);
  *size += need;
  return grown;
}

uint8_t *zem_elf_write_register_note(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                     const char *section_name, const void *contents,
                                     uint32_t contents_size) {
  for (const RegisterNote &note : kRegisterNotes) {
    if (note.section != section_name) continue;
    const char *owner = note.owner;
    if (owner == nullptr) owner = zem_elf_hooks_of(handle)->os_abi == 9 ? "FreeBSD" : "LINUX";
    return zem_elf_append_note(handle, buffer, size, owner, note.type, contents, contents_size);
  }
  // Unlike the process notes below, an unknown name leaves the buffer and its size as they were,
  // still owned by the caller.
  return nullptr;
}

uint8_t *zem_elf_write_process_status_note(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                           int pid, int signal, const void *registers) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  uint8_t *result = nullptr;
  if (hooks->write_core_note != nullptr)
    result = hooks->write_core_note(handle, buffer, size, 1, pid, signal, registers);
  // A hook that fails must leave the buffer allocated, as zem_elf_append_note does, because it is
  // freed here. The caller must not use or free it after a null result.
  if (result == nullptr) free(buffer);
  return result;
}

uint8_t *zem_elf_write_process_info_note(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                         const char *program, const char *arguments) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  uint8_t *result = nullptr;
  // The arguments after the note type depend on that type: program and arguments for 3, but pid,
  // signal and registers for 1.
  if (hooks->write_core_note != nullptr)
    result = hooks->write_core_note(handle, buffer, size, 3, program, arguments);
  if (result == nullptr) free(buffer);
  return result;
}

uint8_t *zem_elf_write_process_info_32(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                       const zem_elf_process_info &info) {
  uint8_t d[124] = {};
  const zem_target_record *t = handle->target;
  d[0] = info.state;
  d[1] = info.state_letter;
  d[2] = info.zombie;
  d[3] = info.nice;
  // The flags keep their low 32 bits, and the user and group numbers their low 16: a uid of 70000
  // is written as 4464.
  t->write_data_32(static_cast<uint32_t>(info.flags), d + 4);
  t->write_data_16(static_cast<uint16_t>(info.uid), d + 8);
  t->write_data_16(static_cast<uint16_t>(info.gid), d + 10);
  t->write_data_32(info.pid, d + 12);
  t->write_data_32(info.ppid, d + 16);
  t->write_data_32(info.pgrp, d + 20);
  t->write_data_32(info.sid, d + 24);
  put_text(d + 28, info.program, 16);
  put_text(d + 44, info.arguments, 80);
  return zem_elf_append_note(handle, buffer, size, "CORE", 3, d, sizeof d);
}

uint8_t *zem_elf_write_process_info_64(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                       const zem_elf_process_info &info) {
  // The flag word sits at 8-15 as in the published 64-bit layout, with
  // bytes 4-7 zero; no byte of the descriptor is left unwritten.
  uint8_t d[136] = {};
  const zem_target_record *t = handle->target;
  d[0] = info.state;
  d[1] = info.state_letter;
  d[2] = info.zombie;
  d[3] = info.nice;
  t->write_data_64(info.flags, d + 8);
  // Both ids take a full 32 bits here, so later fields sit further on than in the 32-bit form: the
  // arguments start at 56, and their 80 bytes end the descriptor at 136.
  t->write_data_32(info.uid, d + 16);
  t->write_data_32(info.gid, d + 20);
  t->write_data_32(info.pid, d + 24);
  t->write_data_32(info.ppid, d + 28);
  t->write_data_32(info.pgrp, d + 32);
  t->write_data_32(info.sid, d + 36);
  put_text(d + 40, info.program, 16);
  put_text(d + 56, info.arguments, 80);
  return zem_elf_append_note(handle, buffer, size, "CORE", 3, d, sizeof d);
}
