// File positions and program headers.
#include <gtest/gtest.h>

#include <string>

#include "elf_write_fixtures.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/elf/elf-layout.h"

using namespace elfwrite_test;

namespace {

constexpr uint32_t kText = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY |
                           ZEM_SEC_CODE;
constexpr uint32_t kData = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
// Neither LOAD nor HAS_CONTENTS: the section takes memory but has no bytes in the file, which is
// what makes it zero fill.
constexpr uint32_t kBss = ZEM_SEC_ALLOC;

// Gives each test an empty output handle with 64 KiB pages, to which sections are added at chosen
// addresses. Layout then either derives the segment map itself or uses one installed by supply().
class Positions : public ::testing::Test {
 protected:
  // Declared before the handle, so it is destroyed after it.
  TestElfFormat format;
  Handle h;

  void SetUp() override { make(ZEM_F_EXECUTABLE | ZEM_F_PAGED); }
  // Replaces the handle, so pointers to sections of the previous one must not be used afterwards.
  // Flags are added to a fresh handle: make(ZEM_F_EXECUTABLE) therefore gives an unpaged file
  // although SetUp asked for paging.
  void make(uint32_t flags) {
    format.hooks.max_page_size = 0x10000;
    h = elf_handle(format);
    h->file_flags |= flags;
  }
  zem_section_record *add(const char *name, uint32_t flags, uint32_t vma, uint32_t size,
                          uint32_t lma = 0) {
    zem_section_record *s = zem_add_section_with_flags(h.get(), name, flags);
    s->address = vma;
    // An lma of 0 means the same as the vma, so a load address of 0 cannot be asked for when the
    // vma differs.
    s->load_address = lma != 0 ? lma : vma;
    s->size = size;
    s->alignment_power = 2;
    return s;
  }
  // Chains the plans in the order given, which is also the order of the program headers. The link
  // pointer addresses the slot to fill next, first the head of the map and then each node's next
  // field.
  void supply(std::initializer_list<std::pair<uint32_t, std::vector<zem_section_record *>>> nodes) {
    zem_elf_segment_plan **link = &zem_elf_data(h.get())->output->segment_map;
    for (auto &[type, sections] : nodes) {
      zem_elf_segment_plan *m =
          zem_elf_new_segment_plan(h.get(), static_cast<uint32_t>(sections.size()));
      m->p_type = type;
      for (zem_section_record *s : sections) m->sections[m->count++] = s;
      *link = m;
      link = &m->next;
    }
  }
  // Valid only after a successful layout, which fills the program header array.
  const zem_elf_program_header &phdr(uint32_t i) {
    return zem_elf_data(h.get())->program_headers[i];
  }
};

}  // namespace

// File offsets must agree with addresses modulo the page size of 0x10000. The .bss segment at
// 0x10020000 gets offset 0x10000 and .data at 0x10030010 gets 0x10010. Had the 0x100 zero bytes
// been stored, .data would have moved on to 0x20010.
TEST_F(Positions, ZeroFillSegmentKeepsItsAlignmentButTakesNoFileRoom) {
  add(".text", kText, 0x10000100, 0x10);
  add(".bss", kBss, 0x10020000, 0x100);
  zem_section_record *data = add(".data", kData, 0x10030010, 4);
  ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), nullptr));
  ASSERT_EQ(zem_elf_data(h.get())->file_header.e_phnum, 3u);
  EXPECT_EQ(phdr(1).p_offset, 0x10000u);
  EXPECT_EQ(phdr(1).p_filesz, 0u);
  EXPECT_EQ(phdr(1).p_memsz, 0x100u);
  EXPECT_EQ(data->file_position, 0x10010);
  EXPECT_EQ(phdr(2).p_offset, 0x10010u);
}

