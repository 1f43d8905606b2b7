// Orphans placed by an emulation through lang_place_orphan_section: the new
// statements follow the chosen statement in the tree and in the output
// file, orphans of one kind stay together in placement order, and a name
// that is a plain identifier gets __start_ and __stop_ symbols. Also the
// search for a statement by section flags.
#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "qv/link/layout.h"
#include "qv/link/mapping.h"
#include "qv/link/orphans.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang_builders.h"

namespace {

lang_orphan_place place;
// The output-section name each orphan gets, by input file name.
std::string orphan_name(const zem_section_record *s) {
  const std::string file = s->owner->file_name;
  return file == "b.bin" ? "my_b" : file == "c.bin" ? ".my.c" : "";
}

lang_output_node *place_after_text(zem_section_record *s, const char *, int constraint) {
  const std::string name = orphan_name(s);
  if (name.empty()) return nullptr;
  lang_output_node *text = lang_output_lookup(".text", 0, false);
  return lang_place_orphan_section(s, lang_text_copy(name.c_str()), constraint, text, &place,
                                   nullptr, nullptr);
}

const qv_emulation kOrphanEmulation = [] {
  qv_emulation e = drivertest::kQuietEmulation;
  e.name = "orphan-test";
  e.place_orphan_section = place_after_text;
  e.after_layout = [] { lang_relaxation_loop(true); };
  return e;
}();

class OrphanPlacement : public drivertest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    emul_current = &kOrphanEmulation;
    place = lang_orphan_place{};
    search_set_output_arch("powerpc:common", ZEM_ARCH_UNKNOWN);
    lang_output_format = "binary";
    qv_settings.build_constructors = true;
    for (const char *name : {"a.bin", "b.bin", "c.bin", "d.bin"})
      testkit::write_file(dir / name, std::string(16, 'x'));
  }

  std::vector<std::string> output_sections() {
    std::vector<std::string> names;
    for (zem_section_record *s = qv_link_params.output->first_section; s != nullptr; s = s->next)
      names.push_back(s->name);
    return names;
  }

  std::vector<std::string> statements() {
    std::vector<std::string> names;
    for (lang_node *n = lang_root_list.head; n != nullptr; n = n->next)
      if (n->kind == LANG_OUTPUT_SECTION && n != lang_abs_output_node)
        names.push_back(static_cast<lang_output_node *>(n)->name);
    return names;
  }

  std::vector<std::string> output_list() {
    std::vector<std::string> names;
    const lang_output_node *previous = nullptr;
    for (lang_output_node *o = lang_output_list; o != nullptr; o = o->next_output) {
      EXPECT_EQ(o->prev_output, previous) << o->name;
      previous = o;
      if (o != lang_abs_output_node) names.push_back(o->name);
    }
    return names;
  }
};

TEST_F(OrphanPlacement, FollowTheChosenStatementInOrder) {
  scripttest::parse(
      "OUTPUT_ARCH(powerpc:common) TARGET(binary)\n"
      "SECTIONS { .text 0x1000 : { a.bin(.data) } .end : { d.bin(.data) } }\n"
      "INPUT(a.bin b.bin c.bin d.bin)\n");
  lang_add_output_statement("out.bin");
  const std::string err = drivertest::stderr_of([] { lang_link_driver(); });
  EXPECT_EQ(err, "");

  const std::vector<std::string> order = {".text", "my_b", ".my.c", ".end"};
  EXPECT_EQ(output_sections(), order);
  EXPECT_EQ(statements(), order);
  EXPECT_EQ(output_list(), order);
  EXPECT_EQ(lang_output_lookup("my_b", 0, false)->section->address, 0x1010u);
  EXPECT_EQ(lang_output_lookup(".my.c", 0, false)->section->address, 0x1020u);
  EXPECT_EQ(lang_output_lookup(".end", 0, false)->section->address, 0x1030u);

  // Only the plain identifier gets start and stop symbols: PROVIDE
  // statements of dot, one first inside the new statement, one after it.
  auto provided = [](lang_node *n) {
    return n != nullptr && n->kind == LANG_ASSIGNMENT
               ? std::string(static_cast<lang_assignment_node *>(n)->expression->assign.dst)
               : std::string();
  };
  lang_output_node *b = lang_output_lookup("my_b", 0, false);
  lang_output_node *c = lang_output_lookup(".my.c", 0, false);
  EXPECT_EQ(provided(b->children.head), "__start_my_b");
  EXPECT_EQ(provided(b->next), "__stop_my_b");
  EXPECT_EQ(c->children.head->kind, LANG_INPUT_SECTION);
  EXPECT_EQ(b->next->next, c);
}

