// Orphans of the PowerPC emulations take the flags of their unplaced
// namesakes in later inputs of the link: which namesakes count, also when
// inputs and sections come after earlier orphans were placed.
#include <string>

#include "driver_fixture.h"
#include "qv/emul/eelf32ppc.h"
#include "qv/link/inputs.h"
#include "qv/link/mapping.h"
#include "zem/core/section.h"

namespace {

constexpr uint32_t kReadOnly =
    ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_READONLY | ZEM_SEC_DATA | ZEM_SEC_HAS_CONTENTS;
constexpr uint32_t kWritable = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_DATA | ZEM_SEC_HAS_CONTENTS;

class PpcNamesakes : public drivertest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ppc_emul_reset_states();
    scripttest::parse(
        "SECTIONS {\n"
        "  .text : { *(.text) }\n"
        "  .rodata : { *(.rodata) }\n"
        "  .data : { *(.data) }\n"
        "  .bss : { *(.bss) }\n"
        "}\n");
    make_output();
  }

  // A fresh input of the link whose one section has the given name and flags.
  zem_section_record *linked(const std::string &name, uint32_t flags) {
    zem_file *file = binary_input("in" + std::to_string(++inputs_) + ".bin");
    zem_section_record *s = file->first_section;
    zem_change_section_name(file, s, lang_text_copy(name.c_str()));
    s->flags = flags;
    auto *node = lang_new_input_statement(file->file_name, LANG_FILE_PLAIN, nullptr, false);
    node->file = file;
    lang_add_to_link(node);
    return s;
  }

  // The script's statement that the orphan's own statement follows (other
  // orphans of the same kind may come between).
  std::string placed_after(zem_section_record *s) {
    lang_output_node *os = ppc_emul_place_orphan_section(ppc_emul_context(0), s, s->name, 0);
    std::string previous = "(none)";
    for (lang_node *n = lang_root_list.head; n != nullptr; n = n->next) {
      if (n == os) return previous;
      if (n->kind != LANG_OUTPUT_SECTION) continue;
      const std::string name = static_cast<lang_output_node *>(n)->name;
      if (name == ".text" || name == ".rodata" || name == ".data" || name == ".bss")
        previous = name;
    }
    return "(not in the tree)";
  }

  int inputs_ = 0;
};

TEST_F(PpcNamesakes, OnlyUnplacedNamesakesOfLaterInputsCount) {
  // A writable namesake two inputs on, past one without the name.
  zem_section_record *later = linked(".later", kReadOnly);
  linked(".other", kWritable);
  linked(".later", kWritable);
  // A writable namesake only before the orphan.
  linked(".earlier", kWritable);
  zem_section_record *earlier = linked(".earlier", kReadOnly);
  // A writable namesake in a later input that a rule already placed.
  zem_section_record *taken = linked(".taken", kReadOnly);
  linked(".taken", kWritable)->output_section = &zem_abs_section;
  // A writable second section of the name in the orphan's own input.
  zem_section_record *twin = linked(".twin", kReadOnly);
  ASSERT_NE(zem_add_duplicate_section_with_flags(twin->owner, ".twin", kWritable), nullptr);

  EXPECT_EQ(placed_after(later), ".data");
  EXPECT_EQ(placed_after(earlier), ".rodata");
  EXPECT_EQ(placed_after(taken), ".rodata");
  EXPECT_EQ(placed_after(twin), ".data");
}

TEST_F(PpcNamesakes, SectionsMadeAfterAnOrphanWasPlacedAreSeen) {
  zem_section_record *first = linked(".first", kReadOnly);
  zem_section_record *second = linked(".second", kReadOnly);
  zem_section_record *third = linked(".third", kReadOnly);
  zem_file *last = linked(".other", kWritable)->owner;
  EXPECT_EQ(placed_after(first), ".rodata");
  // A namesake added to an input already in the link, and a new input.
  ASSERT_NE(zem_add_section_with_flags(last, ".second", kWritable), nullptr);
  EXPECT_EQ(placed_after(second), ".data");
  linked(".third", kWritable);
  EXPECT_EQ(placed_after(third), ".data");
}

}  // namespace
