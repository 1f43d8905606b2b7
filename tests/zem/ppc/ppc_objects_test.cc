// Real PowerPC objects read through the PowerPC records: every relocation
// gets the description of its type, as an independent reader names it, and
// entries of types without a description are reported and do nothing.
#include <map>
#include <sstream>
#include <vector>

#include "ppc_fixtures.h"
#include "zem/targets/target_list.h"

namespace {

using ppctest::Handle;

// (section, offset) -> relocation type names, in file order.
using RelocMap = std::map<std::pair<std::string, uint32_t>, std::vector<std::string>>;

// Reads the symbols and every section's relocations through the record's
// slots, as the linker does.
RelocMap read_with_qv(zem_file *handle) {
  const zem_target_record *target = handle->target;
  // The size is in bytes of pointers, so it is divided by the pointer size to get the number of
  // slots.
  std::vector<zem_symbol_record *> symbols(target->symbol_table_size(handle) / sizeof(void *));
  // Symbols come first because the relocation reader below is handed this array, and the vector
  // has to outlive the loop that uses the relocations.
  EXPECT_GE(target->read_symbol_table(handle, symbols.data()), 0);
  RelocMap relocs;
  for (zem_section_record *section = handle->first_section; section != nullptr;
       section = section->next) {
    // Sections without relocations get no map entry, just as they have no heading in the readelf
    // listing.
    if (!(section->flags & ZEM_SEC_RELOC)) continue;
    std::vector<zem_reloc_record *> array(zem_reloc_array_bound(handle, section) /
                                          sizeof(void *));
    const int64_t count = zem_read_section_relocs(handle, section, array.data(), symbols.data());
    EXPECT_GE(count, 0) << section->name;
    // A failed read returns a negative count; it is recorded above as a failure and the loop then
    // does not run.
    for (int64_t i = 0; i < count; ++i) {
      const zem_reloc_record &reloc = *array[i];
      EXPECT_NE(reloc.howto, nullptr);
      if (reloc.howto != nullptr)
        relocs[{section->name, reloc.address}].push_back(reloc.howto->name);
    }
  }
  return relocs;
}

// Builds the same kind of map from the text that llvm-readelf prints, so the expected types do not
// come from the library under test.
RelocMap read_with_readelf(const testkit::fs::path &object) {
  const testkit::CommandResult result = testkit::run({"llvm-readelf-19", "-r", object.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  RelocMap relocs;
  std::istringstream lines(result.out);
  std::string line, section;
  while (std::getline(lines, line)) {
    // The prefix includes ".rela", so cutting it off turns ".rela.text" into ".text", the name
    // under which read_with_qv() files the same relocations.
    const std::string header = "Relocation section '.rela";
    if (line.rfind(header, 0) == 0) {
      section = line.substr(header.size(), line.find('\'', header.size()) - header.size());
      continue;
    }
    std::istringstream fields(line);
    std::string offset, info, type;
    // A relocation line has offset, info and type as its first three words. Column titles and
    // blank lines fail this test and are skipped.
    if (!(fields >> offset >> info >> type) || type.rfind("R_PPC_", 0) != 0) continue;
    relocs[{section, static_cast<uint32_t>(std::stoul(offset, nullptr, 16))}].push_back(type);
  }
  return relocs;
}

// Mixes global, static and thread-local data, an external function, a function pointer and a
// switch, so that the compiled objects need several kinds of relocation.
constexpr const char *kProgram = R"(
int counter = 3;
static int table[4] = {1, 2, 3, 4};
__thread int tls_var = 5;
static __thread int tls_local;
extern int printf(const char *, ...);
int (*callback)(const char *, ...) = printf;
static int pick(int i) {
  switch (i) {
    case 0: return table[0] + counter;
    case 1: return tls_var;
    case 2: return ++tls_local;
    case 3: return table[3];
    case 4: return counter * 2;
    default: return -1;
  }
}
int main(int argc, char **argv) {
  (void)argv;
  callback("%d\n", pick(argc));
  return table[argc & 3];
}
)";

TEST(PpcObjects, ClangObjectsReadWithTheRelocationTypesTheyCarry) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "prog.c", kProgram);
  struct Flavour {
    const char *triple;
    std::vector<std::string> flags;
    const zem_target_record *target;
  };
  // Covers both byte orders and both position-independent and ordinary code, since these choices
  // change which relocation types the compiler emits.
  const Flavour flavours[] = {
      {"powerpc-linux-gnu", {"-O1"}, &zem_elf32_powerpc_target},
      {"powerpc-linux-gnu", {"-O1", "-fPIC"}, &zem_elf32_powerpc_target},
      {"powerpc-linux-gnu", {"-O1", "-fPIC", "-msecure-plt"}, &zem_elf32_powerpc_target},
      {"powerpcle-linux-gnu", {"-O1", "-fpic"}, &zem_elf32_powerpcle_target},
      {"powerpc-unknown-eabi", {"-O2"}, &zem_elf32_powerpc_target},
  };
  for (const Flavour &flavour : flavours) {
    SCOPED_TRACE(testing::Message()
                 << flavour.triple << " " << testing::PrintToString(flavour.flags));
    const auto object = testkit::compile(dir / "prog.c", flavour.triple, flavour.flags);
    Handle handle = ppctest::open_as(object, flavour.target);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(zem_arch_record_of(handle.get())->machine, ZEM_MACH_PPC_COMMON);
    const RelocMap expected = read_with_readelf(object);
    // Without this, two empty maps would compare equal and the test would pass without having
    // looked at a single relocation.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(read_with_qv(handle.get()), expected);
  }
}

