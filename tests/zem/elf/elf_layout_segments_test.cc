// The segment map: which sections share a program header.
#include <gtest/gtest.h>

#include <string>

#include "elf_write_fixtures.h"
#include "zem/core/link_params.h"
#include "zem/elf/elf-layout.h"

using namespace elfwrite_test;

namespace {

constexpr uint32_t kText = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY |
                           ZEM_SEC_CODE;
constexpr uint32_t kData = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
constexpr uint32_t kBss = ZEM_SEC_ALLOC;
// Thread-local without LOAD or contents: zero fill that each thread gets its own copy of.
constexpr uint32_t kTbss = ZEM_SEC_ALLOC | ZEM_SEC_THREAD_LOCAL;
constexpr uint32_t kNote = kData | ZEM_SEC_READONLY;

// Builds segment maps over hand-placed sections with 4 KiB pages and compares them as text, so an
// expected map can be read at a glance.
class SegmentMap : public ::testing::Test {
 protected:
  TestElfFormat format;
  Handle h;

  // Tests also call this midway to drop all sections and the finished map before trying another
  // arrangement.
  void SetUp() override {
    format.hooks.max_page_size = 0x1000;
    h = elf_handle(format);
    h->file_flags |= ZEM_F_EXECUTABLE | ZEM_F_PAGED;
  }
  zem_section_record *add(const char *name, uint32_t flags, uint32_t vma, uint32_t size,
                          uint32_t power = 2, uint32_t lma_minus_vma = 0) {
    zem_section_record *s = zem_add_section_with_flags(h.get(), name, flags);
    s->address = vma;
    s->load_address = vma + lma_minus_vma;
    s->size = size;
    s->alignment_power = power;
    // Read after the section is added, so the indices rise in the order of creation.
    s->target_index = static_cast<int32_t>(h->section_count);
    return s;
  }
  // The map as text: "LOAD(H)[.a .b] NOTE[.n]", H marking the headers.
  std::string map() {
    std::string out;
    for (zem_elf_segment_plan *m = zem_elf_data(h.get())->output->segment_map; m != nullptr;
         m = m->next) {
      if (!out.empty()) out += ' ';
      const char *name = zem_elf_segment_type_name(m->p_type);
      out += name != nullptr ? name : "?";
      // Either header flag is enough for the mark, so a segment holding just the program headers,
      // like PHDR, has it too.
      if (m->includes_filehdr || m->includes_phdrs) out += "(H)";
      out += '[';
      for (uint32_t i = 0; i < m->count; ++i) out += (i ? " " : "") + std::string(m->sections[i]->name);
      out += ']';
    }
    return out;
  }
  // A map already on the handle is kept as a supplied one, so a test that wants a second automatic
  // map must clear the old one or call SetUp first.
  std::string build(zem_link_params *params = nullptr) {
    EXPECT_TRUE(zem_elf_build_segment_map(h.get(), params));
    return map();
  }
};

}  // namespace

TEST_F(SegmentMap, InterpreterProgramStartsWithPhdrAndInterp) {
  add(".interp", kText, 0x10000134, 17);
  add(".text", kText, 0x10000148, 0x100);
  add(".dynamic", kData, 0x10011000, 0x80);
  // .dynamic is writable and lies on a later page, so it opens a second LOAD; it is then listed
  // again in its own DYNAMIC segment. PHDR is empty because it covers headers, not sections.
  EXPECT_EQ(build(), "PHDR(H)[] INTERP[.interp] LOAD(H)[.interp .text] LOAD[.dynamic] DYNAMIC[.dynamic]");
  // Five segments at 32 bytes each, 160 bytes, fit between the 52-byte file header and .interp at
  // offset 0x134.
  EXPECT_EQ(zem_elf_data(h.get())->output->program_header_size, 5u * 32);
}

