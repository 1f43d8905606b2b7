// The PowerPC format records and their hooks records: constants, the words
// in which the three flavours differ, and files written through them.
#include "ppc_fixtures.h"
#include "zem/targets/target_list.h"

namespace {

using ppctest::Handle;

// Runs one set of checks over a table with a row for each record. Columns hold what may vary
// between records; values written straight into the loop must be the same in all four.
TEST(PpcTargets, RecordConstants) {
  struct Case {
    const zem_target_record *record;
    const char *name;
    // One column serves both data and headers, so a record that mixed the two orders would fail.
    zem_byte_order order;
    uint8_t priority;
    // The big- and little-endian generic records must point at each other. The VxWorks and FreeBSD
    // rows expect null, as neither has a partner of the other byte order.
    const zem_target_record *opposite;
    const zem_elf_target_hooks *hooks;
  };
  const Case cases[] = {
      {&zem_elf32_powerpc_target, "elf32-powerpc", ZEM_ENDIAN_BIG, 1,
       &zem_elf32_powerpcle_target, &ppc_elf_hooks},
      {&zem_elf32_powerpcle_target, "elf32-powerpcle", ZEM_ENDIAN_LITTLE, 1,
       &zem_elf32_powerpc_target, &ppc_elf_hooks},
      {&ppc_elf32_powerpc_vxworks_target, "elf32-powerpc-vxworks", ZEM_ENDIAN_BIG, 1, nullptr,
       &ppc_elf_vxworks_hooks},
      {&ppc_elf32_powerpc_freebsd_target, "elf32-powerpc-freebsd", ZEM_ENDIAN_BIG, 0, nullptr,
       &ppc_elf_freebsd_hooks},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const zem_target_record &r = *c.record;
    EXPECT_STREQ(r.name, c.name);
    EXPECT_EQ(r.flavour, ZEM_FLAVOUR_ELF);
    EXPECT_EQ(r.data_byte_order, c.order);
    EXPECT_EQ(r.header_byte_order, c.order);
    // Both masks are compared whole, so giving a record one more flag fails here until the number
    // is changed too.
    EXPECT_EQ(r.object_flags, 0xec1ffu);
    EXPECT_EQ(r.section_flags, 0x3c1a13fu);
    EXPECT_EQ(r.symbol_leading_char, 0);
    EXPECT_EQ(r.archive_pad_char, '/');
    EXPECT_EQ(r.archive_max_name_length, 15);
    EXPECT_EQ(r.match_priority, c.priority);
    EXPECT_EQ(r.opposite_endian_target, c.opposite);
    EXPECT_EQ(r.backend_data, c.hooks);
    // These compare function addresses: all four records must share the same PowerPC functions,
    // whatever their byte order or flavour.
    EXPECT_EQ(r.prepare_object, ppc_elf_prepare_object);
    EXPECT_EQ(r.merge_file_private_data, ppc_elf_merge_file_private_data);
    EXPECT_EQ(r.set_file_private_flags, ppc_elf_set_file_private_flags);
    EXPECT_EQ(r.howto_for_code, ppc_elf_howto_for_code);
    EXPECT_EQ(r.howto_for_name, ppc_elf_howto_for_name);
  }
  // Reading the first byte in memory makes the check independent of the host's byte order: 0xabcd
  // must start with 0xab when written big-endian and with 0xcd when written little-endian.
  uint16_t probe = 0x1234;
  zem_elf32_powerpc_target.write_data_16(0xabcd, &probe);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(&probe)[0], 0xab);
  zem_elf32_powerpcle_target.write_data_16(0xabcd, &probe);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(&probe)[0], 0xcd);
}

// The loop pins what the three hooks records have in common; the lines after it pin the fields in
// which a flavour departs from the plain record.
TEST(PpcTargets, FlavoursDifferOnlyWhereTheyMust) {
  for (const zem_elf_target_hooks *h : {&ppc_elf_hooks, &ppc_elf_freebsd_hooks,
                                        &ppc_elf_vxworks_hooks}) {
    EXPECT_EQ(h->arch, ZEM_ARCH_POWERPC);
    EXPECT_EQ(h->format_id, 24u);
    EXPECT_EQ(h->machine_code, 20u);
    EXPECT_EQ(h->alt_machine_code, 0x9025u);
    EXPECT_EQ(h->alt_machine_code_2, 17u);
    EXPECT_EQ(h->max_page_size, 0x10000u);
    EXPECT_EQ(h->min_page_size, 0x1000u);
    EXPECT_EQ(h->common_page_size, 0x10000u);
    EXPECT_EQ(h->dynamic_section_flags, 0x104103u);
    EXPECT_EQ(h->rela_to_howto, ppc_elf_rela_to_howto);
    // Only the converter for relocations with an explicit addend is set; the one for REL entries
    // must stay null.
    EXPECT_EQ(h->rel_to_howto, nullptr);
    EXPECT_EQ(h->object_accepted, ppc_elf_object_accepted);
    EXPECT_EQ(h->adjust_segment_map, ppc_elf_adjust_segment_map);
    EXPECT_EQ(h->attr_section_type, 0x6ffffff5u);
    EXPECT_EQ(h->word_110, 1u);
    EXPECT_EQ(h->stack_alignment, 16u);
    EXPECT_EQ(h->word_112, 0u);
  }
  EXPECT_EQ(ppc_elf_hooks.os_abi, 0u);
  EXPECT_EQ(ppc_elf_freebsd_hooks.os_abi, 9u);
  EXPECT_EQ(ppc_elf_vxworks_hooks.os_abi, 0u);
  EXPECT_EQ(ppc_elf_hooks.got_header_size, 0u);
  EXPECT_EQ(ppc_elf_vxworks_hooks.got_header_size, 12u);
  // Plain and FreeBSD agree here, while VxWorks differs in five bits: 0x5078 ^ 0x4ef8 = 0x1e80.
  EXPECT_EQ(ppc_elf_hooks.property_bits, 0x033e5078u);
  EXPECT_EQ(ppc_elf_freebsd_hooks.property_bits, 0x033e5078u);
  EXPECT_EQ(ppc_elf_vxworks_hooks.property_bits, 0x033e4ef8u);
}

