// Writing whole ELF files without a link, checked with an independent reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "elf_write_fixtures.h"
#include "testkit.h"
#include "zem/core/compress.h"
#include "zem/core/link_params.h"
#include "zem/core/symbols.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-strtab.h"
#include "zem/targets/target_list.h"

using namespace elfwrite_test;

namespace {

// The record comes from the target's own constructor hook, so it has the shape that target
// expects. A flags value of 0 is allowed and is used below for an undefined symbol.
zem_symbol_record *new_symbol(zem_file *h, const char *name, zem_section_record *section,
                              uint32_t value, uint32_t flags) {
  zem_symbol_record *s = h->target->new_symbol(h);
  s->name = name;
  s->section = section;
  s->value = value;
  s->flags = flags;
  return s;
}

// The power is a base-two logarithm: the default 2 asks for 4-byte alignment, 3 for 8 bytes and 0
// for none. Sizes must be set before the file is laid out, since offsets follow from them.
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
// Allocated but with neither load nor contents flag, which is what makes the writer emit the
// section as NOBITS.
constexpr uint32_t kBss = ZEM_SEC_ALLOC;

// Writes the handle and saves the bytes of its memory file.
std::string finish(zem_file *h, const testkit::fs::path &file) {
  // EXPECT is used because an ASSERT can only return from a void function. After a failed write
  // the function still goes on and saves whatever the buffer holds.
  EXPECT_TRUE(zem_elf_write_object(h));
  // The cast holds only for handles whose stream is a memory buffer, so a handle on a real file
  // must not be passed here.
  auto *mem = static_cast<zem_memory_buffer *>(h->stream);
  std::string bytes(reinterpret_cast<char *>(mem->data), mem->size);
  testkit::write_file(file, bytes);
  return bytes;
}

// The reader's output with every run of blanks made one space.
testkit::CommandResult readelf(const testkit::fs::path &file, const std::string &options) {
  // -W keeps each table row on one line, which the substring checks need because they match across
  // several columns.
  testkit::CommandResult r = testkit::run({"llvm-readelf-19", "-W", options, file.string()});
  std::string squeezed;
  // A blank is dropped only when the last kept character is a blank too, so a leading run shrinks
  // to one blank and does not vanish. The expected text " 00 .text" below starts with a blank for
  // that reason.
  for (char c : r.out)
    if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;
  r.out = squeezed;
  return r;
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(ElfWriteObject, RelocatableObjectInBothByteOrders) {
  REQUIRE_TOOL("llvm-readelf-19");
  for (const zem_target_record *base : {&zem_elf32_big_target, &zem_elf32_little_target}) {
    SCOPED_TRACE(base->name);
    testkit::TempDir dir;
    // Declared before the handle, so the handle is destroyed first and the format outlives it.
    TestElfFormat format(*base);
    Handle h = elf_handle(format);
    zem_section_record *text = new_section(h.get(), ".text", kCode, 8);
    zem_section_record *data = new_section(h.get(), ".data", kData, 4);
    new_section(h.get(), ".bss", kBss, 16, 3);
    zem_section_record *comment = new_section(h.get(), ".comment", ZEM_SEC_HAS_CONTENTS |
                                                                      ZEM_SEC_READONLY, 5, 0);
    // The locals and globals are mixed on purpose: "glob" is given first, yet the writer has to
    // put "loc" ahead of it. "ext" has no flags at all, and only its undefined section tells the
    // writer to make it global.
    zem_symbol_record *syms[] = {
        new_symbol(h.get(), "glob", data, 0, ZEM_SYM_GLOBAL | ZEM_SYM_OBJECT),
        new_symbol(h.get(), "loc", text, 4, ZEM_SYM_LOCAL | ZEM_SYM_FUNCTION),
        new_symbol(h.get(), "ext", &zem_und_section, 0, 0),
        new_symbol(h.get(), "weakling", text, 0, ZEM_SYM_WEAK | ZEM_SYM_GLOBAL),
        nullptr,
    };
    // The count is 4 because the closing null pointer is not counted.
    ASSERT_TRUE(zem_install_symbol_table(h.get(), syms, 4));
    const uint8_t code[8] = {0x38, 0x60, 0, 1, 0x4e, 0x80, 0, 0x20};
    ASSERT_TRUE(zem_write_section_contents(h.get(), text, code, 0, 8));
    ASSERT_TRUE(zem_write_section_contents(h.get(), data, "\x11\x22\x33\x44", 0, 4));
    // Five bytes are the four characters and the terminating zero of the literal.
    ASSERT_TRUE(zem_write_section_contents(h.get(), comment, "qv 1", 0, 5));
    finish(h.get(), dir / "a.o");
    // The section header table follows .shstrtab at the next multiple of 4.
    const zem_elf_file_data *d = zem_elf_data(h.get());
    const int64_t names_end = d->section_names_header.sh_offset + d->section_names_header.sh_size;
    // Adding 3 and clearing the two low bits rounds up: an end of 0x155 gives 0x158, while 0x158
    // stays as it is.
    EXPECT_EQ(d->file_header.e_shoff, (names_end + 3) & ~3);

    testkit::CommandResult all = readelf(dir / "a.o", "-a");
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    EXPECT_NE(all.out.find("REL (Relocatable file)"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(base == &zem_elf32_big_target ? "big endian" : "little endian"),
              std::string::npos);
    // Sections are numbered in the order of this list, from .text as 1 to .shstrtab as 7, so the
    // link 6 in the symbol table row checked next means .strtab. The row's offset 0x48 is the
    // 0x34-byte ELF header, 8 bytes of .text, 4 of .data and 5 of .comment, which makes 0x45,
    // rounded up to 4. Its size 0x90 is nine entries of 16 bytes: six locals, then glob, ext and
    // weakling.
    for (const char *name : {".text", ".data", ".bss", ".comment", ".symtab", ".strtab",
                             ".shstrtab"})
      EXPECT_NE(all.out.find(name), std::string::npos) << name;
    // Locals (null, loc, four section symbols) come first: sh_info 6, linked to .strtab.
    EXPECT_TRUE(has(all.out, ".symtab SYMTAB 00000000 000048 000090 10 6 6 4"))
        << all.out;
    EXPECT_TRUE(has(all.out, "00000004 0 FUNC LOCAL DEFAULT 1 loc"));
    EXPECT_TRUE(has(all.out, "0 OBJECT GLOBAL DEFAULT 2 glob"));
    EXPECT_TRUE(has(all.out, "NOTYPE GLOBAL DEFAULT UND ext"));
    // The symbol carries both the weak and the global flag, and weak has to win.
    EXPECT_TRUE(has(all.out, "NOTYPE WEAK DEFAULT 1 weakling"));
    EXPECT_TRUE(has(all.out, ".bss NOBITS"));

    testkit::CommandResult dump =
        testkit::run({"llvm-objdump-19", "-s", "-j", ".data", "-j", ".text", (dir / "a.o").string()});
    // Section contents are plain bytes to the writer and are not swapped, so the expected dump is
    // the same in both byte orders.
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
  // The format comes before the handle so that it is destroyed after it. The handle starts out
  // null and is opened in the constructor body, once the page size has been set in the hooks.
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
    // The remainder 0x78 within a 0x10000 page matters for the file offset, and .bss at 0x1001007c
    // starts right where the 4 bytes of .data end, so both fit one segment.
    place(data, 0x10010078);
    place(bss, 0x1001007c);
  }
  // Equal run and load addresses make the virtual and physical columns of the program headers
  // agree.
  static void place(zem_section_record *s, uint32_t address) {
    s->address = s->load_address = address;
  }
};

}  // namespace

TEST(ElfWriteObject, ExecutableProgramHeadersFromTheAutomaticMap) {
  REQUIRE_TOOL("llvm-readelf-19");
  testkit::TempDir dir;
  // 0x74 is the smallest offset that leaves room for the headers: 0x34 bytes of ELF header plus
  // two program headers of 0x20 bytes each.
  Executable x(0x10000074);
  const uint8_t code[8] = {0x38, 0x60, 0, 1, 0x4e, 0x80, 0, 0x20};
  ASSERT_TRUE(zem_write_section_contents(x.h.get(), x.text, code, 0, 8));
  ASSERT_TRUE(zem_write_section_contents(x.h.get(), x.data, "\1\2\3\4", 0, 4));
  finish(x.h.get(), dir / "a.out");
  EXPECT_EQ(x.text->file_position, 0x74);
  // A paged segment needs its file offset and address to agree modulo the page size. The text ends
  // at 0x7c, already past 0x78, so the next offset with that remainder is 0x10078.
  EXPECT_EQ(x.data->file_position, 0x10078);

  testkit::CommandResult r = readelf(dir / "a.out", "-l");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("EXEC (Executable file)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Entry point 0x10000074"), std::string::npos);
  // The first segment starts at offset 0 and takes in the headers: 0x74 bytes before .text plus 8
  // of code make 0x7c.
  EXPECT_TRUE(has(r.out, "LOAD 0x000000 0x10000000 0x10000000 0x0007c 0x0007c R E 0x10000"))
      << r.out;
  // Only the 4 bytes of .data are in the file. The memory size adds the 16 bytes of .bss, giving
  // 0x14.
  EXPECT_TRUE(has(r.out, "LOAD 0x010078 0x10010078 0x10010078 0x00004 0x00014 RW 0x10000"))
      << r.out;
  EXPECT_TRUE(has(r.out, " 00 .text \n 01 .data .bss"))
      << r.out;
}

TEST(ElfWriteObject, HeadersThatDoNotFitBelowTheFirstSectionFailTheLayout) {
  // Only 0x40 bytes lie below .text, but the ELF header and two program headers take 0x74.
  Executable x(0x40);
  // A map that insists on the headers in the first segment, as PHDRS may.
  zem_elf_output_data *od = zem_elf_data(x.h.get())->output;
  zem_section_record *first[] = {x.text}, *second[] = {x.data, x.bss};
  // The two numbers are the start and end of a range in the section array, the end not included.
  // The last argument asks for the headers to be part of the segment, which is the demand that
  // cannot be met here.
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
  // The five-letter period makes the data compress well, while the step every 512 bytes makes
  // blocks differ, so a misplaced block would show. Byte 513, for example, is 'u' plus 1, which is
  // 'v'. The largest value, 'u' plus 7, still fits a char.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>("debug"[i % 5] + i / 512);
  for (bool elf_header : {false, true}) {
    SCOPED_TRACE(elf_header ? "ELF compression header" : "ZLIB header");
    testkit::TempDir dir;
    TestElfFormat format;
    Handle h = elf_handle(format);
    h->file_flags |= ZEM_F_COMPRESS | (elf_header ? ZEM_F_COMPRESS_ELF_HEADER : 0);
    zem_section_record *info = new_section(
        h.get(), ".debug_info", ZEM_SEC_DEBUGGING | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY, 4096, 0);
    // An empty debug section has nothing to compress and is written as it is.
    new_section(h.get(), ".debug_ranges", ZEM_SEC_DEBUGGING | ZEM_SEC_HAS_CONTENTS, 0, 0);
    zem_link_params params{};
    params.output_kind = ZEM_OUTPUT_RELOCATABLE;
    params.compress_debug = 1;
    // The layout is called directly because it takes the link parameters that ask for compression,
    // and zem_elf_write_object has no argument for them. It has to come before the contents are
    // written, since it marks the section for compression.
    ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), &params));
    EXPECT_TRUE(info->flags & ZEM_SEC_COMPRESS_ON_OUTPUT);
    // Two separate writes must still end up as one compressed stream that gives back all 4096
    // bytes.
    ASSERT_TRUE(zem_write_section_contents(h.get(), info, plain.data(), 0, 2048));
    ASSERT_TRUE(zem_write_section_contents(h.get(), info, plain.data() + 2048, 2048, 2048));
    finish(h.get(), dir / "d.o");

    testkit::CommandResult r = readelf(dir / "d.o", "-S");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(r.out, ".debug_ranges PROGBITS")) << r.out;
    if (!elf_header) {
      // The zlib-header form goes under the compressed name.
      EXPECT_NE(r.out.find(".zdebug_info"), std::string::npos) << r.out;
      const zem_elf_section_header &hd = zem_elf_section_data(info)->header;
      // Offset and size are read from the section header after the write, so they describe the
      // compressed bytes in the file.
      std::string bytes = testkit::read_file(dir / "d.o").substr(hd.sh_offset, hd.sh_size);
      ASSERT_EQ(bytes.substr(0, 4), "ZLIB");
      std::string back(4096, '\0');
      // The stream starts after 12 bytes: the four letters "ZLIB" and an 8-byte uncompressed size.
      ASSERT_TRUE(zem_inflate_buffer(reinterpret_cast<const uint8_t *>(bytes.data()) + 12,
                                     bytes.size() - 12, reinterpret_cast<uint8_t *>(back.data()),
                                     back.size()));
      EXPECT_EQ(back, plain);
    } else {
      // The search is limited to 60 characters from the name, so that a C flag in some later row
      // is not taken for this one.
      EXPECT_TRUE(has(r.out.substr(r.out.find(".debug_info"), 60), " C ")) << r.out;
      testkit::CommandResult d = testkit::run({"llvm-objcopy-19", "--decompress-debug-sections",
                                               (dir / "d.o").string(), (dir / "plain.o").string()});
      ASSERT_EQ(d.status, 0) << d.err;
      // Raw binary output holds only allocated sections, and debug sections are not allocated. The
      // flag is therefore set on the way, or the resulting file would lack the contents to
      // compare.
      testkit::CommandResult dump = testkit::run(
          {"llvm-objcopy-19", "-O", "binary", "--only-section=.debug_info",
           "--set-section-flags=.debug_info=alloc", (dir / "plain.o").string(),
           (dir / "info.bin").string()});
      ASSERT_EQ(dump.status, 0) << dump.err;
      EXPECT_EQ(testkit::read_file(dir / "info.bin"), plain);
    }
  }
}

