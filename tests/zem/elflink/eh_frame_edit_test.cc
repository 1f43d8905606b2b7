// Parsing, CIE merging, offset mapping and rewriting of hand-made
// `.eh_frame` bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zem/core/section.h"
#include "zem/elflink/elf-eh-frame.h"

namespace {

// Hand-assembles small big-endian `.eh_frame` images and checks what the parser, the CIE merger,
// the offset mapper and the writer make of them. Frame collects bytes and relocations, and its
// parse() turns them into an info object whose entries start out removed. A test then clears
// `removed` on what it keeps, directly or through keep_all(), and calls elf_eh_assign_offsets()
// before it maps offsets or rewrites, because both need the new offsets and the size. After
// merging, an FDE may point at a CIE in another input's info, so those objects must stay alive
// together.
constexpr uint32_t kRel32 = (1u << 8) | 26;  // symbol 1, a 32-bit PC-relative relocation

// Builds a big-endian `.eh_frame` with its relocation list.
struct Frame {
  std::vector<uint8_t> b;
  std::vector<zem_elf_reloc_record> relocs;

  void u8(uint8_t v) { b.push_back(v); }
  void u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  }
  uint32_t at(uint32_t o) const {
    return uint32_t{b[o]} << 24 | uint32_t{b[o + 1]} << 16 | uint32_t{b[o + 2]} << 8 | b[o + 3];
  }
  void bytes(const std::vector<uint8_t> &v) { b.insert(b.end(), v.begin(), v.end()); }
  // Records a relocation at the current end of the buffer, so it has to be called just before the
  // bytes of the field it covers.
  void reloc_here(uint32_t info = kRel32) {
    relocs.push_back({static_cast<uint32_t>(b.size()), info, 0});
  }
  // Writes a zero length and returns its position; end() must be given that position once the
  // entry's last byte is in. Nothing is padded here, so entries may start at unaligned offsets.
  uint32_t begin() {
    const auto start = static_cast<uint32_t>(b.size());
    u32(0);
    return start;
  }
  // The stored length leaves out its own four bytes: a 22-byte CIE stores 18.
  void end(uint32_t start) {
    const uint32_t length = static_cast<uint32_t>(b.size()) - start - 4;
    for (int i = 0; i < 4; ++i) b[start + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
  // A version-1 CIE: code alignment 4, data alignment -4, return column 65,
  // then the augmentation data and the initial instructions.
  uint32_t cie(const std::string &aug, const std::vector<uint8_t> &data,
               const std::vector<uint8_t> &instructions, int personality_at = -1) {
    // `personality_at` is an index into `data`, not into the entry. In "zPLR" data it is 2, behind
    // the length byte and the personality's encoding byte; the default of -1 matches no index and
    // adds no relocation.
    const uint32_t start = begin();
    u32(0);
    u8(1);
    for (char c : aug) u8(static_cast<uint8_t>(c));
    u8(0);
    bytes({0x04, 0x7c, 0x41});
    for (size_t i = 0; i < data.size(); ++i) {
      if (static_cast<int>(i) == personality_at) reloc_here((2u << 8) | 1);
      u8(data[i]);
    }
    bytes(instructions);
    end(start);
    return start;
  }
  uint32_t fde(uint32_t cie_at, uint32_t location, uint32_t range,
               const std::vector<uint8_t> &data = {}, const std::vector<uint8_t> &instructions = {},
               bool relocated = true) {
    const uint32_t start = begin();
    // The CIE pointer is the distance from this field back to the CIE. An FDE at 22 whose CIE is
    // at 0 stores 26. A `cie_at` beyond the field wraps to a huge value, which the "FDE without
    // CIE" case relies on.
    u32(start + 4 - cie_at);
    if (relocated) reloc_here();
    u32(location);
    u32(range);
    bytes(data);
    bytes(instructions);
    end(start);
    return start;
  }
  void terminator() { u32(0); }

  // `env` is taken by value, so flags set by the caller, such as `pic`, are kept while the
  // relocation fields are filled from this frame.
  std::unique_ptr<elf_eh_frame_section_info> parse(elf_eh_parse_env env = {}) const {
    env.relocs = relocs.data();
    env.reloc_count = static_cast<uint32_t>(relocs.size());
    return elf_parse_eh_frame_bytes(b.data(), static_cast<uint32_t>(b.size()), env);
  }
};

// A CIE "zR" with PC-relative FDE pointers and two FDEs.
Frame two_fdes() {
  // The entries start at 0 (CIE), 22, 45 (FDEs) and 62 (terminator), 66 bytes in all. Tests
  // address them by index 0 to 3 and depend on this order, and the nops at the end of the first
  // two give the parser something to trim.
  Frame f;
  const uint32_t c = f.cie("zR", {0x01, 0x1b}, {0x0c, 0x01, 0x00, 0x00, 0x00});
  f.fde(c, 0x100, 0x20, {0x00}, {0x41, 0x0e, 0x10, 0x00, 0x00, 0x00});
  f.fde(c, 0x200, 0x30, {0x00});
  f.terminator();
  return f;
}

elf_eh_parse_env pic_env() {
  elf_eh_parse_env env;
  env.pic = true;
  return env;
}

TEST(EhFrameParse, ReadsEntriesAndTrimsPadding) {
  const Frame f = two_fdes();
  const auto info = f.parse();
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->entries.size(), 4u);
  ASSERT_EQ(info->cies.size(), 1u);
  const elf_eh_entry &cie = info->entries[0];
  EXPECT_TRUE(cie.is_cie);
  EXPECT_EQ(cie.fde_encoding, 0x1b);
  // "zR" CIE: 4 length + 4 id + 1 version + 3 aug + 3 fields + 2 data, then
  // def_cfa (3 bytes) and two nops that are trimmed.
  EXPECT_EQ(cie.size, 4u + 4 + 1 + 3 + 3 + 2 + 3);
  EXPECT_EQ(info->cies[0]->initial_instructions, (std::vector<uint8_t>{0x0c, 0x01, 0x00}));
  EXPECT_EQ(info->cies[0]->augmentation_size, 1u);
  const elf_eh_entry &fde = info->entries[1];
  EXPECT_FALSE(fde.is_cie);
  // The link is a pointer into `entries`, so that vector must not be reallocated while FDEs refer
  // to it.
  EXPECT_EQ(fde.cie, &info->entries[0]);
  EXPECT_EQ(fde.size, 4u + 4 + 8 + 1 + 3);  // trailing nops dropped
  EXPECT_EQ(info->entries[3].size, 4u);
  // Parsing alone keeps nothing: an entry takes part in the output only after its `removed` flag
  // is cleared.
  for (const elf_eh_entry &e : info->entries) EXPECT_TRUE(e.removed);
}

TEST(EhFrameParse, ZeroRangeFdeIsDropped) {
  Frame f;
  const uint32_t c = f.cie("zR", {0x01, 0x1b}, {});
  f.fde(c, 0x100, 0, {0x00});
  const auto info = f.parse();
  ASSERT_NE(info, nullptr);
  // The entry stays in the list, so the indices of later entries do not shift; the null `cie` is
  // what marks it as dropped. keep_all() and the fuzz test skip such entries by that mark.
  EXPECT_EQ(info->entries[1].cie, nullptr);
  EXPECT_EQ(info->zero_range_fdes, 1u);
}

TEST(EhFrameParse, PersonalityAndLsdaEncodings) {
  Frame f;
  // "zPLR": personality 0x9b (indirect pcrel sdata4), LSDA 0x1b, FDE 0x1b.
  const uint32_t c = f.cie("zPLR", {0x07, 0x9b, 0, 0, 0, 0, 0x1b, 0x1b}, {}, 2);
  f.fde(c, 0x100, 0x10, {0x04, 0, 0, 0, 0});
  const auto info = f.parse();
  ASSERT_NE(info, nullptr);
  const elf_cie_record &r = *info->cies[0];
  EXPECT_TRUE(r.has_personality);
  EXPECT_EQ(r.personality_encoding, 0x9b);
  EXPECT_EQ(r.lsda_encoding, 0x1b);
  // Both offsets count from byte 8 of the entry, after the length and id fields. The personality
  // pointer is at byte 19 of the CIE, giving 11, and the LSDA pointer is at byte 17 of the FDE,
  // giving 9.
  EXPECT_EQ(info->entries[0].personality_offset, 1 + 5 + 3 + 1 + 1);
  EXPECT_TRUE(info->entries[0].personality_relative);
  EXPECT_EQ(info->entries[1].lsda_offset, 8u + 1);
}

// Each case fills an empty Frame with one defect, and the parser has to answer with null rather
// than a partly filled result.
TEST(EhFrameParse, MalformedSectionsAreRefused) {
  struct Case {
    const char *what;
    std::function<void(Frame &)> make;
  };
  const std::vector<Case> cases = {
      {"truncated length",
       [](Frame &f) {
         f.bytes({0, 0});
       }},
      {"64-bit length",
       [](Frame &f) {
         // In DWARF, a length of 0xffffffff announces the 64-bit format.
         f.u32(0xffffffff);
         f.u32(0);
       }},
      {"length past the end",
       [](Frame &f) {
         f.u32(0x40);
         f.u32(0);
       }},
      {"bad version",
       [](Frame &f) {
         const auto c = f.cie("", {}, {});
         // The version byte follows the four-byte length and the four-byte id, hence offset 8.
         f.b[c + 8] = 2;
       }},
      {"long augmentation", [](Frame &f) { f.cie(std::string(20, 'S'), {}, {}); }},
      {"unknown augmentation", [](Frame &f) { f.cie("zX", {0x00}, {}); }},
      {"unsupported FDE encoding",
       [](Frame &f) {
         // Encoding 0x01 is a variable-length number, so a pointer stored this way has no fixed
         // width to edit in place.
         f.cie("zR", {0x01, 0x01}, {});
       }},
      {"FDE without CIE", [](Frame &f) { f.fde(0x40, 0x100, 4); }},
      {"FDE without relocation",
       [](Frame &f) {
         const auto c = f.cie("zR", {0x01, 0x1b}, {});
         f.fde(c, 0x100, 4, {0x00}, {}, false);
       }},
      {"data after the terminator",
       [](Frame &f) {
         f.terminator();
         f.u32(7);
       }},
      {"relocation in the CIE",
       [](Frame &f) {
         const auto c = f.begin();
         f.u32(0);
         f.u8(1);
         f.u8(0);
         f.bytes({4, 0x7c, 0x41});
         // The buffer now ends where the initial instructions begin, so the relocation lands on
         // them and not on a personality pointer.
         f.reloc_here();
         f.bytes({0x0c, 1, 0});
         f.end(c);
       }},
      {"unknown call-frame opcode", [](Frame &f) { f.cie("", {}, {0x3f}); }},
      {"set_loc in a CIE",
       [](Frame &f) {
         f.cie("", {}, {0x01, 0, 0, 0, 0});
       }},
      {"operand past the end",
       [](Frame &f) {
         // 0x0c takes two variable-length operands. The high bit of 0x81 says that another byte
         // follows, but the entry ends there.
         f.cie("", {}, {0x0c, 0x81});
       }},
  };
  for (const Case &c : cases) {
    Frame f;
    c.make(f);
    EXPECT_EQ(f.parse(), nullptr) << c.what;
  }
}

TEST(EhFrameParse, PositionIndependentOutputMakesPointersRelative) {
  // No 'R': the FDEs hold absolute pointers; "zR" with 0x1b is added.
  Frame plain;
  const uint32_t c = plain.cie("", {}, {0x0c, 0x01, 0x00});
  plain.fde(c, 0x100, 0x10);
  auto info = plain.parse(pic_env());
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->entries[0].add_fde_encoding);
  EXPECT_TRUE(info->entries[0].add_augmentation_size);
  EXPECT_TRUE(info->entries[1].make_relative);
  for (elf_eh_entry &e : info->entries) e.removed = false;
  // Four bytes are added: 'z' and 'R' in the string, then the augmentation length and the encoding
  // byte. The 16-byte CIE grows to 20, which is already a multiple of 4.
  EXPECT_EQ(elf_output_entry_size(info->entries[0], 4), (info->entries[0].size + 4 + 3) / 4 * 4);
  // The FDE gains only an augmentation length byte, so 16 becomes 17 and is rounded up to 20.
  EXPECT_EQ(elf_output_entry_size(info->entries[1], 4), 20u);

