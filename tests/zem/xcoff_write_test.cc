// Writing XCOFF objects: a clang-19 object copied through the library keeps
// its sections, symbols, csects, relocations and code as llvm-readobj-19 and
// llvm-objdump-19 see them, and a second copy is byte-identical to the first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "xcoff_build.h"
#include "xcoff_fixtures.h"
#include "zem/compress.h"

using namespace xcoff_test;

namespace {

// Copies every section, symbol and relocation of `from` into a new object.
void copy_object(const fs::path &from, const fs::path &to) {
  // The input stays open until this function returns, after the output is closed. The output is
  // given pointers to the input's symbols and relocations, so the input must not be closed
  // earlier.
  Handle in = open_xcoff(from);
  ASSERT_NE(in, nullptr);
  zem_file *out = zem_open_write(to.c_str(), "aixcoff-rs6000");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(zem_assign_format(out, ZEM_KIND_OBJECT));
  ASSERT_TRUE(out->target->set_architecture(out, zem_architecture_of(in.get()),
                                            zem_machine_of(in.get())));
  // The first pass creates each output section before symbols and relocations are handed over. It
  // records where each input section goes in output_section and output_offset, and the later
  // passes find their target through that link.
  for (zem_section_record *s = in->first_section; s != nullptr; s = s->next) {
    zem_section_record *o = zem_add_section_with_flags(out, s->name, s->flags);
    ASSERT_NE(o, nullptr) << s->name;
    o->size = s->size;
    o->address = s->address;
    o->load_address = s->load_address;
    o->alignment_power = 0;  // keep every size as it was
    s->output_section = o;
    s->output_offset = 0;
  }
  std::vector<zem_symbol_record *> symbols = symbols_of(in.get());
  // The list comes from the output's own pool, so it lasts as long as the output does. One extra
  // slot holds the null that ends it.
  auto **list = static_cast<zem_symbol_record **>(
      zem_pool_alloc_array(out, symbols.size() + 1, sizeof(void *)));
  std::copy(symbols.begin(), symbols.end(), list);
  list[symbols.size()] = nullptr;
  // The vector needs the same null ending because it is passed to the relocation reader below. The
  // count leaves it out: 3 symbols make a vector of 4 and a count of 3.
  symbols.push_back(nullptr);
  ASSERT_TRUE(zem_install_symbol_table(out, list, static_cast<uint32_t>(symbols.size() - 1)));
  for (zem_section_record *s = in->first_section; s != nullptr; s = s->next) {
    auto **relocs = static_cast<zem_reloc_record **>(
        zem_pool_alloc_array(out, s->reloc_count + 1, sizeof(void *)));
    const int64_t count = in->target->read_section_relocs(in.get(), s, relocs, symbols.data());
    // A negative count means the read failed, and it would turn into a huge number in the unsigned
    // cast on the next line.
    ASSERT_GE(count, 0);
    zem_set_section_relocs(out, s->output_section, relocs, static_cast<uint32_t>(count));
  }
  // Contents are written last, when the size and relocation count of each section are already set.
  // Empty sections and those without stored bytes have nothing to copy.
  for (zem_section_record *s = in->first_section; s != nullptr; s = s->next) {
    if (!(s->flags & ZEM_SEC_HAS_CONTENTS) || s->size == 0) continue;
    // Starting from null makes the library allocate the buffer, which then belongs to this loop
    // and is freed after the write.
    uint8_t *buffer = nullptr;
    ASSERT_TRUE(zem_get_full_section_contents(in.get(), s, &buffer)) << s->name;
    ASSERT_TRUE(zem_write_section_contents(out, s->output_section, buffer, 0, s->size));
    free(buffer);
  }
  // Closing is part of writing the object, so an output error can first appear here and the result
  // has to be checked.
  ASSERT_TRUE(zem_close_handle(out)) << zem_error_text(zem_current_error());
}

// What the tools show, without what a copy may place differently (file
// offsets, header flags, the tool's file name line).
std::string tool_view(const fs::path &file) {
  std::string text;
  // The first command shows headers, symbols and relocations, the second the disassembly and raw
  // bytes. Together they cover both the structure and the contents of a copy.
  for (const std::vector<std::string> &argv :
       {std::vector<std::string>{"llvm-readobj-19", "--section-headers", "--symbols",
                                 "--relocations"},
        std::vector<std::string>{"llvm-objdump-19", "-d", "-r", "-s"}}) {
    std::vector<std::string> full = argv;
    full.push_back(file.string());
    testkit::CommandResult r = testkit::run(full);
    EXPECT_EQ(r.status, 0) << r.err;
    // A tool can warn and still exit with 0, so its error output has to be empty too.
    EXPECT_EQ(r.err, "");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("File:") != std::string::npos || line.find("file format") != std::string::npos ||
          line.find("RawDataOffset") != std::string::npos ||
          line.find("RelocationPointer") != std::string::npos ||
          line.find("LineNumberPointer") != std::string::npos)
        continue;
      text += line + "\n";
    }
  }
  return text;
}

}  // namespace

