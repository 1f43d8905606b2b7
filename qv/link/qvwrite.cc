// The output writer: one walk of the statement tree describes every output
// section's contents as link orders (input sections, literal data, padding
// and relocations to create); sections over the --split-by-reloc or
// --split-by-file limits are split into numbered clones; then the output
// format's final link writes the file.
#include "qv/link/qvwrite.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qv/link/mapping.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "support/checked_alloc.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/linker.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"

namespace {

constexpr const char *kSource = "qv/qvwrite";
// A split limit with this value is unset; qv_write_output skips splitting when both limits hold
// it.
constexpr uint32_t kNoLimit = 0xffffffffu;

// Never-loaded input sections become holes filled with this.
const uint8_t empty_pattern[1] = {0};

zem_file *output_file() { return qv_link_params.output; }

// Only sections with file contents get link orders, plus thread-local sections that are loaded,
// even without contents. Both flags are needed in the second case, so a plain zero-filled section
// gets none.
bool gets_pieces(const zem_section_record *out) {
  return (out->flags & ZEM_SEC_HAS_CONTENTS) != 0 ||
         (out->flags & (ZEM_SEC_LOAD | ZEM_SEC_THREAD_LOCAL)) ==
             (ZEM_SEC_LOAD | ZEM_SEC_THREAD_LOCAL);
}

// A null section or one owned by another file is an internal error here. input_piece calls this
// directly, so it does not tolerate a missing output section as placed does.
void check_owned(const zem_section_record *out) {
  if (out == nullptr || out->owner != output_file()) msg_internal_error(kSource, __LINE__);
}

// Data, relocation and padding statements of an output statement that was
// never laid out (no output section: a SPECIAL statement nobody took) have
// no place in the output.
bool placed(const zem_section_record *out) {
  if (out == nullptr) return false;
  check_owned(out);
  return true;
}

// The caller must still set type, offset and size, as only the owning section is given here.
zem_link_order *new_piece(zem_section_record *out) {
  zem_link_order *piece = zem_new_link_order(output_file(), out);
  if (piece == nullptr) msg_einfo(_("%P%F: zem_new_link_order failed\n"));
  return piece;
}

// The byte order data statements are stored in; true for big-endian.
bool data_big_endian(bool *swap) {
  *swap = false;
  // A target with a fixed byte order wins over the endian option. Its own writers already store
  // that order, so no swap is asked for.
  switch (output_file()->target->data_byte_order) {
    case ZEM_ENDIAN_BIG: return true;
    case ZEM_ENDIAN_LITTLE: return false;
    default: break;
  }
  if (qv_run_options.endian == QV_ENDIAN_BIG) return true;
  if (qv_run_options.endian == QV_ENDIAN_LITTLE) {
    *swap = true;
    return false;
  }
  // With neither a target order nor an option, the first loaded input that has an open file
  // decides. Anything not little-endian counts as big.
  for (lang_input_node *n = lang_loaded_chain; n != nullptr; n = n->next_loaded)
    if (n->file != nullptr) {
      const bool big = n->file->target->data_byte_order != ZEM_ENDIAN_LITTLE;
      *swap = !big;
      return big;
    }
  return true;
}

uint32_t swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// Stores one data statement as literal bytes. The value is 32 bits wide, so the 8-byte kinds have
// to make up their upper half.
void data_piece(lang_data_node *d) {
  zem_section_record *out = d->output_section;
  if (!placed(out) || !gets_pieces(out)) return;
  zem_link_order *piece = new_piece(out);
  // The piece keeps a pointer to this buffer until the final link, so it comes from the output
  // file's pool and not the stack. Eight bytes hold the largest kind.
  auto *buffer = static_cast<uint8_t *>(zem_pool_zalloc(output_file(), 8));
  if (buffer == nullptr) msg_einfo(_("%P%F: zem_new_link_order failed\n"));
  bool swap;
  data_big_endian(&swap);
  uint32_t value = d->value;
  const zem_target_record *t = output_file()->target;
  uint32_t size;
  switch (d->data_kind) {
    case LONG:
      size = 4;
      // With swap set, 0x11223344 is handed over as 0x44332211, so a writer that stores big-endian
      // leaves the bytes 44 33 22 11.
      t->write_data_32(swap ? swap32(value) : value, buffer);
      break;
    case SHORT:
      size = 2;
      if (swap) value = ((value & 0xff) << 8) | ((value >> 8) & 0xff);
      t->write_data_16(static_cast<uint16_t>(value), buffer);
      break;
    case BYTE:
      size = 1;
      buffer[0] = static_cast<uint8_t>(value);
      break;
    case QUAD:
    case SQUAD: {
      size = 8;
      // SQUAD extends the sign and QUAD extends with zeros: 0xfffffffe gets an upper half of
      // 0xffffffff as SQUAD and 0 as QUAD. Either half value reads the same when byte-swapped, so
      // only the low word needs swap32.
      const uint32_t high =
          d->data_kind == SQUAD && (value & 0x80000000u) != 0 ? 0xffffffffu : 0;
      if (swap) value = swap32(value);
      bool unused;
      // Asked again for the order of the two words: big-endian output has the upper half first,
      // little-endian output the lower half.
      const bool big = data_big_endian(&unused);
      t->write_data_32(big ? high : value, buffer);
      t->write_data_32(big ? value : high, buffer + 4);
      break;
    }
    default: msg_abort(kSource, __LINE__, "build_link_order");
  }
  piece->type = LINK_ORDER_DATA;
  piece->offset = d->output_offset;
  piece->size = size;
  piece->data.fill = buffer;
  piece->data.fill_size = size;
}

// Turns a relocation statement into a link order against a named symbol or, when it has no symbol
// name, against a section.
void reloc_piece(lang_reloc_node *r) {
  zem_section_record *out = r->output_section;
  if (!placed(out) || !gets_pieces(out)) return;
  zem_link_order *piece = new_piece(out);
  auto *info = static_cast<zem_link_order_reloc_info *>(
      zem_pool_zalloc(output_file(), sizeof(zem_link_order_reloc_info)));
  if (info == nullptr) msg_einfo(_("%P%F: zem_new_link_order failed\n"));
  piece->offset = r->output_offset;
  // Without a howto the piece takes up no space.
  piece->size = r->howto != nullptr ? zem_get_reloc_size(r->howto) : 0;
  info->code = static_cast<zem_reloc_code>(r->reloc_code);
  info->addend = static_cast<int32_t>(r->addend);
  if (r->symbol_name != nullptr) {
    piece->type = LINK_ORDER_SYMBOL_RELOC;
    info->target.name = r->symbol_name;
  } else {
    piece->type = LINK_ORDER_SECTION_RELOC;
    if (r->section->owner == output_file()) {
      info->target.section = r->section;
    } else {
      // The final link needs a target section in the output, so an input section is replaced by
      // its output section and its offset there moves into the addend. With addend 4 and output
      // offset 0x40, the result is output section plus 0x44.
      info->target.section = r->section->output_section;
      info->addend += static_cast<int32_t>(r->section->output_offset);
    }
  }
  piece->reloc = info;
}

void input_piece(zem_section_record *s) {
  // Sections that supply only symbols, and excluded ones, add nothing. This test must precede
  // check_owned, which would stop on one that has no output section.
  if (s->info_type == ZEM_INFO_JUST_SYMS || (s->flags & ZEM_SEC_EXCLUDE) != 0) return;
  zem_section_record *out = s->output_section;
  check_owned(out);
  if (!gets_pieces(out)) return;
  zem_link_order *piece = new_piece(out);
  piece->offset = s->output_offset;
  piece->size = s->size;
  // The space stays reserved at full size, but the contents are not copied. Debugging sections are
  // exempt and keep their contents.
  if ((s->flags & ZEM_SEC_NEVER_LOAD) != 0 && (s->flags & ZEM_SEC_DEBUGGING) == 0) {
    piece->type = LINK_ORDER_DATA;
    piece->data.fill = empty_pattern;
    piece->data.fill_size = 1;
  } else {
    piece->type = LINK_ORDER_INDIRECT;
    piece->input_section = s;
  }
}

void padding_piece(lang_padding_node *p) {
  zem_section_record *out = p->output_section;
  if (!placed(out) || !gets_pieces(out)) return;
  zem_link_order *piece = new_piece(out);
  piece->type = LINK_ORDER_DATA;
  piece->offset = p->output_offset;
  piece->size = p->size;
  // The pattern is borrowed, not copied, so the fill must live until the final link. Its length is
  // separate from the size of the gap.
  piece->data.fill = p->fill->data;
  piece->data.fill_size = p->fill->size;
}

// ---- splitting ----

bool splittable(const char *name) {
  const size_t length = std::strlen(name);
  // Stabs string tables, such as .stabstr, are addressed by offsets from their start, which a
  // split would break.
  if (std::strncmp(name, ".stab", 5) == 0 && length >= 3 &&
      std::strcmp(name + length - 3, "str") == 0)
    return false;
  return std::strcmp(name, "$KUV_STRINGS$") != 0;
}

// Adds an empty output section modelled on s, with a fresh name and a symbol for it. split_section
// then gives it its size, addresses and pieces.
zem_section_record *clone_section(zem_section_record *s, int *counter) {
  zem_file *output = output_file();
  std::string stem = s->name;
  size_t digits = stem.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(stem[digits - 1]))) --digits;
  // Drops a numeric suffix, so a clone of ".text.1" is named from ".text" again and suffixes do
  // not pile up. A name such as ".5" is kept, since cutting it would leave nothing.
  if (digits < stem.size() && digits > 1 && stem[digits - 1] == '.') stem.resize(digits - 1);
  const zem_flavour flavour = output->target->flavour;
  if ((flavour == ZEM_FLAVOUR_COFF || flavour == ZEM_FLAVOUR_XCOFF) && stem.size() > 5) {
    if (stem.compare(0, 5, ".stab") == 0 || stem == "$KUV_SYMBOLS$")
      msg_einfo(_("%F%P: cannot create split section name for %s\n"), s->name);
    // COFF section names have eight bytes, so five for the stem leave three for the suffix.
    stem.resize(5);
  }
  char *name = zem_get_unique_section_name(output, stem.c_str(), counter);
  zem_section_record *clone =
      name != nullptr ? zem_add_duplicate_section_with_flags(output, name, s->flags) : nullptr;
  zem_link_hash_entry *h =
      clone != nullptr ? zem_link_hash_lookup(qv_link_params.hash, name, true, true, false)
                       : nullptr;
  if (h == nullptr) msg_einfo(_("%F%P: clone section failed: %E\n"));
  // The clone's name becomes a defined symbol at offset 0 of the clone.
  h->type = ZEM_LINK_DEFINED;
  h->def_section = clone;
  h->def_value = 0;
  clone->address = s->address;
  clone->address_fixed = s->address_fixed;
  clone->load_address = s->load_address;
  clone->output_offset = s->output_offset;
  clone->alignment_power = s->alignment_power;
  clone->size = 0;
  // An output section is its own output section, so the copied value of s would be wrong here.
  clone->output_section = clone;
  clone->output_relocations = nullptr;
  if (output->target->copy_section_private_data != nullptr)
    output->target->copy_section_private_data(output, s, output, clone);
  return clone;
}

