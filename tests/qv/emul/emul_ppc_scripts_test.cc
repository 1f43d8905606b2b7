// The built-in scripts of the PowerPC emulations: every text parses with the
// script reader, each kind holds the statements that make it that kind, and
// the picking rule chooses the kind the options ask for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/cli/config_defaults.h"
#include "qv/emul/eelf32ppc.h"
#include "qv/link/qvemul.h"
#include "qv/msg/config.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvtokens.h"
#include "script_fixture.h"
#include "testkit.h"

namespace {

using Kind = ppc_script_kind;
using Flavour = ppc_script_flavour;

// Checks the built-in linker script texts and the choice among them. A text from ppc_script_text
// is either parsed into the global statement tree, listed by parse_statements and probed by
// position with index_of, or searched as a plain string where the tree would not show the detail.
// The later tests give options to ppc_choose_script_kind directly, then ask the selected emulation
// for its script, which depends on the global link parameters and settings. This array drives the
// loops of the first two tests, so a new kind is covered by them once it is listed here.
const Kind kAllKinds[] = {Kind::xu, Kind::xr, Kind::xbn, Kind::xn,  Kind::xd,  Kind::xdw, Kind::xdc,
                          Kind::xs, Kind::xsw, Kind::xsc, Kind::x, Kind::xw, Kind::xc};

// Holds its own copy of the name, so a list does not depend on the tree, which the next
// parse_statements call resets.
struct Statement {
  std::string name;
  int constraint;
};

// Parses a text into a fresh tree and lists its output-section statements.
std::vector<Statement> parse_statements(const char *text) {
  scripttest::reset();
  // Set before the parse because the texts hold SEARCH_DIR paths with a leading "=", the sysroot
  // prefix of linker scripts.
  qv_sysroot = "";
  scripttest::parse(text);
  std::vector<Statement> list;
  // Follows the output-section chain in order, so indexes in the list can be compared as places in
  // the script. The absolute statement is left out because it is not one of the script's own.
  // Repeated names stay as separate entries.
  for (lang_output_node *os = lang_output_list; os != nullptr; os = os->next_output)
    if (os != lang_abs_output_node) list.push_back({os->name, os->constraint});
  return list;
}

// Counts namesakes from 0. The && makes nth drop on a name match alone: with .got at 10 and 30 and
// nth 1, index 10 fails and lowers nth to 0, then 30 is returned. Too few namesakes give -1, which
// must not be used as an index.
int index_of(const std::vector<Statement> &list, const std::string &name, int nth = 0) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name && nth-- == 0) return static_cast<int>(i);
  return -1;
}

// Covers 2 byte orders, 2 flavours and 13 kinds, 52 texts in all. SCOPED_TRACE adds the kind and
// byte order to a failure.
TEST(PpcScripts, EveryTextParsesAndNamesItsTargetAndTitle) {
  for (bool little : {false, true}) {
    for (Flavour flavour : {Flavour::embedded, Flavour::hosted}) {
      for (Kind kind : kAllKinds) {
        SCOPED_TRACE(std::string(ppc_script_suffix(kind)) + (little ? " le" : " be"));
        const std::string text = ppc_script_text(kind, flavour, little);
        // A search with rfind from position 0 can match at the very start alone, so this is a
        // prefix test for the title comment.
        EXPECT_EQ(text.rfind("/* ", 0), 0u);
        // The quotes are part of the searched text because the big-endian name is a prefix of the
        // little-endian one; without the closing quote "elf32-powerpc" would also match
        // "elf32-powerpcle".
        const std::string target = little ? "\"elf32-powerpcle\"" : "\"elf32-powerpc\"";
        EXPECT_NE(text.find("OUTPUT_FORMAT(" + target + ", " + target), std::string::npos);
        std::vector<Statement> list = parse_statements(text.c_str());
        EXPECT_GE(index_of(list, ".text"), 0);
        EXPECT_GE(index_of(list, ".bss"), 0);
      }
    }
  }
}

