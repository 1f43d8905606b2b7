// Parsing of one `.eh_frame` section into its CIE and FDE entries.
#include <cstring>
#include <unordered_map>

#include "zem/elflink/elf-eh-frame.h"

namespace {

// The parse of one section; every failed check makes the whole parse fail.
class Parser {
 public:
  Parser(const uint8_t *contents, uint32_t size, const elf_eh_parse_env &env)
      : data_(contents), size_(size), env_(env) {}

  std::unique_ptr<elf_eh_frame_section_info> run();

 private:
  // Does no bounds check itself: count() has already proved that the length word and the id word
  // of each entry it steps over lie inside the section.
  uint32_t word(uint32_t at) const {
    return static_cast<uint32_t>(elf_read_eh_value(data_ + at, 4, false, env_.big_endian));
  }
  // The cursor ri_ moves forward through the relocations and never back, so they must be sorted by
  // r_offset. Null means that none are left.
  const zem_elf_reloc_record *reloc() const {
    return ri_ < env_.reloc_count ? &env_.relocs[ri_] : nullptr;
  }
  // Passes the relocations below `limit`; only empty ones may lie there.
  bool no_relocs_before(uint32_t limit) {
    for (; reloc() != nullptr && reloc()->r_offset < limit; ++ri_)
      if (reloc()->r_info != 0) return false;
    return true;
  }
  void pass_relocs_before(uint32_t limit) {
    while (reloc() != nullptr && reloc()->r_offset < limit) ++ri_;
  }
  // Looks at the cursor's relocation alone, so those at lower offsets must have been passed first.
  bool reloc_at(uint32_t offset) const { return reloc() != nullptr && reloc()->r_offset == offset; }

  bool count(uint32_t *entries, uint32_t *cies) const;
  bool parse_cie(elf_eh_entry &entry, uint32_t start, uint32_t end, elf_cie_record &cie);
  bool parse_fde(elf_eh_entry &entry, uint32_t start, uint32_t end);
  bool finish_entry(elf_eh_entry &entry, elf_cie_record *cie, uint32_t start, uint32_t begin,
                    uint32_t end);