struct piece_counts {
  uint64_t relocs;
  uint64_t lines;
  uint64_t size;
};

// Weighs one piece against the limits. Literal data and padding count as zero, and relocations
// count only when the output is relocatable.
piece_counts counts_of(const zem_link_order *p) {
  const bool reloc_kept = qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE;
  piece_counts c{0, 0, 0};
  if (p->type == LINK_ORDER_INDIRECT) {
    const zem_section_record *s = p->input_section;
    if (qv_link_params.strip == 0 || qv_link_params.strip == 2) c.lines = s->line_number_count;
    if (reloc_kept) c.relocs = s->reloc_count;
    c.size = s->size;
  } else if ((p->type == LINK_ORDER_SECTION_RELOC || p->type == LINK_ORDER_SYMBOL_RELOC) &&
             reloc_kept) {
    c.relocs = 1;
  }
  return c;
}

// Walks the pieces of s and starts a new clone where the next piece would reach a limit. The
// totals are 64 bits wide, so adding 32-bit sizes does not wrap.
void split_section(zem_section_record *s) {
  const uint64_t reloc_limit = qv_settings.split_by_reloc;
  const uint64_t size_limit = qv_settings.split_by_file;
  int counter = 0;
  zem_section_record *cursor = s;
  piece_counts total{0, 0, 0};
  uint32_t vma = s->address;
  zem_link_order *previous = nullptr;
  for (zem_link_order *p = static_cast<zem_link_order *>(s->map_head); p != nullptr;
       previous = p, p = p->next) {
    const piece_counts c = counts_of(p);
    // The first piece of a section is accepted whatever its size. This prevents empty sections,
    // and it guarantees that previous is set when the chain is cut.
    const bool first = p == cursor->map_head;
    if (!first &&
        (total.relocs + c.relocs >= reloc_limit || total.lines + c.lines >= reloc_limit ||
         total.size + c.size >= size_limit) &&
        splittable(cursor->name)) {
      zem_section_record *clone = clone_section(cursor, &counter);
      clone->map_head = p;
      clone->map_tail = cursor->map_tail;
      previous->next = nullptr;
      cursor->map_tail = previous;
      // With a size limit of 100 and adjoining pieces of 60, 30 and 20, the third would make 110,
      // so the cut is at offset 90. The old section keeps size 90, and the clone gets size 20 and
      // starts 90 higher.
      const uint32_t shift = p->offset;
      clone->size = cursor->size - shift;
      cursor->size = shift;
      vma += shift;
      clone->address = vma;
      clone->load_address = vma;
      // Offsets count from the section start, so the moved pieces are rebased. Their input
      // sections must follow, or symbols and relocations would still resolve against the old
      // section.
      for (zem_link_order *m = p; m != nullptr; m = m->next) {
        m->offset -= shift;
        if (m->type == LINK_ORDER_INDIRECT) {
          m->input_section->output_section = clone;
          m->input_section->output_offset = m->offset;
        }
      }
      cursor = clone;
      // The piece at the cut is already in the clone, so the totals restart from its counts and
      // not from zero.
      total = c;
      continue;
    }
    total.relocs += c.relocs;
    total.lines += c.lines;
    total.size += c.size;
  }
}

