// Section garbage collection over compiled inputs: roots, reachability
// through relocations and FDEs, __start_/__stop_ references, groups,
// debugging sections, the sweep's report and the hiding of symbols; and the
// INPUT_SECTION_FLAGS test.
#include <cstring>
#include <deque>

#include "elflink_fixtures.h"
#include "qv/script/qvlang.h"
#include "zem/elflink/elflink-sections.h"

namespace elflinktest {
namespace {

// The generic big-endian ELF records with garbage collection switched on.
const zem_target_record *gc_target() {
  // The hooks are copied before the bit is set, so kLinkBig stays without collection support,
  // which WithoutSupportNothingIsRemoved relies on.
  static const zem_elf_target_hooks hooks = [] {
    zem_elf_target_hooks h = *static_cast<const zem_elf_target_hooks *>(kLinkBig.backend_data);
    h.property_bits |= ZEM_ELF_PROP_GC;
    return h;
  }();
  // The record stores the address of hooks, so hooks must be initialised first and outlive it.
  // Both are function statics, so the returned pointer stays valid and is the same at each call.
  static const zem_target_record record = [] {
    zem_target_record r = kLinkBig;
    r.backend_data = &hooks;
    return r;
  }();
  return &record;
}

// Fixture for collection tests: a test adds inputs in link order, names its roots with
// keep_symbol, runs the collector on params, and then reads the outcome from the flags left on the
// input sections.
class ElfGcTest : public ElfLinkTest {
 protected:
  void SetUp() override {
    ElfLinkTest::SetUp();
    // Set after the base SetUp, which has to provide params.output first.
    params.output->target = gc_target();
    params.gc_sections = 1;
    tail_ = &params.input_files;
  }
  void TearDown() override {
    // The list head is cleared before the handles let go of the files, so params does not keep
    // pointing at released inputs while the base class tears down.
    params.input_files = nullptr;
    for (auto &h : handles_) h.reset();
    ElfLinkTest::TearDown();
  }
  // Compiles, opens with the collecting records, adds the symbols and puts
  // the input on the link's input list.
  zem_file *input(const std::string &source) {
    // The count of handles so far numbers the sources in0.s, in1.s and so on, which keeps several
    // inputs of one test apart in the same directory.
    const auto path = dir_ / ("in" + std::to_string(handles_.size()) + ".s");
    testkit::write_file(path, source);
    const auto object = testkit::compile(path, "powerpc-unknown-eabi", {});
    handles_.push_back(elftest::open_elf(object.string(), gc_target()));
    zem_file *f = handles_.back().get();
    EXPECT_NE(f, nullptr);
    // A fatal gtest assertion cannot be used in a function that returns a value, so the failure is
    // recorded above and null is handed to the caller.
    if (f == nullptr) return nullptr;
    EXPECT_TRUE(zem_elf_add_file_symbols(f, &params));
    *tail_ = f;
    // While a file is on the input list, this field serves as its next pointer. The cast lets
    // tail_ address that slot as it first addressed the list head, so appending needs no walk.
    tail_ = reinterpret_cast<zem_file **>(&f->link_next_or_table);
    return f;
  }
  // Puts the name at the front of the root list. The nodes point at one another, and a deque's
  // push_back leaves existing elements in place, whereas a growing vector would move them and
  // break the links.
  void keep_symbol(const char *name) {
    names_.push_back({params.gc_symbol_list, name});
    params.gc_symbol_list = &names_.back();
  }
  static zem_section_record *section(zem_file *f, const char *name) {
    for (zem_section_record *s = f->first_section; s != nullptr; s = s->next)
      if (strcmp(s->name, name) == 0) return s;
    return nullptr;
  }
  // A section counts as removed when the sweep has set ZEM_SEC_EXCLUDE; its record stays on the
  // file's list. A misspelt name fails the test, as otherwise it would pass for a kept section.
  static bool removed(zem_file *f, const char *name) {
    zem_section_record *s = section(f, name);
    EXPECT_NE(s, nullptr) << name;
    return s != nullptr && (s->flags & ZEM_SEC_EXCLUDE) != 0;
  }
  void expect_removed(zem_file *f, std::initializer_list<const char *> gone,
                      std::initializer_list<const char *> kept) {
    for (const char *name : gone) EXPECT_TRUE(removed(f, name)) << name << " should go";
    for (const char *name : kept) EXPECT_FALSE(removed(f, name)) << name << " should stay";
  }

