// Recognising hand-made XCOFF objects: accepted magics and header sizes,
// the architecture a file names, section flags from types and names, and
// overflow headers.
#include <gtest/gtest.h>

#include "xcoff_build.h"
#include "xcoff_fixtures.h"

using namespace xcoff_test;
using xcoff_build::Object;
using xcoff_build::Section;

namespace {

// Each call writes the same f.o, so a second call in one directory replaces the file behind a
// handle that is still open.
Handle open_bytes(const testkit::TempDir &dir, const std::string &bytes) {
  testkit::write_file(dir / "f.o", bytes);
  return open_xcoff(dir / "f.o");
}

// The smallest object the tests need. It is returned by value, so each test changes its own copy
// before turning it into bytes.
Object one_text_section() {
  Object o;
  Section text;
  text.name = ".text";
  text.data = std::string(8, '\x60');
  o.sections.push_back(text);
  return o;
}

}  // namespace

TEST(XcoffRecognise, MagicsAndAuxiliaryHeaderSizes) {
  testkit::TempDir dir;
  struct Case {
    uint16_t magic, opthdr;
    bool recognised;
  };
  // The first five cases vary the magic without an auxiliary header; the others keep 0x1DF and
  // vary the header size, where 72 is accepted and 73, one byte more, is refused.
  for (const Case &c : {Case{0x1DF, 0, true}, Case{0x1DD, 0, true}, Case{0x1D8, 0, true},
                        Case{0x1DE, 0, false}, Case{0x1EF, 0, false}, Case{0x1DF, 28, true},
                        Case{0x1DF, 72, true}, Case{0x1DF, 73, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.magic << " " << std::dec << c.opthdr);
    Object o = one_text_section();
    o.magic = c.magic;
    o.opthdr = c.opthdr;
    Handle h = open_bytes(dir, o.bytes());
    EXPECT_EQ(h != nullptr, c.recognised);
    // A refused file has no XCOFF data to look at.
    if (h == nullptr) continue;
    const xcoff_file_data *data = xcoff_data(h.get());
    // A 28-byte header is accepted but does not count as full; only the 72-byte one does.
    EXPECT_EQ(data->full_aux_header, c.opthdr == 72);
    if (c.opthdr < 72) {
      // Without a full header these fields must hold their defaults: no CPU type, module type "1L"
      // and a text alignment of 2, a power of two that means 4 bytes.
      EXPECT_EQ(data->cpu_type, -1);
      EXPECT_EQ(data->module_type, 0x314C);
      EXPECT_EQ(data->text_alignment, 2);
    }
  }
}

TEST(XcoffRecognise, ArchitectureFromTheFirstSymbol) {
  testkit::TempDir dir;
  struct Case {
    uint8_t sclass;
    uint16_t type;
    zem_arch_family architecture;
    uint32_t machine;
  };
  // The type of a C_FILE symbol picks the machine. The last case repeats type 3 with class C_EXT
  // and falls back to 6000 instead of 32, so the type counts only when the class is C_FILE.
  for (const Case &c : {Case{C_FILE, 4, ZEM_ARCH_RS6000, 6000},
                        Case{C_FILE, 1, ZEM_ARCH_POWERPC, 601}, Case{C_FILE, 2, ZEM_ARCH_POWERPC, 620},
                        Case{C_FILE, 3, ZEM_ARCH_POWERPC, 32},
                        Case{C_EXT, 3, ZEM_ARCH_RS6000, 6000}}) {
    SCOPED_TRACE(c.type);
    Object o = one_text_section();
    o.symbols = xcoff_build::symbol(".file", 0, -2, c.type, c.sclass, 0);
    Handle h = open_bytes(dir, o.bytes());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zem_architecture_of(h.get()), c.architecture);
    EXPECT_EQ(zem_machine_of(h.get()), c.machine);
    EXPECT_NE(zem_arch_record_of(h.get()), &zem_unknown_arch);
  }
  // A full auxiliary header's CPU type decides.
  Object o = one_text_section();
  o.opthdr = 72;
  // The CPU type sits in bytes 50 and 51, here 2. This object is given no symbols, so 620 can come
  // only from the header.
  o.aux = std::string(50, '\0') + std::string("\0\x02", 2);
  Handle h = open_bytes(dir, o.bytes());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zem_machine_of(h.get()), 620u);
}

