// Writing whole ELF files without a link, checked with an independent reader.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "../testkit.h"
#include "elf_write_fixtures.h"
#include "zem/elf-layout.h"
#include "zem/compress.h"
#include "zem/elf-strtab.h"
#include "zem/link_params.h"
#include "zem/symbols.h"

using namespace elfwrite_test;

namespace {

// Builds small ELF outputs in memory handles and checks the result from outside the library. A
// test first declares its sections with their sizes, then installs symbols or sets flags and
// addresses if it needs them, then stores the section contents. finish() completes the file and
// copies its bytes from the handle's memory stream to disk, where the LLVM tools read them, so a
// mistake shared by the library's own writer and reader cannot hide. The layout failure test stops
// before that and looks only at the return value and the message.
zem_symbol_record *new_symbol(zem_file *h, const char *name, zem_section_record *section,
                              uint32_t value, uint32_t flags) {
  zem_symbol_record *s = h->target->new_symbol(h);
  s->name = name;
  s->section = section;
  s->value = value;
  s->flags = flags;
  return s;
}

// The alignment is given as a power of two, so the default 2 means 4 bytes, 3 means 8 and 0 means
// none. The size has to be right here, because contents are written later into a section of this
// size.
zem_section_record *new_section(zem_file *h, const char *name, uint32_t flags, uint32_t size,
                                uint32_t power = 2) {
  zem_section_record *s = zem_add_section_with_flags(h, name, flags);
  s->size = size;
  s->alignment_power = power;
  return s;
}

constexpr uint32_t kCode = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_CODE | ZEM_SEC_READONLY |
                           ZEM_SEC_HAS_CONTENTS;
constexpr uint32_t kData = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
// Without the load and contents flags the section takes address space but no file bytes, which is
// why readelf is expected to show .bss as NOBITS.
constexpr uint32_t kBss = ZEM_SEC_ALLOC;

// Writes the handle and saves the bytes of its memory file.
std::string finish(zem_file *h, const testkit::fs::path &file) {
  // A failed write is recorded but does not stop the helper, so the bytes written so far still
  // reach the disk for inspection. The stream cast holds only for handles that write to memory,
  // such as those from elf_handle().
  EXPECT_TRUE(zem_elf_write_object(h));
  auto *mem = static_cast<zem_memory_buffer *>(h->stream);
  std::string bytes(reinterpret_cast<char *>(mem->data), mem->size);
  testkit::write_file(file, bytes);
  return bytes;
}

// The -W option keeps each section or segment on one line, which the regular expressions in the
// tests rely on.
testkit::CommandResult readelf(const testkit::fs::path &file, const std::string &options) {
  return testkit::run({"llvm-readelf-19", "-W", options, file.string()});
}

}  // namespace

