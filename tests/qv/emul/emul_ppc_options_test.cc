// The options of the PowerPC emulations: the rows added to the scanner's
// tables, the effect of each option and -z keyword, the list options, and
// the checks that stop the link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qv/cli/config_defaults.h"
#include "qv/cli/options.h"
#include "qv/emul/eelf32ppc.h"
#include "qv/msg/config.h"
#include "support/checked_alloc.h"
#include "support/optscan.h"

namespace {

// Feeds option codes and arguments straight to the handler and reads the effect from the emulation
// state, qv_link_params and qv_settings. Only the first test goes through the scanner and its
// tables. Since those settings are global, they return to their defaults before and after each
// test.
class PpcOptions : public testing::Test {
 protected:
  void SetUp() override {
    qv_set_config_defaults();
    ppc_emul_reset_states();
    // The messages compared below begin with this name.
    qv_program_name = "qv";
  }
  void TearDown() override { qv_set_config_defaults(); }

  // Refers to the live emulation state rather than a copy, so a later ppc_emul_reset_states shows
  // through e.state as well.
  ppc_emul e = ppc_emul_context(0);

  // The handler reads its argument from the scanner's global optscan_arg; null stands for an
  // option given without a value. A false result leaves the option to the core.
  bool handle(int code, const char *arg = nullptr) {
    optscan_arg = const_cast<char *>(arg);
    return ppc_emul_handle_option(e, code);
  }
  // The assertion ends only this helper. A rejected keyword marks the test as failed, but the test
  // goes on with its next line.
  void z(const char *keyword) { ASSERT_TRUE(handle('z', keyword)); }
};

TEST_F(PpcOptions, TablesGrowByTheShortAndLongOptions) {
  // Both tables are heap blocks passed by address, because the call grows them and stores the new
  // pointers. Four bytes hold "-ab" and its terminator.
  char *short_options = static_cast<char *>(checked_malloc(4));
  std::strcpy(short_options, "-ab");
  // Room for one row and the zeroed row that ends the table.
  auto *long_table =
      static_cast<optscan_long_option *>(checked_calloc(2, sizeof(optscan_long_option)));
  long_table[0] = {"core", OPTSCAN_NO_ARG, nullptr, 7};
  ppc_emul_extend_option_tables(3, &short_options, 1, &long_table);
  EXPECT_STREQ(short_options, "-abz:P:");
  EXPECT_STREQ(long_table[0].long_name, "core");
  // New rows follow the core's single row, so they take indexes 1 to 25 and the end marker moves
  // to 26.
  EXPECT_STREQ(long_table[1].long_name, "audit");
  EXPECT_STREQ(long_table[25].long_name, "no-j700m913-rel-error ");
  EXPECT_EQ(long_table[25].result_value, 332);
  EXPECT_EQ(long_table[26].long_name, nullptr);

  // The blank-ended name is reached by its unique abbreviation.
  char *argv[] = {const_cast<char *>("qv"), const_cast<char *>("--no-j700m913-rel-error"),
                  nullptr};
  optscan_index = 0;
  optscan_report_errors = 0;
  EXPECT_EQ(optscan_next_long_only(2, argv, short_options, long_table, nullptr), 332);
  std::free(short_options);
  std::free(long_table);
}

TEST_F(PpcOptions, PowerPcOptionsSetTheOptionsRecord) {
  // A reference into the live state, so it also shows the values after the reset further down.
  const ppc_link_options &o = e.state.options;
  EXPECT_EQ(o.emit_stub_syms, -1);
  EXPECT_TRUE(handle(323));
  EXPECT_EQ(o.plt_style, 2);
  EXPECT_TRUE(handle(324));
  EXPECT_EQ(o.plt_style, 1);
  EXPECT_TRUE(handle(326));
  EXPECT_EQ(o.emit_stub_syms, 1);
  EXPECT_TRUE(handle(327));
  EXPECT_EQ(o.emit_stub_syms, 0);
  EXPECT_TRUE(handle(330));
  EXPECT_EQ(o.pic_fixup, -1);
  EXPECT_TRUE(handle(331));
  EXPECT_EQ(o.vle_reloc_fixup, 1);
  EXPECT_TRUE(handle(332));
  EXPECT_EQ(o.no_j700m913_rel_error, 1);
  EXPECT_TRUE(handle(321));
  EXPECT_TRUE(e.state.no_tls_optimize);
  EXPECT_TRUE(handle(325));
  EXPECT_TRUE(e.state.sdata_got);

  // Decimal and hexadecimal sizes are both read. Zero comes last and is accepted, although other
  // sizes below 4096 are refused.
  for (const char *size : {"4096", "0x10000", "0"}) {
    EXPECT_TRUE(handle(328, size));
    EXPECT_EQ(o.ppc476_workaround, 1);
  }
  EXPECT_EQ(o.pagesize, 0);
  EXPECT_TRUE(handle(328, "0x10000"));
  EXPECT_TRUE(handle(328));
  EXPECT_EQ(o.pagesize, 0x10000);  // no value keeps the page size
  EXPECT_TRUE(handle(329));
  EXPECT_EQ(o.ppc476_workaround, 0);

  // The core's traditional-format option also turns TLS optimisation off,
  // and the core still handles it.
  ppc_emul_reset_states();
  // The result is false although the state has changed: the emulation notes the option and still
  // passes it on.
  EXPECT_FALSE(handle(194));
  EXPECT_TRUE(e.state.no_tls_optimize);
  EXPECT_EQ(o.no_tls_get_addr_opt, 1);
  // Codes that are not the emulation's own are declined, so that the core gets to see them.
  EXPECT_FALSE(handle(-1));
  EXPECT_FALSE(handle(1));
}

TEST_F(PpcOptions, ElfOptionsSetTheLinkParameters) {
  zem_link_params &p = qv_link_params;
  EXPECT_TRUE(handle(402));
  // Masked, because the word holds other flags that this option leaves open.
  EXPECT_EQ(p.dt_flags_1 & 0x4, 0x4u);
  EXPECT_EQ(p.unresolved_in_objects, 3u);
  EXPECT_EQ(p.unresolved_in_shared_libs, 3u);
  EXPECT_TRUE(handle(403));
  EXPECT_EQ(p.eh_frame_hdr_kind, 1u);
  EXPECT_TRUE(handle(404));
  EXPECT_EQ(p.eh_frame_hdr_kind, 0u);
  EXPECT_TRUE(handle(401));
  EXPECT_EQ(p.new_dtags, 1u);
  EXPECT_TRUE(handle(400));
  EXPECT_EQ(p.new_dtags, 0u);
  EXPECT_TRUE(handle(302));
  EXPECT_EQ(p.no_generated_unwind_info, 1u);
  EXPECT_TRUE(handle(301));
  EXPECT_EQ(p.no_generated_unwind_info, 0u);

  // Each style writes both fields, so "vok" straight after "sysv" has to clear the first one
  // again.
  struct HashCase {
    const char *style;
    unsigned sysv, vok;
  } hashes[] = {{"sysv", 1, 0}, {"vok", 0, 1}, {"both", 1, 1}};
  for (const HashCase &c : hashes) {
    EXPECT_TRUE(handle(406, c.style));
    EXPECT_EQ(p.emit_sysv_hash, c.sysv) << c.style;
    EXPECT_EQ(p.emit_vok_hash, c.vok) << c.style;
  }
  // Names are matched without regard to case here, so "ZLIB" gives 5 like "zlib". Hash styles
  // differ: "SYSV" is refused.
  struct CompressCase {
    const char *name;
    uint32_t value;
  } compress[] = {{"zlib", 5}, {"none", 0}, {"zlib-vok", 3}, {"ZLIB-GABI", 5}, {"ZLIB", 5}};
  for (const CompressCase &c : compress) {
    EXPECT_TRUE(handle(409, c.name));
    EXPECT_EQ(p.compress_debug, c.value) << c.name;
  }

  // --build-id: the last one counts; "none" drops it; styles are judged later.
  EXPECT_TRUE(handle(407));
  EXPECT_EQ(e.state.build_id_style, "sha1");
  EXPECT_TRUE(handle(407, "none"));
  EXPECT_EQ(e.state.build_id_style, "");
  EXPECT_TRUE(handle(407, "md4"));
  EXPECT_EQ(e.state.build_id_style, "md4");
}

TEST_F(PpcOptions, AuditListsKeepEachNameOnce) {
  // Whole names are compared, so "a" and "ab" both stay in either order. For x, y, x, z the second
  // x is dropped and the first keeps its place, giving x:y:z.
  struct Case {
    std::vector<const char *> names;
    const char *list;
  } cases[] = {
      {{"a", "a"}, "a"},
      {{"a", "ab"}, "a:ab"},
      {{"ab", "a"}, "ab:a"},
      {{"x", "y", "x", "z"}, "x:y:z"},
  };
  for (const Case &c : cases) {
    ppc_emul_reset_states();
    for (const char *name : c.names) EXPECT_TRUE(handle(408, name));
    EXPECT_EQ(e.state.audit, c.list);
  }
  EXPECT_TRUE(handle('P', "d1"));
  // The character P has code 80, so this is the same option again, and its names go to a list of
  // their own.
  EXPECT_TRUE(handle(80, "d2"));
  EXPECT_EQ(e.state.depaudit, "d1:d2");
}

TEST_F(PpcOptions, ZKeywordsSetFlagsAndSizes) {
  zem_link_params &p = qv_link_params;
  z("max-page-size=0x10000");
  EXPECT_EQ(qv_settings.max_page_size, 65536u);
  // An empty number is read as 0 and accepted.
  z("max-page-size=");
  EXPECT_EQ(qv_settings.max_page_size, 0u);
  z("common-page-size=4096");
  EXPECT_EQ(qv_settings.common_page_size, 4096u);
  // An explicit zero is stored as -1, not as 0.
  z("stack-size=0");
  EXPECT_EQ(p.stack_size, -1);
  // The leading zero makes the number octal, so 010 is 8.
  z("stack-size=010");
  EXPECT_EQ(p.stack_size, 8);

  z("now");
  EXPECT_EQ(p.dt_flags, 0x8u);
  EXPECT_EQ(p.dt_flags_1 & 0x1, 0x1u);
  // Undoes "now" in both flag words, not just in one.
  z("lazy");
  EXPECT_EQ(p.dt_flags & 0x8, 0u);
  EXPECT_EQ(p.dt_flags_1 & 0x1, 0u);
  z("execstack");
  // The two keywords exclude each other: each sets its own field and clears the other, so the last
  // one given counts.
  z("noexecstack");
  EXPECT_EQ(p.execstack, 0u);
  EXPECT_EQ(p.noexecstack, 1u);
  z("execstack");
  EXPECT_EQ(p.execstack, 1u);
  EXPECT_EQ(p.noexecstack, 0u);

  struct Flag1Case {
    const char *keyword;
    uint32_t bit;
  } flags1[] = {{"global", 0x2},    {"initfirst", 0x20}, {"interpose", 0x400},
                {"loadfltr", 0x10}, {"nodefaultlib", 0x800}, {"nodelete", 0x8},
                {"nodlopen", 0x40}, {"nodump", 0x1000},  {"origin", 0x80}};
  for (const Flag1Case &c : flags1) {
    // Cleared before each keyword, so comparing the whole word proves that exactly one bit was
    // set.
    p.dt_flags_1 = 0;
    z(c.keyword);
    EXPECT_EQ(p.dt_flags_1, c.bit) << c.keyword;
  }
  // Holds after the loop because dt_flags, unlike dt_flags_1, is not cleared between keywords.
  EXPECT_EQ(p.dt_flags & 0x1, 0x1u);  // origin also sets DF_ORIGIN

  z("nocombreloc");
  EXPECT_EQ(p.combreloc, 0u);
  z("combreloc");
  EXPECT_EQ(p.combreloc, 1u);
  z("relro");
  EXPECT_EQ(p.relro, 1u);
  z("norelro");
  EXPECT_EQ(p.relro, 0u);
  z("nocopyreloc");
  EXPECT_EQ(p.no_copy_relocs, 1u);
  z("common");
  EXPECT_EQ(p.common_symbol_type, 1u);
  z("nocommon");
  EXPECT_EQ(p.common_symbol_type, 2u);
  z("text");
  EXPECT_EQ(p.text_relocs_are_errors, 1u);
  z("textoff");
  EXPECT_EQ(p.text_relocs_are_errors, 0u);
  z("defs");
  EXPECT_EQ(p.unresolved_in_objects, 3u);
  z("muldefs");
  EXPECT_EQ(p.allow_multiple_definition, 1u);
}

TEST_F(PpcOptions, InvalidValuesStopTheLink) {
  // Covers numbers that are no power of two (65537, 3000), text left after the number (64k, 12x),
  // a stack size one past 0x7fffffff, and a workaround page size of 2048, which is a power of two
  // but below 4096.
  struct Case {
    int code;
    const char *arg;
    const char *message;
  } cases[] = {
      {'z', "max-page-size=65537", "qv: invalid maxium page size `65537'\n"},
      {'z', "max-page-size=64k", "qv: invalid maxium page size `64k'\n"},
      {'z', "common-page-size=3000", "qv: invalid common page size `3000'\n"},
      {'z', "stack-size=0x80000000", "qv: invalid stack size `0x80000000'\n"},
      {'z', "stack-size=12x", "qv: invalid stack size `12x'\n"},
      {328, "2048", "qv: invalid pagesize `2048'\n"},
      {328, "3000", "qv: invalid pagesize `3000'\n"},
      {406, "SYSV", "qv: invalid hash style `SYSV'\n"},
      {409, "gzip", "qv: invalid --compress-debug-sections option: `gzip'\n"},
  };
  // Each case exits in a child process, so the settings of this one stay as they were for the next
  // case. The message is matched as a regular expression against the child's stderr.
  for (const Case &c : cases)
    EXPECT_EXIT(handle(c.code, c.arg), testing::ExitedWithCode(1), c.message) << c.arg;
}

TEST_F(PpcOptions, UnknownZKeywordOnlyWarns) {
  testing::internal::CaptureStderr();
  // The helper requires the handler to return true, so an unknown keyword counts as handled and
  // the link goes on.
  z("foo");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qv: warning: -z foo ignored.\n");
}

}  // namespace
