// Removal of output sections that stayed empty: a statement with nothing in
// it is marked ignored and its section leaves the output file; one that
// assigns a symbol inside leaves the file too but is not ignored, so the
// symbol still gets its place; a statement with data stays.
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "qv/link/layout.h"
#include "qv/link/mapping.h"
#include "qv/script/qvlang_builders.h"

namespace {

const qv_emulation kStripEmulation = [] {
  qv_emulation e = drivertest::kQuietEmulation;
  e.name = "strip-test";
  e.before_layout = lang_strip_empty_output_sections;
  e.after_layout = [] { lang_relaxation_loop(true); };
  return e;
}();

class StripEmpty : public drivertest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    emul_current = &kStripEmulation;
    lang_mapping_reset();
    lang_layout_reset();
    search_set_output_arch("powerpc:common", ZEM_ARCH_UNKNOWN);
    lang_output_format = "binary";
    testkit::write_file(dir / "a.bin", std::string(16, 'x'));
  }
};

TEST_F(StripEmpty, EmptySectionsLeaveTheOutput) {
  scripttest::parse(
      "OUTPUT_ARCH(powerpc:common) TARGET(binary)\n"
      "SECTIONS { .text 0x1000 : { a.bin(.data) } .none : { *(.nothing) } .sym : { mark = .; }\n"
      "           .fill : { FILL(0xff) }\n"
      "           .data : { BYTE(1) } }\nINPUT(a.bin)\n");
  lang_add_output_statement("out.bin");
  const std::string err = drivertest::stderr_of([] { lang_link_driver(); });
  EXPECT_EQ(err, "");

  std::vector<std::string> kept;
  for (zem_section_record *s = qv_link_params.output->first_section; s != nullptr; s = s->next)
    kept.push_back(s->name);
  EXPECT_EQ(kept, (std::vector<std::string>{".text", ".data"}));
  EXPECT_EQ(qv_link_params.output->section_count, 2u);

  // .none never received anything, so it never got a section at all.
  EXPECT_EQ(lang_output_lookup(".none", 0, false)->section, nullptr);
  lang_output_node *sym = lang_output_lookup(".sym", 0, false);
  ASSERT_NE(sym->section, nullptr);
  EXPECT_TRUE(sym->updates_dot);
  EXPECT_FALSE(sym->ignored);
  EXPECT_NE(sym->section->flags & ZEM_SEC_EXCLUDE, 0u);
  // A FILL makes the section, but nothing in it keeps it.
  lang_output_node *fill = lang_output_lookup(".fill", 0, false);
  ASSERT_NE(fill->section, nullptr);
  EXPECT_TRUE(fill->ignored);
  EXPECT_EQ(lang_output_lookup(".data", 0, false)->section->address, 0x1010u);
}

}  // namespace
