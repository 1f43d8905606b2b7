// The COFF link services beside the XCOFF linker: the link-once check, the
// collection of unreferenced sections, the storage-class setter, the
// generic size of the headers and the local-label test.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "xcoff_build.h"
#include "xcoff_fixtures.h"
#include "zem/core/file.h"
#include "zem/core/linker.h"
#include "zem/core/linker_services.h"
#include "zem/xcoff/coffgen-link-services.h"
#include "zem/xcoff/xcofflink.h"

using namespace xcoff_test;

namespace {

// The formats of the messages, whose file and section arguments only the
// linker's own handler expands.
std::vector<std::string> messages;

// Matches the library's error handler type. The argument list is left unread, so an entry equals
// the raw format, with its %s and %B still in place.
void record(const char *format, va_list) { messages.push_back(format); }

// The same collector in the variadic form that the link report callback needs. Both routes append
// to one list, so a test can require that neither of them reported anything.
void record_report(const char *format, ...) { messages.push_back(format); }

// Gives each test an XCOFF output and link parameters tied to it. Handles made by open_output
// belong to the fixture and are closed unwritten, so a test may leave an output half built.
class CoffLinkServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global, so messages from an earlier test would otherwise still be in it.
    messages.clear();
    previous_ = zem_install_error_handler(record);
    output_ = open_output("out", "aixcoff-rs6000");
    report_.on_error_message = record_report;
    params_.callbacks = &report_;
    params_.output = output_;
    // The table is made by the output's own target, so the output has to be open first.
    params_.hash = output_->target->new_link_hash_table(output_);
    ASSERT_NE(params_.hash, nullptr);
  }
  void TearDown() override {
    // Releasing the table takes the output handle, so this comes before the loop that closes it.
    // The previous error handler returns last, which keeps messages raised while closing in the
    // recorder.
    params_.hash->release(output_);
    for (zem_file *h : handles_) zem_close_handle_unwritten(h);
    zem_install_error_handler(previous_);
  }
  zem_file *open_output(const char *name, const char *target) {
    zem_file *h = zem_open_write((dir_ / name).c_str(), target);
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(zem_assign_format(h, ZEM_KIND_OBJECT));
    handles_.push_back(h);
    return h;
  }
  // Destroyed only after TearDown has closed the handles whose files lie in it.
  testkit::TempDir dir_;
  std::vector<zem_file *> handles_;
  zem_file *output_ = nullptr;
  zem_link_report_ops report_{};
  zem_link_params params_{};
  zem_error_handler previous_ = nullptr;
};

TEST_F(CoffLinkServices, LocalLabelsAndHeaderSizes) {
  struct Label {
    const char *name;
    bool local;
  };
  // Only the exact prefix ".L" makes a label local: it is enough by itself, but a missing dot, a
  // lower-case letter or an empty name is not.
  for (const Label &l : {Label{".L12", true}, Label{".L", true}, Label{"L12", false},
                         Label{".l12", false}, Label{"", false}})
    EXPECT_EQ(coff_is_local_label(output_, l.name), l.local) << l.name;

  for (const char *name : {".text", ".data", ".bss"}) zem_add_section(output_, name);
  // A 20-byte file header, a 72-byte auxiliary header and three 40-byte section headers give 212.
  // Without link parameters the auxiliary header is counted; a relocatable link leaves it out,
  // which gives 140.
  EXPECT_EQ(coff_generic_headers_size(output_, nullptr), 20 + 72 + 3 * 40);
  params_.output_kind = ZEM_OUTPUT_RELOCATABLE;
  EXPECT_EQ(coff_generic_headers_size(output_, &params_), 20 + 3 * 40);
}

TEST_F(CoffLinkServices, StorageClassSetter) {
  zem_section_record *text = zem_add_section(output_, ".text");
  text->address = 0x100;
  text->target_index = 1;
  // A symbol without a native entry gets one placed as the writer would.
  zem_symbol_record *made = output_->target->new_symbol(output_);
  made->name = "made";
  made->section = text;
  made->value = 4;
  ASSERT_EQ(coff_native_of(made), nullptr);
  ASSERT_TRUE(coff_set_storage_class(output_, made, C_HIDEXT));
  const coff_native_symbol *native = coff_native_of(made);
  ASSERT_NE(native, nullptr);
  EXPECT_TRUE(native->is_symbol);
  EXPECT_EQ(native->sym.n_sclass, C_HIDEXT);
  EXPECT_EQ(native->sym.n_scnum, 1);
  // The section address 0x100 plus the symbol's value 4. The section number checked above is the
  // section's target_index.
  EXPECT_EQ(native->sym.n_value, 0x104u);
  // An existing entry only changes its class.
  ASSERT_TRUE(coff_set_storage_class(output_, made, C_EXT));
  // The same pointer shows that the entry was changed in place, so its value is not computed a
  // second time.
  EXPECT_EQ(coff_native_of(made), native);
  EXPECT_EQ(native->sym.n_sclass, C_EXT);
  EXPECT_EQ(native->sym.n_value, 0x104u);

  zem_file *elf = open_output("elf", "elf32-powerpc");
  zem_symbol_record *foreign = elf->target->new_symbol(elf);
  // Cleared first, so the check below cannot be met by an error left over from an earlier call.
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_FALSE(coff_set_storage_class(elf, foreign, C_EXT));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
}

