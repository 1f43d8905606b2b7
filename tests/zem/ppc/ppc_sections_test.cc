// The PowerPC section hooks: header flags and types in and out, special
// section names, the script keyword, discarded-reference policy, the extra
// program headers, and the splitting of segments between VLE and classic code.
#include <map>
#include <sstream>
#include <vector>

#include "ppc_fixtures.h"
#include "zem/elf/elf-known-sections.h"
#include "zem/elf/elf-layout.h"
#include "zem/targets/target_list.h"

namespace {

using ppctest::Handle;
using ppctest::memory_file;

// Opening an object has to carry the machine-specific header bits and types over into section
// flags. Plain .text serves as the control that must not pick up the VLE or sorting flag.
TEST(PpcSections, HeaderFlagsAndTypesBecomeSectionFlags) {
  REQUIRE_TOOL(ppctest::kYaml2obj);
  testkit::TempDir dir;
  // The raw ShFlags word 0x10000006 is the VLE bit on top of allocate (2) and execute (4). Type
  // 0x7fffffff on .tags is the ordered type that should turn into the sorting flag.
  const auto object = ppctest::yaml_object(
      dir, "s.o", "  Data: ELFDATA2MSB\n  Machine: EM_PPC\n",
      "Sections:\n"
      "  - Name: .text.vle\n    Type: SHT_PROGBITS\n    ShFlags: 0x10000006\n"
      "    Content: \"4400\"\n"
      "  - Name: .tags\n    Type: 0x7fffffff\n    Flags: [ SHF_ALLOC ]\n    Content: \"00\"\n"
      "  - Name: .gone\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXCLUDE ]\n"
      "    Content: \"00\"\n"
      "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
      "    Content: \"60000000\"\n");
  Handle handle = ppctest::open_as(object, &zem_elf32_powerpc_target);
  ASSERT_NE(handle, nullptr);
  // A missing section is reported by name and then reads as flags 0, so the lookup does not go
  // through a null pointer.
  const auto flags = [&](const char *name) {
    const zem_section_record *section = zem_find_section(handle.get(), name);
    EXPECT_NE(section, nullptr) << name;
    return section == nullptr ? 0u : section->flags;
  };
  EXPECT_NE(flags(".text.vle") & ZEM_SEC_PPC_VLE, 0u);
  EXPECT_EQ(flags(".text") & ZEM_SEC_PPC_VLE, 0u);
  EXPECT_NE(flags(".tags") & ZEM_SEC_SORT_ENTRIES, 0u);
  EXPECT_EQ(flags(".text") & ZEM_SEC_SORT_ENTRIES, 0u);
  EXPECT_NE(flags(".gone") & ZEM_SEC_EXCLUDE, 0u);
  EXPECT_EQ(flags(".tags") & ZEM_SEC_EXCLUDE, 0u);
}

TEST(PpcSections, SpecialSectionNames) {
  Handle handle = memory_file("out.o");
  ASSERT_NE(handle, nullptr);
  struct Case {
    const char *name;
    uint32_t flags;  // of the section
    bool ppc_row;    // answered from the PowerPC rows
    uint32_t type, attributes;
  };
  // The .plt rows show that the name alone does not decide: without contents it is type 8 (no file
  // data) with attributes 6, but loaded with contents it becomes type 1 with attributes 2. The
  // dotted variants, such as .sdata.var, check which names also match as prefixes.
  const Case cases[] = {
      {".plt", 0, true, 8, 6},
      {".plt", ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS, true, 1, 2},
      {".sbss", 0, true, 8, 3},
      {".sbss.x", 0, true, 8, 3},
      {".sbss2", 0, true, 1, 2},
      {".sdata", 0, true, 1, 3},
      {".sdata.var", 0, true, 1, 3},
      {".sdata2", 0, true, 1, 2},
      {".sdata2.c", 0, true, 1, 2},
      {".tags", 0, true, SHT_ORDERED, 2},
      {".PPC.EMB.apuinfo", 0, true, 7, 0},
      {".PPC.EMB.sbss0", 0, true, 1, 2},
      {".PPC.EMB.sdata0", 0, true, 1, 2},
      // Names that only look alike take the generic rules.
      {".pltx", 0, false, 0, 0},
      {".sdatax", 0, false, 0, 0},
      {".tags.1", 0, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " flags " << c.flags);
    zem_section_record section{};
    section.name = c.name;
    section.flags = c.flags;
    section.use_rela = 1;
    const zem_elf_special_section_row *row = ppc_elf_special_section_of(handle.get(), &section);
    if (!c.ppc_row) {
      // For lookalike names the hook must return the very row the generic lookup gives, whatever
      // that is, so the type and attributes in the case are not used.
      EXPECT_EQ(row, zem_elf_find_special_section(handle.get(), &section));
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->type, c.type);
    EXPECT_EQ(row->attributes, c.attributes);
  }
  // Generic names still get the generic rows.
  zem_section_record text{};
  text.name = ".text";
  text.use_rela = 1;
  EXPECT_EQ(ppc_elf_special_section_of(handle.get(), &text),
            zem_elf_find_special_section(handle.get(), &text));
  // A section without a name must yield no row instead of being matched against the table.
  zem_section_record unnamed{};
  EXPECT_EQ(ppc_elf_special_section_of(handle.get(), &unnamed), nullptr);
}

TEST(PpcSections, OutputHeadersGetTheMachineBits) {
  zem_section_record section{};
  zem_elf_section_header header{};
  // The header arrives already filled in. The hook may add the VLE bit but has to keep type 1 and
  // flags 6.
  header.sh_type = 1;
  header.sh_flags = 6;
  section.flags = ZEM_SEC_CODE | ZEM_SEC_PPC_VLE;
  EXPECT_TRUE(ppc_elf_fake_section_header(nullptr, &header, &section));
  EXPECT_EQ(header.sh_type, 1u);
  EXPECT_EQ(header.sh_flags, 6u | SHF_PPC_VLE);

  // The same flag bit on a debugging section (a copied input's rename
  // mark) is no VLE code.
  section.flags = ZEM_SEC_DEBUGGING | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_PPC_VLE;
  // Clearing the header keeps the VLE bit set by the previous case from leaking into this check.
  header = {};
  EXPECT_TRUE(ppc_elf_fake_section_header(nullptr, &header, &section));
  EXPECT_EQ(header.sh_flags, 0u);

  // The sorting flag shows up in the header's type, not in its flags, which stay 0.
  section.flags = ZEM_SEC_SORT_ENTRIES;
  header = {};
  EXPECT_TRUE(ppc_elf_fake_section_header(nullptr, &header, &section));
  EXPECT_EQ(header.sh_type, SHT_ORDERED);
  EXPECT_EQ(header.sh_flags, 0u);

  uint32_t flags = ZEM_SEC_ALLOC;
  // The header still has the ordered type from the step above, yet only the VLE flag is added:
  // this hook goes by sh_flags. It also adds to the caller's flags, so ZEM_SEC_ALLOC survives.
  header.sh_flags = SHF_PPC_VLE | 6;
  EXPECT_TRUE(ppc_elf_section_flags_from_header(&flags, &header));
  EXPECT_EQ(flags, ZEM_SEC_ALLOC | ZEM_SEC_PPC_VLE);
}

TEST(PpcSections, ScriptKeywordAndDiscardedReferencePolicy) {
  // The keyword has to match in full and in case; 0 means it is not one this backend knows.
  EXPECT_EQ(ppc_elf_section_flag_keyword("SHF_PPC_VLE"), SHF_PPC_VLE);
  EXPECT_EQ(ppc_elf_section_flag_keyword("SHF_PPC_VLEX"), 0u);
  EXPECT_EQ(ppc_elf_section_flag_keyword("shf_ppc_vle"), 0u);

  struct Case {
    const char *name;
    uint32_t flags;
    unsigned action;
  };
  // The names .fixup and .got2 match exactly, so .fixup.x and .got fall through to 3. For
  // .debug_info it is the debugging flag that gives 2, while .eh_frame gets 0 by name with no flag
  // set.
  const Case cases[] = {
      {".fixup", 0, 0},           {".got2", 0, 0},
      {".fixup.x", 0, 3},         {".got", 0, 3},
      {".text", ZEM_SEC_CODE, 3}, {".debug_info", ZEM_SEC_DEBUGGING, 2},
      {".eh_frame", 0, 0},
  };
  for (const Case &c : cases) {
    zem_section_record section{};
    section.name = c.name;
    section.flags = c.flags;
    EXPECT_EQ(ppc_elf_discarded_action(&section), c.action) << c.name;
  }
}

TEST(PpcSections, SmallDataSectionsAddProgramHeaders) {
  struct Case {
    bool sbss2, sbss2_alloc, sbss0, sbss0_alloc;
    int count;
  };
  // Each of the two sections adds one header, but only when it is allocated: the third case has
  // both present and unallocated, and counts 0.
  const Case cases[] = {
      {false, false, false, false, 0}, {true, true, false, false, 1}, {true, false, true, false, 0},
      {true, true, true, true, 2},     {false, false, true, true, 1},
  };
  for (const Case &c : cases) {
    // A new file for each case keeps the sections of earlier cases out of the count.
    Handle out = memory_file("out");
    ASSERT_NE(out, nullptr);
    if (c.sbss2) zem_add_section_with_flags(out.get(), ".sbss2", c.sbss2_alloc ? ZEM_SEC_ALLOC : 0);
    if (c.sbss0)
      zem_add_section_with_flags(out.get(), ".PPC.EMB.sbss0", c.sbss0_alloc ? ZEM_SEC_ALLOC : 0);
    EXPECT_EQ(ppc_elf_extra_program_headers(out.get(), nullptr), c.count);
  }
}

// Segment maps of one loadable segment over sections of the given kinds:
// 'c' classic code, 'v' VLE code, 'd' writable data, 'r' read-only data.
class PpcSegments : public testing::Test {
 protected:
  // Tests also call this directly to get an empty file between cases. counter_ and kinds_ carry
  // over, which does no harm: names just keep counting up, and load_segment records the kind again
  // for each section it makes.
  void SetUp() override {
    out_ = memory_file("out");
    ASSERT_NE(out_, nullptr);
  }