TEST(ElfWriteObject, ProgramHeadersAskedForByTheScript) {
  REQUIRE_TOOL("llvm-readelf-19");
  testkit::TempDir dir;
  // Three program headers end at 0x34 + 3 * 0x20 = 0x94, so .text moves up to 0x100 to make room.
  Executable x(0x10000100);
  zem_section_record *text[] = {x.text}, *data[] = {x.data, x.bss};
  // ELF wants the PHDR entry ahead of the loadable ones, so it is recorded first. It covers just
  // the table itself, three entries or 0x60 bytes at offset 0x34.
  ASSERT_TRUE(zem_record_phdr(x.h.get(), ZEM_PT_PHDR, true, ZEM_PF_R, false, 0, false, true, 0,
                              nullptr));
  // No flags are given for this segment, so the R E expected below has to be derived from its
  // section. The next record states its flags outright.
  ASSERT_TRUE(zem_record_phdr(x.h.get(), ZEM_PT_LOAD, false, 0, false, 0, true, true, 1, text));
  ASSERT_TRUE(zem_record_phdr(x.h.get(), ZEM_PT_LOAD, true, ZEM_PF_R | ZEM_PF_W, false, 0, false,
                              false, 2, data));
  finish(x.h.get(), dir / "a.out");
  testkit::CommandResult r = readelf(dir / "a.out", "-l");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(has(r.out, "PHDR 0x000034 0x10000034 0x10000034 0x00060 0x00060 R 0x4")) << r.out;
  EXPECT_TRUE(has(r.out, "LOAD 0x000000 0x10000000 0x10000000 0x00108 0x00108 R E 0x10000"))
      << r.out;
  EXPECT_TRUE(has(r.out, "LOAD 0x010078 0x10010078 0x10010078 0x00004 0x00014 RW 0x10000"))
      << r.out;
  // The records are ignored for formats other than ELF.
  Handle plain(zemtest::memory_output());
  EXPECT_TRUE(zem_record_phdr(plain.get(), ZEM_PT_LOAD, false, 0, false, 0, false, false, 0,
                              nullptr));
}

