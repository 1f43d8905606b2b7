// Strings come from string tables only: a symbol table that names a group
// section as its string table is refused even though the group's cells are
// already held in memory (they are no NUL-terminated text).
#include "elf_fixtures.h"

namespace {

using elftest::Handle;

TEST(ElfStringSources, GroupSectionIsNoStringTable) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "g.cc", R"(
template <typename T> T twice(T x) { return x + x; }
int use(int a) { return twice(a); }
)");
  const auto object = testkit::compile(dir / "g.cc", "powerpc-linux-gnu", {"-O0"});
  std::string bytes = testkit::read_file(object);
  uint32_t group = 0, symtab = 0;
  {
    Handle h = elftest::open_elf(object.string(), &elftest::kElfBig);
    ASSERT_NE(h, nullptr);
    const zem_elf_file_data *data = zem_elf_data(h.get());
    for (uint32_t i = 1; i < data->section_count; ++i)
      if (data->section_headers[i]->sh_type == 17) group = i;
    symtab = data->symtab_index;
    ASSERT_NE(group, 0u);
    ASSERT_NE(symtab, 0u);
    // The group's cells are in memory once the file is read.
    ASSERT_NE(data->section_headers[group]->contents, nullptr);
    const size_t link_at = data->file_header.e_shoff + size_t{symtab} * 40 + 24;
    for (int i = 0; i < 4; ++i) bytes.at(link_at + i) = static_cast<char>(group >> (24 - 8 * i));
  }
  const std::string path = (dir / "bad.o").string();
  testkit::write_file(path, bytes);
  Handle h = elftest::open_elf(path, &elftest::kElfBig);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(zem_elf_data(h.get())->section_headers[group]->contents, nullptr);
  testing::internal::CaptureStderr();
  // Offset 1 lies inside the 8 bytes of cells.
  EXPECT_EQ(zem_elf_string_or_empty(h.get(), group, 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "attempt to load strings from a non-string section (number " +
                std::to_string(group) + ")"),
            std::string::npos);
}

}  // namespace