  zem_elf_segment_plan *load_segment(const std::string &kinds) {
    // The section pointers trail the struct, so the allocation grows with their number. Zeroed
    // memory also leaves next null and p_flags_valid clear, which marks the flags as still to be
    // computed.
    auto *plan = static_cast<zem_elf_segment_plan *>(zem_pool_zalloc(
        out_.get(), sizeof(zem_elf_segment_plan) + kinds.size() * sizeof(zem_section_record *)));
    plan->p_type = 1;
    plan->count = static_cast<uint32_t>(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
      const std::string name = "s" + std::to_string(counter_++);
      uint32_t flags = ZEM_SEC_ALLOC | ZEM_SEC_LOAD;
      if (kinds[i] == 'c' || kinds[i] == 'v' || kinds[i] == 'r') flags |= ZEM_SEC_READONLY;
      if (kinds[i] == 'c' || kinds[i] == 'v') flags |= ZEM_SEC_CODE;
      zem_section_record *section = zem_add_section_with_flags(out_.get(), name.c_str(), flags);
      // The VLE mark goes into the section's ELF header flags, and this is all that sets 'v' apart
      // from 'c'; the segment pass must therefore be reading sh_flags.
      if (kinds[i] == 'v') zem_elf_section_data(section)->header.sh_flags |= SHF_PPC_VLE;
      plan->sections[i] = section;
      kinds_[section] = kinds[i];
    }
    return plan;
  }