 private:
  std::vector<elftest::Handle> handles_;
  std::deque<zem_symbol_name_node> names_;
  // The slot the next input is stored in: the list head at first, then the link field of the last
  // input.
  zem_file **tail_ = nullptr;
};

// From _start the calls lead to used and on to helper, and __start_tbl refers to tbl. helper2 has
// a caller, but that caller is itself unreachable, so a mere reference must not save it. The two
// notes differ in that one belongs to a group.
constexpr const char *kMain = R"(
  .section .text.start,"ax",@progbits
  .globl _start
_start:
  bl used
  lis 3, __start_tbl@ha
  blr
  .section .text.used,"ax",@progbits
  .globl used
used:
  bl helper
  blr
  .section .text.helper,"ax",@progbits
helper:
  blr
  .section .text.unused,"ax",@progbits
  .globl unused
unused:
  bl helper2
  blr
  .section .text.helper2,"ax",@progbits
helper2:
  blr
  .section tbl,"aw",@progbits
  .long 1
  .section .note.root,"a",@note
  .long 0
  .section .note.grouped,"aG",@note,grp,comdat
  .long 0
  .section .debug_str,"MS",@progbits,1
  .asciz "x"
  .section .comment,"MS",@progbits,1
  .asciz "c"
)";

TEST_F(ElfGcTest, KeepsWhatTheRootsReachAndRemovesTheRest) {
  zem_file *main = input(kMain);
  zem_file *other = input(
      "  .section tbl,\"aw\",@progbits\n  .long 2\n"
      "  .section .text.other,\"ax\",@progbits\n  .globl other\nother:\n  blr\n");
  // This input has a .debug_str like the first one's, but no reachable code to go with it.
  zem_file *unreached = input(
      "  .section .text.alone,\"ax\",@progbits\n  blr\n"
      "  .section .debug_str,\"MS\",@progbits,1\n  .asciz \"y\"\n");
  ASSERT_NE(unreached, nullptr);
  keep_symbol("_start");
  params.print_gc_sections = 1;
  ASSERT_TRUE(zem_elf_collect_garbage(params.output, &params));

  // .note.root stays although nothing refers to it, while the grouped note goes. The debugging and
  // comment sections stay because other sections of this input do.
  expect_removed(main, {".text.unused", ".text.helper2", ".note.grouped"},
                 {".text.start", ".text.used", ".text.helper", "tbl", ".note.root", ".debug_str",
                  ".comment"});
  // A __start_ reference keeps the section of that name in every input.
  expect_removed(other, {".text.other"}, {"tbl"});
  // An input none of whose sections is reached keeps no debugging sections.
  expect_removed(unreached, {".text.alone", ".debug_str"}, {});
  EXPECT_TRUE(has_message("Removing unused section '%s' in file '%B'"));

  // Definitions in removed sections become local; reached ones stay.
  zem_elf_link_symbol *gone = find("unused");
  ASSERT_NE(gone, nullptr);
  EXPECT_FALSE(gone->defined_by_object);
  ASSERT_NE(find("used"), nullptr);
  EXPECT_TRUE(find("used")->gc_marked);
  EXPECT_TRUE(find("used")->defined_by_object);
}

TEST_F(ElfGcTest, WithoutSupportNothingIsRemoved) {
  zem_file *main = input(kMain);
  // The input keeps the collecting records and just the output's are swapped, so support is
  // decided by the output's target. Ignoring the option is no error: the call still returns true.
  params.output->target = &kLinkBig;
  ASSERT_TRUE(zem_elf_collect_garbage(params.output, &params));
  EXPECT_TRUE(has_message("gc-sections option ignored"));
  EXPECT_FALSE(removed(main, ".text.unused"));
}

// A kept .eh_frame does not keep every function: each FDE keeps its
// language data and its CIE's personality routine only for code that stays.
TEST_F(ElfGcTest, FramesKeepLanguageDataOnlyForKeptCode) {
  // Nothing calls pers; it is named just by the CIE used for _start. Likewise each language data
  // section is named by one FDE, so what stays shows which FDEs were followed.
  zem_file *main = input(R"(
  .section .text.start,"ax",@progbits
  .globl _start
_start:
  .cfi_startproc
  .cfi_personality 0, pers
  .cfi_lsda 0, lsda_start
  blr
  .cfi_endproc
  .section .text.unused,"ax",@progbits
  .globl unused
unused:
  .cfi_startproc
  .cfi_lsda 0, lsda_unused
  blr
  .cfi_endproc
  .section .text.pers,"ax",@progbits
  .globl pers
pers:
  blr
  .section .gcc_except_table.start,"a",@progbits
lsda_start:
  .long 1
  .section .gcc_except_table.unused,"a",@progbits
lsda_unused:
  .long 2
)");
  ASSERT_NE(main, nullptr);
  // Makes .eh_frame a root. If its relocations were followed like ordinary ones, the FDE for
  // unused would keep that function and its language data too.
  section(main, ".eh_frame")->flags |= ZEM_SEC_KEEP;
  keep_symbol("_start");
  ASSERT_TRUE(zem_elf_collect_garbage(params.output, &params));
  expect_removed(main, {".text.unused", ".gcc_except_table.unused"},
                 {".text.start", ".text.pers", ".gcc_except_table.start", ".eh_frame"});
}

// A group goes as a whole when its first member is not reached, and stays
// as a whole when any member is reached.
TEST_F(ElfGcTest, GroupMembersGoAndStayTogether) {
  // _start refers to kept_fn alone. No relocation names .data.kept_fn, so it can stay just through
  // its group, and nothing refers to the lost_fn group.
  zem_file *main = input(R"(
  .section .text.start,"ax",@progbits
  .globl _start
_start:
  bl kept_fn
  blr
  .section .text.kept_fn,"axG",@progbits,kept_fn,comdat
  .globl kept_fn
kept_fn:
  blr
  .section .data.kept_fn,"awG",@progbits,kept_fn,comdat
  .long 1
  .section .text.lost_fn,"axG",@progbits,lost_fn,comdat
  .globl lost_fn
lost_fn:
  blr
)");
  keep_symbol("_start");
  ASSERT_TRUE(zem_elf_collect_garbage(params.output, &params));
  expect_removed(main, {".text.lost_fn"}, {".text.kept_fn", ".data.kept_fn"});
  int groups_removed = 0, groups_kept = 0;
  // The input's two group sections are judged by gc_mark, the collector's reachability mark, and
  // not by the exclude flag used for ordinary sections.
  for (zem_section_record *s = main->first_section; s != nullptr; s = s->next)
    if (s->flags & ZEM_SEC_GROUP) ((s->gc_mark ? groups_kept : groups_removed))++;
  EXPECT_EQ(groups_kept, 1);
  EXPECT_EQ(groups_removed, 1);
}

// vt is defined at offset 0 of an 8-byte .data. Offset 4 is inside the section, but no symbol is
// defined there, so the second call has no child table to record. A null parent is accepted.
TEST_F(ElfGcTest, InheritWithoutSymbolAtTheOffsetFails) {
  zem_file *main = input("  .data\n  .globl vt\nvt:\n  .long 0, 0\n");
  zem_section_record *data = section(main, ".data");
  EXPECT_TRUE(zem_elf_gc_note_vtinherit(main, data, nullptr, 0));
  EXPECT_FALSE(zem_elf_gc_note_vtinherit(main, data, nullptr, 4));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  EXPECT_TRUE(has_message("No symbol found for INHERIT"));
}

TEST_F(ElfGcTest, InputSectionFlagsSelectByElfFlags) {
  zem_file *main = input(
      "  .section .rodata,\"a\",@progbits\n  .long 1\n"
      "  .data\n  .long 2\n");
  // The leading true negates the keyword. The list starts at with_alloc and links to this one, so
  // together they ask for allocated sections that are not writable: .rodata passes, and .data
  // fails on its write flag.
  lang_section_flag_keyword without_write{true, "SHF_WRITE", false, nullptr};
  lang_section_flag_keyword with_alloc{false, "SHF_ALLOC", false, &without_write};
  lang_section_flag_filter filter{0, 0, &with_alloc, false};
  EXPECT_TRUE(zem_elf_match_section_flags(&params, &filter, section(main, ".rodata")));
  EXPECT_FALSE(zem_elf_match_section_flags(&params, &filter, section(main, ".data")));
  // The match writes to the keywords it is given, marking the names it knows, including the
  // negated one.
  EXPECT_TRUE(with_alloc.recognised && without_write.recognised);

  // An unknown name is reported at every test and matches nothing.
  lang_section_flag_keyword unknown{false, "SHF_NOPE", false, nullptr};
  lang_section_flag_filter bad{0, 0, &unknown, false};
  // The same filter is used twice to show that the failed lookup is not remembered as settled: the
  // second test must report the name again.
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(zem_elf_match_section_flags(&params, &bad, section(main, ".rodata")));
  int reports = 0;
  // Each comparison adds 0 or 1. The recorded text is the unexpanded format, so %s and the newline
  // are part of the match.
  for (const std::string &m : messages()) reports += m == "Unrecognized INPUT_SECTION_FLAG %s\n";
  EXPECT_EQ(reports, 2);
}

}  // namespace
}  // namespace elflinktest