  // An absolute 'R' encoding only has that byte turned PC-relative.
  Frame absolute;
  absolute.fde(absolute.cie("zR", {0x01, 0x00}, {}), 0x100, 0x10, {0x00});
  info = absolute.parse(pic_env());
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->entries[0].make_relative);
  EXPECT_FALSE(info->entries[0].add_fde_encoding);

  // An aligned personality keeps everything as it is.
  Frame aligned;
  // An aligned pointer starts at the next multiple of its size. The encoding byte is at 16, so
  // three padding bytes fill 17 to 19 and the pointer is at 20, which is index 5 of the data. The
  // length 8 counts encoding, padding and pointer.
  aligned.cie("zP", {0x08, 0x50, 0, 0, 0, 0, 0, 0, 0}, {}, 5);
  info = aligned.parse(pic_env());
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->entries[0].make_relative);
  EXPECT_FALSE(info->entries[0].add_fde_encoding);
}

// Parses a section as one input of the output section `out` and keeps
// every FDE, merging CIEs through `state`.
std::unique_ptr<elf_eh_frame_section_info> keep_all(const Frame &f, elf_eh_frame_hdr_state *state,
                                                    zem_section_record *s,
                                                    elf_eh_parse_env env = {}) {
  auto info = f.parse(env);
  if (info == nullptr) return info;
  for (elf_eh_entry &e : info->entries) {
    // This pass has to finish before any merging, since the output section is part of what decides
    // whether two CIEs may be shared.
    if (e.is_cie && e.full != nullptr) e.full->output_section = s->output_section;
    if (e.is_terminator()) e.removed = false;
  }
  for (elf_eh_entry &e : info->entries) {
    // FDEs dropped for a zero range have no CIE and stay removed.
    if (e.is_cie || e.cie == nullptr || e.is_terminator()) continue;
    e.removed = false;
    // The result is either this input's own CIE or an equal one met earlier. CIEs are not kept by
    // this loop; the merge clears `removed` on the one it chooses, so a CIE without a kept FDE
    // stays out.
    e.cie = elf_merge_cie(state, e.cie, s);
  }
  // The full records are needed only for comparing CIEs. The pointers are cleared first so that no
  // entry is left referring to a record released with `cies`.
  for (elf_eh_entry &e : info->entries) e.full = nullptr;
  info->cies.clear();
  s->size = elf_eh_assign_offsets(*info, 4);
  return info;
}

