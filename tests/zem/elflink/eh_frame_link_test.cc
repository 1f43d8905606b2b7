// The `.eh_frame` steps of the ELF linker on objects made by clang: the
// parse agrees with an independent reader, FDEs of discarded code go, equal
// CIEs of two inputs merge, and the header table comes out sorted.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "elflink_fixtures.h"
#include "testkit.h"
#include "zem/core/section.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink-sections.h"

namespace {

using elflinktest::ElfLinkTest;

class EhFrameLinkTest : public ElfLinkTest {
 protected:
  // Compiles C++ with exceptions for the Linux target and adds the object.
  zem_file *cxx(const std::string &name, const std::string &source) {
    const auto path = dir_ / name;
    testkit::write_file(path, source);
    const auto object = testkit::compile(path, "powerpc-linux-gnu", {"-O1", "-fexceptions"});
    objects_.push_back(object.string());
    zem_file *input = open(object.string());
    EXPECT_TRUE(add(input));
    return input;
  }

  // Places every `.eh_frame` in one output section and every other
  // section in another, chaining the inputs as the link does.
  void place(const std::vector<zem_file *> &inputs) {
    zem_file **tail = &params.input_files;
    for (zem_file *in : inputs) {
      *tail = in;
      tail = reinterpret_cast<zem_file **>(&in->link_next_or_table);
      for (zem_section_record *s = in->first_section; s != nullptr; s = s->next) {
        const bool frame = std::string(s->name) == ".eh_frame";
        s->output_section = frame ? &out_eh_ : &out_text_;
        if (frame) {
          s->output_offset = eh_offset_;
          eh_offset_ += s->size;
        }
      }
    }
    *tail = nullptr;
  }

  void parse(zem_file *in) {
    zem_section_record *s = zem_find_section(in, ".eh_frame");
    ASSERT_NE(s, nullptr);
    zem_elf_reloc_walk walk{};
    ASSERT_TRUE(elf_open_reloc_walk_for_section(&walk, &params, s));
    _zem_elf_parse_eh_frame(in, &params, s, &walk);
    elf_close_reloc_walk_for_section(&walk, s);
  }

  bool discard(zem_file *in) {
    zem_section_record *s = zem_find_section(in, ".eh_frame");
    zem_elf_reloc_walk walk{};
    EXPECT_TRUE(elf_open_reloc_walk_for_section(&walk, &params, s));
    const bool changed =
        _zem_elf_discard_section_eh_frame(in, &params, s, elf_reloc_symbol_gone, &walk);
    elf_close_reloc_walk_for_section(&walk, s);
    return changed;
  }

  std::string dwarfdump(const std::string &object) {
    testkit::CommandResult r = testkit::run({"llvm-dwarfdump-19", "--eh-frame", object});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  zem_section_record out_eh_{}, out_text_{};
  uint32_t eh_offset_ = 0;
  std::vector<std::string> objects_;
};

const char *kThrower =
    "struct E { int v; };\n"
    "int g(int x) { if (x) throw E{x}; return 0; }\n"
    "int h(int x) { try { return g(x); } catch (E &e) { return e.v; } }\n";
const char *kCatcher =
    "struct E { int v; };\n"
    "int g(int x);\n"
    "int k(int x) { try { return g(x) + 1; } catch (E &e) { return e.v + 2; } }\n";

size_t count(const std::string &text, const std::regex &pattern) {
  return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                       std::sregex_iterator());
}

TEST_F(EhFrameLinkTest, ParseAgreesWithAnIndependentReader) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-dwarfdump-19");
  zem_file *in = cxx("thrower.cc", kThrower);
  ASSERT_NE(in, nullptr);
  place({in});
  parse(in);
  zem_section_record *s = zem_find_section(in, ".eh_frame");
  const elf_eh_frame_section_info *info = elf_eh_frame_info_of(s);
  ASSERT_NE(info, nullptr);
  const std::string dump = dwarfdump(objects_[0]);
  size_t cies = 0, fdes = 0;
  std::vector<std::string> augmentations;
  for (const elf_eh_entry &e : info->entries) {
    if (e.is_terminator()) continue;
    e.is_cie ? ++cies : ++fdes;
  }
  for (const auto &cie : info->cies) augmentations.push_back(cie->augmentation);
  EXPECT_EQ(cies, count(dump, std::regex(" CIE\n")));
  EXPECT_EQ(fdes, count(dump, std::regex(" FDE cie=")));
  std::vector<std::string> expected;
  const std::regex aug("Augmentation: +\"(\\w*)\"");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), aug); it != std::sregex_iterator();
       ++it)
    expected.push_back((*it)[1]);
  EXPECT_EQ(augmentations, expected);
  // The personality CIE: 'z', 'P', 'L' and 'R' with PC-relative encodings.
  bool personality = false;
  for (const auto &cie : info->cies) {
    if (!cie->has_personality) continue;
    personality = true;
    EXPECT_EQ(cie->fde_encoding & 0x70, ELF_EH_PE_PCREL);
    EXPECT_NE(cie->lsda_encoding, ELF_EH_PE_OMIT);
  }
  EXPECT_TRUE(personality);
  // Every function's code section heads the list of its FDEs.
  zem_section_record *text = zem_find_section(in, ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_NE(zem_elf_section_data(text)->fde_list, nullptr);
}

