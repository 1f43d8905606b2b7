// The link report callbacks: report limits, duplicate and common
// definitions, archive members in the map, traced symbols, the retained
// symbols file and segment overrides.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver_fixture.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang_builders.h"

namespace {

using drivertest::count_of;
using drivertest::stderr_of;
using drivertest::stdout_of;

// Calls the hooks of qv_link_report_ops directly, without running a link, and compares what they
// write to stderr, stdout or the map file. Tests make an output first where files are involved,
// then create binary inputs whose .data section supplies the location in a message, and fill in
// symbol entries from the link hash table by hand. The hooks also read and change qv_link_params
// and qv_settings, and some remember earlier reports, so the order of calls within a test matters.
class CallbacksTest : public drivertest::EngineTest {
 protected:
  const zem_link_report_ops &ops = qv_link_report_ops;

  zem_link_hash_entry *entry(const char *name) {
    return zem_link_hash_lookup(qv_link_params.hash, name, true, true, false);
  }
  zem_section_record *data_of(zem_file *file) { return zem_find_section(file, ".data"); }
};

TEST_F(CallbacksTest, UndefinedReferencesStopAfterFiveInARow) {
  make_output();
  zem_file *in = binary_input("a.bin");
  zem_section_record *data = data_of(in);
  std::string err = stderr_of([&] {
    // Of the seven calls, five report in full, the sixth writes the "more undefined references"
    // line and the seventh is silent. The last argument makes these errors, which is why
    // make_executable is cleared.
    for (int i = 0; i < 7; ++i) ops.on_undefined_symbol(&qv_link_params, "foo", in, data, i, true);
  });
  EXPECT_EQ(count_of(err, "undefined reference to `foo'"), 5) << err;
  EXPECT_EQ(count_of(err, "more undefined references to `foo' follow"), 1) << err;
  EXPECT_FALSE(qv_settings.make_executable);

  // Another symbol in between starts the count again.
  err = stderr_of([&] {
    ops.on_undefined_symbol(&qv_link_params, "bar", in, nullptr, 0, false);
    // foo had passed its limit above, but the report for bar broke the row, so foo is printed in
    // full again. With no section the message carries the file name alone, and the false argument
    // turns it into a warning.
    ops.on_undefined_symbol(&qv_link_params, "foo", in, nullptr, 0, false);
  });
  EXPECT_NE(err.find("a.bin: warning: undefined reference to `bar'"), std::string::npos) << err;
  EXPECT_NE(err.find("a.bin: warning: undefined reference to `foo'"), std::string::npos) << err;
}

TEST_F(CallbacksTest, WarnOnceAndIgnoredNamesSilenceLaterReports) {
  make_output();
  zem_file *in = binary_input("a.bin");
  qv_settings.warn_once = true;
  name_set_add_ignored(&qv_link_params, "quiet");
  std::string err = stderr_of([&] {
    ops.on_undefined_symbol(&qv_link_params, "once", in, nullptr, 0, true);
    // Stands between the two reports of "once", so they are not consecutive and it is warn_once
    // that silences the second.
    ops.on_undefined_symbol(&qv_link_params, "other", in, nullptr, 0, true);
    ops.on_undefined_symbol(&qv_link_params, "once", in, nullptr, 0, true);
    ops.on_undefined_symbol(&qv_link_params, "quiet", in, nullptr, 0, true);
  });
  EXPECT_EQ(count_of(err, "`once'"), 1) << err;
  EXPECT_EQ(count_of(err, "`quiet'"), 0) << err;
}

TEST_F(CallbacksTest, RelocationOverflowsAreLimited) {
  make_output();
  zem_file *in = binary_input("a.bin");
  std::string err = stderr_of([&] {
    // Calls 1 to 10 report in full, call 11 writes the line about omitted overflows and call 12
    // writes nothing, so the location appears 11 times. The addend is 4 in the first call and 0
    // afterwards, so "+4" is printed once and a zero addend is not shown.
    for (int i = 0; i < 12; ++i)
      ops.on_reloc_overflow(&qv_link_params, nullptr, "sym", "R_PPC_ADDR16", i == 0 ? 4 : 0, in,
                            data_of(in), 0x10);
  });
  EXPECT_EQ(count_of(err, "relocation truncated to fit: R_PPC_ADDR16 against `sym'"), 10) << err;
  EXPECT_EQ(count_of(err, "`sym'+4\n"), 1) << err;
  EXPECT_EQ(count_of(err, " additional relocation overflows omitted from the output\n"), 1) << err;
  EXPECT_EQ(count_of(err, "a.bin:(.data+0x10):"), 11) << err;  // the twelfth is silent
}

TEST_F(CallbacksTest, MultipleDefinitions) {
  make_output();
  zem_file *a = binary_input("a.bin");
  zem_file *b = binary_input("b.bin");

  zem_link_hash_entry *absolute = entry("abs");
  absolute->type = ZEM_LINK_DEFINED;
  absolute->def_section = &zem_abs_section;
  // The new definition below is absolute with this same value 5, so the two agree and the hook
  // neither reports nor clears make_executable.
  absolute->def_value = 5;
  std::string err = stderr_of(
      [&] { ops.on_multiple_definition(&qv_link_params, absolute, b, &zem_abs_section, 5); });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(qv_settings.make_executable);

  zem_link_hash_entry *twice = entry("twice");
  twice->type = ZEM_LINK_DEFINED;
  twice->def_section = data_of(a);
  twice->def_value = 4;
  // Starts at 0 so that the 2 found after the report shows the hook's own change; a duplicate
  // definition turns relaxation off and says so.
  qv_link_params.relax_mode = 0;
  err = stderr_of([&] { ops.on_multiple_definition(&qv_link_params, twice, b, data_of(b), 8); });
  EXPECT_NE(err.find("b.bin:(.data+0x8): multiple definition of `twice'\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("a.bin:(.data+0x4): first defined here\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Disabling relaxation"), std::string::npos) << err;
  EXPECT_EQ(qv_link_params.relax_mode, 2);
  EXPECT_FALSE(qv_settings.make_executable);

  // A definition in a discarded section does not count.
  qv_settings.make_executable = true;
  // An input section whose output section is the absolute one counts as discarded. The call below
  // repeats the one that was reported above, so this assignment alone makes it silent.
  data_of(b)->output_section = &zem_abs_section;
  err = stderr_of([&] { ops.on_multiple_definition(&qv_link_params, twice, b, data_of(b), 8); });
  EXPECT_EQ(err, "");
}

// The entry stays a common of size 4 owned by a.bin in all cases, so the new size decides the
// wording: 8 overrides it, 2 is overridden, 4 is a plain repeat, and a definition overrides it
// whatever its size.
TEST_F(CallbacksTest, WarnCommonNamesBothFiles) {
  make_output();
  zem_file *a = binary_input("a.bin");
  zem_file *b = binary_input("b.bin");
  zem_link_common_info info{2, data_of(a)};
  zem_link_hash_entry *c = entry("c");
  c->type = ZEM_LINK_COMMON;
  c->common_info = &info;
  c->common_size = 4;
  qv_settings.warn_common = true;
  struct Case {
    int kind;
    uint32_t size;
    const char *first;
    const char *second;
  } cases[] = {
      {ZEM_COMMON_KIND_COMMON, 8, "b.bin: warning: common of `c' overriding smaller common\n",
       "a.bin: warning: smaller common is here\n"},
      {ZEM_COMMON_KIND_COMMON, 2, "b.bin: warning: common of `c' overridden by larger common\n",
       "a.bin: warning: larger common is here\n"},
      {ZEM_COMMON_KIND_COMMON, 4, "b.bin: warning: multiple common of `c'\n",
       "a.bin: warning: previous common is here\n"},
      {ZEM_COMMON_KIND_DEFINED, 0, "b.bin: warning: definition of `c' overriding common\n",
       "a.bin: warning: common is here\n"},
  };
  for (const Case &k : cases) {
    std::string err =
        stderr_of([&] { ops.on_common_symbol(&qv_link_params, c, b, k.kind, k.size); });
    // Compares the entire output, so the line for the new file must come first, the line for the
    // old file second, and nothing else may appear.
    EXPECT_EQ(err, std::string(k.first) + k.second);
  }
  qv_settings.warn_common = false;
  EXPECT_EQ(stderr_of([&] { ops.on_common_symbol(&qv_link_params, c, b, 1, 8); }), "");
}

TEST_F(CallbacksTest, ArchiveMemberJoinsTheLinkAndTheMap) {
  make_output();
  zem_file *member = binary_input("m.bin");
  char *map_text = nullptr;
  size_t map_size = 0;
  qv_settings.map_file = open_memstream(&map_text, &map_size);
  zem_file *chosen = member;
  EXPECT_TRUE(ops.on_archive_member(&qv_link_params, member, "wanted", &chosen));
  // A memory stream makes its buffer and size final on a flush or close, so the close must come
  // before the text is read. The buffer then belongs to the caller, who frees it.
  std::fclose(qv_settings.map_file);
  // The stream is closed, so the global must not keep pointing to it.
  qv_settings.map_file = nullptr;
  const std::string map(map_text, map_size);
  std::free(map_text);
  // The member name is padded to column 30: "m.bin" takes 5 characters and 25 spaces follow. The
  // heading is written along with this first member.
  EXPECT_EQ(map, "Archive member included to satisfy reference by file (symbol)\n\n"
                 "m.bin" + std::string(25, ' ') + "(wanted)\n");
  // Stops the test before a null chain is dereferenced on the next line.
  ASSERT_NE(lang_loaded_chain, nullptr);
  EXPECT_EQ(lang_loaded_chain->file, member);
  EXPECT_EQ(qv_link_params.input_files, member);
}

TEST_F(CallbacksTest, TracedSymbolsAreAnnounced) {
  make_output();
  zem_file *in = binary_input("t.bin");
  name_set_add_traced("traced");
  zem_link_hash_entry *traced = entry("traced");
  zem_link_hash_entry *other = entry("other");
  // The section decides the word: the undefined section gives "reference to", a real one
  // "definition of". The third call differs from the second only in its symbol, which was not
  // added to the traced names, and so prints nothing.
  std::string out = stdout_of([&] {
    ops.on_notice(&qv_link_params, traced, nullptr, in, &zem_und_section, 0, 0);
    ops.on_notice(&qv_link_params, traced, nullptr, in, data_of(in), 0, 0);
    ops.on_notice(&qv_link_params, other, nullptr, in, data_of(in), 0, 0);
  });
  EXPECT_EQ(out, "t.bin: reference to traced\nt.bin: definition of traced\n");
}

TEST_F(CallbacksTest, RetainSymbolsFileTwice) {
  testkit::write_file(dir / "one", "alpha beta\n");
  // Mixes a tab, a CRLF line end and a last name without a newline; the three names must come out
  // without stray characters.
  testkit::write_file(dir / "two", "gamma\tdelta\r\nepsilon");
  qv_link_params.strip = 1;  // -s
  std::string err = stderr_of([&] { read_retain_symbols_file((dir / "one").c_str()); });
  EXPECT_EQ(err, "qv: `-retain-symbols-file' overrides `-s' and `-S'\n");
  err = stderr_of([&] { read_retain_symbols_file((dir / "two").c_str()); });
  EXPECT_NE(err.find("qv: error: duplicate retain-symbols-file\n"), std::string::npos) << err;
  // The second file is reported as a duplicate but still takes effect: its names replace those of
  // the first, so alpha is no longer found. The strip mode has gone from 1 to 2.
  EXPECT_EQ(qv_link_params.strip, 2u);
  zem_hash_table *keep = qv_link_params.keep_hash;
  for (const char *name : {"gamma", "delta", "epsilon"})
    EXPECT_NE(zem_hash_lookup(keep, name, false, false), nullptr) << name;
  EXPECT_EQ(zem_hash_lookup(keep, "alpha", false, false), nullptr);

  err = stderr_of([&] { read_retain_symbols_file((dir / "absent").c_str()); });
  EXPECT_NE(err.find("absent: No such file or directory"), std::string::npos) << err;
}

TEST_F(CallbacksTest, SegmentOverrideFollowsRegions) {
  scripttest::parse(
      "MEMORY { rom : ORIGIN = 0, LENGTH = 1K  ram : ORIGIN = 4K, LENGTH = 1K }\n"
      "SECTIONS { .a : { *(.a) } > rom  .b : { *(.b) } > rom  .c : { *(.c) } > ram }");
  // The records carry just a name, by which the hook finds the output statement and its region.
  zem_section_record a{}, b{}, c{}, d{};
  a.name = ".a";
  b.name = ".b";
  c.name = ".c";
  d.name = ".unknown";
  // .a and .b share rom, so no new segment is forced, while .c in ram after .b forces one. With a
  // last argument of 1, even two sections of one region answer true. A section without a
  // statement, or no section at all, answers false.
  EXPECT_FALSE(ops.on_segment_override(&qv_link_params, &b, &a, 0));
  EXPECT_TRUE(ops.on_segment_override(&qv_link_params, &c, &b, 0));
  EXPECT_TRUE(ops.on_segment_override(&qv_link_params, &b, &a, 1));
  EXPECT_FALSE(ops.on_segment_override(&qv_link_params, &d, &a, 0));
  EXPECT_FALSE(ops.on_segment_override(&qv_link_params, nullptr, &a, 0));
}

}  // namespace