TEST(PpcScripts, SimEmulationScriptFilesParse) {
  // The files beside the program, as the build generates them.
  const auto folder = testkit::qv_binary().parent_path() / "qvscripts";
  for (const char *emulation : {"elf32ppcsim", "elf32lppcsim"}) {
    for (Kind kind : kAllKinds) {
      const auto file = folder / (std::string(emulation) + ppc_script_suffix(kind));
      SCOPED_TRACE(file.string());
      const std::string text = testkit::read_file(file);
      // ASSERT returns from the test at once, so an empty script stops both loops, and the trace
      // names the file.
      ASSERT_FALSE(text.empty());
      EXPECT_GE(index_of(parse_statements(text.c_str()), ".data"), 0);
    }
  }
}

TEST(PpcScripts, KindsDifferInTheirRelocationAndRelroStatements) {
  // Combined relocations: one .rela.dyn instead of the separate sections.
  auto xc = parse_statements(ppc_script_text(Kind::xc, Flavour::embedded, false));
  EXPECT_GE(index_of(xc, ".rela.dyn"), 0);
  EXPECT_EQ(index_of(xc, ".rela.text"), -1);
  auto x = parse_statements(ppc_script_text(Kind::x, Flavour::embedded, false));
  EXPECT_EQ(index_of(x, ".rela.dyn"), -1);
  EXPECT_LT(index_of(x, ".rela.init"), index_of(x, ".rela.text"));
  EXPECT_LT(index_of(x, ".rela.sbss2"), index_of(x, ".rela.bss"));

  // Two SPECIAL places each for .got and .plt; in the now kinds the first
  // .plt comes straight after the first .got (inside RELRO).
  for (Kind kind : {Kind::xw, Kind::xc, Kind::xsw, Kind::xr}) {
    auto list = parse_statements(ppc_script_text(kind, Flavour::hosted, false));
    SCOPED_TRACE(ppc_script_suffix(kind));
    int got1 = index_of(list, ".got"), got2 = index_of(list, ".got", 1);
    int plt1 = index_of(list, ".plt"), plt2 = index_of(list, ".plt", 1);
    // A second namesake implies a first, so these two checks also put got1 and plt1 in range
    // before the list is indexed below.
    ASSERT_GE(got2, 0);
    ASSERT_GE(plt2, 0);
    EXPECT_EQ(list[got1].constraint, SPECIAL);
    EXPECT_EQ(list[plt2].constraint, SPECIAL);
    EXPECT_LT(got1, index_of(list, ".data"));
    EXPECT_GT(got2, index_of(list, ".data1"));
    EXPECT_GT(plt2, index_of(list, ".sbss"));
    if (kind == Kind::xw || kind == Kind::xsw) {
      EXPECT_EQ(plt1, got1 + 1);
    }
  }
  // The RELRO end is an expression, not an output section, so its place is compared in the text
  // rather than in the list. The spaces and colon around .plt keep .rela.plt from matching.
  const std::string xw = ppc_script_text(Kind::xw, Flavour::hosted, false);
  EXPECT_LT(xw.find("  .plt :"), xw.find("DATA_SEGMENT_RELRO_END"));
  // As find gives the first match, a first .plt beyond the RELRO end means that both .plt places
  // lie after it.
  const std::string xc_text = ppc_script_text(Kind::xc, Flavour::hosted, false);
  EXPECT_GT(xc_text.find("  .plt :"), xc_text.find("DATA_SEGMENT_RELRO_END"));
  // -N mixes text and data: no data-segment alignment at all.
  EXPECT_EQ(std::string(ppc_script_text(Kind::xbn, Flavour::embedded, false)).find("DATA_SEGMENT"),
            std::string::npos);
}

