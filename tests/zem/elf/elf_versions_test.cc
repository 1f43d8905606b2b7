// Symbol versions of shared objects (made by the peer linker) and the
// private-data listing; corrupt version sections are refused.
#include <cstdio>
#include <map>

#include "elf_fixtures.h"

namespace {

using elftest::Handle;

// Checks how symbol versions are read from two big-endian 32-bit PowerPC shared objects: a library
// that defines V1 and V2, and a user linked against it. The fixture builds both anew for each
// test, the library first because the second link needs it. Version records are parsed while the
// dynamic symbols are read, so the tests make that call before asking for version names, and a
// corrupt record makes that call fail.
class ElfVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::have_tool("clang-19") || !testkit::have_tool("ld.lld-19")) {
      REQUIRE_TOOL("clang-19");
      REQUIRE_TOOL("ld.lld-19");
    }
    // The single @ in the .symver line makes foo@V1 a non-default version, which readers report as
    // hidden.
    testkit::write_file(dir_ / "lib.c", R"(
int foo(void) { return 1; }
int bar(void) { return 2; }
int old_foo(void) { return 0; }
__asm__(".symver old_foo,foo@V1");
)");
    testkit::write_file(dir_ / "v.map", "V1 { global: foo; local: *; };\nV2 { global: bar; } V1;\n");
    testkit::write_file(dir_ / "app.c", R"(
extern int foo(void); extern int bar(void);
int use(void) { return foo() + bar(); }
)");
    const auto lib = testkit::compile(dir_ / "lib.c", "powerpc-linux-gnu", {"-fPIC"});
    const auto app = testkit::compile(dir_ / "app.c", "powerpc-linux-gnu", {"-fPIC"});
    library_ = (dir_ / "libv.so").string();
    user_ = (dir_ / "app.so").string();
    // The soname is what users of the library record, so the listing later shows "libv.so" and not
    // the path in the temporary directory.
    auto r = testkit::run({"ld.lld-19", "-shared", "--version-script", (dir_ / "v.map").string(),
                           "-soname", "libv.so", lib.string(), "-o", library_});
    ASSERT_EQ(r.status, 0) << r.err;
    r = testkit::run({"ld.lld-19", "-shared", app.string(), library_, "-o", user_});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The dynamic symbols by name.
  static std::map<std::string, zem_symbol_record *> dynamic_symbols(
      zem_file *h, std::vector<zem_symbol_record *> &table) {
    // The size is in bytes and counts pointers, hence the division. The caller owns the vector,
    // null entries are skipped, and of several symbols with one name the map keeps the last.
    table.resize(zem_elf_dynamic_symbol_table_size(h) / sizeof(void *));
    EXPECT_GT(zem_elf_read_dynamic_symbol_table(h, table.data()), 0);
    std::map<std::string, zem_symbol_record *> out;
    for (zem_symbol_record *s : table)
      if (s != nullptr) out[s->name] = s;
    return out;
  }

  testkit::TempDir dir_;
  std::string library_, user_;
};

TEST_F(ElfVersions, DefinitionsGiveVersionNames) {
  Handle h = elftest::open_elf(library_, &elftest::kElfBig);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->file_flags & ZEM_F_DYNAMIC);
  std::vector<zem_symbol_record *> table;
  auto symbols = dynamic_symbols(h.get(), table);
  ASSERT_TRUE(symbols.count("foo") && symbols.count("bar"));
  const zem_elf_file_data *data = zem_elf_data(h.get());
  // The base definition, which carries the soname, comes before V1 and V2.
  EXPECT_EQ(data->verdef_count, 3u);
  EXPECT_STREQ(data->verdefs[0].name, "libv.so");
  bool hidden = false;
  EXPECT_STREQ(zem_elf_symbol_version_text(h.get(), symbols["bar"], false, &hidden), "V2");
  EXPECT_FALSE(hidden);
  EXPECT_STREQ(zem_elf_symbol_version_text(h.get(), symbols["foo"], false, &hidden), "V1");
  EXPECT_TRUE(hidden);
  // Values in a shared object are relative to their sections.
  const auto *bar = reinterpret_cast<const zem_elf_symbol *>(symbols["bar"]);
  // The raw value is the address stored in the file, and the section's address has been taken off
  // the symbol's own value. The cast relies on the generic record being at the start of the ELF
  // one.
  EXPECT_EQ(bar->symbol.value, bar->raw.st_value - bar->symbol.section->address);
  EXPECT_TRUE(bar->symbol.flags & ZEM_SYM_DYNAMIC);
}