TEST_F(CoffLinkServices, LinkOnceCopiesMeetByTheirWholeNames) {
  // The table of link-once sections seen so far is not part of params_. Entries left by another
  // test could make the first copy here look like a duplicate, so it is emptied before and after.
  zem_already_linked_table_teardown();
  zem_file *first = open_output("a", "aixcoff-rs6000");
  zem_file *second = open_output("b", "aixcoff-rs6000");
  auto once = [](zem_file *h, const char *name) {
    // The duplicate form permits a second section of the same name in one file, which the plain
    // and group cases below depend on.
    return zem_add_duplicate_section_with_flags(h, name, ZEM_SEC_LINK_ONCE | ZEM_SEC_HAS_CONTENTS);
  };
  zem_section_record *kept = once(first, ".vok.linkonce.t.foo");
  EXPECT_FALSE(coff_check_already_linked(first, kept, &params_));
  // The data copy shares the key "foo" but not the name: both stay.
  EXPECT_FALSE(coff_check_already_linked(second, once(second, ".vok.linkonce.d.foo"), &params_));
  zem_section_record *copy = once(second, ".vok.linkonce.t.foo");
  // The first section of this name was recorded by the earlier call, so this one is dropped: its
  // output becomes the absolute section and kept_section leads to the survivor.
  EXPECT_TRUE(coff_check_already_linked(second, copy, &params_));
  EXPECT_EQ(copy->kept_section, kept);
  EXPECT_TRUE(zem_is_abs_section(copy->output_section));
  // Sections that are not link-once, and groups, are never checked.
  zem_section_record *plain = zem_add_duplicate_section_with_flags(second, ".vok.linkonce.t.foo", 0);
  EXPECT_FALSE(coff_check_already_linked(second, plain, &params_));
  zem_section_record *group = once(second, ".vok.linkonce.t.foo");
  // Apart from this flag the section is like the copy that was dropped, so the flag alone decides
  // the result.
  group->flags |= ZEM_SEC_GROUP;
  EXPECT_FALSE(coff_check_already_linked(second, group, &params_));
  EXPECT_TRUE(messages.empty());
  zem_already_linked_table_teardown();
}

// .text refers to .data; .ctors is kept by its name and .info is not
// allocated; .unused is reached by nothing and goes, and the symbol it
// defined becomes undefined.
TEST_F(CoffLinkServices, UnreferencedSectionsAreExcluded) {
  using xcoff_build::Section;
  xcoff_build::Object o;
  // Eight bytes of data leave room for the two relocated words of .text, at offsets 0 and 4.
  auto section = [](const char *name, uint32_t flags, std::string relocs = {}) {
    Section s;
    s.name = name;
    s.flags = flags;
    s.data = std::string(8, '\0');
    s.relocs = relocs;
    return s;
  };
  // The relocation at offset 0 names symbol 1, "d", and so keeps .data. The one at offset 4 names
  // symbol 99, beyond the three symbols, and the collection must still succeed.
  o.sections = {section(".text", STYP_TEXT,
                        xcoff_build::reloc(0, 1, 31, R_POS) + xcoff_build::reloc(4, 99, 31, R_POS)),
                section(".data", STYP_DATA), section(".unused", STYP_DATA),
                section(".ctors", STYP_DATA), section(".info", STYP_INFO)};
  o.symbols = xcoff_build::symbol("main", 0, 1, 0, C_EXT, 0) +
              xcoff_build::symbol("d", 0, 2, 0, C_HIDEXT, 0) +
              xcoff_build::symbol("u", 0, 3, 0, C_EXT, 0);
  testkit::write_file(dir_ / "in.o", o.bytes());
  Handle input = open_xcoff(dir_ / "in.o");
  ASSERT_NE(input, nullptr);
  params_.input_files = input.get();
  params_.print_gc_sections = 1;
  // The test does not add the input's symbols to the link, so the entries are made by hand, each
  // with the type and section that the collection works from.
  auto define = [&](const char *name, const char *section) {
    zem_link_hash_entry *h = zem_link_hash_lookup(params_.hash, name, true, true, false);
    h->type = ZEM_LINK_DEFINED;
    h->def_section = zem_find_section(input.get(), section);
    return h;
  };
  zem_link_hash_entry *main_entry = define("main", ".text");
  zem_link_hash_entry *unused_entry = define("u", ".unused");
  // The one root named by symbol: marking goes from "main" to .text and on through its relocation
  // to .data.
  zem_symbol_name_node keep{nullptr, "main"};
  params_.gc_symbol_list = &keep;

  ASSERT_TRUE(coff_collect_garbage_sections(output_, &params_)) << zem_error_text(zem_current_error());
  struct Case {
    const char *name;
    bool excluded;
  };
  for (const Case &c : {Case{".text", false}, Case{".data", false}, Case{".unused", true},
                        Case{".ctors", false}, Case{".info", false}})
    EXPECT_EQ((zem_find_section(input.get(), c.name)->flags & ZEM_SEC_EXCLUDE) != 0, c.excluded)
        << c.name;
  EXPECT_NE(zem_find_section(input.get(), ".text")->flags & ZEM_SEC_KEEP, 0u);
  // Exactly one message: sections that stay are not reported, and the bad symbol index in .text is
  // passed over in silence.
  EXPECT_EQ(messages, std::vector<std::string>{"Removing unused section '%s' in file '%B'"});
  EXPECT_EQ(main_entry->type, ZEM_LINK_DEFINED);
  // The entry no longer counts as defined in the excluded section, and it names the input as the
  // file that leaves it undefined.
  EXPECT_EQ(unused_entry->type, ZEM_LINK_UNDEFINED);
  EXPECT_EQ(unused_entry->undef_owner, input.get());
}

}  // namespace