TEST(EhFrameMerge, EqualCiesOfTwoInputsShareOne) {
  zem_section_record out{}, s1{}, s2{};
  s1.output_section = s2.output_section = &out;
  elf_eh_frame_hdr_state state;
  const Frame f = two_fdes();
  auto a = keep_all(f, &state, &s1);
  auto b = keep_all(f, &state, &s2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(a->entries[0].removed);
  EXPECT_TRUE(b->entries[0].removed);
  EXPECT_EQ(b->entries[1].cie, &a->entries[0]);
  EXPECT_EQ(b->entries[0].merged_with, &a->entries[0]);
  // The second input's CIE takes no space once it is merged away, so its first FDE moves to the
  // start of the section.
  EXPECT_EQ(b->entries[1].new_offset, 0u);
}

TEST(EhFrameMerge, OnlyACiePlacedBeforeIsShared) {
  // Met in the order a, b, c; placed in the order b, a, c.
  zem_section_record out{}, sa{}, sb{}, sc{};
  sa.output_section = sb.output_section = sc.output_section = &out;
  // The offsets are set before the merge because it compares placements: a CIE pointer is a
  // distance backwards and cannot reach a CIE that comes later in the output.
  sa.output_offset = 0x40;
  sb.output_offset = 0;
  sc.output_offset = 0x80;
  elf_eh_frame_hdr_state state;
  const Frame f = two_fdes();
  auto a = keep_all(f, &state, &sa);
  auto b = keep_all(f, &state, &sb);
  auto c = keep_all(f, &state, &sc);
  ASSERT_TRUE(a && b && c);
  // b's FDEs cannot count forward to a's CIE: b keeps its own, and c
  // shares the one placed first.
  EXPECT_FALSE(b->entries[0].removed);
  EXPECT_EQ(b->entries[1].cie, &b->entries[0]);
  // The CIE of `a` was already chosen by its own FDEs when `b` arrived, so it stays although an
  // equal one now precedes it.
  EXPECT_FALSE(a->entries[0].removed);
  EXPECT_TRUE(c->entries[0].removed);
  EXPECT_EQ(c->entries[1].cie, &b->entries[0]);
}

TEST(EhFrameMerge, CiesDifferingBeyondTheirStartStayApart) {
  // Same length modulo 256 and the same first 50 instruction bytes; they
  // differ only after that, so merging them would corrupt unwinding.
  std::vector<uint8_t> long_a(50, 0x0a), long_b(50, 0x0a);
  long_a.push_back(0x0a);
  long_b.push_back(0x0b);
  // The lengths 1 and 257 are equal in their low eight bits, so a comparison that kept only one
  // byte of the length would take these two for equal. 0x0a and 0x0b have no operands, so a run of
  // any length parses.
  std::vector<uint8_t> short_one = {0x0a}, long_one(257, 0x0a);
  const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> pairs = {
      {long_a, long_b}, {short_one, long_one}};
  for (const auto &[x, y] : pairs) {
    zem_section_record out{}, s1{}, s2{};
    s1.output_section = s2.output_section = &out;
    elf_eh_frame_hdr_state state;
    Frame fa, fb;
    fa.fde(fa.cie("zR", {0x01, 0x1b}, x), 0x100, 4, {0});
    fb.fde(fb.cie("zR", {0x01, 0x1b}, y), 0x200, 4, {0});
    auto a = keep_all(fa, &state, &s1);
    auto b = keep_all(fb, &state, &s2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->entries[0].removed) << x.size() << " vs " << y.size();
    EXPECT_EQ(b->entries[1].cie, &b->entries[0]);
  }
}

TEST(EhFrameMerge, EhAugmentationAndOtherOutputSectionsAreNotMerged) {
  zem_section_record out1{}, out2{}, s1{}, s2{}, s3{};
  s1.output_section = s3.output_section = &out1;
  s2.output_section = &out2;
  elf_eh_frame_hdr_state state;
  const Frame f = two_fdes();
  auto a = keep_all(f, &state, &s1);
  auto b = keep_all(f, &state, &s2);
  EXPECT_FALSE(b->entries[0].removed);
  Frame eh;
  const uint32_t c = eh.cie("eh", {0, 0, 0, 0}, {});
  eh.fde(c, 0x100, 4);
  // `s1` and `s3` share an output section and the bytes are identical, so only the "eh"
  // augmentation can keep these two CIEs apart.
  auto e1 = keep_all(eh, &state, &s1);
  auto e2 = keep_all(eh, &state, &s3);
  ASSERT_NE(e1, nullptr);
  ASSERT_NE(e2, nullptr);
  EXPECT_FALSE(e2->entries[0].removed);
}

TEST(EhFrameMap, OffsetsFollowTheEdits) {
  Frame f = two_fdes();
  auto info = f.parse();
  ASSERT_NE(info, nullptr);
  const uint32_t before = static_cast<uint32_t>(f.b.size());
  // Keep the CIE and the second FDE; the first FDE's code is gone.
  info->entries[0].removed = false;
  info->entries[2].removed = false;
  info->entries[3].removed = false;
  // The kept entries take 20, 20 and 4 bytes, so 66 input bytes become 44. The second FDE moves
  // from 45 to 20.
  const uint32_t size = elf_eh_assign_offsets(*info, 4);
  const elf_eh_entry &second = info->entries[2];
  EXPECT_EQ(second.new_offset, elf_output_entry_size(info->entries[0], 4));
  // -1 says that the byte no longer exists in the output.
  EXPECT_EQ(elf_eh_frame_map_offset(*info, before, size, info->entries[1].offset + 8), -1);
  EXPECT_EQ(elf_eh_frame_map_offset(*info, before, size, second.offset + 8), second.new_offset + 8);
  // An offset past the input's end keeps its distance from the end: 70 becomes 48.
  EXPECT_EQ(elf_eh_frame_map_offset(*info, before, size, before + 4), size + 4);
}

TEST(EhFrameMap, RelativeFieldsNeedNoRuntimeRelocation) {
  Frame f;
  f.fde(f.cie("", {}, {}), 0x100, 0x10);
  auto info = f.parse(pic_env());
  ASSERT_NE(info, nullptr);
  info->entries[0].removed = info->entries[1].removed = false;
  const uint32_t size = elf_eh_assign_offsets(*info, 4);
  const uint32_t fde = info->entries[1].offset;
  // Unlike -1, -2 means that the field survives but holds a PC-relative value, so the relocation
  // against it can be left out.
  EXPECT_EQ(elf_eh_frame_map_offset(*info, static_cast<uint32_t>(f.b.size()), size, fde + 8), -2);
  // The range is not relocated relative; it moves with the inserted bytes.
  EXPECT_EQ(elf_eh_frame_map_offset(*info, static_cast<uint32_t>(f.b.size()), size, fde + 12),
            info->entries[1].new_offset + 12 + 1);
}

// `size` must be what elf_eh_assign_offsets() returned for the same `info`. `table` may be null
// when no search-table rows are wanted. The check is EXPECT because gtest's ASSERT cannot be used
// in a function that returns a value.
std::vector<uint8_t> rewrite(elf_eh_frame_section_info &info, const Frame &f, uint32_t size,
                             const elf_eh_write_env &env,
                             std::vector<elf_eh_frame_hdr_entry> *table) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(elf_eh_rewrite_section(info, f.b.data(), static_cast<uint32_t>(f.b.size()), env,
                                     table, size, &out));
  return out;
}

