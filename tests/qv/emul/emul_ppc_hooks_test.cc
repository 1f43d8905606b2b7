// The hooks of the PowerPC emulation template: start-up defaults, the step
// after the command line, the hand-over of the options record, the ppc476
// padding fill, the PLT and GOT places of the built-in scripts, and the
// decision for branch trampolines before the layout.
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "qv/emul/eelf32ppc.h"
#include "qv/link/layout.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvtokens.h"
#include "zem/core/section.h"

namespace {

// Calls the emulation hooks directly, without a full link, and checks the global link settings,
// the options record and the script tree they change. The tests set up just the globals their hook
// reads. Several run a table of cases, and those reset the emulation state, or the parsed script,
// before each case because the hooks write their decisions back into it.
class PpcHooks : public drivertest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ppc_emul_reset_states();
    ppc_elf_options_reset();
  }
  ppc_emul e = ppc_emul_context(0);
};

TEST_F(PpcHooks, StartUpAllowsSharedInputsAndLeavesRelroOff) {
  // All three start at the opposite of the expected value, so each check proves that the hook
  // wrote it.
  lang_input_flags.dynamic = 0;
  qv_settings.has_shared = false;
  qv_link_params.relro = 1;
  ppc_emul_init_before_options(e);
  EXPECT_EQ(lang_input_flags.dynamic, 1u);
  EXPECT_TRUE(qv_settings.has_shared);
  EXPECT_EQ(qv_link_params.relro, 0u);
}

TEST_F(PpcHooks, OnlyPieOutputsGetDf1Pie) {
  constexpr uint32_t kDf1Pie = 0x08000000;
  for (unsigned kind : {ZEM_OUTPUT_EXECUTABLE, ZEM_OUTPUT_SHARED, ZEM_OUTPUT_PIE}) {
    qv_link_params.output_kind = kind;
    // The preset bit 0x4 has to survive: a PIE output ends with 0x08000004, the other kinds with
    // 0x4 unchanged.
    qv_link_params.dt_flags_1 = 0x4;
    ppc_emul_after_command_line(e);
    EXPECT_EQ(qv_link_params.dt_flags_1, kind == ZEM_OUTPUT_PIE ? 0x4 | kDf1Pie : 0x4u);
  }
}

TEST_F(PpcHooks, HandOverSettlesStubSymbolsAndPageSize) {
  // A given value of -1 means the user did not choose. It settles to 1 for shared and PIE outputs
  // and when relocations are emitted, otherwise to 0. An explicit 0 or 1 stands whatever the
  // output kind.
  struct Case {
    unsigned output_kind;
    bool emit_relocs;
    int32_t given;
    int32_t settled;
  } cases[] = {
      {ZEM_OUTPUT_EXECUTABLE, false, -1, 0}, {ZEM_OUTPUT_SHARED, false, -1, 1},
      {ZEM_OUTPUT_PIE, false, -1, 1},        {ZEM_OUTPUT_EXECUTABLE, true, -1, 1},
      {ZEM_OUTPUT_SHARED, false, 0, 0},      {ZEM_OUTPUT_EXECUTABLE, false, 1, 1},
  };
  for (const Case &c : cases) {
    // The hook overwrites emit_stub_syms with the settled value, so each case starts from fresh
    // state and then sets its own.
    ppc_emul_reset_states();
    qv_link_params.output_kind = c.output_kind;
    qv_link_params.emit_relocs = c.emit_relocs;
    e.state.options.emit_stub_syms = c.given;
    ppc_emul_make_output_sections(e);
    EXPECT_EQ(e.state.options.emit_stub_syms, c.settled);
  }

  // The workaround's page size: the common page size, never below 4096.
  struct PageCase {
    int32_t given;
    uint32_t common;
    int32_t pagesize, log2;
  } pages[] = {{0, 0x10000, 0x10000, 16}, {0, 1024, 4096, 12}, {0x20000, 4096, 0x20000, 17}};
  for (const PageCase &c : pages) {
    ppc_emul_reset_states();
    qv_settings.common_page_size = c.common;
    // Zero asks for the default. A common size of 1024 is raised to 4096 (log 12), while a given
    // 0x20000 wins over the common 4096 and yields log 17.
    e.state.options.pagesize = c.given;
    ppc_emul_make_output_sections(e);
    EXPECT_EQ(e.state.options.pagesize, c.pagesize);
    EXPECT_EQ(e.state.options.pagesize_log2, c.log2);
  }
}