// The three sections touch: .bss runs from 0x10000104 to 0x10000110, where .data2 starts. They
// share one segment, and file bytes cannot follow a hole, so the zeros have to be written out.
TEST_F(Positions, LoadedSectionAfterZeroFillMakesTheZerosReal) {
  add(".data", kData, 0x10000100, 4);
  zem_section_record *bss = add(".bss", kBss, 0x10000104, 0xc);
  zem_section_record *more = add(".data2", kData, 0x10000110, 4);
  // Leave junk where the zero fill goes, to see it overwritten.
  const std::string junk(0x200, '\xee');
  zem_set_position(h.get(), 0, SEEK_SET);
  zem_write_bytes(junk.data(), junk.size(), h.get());
  ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), nullptr));
  EXPECT_EQ(zem_elf_data(h.get())->file_header.e_phnum, 1u);
  // Equal sizes show that no part of the segment is left to be zeroed at load time.
  EXPECT_EQ(phdr(0).p_filesz, phdr(0).p_memsz);
  EXPECT_EQ(more->file_position, bss->file_position + 0xc);
  auto *mem = static_cast<zem_memory_buffer *>(h->stream);
  for (int i = 0; i < 0xc; ++i) EXPECT_EQ(mem->data[bss->file_position + i], 0) << i;
}

TEST_F(Positions, OverlappingLoadAddressIsAdjusted) {
  make(ZEM_F_EXECUTABLE);
  zem_section_record *a = add(".a", kData, 0x1000, 0x10);
  zem_section_record *b = add(".b", kData, 0x1010, 0x10, 0x1008);
  // Supplied by hand because an automatic map starts a new segment when the distance between load
  // and run address changes.
  supply({{ZEM_PT_LOAD, {a, b}}});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("section .b lma 0x1008 adjusted to 0x1010"),
            std::string::npos);
  // .a occupies load addresses 0x1000 to 0x1010, so 0x1008 falls inside it and .b moves up to the
  // first free address. The segment then spans 0x10 + 0x10 bytes.
  EXPECT_EQ(b->load_address, 0x1010u);
  EXPECT_EQ(phdr(0).p_memsz, 0x20u);
}

TEST_F(Positions, DynamicSegmentMustStartWithTheDynamicSection) {
  zem_section_record *other = add(".other", kData, 0x10000100, 8);
  zem_section_record *dynamic = add(".dynamic", kData, 0x10000108, 8);
  // A PT_DYNAMIC segment with a single section passes here even though that section is not
  // .dynamic; the refusal below comes with two sections.
  supply({{ZEM_PT_LOAD, {other, dynamic}}, {ZEM_PT_DYNAMIC, {other}}});
  EXPECT_TRUE(zem_elf_lay_out_output_file(h.get(), nullptr));

  // Starts over with a new handle, since the first is already laid out; both section pointers are
  // fetched again for the same reason.
  SetUp();
  other = add(".other", kData, 0x10000100, 8);
  dynamic = add(".dynamic", kData, 0x10000108, 8);
  supply({{ZEM_PT_LOAD, {other, dynamic}}, {ZEM_PT_DYNAMIC, {other, dynamic}}});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(zem_elf_lay_out_output_file(h.get(), nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "The first section in the PT_DYNAMIC segment is not the .dynamic section"),
            std::string::npos);
}

// A PIE linked at base 0 can be placed anywhere and stays ET_DYN; one with a fixed nonzero base is
// marked ET_EXEC.
TEST_F(Positions, PositionIndependentExecutableAtANonZeroBaseBecomesExec) {
  for (uint32_t base : {0u, 0x10000000u}) {
    SCOPED_TRACE(base);
    make(ZEM_F_DYNAMIC | ZEM_F_PAGED);
    add(".text", kText, base + 0x100, 0x10);
    zem_link_params params{};
    params.output_kind = ZEM_OUTPUT_PIE;
    h->symbol_count = 1;
    // The map is built with the link parameters first, and the layout then gets the same
    // parameters to choose the file type.
    ASSERT_TRUE(zem_elf_build_segment_map(h.get(), &params));
    ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), &params));
    EXPECT_EQ(zem_elf_data(h.get())->file_header.e_type, base == 0 ? ZEM_ET_DYN : ZEM_ET_EXEC);
  }
}