void split_sections() {
  zem_file *output = output_file();
  // Cloning adds sections to the output while this runs, so the list is copied first. Clones need
  // no visit of their own, because split_section carries on into them.
  std::vector<zem_section_record *> existing;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next)
    existing.push_back(s);
  for (zem_section_record *s : existing) split_section(s);
}

void build_walk(lang_node *node, void *) { build_link_order(node, nullptr); }

}  // namespace

// Statement kinds not listed here yield no piece. Every visit makes new pieces, so a statement
// must be walked only once per output.
void build_link_order(lang_node *node, void *) {
  switch (node->kind) {
    case LANG_INPUT_SECTION: input_piece(static_cast<lang_input_section_node *>(node)->section); break;
    case LANG_DATA: data_piece(static_cast<lang_data_node *>(node)); break;
    case LANG_RELOC: reloc_piece(static_cast<lang_reloc_node *>(node)); break;
    case LANG_PADDING: padding_piece(static_cast<lang_padding_node *>(node)); break;
    default: break;
  }
}

void qv_write_output() {
  // Clearing the error first lets the failure branch below tell whether this run recorded one. If
  // not, it exits without the message.
  zem_set_error(ZEM_ERR_NONE);
  lang_clear_output_maps();
  // The walk must finish before splitting, which cuts up the chains of pieces built here.
  lang_walk_statements(build_walk, nullptr);
  if (qv_settings.split_by_reloc != kNoLimit || qv_settings.split_by_file != kNoLimit)
    split_sections();
  zem_file *output = output_file();
  if (!output->target->run_final_link(output, &qv_link_params)) {
    if (zem_current_error() != ZEM_ERR_NONE) msg_einfo(_("%F%P: final link failed: %E\n"));
    exitlist_exit(1);
  }
}