TEST_F(PpcHooks, Ppc476FillsOnlyZeroPaddingOfCodeSections) {
  zem_file *output = make_output();
  zem_section_record *code = zem_add_section_with_flags(output, ".text", ZEM_SEC_ALLOC | ZEM_SEC_CODE);
  zem_section_record *data = zem_add_section_with_flags(output, ".data", ZEM_SEC_ALLOC | ZEM_SEC_DATA);
  static lang_fill explicit_fill{1, {0xff}};
  // Builds a padding node that is not linked into the script tree, since the hook gets the node
  // itself.
  auto padding = [](zem_section_record *s, lang_fill *fill, uint32_t size) {
    auto *p = lang_node_new<lang_padding_node>();
    p->kind = LANG_PADDING;
    p->output_section = s;
    p->fill = fill;
    p->size = size;
    return p;
  };
  // Only this node meets all the conditions: code section, empty fill and a size above zero. Each
  // of the next three breaks exactly one of them and must keep its fill pointer.
  lang_padding_node *zero_code = padding(code, &lang_empty_fill, 8);
  lang_padding_node *filled_code = padding(code, &explicit_fill, 8);
  lang_padding_node *zero_data = padding(data, &lang_empty_fill, 8);
  lang_padding_node *empty_code = padding(code, &lang_empty_fill, 0);
  for (lang_padding_node *p : {zero_code, filled_code, zero_data, empty_code})
    ppc_emul_fill_code_padding(e, p, true);
  ASSERT_EQ(zero_code->fill->size, 4u);
  // The length is passed explicitly because the pattern contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(zero_code->fill->data), 4),
            std::string("\x48\x00\x00\x02", 4));
  EXPECT_EQ(filled_code->fill, &explicit_fill);
  EXPECT_EQ(zero_data->fill, &lang_empty_fill);
  EXPECT_EQ(empty_code->fill, &lang_empty_fill);

  // The byte order follows the output file.
  lang_padding_node *little = padding(code, &lang_empty_fill, 4);
  // The last argument selects big-endian order when true, so false gives the same four bytes
  // reversed.
  ppc_emul_fill_code_padding(e, little, false);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(little->fill->data), 4),
            std::string("\x02\x00\x00\x48", 4));
}

TEST_F(PpcHooks, PltKindDisablesTheUnusedPlaces) {
  auto places = [&](int plt_kind, bool sdata_got) {
    // Parses the script again for each combination, because the hook marks places in the tree and
    // the marks would carry over.
    scripttest::reset();
    qv_sysroot = "";
    scripttest::parse(ppc_script_text(ppc_script_kind::xc, ppc_script_flavour::hosted, false));
    e.state.sdata_got = sdata_got;
    ppc_emul_set_plt_got_places(e, plt_kind);
    std::string text;
    // Collects the places in script order, so the text shows which of the two .got and .plt
    // statements stayed active. A constraint of -1 marks a disabled one.
    for (lang_output_node *os = lang_output_list; os != nullptr; os = os->next_output)
      if (std::string(os->name) == ".plt" || std::string(os->name) == ".got")
        text += std::string(os->name) + "=" + std::to_string(os->constraint) + " ";
    return text;
  };
  // Kind 1 keeps the first .got and .plt, kind 0 the second pair. With sdata_got, kind 1 takes the
  // second .got but still the first .plt; for kind 0 the flag changes nothing.
  EXPECT_EQ(places(1, false), ".got=0 .plt=0 .got=-1 .plt=-1 ");
  EXPECT_EQ(places(0, false), ".got=-1 .plt=-1 .got=0 .plt=0 ");
  EXPECT_EQ(places(1, true), ".got=-1 .plt=0 .got=0 .plt=-1 ");
  EXPECT_EQ(places(0, true), ".got=-1 .plt=-1 .got=0 .plt=0 ");

  // A script with one SPECIAL .plt keeps it.
  scripttest::reset();
  // Here the SPECIAL .plt is the only place, so disabling it would leave the table without one.
  scripttest::parse("SECTIONS { .plt : SPECIAL { *(.plt) } }");
  ppc_emul_set_plt_got_places(e, 0);
  EXPECT_EQ(lang_output_lookup(".plt", SPECIAL, false)->constraint, SPECIAL);
}

TEST_F(PpcHooks, TrampolinesWhenCodeSpansMoreThanABranchReaches) {
  // The span runs from the start of the low section to the end of the high one. With 0x2000001 the
  // last byte lies 0x2000000 above the first, one too far, so trampolines are switched on and
  // relax_mode drops to 0. Mode 1 asks for them even across 0x100 bytes.
  struct Case {
    int32_t relax;
    uint32_t span;
    bool ppc476;
    int32_t trampolines;
    int32_t relax_after;
  } cases[] = {
      {-1, 0x2000000, false, 0, -1},  // high - low = 0x1ffffff: still in reach
      {-1, 0x2000001, false, 1, 0},
      {1, 0x100, false, 1, 0},
      {2, 0x4000000, false, 0, 2},    // turned off by the user
      {2, 0x100, true, 0, 0},         // the ppc476 workaround needs relaxation
  };
  for (const Case &c : cases) {
    scripttest::reset();
    qv_sysroot = "";
    // The output of the previous case still holds its sections, which would count towards the
    // span, so it is closed and replaced.
    if (qv_link_params.output != nullptr) zem_close_handle_unwritten(qv_link_params.output);
    qv_link_params.output = nullptr;
    zem_file *output = make_output();
    ppc_emul_reset_states();
    const uint32_t code_flags = ZEM_SEC_ALLOC | ZEM_SEC_CODE | ZEM_SEC_HAS_CONTENTS;
    zem_section_record *low = zem_add_section_with_flags(output, ".text", code_flags);
    zem_section_record *high = zem_add_section_with_flags(output, ".far", code_flags);
    low->address = 0x1000;
    low->size = 0x10;
    // Places the end of this section at 0x1000 + span. For 0x2000000 it starts at 0x2000ff0 and
    // its last byte is 0x2000fff, which is 0x1ffffff above the low start.
    high->address = 0x1000 + c.span - 0x10;
    high->size = 0x10;
    exp_eval_state.phase = PHASE_MARK;  // sizes are already known
    qv_link_params.relax_mode = c.relax;
    e.state.options.ppc476_workaround = c.ppc476;
    ppc_emul_before_layout(e);
    EXPECT_EQ(e.state.options.branch_trampolines, c.trampolines) << c.span;
    EXPECT_EQ(qv_link_params.relax_mode, c.relax_after) << c.span;
  }
}