TEST(ElfWriteObject, RelocatableObjectInBothByteOrders) {
  REQUIRE_TOOL("llvm-readelf-19");
  for (const zem_target_record *base : {&zem_elf32_big_target, &zem_elf32_little_target}) {
    SCOPED_TRACE(base->name);
    testkit::TempDir dir;
    TestElfFormat format(*base);
    Handle h = elf_handle(format);
    zem_section_record *text = new_section(h.get(), ".text", kCode, 8);
    zem_section_record *data = new_section(h.get(), ".data", kData, 4);
    new_section(h.get(), ".bss", kBss, 16, 3);
    // The size of 5 counts the terminating zero of "qv 1", which is written along with the text.
    zem_section_record *comment = new_section(h.get(), ".comment", ZEM_SEC_HAS_CONTENTS |
                                                                      ZEM_SEC_READONLY, 5, 0);
    // The global comes before the local on purpose: the writer has to move locals to the front.
    // The count passed below is 4, without the closing null. The finished table has nine entries
    // of 16 bytes, 0x90 in all: the null entry, loc, four section symbols, then glob, ext and
    // weakling.
    zem_symbol_record *syms[] = {
        new_symbol(h.get(), "glob", data, 0, ZEM_SYM_GLOBAL | ZEM_SYM_OBJECT),
        new_symbol(h.get(), "loc", text, 4, ZEM_SYM_LOCAL | ZEM_SYM_FUNCTION),
        new_symbol(h.get(), "ext", &zem_und_section, 0, 0),
        new_symbol(h.get(), "weakling", text, 0, ZEM_SYM_WEAK | ZEM_SYM_GLOBAL),
        nullptr,
    };
    ASSERT_TRUE(zem_install_symbol_table(h.get(), syms, 4));
    const uint8_t code[8] = {0x38, 0x60, 0, 1, 0x4e, 0x80, 0, 0x20};
    ASSERT_TRUE(zem_write_section_contents(h.get(), text, code, 0, 8));
    ASSERT_TRUE(zem_write_section_contents(h.get(), data, "\x11\x22\x33\x44", 0, 4));
    ASSERT_TRUE(zem_write_section_contents(h.get(), comment, "qv 1", 0, 5));
    finish(h.get(), dir / "a.o");

    testkit::CommandResult all = readelf(dir / "a.o", "-a");
    EXPECT_EQ(all.status, 0) << all.err;
    // readelf can warn about a malformed file and still exit with 0, so the error output must be
    // empty too.
    EXPECT_EQ(all.err, "");
    EXPECT_NE(all.out.find("REL (Relocatable file)"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(base == &zem_elf32_big_target ? "big endian" : "little endian"),
              std::string::npos);
    for (const char *name : {".text", ".data", ".bss", ".comment", ".symtab", ".strtab",
                             ".shstrtab"})
      EXPECT_NE(all.out.find(name), std::string::npos) << name;
    // Locals (null, loc, four section symbols) come first: sh_info 6, linked to .strtab.
    EXPECT_TRUE(std::regex_search(all.out, std::regex(R"(\.symtab\s+SYMTAB\s+0+\s+\w+\s+000090\s+10\s+6\s+6\s+4)")))
        << all.out;
    EXPECT_TRUE(std::regex_search(all.out, std::regex(R"(00000004\s+0 FUNC\s+LOCAL\s+DEFAULT\s+1 loc)")));
    EXPECT_TRUE(std::regex_search(all.out, std::regex(R"(0 OBJECT\s+GLOBAL\s+DEFAULT\s+2 glob)")));
    // The symbol was given no flags at all; lying in the undefined section is enough to make it
    // global. In the next check the weak flag wins over the global one set beside it.
    EXPECT_TRUE(std::regex_search(all.out, std::regex(R"(NOTYPE\s+GLOBAL\s+DEFAULT\s+UND ext)")));
    EXPECT_TRUE(std::regex_search(all.out, std::regex(R"(NOTYPE\s+WEAK\s+DEFAULT\s+1 weakling)")));
    EXPECT_TRUE(std::regex_search(all.out, std::regex(R"(\.bss\s+NOBITS)")));

    testkit::CommandResult dump =
        testkit::run({"llvm-objdump-19", "-s", "-j", ".data", "-j", ".text", (dir / "a.o").string()});
    // Section contents are plain bytes that the writer does not swap, so the dump reads the same
    // in both byte orders.
    EXPECT_NE(dump.out.find("11223344"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find(base == &zem_elf32_big_target ? "38600001 4e800020"
                                                          : "38600001 4e800020"),
              std::string::npos);
  }
}

namespace {

// A demand-paged executable: .text just past a page boundary, .data on a
// later page, .bss behind it.
struct Executable {
  // The handle's target points into format, and closing the handle calls through that target.
  // Members are destroyed in reverse order, so format must stay declared before h. The record also
  // points at the hooks beside it, so an Executable must stay where it was built.
  TestElfFormat format;
  Handle h;
  zem_section_record *text, *data, *bss;

  explicit Executable(uint32_t text_address) : h(nullptr) {
    format.hooks.max_page_size = 0x10000;
    h = elf_handle(format);
    h->file_flags |= ZEM_F_EXECUTABLE | ZEM_F_PAGED;
    h->start_address = text_address;
    text = new_section(h.get(), ".text", kCode, 8);
    data = new_section(h.get(), ".data", kData, 4);
    bss = new_section(h.get(), ".bss", kBss, 16);
    place(text, text_address);
    // With 64 KiB pages this is 0x78 into its page. The .bss address below is this one plus the 4
    // bytes of .data, so both fit one segment without a gap.
    place(data, 0x10010078);
    place(bss, 0x1001007c);
  }
  static void place(zem_section_record *s, uint32_t address) {
    s->address = s->load_address = address;
  }
};

}  // namespace

TEST(ElfWriteObject, ExecutableProgramHeadersFromTheAutomaticMap) {
  REQUIRE_TOOL("llvm-readelf-19");
  testkit::TempDir dir;
  // The ELF header takes 0x34 bytes and two program headers 0x20 each, 0x74 together, so .text
  // starts exactly where the headers end.
  Executable x(0x10000074);
  const uint8_t code[8] = {0x38, 0x60, 0, 1, 0x4e, 0x80, 0, 0x20};
  ASSERT_TRUE(zem_write_section_contents(x.h.get(), x.text, code, 0, 8));
  ASSERT_TRUE(zem_write_section_contents(x.h.get(), x.data, "\1\2\3\4", 0, 4));
  finish(x.h.get(), dir / "a.out");
  EXPECT_EQ(x.text->file_position, 0x74);
  // File offset and address must agree modulo the page size. .text ends at 0x7c, past 0x78, so the
  // next offset that fits is 0x10078.
  EXPECT_EQ(x.data->file_position, 0x10078);

  testkit::CommandResult r = readelf(dir / "a.out", "-l");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("EXEC (Executable file)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Entry point 0x10000074"), std::string::npos);
  // The first segment starts at offset 0 and covers the headers as well as .text: 0x74 + 8 = 0x7c.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(LOAD\s+0x000000 0x10000000 0x10000000 0x0007c 0x0007c R E 0x10000)")))
      << r.out;
  // The file size is the 4 bytes of .data; the memory size adds the 16 of .bss, giving 0x14.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(LOAD\s+0x010078 0x10010078 0x10010078 0x00004 0x00014 RW  0x10000)")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(00\s+\.text\s*\n\s*01\s+\.data \.bss)")))
      << r.out;
}

TEST(ElfWriteObject, HeadersThatDoNotFitBelowTheFirstSectionFailTheLayout) {
  // Only 0x40 bytes lie below .text in its page, fewer than the 0x74 that the ELF header and two
  // program headers need.
  Executable x(0x40);
  // A map that insists on the headers in the first segment, as PHDRS may.
  zem_elf_output_data *od = zem_elf_data(x.h.get())->output;
  zem_section_record *first[] = {x.text}, *second[] = {x.data, x.bss};
  // The two numbers select a range of the array, end excluded, and the last argument says whether
  // the segment carries the headers.
  od->segment_map = zem_elf_make_load_segment(x.h.get(), first, 0, 1, true);
  od->segment_map->next = zem_elf_make_load_segment(x.h.get(), second, 0, 2, false);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(zem_elf_lay_out_output_file(x.h.get(), nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Not enough room for program headers, try linking with -N"),
            std::string::npos);
}

TEST(ElfWriteObject, DebugSectionsCompressedOnOutput) {
  REQUIRE_TOOL("llvm-readelf-19");
  REQUIRE_TOOL("llvm-objcopy-19");
  std::string plain(4096, '\0');
  // The five letters repeat and move up by one every 512 bytes, so the data compresses well yet a
  // misplaced block would show. For example, byte 1025 is 'd' + 2, an 'f'.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>("debug"[i % 5] + i / 512);
  for (bool elf_header : {false, true}) {
    SCOPED_TRACE(elf_header ? "ELF compression header" : "ZLIB header");
    testkit::TempDir dir;
    TestElfFormat format;
    Handle h = elf_handle(format);
    h->file_flags |= ZEM_F_COMPRESS | (elf_header ? ZEM_F_COMPRESS_ELF_HEADER : 0);
    zem_section_record *info = new_section(
        h.get(), ".debug_info", ZEM_SEC_DEBUGGING | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY, 4096, 0);
    zem_link_params params{};
    params.output_kind = ZEM_OUTPUT_RELOCATABLE;
    params.compress_debug = 1;
    // Layout runs explicitly here because the compression request comes in the link parameters; it
    // must mark the section before any contents arrive.
    ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), &params));
    EXPECT_TRUE(info->flags & ZEM_SEC_COMPRESS_ON_OUTPUT);
    ASSERT_TRUE(zem_write_section_contents(h.get(), info, plain.data(), 0, 2048));
    // The contents come in two halves, yet must end up as one compressed stream that expands to
    // all 4096 bytes.
    ASSERT_TRUE(zem_write_section_contents(h.get(), info, plain.data() + 2048, 2048, 2048));
    finish(h.get(), dir / "d.o");

    testkit::CommandResult r = readelf(dir / "d.o", "-S");
    EXPECT_EQ(r.err, "");
    if (!elf_header) {
      // The zlib-header form goes under the compressed name.
      EXPECT_NE(r.out.find(".zdebug_info"), std::string::npos) << r.out;
      const zem_elf_section_header &hd = zem_elf_section_data(info)->header;
      // The header is read after finish(), when it gives the place and size of the compressed
      // data. The stream starts after 12 bytes: the "ZLIB" mark and an 8-byte size.
      std::string bytes = testkit::read_file(dir / "d.o").substr(hd.sh_offset, hd.sh_size);
      ASSERT_EQ(bytes.substr(0, 4), "ZLIB");
      std::string back(4096, '\0');
      ASSERT_TRUE(zem_inflate_buffer(reinterpret_cast<const uint8_t *>(bytes.data()) + 12,
                                     bytes.size() - 12, reinterpret_cast<uint8_t *>(back.data()),
                                     back.size()));
      EXPECT_EQ(back, plain);
    } else {
      // In this form the section keeps its name, and the C flag on its line marks it as
      // compressed.
      EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\.debug_info\s+PROGBITS.*C)"))) << r.out;
      testkit::CommandResult d = testkit::run({"llvm-objcopy-19", "--decompress-debug-sections",
                                               (dir / "d.o").string(), (dir / "plain.o").string()});
      ASSERT_EQ(d.status, 0) << d.err;
      // Binary output holds only allocated sections, and debug sections are not allocated, so the
      // flag is forced to get the raw bytes out.
      testkit::CommandResult dump = testkit::run(
          {"llvm-objcopy-19", "-O", "binary", "--only-section=.debug_info",
           "--set-section-flags=.debug_info=alloc", (dir / "plain.o").string(),
           (dir / "info.bin").string()});
      ASSERT_EQ(dump.status, 0) << dump.err;
      EXPECT_EQ(testkit::read_file(dir / "info.bin"), plain);
    }
  }
}