TEST(PpcScripts, FlavoursAndOutputKindsShapeTheHead) {
  const std::string embedded = ppc_script_text(Kind::xc, Flavour::embedded, false);
  const std::string hosted = ppc_script_text(Kind::xc, Flavour::hosted, false);
  // The flavours differ in the text base, in the __stack symbol and in .fixup, which the embedded
  // one keeps and the hosted one discards.
  EXPECT_NE(embedded.find("SEGMENT_START(\"text-segment\", 0x01800000)"), std::string::npos);
  EXPECT_NE(hosted.find("SEGMENT_START(\"text-segment\", 0x10000000)"), std::string::npos);
  EXPECT_NE(embedded.find("PROVIDE (__stack = 0);"), std::string::npos);
  EXPECT_EQ(hosted.find("__stack"), std::string::npos);
  EXPECT_NE(embedded.find(".fixup : { *(.fixup) }"), std::string::npos);
  EXPECT_NE(hosted.find("/DISCARD/ : { *(.fixup) }"), std::string::npos);
  EXPECT_NE(std::string(ppc_script_text(Kind::xc, Flavour::embedded, true))
                .find("SEARCH_DIR(\"=/usr/local/powerpcle-eabivle/lib32le\");"),
            std::string::npos);

  // A shared library has no program interpreter and no executable start symbol. The searches cover
  // the whole text, so even a mention of these names in a comment would fail the test.
  const std::string shared = ppc_script_text(Kind::xs, Flavour::embedded, false);
  EXPECT_EQ(shared.find(".interp"), std::string::npos);
  EXPECT_EQ(shared.find("__executable_start"), std::string::npos);
  EXPECT_EQ(shared.find("__init_array_start"), std::string::npos);
  EXPECT_NE(shared.find("*(.sdata2 .sdata2.* .vok.linkonce.s2.*) *(.sdata"), std::string::npos);
  // A PIE starts at 0 like a shared library but keeps the init array symbols of an executable. The
  // second closing bracket belongs to the search, so the base must be exactly 0 and not the start
  // of a hex number.
  const std::string pie = ppc_script_text(Kind::xd, Flavour::embedded, false);
  EXPECT_NE(pie.find("SEGMENT_START(\"text-segment\", 0))"), std::string::npos);
  EXPECT_NE(pie.find("__init_array_start"), std::string::npos);

  // The output of -r is input to a later link, so entry point, search paths and discards are
  // absent, and .text gathers exact names instead of a .text.* pattern.
  const std::string relocatable = ppc_script_text(Kind::xr, Flavour::embedded, false);
  EXPECT_EQ(relocatable.find("ENTRY"), std::string::npos);
  EXPECT_EQ(relocatable.find("SEARCH_DIR"), std::string::npos);
  EXPECT_EQ(relocatable.find("/DISCARD/"), std::string::npos);
  EXPECT_NE(relocatable.find(".text 0 : { *(.text .stub) *(.vok.warning) }"), std::string::npos);
  EXPECT_NE(relocatable.find(".note.vok.build-id : {"), std::string::npos);
  EXPECT_NE(std::string(ppc_script_text(Kind::xu, Flavour::embedded, false))
                .find(".data 0 : { *(.data) SORT(CONSTRUCTORS) }"),
            std::string::npos);
}