TEST_F(PpcHooks, WarningSectionsBecomeWarningsAndContributeNothing) {
  make_output();
  // A raw binary input turns the file's bytes into section contents, so this text becomes the
  // warning.
  testkit::write_file(dir / "w.bin", "beware of w");
  zem_file *file = zem_open_read("w.bin", "binary");
  ASSERT_TRUE(zem_identify_format(file, ZEM_KIND_OBJECT));
  zem_section_record *s = file->first_section;
  zem_change_section_name(file, s, ".vok.warning");
  lang_input_node *node = lang_new_input_statement("w.bin", LANG_FILE_PLAIN, nullptr, true);
  node->file = file;
  lang_add_to_link(node);
  exp_eval_state.phase = PHASE_MARK;
  qv_link_params.relax_mode = 2;
  const std::string err = drivertest::stderr_of([&] { ppc_emul_before_layout(e); });
  EXPECT_NE(err.find("beware of w"), std::string::npos) << err;
  // Size 0 together with the exclude flag keeps the text out of the output once it has been
  // printed.
  EXPECT_EQ(s->size, 0u);
  EXPECT_EQ(s->flags & (ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP), ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP);
}

TEST_F(PpcHooks, SharedLibraryCandidatesInASearchDirectory) {
  // The files need not be valid objects: the hook's result tells whether a candidate file was
  // found, not whether it is a usable library.
  testkit::write_file(dir / "libfoo.so", "not an object");
  testkit::write_file(dir / "exact.so", "not an object");
  search_dir_entry search_dir{nullptr, const_cast<char *>("."), true};
  auto node_for = [](const char *name, bool full_name) {
    lang_input_node *node = lang_new_input_statement(name, LANG_FILE_SEARCHED, nullptr, false);
    node->from_library = 1;
    node->search_dirs = 1;
    node->full_name_given = full_name;
    return node;
  };
  // The plain name foo is expanded to libfoo.so, while a full name is tried as written. Either way
  // the node's file_name becomes the path that was found.
  lang_input_node *by_name = node_for("foo", false);
  EXPECT_TRUE(ppc_emul_open_shared_library(e, "", &search_dir, by_name));
  EXPECT_STREQ(by_name->file_name, "./libfoo.so");
  lang_input_node *exact = node_for("exact.so", true);
  EXPECT_TRUE(ppc_emul_open_shared_library(e, "", &search_dir, exact));
  EXPECT_STREQ(exact->file_name, "./exact.so");
  EXPECT_FALSE(ppc_emul_open_shared_library(e, "", &search_dir, node_for("bar", false)));
  lang_input_node *plain = node_for("foo", false);
  // libfoo.so exists, so the refusal comes from this flag alone: only names given as libraries are
  // searched for.
  plain->from_library = 0;
  EXPECT_FALSE(ppc_emul_open_shared_library(e, "", &search_dir, plain));
  for (lang_input_node *n : {by_name, exact})
    if (n->file != nullptr) zem_close_handle_unwritten(n->file);
}

TEST_F(PpcHooks, JustSymbolsOfASharedLibraryStopTheLink) {
  zem_file *file = binary_input("lib.so");
  // The flag is what marks a file as a shared library here; the contents are raw bytes.
  file->file_flags |= ZEM_F_DYNAMIC;
  lang_input_node *node = lang_new_input_statement("lib.so", LANG_FILE_PLAIN, nullptr, false);
  node->file = file;
  node->as_needed = 1;
  // False means the hook did not take over the file, so the caller carries on with it.
  EXPECT_FALSE(ppc_emul_known_input_file(e, node));
  node->just_symbols = 1;
  EXPECT_EXIT(ppc_emul_known_input_file(e, node), testing::ExitedWithCode(1),
              "qv: --just-symbols may not be used on DSO: lib.so\n");
}

}  // namespace
