// The XCOFF linker's services and front-end operations through the library:
// the first relocation at an address, file-name splitting, fresh entries,
// the final-definition test, loader relocation needs, imports, exports,
// script relocations and symbol sizes.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "../testkit.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/format.h"
#include "zem/xcoff/xcofflink-frontend.h"
#include "zem/xcoff/xcofflink.h"

namespace {

// The callbacks below are plain functions with no object to write to, so they share these globals;
// SetUp resets both before each fixture test.
std::vector<std::string> messages;
int multiple_definitions = 0;

// Keeps the expanded text, so tests can compare whole messages. Anything beyond 511 characters is
// cut off.
void record(const char *format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  messages.push_back(text);
}

// Returning true lets the operation that found the conflict carry on, so a test can look at both
// the count and the state left behind.
bool count_multiple(zem_link_params *, zem_link_hash_entry *, zem_file *, zem_section_record *, uint32_t) {
  ++multiple_definitions;
  return true;
}

TEST(XcoffLinkServices, FirstRelocationAtAnAddress) {
  const xcoff_reloc_entry four[] = {{4, 0, 0, 0}, {8, 0, 0, 0}, {8, 0, 0, 0}, {12, 0, 0, 0}};
  const xcoff_reloc_entry one[] = {{4, 0, 0, 0}};
  struct Case {
    const xcoff_reloc_entry *relocs;
    uint32_t count, address, index;
  };
  // The result is the first index whose address is not below the one asked for. Address 8 gives 1,
  // the first of two equal entries; 9 falls in a gap and gives 3; 13 is past the end and gives the
  // count, 4. A count of 0 gives 0.
  const Case cases[] = {{four, 4, 8, 1}, {four, 4, 9, 3},  {four, 4, 13, 4}, {four, 4, 0, 0},
                        {four, 4, 4, 0}, {four, 4, 12, 3}, {one, 1, 5, 1},   {one, 1, 4, 0},
                        {one, 0, 4, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(xcoff_find_reloc_index(c.relocs, c.count, c.address), c.index)
        << c.count << " entries, address " << c.address;
}

TEST(XcoffLinkServices, FileNamesSplitIntoDirectoryAndFile) {
  testkit::TempDir dir;
  testkit::write_file(dir / "x", "");
  // An empty file will do, because the handle is passed to the splitter without being identified
  // as an object.
  zem_file *h = zem_open_read((dir / "x").c_str(), "aixcoff-rs6000");
  ASSERT_NE(h, nullptr);
  struct Case {
    const char *name, *directory, *file;
  };
  // The slash before the file name is dropped from a/b but kept when it is the whole directory. A
  // name without a slash gives an empty directory string, not null.
  for (const Case &c : {Case{"a/b/c.o", "a/b", "c.o"}, Case{"/c.o", "/", "c.o"}, Case{"c.o", "", "c.o"}}) {
    const char *directory = nullptr, *file = nullptr;
    ASSERT_TRUE(xcoff_split_file_name(h, c.name, &directory, &file));
    EXPECT_STREQ(directory, c.directory) << c.name;
    EXPECT_STREQ(file, c.file) << c.name;
  }
  zem_close_handle(h);
}

// An XCOFF output with its link table and report operations.
class XcoffLinkTable : public ::testing::Test {
 protected:
  // The handler is installed before the output is opened, so messages from the setup itself are
  // recorded too. A failed ASSERT_ here skips the test body, but TearDown still runs.
  void SetUp() override {
    messages.clear();
    multiple_definitions = 0;
    previous_ = zem_install_error_handler(record);
    output_ = zem_open_write((dir_ / "out").c_str(), "aixcoff-rs6000");
    ASSERT_NE(output_, nullptr);
    ASSERT_TRUE(zem_assign_format(output_, ZEM_KIND_OBJECT));
    // The other report operations stay null, so a test that makes the linker call another one must
    // set it first.
    report_.on_multiple_definition = count_multiple;
    params_.callbacks = &report_;
    params_.output = output_;
    // The table comes from the output's own target, which gives it the XCOFF entries that
    // xcoff_symbol_of and xcoff_table expect.
    params_.hash = output_->target->new_link_hash_table(output_);
    ASSERT_NE(params_.hash, nullptr);
  }
  // Either pointer may be null, after a failed SetUp or when a test has already released it. The
  // table goes first because its release takes the output handle.
  void TearDown() override {
    if (params_.hash != nullptr) params_.hash->release(output_);
    if (output_ != nullptr) zem_close_handle_unwritten(output_);
    zem_install_error_handler(previous_);
  }
  // With `create` false this only looks up, so a test can show that an earlier call made the
  // entry.
  xcoff_link_symbol *symbol(const char *name, bool create = true) {
    return xcoff_symbol_of(zem_link_hash_lookup(params_.hash, name, create, true, false));
  }
  testkit::TempDir dir_;
  zem_file *output_ = nullptr;
  zem_link_report_ops report_{};
  zem_link_params params_{};
  zem_error_handler previous_ = nullptr;
};

TEST_F(XcoffLinkTable, FreshEntriesAndFinalDefinitions) {
  xcoff_link_symbol *h = symbol("fresh");
  // Unset indexes are -1, since 0 would be a valid index.
  EXPECT_EQ(h->output_index, -1);
  EXPECT_EQ(h->toc_offset, -1);
  EXPECT_EQ(h->loader_index, -1);
  EXPECT_EQ(h->flags, 0u);
  EXPECT_EQ(h->storage_class, XMC_UA);
  h->root.type = ZEM_LINK_DEFINED;
  h->root.def_section = &zem_abs_section;
  // The entry's own section is passed, yet an absolute definition does not count as final; the
  // same call on an undefined entry does.
  EXPECT_FALSE(xcoff_final_definition_p(output_, h, &zem_abs_section));
  h->root.type = ZEM_LINK_UNDEFINED;
  EXPECT_TRUE(xcoff_final_definition_p(output_, h, &zem_abs_section));
}

TEST_F(XcoffLinkTable, LoaderRelocationNeeds) {
  auto *table = xcoff_table(&params_);
  // An empty section is enough here: the checks depend on whether the table has a loader section,
  // as the last one shows by taking it away.
  zem_section_record loader{};
  table->loader_section = &loader;
  xcoff_link_symbol *absolute = symbol("abs");
  absolute->root.type = ZEM_LINK_DEFINED;
  absolute->root.def_section = &zem_abs_section;
  xcoff_link_symbol *undefined = symbol("und");
  undefined->root.type = ZEM_LINK_UNDEFINED;
  struct Case {
    uint8_t type;
    xcoff_link_symbol *h;
    bool needed;
  };
  // The absolute symbol needs no loader relocation with either R_POS or R_RBR, while the undefined
  // one needs it for R_RBR and R_NEG but not for R_TOC.
  const Case cases[] = {{R_POS, nullptr, true},  {R_POS, absolute, false}, {R_TOC, undefined, false},
                        {R_RBR, undefined, true}, {R_RBR, absolute, false}, {R_NEG, undefined, true}};
  for (const Case &c : cases)
    EXPECT_EQ(xcoff_needs_loader_reloc(table, xcoff_reloc_entry{0, 0, c.type, 31}, c.h), c.needed)
        << int(c.type);
  // The flag is set after the loop because the R_RBR case there expects the undefined symbol to
  // need a relocation.
  undefined->flags |= XCOFF_CALLED;
  EXPECT_FALSE(xcoff_needs_loader_reloc(table, xcoff_reloc_entry{0, 0, R_RBR, 25}, undefined));
  table->loader_section = nullptr;
  EXPECT_FALSE(xcoff_needs_loader_reloc(table, xcoff_reloc_entry{0, 0, R_POS, 31}, nullptr));
}

TEST_F(XcoffLinkTable, ImportsExportsAndScriptRelocations) {
  // Importing an undefined `.f` without a value imports its descriptor f.
  xcoff_link_symbol *code = symbol(".f");
  code->root.type = ZEM_LINK_UNDEFINED;
  ASSERT_TRUE(xcoff_import_symbol(output_, &params_, &code->root, kXcoffNoValue, "/lib", "libf.a",
                                  "f.o", 0));
  // The lookup does not create, so finding `f` shows that the import made it.
  xcoff_link_symbol *descriptor = symbol("f", false);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->root.type, ZEM_LINK_UNDEFINED);
  EXPECT_EQ(descriptor->partner, code);
  EXPECT_EQ(code->partner, descriptor);
  EXPECT_NE(descriptor->flags & (XCOFF_IMPORT | XCOFF_DESCRIPTOR), 0u);
  EXPECT_EQ(descriptor->loader_index, 1);
  EXPECT_EQ(code->flags & XCOFF_IMPORT, 0u);

  // An import at an address is an absolute XMC_XO definition; another
  // address is a multiple definition; the same file keeps its number.
  xcoff_link_symbol *fixed = symbol("fixed");
  ASSERT_TRUE(xcoff_import_symbol(output_, &params_, &fixed->root, 0x2000, "/lib", "libf.a", "f.o",
                                  XCOFF_SYSCALL32 | XCOFF_SYSCALL64));
  EXPECT_EQ(fixed->root.type, ZEM_LINK_DEFINED);
  EXPECT_TRUE(zem_is_abs_section(fixed->root.def_section));
  EXPECT_EQ(fixed->root.def_value, 0x2000u);
  EXPECT_EQ(fixed->storage_class, XMC_XO);
  // Path, file and member are the same as in the import of `.f`, so the number is 1 again; the
  // import from "other" below gets 2.
  EXPECT_EQ(fixed->loader_index, 1);
  EXPECT_EQ(fixed->flags & (XCOFF_SYSCALL32 | XCOFF_SYSCALL64), XCOFF_SYSCALL32 | XCOFF_SYSCALL64);
  EXPECT_EQ(multiple_definitions, 0);
  // The callback returns true, so the conflicting import still succeeds and moves the symbol to
  // the new import file.
  ASSERT_TRUE(xcoff_import_symbol(output_, &params_, &fixed->root, 0x3000, "", "other", "", 0));
  EXPECT_EQ(multiple_definitions, 1);
  EXPECT_EQ(fixed->loader_index, 2);

  // A script relocation against a missing name fails with its message.
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_FALSE(xcoff_count_script_reloc(output_, &params_, "nowhere"));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_SYMBOLS);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "nowhere: no such symbol");

