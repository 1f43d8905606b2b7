// The message formatter: every directive, the place memory of %C, the
// link-failed state and the channels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv/cli/config_defaults.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang.h"
#include "zem/core/file.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/elf/elf.h"

namespace {

// Formats into a temporary stream and returns what was written.
template <typename... Args>
std::string format(const char *fmt, Args... args) {
  // The arguments travel through a variadic call, so each must already have the type its directive
  // reads; that is why callers write 7u or cast a null pointer. The stream position after writing
  // gives the length of the text.
  FILE *stream = std::tmpfile();
  msg_fprintf(stream, fmt, args...);
  long size = std::ftell(stream);
  std::rewind(stream);
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = std::fread(text.data(), 1, text.size(), stream);
  text.resize(got);
  std::fclose(stream);
  return text;
}

// The settings, the program name and the formatter's memory are global and outlive a test, so each
// test starts by putting them back. Demangling is off unless a test turns it on.
class MessageTest : public testing::Test {
 protected:
  void SetUp() override {
    qv_set_config_defaults();
    qv_program_name = "qv";
    qv_demangling = false;
    msg_reset();
  }
};

TEST_F(MessageTest, PlainDirectives) {
  EXPECT_EQ(format("100%% sure"), "100% sure");
  EXPECT_EQ(format("%P: hello\n"), "qv: hello\n");
  EXPECT_EQ(format("%d|%u|%s|%ld|%lu", -5, 7u, "text", -9L, 12UL), "-5|7|text|-9|12");
  EXPECT_EQ(format("%q and %lx", 42), "%q and %lx");  // unrecognised: printed, no argument used
  // A lone percent sign at the end of the format has no directive letter to read and is printed as
  // it stands.
  EXPECT_EQ(format("end %"), "end %");
}

TEST_F(MessageTest, Addresses) {
  struct Case {
    const char *fmt;
    uint32_t value;
    const char *expected;
  } cases[] = {
      {"%V", 0x1234, "00001234"}, {"%V", 0xdeadbeef, "deadbeef"}, {"%v", 0, "0"},
      {"%v", 0x00ab0000, "ab0000"}, {"%W", 0x1234, "    0x1234"}, {"%W", 0x80000000, "0x80000000"},
      {"%W", 0, "       0x0"},
  };
  // %V pads with zeros to eight digits and %v drops leading zeros but keeps one digit for 0. %W
  // pads with spaces to ten characters, the 0x included: 0x1234 takes six, so four spaces go
  // before it, and 0x80000000 fills the width.
  for (const Case &c : cases) EXPECT_EQ(format(c.fmt, c.value), c.expected) << c.fmt;
}

TEST_F(MessageTest, FilesAndSymbols) {
  EXPECT_EQ(format("%B", static_cast<zem_file *>(nullptr)), "qv generated");

  zem_file archive{}, member{}, thin{}, thin_member{};
  archive.file_name = const_cast<char *>("lib.a");
  member.file_name = const_cast<char *>("m.o");
  member.containing_archive = &archive;
  thin.file_name = const_cast<char *>("thin.a");
  // A member of a thin archive is a file of its own, so %B gives just its path, without the
  // archive(member) form used for an ordinary archive.
  thin.is_thin_archive = 1;
  thin_member.file_name = const_cast<char *>("dir/t.o");
  thin_member.containing_archive = &thin;
  EXPECT_EQ(format("%B: x", &member), "lib.a(m.o): x");
  EXPECT_EQ(format("%B", &thin_member), "dir/t.o");
  EXPECT_EQ(format("%B", &archive), "lib.a");

  EXPECT_EQ(format("`%T'", static_cast<const char *>(nullptr)), "`no symbol'");
  EXPECT_EQ(format("`%T'", ""), "`no symbol'");
  EXPECT_EQ(format("`%T'", "_Z3fooi"), "`_Z3fooi'");  // demangling is off
  qv_demangling = true;
  EXPECT_EQ(format("`%T'", "_Z3fooi"), "`foo(int)'");
  // A name that is not mangled comes out unchanged even with demangling on.
  EXPECT_EQ(format("`%T'", "plain"), "`plain'");
}

TEST_F(MessageTest, SectionsAndScriptPositions) {
  zem_section_record section{};
  // The percent sign in the name checks that a section name is printed as data and not read again
  // as part of the format.
  section.name = ".text.100%";
  EXPECT_EQ(format("(%A)", &section), "(.text.100%)");
  // %C takes three arguments: file, section and offset. With no file there are no source lines to
  // look up, so the place is given as section plus offset.
  EXPECT_EQ(format("%C: x", static_cast<zem_file *>(nullptr), &section, 0x40u),
            "qv generated:(.text.100%+0x40): x");

  // A member of an ELF section group shows the group's name.
  zem_target_record elf{};
  elf.flavour = ZEM_FLAVOUR_ELF;
  // The group name is found through the owner's target, so the section needs an owner whose target
  // has this hook, as well as its ELF data.
  elf.section_group_name = zem_elf_section_group_name;
  zem_file owner{};
  owner.target = &elf;
  zem_section_record member{}, other{};
  zem_elf_section_extra member_data{};
  member_data.group.name = "comdat_f";
  // A non-null link to another member is what marks the section as grouped. The last check clears
  // it and leaves the group name set, and the name is then not shown.
  member_data.next_in_group = &other;
  member.name = ".text.f";
  member.owner = &owner;
  member.format_section_data = &member_data;
  EXPECT_EQ(format("%A", &member), ".text.f[comdat_f]");
  member.flags = ZEM_SEC_GROUP;  // the group section itself
  EXPECT_EQ(format("%A", &member), ".text.f");
  // The flag is cleared again so that the next result depends on the missing link alone.
  member.flags = 0;
  member_data.next_in_group = nullptr;  // in no group
  EXPECT_EQ(format("%A", &member), ".text.f");
}

TEST_F(MessageTest, RelocationsInputsAndScriptPositions) {
  zem_symbol_record symbol{};
  symbol.name = "target";
  // The relocation refers to its symbol through a pointer to a pointer, so the slot has to be a
  // variable that stays alive while %R is formatted.
  zem_symbol_record *slot = &symbol;
  zem_howto_record howto{};
  howto.name = "R_PPC_REL24";
  zem_reloc_record reloc{};
  reloc.symbol_slot = &slot;
  reloc.addend = 0x10;
  reloc.howto = &howto;
  EXPECT_EQ(format("%R", &reloc), "target+0x10 (type R_PPC_REL24)");

  zem_file archive{}, member{};
  archive.file_name = const_cast<char *>("/lib/libc.a");
  member.file_name = const_cast<char *>("printf.o");
  member.containing_archive = &archive;
  lang_input_node node{};
  node.sym_name = "-lc";
  node.file_name = "/lib/libc.a";
  EXPECT_EQ(format("%I", &node), "-lc (/lib/libc.a)");
  // When both names are the same, the input is shown once, without the part in parentheses.
  node.file_name = "-lc";
  EXPECT_EQ(format("%I", &node), "-lc");
  // With an opened file that lies in an archive, the archive's name is put in front of the
  // member's.
  node.file = &member;
  node.sym_name = "printf.o";
  EXPECT_EQ(format("%I", &node), "(/lib/libc.a)printf.o");

  exp_node expression{};
  expression.file = "link.ld";
  expression.line = 12;
  EXPECT_EQ(format("%S: x", &expression), "link.ld:12: x");
}

TEST_F(MessageTest, LinkFailedState) {
  EXPECT_TRUE(qv_settings.make_executable);
  // %X prints nothing itself; its effect is to clear make_executable, which the next line checks.
  EXPECT_EQ(format("%X%P: bad\n"), "qv: bad\n");
  EXPECT_FALSE(qv_settings.make_executable);

  qv_set_config_defaults();
  testing::internal::CaptureStderr();
  msg_einfo("%P: warning: w\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qv: warning: w\n");
  EXPECT_TRUE(qv_settings.make_executable);

  qv_settings.fatal_warnings = true;
  testing::internal::CaptureStderr();
  msg_einfo("%P: warning: w\n");
  // The text was checked above, so it is dropped here; the call is still needed to end the capture
  // and give stderr back.
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(qv_settings.make_executable);

  // Information is never a warning.
  qv_set_config_defaults();
  qv_settings.fatal_warnings = true;
  testing::internal::CaptureStdout();
  msg_info("%P: note\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "qv: note\n");
  EXPECT_TRUE(qv_settings.make_executable);
}

TEST_F(MessageTest, FatalEndsAfterTheWholeMessage) {
  // The ending happens in a child process, so the parent's state is untouched. %F stands first in
  // the format, yet the text after it must still be written before the exit.
  EXPECT_EXIT(msg_einfo("%F%P: stop %s\n", "here"), testing::ExitedWithCode(1), "qv: stop here\n");
  EXPECT_EXIT(msg_internal_error("qv/thing", 12), testing::ExitedWithCode(1),
              "qv: internal error qv/thing 12\n");
  EXPECT_EXIT(msg_abort("qv/thing", 7, "fn"), testing::ExitedWithCode(1),
              "qv: internal error: aborting at qv/thing:7 in fn\nqv: please report this bug\n");
  // Without a function name the " in fn" part is left out. The pattern is searched for within the
  // output, so it need not begin at the program name.
  EXPECT_EXIT(msg_abort("qv/thing", 7, nullptr), testing::ExitedWithCode(1),
              "aborting at qv/thing:7\nqv: please report");
}

TEST_F(MessageTest, MapChannelAndAsNeededList) {
  msg_minfo("%!", "libgone.so", static_cast<zem_file *>(nullptr), "sym");
  EXPECT_EQ(msg_as_needed_list(), nullptr);  // no map file: nothing kept

  // From here on there is a map file, so %! entries are kept in the list. They write nothing to
  // the map itself: the text read back below holds just the later three calls.
  qv_settings.map_file = std::tmpfile();
  msg_minfo("%!", "libm.so", static_cast<zem_file *>(nullptr), "cos");
  msg_minfo("%!", "libc.so", static_cast<zem_file *>(nullptr), "printf");
  msg_minfo("map %s", "text");
  msg_map_space();
  msg_map_newline();
  long size = std::ftell(qv_settings.map_file);
  std::rewind(qv_settings.map_file);
  std::string text(static_cast<size_t>(size), '\0');
  text.resize(std::fread(text.data(), 1, text.size(), qv_settings.map_file));
  std::fclose(qv_settings.map_file);
  // The stream is closed, so the pointer must not stay in the settings for later map output to
  // use.
  qv_settings.map_file = nullptr;
  EXPECT_EQ(text, "map text \n");

  // Entries come in the order they were reported, and the one from before the map file existed is
  // absent.
  msg_as_needed_entry *entry = msg_as_needed_list();
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->soname, "libm.so");
  EXPECT_STREQ(entry->symbol, "cos");
  ASSERT_NE(entry->next, nullptr);
  EXPECT_STREQ(entry->next->soname, "libc.so");
  EXPECT_EQ(entry->next->next, nullptr);
}

// A format whose debugging information knows two places in one function
// and one place in another.
bool fake_source_line(zem_file *, zem_symbol_record **, zem_section_record *, uint32_t offset,
                      const char **file, const char **function, uint32_t *line, uint32_t *) {
  if (offset >= 0x100) return false;
  *file = "main.c";
  *function = offset < 0x80 ? "main" : "helper";
  *line = offset / 4;
  return true;
}

class PlaceTest : public MessageTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it resets the formatter, and place() below already
    // formats through it.
    MessageTest::SetUp();
    target.name = "fake";
    target.find_source_line = fake_source_line;
    file.file_name = const_cast<char *>("a.o");
    file.target = &target;
    // The table has one null entry, so the file has a symbol table but no symbols in it.
    file.symbols = &no_symbol;
    section.name = ".text";
    place("%D", 0);  // start with no remembered function
  }
  std::string place(const char *fmt, uint32_t offset) {
    return format(fmt, &file, &section, offset);
  }
  zem_target_record target{};
  zem_file file{};
  zem_section_record section{};
  zem_symbol_record *no_symbol = nullptr;
};

