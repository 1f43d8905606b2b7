// The compact unwind form: `.eh_frame_entry` sections ordered by the text
// they describe behind an 8-byte `.eh_frame_hdr`.
#include <algorithm>

#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink.h"

namespace {

// Collects the `.eh_frame_entry` sections, orders them by text address and writes them with the
// terminators they need. Parsing ties each entry section to its text section through `edit_info`
// and queues it in the link's shared state. The end of parsing drops excluded sections, sorts the
// rest and reserves 8 bytes wherever a gap in the text follows. The fixup then assigns offsets
// behind the header, and the write functions check the records and emit terminators and header.
// The steps depend on each other in that order, and text addresses must be known before the sort.
constexpr unsigned kHeaderCompact = 2;
constexpr const char *kSource = "zem/elf-eh-frame";

using header_encoding_fn = uint8_t (*)(zem_link_params *);
using cannot_unwind_fn = uint32_t (*)(zem_link_params *);

// Valid only for sections that went through `_zem_elf_parse_eh_frame_entry`; `edit_info` is
// untyped and holds something else for plain `.eh_frame` sections.
zem_section_record *text_of(const zem_section_record *entry) {
  const zem_elf_section_extra *extra = zem_elf_section_data(entry);
  return extra != nullptr ? static_cast<zem_section_record *>(extra->edit_info) : nullptr;
}

uint32_t text_address(const zem_section_record *text) {
  return (text->output_section != nullptr ? text->output_section->address : 0) +
         text->output_offset;
}

// A section can be out in two ways: flagged as excluded, or mapped to the absolute section, which
// is how a discarded input appears.
bool excluded(const zem_section_record *s) {
  return (s->flags & ZEM_SEC_EXCLUDE) != 0 ||
         (s->output_section != nullptr && zem_is_abs_section(s->output_section));
}

bool big_endian_of(const zem_file *file) { return file->target->data_byte_order == ZEM_ENDIAN_BIG; }

}  // namespace