// Writes an object with a VLE code section and a sorted-entries section
// through `target`; the path of the file.
testkit::fs::path write_object(const testkit::TempDir &dir, const zem_target_record *target) {
  const testkit::fs::path path = dir / "out.o";
  // The raw handle belongs to this function until zem_close_handle below. Checks are EXPECT
  // because gtest's ASSERT macros need a function returning void.
  zem_file *out = ppctest::open_output(path, target);
  EXPECT_NE(out, nullptr);
  const uint32_t code = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_CODE | ZEM_SEC_READONLY |
                        ZEM_SEC_HAS_CONTENTS;
  // Differs from `.text` in the VLE flag alone, so the reader can show that the flag stays with
  // its own section.
  zem_section_record *vle = zem_add_section_with_flags(out, ".text.vle", code | ZEM_SEC_PPC_VLE);
  zem_section_record *text = zem_add_section_with_flags(out, ".text", code);
  zem_section_record *tags = zem_add_section_with_flags(
      out, ".tags", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_SORT_ENTRIES);
  const uint8_t bytes[4] = {0x44, 0, 0x60, 0};
  // Sizes are fixed before the first contents are written.
  for (zem_section_record *section : {vle, text, tags})
    EXPECT_TRUE(zem_assign_section_size(out, section, 4));
  for (zem_section_record *section : {vle, text, tags})
    EXPECT_TRUE(zem_write_section_contents(out, section, bytes, 0, 4));
  // The file must be closed before the path is returned, because callers at once run readelf on it
  // or open it again.
  EXPECT_TRUE(zem_close_handle(out));
  return path;
}

TEST(PpcTargets, WrittenFilesCarryTheMachineBitsAndReadBack) {
  REQUIRE_TOOL("llvm-readelf-19");
  testkit::TempDir dir;
  const auto path = write_object(dir, &zem_elf32_powerpc_target);
  const testkit::CommandResult shown =
      testkit::run({"llvm-readelf-19", "-h", "-S", path.string()});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The run of spaces is part of the match, so this depends on the column layout of llvm-readelf's
  // output.
  EXPECT_NE(shown.out.find("Machine:                           PowerPC"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("UNIX - System V"), std::string::npos);

  // The section pointers below are looked up through this handle, which therefore stays in scope
  // to the end of the test.
  Handle handle = ppctest::open_as(path, &zem_elf32_powerpc_target);
  ASSERT_NE(handle, nullptr);
  const zem_section_record *vle = zem_find_section(handle.get(), ".text.vle");
  const zem_section_record *text = zem_find_section(handle.get(), ".text");
  const zem_section_record *tags = zem_find_section(handle.get(), ".tags");
  ASSERT_TRUE(vle != nullptr && text != nullptr && tags != nullptr);
  // The flag is checked in the raw ELF header and, next, in the library's own section flags,
  // covering the translation both ways.
  EXPECT_EQ(zem_elf_section_data(vle)->header.sh_flags & SHF_PPC_VLE, SHF_PPC_VLE);
  EXPECT_NE(vle->flags & ZEM_SEC_PPC_VLE, 0u);
  EXPECT_EQ(text->flags & ZEM_SEC_PPC_VLE, 0u);
  // The sort flag given at writing shows up in the file as a section type, and reading must turn
  // it back into the flag.
  EXPECT_EQ(zem_elf_section_data(tags)->header.sh_type, SHT_ORDERED);
  EXPECT_NE(tags->flags & ZEM_SEC_SORT_ENTRIES, 0u);
  // A big-endian file with VLE code is a VLE file.
  EXPECT_EQ(zem_arch_record_of(handle.get())->machine, ZEM_MACH_PPC_VLE);
}

TEST(PpcTargets, FreeBsdOutputsCarryTheirOsAbi) {
  REQUIRE_TOOL("llvm-readelf-19");
  testkit::TempDir dir;
  const auto path = write_object(dir, &ppc_elf32_powerpc_freebsd_target);
  const testkit::CommandResult shown = testkit::run({"llvm-readelf-19", "-h", path.string()});
  EXPECT_NE(shown.out.find("UNIX - FreeBSD"), std::string::npos) << shown.out;
  EXPECT_NE(ppctest::open_as(path, &ppc_elf32_powerpc_freebsd_target), nullptr);
  // The generic record must accept the same file, so a FreeBSD OS ABI byte is no ground for it to
  // refuse.
  EXPECT_NE(ppctest::open_as(path, &zem_elf32_powerpc_target), nullptr);
}

}  // namespace
