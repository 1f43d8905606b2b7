// Program headers of one ELF handle copied to another: one for one while
// the sections they cover are unchanged, rebuilt from the headers when the
// sections moved (new load addresses, sections gone, gaps of whole pages).
#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

#include "ppc_fixtures.h"
#include "testkit.h"
#include "zem/core/format.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf.h"

namespace {

using ppctest::Handle;

// Code and data in two loadable segments; `.rodata` sits with the code.
constexpr const char *kProgram = R"(
const int table[4] = {1, 2, 3, 4};
int counter = 5;
int buffer[64];
void _start(void) { counter += table[1]; for (;;) {} }
)";

// A small program is compiled, linked and opened as the source, and its allocated sections are
// mirrored into an empty handle in memory, with some moved or left out. Copying the private header
// data then builds the destination's segment map, which the tests compare with the source's
// program headers. The mirroring has to come before the copy, because it sets the output section
// links that tie the two handles together. Warnings go to one static list that is cleared for each
// test.
std::vector<std::string> &warnings() {
  static std::vector<std::string> list;
  return list;
}
// Only the format string is kept and the arguments are ignored, so the tests compare with text
// that still holds its "%B".
void record(const char *format, va_list) { warnings().push_back(format); }

// Holds the linked source, the empty destination and the error handler to put back. The handler is
// swapped last in SetUp, so messages from opening the source are not collected.
class CopyPhdrs : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("clang-19");
    testkit::write_file(dir_ / "p.c", kProgram);
    const auto object = testkit::compile(dir_ / "p.c", "powerpc-unknown-eabi", {"-O1"});
    const auto program = dir_ / "p";
    testkit::CommandResult link = testkit::run_qv({"-static", object.string(), "-o", program.string()});
    ASSERT_EQ(link.status, 0) << link.err;
    source_.reset(zem_open_read(program.c_str(), nullptr));
    ASSERT_NE(source_, nullptr);
    ASSERT_TRUE(zem_identify_format(source_.get(), ZEM_KIND_OBJECT));
    ASSERT_EQ(source_->target, &zem_elf32_powerpc_target);
    dest_ = ppctest::memory_file("dest");
    ASSERT_NE(dest_, nullptr);
    previous_ = zem_install_error_handler(record);
    warnings().clear();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, on a missing tool or a failed link. The pointer
    // is still null then and there is nothing to restore.
    if (previous_ != nullptr) zem_install_error_handler(previous_);
  }

  // Gives every allocated source section an output section in the
  // destination with the same fields, then lets `change` edit them.
  void mirror(const std::map<std::string, uint32_t> &new_load_addresses = {},
              const std::vector<std::string> &dropped = {}) {
    for (zem_section_record *s = source_->first_section; s != nullptr; s = s->next) {
      // Sections that take no memory at run time, such as symbol tables, are passed over and get
      // no counterpart.
      if ((s->flags & ZEM_SEC_ALLOC) == 0) continue;
      if (std::find(dropped.begin(), dropped.end(), s->name) != dropped.end()) {
        // A null output section marks the section as gone from the destination, as if a copy had
        // removed it.
        s->output_section = nullptr;
        continue;
      }
      zem_section_record *o = zem_add_section_with_flags(dest_.get(), s->name, s->flags);
      ASSERT_NE(o, nullptr);
      o->address = s->address;
      o->load_address = s->load_address;
      o->size = s->size;
      o->size_before_relax = s->size_before_relax;
      o->alignment_power = s->alignment_power;
      // Only the load address is replaced; the run-time address stays that of the source.
      if (auto at = new_load_addresses.find(s->name); at != new_load_addresses.end())
        o->load_address = at->second;
      s->output_section = o;
    }
  }

  // Collects the destination's segment plans in list order, so that an index can be compared with
  // a source program header. The nodes still belong to the destination handle.
  std::vector<zem_elf_segment_plan *> map() {
    std::vector<zem_elf_segment_plan *> nodes;
    for (zem_elf_segment_plan *m = zem_elf_data(dest_.get())->output->segment_map; m != nullptr;
         m = m->next)
      nodes.push_back(m);
    return nodes;
  }

  std::vector<std::string> names(const zem_elf_segment_plan *m) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < m->count; ++i) out.push_back(m->sections[i]->name);
    return out;
  }

  const zem_elf_file_header &source_header() { return zem_elf_data(source_.get())->file_header; }
  const zem_elf_program_header &source_phdr(int i) {
    return zem_elf_data(source_.get())->program_headers[i];
  }

  testkit::TempDir dir_;
  Handle source_;
  Handle dest_;
  zem_error_handler previous_ = nullptr;
};