// An object with one relocation of every type from 0 to 255.
std::string all_types_yaml() {
  // The 256 entries are 4 bytes apart, so the last one is at 1020 and the section size of 1024
  // just holds them.
  std::string yaml =
      "Sections:\n"
      "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
      "    Size: 1024\n"
      "  - Name: .rela.text\n    Type: SHT_RELA\n    Info: .text\n    Relocations:\n";
  // The offset encodes the type, which lets the test find the entry for a type at 4 * type. Types
  // are written as numbers because some of them have no description to name them by.
  for (unsigned type = 0; type < 256; ++type)
    yaml += "      - Offset: " + std::to_string(4 * type) + "\n        Symbol: sym\n" +
            "        Type: " + std::to_string(type) + "\n";
  yaml += "Symbols:\n  - Name: sym\n    Section: .text\n    Binding: STB_GLOBAL\n";
  return yaml;
}

TEST(PpcObjects, EveryTypeReadsAsItsRowOrIsReportedAsInvalid) {
  REQUIRE_TOOL(ppctest::kYaml2obj);
  testkit::TempDir dir;
  for (const char *data : {"ELFDATA2MSB", "ELFDATA2LSB"}) {
    SCOPED_TRACE(data);
    const auto object = ppctest::yaml_object(
        dir, "all.o", std::string("  Data: ") + data + "\n  Machine: EM_PPC\n", all_types_yaml());
    const zem_target_record *target =
        strcmp(data, "ELFDATA2MSB") == 0 ? &zem_elf32_powerpc_target : &zem_elf32_powerpcle_target;
    Handle handle = ppctest::open_as(object, target);
    ASSERT_NE(handle, nullptr);
    testing::internal::CaptureStderr();
    const RelocMap relocs = read_with_qv(handle.get());
    const std::string messages = testing::internal::GetCapturedStderr();

    // Collects the messages in type order, which is also the order of the entries in the object.
    std::string expected_messages;
    for (uint32_t type = 0; type < 256; ++type) {
      const zem_howto_record *howto = ppc_elf_howto_of_type(type);
      const auto found = relocs.find({".text", 4 * type});
      // Fatal, because found is dereferenced below. An entry of an unknown type must still be
      // present in the result and not be dropped.
      ASSERT_NE(found, relocs.end()) << type;
      if (howto != nullptr) {
        // Comparing with a one-element vector also shows that no second relocation was read at
        // this offset.
        EXPECT_EQ(found->second, std::vector<std::string>{howto->name}) << type;
        continue;
      }
      EXPECT_EQ(found->second, std::vector<std::string>{"R_PPC_NONE"}) << type;
      expected_messages +=
          "ZEM: " + object.string() + ": invalid relocation type " + std::to_string(type) + "\n";
    }
    // Comparing the whole text catches a missing or repeated message, a wrong order, and a report
    // for a type that does have a row.
    EXPECT_EQ(messages, expected_messages);
  }
}

}  // namespace
