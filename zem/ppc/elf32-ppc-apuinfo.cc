// The ".PPC.EMB.apuinfo" note: the records of every input of a link are
// merged into one list of distinct values, and the output's note is
// rewritten from that list once the output's contents are written.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kNameSize = 8;
constexpr uint32_t kNoteType = 2;
constexpr char kNoteName[kNameSize] = "APUinfo";

// The merge state of the one output being written. Values are kept in the
// order they were first seen; the note lists them newest first.
struct apuinfo_state {
  std::vector<uint32_t> values;
  bool seen = false;
};
apuinfo_state state;

void add_value(uint32_t value) {
  if (std::find(state.values.begin(), state.values.end(), value) == state.values.end())
    state.values.push_back(value);
}

// Reads one input's note into the list; false (after the message) when the
// input's note is corrupt or cannot be read.
bool gather(zem_file *input, zem_section_record *section, std::vector<uint8_t> &buffer) {
  const uint32_t size = section->size;
  if (size < kHeaderSize) {
    _zem_emit_message(zem_translate("corrupt %s section in %B"), input, kApuinfoSectionName);
    return false;
  }
  // The buffer is never sized from a header that claims more than the file.
  if (!zem_range_in_file(input, section->file_position, size)) {
    _zem_emit_message(zem_translate("unable to read in %s section from %B"), input,
                      kApuinfoSectionName);
    return false;
  }
  if (buffer.size() < size) buffer.assign(size, 0);
  if (zem_set_position(input, section->file_position, SEEK_SET) != 0 ||
      zem_read_bytes(buffer.data(), size, input) != size) {
    _zem_emit_message(zem_translate("unable to read in %s section from %B"), input,
                      kApuinfoSectionName);
    return false;
  }
  const zem_target_record *target = input->target;
  const uint8_t *bytes = buffer.data();
  const uint32_t descriptor_size = target->read_data_u32(bytes + 4);
  if (target->read_data_u32(bytes) != kNameSize || target->read_data_u32(bytes + 8) != kNoteType ||
      memcmp(bytes + 12, kNoteName, kNameSize) != 0 ||
      uint64_t{descriptor_size} + kHeaderSize != size) {
    _zem_emit_message(zem_translate("corrupt %s section in %B"), input, kApuinfoSectionName);
    return false;
  }
  for (uint32_t offset = kHeaderSize; offset + 4 <= size; offset += 4)
    add_value(target->read_data_u32(bytes + offset));
  return true;
}

}  // namespace

bool ppc_elf_begin_write(zem_file *output, zem_link_params *params) {
  if (params == nullptr) return true;
  state.values.clear();
  state.seen = false;

  std::vector<uint8_t> buffer;
  for (zem_file *input = params->input_files; input != nullptr;
       input = static_cast<zem_file *>(input->link_next_or_table)) {
    zem_section_record *section = zem_find_section(input, kApuinfoSectionName);
    if (section == nullptr) continue;
    state.seen = true;
    if (!gather(input, section, buffer)) {
      // After a corrupt input the output's note keeps the contents and size
      // the link gave it: nothing of the list may be written into it.
      state.values.clear();
      state.seen = false;
      return true;
    }
  }

  if (state.seen) {
    zem_section_record *section = zem_find_section(output, kApuinfoSectionName);
    if (section != nullptr &&
        !zem_assign_section_size(output, section,
                                 kHeaderSize + 4 * static_cast<uint32_t>(state.values.size())))
      _zem_emit_message(zem_translate("warning: unable to set size of %s section in %B"), output,
                        kApuinfoSectionName);
  }
  return true;
}

bool ppc_elf_section_written_by_backend(zem_file *, zem_link_params *, zem_section_record *section,
                                        uint8_t *) {
  return state.seen && section->name != nullptr &&
         strcmp(section->name, kApuinfoSectionName) == 0;
}

bool ppc_elf_finish_write(zem_file *output, bool) {
  zem_section_record *section = zem_find_section(output, kApuinfoSectionName);
  if (section == nullptr || !state.seen || section->size < kHeaderSize) return true;

  // The note is built from the list, so its buffer always holds it whole.
  const uint32_t count = static_cast<uint32_t>(state.values.size());
  const uint32_t length = kHeaderSize + 4 * count;
  std::vector<uint8_t> note(length);
  const zem_target_record *target = output->target;
  target->write_data_32(kNameSize, note.data());
  target->write_data_32(4 * count, note.data() + 4);
  target->write_data_32(kNoteType, note.data() + 8);
  memcpy(note.data() + 12, kNoteName, kNameSize);
  uint32_t offset = kHeaderSize;
  for (auto value = state.values.rbegin(); value != state.values.rend(); ++value, offset += 4)
    target->write_data_32(*value, note.data() + offset);

  if (length != section->size)
    _zem_emit_message(zem_translate("failed to compute new APUinfo section."));
  else if (!zem_write_section_contents(output, section, note.data(), 0, length))
    _zem_emit_message(zem_translate("failed to install new APUinfo section."));
  state.values.clear();
  return true;
}