TEST(EhFrameWrite, MovedFdeKeepsItsTargetAndCiePointer) {
  zem_section_record out{}, s{};
  s.output_section = &out;
  Frame f = two_fdes();
  // The relocated contents: PC-relative locations as the input had them at
  // output address 0x1000 + offset.
  const uint32_t address = 0x1000;
  const uint32_t second = f.parse()->entries[2].offset;
  const uint32_t target = 0x5000;
  // The field is at 0x1000 + 45 + 8 = 0x1035, so 0x3fcb is stored. After the move to offset 20 it
  // is at 0x101c and must hold 0x3fe4 to reach the same target.
  const uint32_t stored = target - (address + second + 8);
  for (int i = 0; i < 4; ++i) f.b[second + 8 + i] = static_cast<uint8_t>(stored >> (24 - 8 * i));
  auto info = f.parse();
  ASSERT_NE(info, nullptr);
  info->entries[0].removed = false;
  // No merge runs in this test, so the CIE's section and the `removed` flags are set by hand.
  info->entries[0].section = &s;
  info->entries[2].removed = false;
  info->entries[3].removed = false;
  s.size = elf_eh_assign_offsets(*info, 4);
  elf_eh_write_env env;
  env.output_address = address;
  std::vector<elf_eh_frame_hdr_entry> table;
  const std::vector<uint8_t> bytes = rewrite(*info, f, s.size, env, &table);
  Frame o;
  o.b = bytes;
  const uint32_t fde = info->entries[2].new_offset;
  EXPECT_EQ(o.at(fde + 4), fde + 4);  // points back at the CIE at 0
  EXPECT_EQ(o.at(fde + 8) + address + fde + 8, target);
  // The new length covers the alignment padding too: the 17-byte FDE is written as 20 bytes and
  // stores 16.
  EXPECT_EQ(o.at(fde), elf_output_entry_size(info->entries[2], 4) - 4);
  EXPECT_EQ(o.at(s.size - 4), 0u);
  // The removed FDE leaves no row. The remaining row holds absolute addresses; making them
  // relative is left to the header builder.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].initial_location, target);
  EXPECT_EQ(table[0].range, 0x30u);
  EXPECT_EQ(table[0].fde_address, address + fde);
}