  void set_map(std::initializer_list<zem_elf_segment_plan *> plans) {
    // tail points at the link to fill next, first the map head and then each plan's next. The last
    // plan's next stays null from its zeroed allocation and ends the list.
    zem_elf_segment_plan **tail = &zem_elf_data(out_.get())->output->segment_map;
    for (zem_elf_segment_plan *plan : plans) {
      *tail = plan;
      tail = &plan->next;
    }
  }

  // "kinds/flags" of each segment, e.g. "cd/6 v/10000005".
  std::string describe() {
    std::string text;
    for (const zem_elf_segment_plan *plan = zem_elf_data(out_.get())->output->segment_map;
         plan != nullptr; plan = plan->next) {
      if (!text.empty()) text += ' ';
      for (uint32_t i = 0; i < plan->count; ++i) text += kinds_[plan->sections[i]];
      char flags[16];
      // Flags that were not settled print as ffffffff, so an untouched segment can be told from
      // one whose flags were computed as 0.
      snprintf(flags, sizeof flags, "/%x", plan->p_flags_valid ? plan->p_flags : 0xffffffffu);
      text += flags;
    }
    return text;
  }

  Handle out_;
  int counter_ = 0;
  std::map<const zem_section_record *, char> kinds_;
};

TEST_F(PpcSegments, CodeOfTheOtherEncodingStartsANewSegment) {
  struct Case {
    const char *kinds;
    const char *segments;
  };
  // Flags are read 4, write 2 and execute 1, with 0x10000000 added for VLE. In "cdvc" the data
  // stays with the classic code before it (7), the VLE code starts a segment, and the last classic
  // code starts another. In "dv" leading data does not fix an encoding, so the VLE code joins it.
  const Case cases[] = {
      {"cdvc", "cd/7 v/10000005 c/5"},
      {"rc", "rc/5"},
      {"dv", "dv/10000007"},
      {"vvd", "vvd/10000007"},
      {"cvv", "c/5 vv/10000005"},
      // Data never splits a segment, whatever lies around it.
      {"dcdrd", "dcdrd/7"},
      {"vdc", "vd/10000007 c/5"},
      {"r", "r/4"},
  };
  for (const Case &c : cases) {
    // The map and sections of the previous case must go, so each case gets a new output file.
    SetUp();
    set_map({load_segment(c.kinds)});
    ASSERT_TRUE(ppc_elf_adjust_segment_map(out_.get(), nullptr));
    EXPECT_EQ(describe(), c.segments) << c.kinds;
  }
}

TEST_F(PpcSegments, SplitKeepsOtherSegmentsAndSettledFlags) {
  zem_elf_segment_plan *first = load_segment("cv");
  // A size fixed for both sections would be wrong once the second one is split off, so the pass is
  // expected to clear its valid mark.
  first->p_size_valid = 1;
  first->p_size = 0x100;
  zem_elf_segment_plan *note = load_segment("r");
  // Type 4 is a note segment. Not being loadable, it should pass through with its flags still
  // unsettled.
  note->p_type = 4;
  zem_elf_segment_plan *settled = load_segment("d");
  // Writable data would compute to 6, so reading back 4 proves that flags already marked valid are
  // kept.
  settled->p_flags = 4;
  settled->p_flags_valid = 1;
  set_map({first, note, settled});
  ASSERT_TRUE(ppc_elf_adjust_segment_map(out_.get(), nullptr));
  EXPECT_EQ(describe(), "c/5 v/10000005 r/ffffffff d/4");
  EXPECT_EQ(first->p_size_valid, 0u);
  // The split-off part goes directly after the segment it came from and takes over its loadable
  // type, with the note following it.
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->next->p_type, 1u);
  EXPECT_EQ(first->next->next, note);
}

}  // namespace