  // Exporting marks; a recorded size is kept.
  xcoff_link_symbol *exported = symbol("exported");
  exported->root.type = ZEM_LINK_UNDEFINED;
  exported->flags |= XCOFF_DEF_REGULAR;
  ASSERT_TRUE(xcoff_export_symbol(output_, &params_, &exported->root));
  EXPECT_EQ(exported->flags & (XCOFF_EXPORT | XCOFF_MARK), XCOFF_EXPORT | XCOFF_MARK);
  ASSERT_TRUE(xcoff_record_symbol_size(output_, &params_, &exported->root, 48));
  // The flag only says that a size exists; the value, 48, is kept in the table's own record.
  EXPECT_NE(exported->flags & XCOFF_HAS_SIZE, 0u);
  ASSERT_NE(xcoff_table(&params_)->sizes, nullptr);
  EXPECT_EQ(xcoff_table(&params_)->sizes->size, 48u);
  // This takes a name, not an entry: "assigned" has not been looked up before, and the call itself
  // creates it.
  ASSERT_TRUE(xcoff_record_assignment(output_, &params_, "assigned"));
  EXPECT_NE(symbol("assigned", false)->flags & XCOFF_DEF_REGULAR, 0u);
}

TEST_F(XcoffLinkTable, RuntimeInitialisationObjectReadsBackAsAnInput) {
  // This handle is modelled on output_ instead of being opened from a path. The generator fills
  // it, and the same handle is then identified and read as an input.
  zem_file *h = zem_create_handle("rtinit.o", output_);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(xcoff_generate_rtinit(h, "init_fn", "fini_fn", false)) << zem_error_text(zem_current_error());
  ASSERT_TRUE(zem_identify_format(h, ZEM_KIND_OBJECT));
  zem_symbol_record **symbols = nullptr;
  const int64_t size = h->target->symbol_table_size(h);
  ASSERT_GT(size, 0);
  // The size is in bytes for the pointer array, which belongs to the caller. The names are copied
  // out before the array is freed and the handle closed.
  symbols = static_cast<zem_symbol_record **>(malloc(static_cast<size_t>(size)));
  const int64_t count = h->target->read_symbol_table(h, symbols);
  std::vector<std::string> names;
  for (int64_t i = 0; i < count; ++i) names.push_back(symbols[i]->name);
  free(symbols);
  EXPECT_EQ(names, (std::vector<std::string>{".data", "__rtinit", "init_fn", "fini_fn"}));
  zem_close_handle(h);
}