// Both sections need a recorded text section. The addresses are compared rather than subtracted,
// since an unsigned difference would wrap.
int elf_cmp_eh_frame_entry_text(const zem_section_record *a, const zem_section_record *b) {
  const uint32_t x = text_address(text_of(a)), y = text_address(text_of(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

bool _zem_elf_has_eh_frame_entry(zem_link_params *params) {
  for (zem_file *in = params->input_files; in != nullptr;
       in = static_cast<zem_file *>(in->link_next_or_table))
    for (zem_section_record *s = in->first_section; s != nullptr; s = s->next)
      if (std::string_view(s->name) == ".eh_frame_entry" &&
          !(s->output_section != nullptr && zem_is_abs_section(s->output_section)))
        return true;
  return false;
}

// Returns true when there is nothing to do, which includes a second call for the same section, and
// false when no text section can be found.
bool _zem_elf_parse_eh_frame_entry(zem_link_params *params, zem_section_record *entry,
                                   zem_elf_reloc_walk *walk) {
  zem_elf_section_extra *extra = zem_elf_section_data(entry);
  if (entry->size == 0 || extra == nullptr || extra->edit_info != nullptr ||
      (entry->output_section != nullptr && zem_is_abs_section(entry->output_section)))
    return true;
  if (walk == nullptr || walk->relocs == walk->end) return false;
  // The first relocation refers to the text being described. The symbol index sits above the low 8
  // bits of `r_info`, and index 0 means no symbol.
  const uint32_t index = walk->relocs[0].r_info >> 8;
  if (index == 0) return false;
  zem_section_record *text = elf_eh_symbol_section(walk, index);
  if (text == nullptr) return false;
  if (zem_elf_section_extra *text_extra = zem_elf_section_data(text))
    text_extra->eh_frame_entry = entry;
  // Entries for discarded text are only flagged here; they are still queued, and the end of
  // parsing takes them out.
  if (text->output_section != nullptr && zem_is_abs_section(text->output_section))
    entry->flags |= ZEM_SEC_EXCLUDE;
  entry->info_type = ZEM_INFO_EH_FRAME_ENTRY;
  extra->edit_info = text;
  elf_eh_frame_hdr_state *state = elf_eh_state(params);
  if (state == nullptr) return false;
  state->compact = true;
  state->entry_sections.push_back(entry);
  return true;
}

// To be run once per link, since each run would add another 8 bytes to the sections that need a
// terminator. False means that there is no compact table to lay out.
bool _zem_elf_end_eh_frame_entry_parsing(zem_link_params *params) {
  elf_eh_frame_hdr_state *state = elf_eh_state(params);
  if (params->eh_frame_hdr_kind != kHeaderCompact || state == nullptr ||
      state->entry_sections.empty())
    return false;
  auto &sections = state->entry_sections;
  sections.erase(std::remove_if(sections.begin(), sections.end(),
                                [](const zem_section_record *s) { return excluded(s); }),
                 sections.end());
  // A stable sort keeps input order among equal text addresses, so the output is deterministic.
  std::stable_sort(sections.begin(), sections.end(), [](const auto *a, const auto *b) {
    return elf_cmp_eh_frame_entry_text(a, b) < 0;
  });
  for (size_t i = 0; i < sections.size(); ++i) {
    const zem_section_record *text = text_of(sections[i]);
    // Text at 0x1000 of size 0x40 followed by text at 0x1040 needs no terminator. If the next text
    // starts at 0x1050, or there is none, unwinding must be stopped at 0x1040.
    const bool contiguous = i + 1 < sections.size() && text_address(text) + text->size ==
                                                           text_address(text_of(sections[i + 1]));
    if (contiguous) continue;
    zem_section_record *s = sections[i];
    // The size before growth is kept because the write step needs to know where the input's own
    // records end.
    if (s->size_before_relax == 0) s->size_before_relax = s->size;
    s->size += 8;
  }
  return true;
}

// Applies the sorted order to the output section. The state is used without a null test because
// `elf_eh_state` returns null only without a link table, which is tested first.
bool _zem_elf_fixup_eh_frame_hdr(zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  elf_eh_frame_hdr_state *state = elf_eh_state(params);
  if (table == nullptr || table->eh_frame_info.hdr_section == nullptr ||
      params->eh_frame_hdr_kind != kHeaderCompact || state->entry_sections.empty())
    return true;
  zem_section_record *out = state->entry_sections.front()->output_section;
  // The header takes the first 8 bytes, so sections of 16 and 24 bytes land at offsets 8 and 24.
  uint32_t offset = 8;
  for (zem_section_record *s : state->entry_sections) {
    if (s->output_section != out) {
      _zem_emit_message(zem_translate("Invalid output section for .eh_frame_entry: %s"),
                        s->output_section != nullptr ? s->output_section->name : "*none*");
      return false;
    }
    s->output_offset = offset;
    offset += s->size;
  }
  size_t orders = 0;
  for (auto *o = static_cast<zem_link_order *>(out->map_head); o != nullptr;
       o = o->next, ++orders) {
    if (o->type != LINK_ORDER_INDIRECT) {
      _zem_emit_message(zem_translate("Invalid contents in %s section"), out->name);
      return false;
    }
    // The link orders carry their own copy of each offset, which would otherwise still describe
    // the layout before sorting.
    o->offset = o->input_section->output_offset;
  }
  // The one extra order is the header. Any other count means that something unexpected was placed
  // in the section.
  if (orders != state->entry_sections.size() + 1) {
    _zem_emit_message(zem_translate("Invalid contents in %s section"), out->name);
    return false;
  }
  return true;
}

bool _zem_elf_write_section_eh_frame_entry(zem_file *output, zem_link_params *params,
                                           zem_section_record *entry, uint8_t *contents) {
  ZEM_ASSERT(kSource, entry->info_type == ZEM_INFO_EH_FRAME_ENTRY);
  zem_section_record *text = text_of(entry);
  if (excluded(entry) || text == nullptr || excluded(text)) return true;
  // A section that got no terminator has no recorded size yet; setting it here makes `raw` the
  // input size in both cases.
  if (entry->size_before_relax == 0) entry->size_before_relax = entry->size;
  const uint32_t raw = entry->size_before_relax;
  if (!zem_write_section_contents(output, entry->output_section, contents, entry->output_offset,
                                  raw))
    return false;
  const bool big = big_endian_of(entry->owner);
  const auto word = [&](uint32_t at) {
    return static_cast<uint32_t>(elf_read_eh_value(contents + at, 4, true, big));
  };
  // The first word of each 8-byte record is relative to its own position. Adding that position
  // gives offsets from the section start, which can be compared: words of 0x100 at 0 and at 8
  // stand for 0x100 and 0x108.
  uint32_t last = raw >= 8 ? word(0) : 0;
  for (uint32_t k = 8; k + 8 <= raw; k += 8) {
    const uint32_t a = word(k) + k;
    // Equal addresses are refused too, as the records must be strictly ascending.
    if (a <= last) {
      _zem_emit_message(zem_translate("%B: %s not in order"), entry->owner, entry->name);
      return false;
    }
    last = a;
  }
  const uint32_t self = entry->output_section->address + entry->output_offset;
  const uint32_t end = (text_address(text) + text->size) & ~1u;
  // Distance from the place just behind the input's records to the end of the text. It doubles as
  // the terminator's first word, which is stored at exactly that place.
  const uint32_t gap = end - (self + raw);
  if ((gap & 1) != 0) {
    _zem_emit_message(zem_translate("%B: %s invalid input section size"), entry->owner,
                      entry->name);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  // `gap + raw` is the end of the text counted from the section start, the same base as `last`.
  // With the section at 0x2000 and text ending at 0x2400 the limit is 0x400, and a last record at
  // 0x400 is already outside.
  if (raw >= 8 && last >= gap + raw) {
    _zem_emit_message(zem_translate("%B: %s points past end of text section"), entry->owner,
                      entry->name);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  if (entry->size == raw) return true;
  ZEM_ASSERT(kSource, entry->size == raw + 8);
  // The cannot-unwind terminator needs the target's word; a target without
  // one refuses the compact form rather than guess it.
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  if (hooks->eh_frame_entry_hook == nullptr) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  uint8_t terminator[8];
  elf_write_eh_value(terminator, gap, 4, big);
  elf_write_eh_value(terminator + 4,
                     zem_elf_hook<cannot_unwind_fn>(hooks->eh_frame_entry_hook)(params), 4, big);
  return zem_write_section_contents(output, entry->output_section, terminator,
                                    entry->output_offset + raw, 8);
}

// The size must be the 8 bytes set by `_zem_elf_size_eh_frame_hdr`; any other value aborts the
// link.
bool elf_write_compact_eh_frame_hdr(zem_file *output, zem_link_params *params,
                                    zem_section_record *hdr) {
  if (hdr->size != 8) ZEM_ABORT(kSource, "write_compact_eh_frame_hdr");
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  if (hooks->compact_eh_frame_header_writer == nullptr) {
    // This target defines no compact header encoding.
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  uint8_t bytes[8] = {
      2, zem_elf_hook<header_encoding_fn>(hooks->compact_eh_frame_header_writer)(params), 0, 0};
  // The number of 8-byte records behind the header, terminators included: an output section of 56
  // bytes holds 6.
  elf_write_eh_value(bytes + 4, (hdr->output_section->size - 8) / 8, 4,
                     output->target->data_byte_order == ZEM_ENDIAN_BIG);
  return zem_write_section_contents(output, hdr->output_section, bytes, hdr->output_offset, 8);
}
