// The section layout of relocatable XCOFF outputs, read back with
// llvm-readobj: one section per kind, address ranges that never overlap,
// and an auxiliary header that names those sections.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testkit.h"
#include "xcoff_programs.h"

namespace {

namespace fs = std::filesystem;
using testkit::CommandResult;

// One section as llvm-readobj lists it, cut down to the number, name, address and size that the
// test compares. A field the listing does not give stays empty or zero.
struct Header {
  std::string name;
  uint32_t number = 0, address = 0, size = 0;
};

// Builds one Header per "Index:" line. The order of the lines matters: Index opens a new Header,
// and the Name, VirtualAddress and Size lines after it fill the last one opened, so fields seen
// before the first Index are dropped. The pattern is tied to the start of the line, so
// "PhysicalAddress: 0x0" or "Size of .text section: 0x60" is not taken for a field.
std::vector<Header> section_headers(const std::string &readobj) {
  std::vector<Header> headers;
  const std::regex field(R"(^\s*(Index|Name|VirtualAddress|Size): (\S+))");
  std::istringstream in(readobj);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, field)) continue;
    if (m[1] == "Index") headers.push_back({});
    if (headers.empty()) continue;
    Header &h = headers.back();
    if (m[1] == "Index") h.number = std::stoul(m[2]);
    if (m[1] == "Name") h.name = m[2];
    // Addresses and sizes are printed in hex, and base 16 accepts their 0x prefix; the Index above
    // is decimal.
    if (m[1] == "VirtualAddress") h.address = std::stoul(m[2], nullptr, 16);
    if (m[1] == "Size") h.size = std::stoul(m[2], nullptr, 16);
  }
  return headers;
}

// "Label: value" lines of the auxiliary header.
std::map<std::string, std::string> aux_fields(const std::string &readobj) {
  std::map<std::string, std::string> fields;
  const std::regex field(R"(^\s*([A-Za-z. ]+): (\S+)$)");
  std::istringstream in(readobj);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // A repeated label keeps its first value. A value of more than one word, such as "STYP_TEXT
    // (0x20)", fails the match and is left out.
    if (std::regex_search(line, m, field)) fields.emplace(m[1], m[2]);
  }
  return fields;
}

TEST(XcoffRelocatableLayout, OneSectionPerKindWithoutOverlapNamedByTheAuxiliaryHeader) {
  for (const char *tool : {"clang-19", "llvm-readobj-19"}) REQUIRE_TOOL(tool);
  testkit::TempDir dir;
  // Code csects aligned to 32 bytes whose total is not a multiple of 32.
  const std::pair<const char *, const char *> sources[] = {
      {"al1.c", "int real_v = 40;\nextern int alias_v __attribute__((alias(\"real_v\")));\n"
                "int real_f(int x) { return x + 2; }\nint alias_f(int) __attribute__((alias(\"real_f\")));\n"},
      {"al2.c", "extern int alias_v; int alias_f(int); extern int real_v;\n"
                "int main(void) { alias_v += 1; return alias_f(real_v); }\n"},
      {"al3.c", "int counter;\nint bump(void) { return ++counter; }\n"},
  };
  std::vector<std::string> objects;
  for (const auto &[name, text] : sources) {
    testkit::write_file(dir / name, text);
    objects.push_back(testkit::compile(dir / name, "powerpc-ibm-aix", {"-O1", "-mcpu=ppc"}).string());
  }
  const fs::path partial = dir / "part.o";
  // The options given here replace the default "-e main", so the partial link names no entry.
  const CommandResult r = testkit::run_qv(xcoff_programs::link_line(objects, partial, {"-r"}));
  ASSERT_EQ(r.status, 0) << r.err;

  const CommandResult read = testkit::run(
      {"llvm-readobj-19", "--sections", "--auxiliary-header", partial.string()});
  ASSERT_EQ(read.status, 0) << read.err;
  const std::vector<Header> headers = section_headers(read.out);
  // The map points into `headers`, which must not grow or go away while it is used. A failed
  // emplace means that the name was there already.
  std::map<std::string, const Header *> by_name;
  for (const Header &h : headers) {
    EXPECT_TRUE(by_name.emplace(h.name, &h).second) << "two sections named " << h.name;
  }
  ASSERT_TRUE(by_name.count(".text") && by_name.count(".data")) << read.out;
  const Header &text = *by_name[".text"], &data = *by_name[".data"];
  // Ranges are half open: with .text at 0 and 0x64 bytes long, .data may start at 0x64 but not at
  // 0x60.
  EXPECT_LE(text.address + text.size, data.address) << read.out;
  if (by_name.count(".bss")) {
    EXPECT_LE(data.address + data.size, by_name[".bss"]->address) << read.out;
  }

  const std::map<std::string, std::string> aux = aux_fields(read.out);
  // A missing label makes at() throw, which gtest reports as a failure. Section numbers are
  // compared as decimal text, sizes as numbers because they are printed in hex.
  EXPECT_EQ(aux.at("Section number of .text"), std::to_string(text.number));
  EXPECT_EQ(aux.at("Section number of .data"), std::to_string(data.number));
  EXPECT_EQ(std::stoul(aux.at("Size of .text section"), nullptr, 16), text.size);
  EXPECT_EQ(std::stoul(aux.at("Size of .data section"), nullptr, 16), data.size);

  // The object links into a program again.
  const CommandResult again =
      testkit::run_qv(xcoff_programs::link_line({partial.string()}, dir / "prog"));
  EXPECT_EQ(again.status, 0) << again.err;

  // A script that leaves the inputs' own empty sections to orphan placement
  // still gets sections whose padding stops short of the next one.
  testkit::write_file(dir / "classes-only.xr", R"(OUTPUT_FORMAT("aixcoff-rs6000")
SECTIONS { .text 0 : { *(.pr) *(.gl) *(.ro) *(.db) }
           .data : { *(.rw) *(.ds) *(.tc0) *(.tc) *(.td) } .bss : { *(.bss) *(.bs) *(.uc) } }
)");
  const fs::path orphans = dir / "orphans.o";
  // link_line would pass the shipped script, so this command is spelled out to use the one just
  // written.
  std::vector<std::string> line = {"-b", "aixcoff-rs6000", "--oformat", "aixcoff-rs6000",
                                   "-T", (dir / "classes-only.xr").string(), "-r", "-o",
                                   orphans.string()};
  line.insert(line.end(), objects.begin(), objects.end());
  const CommandResult o = testkit::run_qv(line);
  ASSERT_EQ(o.status, 0) << o.err;
  const CommandResult read_orphans = testkit::run({"llvm-readobj-19", "--sections", orphans.string()});
  ASSERT_EQ(read_orphans.status, 0) << read_orphans.err;
  // A list rather than a map, so two sections of the same name would both be checked.
  std::vector<Header> placed;
  for (const Header &h : section_headers(read_orphans.out))
    if (h.name == ".text" || h.name == ".data" || h.name == ".bss") placed.push_back(h);
  // Compares the sections pairwise in both orders; the address test picks the order in which `a`
  // comes first. Empty sections take no room and are skipped. Two sections with bytes at the same
  // address fail.
  for (const Header &a : placed)
    for (const Header &b : placed)
      if (&a != &b && a.size != 0 && b.size != 0 && a.address <= b.address) {
        EXPECT_LE(a.address + a.size, b.address) << a.name << " runs into " << b.name;
      }
}

}  // namespace