TEST(XcoffRecognise, SectionFlagsFromTypesAndNames) {
  testkit::TempDir dir;
  struct Case {
    const char *name;
    uint32_t type;
    uint32_t flags;  // without the has-contents flag
  };
  // A type of 0 makes the name decide, so ".text" gives 0x13 either way. STYP_NOLOAD adds 0x200,
  // as the two .bss rows show. The last row has the overflow bit together with the text bit and is
  // still an ordinary section, not an overflow header.
  const Case cases[] = {
      {".text", STYP_TEXT, 0x13},         {".x", STYP_TEXT | STYP_NOLOAD, 0x4000210},
      {".data", STYP_DATA, 0x23},         {".bss", STYP_BSS, 0x1},
      {".bss", STYP_BSS | STYP_NOLOAD, 0x201}, {".info", STYP_INFO, 0},
      {".pad", STYP_PAD, 0},              {".loader", STYP_LOADER, 0x2},
      {".dwinfo", STYP_DWARF | 0x10000, 0x2000}, {".text", 0, 0x13},
      {".data", 0, 0x23},                 {".debug", 0, 0},
      {".stab", 0, 0},                    {".other", 0, 0x3},
      {".ro", STYP_OVRFLO | STYP_TEXT, 0xb},
  };
  Object o;
  for (const Case &c : cases) {
    Section s;
    s.name = c.name;
    s.flags = c.type;
    // Even .bss and .pad get four bytes, which is why the has-contents flag is expected on every
    // section below.
    s.data = "abcd";
    o.sections.push_back(s);
  }
  Handle h = open_bytes(dir, o.bytes());
  ASSERT_NE(h, nullptr);
  size_t i = 0;
  // The sections must come in the order of the file, since the expected flags are found by
  // position alone.
  for (zem_section_record *s = h->first_section; s != nullptr; s = s->next, ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(s->flags & ~ZEM_SEC_HAS_CONTENTS, cases[i].flags);
    EXPECT_TRUE(s->flags & ZEM_SEC_HAS_CONTENTS);
  }
}

TEST(XcoffRecognise, AnObjectRefusedAfterItsSectionsLeavesAWorkingSectionTable) {
  // Enough sections that the name table grows while they are made, and a
  // last one whose compressed contents promise more than they can hold:
  // the object is refused only after the table grew.
  testkit::TempDir dir;
  Object o;
  for (int i = 0; i < 16; ++i) {
    Section s;
    s.name = ".t" + std::to_string(i);
    s.flags = STYP_TEXT;
    s.data = "abcd";
    o.sections.push_back(s);
  }
  Section debug;
  debug.name = ".debug_x";
  debug.flags = STYP_DWARF | 0x10000;
  // After the ZLIB mark comes an eight-byte size of 0x7fffffff, with only four bytes of stream
  // behind it. The explicit length keeps the NULs in the string.
  debug.data = std::string("ZLIB\0\0\0\0\x7f\xff\xff\xff\x78\x9c\x03\x00", 16);
  o.sections.push_back(debug);
  testkit::write_file(dir / "f.o", o.bytes());
  // Opened without the helper, because the decompress flag has to be set between opening and
  // identifying. The plain handle must then be closed by hand at the end.
  zem_file *h = zem_open_read((dir / "f.o").c_str(), "aixcoff-rs6000");
  ASSERT_NE(h, nullptr);
  h->file_flags |= ZEM_F_DECOMPRESS;
  EXPECT_FALSE(zem_identify_format(h, ZEM_KIND_OBJECT));
  // Sections made before the refusal must be gone again, or a later attempt with another format
  // would start with leftovers.
  EXPECT_EQ(h->first_section, nullptr);
  EXPECT_EQ(h->section_count, 0u);
  // The table takes new sections and finds each again: its buckets are
  // not memory that the new sections were made in.
  std::vector<std::string> names;
  // These names differ from the .t names of the refused object, so a stale entry cannot pass for a
  // new one.
  for (int i = 0; i < 64; ++i) names.push_back(".n" + std::to_string(i));
  std::vector<zem_section_record *> made;
  for (const std::string &name : names) {
    made.push_back(zem_add_section(h, name.c_str()));
    ASSERT_NE(made.back(), nullptr) << name;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // Comparing pointers shows that the lookup gives the very section that was made, not another
    // of the same name; the name check then shows that its memory was not overwritten.
    EXPECT_EQ(zem_find_section(h, names[i].c_str()), made[i]) << names[i];
    EXPECT_STREQ(made[i]->name, names[i].c_str());
  }
  zem_close_handle(h);
}

TEST(XcoffRecognise, OverflowHeaderCompletesItsSection) {
  testkit::TempDir dir;
  Object o = one_text_section();
  Section data;
  data.name = ".data";
  data.flags = STYP_DATA;
  data.data = "abcd";
  // 0xffff in the 16-bit count fields says that the true counts are in an overflow header, which
  // is needed because 70000 and 70001 do not fit in 16 bits.
  data.nreloc = data.nlnno = 0xffff;
  o.sections.push_back(data);
  Section overflow;
  overflow.name = ".ovrflo";
  overflow.flags = STYP_OVRFLO;
  overflow.paddr = 70000;     // relocation count
  overflow.address = 70001;   // line-number count
  // In an overflow header both fields hold the number, counted from 1, of the section it
  // completes: 2 is .data.
  overflow.nreloc = overflow.nlnno = 2;
  o.sections.push_back(overflow);
  Handle h = open_bytes(dir, o.bytes());
  ASSERT_NE(h, nullptr);
  // Three headers give two sections, as the overflow header only supplies counts and is not listed
  // itself.
  EXPECT_EQ(h->section_count, 2u);
  zem_section_record *second = h->first_section->next;
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->name, ".data");
  EXPECT_EQ(second->reloc_count, 70000u);
  EXPECT_EQ(second->line_number_count, 70001u);
  EXPECT_EQ(second->next, nullptr);
}

