// Recognition of PowerPC ELF files: the machine codes and OS ABI that each
// record accepts, and the machine variant chosen from VLE sections and from
// the processing units an APUinfo note names.
#include "ppc_fixtures.h"
#include "zem/targets/target_list.h"

namespace {

using ppctest::Handle;
using ppctest::open_as;
using ppctest::yaml_object;

// Header lines for yaml_object, joined with machine() and sometimes an OSABI line. They all share
// the two-space indentation and end in a newline, so they can be concatenated in any number.
const char *const kBig = "  Data: ELFDATA2MSB\n";
const char *const kLittle = "  Data: ELFDATA2LSB\n";

// The value is pasted in unquoted, so it can be a symbolic name such as EM_PPC or a plain number
// such as 17 or 0x9025.
std::string machine(const std::string &value) { return "  Machine: " + value + "\n"; }

// A note section of the given APUinfo records (big-endian words).
std::string apuinfo_section(const std::string &records_hex, unsigned record_count) {
  // Holds 40 hex digits and the terminator.
  char header[64];
  // The second word is the descriptor size in bytes, four per record: two records give 00000008.
  // Nothing here compares record_count with records_hex, so the caller must keep them in step.
  snprintf(header, sizeof header, "00000008%08x00000002415055696e666f00", 4 * record_count);
  return "  - Name: .PPC.EMB.apuinfo\n    Type: SHT_NOTE\n    Content: \"" + std::string(header) +
         records_hex + "\"\n";
}

// The flags are numeric here: 0x6 is the SHF_ALLOC and SHF_EXECINSTR pair that kClassicText spells
// out, and the extra 0x10000000 bit marks the section as VLE code.
const char *const kVleText =
    "  - Name: .text.vle\n    Type: SHT_PROGBITS\n    ShFlags: 0x10000006\n"
    "    Content: \"4400\"\n";
const char *const kClassicText =
    "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
    "    Content: \"60000000\"\n";

// Dereferences the record without a check, so callers assert that the handle is not null first.
uint32_t machine_of(const Handle &handle) { return zem_arch_record_of(handle.get())->machine; }

TEST(PpcRecognise, PowerPcRecordsAcceptTheThreeMachineCodes) {
  REQUIRE_TOOL(ppctest::kYaml2obj);
  testkit::TempDir dir;
  const std::string body = std::string("Sections:\n") + kClassicText;
  for (const char *code : {"EM_PPC", "17", "0x9025"}) {
    SCOPED_TRACE(code);
    const auto object = yaml_object(dir, "m.o", kBig + machine(code), body);
    for (const zem_target_record *target :
         {&zem_elf32_powerpc_target, &ppc_elf32_powerpc_vxworks_target}) {
      Handle handle = open_as(object, target);
      ASSERT_NE(handle, nullptr) << target->name;
      EXPECT_EQ(zem_architecture_of(handle.get()), ZEM_ARCH_POWERPC);
      EXPECT_TRUE(ppc_elf_is_ppc_file(handle.get()));
    }
    // The object above names no OSABI, which the FreeBSD record insists on, so that record gets an
    // object of its own for each machine code.
    const auto freebsd =
        yaml_object(dir, "f.o", kBig + machine(code) + "  OSABI: ELFOSABI_FREEBSD\n", body);
    EXPECT_NE(open_as(freebsd, &ppc_elf32_powerpc_freebsd_target), nullptr);
  }
}

TEST(PpcRecognise, OtherMachinesByteOrdersAndOsAbisAreRefused) {
  REQUIRE_TOOL(ppctest::kYaml2obj);
  testkit::TempDir dir;
  const std::string body = std::string("Sections:\n") + kClassicText;
  // This object is little-endian like the record it is tried with, so the byte order matches and
  // the machine code is left as the reason for refusal.
  const auto i386 = yaml_object(dir, "x86.o", kLittle + machine("EM_386"), body);
  EXPECT_EQ(open_as(i386, &zem_elf32_powerpcle_target), nullptr);

  // One object is tried with both records: since the big-endian one accepts it, the refusal by the
  // little-endian one comes from the byte order.
  const auto big = yaml_object(dir, "big.o", kBig + machine("EM_PPC"), body);
  EXPECT_EQ(open_as(big, &zem_elf32_powerpcle_target), nullptr);
  EXPECT_NE(open_as(big, &zem_elf32_powerpc_target), nullptr);
  // The FreeBSD record requires its OS ABI; the others accept any.
  EXPECT_EQ(open_as(big, &ppc_elf32_powerpc_freebsd_target), nullptr);
  const auto linux_abi =
      yaml_object(dir, "l.o", kBig + machine("EM_PPC") + "  OSABI: ELFOSABI_LINUX\n", body);
  EXPECT_NE(open_as(linux_abi, &zem_elf32_powerpc_target), nullptr);
}

TEST(PpcRecognise, ApuinfoUnitsSelectTheMachine) {
  struct Case {
    std::vector<uint32_t> units;
    int32_t machine;
  };
  // The expected values show a precedence. Unit 0x104 gives 84 whatever stands before or after it,
  // even the unknown 0x7. Without it, 0x7 gives -1, also beside 0x100 or 0x41. Next, 0x100 or
  // 0x101 gives 500, even after 0x41. Of the low units, 0x41 alone gives 83, but 0x41 with 0x40
  // gives 5001. Unit 0x40 alone gives 0, the same as an empty list.
  const Case cases[] = {
      {{}, 0},
      {{0x41}, 83},
      {{0x42, 0x43}, 5001},
      {{0x41, 0x40}, 5001},
      {{0x40}, 0},
      {{0x100}, 500},
      {{0x41, 0x101}, 500},
      {{0x104}, 84},
      {{0x104, 0x100}, 84},
      {{0x104, 0x102, 0x41}, 84},
      {{0x100, 0x104}, 84},
      {{0x7}, -1},
      {{0x100, 0x7}, -1},
      {{0x7, 0x104}, 84},
      {{0x7, 0x41}, -1},
  };
  for (const Case &c : cases) {
    std::vector<uint32_t> records;
    // A record carries its unit in the upper half: 0x100 becomes 0x01000001, the word that other
    // tests here write as hex text.
    for (uint32_t unit : c.units) records.push_back(unit << 16 | 1);
    EXPECT_EQ(ppc_apuinfo_machine(records.data(), static_cast<uint32_t>(records.size())), c.machine)
        << testing::PrintToString(c.units);
  }
}

TEST(PpcRecognise, VleSectionsDecideForBigEndianFilesOnly) {
  REQUIRE_TOOL(ppctest::kYaml2obj);
  testkit::TempDir dir;
  // SPE records would make an e500; the VLE code section wins in big-endian.
  const std::string body =
      std::string("Sections:\n") + kClassicText + kVleText + apuinfo_section("01000001", 1);
  const auto big = yaml_object(dir, "big.o", kBig + machine("EM_PPC"), body);
  Handle be = open_as(big, &zem_elf32_powerpc_target);
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(machine_of(be), ZEM_MACH_PPC_VLE);
  EXPECT_STREQ(zem_arch_display_name(be.get()), "powerpc:vle");

  // Only the byte order in the header changes. The note keeps its big-endian words, so expecting
  // e500 means they must be understood in a little-endian file too.
  const auto little = yaml_object(dir, "little.o", kLittle + machine("EM_PPC"), body);
  Handle le = open_as(little, &zem_elf32_powerpcle_target);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(machine_of(le), ZEM_MACH_PPC_E500);
}

TEST(PpcRecognise, ApuinfoNoteOfAnObjectSelectsItsMachine) {
  REQUIRE_TOOL(ppctest::kYaml2obj);
  testkit::TempDir dir;
  struct Case {
    const char *name;
    std::string section;
    uint32_t machine;
  };
  // Each eight hex digits form one record with the unit in the first four: vle.o holds units 0x104
  // and 0x100, and unknown.o holds 0x100 and 0x7. The -1 that the unit table expects for that
  // second pair ends up as the common machine.
  const Case cases[] = {
      {"vle.o", apuinfo_section("0104000101000001", 2), ZEM_MACH_PPC_VLE},
      {"spe.o", apuinfo_section("0100000101020001", 2), ZEM_MACH_PPC_E500},
      {"unknown.o", apuinfo_section("0100000100070001", 2), ZEM_MACH_PPC_COMMON},
      // A descriptor size past the section: only the records inside count.
      {"long.o",
       "  - Name: .PPC.EMB.apuinfo\n    Type: SHT_NOTE\n"
       "    Content: \"00000008ffffffff00000002415055696e666f0001040001\"\n",
       ZEM_MACH_PPC_VLE},
      // A header size far past the end of the file is not believed.
      {"huge.o",
       "  - Name: .PPC.EMB.apuinfo\n    Type: SHT_NOTE\n"
       "    Content: \"00000008000000040000000241505569" "6e666f0001040001\"\n"
       "    ShSize: 0xfffffff0\n",
       ZEM_MACH_PPC_COMMON},
      // Too short to hold the descriptor size: no records.
      {"short.o", "  - Name: .PPC.EMB.apuinfo\n    Type: SHT_NOTE\n    Content: \"000000\"\n",
       ZEM_MACH_PPC_COMMON},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The note is the only section supplied, so no VLE code section can influence the result.
    const auto object =
        yaml_object(dir, c.name, kBig + machine("EM_PPC"), "Sections:\n" + c.section);
    Handle handle = open_as(object, &zem_elf32_powerpc_target);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(machine_of(handle), c.machine);
  }
}

TEST(PpcRecognise, MachineOutsideTheDefaultIsKept) {
  REQUIRE_TOOL(ppctest::kYaml2obj);
  testkit::TempDir dir;
  const auto object =
      yaml_object(dir, "e500.o", kBig + machine("EM_PPC"), std::string("Sections:\n") + kVleText);
  Handle handle = open_as(object, &zem_elf32_powerpc_target);
  ASSERT_NE(handle, nullptr);
  // Once a file has a particular processor, the check leaves it alone.
  zem_attach_arch_record(handle.get(), zem_find_arch_record(ZEM_ARCH_POWERPC, ZEM_MACH_PPC_E500));
  // Calls the check directly on a big-endian file whose VLE section would otherwise select the VLE
  // machine, so a result of e500 shows that the attached record was not replaced.
  EXPECT_TRUE(ppc_elf_object_accepted(handle.get()));
  EXPECT_EQ(machine_of(handle), ZEM_MACH_PPC_E500);
}

}  // namespace
