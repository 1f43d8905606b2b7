// Rewriting of an edited `.eh_frame` section for the output.
#include <cstring>
#include <string>

#include "zem/core/errors.h"
#include "zem/core/section.h"
#include "zem/elflink/elf-eh-frame.h"

namespace {

constexpr const char *kSource = "zem/elf-eh-frame";

// Copies one entry at a time to its new offset and then patches the copy. Layout must be finished
// first: new_offset has to be set for the entry and for the CIE an FDE points to, and *out_ must
// already have its final size.
class Writer {
 public:
  Writer(const uint8_t *in, const elf_eh_write_env &env, std::vector<uint8_t> *out)
      : in_(in), env_(env), out_(out) {}

  void cie(const elf_eh_entry &e);
  void fde(const elf_eh_entry &e, std::vector<elf_eh_frame_hdr_entry> *table);

 private:
  // Reads from the output, so a field must have been copied there before it is adjusted.
  uint64_t read(uint32_t at, unsigned width, bool is_signed) const {
    return elf_read_eh_value(out_->data() + at, width, is_signed, env_.big_endian);
  }
  void write(uint32_t at, uint64_t value, unsigned width) {
    elf_write_eh_value(out_->data() + at, value, width, env_.big_endian);
  }
  uint32_t address_of(uint32_t out_offset) const { return env_.output_address + out_offset; }