TEST(EhFrameWrite, AddsPcRelativeEncodingForPositionIndependentOutput) {
  zem_section_record out{}, s{};
  s.output_section = &out;
  Frame f;
  const uint32_t c = f.cie("", {}, {0x0c, 0x01, 0x00});
  f.fde(c, 0x4000, 0x10, {}, {0x41});
  f.terminator();
  auto info = f.parse(pic_env());
  ASSERT_NE(info, nullptr);
  for (elf_eh_entry &e : info->entries) e.removed = false;
  info->entries[0].section = &s;
  s.size = elf_eh_assign_offsets(*info, 4);
  elf_eh_write_env env;
  env.output_address = 0x1000;
  const std::vector<uint8_t> bytes = rewrite(*info, f, s.size, env, nullptr);
  // The CIE now reads "zR" with one data byte 0x1b after the three fields.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&bytes[9])), "zR");
  EXPECT_EQ(bytes[12 + 3], 1);
  EXPECT_EQ(bytes[12 + 4], 0x1b);
  EXPECT_EQ(bytes[12 + 5], 0x0c);
  Frame o;
  o.b = bytes;
  const uint32_t fde = info->entries[1].new_offset;
  // The input held the absolute 0x4000. With the FDE at 20 the field is at 0x101c, so 0x2fe4 is
  // written.
  EXPECT_EQ(o.at(fde + 8) + 0x1000 + fde + 8, 0x4000u);
  EXPECT_EQ(o.at(fde + 12), 0x10u);
  EXPECT_EQ(bytes[fde + 16], 0);     // the added augmentation length
  EXPECT_EQ(bytes[fde + 17], 0x41);  // the instructions follow it
}

