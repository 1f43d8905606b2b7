// Recognition of ELF32 core files (the identify_core slot of the ELF
// records) and the answers to the core-file queries from the core notes.
#include <sys/stat.h>

#include <cstring>

#include "zem/core/archures.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf.h"

namespace {

// The largest count whose 32-byte headers still total less than 4 GiB: 0x7ffffff * 32 is
// 0xffffffe0.
constexpr uint32_t kMaxProgramHeaders = 0x7ffffff;

// Sets the error and returns null together, so that a check can refuse the file in one statement.
const zem_target_record *wrong_format() {
  zem_set_error(ZEM_ERR_WRONG_FORMAT);
  return nullptr;
}

// Whether some ELF32 record of the target list claims the machine.
bool machine_claimed_elsewhere(uint16_t machine) {
  for (unsigned i = 0; zem_targets.list[i] != nullptr; ++i) {
    const zem_target_record *r = zem_targets.list[i];
    if (r->flavour != ZEM_FLAVOUR_ELF || r->backend_data == nullptr) continue;
    const auto *h = static_cast<const zem_elf_target_hooks *>(r->backend_data);
    if (h->size_info == nullptr || h->size_info->arch_size != 32) continue;
    // An alternate code of 0 means the record has none; without that test, machine 0 would match
    // records lacking alternates.
    if (machine == h->machine_code ||
        (h->alt_machine_code != 0 && machine == h->alt_machine_code) ||
        (h->alt_machine_code_2 != 0 && machine == h->alt_machine_code_2))
      return true;
  }
  return false;
}

bool machine_accepted(const zem_elf_target_hooks *hooks, uint16_t machine) {
  if (machine == hooks->machine_code) return true;
  if (hooks->alt_machine_code != 0 && machine == hooks->alt_machine_code) return true;
  if (hooks->alt_machine_code_2 != 0 && machine == hooks->alt_machine_code_2) return true;
  // The generic records take what no specific record claims.
  return hooks->machine_code == 0 && !machine_claimed_elsewhere(machine);
}

bool read_program_headers(zem_file *handle, zem_elf_file_data *data) {
  const zem_elf_file_header &eh = data->file_header;
  if (eh.e_phnum == 0) return true;
  // wrong_format() returns null, so this comparison is false: it sets the error and reports
  // failure in one expression.
  if (zem_set_position(handle, eh.e_phoff, SEEK_SET) != 0) return wrong_format() != nullptr;
  auto *table = static_cast<zem_elf_program_header *>(
      zem_pool_alloc_array(handle, eh.e_phnum, sizeof(zem_elf_program_header)));
  if (table == nullptr) return false;
  data->program_headers = table;
  uint8_t external[32];
  for (uint32_t i = 0; i < eh.e_phnum; ++i) {
    // Headers are read one by one because the 32-byte file form has to be converted to the host
    // structure.
    if (zem_read_bytes(external, sizeof external, handle) != sizeof external) return false;
    zem_elf32_swap_program_header_in(handle, external, &table[i]);
  }
  return true;
}

}  // namespace

