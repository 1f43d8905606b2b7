// Orphan placement of the PowerPC emulations: which statement an orphan
// joins or follows, by its name, flags and kind.
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "qv/emul/eelf32ppc.h"
#include "qv/link/layout.h"
#include "qv/link/mapping.h"
#include "qv/script/qvlang_builders.h"
#include "zem/core/section.h"

namespace {

constexpr uint32_t ALLOC = ZEM_SEC_ALLOC, LOAD = ZEM_SEC_LOAD, RO = ZEM_SEC_READONLY,
                   CODE = ZEM_SEC_CODE, DATA = ZEM_SEC_DATA, CONTENTS = ZEM_SEC_HAS_CONTENTS,
                   TLS = ZEM_SEC_THREAD_LOCAL, SMALL = ZEM_SEC_SMALL_DATA,
                   DEBUG = ZEM_SEC_DEBUGGING;

constexpr const char *kScript =
    "SECTIONS {\n"
    "  .interp : { *(.interp) }\n"
    "  .rela.text : { *(.rela.text) }\n"
    "  .rela.plt : { *(.rela.plt) }\n"
    "  .rela.dyn : { *(.rela.dyn) }\n"
    "  .text : { *(.text) }\n"
    "  .rodata : { *(.rodata) }\n"
    "  .tdata : { *(.tdata) }\n"
    "  .data : { *(.data) }\n"
    "  .sdata : { *(.sdata) }\n"
    "  .bss : { *(.bss) }\n"
    "  .comment 0 : { *(.comment) }\n"
    "  .keep : { *(.keep) }\n"
    "}\n";

class PpcOrphans : public drivertest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ppc_emul_reset_states();
    scripttest::parse(kScript);
    make_output();
  }

  // A fresh input whose one section has the given name and flags.
  zem_section_record *section(const std::string &name, uint32_t flags) {
    zem_file *file = binary_input("in" + std::to_string(++inputs_) + ".bin");
    zem_section_record *s = file->first_section;
    zem_change_section_name(file, s, lang_text_copy(name.c_str()));
    s->flags = flags;
    return s;
  }

  // The name of the output-section statement just before `os` in the tree.
  std::string statement_before(const lang_output_node *os) {
    std::string previous;
    for (lang_node *n = lang_root_list.head; n != nullptr; n = n->next) {
      if (n == os) return previous;
      if (n->kind == LANG_OUTPUT_SECTION) previous = static_cast<lang_output_node *>(n)->name;
    }
    return "(not in the tree)";
  }

  lang_output_node *place(zem_section_record *s) {
    return ppc_emul_place_orphan_section(ppc_emul_context(0), s, s->name, 0);
  }

  int inputs_ = 0;
};

TEST_F(PpcOrphans, FlagsChooseTheStatementToFollow) {
  struct Case {
    const char *name;
    uint32_t flags;
    const char *after;
  } cases[] = {
      {".text.extra", ALLOC | LOAD | RO | CODE | CONTENTS, ".text"},
      {".rodata.extra", ALLOC | LOAD | RO | DATA | CONTENTS, ".rodata"},
      {".data.extra", ALLOC | LOAD | DATA | CONTENTS, ".data"},
      {".bss.extra", ALLOC, ".bss"},
      {".tdata.extra", ALLOC | LOAD | DATA | CONTENTS | TLS, ".tdata"},
      {".sdata.extra", ALLOC | LOAD | DATA | CONTENTS | SMALL, ".sdata"},
      {".note.extra", ALLOC | LOAD | RO | CONTENTS, ".interp"},
      {".info.extra", CONTENTS, ".comment"},
  };
  for (const Case &c : cases) {
    lang_output_node *os = place(section(c.name, c.flags));
    ASSERT_NE(os, nullptr) << c.name;
    EXPECT_STREQ(os->name, c.name);
    EXPECT_EQ(statement_before(os), c.after) << c.name;
  }
}

TEST_F(PpcOrphans, SameNamedStatementReceivesTheSection) {
  lang_output_node *keep = lang_output_lookup(".keep", 0, false);
  EXPECT_EQ(place(section(".keep", ALLOC | LOAD | DATA | CONTENTS)), keep);
  // Warning sections of an executable go into .text.
  lang_output_node *text = lang_output_lookup(".text", 0, false);
  EXPECT_EQ(place(section(".vok.warning.f", RO | CONTENTS)), text);
}

TEST_F(PpcOrphans, RelocationSectionsFollowTheirKind) {
  // With combined relocations (the default) an allocated .rela section
  // joins .rela.dyn.
  lang_output_node *dyn = lang_output_lookup(".rela.dyn", 0, false);
  EXPECT_EQ(place(section(".rela.foo", ALLOC | LOAD | RO | CONTENTS)), dyn);
  // Without, it keeps its name and follows the last relocation statement
  // before the PLT relocations.
  qv_link_params.combreloc = 0;
  lang_output_node *os = place(section(".rela.bar", ALLOC | LOAD | RO | CONTENTS));
  EXPECT_STREQ(os->name, ".rela.bar");
  EXPECT_EQ(statement_before(os), ".rela.text");
}

TEST_F(PpcOrphans, NamesakesInLaterInputsMergeTheirFlags) {
  // A read-only section and a writable one of the same name in the next
  // input: the orphan is placed as writable data.
  zem_section_record *ro = section(".mixed", ALLOC | LOAD | RO | DATA | CONTENTS);
  zem_section_record *rw = section(".mixed", ALLOC | LOAD | DATA | CONTENTS);
  ro->owner->link_next_or_table = rw->owner;
  for (zem_file *f : {ro->owner, rw->owner}) f->user_data = lang_node_new<lang_input_node>();
  lang_output_node *os = place(ro);
  EXPECT_EQ(statement_before(os), ".data");
  ro->owner->link_next_or_table = nullptr;
}

TEST_F(PpcOrphans, DebuggingSectionsAreLeftWithoutAPlace) {
  lang_output_node *os = place(section(".debug_extra", CONTENTS | DEBUG));
  ASSERT_NE(os, nullptr);
  EXPECT_STREQ(os->name, ".debug_extra");
}

}  // namespace