TEST(EhFrameWrite, AbsolutePersonalityLsdaAndLocationBecomeRelative) {
  zem_section_record out{}, s{};
  s.output_section = &out;
  Frame f;
  // "zPLR", every pointer absolute: personality 0x7000, location 0x4000,
  // LSDA 0x6000.
  const uint32_t c = f.cie("zPLR", {0x07, 0x00, 0, 0, 0x70, 0, 0x00, 0x00}, {0x0c, 1, 0}, 2);
  const uint32_t fde = f.fde(c, 0x4000, 0x10, {0x04, 0, 0, 0x60, 0});
  // fde() records a relocation for the location only, so the one for the LSDA pointer is added
  // here. Byte 17 follows the 16 fixed bytes and the augmentation length.
  f.relocs.push_back({fde + 17, kRel32, 0});
  auto info = f.parse(pic_env());
  ASSERT_NE(info, nullptr);
  elf_eh_entry &cie = info->entries[0];
  EXPECT_TRUE(cie.make_relative);
  EXPECT_TRUE(cie.make_lsda_relative);
  EXPECT_FALSE(cie.add_fde_encoding);
  // A personality that binds locally is made relative when CIEs are merged.
  cie.make_personality_relative = cie.personality_relative = true;
  for (elf_eh_entry &e : info->entries) e.removed = false;
  cie.section = &s;
  s.size = elf_eh_assign_offsets(*info, 4);
  elf_eh_write_env env;
  env.output_address = 0x1000;
  Frame o;
  o.b = rewrite(*info, f, s.size, env, nullptr);
  EXPECT_EQ(o.b[18], 0x1b);  // personality encoding
  // The pointer field is at 0x1013, so the absolute 0x7000 is rewritten as 0x5fed. Each pointer is
  // relative to its own field, which is why its position is added back in each check.
  EXPECT_EQ(o.at(19) + 0x1000 + 19, 0x7000u);
  EXPECT_EQ(o.b[23], 0x1b);  // LSDA encoding
  EXPECT_EQ(o.b[24], 0x1b);  // FDE encoding
  const uint32_t at = info->entries[1].new_offset;
  EXPECT_EQ(o.at(at + 8) + 0x1000 + at + 8, 0x4000u);
  EXPECT_EQ(o.at(at + 17) + 0x1000 + at + 17, 0x6000u);
  // None of these fields needs a run-time relocation any more.
  const uint32_t before = static_cast<uint32_t>(f.b.size());
  EXPECT_EQ(elf_eh_frame_map_offset(*info, before, s.size, 19), -2);
  EXPECT_EQ(elf_eh_frame_map_offset(*info, before, s.size, fde + 8), -2);
  EXPECT_EQ(elf_eh_frame_map_offset(*info, before, s.size, fde + 17), -2);
}