TEST_F(CopyPhdrs, UnchangedSectionsCopyTheHeadersOneForOne) {
  mirror();
  ASSERT_TRUE(zem_elf_copy_header_private_data(source_.get(), dest_.get()));
  const auto nodes = map();
  // The count must hold before the loop, which uses each node's index to fetch a source header.
  ASSERT_EQ(nodes.size(), source_header().e_phnum);
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i]->p_type, source_phdr(i).p_type) << i;
    EXPECT_EQ(nodes[i]->p_flags, source_phdr(i).p_flags) << i;
    EXPECT_EQ(nodes[i]->p_align, source_phdr(i).p_align) << i;
    for (uint32_t k = 0; k < nodes[i]->count; ++k)
      EXPECT_EQ(nodes[i]->sections[k]->owner, dest_.get());
  }
  EXPECT_EQ(names(nodes[0]), (std::vector<std::string>{".text", ".rodata", ".eh_frame"}));
  EXPECT_TRUE(warnings().empty());
  // A map that exists already is kept.
  zem_elf_segment_plan *first = nodes[0];
  // The second call must succeed without building a new map, so the first node has to be the same
  // object and not merely an equal one.
  ASSERT_TRUE(zem_elf_copy_header_private_data(source_.get(), dest_.get()));
  EXPECT_EQ(map()[0], first);
}

TEST_F(CopyPhdrs, MovedLoadAddressesRebuildTheSegments) {
  const zem_section_record *rodata = zem_find_section(source_.get(), ".rodata");
  ASSERT_NE(rodata, nullptr);
  // .rodata moves three pages further than .text's end: the code segment
  // splits, the data segment follows its new load address.
  const zem_section_record *data = zem_find_section(source_.get(), ".data");
  ASSERT_NE(data, nullptr);
  // .bss is placed right after .data at the new address, 0x20000000 plus the size of .data, so
  // that the two still follow each other and can share a segment.
  mirror({{".rodata", rodata->load_address + 0x30000}, {".data", 0x20000000},
          {".bss", 0x20000000 + data->size}});
  ASSERT_TRUE(zem_elf_copy_header_private_data(source_.get(), dest_.get()));
  const auto nodes = map();
  // One code segment becomes two, hence one node more than the source has headers.
  ASSERT_EQ(nodes.size(), size_t{source_header().e_phnum} + 1);
  // .eh_frame, which did not move, stays behind .text.
  EXPECT_EQ(names(nodes[0]), (std::vector<std::string>{".text", ".eh_frame"}));
  EXPECT_EQ(names(nodes[1]), std::vector<std::string>{".rodata"});
  EXPECT_EQ(nodes[1]->p_type, uint32_t{ZEM_PT_LOAD});
  // The new segment's physical address is the moved section's load address, while its flags come
  // from source header 0, the segment it was split from.
  EXPECT_EQ(nodes[1]->p_paddr, rodata->load_address + 0x30000);
  EXPECT_EQ(nodes[1]->p_flags, source_phdr(0).p_flags);
  EXPECT_EQ(names(nodes[2]), (std::vector<std::string>{".data", ".bss"}));
  EXPECT_EQ(nodes[2]->p_paddr, 0x20000000u);
}

TEST_F(CopyPhdrs, SegmentsWithoutOutputSectionsStayEmptyWithAWarning) {
  // These two sections are all that the second segment covers. Its node stays in the map with a
  // count of 0, so the number of nodes still equals the number of source headers.
  mirror({}, {".data", ".bss"});
  ASSERT_TRUE(zem_elf_copy_header_private_data(source_.get(), dest_.get()));
  const auto nodes = map();
  ASSERT_EQ(nodes.size(), source_header().e_phnum);
  EXPECT_EQ(nodes[1]->count, 0u);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "%B: warning: Empty loadable segment detected, is this intentional ?");
}

TEST_F(CopyPhdrs, SourceWithoutLoadSegmentsLeavesThePageSizeAlone) {
  // The headers are changed in the opened handle only, not in the file. With every load header
  // turned into a note, the copy finds no loadable segment in the source.
  zem_elf_program_header *phdrs = zem_elf_data(source_.get())->program_headers;
  for (uint32_t i = 0; i < source_header().e_phnum; ++i)
    if (phdrs[i].p_type == ZEM_PT_LOAD) phdrs[i].p_type = ZEM_PT_NOTE;
  // Read before the copy so that the value can be compared afterwards; the setting is looked up by
  // target name, not by handle.
  const uint32_t page = zem_max_page_size_for_target(zem_elf32_powerpc_target.name);
  // Moving .text makes the load addresses differ, so the headers cannot simply be copied one for
  // one.
  mirror({{".text", 0x30000000}});
  ASSERT_TRUE(zem_elf_copy_header_private_data(source_.get(), dest_.get()));
  EXPECT_EQ(zem_max_page_size_for_target(zem_elf32_powerpc_target.name), page);
  EXPECT_GE(map().size(), source_header().e_phnum);
}

}  // namespace