TEST_F(XcoffLinkTable, InitialisationNamesNeedRtinit) {
  zem_section_record loader{};
  xcoff_table(&params_)->loader_section = &loader;
  params_.init_function = "init_fn";
  zem_section_record *special[6];
  // An initialisation function is named, but the table has no __rtinit entry, so sizing fails with
  // a message.
  EXPECT_FALSE(xcoff_size_dynamic_sections(output_, &params_, "", nullptr, 0, 0, 0, false, 0, false,
                                           0, special, false));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "error: undefined symbol __rtinit");
  // With the symbol it becomes the first loader symbol, defined and marked.
  xcoff_link_symbol *rtinit = symbol("__rtinit");
  // An undefined entry is enough for the second call on the same table to succeed; sizing then
  // supplies the definition itself.
  rtinit->root.type = ZEM_LINK_UNDEFINED;
  EXPECT_TRUE(xcoff_size_dynamic_sections(output_, &params_, "", nullptr, 0, 0, 0, false, 0, false,
                                          0, special, false));
  // Loader symbol indexes 0 to 2 stand for .text, .data and .bss, so the first real symbol is
  // number 3.
  EXPECT_EQ(rtinit->loader_index, 3);
  EXPECT_EQ(rtinit->root.type, ZEM_LINK_DEFINED);
  EXPECT_TRUE(zem_is_abs_section(rtinit->root.def_section));
  EXPECT_EQ(rtinit->flags & (XCOFF_RTINIT | XCOFF_MARK | XCOFF_DEF_REGULAR),
            XCOFF_RTINIT | XCOFF_MARK | XCOFF_DEF_REGULAR);
  ASSERT_NE(rtinit->loader_symbol, nullptr);
  EXPECT_EQ(rtinit->loader_symbol->l_scnum, 2);
  EXPECT_EQ(rtinit->loader_symbol->l_smclas, XMC_RW);
  // The section is a local of this test, while the table lives until TearDown, so the pointer is
  // cleared before it goes stale.
  xcoff_table(&params_)->loader_section = nullptr;
}