TEST_F(Positions, RelroWithoutAMatchingLoadBecomesNull) {
  zem_section_record *text = add(".text", kText, 0x10000100, 0x10);
  supply({{ZEM_PT_LOAD, {text}}, {ZEM_PT_VOK_RELRO, {}}});
  zem_elf_segment_plan *relro = zem_elf_data(h.get())->output->segment_map->next;
  // A value counts only together with its valid bit. The range 0x5000 to 0x5100 lies far from the
  // sole load segment at 0x10000100, so nothing matches it.
  relro->p_paddr = 0x5000;
  relro->p_paddr_valid = 1;
  relro->p_size = 0x100;
  relro->p_size_valid = 1;
  ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), nullptr));
  // The entry keeps its place in the table as PT_NULL, so the header count and the positions
  // worked out from it still hold.
  EXPECT_EQ(phdr(1).p_type, ZEM_PT_NULL);
  EXPECT_EQ(phdr(1).p_memsz, 0u);
}

TEST(SectionInSegment, Rules) {
  // Covers file offsets 0x1000 to 0x1100 and addresses 0x8000 to 0x8200; the last 0x100 bytes of
  // memory are zero fill.
  zem_elf_program_header load{ZEM_PT_LOAD, 5, 0x1000, 0x8000, 0x8000, 0x100, 0x200, 0x1000};
  // Same ranges as the load segment, so a different answer can only come from the type.
  zem_elf_program_header tls = load;
  tls.p_type = ZEM_PT_TLS;
  auto header = [](uint32_t type, uint32_t flags, uint32_t addr, int64_t offset, uint32_t size) {
    zem_elf_section_header h{};
    h.sh_type = type;
    h.sh_flags = flags;
    h.sh_addr = addr;
    h.sh_offset = offset;
    h.sh_size = size;
    return h;
  };
  const uint32_t A = ZEM_SHF_ALLOC, T = ZEM_SHF_TLS;
  struct Case {
    const char *what;
    zem_elf_section_header h;
    const zem_elf_program_header *p;
    bool in;
  } cases[] = {
      {"inside", header(ZEM_SHT_PROGBITS, A, 0x8010, 0x1010, 0x10), &load, true},
      {"past the file end", header(ZEM_SHT_PROGBITS, A, 0x80f8, 0x10f8, 0x10), &load, false},
      {"zero fill past the file end", header(ZEM_SHT_NOBITS, A, 0x8180, 0x1100, 0x80), &load, true},
      {"past the memory end", header(ZEM_SHT_NOBITS, A, 0x8180, 0x1100, 0x100), &load, false},
      {"not allocated in a load", header(ZEM_SHT_PROGBITS, 0, 0, 0x1010, 0x10), &load, false},
      {"ordinary section in TLS", header(ZEM_SHT_PROGBITS, A, 0x8010, 0x1010, 0x10), &tls, false},
      {"zero-fill TLS in load takes no room", header(ZEM_SHT_NOBITS, A | T, 0x8200, 0x1100, 0x40),
       &load, true},
  };
  // Ends are exclusive. Offset 0x10f8 plus 0x10 is 0x1108, past 0x1100, and is refused; address
  // 0x8180 plus 0x80 is exactly 0x8200 and fits. The zero-fill TLS section starts at that very end
  // and still belongs, because in a load segment it counts as empty.
  for (const Case &c : cases)
    EXPECT_EQ(zem_elf_section_in_segment(&c.h, c.p, true), c.in) << c.what;
}

TEST(SectionFileOffset, AlignsAndSkipsZeroFill) {
  zem_elf_section_header h{};
  h.sh_type = ZEM_SHT_PROGBITS;
  h.sh_size = 0x10;
  h.sh_addralign = 8;
  // 0x35 rounds up to 0x38 for alignment 8, and the 0x10 bytes end at 0x48, which is returned as
  // the next free offset.
  EXPECT_EQ(zem_elf_set_section_file_offset(&h, 0x35, true), 0x48);
  EXPECT_EQ(h.sh_offset, 0x38);
  EXPECT_EQ(zem_elf_set_section_file_offset(&h, 0x35, false), 0x45);
  h.sh_type = ZEM_SHT_NOBITS;
  // Zero fill still has its offset aligned, but its size is not added.
  EXPECT_EQ(zem_elf_set_section_file_offset(&h, 0x35, true), 0x38);
}

