// Padding for a file alignment: a ".pad" section in front of every other
// loaded section with contents (from the first on), sized so that the
// section after it starts at a multiple of the alignment in the file.
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/xcoff/xcofflink.h"

namespace {

constexpr const char *kSource = "zem/xcofflink-pad.cc";

bool is_pad(const zem_section_record *s) { return strcmp(s->name, ".pad") == 0; }

bool loaded_with_contents(const zem_section_record *s) {
  return (s->flags & ZEM_SEC_HAS_CONTENTS) && (s->flags & ZEM_SEC_LOAD);
}

// Puts the ".pad" sections in the list; their sizes are given later, once
// every section header is counted.
bool insert_pad_sections(zem_file *output) {
  bool pad_next = true;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    if (is_pad(s)) {
      pad_next = false;
      continue;
    }
    if (!loaded_with_contents(s)) continue;
    if (!pad_next) {
      pad_next = true;
      continue;
    }
    zem_section_record *pad =
        zem_add_duplicate_section_with_flags(output, ".pad", ZEM_SEC_HAS_CONTENTS);
    if (pad == nullptr) return false;
    pad->alignment_power = 0;
    // Made last in the list; it belongs in front of `s`.
    zem_unlink_section(output, pad);
    pad->next = s;
    pad->prev = s->prev;
    if (s->prev != nullptr)
      s->prev->next = pad;
    else
      output->first_section = pad;
    s->prev = pad;
    pad_next = false;
  }
  return true;
}

uint32_t raised(uint32_t value, uint32_t power) {
  const uint64_t alignment = uint64_t{1} << power;
  const uint64_t up = (uint64_t{value} + alignment - 1) & ~(alignment - 1);
  return up > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(up);
}

}  // namespace

bool xcoff_make_pad_sections(zem_file *output, uint32_t file_align) {
  if (!insert_pad_sections(output)) return false;
  int32_t number = 1;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next)
    s->target_index = number++;
  ZEM_ASSERT(kSource, static_cast<uint32_t>(number - 1) == output->section_count);

  // The alignment is expected to be a power of two.
  uint32_t position = xcoff_headers_end(output);
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    if (is_pad(s) && s->size == 0) {
      const uint32_t misalignment = position & (file_align - 1);
      if (misalignment != 0) {
        s->size = file_align - misalignment;
        s->flags |= ZEM_SEC_HAS_CONTENTS;
        position += s->size;
      }
      continue;
    }
    // A ".pad" section that already has a size (one a script made) is laid
    // out like any other section.
    ZEM_ASSERT(kSource, !is_pad(s));
    if (s->flags & ZEM_SEC_HAS_CONTENTS) position += raised(s->size, s->alignment_power);
  }
  return true;
}