// The checks depend on their order, since each %C prints the function header or leaves it out
// according to what the call before it remembered.
TEST_F(PlaceTest, FunctionHeaderOncePerFunction) {
  EXPECT_EQ(place("%C: e1\n", 0x10), "a.o: In function `main':\nmain.c:4: e1\n");
  EXPECT_EQ(place("%C: e2\n", 0x20), "main.c:8: e2\n");
  EXPECT_EQ(place("%C: e3\n", 0x80), "a.o: In function `helper':\nmain.c:32: e3\n");
  // %D forgets the header, so the next %C prints it again.
  EXPECT_EQ(place("%D: d\n", 0x84), "a.o:main.c:33: d\n");
  EXPECT_EQ(place("%C: e4\n", 0x88), "a.o: In function `helper':\nmain.c:34: e4\n");
}

TEST_F(PlaceTest, OtherPlaceForms) {
  EXPECT_EQ(place("%G", 0x10), "a.o:main.c:main");
  EXPECT_EQ(place("%H", 0x10), "a.o: In function `main':\nmain.c:4:(.text+0x10)");
  EXPECT_EQ(place("%C", 0x200), "a.o:(.text+0x200)");  // nothing known there
  EXPECT_EQ(place("%C", 0x0), "a.o: In function `main':\nmain.c:(.text+0x0)");  // line 0
}

}  // namespace