TEST_F(Positions, EhdrStartIsDefinedAtTheFileHeader) {
  // 0x74 leaves exactly the 52-byte file header and two 32-byte program headers below .text, so
  // the headers can be mapped in the same segment at 0x10000000.
  zem_section_record *text = add(".text", kText, 0x10000074, 0x10);
  zem_link_hash_table *table = _zem_generic_new_link_hash_table(h.get());
  ASSERT_NE(table, nullptr);
  zem_link_hash_entry *e = zem_link_hash_lookup(table, "__ehdr_start", true, false, false);
  // Stands for a reference from the program that nothing has defined yet; the layout turns it into
  // a definition.
  e->type = ZEM_LINK_UNDEFINED;
  zem_link_params params{};
  params.output_kind = ZEM_OUTPUT_EXECUTABLE;
  params.hash = table;
  ASSERT_TRUE(zem_elf_build_segment_map(h.get(), &params));
  ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), &params));
  EXPECT_EQ(e->type, ZEM_LINK_DEFINED);
  EXPECT_EQ(e->def_section, text);
  // The symbol is held relative to .text, so its value is minus 0x74 in 32-bit arithmetic and the
  // sum wraps back to the start of the header.
  EXPECT_EQ(text->address + e->def_value, 0x10000000u);
  _zem_release_link_hash_table(h.get());
}

// Random section layouts never crash the segment mapping, the placement or
// the writer, and no loadable segment has more file bytes than memory bytes.
TEST(PositionsRandom, ArbitraryLayoutsAreHandled) {
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed start, so the same 200 layouts come up on every
  // run. The low 8 bits are dropped because they repeat after short periods.
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) % n;
  };
  const uint32_t flag_choices[] = {kText, kData, kBss, kData | ZEM_SEC_THREAD_LOCAL,
                                   ZEM_SEC_ALLOC | ZEM_SEC_THREAD_LOCAL, ZEM_SEC_HAS_CONTENTS};
  int written_count = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    TestElfFormat format;
    format.hooks.max_page_size = 0x1000;
    Handle h = elf_handle(format);
    h->file_flags |= ZEM_F_EXECUTABLE | (next(2) ? ZEM_F_PAGED : 0);
    uint32_t address = 0x10000000 + next(0x3000);
    const uint32_t count = 1 + next(8);
    for (uint32_t i = 0; i < count; ++i) {
      // Taken from the handle's pool so the name lasts as long as the section; a local buffer
      // would be gone after this iteration.
      auto *name = static_cast<char *>(zem_pool_alloc(h.get(), 16));
      snprintf(name, 16, ".s%u", i);
      zem_section_record *s = zem_add_section_with_flags(h.get(), name, flag_choices[next(6)]);
      s->alignment_power = next(5);
      // Rounds up to the section's alignment: with power 4, 0x10000005 becomes 0x10000010.
      address = (address + (1u << s->alignment_power) - 1) & ~((1u << s->alignment_power) - 1);
      s->address = address;
      s->load_address = address + (next(4) == 0 ? 0x100000 : 0);
      s->size = next(0x400);
      // Two times in three the next section follows directly; otherwise a gap of up to 0x2fff
      // bytes, nearly three pages, may force a new segment.
      address += s->size + (next(3) == 0 ? next(0x3000) : 0);
    }
    testing::internal::CaptureStderr();
    const bool laid_out = zem_elf_lay_out_output_file(h.get(), nullptr);
    const bool written = laid_out && zem_elf_write_object(h.get());
    testing::internal::GetCapturedStderr();
    // Refusing an odd layout is allowed; what matters is that it ends without a crash.
    if (!written) continue;
    ++written_count;
    const zem_elf_file_data *d = zem_elf_data(h.get());
    for (uint32_t j = 0; j < d->file_header.e_phnum; ++j) {
      const zem_elf_program_header &p = d->program_headers[j];
      if (p.p_type == ZEM_PT_LOAD) {
        EXPECT_LE(p.p_filesz, p.p_memsz) << j;
      }
    }
  }
  // Guards against an empty test: if most layouts were refused, the size check above would hardly
  // ever run.
  EXPECT_GT(written_count, 100);
}