// Success means getting through parse, layout, rewrite and mapping without a crash. The fixed seed
// makes the mutations the same in each run.
TEST(EhFrameFuzz, MutatedSectionsNeverCrash) {
  Frame base;
  const uint32_t c =
      base.cie("zPLR", {0x07, 0x9b, 0, 0, 0, 0, 0x1b, 0x1b}, {0x0c, 1, 0, 0x90, 2}, 2);
  base.fde(c, 0x100, 0x10, {0x04, 0, 0, 0, 0}, {0x41, 0x0e, 0x10, 0x01, 0, 0, 0, 0});
  base.fde(c, 0x200, 0x10, {0x04, 0, 0, 0, 0});
  base.terminator();
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    Frame f = base;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes; ++i) f.b[rng() % f.b.size()] = static_cast<uint8_t>(rng());
    // The cut may leave no bytes at all. The relocation list is not shortened with it, so the
    // parser also meets relocations beyond the end of the data.
    if (rng() % 4 == 0) f.b.resize(rng() % f.b.size());
    elf_eh_parse_env env = round % 2 ? pic_env() : elf_eh_parse_env{};
    auto info = f.parse(env);
    if (info == nullptr) continue;
    zem_section_record out{}, s{};
    s.output_section = &out;
    for (elf_eh_entry &e : info->entries) {
      if (e.is_cie) e.section = &s;
      // FDEs without a CIE stay removed here too, which is the state that layout and rewrite are
      // given elsewhere.
      if (e.is_cie || e.cie != nullptr || e.is_terminator()) e.removed = false;
    }
    s.size = elf_eh_assign_offsets(*info, 4);
    std::vector<uint8_t> out_bytes;
    // The result is ignored because refusing damaged contents is as acceptable as rewriting them.
    elf_eh_rewrite_section(*info, f.b.data(), static_cast<uint32_t>(f.b.size()), {}, nullptr,
                           s.size, &out_bytes);
    // Tries every byte of each entry, so offsets in the middle of fields and in removed entries
    // are mapped as well.
    for (const elf_eh_entry &e : info->entries)
      for (uint32_t o = e.offset; o < e.offset + e.size; ++o)
        elf_eh_frame_map_offset(*info, static_cast<uint32_t>(f.b.size()), s.size, o);
  }
}

}  // namespace