  const uint8_t *data_;
  uint32_t size_;
  const elf_eh_parse_env &env_;
  uint32_t ri_ = 0;
  // Borrowed from the unique_ptr that run() holds, so parse_fde() can count zero-range entries.
  elf_eh_frame_section_info *info_ = nullptr;
  // Keyed by the section offset of the CIE's length word. A CIE enters after it has parsed, so an
  // FDE can refer to an earlier CIE but not to a later one.
  std::unordered_map<uint32_t, elf_cie_record *> cie_at_;
};

// First pass: walks the length words to size the tables and to prove that each entry fits, which
// lets run() read headers without checking again.
bool Parser::count(uint32_t *entries, uint32_t *cies) const {
  *entries = *cies = 0;
  for (uint32_t p = 0; p < size_;) {
    if (size_ - p < 4) return false;
    const uint32_t length = word(p);
    // This value is the DWARF escape for 64-bit lengths, which the parser does not accept.
    if (length == 0xffffffffu) return false;
    ++*entries;
    // A zero length is the terminator. It counts as an entry and ends the walk; run() checks the
    // bytes behind it.
    if (length == 0) return true;
    // The length must cover at least the id word. Subtracting from size_ avoids the overflow that
    // adding length to p could cause: with size_ 20 and p 0, at most 16 is accepted.
    if (length < 4 || size_ - p - 4 < length) return false;
    if (word(p + 4) == 0) ++*cies;
    p += 4 + length;
  }
  return true;
}

// Here start lies just behind the id word and end just behind the entry. Fields are read in file
// order because each one's position depends on those before it.
bool Parser::parse_cie(elf_eh_entry &entry, uint32_t start, uint32_t end, elf_cie_record &cie) {
  uint32_t at = start;
  cie.entry = &entry;
  cie.length = end - entry.offset - 4;
  if (at >= end) return false;
  cie.version = data_[at++];
  if (cie.version != 1 && cie.version != 3 && cie.version != 4) return false;
  const void *nul = std::memchr(data_ + at, 0, end - at);
  if (nul == nullptr) return false;
  const size_t aug_length = static_cast<const uint8_t *>(nul) - (data_ + at);
  // Leaves room for a closing zero, which is not copied but comes from the value-initialised
  // record that run() passes in.
  if (aug_length >= sizeof cie.augmentation) return false;
  std::memcpy(cie.augmentation, data_ + at, aug_length);
  at += static_cast<uint32_t>(aug_length) + 1;
  if (!no_relocs_before(at)) return false;
  const bool eh = cie.augmentation[0] == 'e' && cie.augmentation[1] == 'h';
  // The old "eh" augmentation puts one address-sized word after the string. It may carry a
  // relocation, so the cursor passes it unchecked.
  if (eh) {
    if (end - at < env_.address_size) return false;
    at += env_.address_size;
    pass_relocs_before(at);
  }
  if (cie.version == 4) {
    if (end - at < 2 || data_[at] != env_.address_size || data_[at + 1] != 0) return false;
    at += 2;
  }
  const uint8_t *p = data_ + at;
  const uint8_t *limit = data_ + end;
  if (!elf_read_uleb128(&p, limit, &cie.code_align) ||
      !elf_read_sleb128(&p, limit, &cie.data_align))
    return false;
  // Version 1 stores the return address column as a single byte, later versions as a ULEB128.
  if (cie.version == 1) {
    if (p >= limit) return false;
    cie.ra_column = *p++;
  } else if (!elf_read_uleb128(&p, limit, &cie.ra_column)) {
    return false;
  }
  if (!eh) {
    const char *aug = cie.augmentation;
    if (*aug == 'z') {
      if (!elf_read_uleb128(&p, limit, &cie.augmentation_size)) return false;
      ++aug;
    }
    // Augmentation data lies in the order of the letters, so an unknown letter has to fail: the
    // position of everything after it would be unknown.
    for (; *aug != 0; ++aug) {
      switch (*aug) {
        case 'L':
        case 'R': {
          if (p >= limit) return false;
          uint8_t &encoding = *aug == 'L' ? cie.lsda_encoding : cie.fde_encoding;
          encoding = *p++;
          if (elf_eh_encoding_width(encoding, env_.address_size) == 0) return false;
          break;
        }
        case 'S':
          break;
        case 'P': {
          if (p >= limit) return false;
          cie.personality_encoding = *p++;
          const unsigned width = elf_eh_encoding_width(cie.personality_encoding, env_.address_size);
          if (width == 0) return false;
          uint32_t field = static_cast<uint32_t>(p - data_);
          // An aligned pointer starts at the next multiple of its width, counted from the section
          // start: with width 4, offset 29 becomes (29 + 3) / 4 * 4 = 32.
          if ((cie.personality_encoding & 0x70) == ELF_EH_PE_ALIGNED)
            field = (field + width - 1) / width * width;
          // Testing field against end first keeps end - field from wrapping. The 0xff limit is
          // there because the offset is stored in eight bits.
          if (field > end || end - field < width || field - (entry.offset + 8) > 0xff) return false;
          entry.personality_offset = static_cast<uint8_t>(field - (entry.offset + 8));
          // The personality pointer must have its own relocation, whose index is kept in the CIE
          // record.
          if (!no_relocs_before(field) || !reloc_at(field)) return false;
          cie.has_personality = true;
          cie.personality_reloc = ri_;
          pass_relocs_before(field + 1);
          p = data_ + field + width;
          break;
        }
        default:
          return false;
      }
    }
  }
  if (!no_relocs_before(static_cast<uint32_t>(p - data_))) return false;

  if (env_.pic && env_.can_make_relative && !eh) {
    const bool empty_aug = cie.augmentation[0] == 0;
    // A new 'R' needs somewhere to put its byte: an empty augmentation gets
    // "zR", one with 'z' gets the 'R' appended; any other cannot grow.
    const bool can_add = empty_aug || cie.augmentation[0] == 'z';
    bool relative = false;
    // An absolute FDE encoding can be switched in place. Without one, an 'R' has to be added,
    // which an aligned personality pointer rules out because the extra bytes would disturb its
    // padding. An empty augmentation sets both add flags, "zP" sets just add_fde_encoding.
    if (cie.fde_encoding != ELF_EH_PE_OMIT && (cie.fde_encoding & 0x70) == ELF_EH_PE_ABSPTR) {
      relative = true;
    } else if (cie.fde_encoding == ELF_EH_PE_OMIT &&
               (cie.personality_encoding & 0x70) != ELF_EH_PE_ALIGNED && can_add) {
      entry.add_fde_encoding = true;
      entry.add_augmentation_size = empty_aug;
      relative = true;
    }
    entry.make_relative = relative;
    if (relative && (cie.lsda_encoding & 0x70) == ELF_EH_PE_ABSPTR)
      cie.can_make_lsda_relative = true;
  }
  // Has to follow the decision above, which uses OMIT to recognise a CIE without an 'R'.
  if (cie.fde_encoding == ELF_EH_PE_OMIT) cie.fde_encoding = ELF_EH_PE_ABSPTR;
  if ((cie.personality_encoding & 0x70) == ELF_EH_PE_PCREL) entry.personality_relative = true;
  if (!no_relocs_before(end) ||
      !finish_entry(entry, &cie, start, static_cast<uint32_t>(p - data_), end))
    return false;
  // Replaces the provisional length, since finish_entry() has cut trailing padding from
  // entry.size. The instructions below end at the same trimmed point.
  cie.length = entry.size - 4;
  cie.initial_instructions.assign(p, data_ + entry.offset + entry.size);
  // A borrowed pointer: the record belongs to info->cies.
  if (!env_.relocatable) entry.full = &cie;
  return true;
}

bool Parser::parse_fde(elf_eh_entry &entry, uint32_t start, uint32_t end) {
  // The id word holds the distance back from itself to the CIE. An FDE at 24 has its id at 28, so
  // the value 28 leads to offset 0. A larger id wraps in the lookup and is rejected by the test
  // that follows.
  const uint32_t id = word(entry.offset + 4);
  const auto found = cie_at_.find(entry.offset + 4 - id);
  if (id > entry.offset + 4 || found == cie_at_.end()) return false;
  elf_cie_record &cie = *found->second;
  entry.cie = cie.entry;
  entry.make_relative = cie.entry->make_relative;
  entry.add_augmentation_size = cie.entry->add_augmentation_size;
  entry.fde_encoding = cie.fde_encoding;
  entry.lsda_encoding = cie.lsda_encoding;
  const unsigned width = elf_eh_encoding_width(cie.fde_encoding, env_.address_size);
  // Unless the linker made the section, the start address must have a relocation, and its index is
  // remembered.
  if (!env_.linker_made) {
    if (!no_relocs_before(start) || !reloc_at(start)) return false;
    entry.reloc_index = ri_;
    pass_relocs_before(start + 1);
  }
  if (width == 0 || end - start < 2 * width) return false;
  if (!no_relocs_before(start + width)) return false;
  // A zero length without a relocation covers no code. The entry loses its CIE pointer, which
  // Writer::fde() dereferences, so it must stay removed. Parsing goes on so that malformed
  // contents still fail.
  if (!reloc_at(start + width) &&
      elf_read_eh_value(data_ + start + width, width, false, env_.big_endian) == 0) {
    ++info_->zero_range_fdes;
    entry.cie = nullptr;
  }
  const uint8_t *p = data_ + start + 2 * width;
  const uint8_t *limit = data_ + end;
  uint32_t data_length = 0;
  if (cie.augmentation[0] == 'z' && !elf_read_uleb128(&p, limit, &data_length)) return false;
  if (cie.lsda_encoding != ELF_EH_PE_OMIT) {
    const uint32_t field = static_cast<uint32_t>(p - data_);
    pass_relocs_before(field);
    // One FDE with a relocated LSDA pointer is enough to mark the shared CIE.
    if (cie.can_make_lsda_relative && reloc_at(field)) cie.entry->make_lsda_relative = true;
    entry.lsda_offset = field - start;
    // Without 'z' no size tells where the data ends, so the rest of the entry counts as data and
    // no instructions are scanned.
    if (cie.augmentation[0] != 'z') data_length = static_cast<uint32_t>(limit - p);
  }
  if (data_length > static_cast<uint32_t>(limit - p)) return false;
  p += data_length;
  return finish_entry(entry, &cie, start, static_cast<uint32_t>(p - data_), end);
}

// Cuts trailing padding from entry.size and records where the DW_CFA_set_loc operands lie. If end
// is 48 and the last real instruction stops at 45, the size shrinks by 3.
bool Parser::finish_entry(elf_eh_entry &entry, elf_cie_record *cie, uint32_t start, uint32_t begin,
                          uint32_t end) {
  // For a CIE the encoding comes from the record, because run() copies it into the entry only
  // after parse_cie() returns.
  const unsigned width = elf_eh_encoding_width(
      entry.is_cie ? cie->fde_encoding : entry.fde_encoding, env_.address_size);
  uint32_t set_locs = 0;
  const uint8_t *last = elf_skip_non_nops(data_ + begin, data_ + end, width, &set_locs);
  if (last == nullptr) return false;
  if (entry.is_cie && set_locs != 0) return false;
  entry.size -= static_cast<uint32_t>(data_ + end - last);
  const uint8_t encoding = entry.is_cie ? cie->fde_encoding : entry.fde_encoding;
  // These operands depend on their own position, or will once converted, so the writer must find
  // them again. Offsets count from start: an opcode at 25 with start 8 gives 26 - 8 = 18.
  if (set_locs != 0 && ((encoding & 0x70) == ELF_EH_PE_PCREL || entry.make_relative)) {
    entry.set_loc = std::make_unique<std::vector<uint32_t>>();
    entry.set_loc->reserve(set_locs);
    const uint8_t *p = data_ + begin;
    while (p < last) {
      if (*p == 0x01) entry.set_loc->push_back(static_cast<uint32_t>(p + 1 - data_) - start);
      if (!elf_skip_cfa_op(&p, last, width)) return false;
    }
  }
  return true;
}

std::unique_ptr<elf_eh_frame_section_info> Parser::run() {
  uint32_t entry_count, cie_count;
  if (!count(&entry_count, &cie_count)) return nullptr;
  auto info = std::make_unique<elf_eh_frame_section_info>();
  info_ = info.get();
  // Sized once and not resized here, because CIE records and FDEs keep raw pointers to these
  // elements.
  info->entries.resize(entry_count);
  info->cies.reserve(cie_count);
  uint32_t p = 0;
  for (elf_eh_entry &entry : info->entries) {
    const uint32_t length = word(p);
    entry.offset = p;
    entry.size = 4 + length;
    entry.reloc_index = ri_;
    if (length == 0) {
      // Nothing but whole zero words may follow the terminator; one to three stray bytes also
      // fail.
      for (uint32_t q = p + 4; q < size_; q += 4)
        if (size_ - q < 4 || word(q) != 0) return nullptr;
      if (!no_relocs_before(size_)) return nullptr;
      entry.removed = true;
      break;
    }
    const uint32_t start = p + 8;
    const uint32_t end = p + 4 + length;
    if (word(p + 4) == 0) {
      entry.is_cie = true;
      info->cies.push_back(std::make_unique<elf_cie_record>());
      elf_cie_record &cie = *info->cies.back();
      if (!parse_cie(entry, start, end, cie)) return nullptr;
      cie_at_[p] = &cie;
      entry.fde_encoding = cie.fde_encoding;
      entry.lsda_encoding = cie.lsda_encoding;
    } else if (!parse_fde(entry, start, end)) {
      return nullptr;
    }
    // Entries leave the parser marked as removed, and the writer skips them for as long as the
    // mark stays.
    entry.removed = true;
    // Passes relocations left inside this entry so that the next one's index starts in its own
    // range.
    pass_relocs_before(end);
    p = end;
  }
  return info;
}

}  // namespace

// Returns null on any failed check, never a partial result.
std::unique_ptr<elf_eh_frame_section_info> elf_parse_eh_frame_bytes(const uint8_t *contents,
                                                                    uint32_t size,
                                                                    const elf_eh_parse_env &env) {
  if (env.address_size == 0) return nullptr;
  return Parser(contents, size, env).run();
}