// INSERT moves a script's statements in the tree, in lang_output_list and
// in the output file alike, whether or not the moved run or the statement it
// follows is the last of the list.
TEST_F(OrphanPlacement, InsertMovesStatementsInEveryList) {
  // The scripts with INSERT come first, as a -T script read before the
  // main one does.
  const char *main_script =
      "SECTIONS { .text 0x1000 : { a.bin(.data) } .data : { b.bin(.data) } "
      ".tail : { c.bin(.data) } }\n"
      "INPUT(a.bin b.bin c.bin d.bin)\n";
  struct insert_case {
    const char *inserts;
    std::vector<std::string> order;
  };
  const insert_case cases[] = {
      {"SECTIONS { .mid : { d.bin(.data) } } INSERT AFTER .text;",
       {".text", ".mid", ".data", ".tail"}},
      {"SECTIONS { .mid : { d.bin(.data) } } INSERT BEFORE .tail;",
       {".text", ".data", ".mid", ".tail"}},
      // Neither the first run nor the statement it follows is the last of
      // the list when it moves.
      {"SECTIONS { .x : { d.bin(.data) } } INSERT AFTER .data;\n"
       "SECTIONS { .y : { BYTE(1) } } INSERT BEFORE .data;",
       {".text", ".y", ".data", ".x", ".tail"}},
      {"SECTIONS { .x : { d.bin(.data) } .y : { BYTE(1) } } INSERT AFTER .tail;",
       {".text", ".data", ".tail", ".x", ".y"}},
  };
  for (const insert_case &c : cases) {
    SCOPED_TRACE(c.inserts);
    TearDown();
    SetUp();
    scripttest::parse(std::string("OUTPUT_ARCH(powerpc:common) TARGET(binary)\n") + c.inserts +
                      "\n" + main_script);
    lang_add_output_statement("out.bin");
    EXPECT_EQ(drivertest::stderr_of([] { lang_link_driver(); }), "");
    EXPECT_EQ(statements(), c.order);
    EXPECT_EQ(output_list(), c.order);
    EXPECT_EQ(output_sections(), c.order);
    // A statement made after the moves still goes at the end of the list.
    lang_output_node *added = lang_output_lookup(".added", 0, true);
    EXPECT_EQ(added->prev_output->name, c.order.back());
    EXPECT_EQ(added->next_output, nullptr);
  }
}

// The orphan pass over many inputs: orphans are placed input by input in
// list order; an orphan placed meanwhile by another is not placed again;
// a section made at the end of a list not yet walked to its end is placed
// too.
std::vector<std::string> placed_orphans;

lang_output_node *record_orphan(zem_section_record *s, const char *, int) {
  const std::string file = s->owner->file_name;
  placed_orphans.push_back(file.substr(file.rfind('/') + 1) + ":" + s->name);
  if (file.ends_with("i05.bin")) {
    for (zem_file *f = qv_link_params.input_files; f != nullptr;
         f = static_cast<zem_file *>(f->link_next_or_table)) {
      const std::string name = f->file_name;
      if (name.ends_with("i20.bin")) f->first_section->output_section = &zem_abs_section;
      if (name.ends_with("i02.bin") || name.ends_with("i05.bin") || name.ends_with("i17.bin") ||
          name.ends_with("i30.bin"))
        zem_add_section_with_flags(f, ".late", ZEM_SEC_ALLOC);
    }
  }
  return nullptr;
}

TEST_F(OrphanPlacement, OrphansOfManyInputsArePlacedInInputOrder) {
  qv_emulation recorder = kOrphanEmulation;
  recorder.place_orphan_section = record_orphan;
  emul_current = &recorder;
  placed_orphans.clear();
  std::string inputs;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = (i < 10 ? "i0" : "i") + std::to_string(i) + ".bin";
    testkit::write_file(dir / name, std::string(4, 'x'));
    inputs += " " + name;
    if (i == 0 || i == 20) continue;
    expected.push_back(name + ":.data");
    if (i == 5 || i == 17 || i == 30) expected.push_back(name + ":.late");
  }
  scripttest::parse("OUTPUT_ARCH(powerpc:common) TARGET(binary)\n"
                    "SECTIONS { .text 0x1000 : { i00.bin(.data) } }\nINPUT(" + inputs + ")\n");
  lang_add_output_statement("out.bin");
  drivertest::stderr_of([] { lang_link_driver(); });
  EXPECT_EQ(placed_orphans, expected);
}

TEST_F(OrphanPlacement, FlagSearchPrefersTheLastMatch) {
  scripttest::parse(
      "OUTPUT_ARCH(powerpc:common) TARGET(binary)\n"
      "SECTIONS { .text 0x1000 : { a.bin(.data) } .rodata : { BYTE(1) } .data2 : { d.bin(.data) } "
      "/DISCARD/ : { *(.data) } }\nINPUT(a.bin d.bin)\n");
  lang_add_output_statement("out.bin");
  drivertest::stderr_of([] { lang_link_driver(); });
  zem_section_record orphan{};
  orphan.name = ".data.orphan";
  const uint32_t data_flags =
      ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA;
  lang_output_node *exact = nullptr;
  lang_output_node *found = lang_output_node_for_flags(&orphan, data_flags, &exact, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->name, ".data2");
  EXPECT_EQ(exact, found);

  // An allocated section without contents has no exact match and takes the
  // last allocated statement; code finds no statement of its kind at all.
  exact = nullptr;
  found = lang_output_node_for_flags(&orphan, ZEM_SEC_ALLOC, &exact, nullptr);
  EXPECT_EQ(exact, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->name, ".data2");
  EXPECT_EQ(lang_output_node_for_flags(&orphan, ZEM_SEC_ALLOC | ZEM_SEC_CODE, nullptr, nullptr),
            nullptr);
}

}  // namespace