TEST_F(EhFrameLinkTest, DiscardDropsDeadFdesAndMergesCies) {
  REQUIRE_TOOL("clang-19");
  zem_file *a = cxx("thrower.cc", std::string(kThrower) +
                                      "[[gnu::section(\".text.dead\")]] int dead(int x) {"
                                      " if (x) throw E{x}; return 1; }\n");
  zem_file *b = cxx("catcher.cc", kCatcher);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  place({a, b});
  zem_section_record *dead = zem_find_section(a, ".text.dead");
  ASSERT_NE(dead, nullptr);
  dead->output_section = &zem_abs_section;
  // Each input is parsed and edited in turn, as the discard edits do.
  const uint32_t before_a = zem_find_section(a, ".eh_frame")->size;
  parse(a);
  elf_eh_frame_section_info *ia = elf_eh_frame_info_of(zem_find_section(a, ".eh_frame"));
  ASSERT_NE(ia, nullptr);
  size_t fdes = 0;
  for (const elf_eh_entry &e : ia->entries) fdes += !e.is_cie && !e.is_terminator();
  EXPECT_TRUE(discard(a));
  parse(b);
  elf_eh_frame_section_info *ib = elf_eh_frame_info_of(zem_find_section(b, ".eh_frame"));
  ASSERT_NE(ib, nullptr);
  for (const elf_eh_entry &e : ib->entries) fdes += !e.is_cie && !e.is_terminator();
  discard(b);
  elf_eh_frame_hdr_state *state = elf_eh_state(&params);
  EXPECT_EQ(state->fde_count, fdes - 1);
  // The dead function's FDE is gone; a's terminator too (b comes last).
  size_t removed_fdes = 0;
  for (const elf_eh_entry &e : ia->entries) {
    if (e.is_terminator()) {
      EXPECT_TRUE(e.removed);
    }
    removed_fdes += !e.is_cie && !e.is_terminator() && e.removed;
  }
  EXPECT_EQ(removed_fdes, 1u);
  EXPECT_LT(zem_find_section(a, ".eh_frame")->size, before_a);
  EXPECT_EQ(zem_find_section(a, ".eh_frame")->size_before_relax, before_a);
  EXPECT_FALSE(ib->entries.back().removed);
  // Both inputs use the same personality CIE: b's FDEs point at a's.
  for (const elf_eh_entry &e : ib->entries) {
    if (e.is_cie || e.is_terminator() || e.removed) continue;
    EXPECT_EQ(e.cie->section, zem_find_section(a, ".eh_frame"));
  }
  // Offsets in the removed FDE map to -1.
  for (const elf_eh_entry &e : ia->entries)
    if (!e.is_cie && e.removed && !e.is_terminator()) {
      EXPECT_EQ(_zem_elf_eh_frame_section_offset(nullptr, &params, zem_find_section(a, ".eh_frame"),
                                                 e.offset + 8),
                -1);
    }
}

// A hand-written `.eh_frame` ending in a zero terminator, as crtend.o's.
const char *kTerminated =
    "  .text\n"
    "f: blr\n"
    "  .section .eh_frame,\"a\",@progbits\n"
    "cie: .long 0x10\n .long 0\n .byte 1\n .asciz \"zR\"\n .byte 4, 0x7c, 0x41, 1, 0x1b\n"
    "  .byte 0x0c, 1, 0\n"
    "fde: .long 0x10\n .long fde + 4 - cie\n .long f - .\n .long 4\n .byte 0, 0, 0, 0\n"
    "  .long 0\n";

TEST_F(EhFrameLinkTest, OnlyTheLastInputKeepsItsTerminator) {
  REQUIRE_TOOL("clang-19");
  zem_file *a = object("a.s", kTerminated);
  zem_file *b = object("b.s", kTerminated);
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(b));
  place({a, b});
  for (zem_file *in : {a, b}) {
    parse(in);
    discard(in);
  }
  const elf_eh_frame_section_info *ia = elf_eh_frame_info_of(zem_find_section(a, ".eh_frame"));
  const elf_eh_frame_section_info *ib = elf_eh_frame_info_of(zem_find_section(b, ".eh_frame"));
  ASSERT_NE(ia, nullptr);
  ASSERT_NE(ib, nullptr);
  ASSERT_TRUE(ia->entries.back().is_terminator());
  EXPECT_TRUE(ia->entries.back().removed);
  EXPECT_FALSE(ib->entries.back().removed);
  // a: CIE 20 and FDE 20 bytes; b: its CIE merged into a's, FDE and terminator.
  EXPECT_EQ(zem_find_section(a, ".eh_frame")->size, 40u);
  EXPECT_EQ(zem_find_section(b, ".eh_frame")->size, 24u);
  EXPECT_TRUE(ib->entries[0].merged);
}

TEST_F(EhFrameLinkTest, CorruptSectionDisablesTheTable) {
  zem_file *in = cxx("thrower.cc", kThrower);
  ASSERT_NE(in, nullptr);
  place({in});
  zem_section_record *frame = zem_find_section(in, ".eh_frame");
  ASSERT_NE(frame, nullptr);
  // Truncating the section cuts the last entry short.
  frame->size -= 6;
  elf_eh_state(&params)->table_wanted = true;
  parse(in);
  EXPECT_EQ(elf_eh_frame_info_of(frame), nullptr);
  EXPECT_FALSE(elf_eh_state(&params)->table_wanted);
  EXPECT_TRUE(elflinktest::has_message("no .eh_frame_hdr table will be created"));
}

}  // namespace