  const uint8_t *in_;
  const elf_eh_write_env &env_;
  std::vector<uint8_t> *out_;
};

// Copies the CIE with 'z'/'R' added where asked and its pointer encodings
// made PC-relative.
void Writer::cie(const elf_eh_entry &e) {
  const unsigned W = env_.address_size;
  uint8_t *o = out_->data() + e.new_offset;
  const uint8_t *src = in_ + e.offset;
  // An added 'R' needs no test of its own, because the parser sets make_relative together with
  // add_fde_encoding.
  const bool edit = e.make_relative || e.make_lsda_relative || e.personality_relative;
  if (!edit) {
    std::memcpy(o, src, e.size);
    return;
  }
  // Header, version and augmentation string.
  const uint8_t version = src[8];
  // The string starts at 9, after the length, the id and the version byte. The parser has already
  // made sure that it ends inside the entry.
  const char *aug = reinterpret_cast<const char *>(src + 9);
  const size_t aug_length = std::strlen(aug);
  uint32_t in_at = 9 + static_cast<uint32_t>(aug_length) + 1;
  const uint8_t *p = src + in_at + (version == 4 ? 2 : 0);
  const uint8_t *limit = src + e.size;
  uint32_t ignored;
  int32_t signed_ignored;
  // The values are thrown away; these reads just move p to the end of the fixed fields.
  elf_read_uleb128(&p, limit, &ignored);
  elf_read_sleb128(&p, limit, &signed_ignored);
  if (version == 1)
    ++p;
  else
    elf_read_uleb128(&p, limit, &ignored);
  const uint32_t fields_end = static_cast<uint32_t>(p - src);

  std::string new_aug;
  const char *rest = aug;
  // An empty string becomes "zR" and "zPL" becomes "zRPL". An existing 'z' is stepped over in rest
  // so that it is not written twice.
  if (e.add_augmentation_size || aug[0] == 'z') {
    new_aug += 'z';
    if (aug[0] == 'z') ++rest;
  }
  if (e.add_fde_encoding) new_aug += 'R';
  new_aug += rest;
  const uint32_t added_data = e.add_fde_encoding ? 1 : 0;

  std::memcpy(o, src, 9);
  uint32_t at = 9;
  std::memcpy(o + at, new_aug.c_str(), new_aug.size() + 1);
  at += static_cast<uint32_t>(new_aug.size()) + 1;
  // Starts at in_at, so the two extra header bytes of version 4 are carried along.
  std::memcpy(o + at, src + in_at, fields_end - in_at);
  at += fields_end - in_at;
  uint32_t in_data = fields_end;
  if (aug[0] == 'z') {
    // The augmentation size: a one-byte LEB128 in every CIE this edits.
    o[at++] = static_cast<uint8_t>(src[in_data++] + added_data);
    ZEM_ASSERT(kSource, (o[at - 1] & 0x80) == 0);
  } else if (e.add_augmentation_size) {
    o[at++] = static_cast<uint8_t>(added_data);
  }
  // The new 'R' stands ahead of the carried-over letters, so its byte must come before their data.
  if (e.add_fde_encoding) o[at++] = elf_make_pc_relative(ELF_EH_PE_ABSPTR, W);
  // For an empty augmentation this is 4: two letters, the size byte and the encoding byte. Adding
  // 'R' to a string with 'z' gives 2.
  const int64_t shift = int64_t{at} - in_data;  // the rest moves by this much
  std::memcpy(o + at, src + in_data, e.size - in_data);
  const uint32_t entry_out = e.new_offset;
  // Walks the old letters to find their data in the output. The added 'R' is not among them, as
  // its byte is already final.
  for (const char *c = rest; *c != 0; ++c) {
    switch (*c) {
      case 'L':
        if (e.make_lsda_relative) {
          ZEM_ASSERT(kSource, o[at] == e.lsda_encoding);
          o[at] = elf_make_pc_relative(o[at], W);
        }
        ++at;
        break;
      case 'R':
        if (e.make_relative) {
          ZEM_ASSERT(kSource, o[at] == e.fde_encoding);
          o[at] = elf_make_pc_relative(o[at], W);
        }
        ++at;
        break;
      case 'P': {
        // The old encoding is kept because the value read below is still in that form, even after
        // the byte has been rewritten.
        uint8_t encoding = o[at];
        const unsigned width = elf_eh_encoding_width(encoding, W);
        if (e.make_personality_relative) o[at] = elf_make_pc_relative(encoding, W);
        ++at;
        if ((encoding & 0x70) == ELF_EH_PE_ALIGNED) at = (at + width - 1) / width * width;
        if (e.personality_relative && width != 0) {
          const uint32_t field = entry_out + at;
          // An absolute value becomes relative by subtracting the field's address. One that is
          // already relative is corrected for the field's move: going from offset 100 to 60 with a
          // shift of 4 adds 100 - 60 - 4 = 36.
          uint64_t value = read(field, width, (encoding & ELF_EH_PE_SIGNED) != 0);
          if (e.make_personality_relative)
            value -= address_of(field);
          else
            value += static_cast<uint64_t>(static_cast<int64_t>(e.offset) -
                                           static_cast<int64_t>(e.new_offset) - shift);
          write(field, value, width);
        }
        at += width;
        break;
      }
      default:
        break;
    }
  }
}

void Writer::fde(const elf_eh_entry &e, std::vector<elf_eh_frame_hdr_entry> *table) {
  const unsigned W = env_.address_size;
  uint8_t *o = out_->data() + e.new_offset;
  const unsigned width = elf_eh_encoding_width(e.fde_encoding, W);
  // The new size byte goes behind the start address and range, at 8 + 2 * 4 = 16 for four-byte
  // pointers. Without it the whole entry is copied at once.
  const uint32_t front = e.add_augmentation_size ? 8 + 2 * width : e.size;
  std::memcpy(o, in_ + e.offset, front);
  if (e.add_augmentation_size) {
    o[front] = 0;
    std::memcpy(o + front + 1, in_ + e.offset + front, e.size - front);
  }
  const elf_eh_entry *cie = e.cie;
  // The distance is taken between output positions because the CIE may belong to another input
  // section. With output_offset 100 for both, an FDE at 40 and its CIE at 0 give 144 - 100 = 44.
  const uint32_t cie_pointer =
      (e.new_offset + env_.output_offset + 4) -
      (cie->new_offset +
       (cie->section != nullptr ? cie->section->output_offset : env_.output_offset));
  write(e.new_offset + 4, cie_pointer, 4);
  // Relocatable output keeps its address fields as copied and adds no table rows.
  if (env_.relocatable) return;
  const uint32_t loc = e.new_offset + 8;
  const bool is_signed = (e.fde_encoding & ELF_EH_PE_SIGNED) != 0;
  uint64_t value = read(loc, width, is_signed);
  uint64_t address = value;
  // A zero start address is left as it is, whatever the encoding.
  if (value != 0) {
    switch (e.fde_encoding & 0x70) {
      case ELF_EH_PE_TEXTREL:
        // The base for text-relative values is not known here, so no absolute address could go
        // into a table.
        ZEM_ASSERT(kSource, table == nullptr);
        break;
      case ELF_EH_PE_DATAREL:
        address = value + env_.got_address;
        break;
      case ELF_EH_PE_PCREL:
        // The start address lies before any inserted byte, so it moves exactly as far as the
        // entry: from 100 to 60 adds 40.
        value += int64_t{e.offset} - e.new_offset;
        address = value + address_of(loc);
        break;
      default:
        break;
    }
    if (e.make_relative) value = address - address_of(loc);
    write(loc, value, width);
  }
  if (table != nullptr)
    table->push_back({static_cast<uint32_t>(address),
                      static_cast<uint32_t>(read(loc + width, width, false)),
                      address_of(e.new_offset)});
  if (e.lsda_encoding != ELF_EH_PE_OMIT &&
      ((e.lsda_encoding & 0x70) == ELF_EH_PE_PCREL || cie->make_lsda_relative)) {
    const unsigned lsda_width = elf_eh_encoding_width(e.lsda_encoding, W);
    // Needs no allowance for an inserted size byte, which goes to FDEs whose CIE had an empty
    // augmentation and thus no 'L'.
    const uint32_t field = loc + e.lsda_offset;
    uint64_t lsda = read(field, lsda_width, (e.lsda_encoding & ELF_EH_PE_SIGNED) != 0);
    // Zero stands for no LSDA and must stay zero rather than turn into an offset.
    if (lsda != 0) {
      if ((e.lsda_encoding & 0x70) == ELF_EH_PE_PCREL)
        lsda += int64_t{e.offset} - e.new_offset;
      else
        lsda -= address_of(field);
      write(field, lsda, lsda_width);
    }
  }
  // Instructions lie behind an inserted size byte, so their base moves with it, unlike the start
  // address.
  const uint32_t base = e.new_offset + 8 + elf_entry_extra_bytes(e);
  for (uint32_t operand : e.set_loc_operands()) {
    const uint32_t field = base + operand;
    uint64_t v = read(field, width, is_signed);
    if (v == 0) continue;
    // Old base minus new base: moving from 100 to 60 with one extra byte adds 108 - 69 = 39.
    if ((e.fde_encoding & 0x70) == ELF_EH_PE_PCREL) v += int64_t{e.offset} + 8 - base;
    if (e.make_relative) v -= address_of(field);
    write(field, v, width);
  }
}

}  // namespace