// Checks run from cheap to costly: identification bytes, header fields, then the program header
// table. Sections are made only once the target is known to fit.
const zem_target_record *zem_elf32_identify_core(zem_file *handle) {
  const zem_target_record *target = handle->target;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  uint8_t external[52];
  if (zem_read_bytes(external, sizeof external, handle) != sizeof external) {
    // A failed read keeps its system error; only a file too short for the header is called a wrong
    // format.
    if (zem_current_error() == ZEM_ERR_SYSTEM_CALL) return nullptr;
    return wrong_format();
  }
  if (memcmp(external, "\177ELF", 4) != 0 || external[ZEM_EI_CLASS] != 1) return wrong_format();
  const uint8_t encoding = external[ZEM_EI_DATA];
  // Byte 1 means little-endian and 2 big-endian. Records for both orders may be tried on the same
  // file, and only one of matching order goes on.
  if ((encoding == 1 && target->header_byte_order != ZEM_ENDIAN_LITTLE) ||
      (encoding == 2 && target->header_byte_order != ZEM_ENDIAN_BIG) ||
      (encoding != 1 && encoding != 2))
    return wrong_format();

  if (!target->prepare_core(handle)) return nullptr;
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_file_header &eh = data->file_header;
  zem_elf32_swap_file_header_in(handle, external, &eh);

  if (!machine_accepted(hooks, eh.e_machine)) return wrong_format();
  // The entry size must be 32 because the table is read below in steps of exactly that size.
  if (eh.e_phoff == 0 || eh.e_type != ZEM_ET_CORE || eh.e_phentsize != 32) return wrong_format();
  // The header field has only 16 bits, so ELF uses 0xffff to say that the real count is in sh_info
  // of section header 0. A zero there leaves 0xffff as the count.
  if (eh.e_shoff != 0 && eh.e_phnum == 0xffff) {
    uint8_t shdr[40];
    if (zem_set_position(handle, eh.e_shoff, SEEK_SET) != 0 ||
        zem_read_bytes(shdr, sizeof shdr, handle) != sizeof shdr)
      return nullptr;
    zem_elf_section_header first{};
    zem_elf32_swap_section_header_in(handle, shdr, &first);
    if (first.sh_info != 0) eh.e_phnum = first.sh_info;
  }
  if (eh.e_phnum > 1) {
    if (eh.e_phnum > kMaxProgramHeaders) return wrong_format();
    // Reading the last header first shows that the file can hold the table before memory is
    // allocated for it. With e_phoff 52 and 3 headers, the probe is at 52 + 64 = 116. A single
    // header needs no probe, as the table read itself covers it.
    const uint64_t last = uint64_t{eh.e_phoff} + 32ull * (eh.e_phnum - 1);
    if (last > 0xffffffffull) return wrong_format();
    uint8_t probe[32];
    if (zem_set_position(handle, static_cast<int64_t>(last), SEEK_SET) != 0 ||
        zem_read_bytes(probe, sizeof probe, handle) != sizeof probe)
      return nullptr;
  }
  if (!read_program_headers(handle, data)) return nullptr;

  // A record with machine code 0 goes on even when its architecture can't be set; for a specific
  // record that is a failure.
  if (!_zem_generic_set_arch_and_machine(handle, hooks->arch, 0) && hooks->machine_code != 0)
    return nullptr;
  if (hooks->object_accepted != nullptr && !hooks->object_accepted(handle)) return wrong_format();

  uint64_t expected = 0;
  for (uint32_t i = 0; i < eh.e_phnum; ++i) {
    zem_elf_program_header *p = &data->program_headers[i];
    if (!zem_elf_program_header_to_sections(handle, p, static_cast<int>(i))) return nullptr;
    // `expected` becomes the furthest end of any segment with bytes in the file; empty ones don't
    // count, whatever their offset.
    if (p->p_filesz != 0 && uint64_t{p->p_offset} + p->p_filesz > expected)
      expected = uint64_t{p->p_offset} + p->p_filesz;
  }
  struct stat status;
  // A short file is still accepted, with a warning, so that what is there can be examined. A
  // segment at 0x1000 of 0x2000 bytes expects 12288 bytes, so a file of 8192 is reported.
  if (eh.e_phnum != 0 && zem_stat(handle, &status) == 0 &&
      static_cast<uint64_t>(status.st_size) < expected)
    _zem_emit_message(
        zem_translate("Warning: %B is truncated: expected core file size >= %lu, found: %lu."),
        handle, static_cast<unsigned long>(expected), static_cast<unsigned long>(status.st_size));
  handle->start_address = eh.e_entry;
  return target;
}

// Returns the stored pointer itself, not a copy. The handle must have core data, as with the two
// queries below.
const char *zem_elf_core_failing_command(zem_file *handle) {
  return zem_elf_data(handle)->core->command;
}

int zem_elf_core_failing_signal(zem_file *handle) { return zem_elf_data(handle)->core->signal; }

int zem_elf_core_process_id(zem_file *handle) { return zem_elf_data(handle)->core->pid; }

// Compares the program name recorded in the core with the last path component of the file name, so
// "/usr/bin/ls" is compared as "ls".
bool zem_elf_core_matches_program(zem_file *core, zem_file *program_handle) {
  if (core->target != program_handle->target) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    return false;
  }
  const char *program = zem_elf_data(core)->core->program;
  // With no recorded name there is nothing to contradict the match, so the answer is yes.
  if (program == nullptr) return true;
  const char *name = program_handle->file_name;
  if (const char *slash = strrchr(name, '/')) name = slash + 1;
  return strcmp(program, name) == 0;
}