// The rows fix an order of tests. Relocatable output comes first, whatever the paging flags say;
// then writable text gives xbn, even when demand paging is off too; then no demand paging gives
// xn. Otherwise the output kind picks the family: without combreloc its plain form, with combreloc
// the c form, and the w form only when relro and the bind-now bit are both set as well.
TEST(PpcScripts, PickingRuleFollowsOutputKindAndOptions) {
  constexpr uint32_t kNow = 0x8;
  struct Case {
    unsigned output_kind;
    bool constructors, text_read_only, demand_paged, combreloc, relro;
    uint32_t dt_flags;
    Kind expected;
  } cases[] = {
      {ZEM_OUTPUT_EXECUTABLE, false, true, true, true, false, 0, Kind::xc},
      {ZEM_OUTPUT_EXECUTABLE, false, true, true, false, false, 0, Kind::x},
      {ZEM_OUTPUT_EXECUTABLE, false, true, true, true, true, kNow, Kind::xw},
      {ZEM_OUTPUT_EXECUTABLE, false, true, true, true, false, kNow, Kind::xc},
      {ZEM_OUTPUT_EXECUTABLE, false, true, true, false, true, kNow, Kind::x},
      {ZEM_OUTPUT_SHARED, false, true, true, true, true, kNow, Kind::xsw},
      {ZEM_OUTPUT_SHARED, false, true, true, true, false, 0, Kind::xsc},
      {ZEM_OUTPUT_SHARED, false, true, true, false, false, 0, Kind::xs},
      {ZEM_OUTPUT_PIE, false, true, true, true, true, kNow, Kind::xdw},
      {ZEM_OUTPUT_PIE, false, true, true, true, true, 0, Kind::xdc},
      {ZEM_OUTPUT_PIE, false, true, true, false, true, kNow, Kind::xd},
      {ZEM_OUTPUT_PIE, false, false, false, true, false, 0, Kind::xbn},
      {ZEM_OUTPUT_SHARED, false, true, false, true, false, 0, Kind::xn},
      {ZEM_OUTPUT_RELOCATABLE, false, false, false, true, true, kNow, Kind::xr},
      {ZEM_OUTPUT_RELOCATABLE, true, false, false, true, true, kNow, Kind::xu},
  };
  for (const Case &c : cases) {
    // Both records are zeroed for each case and passed as arguments, so no case inherits an option
    // from the one before.
    zem_link_params params{};
    qv_settings_record settings{};
    params.output_kind = c.output_kind;
    params.combreloc = c.combreloc;
    params.relro = c.relro;
    params.dt_flags = c.dt_flags;
    settings.build_constructors = c.constructors;
    settings.text_read_only = c.text_read_only;
    settings.demand_paged = c.demand_paged;
    EXPECT_EQ(ppc_choose_script_kind(params, settings), c.expected)
        << ppc_script_suffix(c.expected);
  }
}

TEST(PpcScripts, EmulationsAnswerTextsOrScriptFiles) {
  // The choice reads global options, so the defaults come first; with them the emulations below
  // answer their xc script.
  qv_set_config_defaults();
  struct Case {
    const char *emulation;
    int is_file;
    const char *begins;
  } cases[] = {
      {"elf32ppc", 0, "/* Script for -z combreloc: combine and sort reloc sections */\n"
                      "OUTPUT_FORMAT(\"elf32-powerpc\""},
      {"elf32lppclinux", 0, "/* Script for -z combreloc: combine and sort reloc sections */\n"
                            "OUTPUT_FORMAT(\"elf32-powerpcle\""},
      {"elf32ppcsim", 1, "qvscripts/elf32ppcsim.xc"},
      {"elf32lppcsim", 1, "qvscripts/elf32lppcsim.xc"},
  };
  for (const Case &c : cases) {
    emul_select(c.emulation);
    // Neither of the two valid answers, so a call that leaves the flag unset fails the comparison.
    int is_file = -1;
    const std::string script = emul_builtin_script(&is_file);
    EXPECT_EQ(is_file, c.is_file) << c.emulation;
    EXPECT_EQ(script.rfind(c.begins, 0), 0u) << c.emulation << ": " << script.substr(0, 80);
  }
  // The loop's last selection, elf32lppcsim, is still in force, so changing the options alone must
  // turn its answer from .xc to .xr.
  qv_link_params.output_kind = ZEM_OUTPUT_RELOCATABLE;  // -r
  qv_settings.build_constructors = false;
  int is_file = 0;
  EXPECT_STREQ(emul_builtin_script(&is_file), "qvscripts/elf32lppcsim.xr");
  // Puts the global options back for tests that run later in the same process.
  qv_set_config_defaults();
}

}  // namespace