// The first section ends at 0x100000c0 on page 0x10000000. A read-only section at 0x10000f00
// shares that page, while one at 0x10002100 would leave page 0x10001000 wholly unused, so a new
// segment saves mapping it.
TEST_F(SegmentMap, SegmentBreakRules) {
  struct Case {
    const char *what;
    uint32_t second_flags, second_vma, lma_offset;
    const char *expected;
  } cases[] = {
      {"writable on the same page", kData, 0x10000100, 0, "LOAD(H)[.a .b]"},
      {"writable on a later page", kData, 0x10001100, 0, "LOAD(H)[.a] LOAD[.b]"},
      {"read-only leaving less than a page", kText, 0x10000f00, 0, "LOAD(H)[.a .b]"},
      {"read-only leaving a whole empty page", kText, 0x10002100, 0, "LOAD(H)[.a] LOAD[.b]"},
      {"different load offset", kText, 0x10000100, 0x100000, "LOAD(H)[.a] LOAD[.b]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Address 0x80 into the page leaves room for the file header and two program headers, 52 + 64
    // = 0x74 bytes; a third would not fit.
    add(".a", kText, 0x10000080, 0x40);
    add(".b", c.second_flags, c.second_vma, 0x40, 2, c.lma_offset);
    EXPECT_EQ(build(), c.expected);
  }
}

TEST_F(SegmentMap, ZeroFillFollowedByLoadedSection) {
  add(".text", kText, 0x10000080, 0x40);
  // All sections are read-only here, so that the rule about writable pages cannot cause the break.
  add(".bss", kBss | ZEM_SEC_READONLY, 0x100000c0, 0x40);
  add(".data", kData | ZEM_SEC_READONLY, 0x10000100, 0x40);
  EXPECT_EQ(build(), "LOAD(H)[.text .bss .data]");
  SetUp();
  add(".text", kText, 0x10000080, 0x40);
  add(".bss", kBss | ZEM_SEC_READONLY, 0x100000c0, 0x40);
  // On the next page a new segment costs nothing and spares storing the zeros; at 0x10000100
  // above, .data followed on the same page and had to stay.
  add(".data", kData | ZEM_SEC_READONLY, 0x10001000, 0x40);
  EXPECT_EQ(build(), "LOAD(H)[.text .bss] LOAD[.data]");
}

TEST_F(SegmentMap, TlsSections) {
  add(".text", kText, 0x10000100, 0x40);
  add(".tdata", kData | ZEM_SEC_THREAD_LOCAL, 0x10001000, 8);
  add(".tbss", kTbss, 0x10001008, 8);
  // The trailing zero-fill TLS section takes no room and gets no PT_LOAD of its own.
  EXPECT_EQ(build(), "LOAD(H)[.text] LOAD[.tdata .tbss] TLS[.tdata .tbss]");
  SetUp();
  add(".text", kText, 0x10000100, 0x40);
  add(".tbss", kTbss, 0x10001000, 8);
  // Without .tdata there is no loaded TLS data to map, so .tbss appears in the TLS segment alone.
  EXPECT_EQ(build(), "LOAD(H)[.text] TLS[.tbss]");
}

TEST_F(SegmentMap, TlsSectionsThatAreNotAdjacentAreRefused) {
  add(".tdata", kData | ZEM_SEC_THREAD_LOCAL, 0x10000080, 8);
  // An ordinary section between the two TLS ones: a single TLS segment could not cover both
  // without taking it in.
  add(".data", kData, 0x10000088, 8);
  add(".tbss", kTbss, 0x10000090, 8);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(zem_elf_build_segment_map(h.get(), nullptr));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TLS sections are not adjacent:"), std::string::npos) << err;
  EXPECT_NE(err.find("\t    TLS: .tdata"), std::string::npos) << err;
  EXPECT_NE(err.find("\tnon-TLS: .data"), std::string::npos) << err;
  EXPECT_NE(err.find("\t    TLS: .tbss"), std::string::npos) << err;
  // A refused map leaves nothing half-built on the handle.
  EXPECT_EQ(zem_elf_data(h.get())->output->segment_map, nullptr);
}

TEST_F(SegmentMap, NotesShareASegmentOnlyWhenContiguousAndWordAligned) {
  add(".note.a", kNote, 0x10000100, 0x1a);
  add(".note.b", kNote, 0x1000011c, 0x10);  // 0x100 + 0x1a aligned to 4
  add(".note.c", kNote, 0x10000130, 0x10);  // a gap
  // Starts right where .note.c ends, 0x10000130 + 0x10, so it is the 8-byte alignment and not a
  // gap that sets it apart.
  add(".note.d", kNote, 0x10000140, 0x10, 3);
  // The estimate made before the map exists takes every run of word-aligned
  // notes as one segment.
  EXPECT_EQ(get_program_header_size(h.get(), nullptr), (2u + 2) * 32);
  EXPECT_EQ(build(),
            "LOAD(H)[.note.a .note.b .note.c .note.d] NOTE[.note.a .note.b] NOTE[.note.c] "
            "NOTE[.note.d]");
}

TEST_F(SegmentMap, SuppliedMapKeepsEmptyLoadNodesAutomaticMapDropsThem) {
  zem_section_record *comment = add(".comment", ZEM_SEC_HAS_CONTENTS, 0, 8);
  zem_section_record *text = add(".text", kText, 0x10000080, 0x40);
  zem_elf_output_data *od = zem_elf_data(h.get())->output;
  zem_section_record *only_comment[] = {comment};
  zem_section_record *only_text[] = {text};
  // .comment is not allocated, so it is removed from its segment, yet the emptied node stays
  // because the caller asked for it.
  od->segment_map = zem_elf_make_load_segment(h.get(), only_comment, 0, 1, false);
  od->segment_map->next = zem_elf_make_load_segment(h.get(), only_text, 0, 1, false);
  zem_link_params params{};
  EXPECT_EQ(build(&params), "LOAD[] LOAD[.text]");
  EXPECT_TRUE(params.segment_map_supplied);
}

TEST_F(SegmentMap, StackSegmentTakesItsSizeOnlyWhenOneIsGiven) {
  add(".text", kText, 0x10000100, 0x40);
  zem_elf_data(h.get())->output->stack_flags = ZEM_PF_R | ZEM_PF_W;
  for (int32_t size : {0, 0x20000}) {
    // Without this the second pass would find the first map and keep it, and the new stack size
    // would have no effect.
    zem_elf_data(h.get())->output->segment_map = nullptr;
    zem_link_params params{};
    params.stack_size = size;
    EXPECT_EQ(build(&params), "LOAD(H)[.text] STACK[]");
    // The stack segment follows the single LOAD.
    zem_elf_segment_plan *stack = zem_elf_data(h.get())->output->segment_map->next;
    EXPECT_EQ(stack->p_size_valid, size > 0 ? 1u : 0u);
    EXPECT_EQ(stack->p_flags, ZEM_PF_R | ZEM_PF_W);
    EXPECT_EQ(stack->p_align, 16u);
  }
}

// Sections are ordered by load address, then run address, then loaded before zero fill, then size.
// .d has the lower run address 0x80 but loads at 0x1080, so it comes after .a. An empty section
// goes before a full one at the same address, which keeps addresses rising.
TEST_F(SegmentMap, SectionOrderForMapping) {
  zem_section_record *a = add(".a", kData, 0x100, 8);
  zem_section_record *b = add(".b", kData, 0x100, 0);
  zem_section_record *c = add(".c", kBss, 0x100, 8);
  zem_section_record *d = add(".d", kData, 0x80, 8, 2, 0x1000);  // higher LMA
  EXPECT_LT(zem_elf_compare_segment_sections(b, a), 0);  // smaller loaded size first
  EXPECT_LT(zem_elf_compare_segment_sections(a, c), 0);  // zero-fill after loaded
  EXPECT_LT(zem_elf_compare_segment_sections(a, d), 0);  // LMA before VMA
  EXPECT_EQ(zem_elf_compare_segment_sections(a, a), 0);
}

TEST(ProgramHeaderSections, FileAndZeroFillParts) {
  TestElfFormat format;
  Handle h = elf_handle(format, ZEM_DIR_READ);
  zem_elf_program_header p{};
  p.p_type = ZEM_PT_LOAD;
  p.p_flags = ZEM_PF_R | ZEM_PF_W;
  p.p_offset = 0x1000;
  p.p_vaddr = p.p_paddr = 0x20000;
  p.p_filesz = 0x100;
  p.p_memsz = 0x300;
  p.p_align = 0x1000;
  // The last argument becomes the number in the section name. A segment with both file bytes and
  // zero fill is split in two, with the suffixes a and b.
  ASSERT_TRUE(zem_elf_program_header_to_sections(h.get(), &p, 1));
  zem_section_record *a = zem_find_section(h.get(), "load1a");
  zem_section_record *b = zem_find_section(h.get(), "load1b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->size, 0x100u);
  EXPECT_EQ(a->file_position, 0x1000);
  EXPECT_EQ(a->flags & (ZEM_SEC_HAS_CONTENTS | ZEM_SEC_LOAD | ZEM_SEC_READONLY),
            ZEM_SEC_HAS_CONTENTS | ZEM_SEC_LOAD);
  // 0x300 bytes in memory less 0x100 in the file, starting where the file part ends.
  EXPECT_EQ(b->size, 0x200u);
  EXPECT_EQ(b->address, 0x20100u);
  EXPECT_EQ(b->flags & ZEM_SEC_HAS_CONTENTS, 0u);
  EXPECT_EQ(b->alignment_power, 8u);  // 0x20100 is 256-aligned, below p_align
  // The file part starts at 0x20000, which satisfies the whole p_align of 0x1000, or 2 to the
  // power 12.
  EXPECT_EQ(a->alignment_power, 12u);
  // Only a file part: no suffix.
  p.p_memsz = p.p_filesz;
  p.p_type = ZEM_PT_SHLIB;
  ASSERT_TRUE(zem_elf_program_header_to_sections(h.get(), &p, 2));
  EXPECT_NE(zem_find_section(h.get(), "shlib2"), nullptr);
  // A note segment's notes are read: one that lies beyond the file fails
  // after its section was made.
  p.p_type = ZEM_PT_NOTE;
  // The handle holds no data at offset 0x1000, so reading the notes fails. A caller that gets
  // false may still find the new section on the handle.
  EXPECT_FALSE(zem_elf_program_header_to_sections(h.get(), &p, 3));
  EXPECT_NE(zem_find_section(h.get(), "note3"), nullptr);
}
