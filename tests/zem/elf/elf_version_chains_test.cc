// Version-needed chains that stay inside their section but never end: only
// the auxiliary records that were read count, so a later walk over a
// library's needed versions stays within them.
#include <map>

#include "elf_fixtures.h"

namespace {

using elftest::Handle;

void put32(std::string &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>(value >> (24 - 8 * i));
}

class ElfVersionChains : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("clang-19");
    REQUIRE_TOOL("ld.lld-19");
    testkit::write_file(dir_ / "lib.c", "int bar(void) { return 2; }\n");
    testkit::write_file(dir_ / "v.map", "V2 { global: bar; local: *; };\n");
    testkit::write_file(dir_ / "app.c", "extern int bar(void);\nint use(void) { return bar(); }\n");
    const auto lib = testkit::compile(dir_ / "lib.c", "powerpc-linux-gnu", {"-fPIC"});
    const auto app = testkit::compile(dir_ / "app.c", "powerpc-linux-gnu", {"-fPIC"});
    const std::string library = (dir_ / "libv.so").string();
    user_ = (dir_ / "app.so").string();
    auto r = testkit::run({"ld.lld-19", "-shared", "--version-script", (dir_ / "v.map").string(),
                           "-soname", "libv.so", lib.string(), "-o", library});
    ASSERT_EQ(r.status, 0) << r.err;
    r = testkit::run({"ld.lld-19", "-shared", app.string(), library, "-o", user_});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  testkit::TempDir dir_;
  std::string user_;
};

TEST_F(ElfVersionChains, UnendedNeededChainKeepsOnlyTheRecordsRead) {
  std::string bytes = testkit::read_file(user_);
  size_t header_at = 0;
  {
    Handle h = elftest::open_elf(user_, &elftest::kElfBig);
    ASSERT_NE(h, nullptr);
    const zem_elf_file_data *data = zem_elf_data(h.get());
    ASSERT_NE(data->verneed_index, 0u);
    header_at = data->file_header.e_shoff + size_t{data->verneed_index} * 40;
  }
  // A new 64-byte section body at the end of the file: one needed-file
  // record claiming 0xffff versions whose auxiliary chain starts 4 bytes in
  // and steps 4 bytes at a time. Every record it reads is in bounds (names
  // at string offset 4, version number 4), and the fourth one, the most
  // the section can hold, still points on.
  const size_t body = bytes.size();
  bytes.resize(body + 64);
  put32(bytes, body, 0x0001ffff);  // version 1, count 0xffff
  put32(bytes, body + 4, 0);       // file name ""
  for (size_t word = 2; word < 16; ++word) put32(bytes, body + 4 * word, 4);
  put32(bytes, header_at + 16, static_cast<uint32_t>(body));  // sh_offset
  put32(bytes, header_at + 20, 64);                           // sh_size
  put32(bytes, header_at + 28, 1);                            // sh_info: one file
  const std::string path = (dir_ / "unended.so").string();
  testkit::write_file(path, bytes);

  Handle h = elftest::open_elf(path, &elftest::kElfBig);
  ASSERT_NE(h, nullptr);
  std::vector<zem_symbol_record *> table(zem_elf_dynamic_symbol_table_size(h.get()) /
                                         sizeof(void *));
  ASSERT_GT(zem_elf_read_dynamic_symbol_table(h.get(), table.data()), 0);
  const zem_elf_verneed *need = zem_elf_data(h.get())->verneeds;
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->vn_cnt, 4u);
  std::map<std::string, zem_symbol_record *> symbols;
  for (zem_symbol_record *s : table)
    if (s != nullptr) symbols[s->name] = s;
  ASSERT_TRUE(symbols.count("bar"));
  // bar's version number 2 is none of the records: no name, and no walk
  // beyond the four records.
  bool hidden = true;
  EXPECT_STREQ(zem_elf_symbol_version_text(h.get(), symbols["bar"], false, &hidden), "");
}

}  // namespace