// Through the ELF writer: an executable whose one run of sections holds
// classic code, data, VLE code and classic code again.
TEST(PpcSegmentsWritten, ExecutableGetsOneLoadSegmentPerEncoding) {
  REQUIRE_TOOL("llvm-readobj-19");
  testkit::TempDir dir;
  const testkit::fs::path path = dir / "prog";
  zem_file *out = ppctest::open_output(path, &zem_elf32_powerpc_target);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(zem_assign_file_flags(out, ZEM_F_EXECUTABLE | ZEM_F_PAGED));
  const uint32_t loaded = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
  const uint32_t code = loaded | ZEM_SEC_CODE | ZEM_SEC_READONLY;
  const struct {
    // Here the VLE mark is a section flag, not a header bit as in the fixture above, so the writer
    // has to produce the header bit before the segments are split.
    const char *name;
    uint32_t flags;
  } sections[] = {{".text", code},
                  {".data", loaded | ZEM_SEC_DATA},
                  {".text.vle", code | ZEM_SEC_PPC_VLE},
                  {".fini", code}};
  std::vector<zem_section_record *> made;
  for (const auto &s : sections) {
    zem_section_record *section = zem_add_section_with_flags(out, s.name, s.flags);
    ASSERT_TRUE(zem_assign_section_size(out, section, 16));
    // The number of sections made so far gives the offset: 0x10000000, 0x10000100 and so on. All
    // four lie within 0x400 bytes, so the split comes from the encoding and not from distance.
    section->address = section->load_address = 0x10000000 + 0x100 * made.size();
    section->alignment_power = 2;
    made.push_back(section);
  }
  const uint8_t bytes[16] = {0x60};
  for (zem_section_record *section : made)
    ASSERT_TRUE(zem_write_section_contents(out, section, bytes, 0, 16));
  // The file has to be closed before the external reader opens it by path.
  ASSERT_TRUE(zem_close_handle(out));

  const testkit::CommandResult shown = testkit::run({"llvm-readobj-19", "-l", path.string()});
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::vector<std::string> loads;
  std::istringstream lines(shown.out);
  std::string line;
  // Only the first flags line after a PT_LOAD type is collected, so the flags of other segment
  // types are passed over.
  bool in_load = false;
  while (std::getline(lines, line)) {
    if (line.find("Type: PT_LOAD") != std::string::npos) in_load = true;
    const size_t at = line.find("Flags [ (");
    if (in_load && at != std::string::npos) {
      // The searched text is 9 characters long, so at + 9 is the first character of the number:
      // "Flags [ (0x7)" gives "0x7".
      loads.push_back(line.substr(at + 9, line.find(')', at) - at - 9));
      in_load = false;
    }
  }
  // The result matches the "cdvc" case: .text with .data, then .text.vle, then .fini.
  EXPECT_EQ(loads, (std::vector<std::string>{"0x7", "0x10000005", "0x5"})) << shown.out;
}