// With a file alignment, the final link puts a ".pad" section in front of
// the first loaded section with contents and then in front of every other
// one, sized so that the section after it starts on the alignment.
TEST_F(XcoffLinkTable, FileAlignmentPadsEveryOtherLoadedSection) {
  struct Out {
    const char *name;
    uint32_t flags, size;
  };
  // .bss below has neither contents nor the load flag, so it gets no padding and does not count
  // when every other section is chosen.
  const uint32_t loaded = ZEM_SEC_HAS_CONTENTS | ZEM_SEC_ALLOC | ZEM_SEC_LOAD;
  for (const Out &o : {Out{".text", loaded | ZEM_SEC_CODE, 0x30}, Out{".data", loaded | ZEM_SEC_DATA, 0x10},
                       Out{".bss", ZEM_SEC_ALLOC, 8}, Out{".other", loaded | ZEM_SEC_DATA, 4}})
    zem_add_section_with_flags(output_, o.name, o.flags)->size = o.size;
  ASSERT_TRUE(output_->target->set_architecture(output_, ZEM_ARCH_POWERPC, ZEM_MACH_PPC_COMMON));
  xcoff_table(&params_)->file_align = 0x1000;
  ASSERT_TRUE(output_->target->run_final_link(output_, &params_)) << zem_error_text(zem_current_error());
  int32_t number = 0;
  // Padding sections are inserted between existing ones, so the numbers must still run from 1
  // without gaps in list order. Four sections and two paddings make six.
  for (zem_section_record *s = output_->first_section; s != nullptr; s = s->next)
    EXPECT_EQ(s->target_index, ++number) << s->name;
  EXPECT_EQ(output_->section_count, 6u);

  // The file must be closed before its bytes can be read. Both pointers are then nulled so that
  // TearDown does not release them a second time.
  params_.hash->release(output_);
  params_.hash = nullptr;
  ASSERT_TRUE(zem_close_handle(output_));
  output_ = nullptr;
  // The headers of the executable (20, 72 and 6 x 40 bytes) end at 0x14c;
  // the paddings bring .text to 0x1000 and .other to 0x2000.
  struct Header {
    const char *name;
    uint32_t size, offset, type;
  };
  // The first padding is 0x1000 - 0x14c = 0xeb4 bytes. .data follows .text directly at 0x1030 and
  // ends at 0x1040, so the second is 0x2000 - 0x1040 = 0xfc0. .bss has no contents and so position
  // 0; .other was made with 4 bytes, but its header says 8.
  const Header headers[] = {{".pad", 0xeb4, 0x14c, STYP_PAD},   {".text", 0x30, 0x1000, STYP_TEXT},
                            {".data", 0x10, 0x1030, STYP_DATA}, {".bss", 8, 0, STYP_BSS},
                            {".pad", 0xfc0, 0x1040, STYP_PAD},  {".other", 8, 0x2000, STYP_DATA}};
  const std::string bytes = testkit::read_file(dir_ / "out");
  // Fatal, because the loop below reads headers through raw pointers and needs the file to be long
  // enough.
  ASSERT_GE(bytes.size(), 0x2004u);
  EXPECT_EQ(zem_get_be16(bytes.data() + 2), std::size(headers));
  for (size_t i = 0; i < std::size(headers); ++i) {
    const Header &h = headers[i];
    SCOPED_TRACE(h.name);
    // Section headers start after the 20-byte file header and the 72-byte auxiliary header. Within
    // each, the size is at +16, the file position at +20 and the type at +36.
    const char *header = bytes.data() + 92 + 40 * i;
    EXPECT_EQ(std::string(header, strnlen(header, 8)), h.name);
    EXPECT_EQ(zem_get_be32(header + 16), h.size);
    EXPECT_EQ(zem_get_be32(header + 20), h.offset);
    EXPECT_EQ(zem_get_be32(header + 36), h.type);
  }
}

}  // namespace