// Two comparisons are needed. The first copy may be laid out differently from the compiler's
// object, so those two are compared through the tools. Both copies come from the library's writer,
// so they must match byte for byte.
TEST(XcoffWrite, CopiedObjectsKeepTheirContentsAndAreByteStable) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readobj-19");
  REQUIRE_TOOL("llvm-objdump-19");
  testkit::TempDir dir;
  for (const std::vector<std::string> &flags :
       {std::vector<std::string>{}, std::vector<std::string>{"-ffunction-sections", "-fdata-sections"},
        std::vector<std::string>{"-g"}}) {
    SCOPED_TRACE(flags.empty() ? "plain" : flags[0]);
    const fs::path object = compile_aix(dir, "t", flags);
    copy_object(object, dir / "copy1.o");
    // The second copy reads the first one, which also proves that the library can open what it
    // wrote.
    copy_object(dir / "copy1.o", dir / "copy2.o");
    EXPECT_EQ(tool_view(dir / "copy1.o"), tool_view(object));
    EXPECT_EQ(testkit::read_file(dir / "copy2.o"), testkit::read_file(dir / "copy1.o"));
  }
}

TEST(XcoffWrite, DebugClassNamesLiveInTheDebugSection) {
  testkit::TempDir dir;
  namespace xb = xcoff_build;
  xb::Object o;
  xb::Section text, debug;
  text.name = ".text";
  text.data = "abcd";
  debug.name = ".debug";
  debug.flags = STYP_DEBUG;
  // The first two bytes hold 0x000d, or 13: the 12 characters of the name and its ending zero. The
  // length of 15 is given outright because the literal contains zero bytes, and a plain conversion
  // would stop at the first.
  debug.data = std::string("\0\x0dlong_gsym_nm\0", 15);
  o.sections = {text, debug};
  // The second symbol has an empty name and a last argument of 2, the offset in .debug just past
  // the length bytes, where its name starts. The short name "gs" is stored in its own entry.
  o.symbols = xb::symbol(".file", 0, -2, 0, C_FILE, 1) + xb::file_aux("a_source_file_name.c") +
              xb::symbol("", 0x10, -2, 0, 128, 0, 2) + xb::symbol("gs", 0x14, -2, 0, 128, 0);
  testkit::write_file(dir / "d.o", o.bytes());
  {
    // The inner scope closes this handle before the file is opened again for copying.
    Handle in = open_xcoff(dir / "d.o");
    ASSERT_NE(in, nullptr);
    std::vector<zem_symbol_record *> symbols = symbols_of(in.get());
    // The table has four raw entries, but the auxiliary entry of .file is not a symbol of its own.
    ASSERT_EQ(symbols.size(), 3u);
    EXPECT_STREQ(symbols[0]->name, "a_source_file_");  // the first 14 characters
    EXPECT_STREQ(symbols[1]->name, "long_gsym_nm");
    EXPECT_TRUE(symbols[1]->flags & ZEM_SYM_DEBUGGING);
    EXPECT_STREQ(symbols[2]->name, "gs");
  }
  copy_object(dir / "d.o", dir / "copy.o");
  Handle back = open_xcoff(dir / "copy.o");
  ASSERT_NE(back, nullptr);
  std::vector<zem_symbol_record *> symbols = symbols_of(back.get());
  ASSERT_EQ(symbols.size(), 3u);
  EXPECT_STREQ(symbols[1]->name, "long_gsym_nm");
  // Section number and value must come through unchanged, although the writer has to place the
  // name in .debug again.
  EXPECT_EQ(coff_native_of(symbols[1])->sym.n_scnum, -2);
  EXPECT_EQ(coff_native_of(symbols[1])->sym.n_value, 0x10u);
  const zem_section_record *copied_debug = zem_find_section(back.get(), ".debug");
  ASSERT_NE(copied_debug, nullptr);
  // Still 15 bytes, 2 + 12 + 1, so the copy holds the name once: neither the old contents nor a
  // second copy of it has been added.
  EXPECT_EQ(copied_debug->size, 15u);
}