TEST(XcoffRecognise, NewSectionsOfAnOutput) {
  testkit::TempDir dir;
  zem_file *out = zem_open_write((dir / "o.o").c_str(), "aixcoff-rs6000");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(zem_assign_format(out, ZEM_KIND_OBJECT));
  struct Case {
    const char *name;
    uint32_t alignment;
    uint8_t sclass;
  };
  // Alignments are powers of two, so .data gets 8 bytes. The pair .stabstr and .stab shows that a
  // shared beginning of the name does not lead to a shared alignment.
  for (const Case &c : {Case{".text", 2, C_STAT}, Case{".data", 3, C_STAT},
                        Case{".dwline", 0, C_DWARF}, Case{".stabstr", 0, C_STAT},
                        Case{".stab", 2, C_STAT}, Case{".ctors", 2, C_STAT}}) {
    SCOPED_TRACE(c.name);
    zem_section_record *s = zem_add_section(out, c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->alignment_power, c.alignment);
    const coff_native_symbol *native = reinterpret_cast<coff_symbol *>(s->symbol)->native;
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->sym.n_sclass, c.sclass);
  }
  // Sections by storage-mapping class; classes without a name are refused.
  static std::string formats;
  formats.clear();
  zem_error_handler saved =
      zem_install_error_handler([](const char *format, va_list) { formats += format; });
  xcoff_aux_entry csect{};
  csect.csect.x_smclas = XMC_RW;
  zem_section_record *rw = xcoff_rs6000_backend.section_for_storage_class(out, &csect, "v");
  ASSERT_NE(rw, nullptr);
  EXPECT_STREQ(rw->name, ".rw");
  for (uint8_t smclas : {14, 17, 19, 23}) {
    csect.csect.x_smclas = smclas;
    // A refusal must show in three ways: a null section, the error code, and the message checked
    // after the loop.
    EXPECT_EQ(xcoff_rs6000_backend.section_for_storage_class(out, &csect, "v"), nullptr);
    EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
  }
  zem_install_error_handler(saved);
  EXPECT_TRUE(testkit::contains(formats, "%B: symbol `%s' has unrecognized smclas %d"));
  zem_close_handle_unwritten(out);
}

TEST(XcoffRecognise, FileValuesCopyToAnOutput) {
  testkit::TempDir dir;
  Object o = one_text_section();
  Section data;
  data.name = ".data";
  data.flags = STYP_DATA;
  data.data = "abcd";
  o.sections.push_back(data);
  o.opthdr = 72;
  std::string aux(72, '\0');
  // XCOFF fields are big-endian: put16(48, 0x524f) stores 0x52 at 48 and 0x4f at 49.
  auto put16 = [&aux](size_t at, uint16_t v) { aux[at] = char(v >> 8), aux[at + 1] = char(v); };
  aux[28] = 0x12, aux[31] = 0x34;  // o_toc 0x12000034
  put16(32, 1);                    // o_snentry: .text
  put16(38, 2);                    // o_sntoc: .data
  put16(44, 5);                    // o_algntext
  put16(48, 0x524f);               // o_modtype "RO"
  o.aux = aux;
  Handle in = open_bytes(dir, o.bytes());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->first_section->alignment_power, 5u);  // .text takes the header's alignment
  zem_file *out = zem_open_write((dir / "o.o").c_str(), "aixcoff-rs6000");
  ASSERT_TRUE(zem_assign_format(out, ZEM_KIND_OBJECT));
  // The extra .pad in front shifts the numbers, so .text goes from 1 to 2 and .data from 2 to 3.
  // Copying the old section numbers unchanged would fail the checks below.
  zem_section_record *pad = zem_add_section(out, ".pad");
  zem_section_record *text = zem_add_section(out, ".text");
  zem_section_record *out_data = zem_add_section(out, ".data");
  // The output is never written, so its section numbers are set by hand. The copy finds them by
  // going from the input section to its output section, which is why both links must be in place
  // before the call.
  pad->target_index = 1, text->target_index = 2, out_data->target_index = 3;
  in->first_section->output_section = text;
  in->first_section->next->output_section = out_data;
  ASSERT_TRUE(out->target->copy_file_private_data(in.get(), out));
  const xcoff_file_data *copied = xcoff_data(out);
  EXPECT_TRUE(copied->full_aux_header);
  // The TOC address is carried over as it stands; only the entry and TOC section numbers are
  // translated.
  EXPECT_EQ(copied->toc, 0x12000034u);
  EXPECT_EQ(copied->entry_section_number, 2);
  EXPECT_EQ(copied->toc_section_number, 3);
  EXPECT_EQ(copied->text_alignment, 5);
  EXPECT_EQ(copied->module_type, 0x524f);
  zem_close_handle_unwritten(out);
}