TEST_F(ElfVersions, NeededVersionsAndTheListing) {
  Handle h = elftest::open_elf(user_, &elftest::kElfBig);
  ASSERT_NE(h, nullptr);
  std::vector<zem_symbol_record *> table;
  auto symbols = dynamic_symbols(h.get(), table);
  // Starts as true so that the check for false proves the call wrote it.
  bool hidden = true;
  EXPECT_STREQ(zem_elf_symbol_version_text(h.get(), symbols["bar"], false, &hidden), "V2");
  EXPECT_FALSE(hidden);
  EXPECT_STREQ(zem_elf_symbol_version_text(h.get(), symbols["foo"], false, &hidden), "Base");

  char *text = nullptr;
  size_t length = 0;
  FILE *stream = open_memstream(&text, &length);
  ASSERT_TRUE(zem_elf_print_private_data(h.get(), stream));
  // The stream's buffer and length are only dependable after a flush or close, and the buffer must
  // then be freed by the caller.
  fclose(stream);
  const std::string listing(text, length);
  free(text);
  // The program headers directly follow the 52-byte (0x34) ELF header.
  EXPECT_NE(listing.find("\nProgram Header:\n    PHDR off    0x00000034 vaddr 0x00000034 paddr 0x00000034 align 2**2\n         filesz 0x"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("\nDynamic Section:\n"), std::string::npos);
  EXPECT_NE(listing.find("  NEEDED               libv.so\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("  VERNEEDNUM           0x00000001\n"), std::string::npos);
  EXPECT_NE(listing.find("\nVersion References:\n  required from libv.so:\n    0x"),
            std::string::npos);
  // Flags 0, then version index 2, the first one free after the reserved indices 0 and 1.
  EXPECT_NE(listing.find(" 0x00 02 V2\n"), std::string::npos) << listing;
}

TEST_F(ElfVersions, CorruptVersionSectionsAreRefused) {
  const std::string bytes = testkit::read_file(user_);
  Handle h = elftest::open_elf(user_, &elftest::kElfBig);
  ASSERT_NE(h, nullptr);
  // Copied by value, since the handle is closed before the offset is used.
  const zem_elf_section_header verneed = zem_elf_data(h.get())->verneed_header;
  h.reset();
  // An auxiliary offset that points past the section.
  std::string broken = bytes;
  // The auxiliary offset is the field 8 bytes into a needed-file record. The file is big-endian,
  // so this changes its top byte: 16 would become 0x7f000010, far past the section.
  const size_t aux = static_cast<size_t>(verneed.sh_offset) + 8;
  broken[aux] = 0x7f;
  const std::string path = (dir_ / "broken.so").string();
  testkit::write_file(path, broken);
  Handle b = elftest::open_elf(path, &elftest::kElfBig);
  // Opening still succeeds, as the damaged record is not looked at until the dynamic symbols are
  // read.
  ASSERT_NE(b, nullptr);
  std::vector<zem_symbol_record *> table(zem_elf_dynamic_symbol_table_size(b.get()) / sizeof(void *));
  testing::internal::CaptureStderr();
  EXPECT_EQ(zem_elf_read_dynamic_symbol_table(b.get(), table.data()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(".vok.version_r invalid entry"),
            std::string::npos);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
}

}  // namespace