TEST(ElfWriteObject, WrittenExecutableRunsUnderEmulation) {
  REQUIRE_TOOL("qemu-ppc");
  testkit::TempDir dir;
  Executable x(0x10000074);
  // The hook is changed after the handle was opened, and that is early enough because the ELF
  // header is filled in later. The emulator refuses a file made for another machine.
  x.format.hooks.machine_code = 20;  // PowerPC
  ASSERT_TRUE(x.h->target->set_architecture(x.h.get(), ZEM_ARCH_POWERPC, 0));
  // The longer code ends at 0x10000080, still far below .data, so the addresses set by the
  // constructor stay valid.
  x.text->size = 12;
  // li r0,1 (exit); li r3,42; sc
  const uint8_t code[12] = {0x38, 0, 0, 1, 0x38, 0x60, 0, 42, 0x44, 0, 0, 2};
  ASSERT_TRUE(zem_write_section_contents(x.h.get(), x.text, code, 0, sizeof code));
  ASSERT_TRUE(zem_write_section_contents(x.h.get(), x.data, "\1\2\3\4", 0, 4));
  finish(x.h.get(), dir / "prog");
  // The file was written as plain data and needs execute permission before it can be started.
  testkit::fs::permissions(dir / "prog", testkit::fs::perms::owner_all);
  testkit::CommandResult r = testkit::run_ppc(dir / "prog");
  EXPECT_EQ(r.status, 42) << r.err;
}