// Returns false if an entry would not fit its input or output, or if the entries do not end on an
// address-size boundary. The output may be partly filled by then.
bool elf_eh_rewrite_section(elf_eh_frame_section_info &info, const uint8_t *in, uint32_t size,
                            const elf_eh_write_env &env, std::vector<elf_eh_frame_hdr_entry> *table,
                            uint32_t out_size, std::vector<uint8_t> *out) {
  // The zero fill also supplies padding, since a zero byte is DW_CFA_nop, and the terminator's
  // length word.
  out->assign(out_size, 0);
  Writer writer(in, env, out);
  uint32_t end = 0;
  bool terminator_last = false;
  for (size_t i = 0; i < info.entries.size(); ++i) {
    const elf_eh_entry &e = info.entries[i];
    if (e.removed) continue;
    const uint32_t n = elf_output_entry_size(e, env.address_size);
    if (e.new_offset + n > out_size || e.offset + e.size > size) return false;
    if (e.is_terminator()) {
      // A terminator ends the section for its readers, so an entry after it would be lost.
      ZEM_ASSERT(kSource, i + 1 == info.entries.size());
      terminator_last = true;
      end = e.new_offset + 4;
      continue;
    }
    if (e.is_cie)
      writer.cie(e);
    else
      writer.fde(e, table);
    // Has to follow the copy, which brings the old length along. The new one counts everything
    // after the length word, padding included.
    elf_write_eh_value(out->data() + e.new_offset, n - 4, 4, env.big_endian);
    end = e.new_offset + n;
  }
  // The terminator's four bytes do not count for alignment: with eight-byte addresses, entries
  // ending at 48 and a terminator ending at 52 pass.
  const uint32_t body = terminator_last ? end - 4 : end;
  return env.address_size == 0 || body % env.address_size == 0;
}
