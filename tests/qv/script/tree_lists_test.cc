// The statement tree: lists, the stack of current lists, input nodes and
// the walkers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/msg/config.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "script_fixture.h"

namespace {

TEST(TreeLists, AppendAndCutTail) {
  scripttest::reset();
  lang_node_list list;
  // A list's tail is the address of the next pointer to be filled, so a list must be cleared
  // before anything is appended to it.
  lang_list_clear(&list);
  auto *a = lang_new_statement<lang_object_symbols_node>(LANG_OBJECT_SYMBOLS, &list);
  // The copy is a mark taken while the list holds only a; its tail is the address of a's next
  // pointer.
  lang_node_list copy = list;
  auto *b = lang_new_statement<lang_constructors_node>(LANG_CONSTRUCTORS, &list);
  auto *c = lang_new_statement<lang_object_symbols_node>(LANG_OBJECT_SYMBOLS, &list);
  // The cut splits the list at the mark. The list keeps a and gets its old tail back, and the copy
  // no longer mirrors the list but takes over b and c.
  lang_list_cut_tail(&list, &copy);
  EXPECT_EQ(list.head, a);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(list.tail, &a->next);
  EXPECT_EQ(copy.head, b);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(copy.tail, &c->next);
  // Appending after the cut goes to the end of the shortened list.
  auto *d = lang_new_statement<lang_object_symbols_node>(LANG_OBJECT_SYMBOLS, &list);
  EXPECT_EQ(a->next, d);
}

TEST(TreeListsDeath, ListStackLimits) {
  // EXPECT_EXIT runs the block in a child process, so the pushes leave this process untouched. The
  // stack holds ten lists, and the eleventh push ends the child with status 1.
  EXPECT_EXIT(
      {
        scripttest::reset();
        lang_node_list lists[11];
        for (lang_node_list &l : lists) {
          lang_list_clear(&l);
          push_stat_ptr(&l);
        }
      },
      testing::ExitedWithCode(1), "aborting at qv/qvlang:[0-9]+ in push_stat_ptr");
  // Popping with nothing pushed is fatal as well; the root list is the base and can't be taken
  // off.
  EXPECT_EXIT(
      {
        scripttest::reset();
        pop_stat_ptr();
      },
      testing::ExitedWithCode(1), "aborting at qv/qvlang:[0-9]+ in pop_stat_ptr");
  // The limit is checked from the good side too: exactly ten pushes fit, the newest list is
  // current, and ten pops lead back to the root list.
  scripttest::reset();
  lang_node_list lists[10];
  for (lang_node_list &l : lists) {
    lang_list_clear(&l);
    push_stat_ptr(&l);
  }
  EXPECT_EQ(lang_current_list, &lists[9]);
  for (int i = 0; i < 10; i++) pop_stat_ptr();
  EXPECT_EQ(lang_current_list, &lang_root_list);
}

TEST(TreeInputs, CreationKinds) {
  scripttest::reset();
  lang_input_flags.as_needed = 1;
  // A colon in front of a library name asks for that exact file name. The colon is dropped from
  // file_name, but sym_name keeps the option as written, giving -l:libfoo.a. The as_needed flag is
  // taken from the global flags when the node is created, so clearing it later doesn't change this
  // node.
  lang_input_node *full = lang_append_input_node(":libfoo.a", LANG_FILE_LIBRARY, nullptr);
  EXPECT_STREQ(full->file_name, "libfoo.a");
  EXPECT_STREQ(full->sym_name, "-l:libfoo.a");
  EXPECT_TRUE(full->full_name_given && full->from_library && full->search_dirs && full->real);
  EXPECT_TRUE(full->as_needed);
  lang_input_flags.as_needed = 0;
  // A lone colon has no name behind it, so it is kept as an ordinary library name.
  lang_input_node *colon = lang_append_input_node(":", LANG_FILE_LIBRARY, nullptr);
  EXPECT_STREQ(colon->file_name, ":");
  EXPECT_FALSE(colon->full_name_given);
  lang_input_node *symbols = lang_new_input_statement("s.o", LANG_FILE_JUST_SYMBOLS, "binary", false);
  EXPECT_TRUE(symbols->just_symbols && symbols->real);
  EXPECT_STREQ(symbols->target, "binary");
  EXPECT_TRUE(qv_has_input_file);

  qv_sysroot = "/opt/root";
  lang_input_flags.sysrooted = 1;
  // The leading = is replaced by the sysroot, so =/lib/x.o becomes /opt/root/lib/x.o. Only the
  // node's own sysrooted flag is cleared; the global one stays set for the inputs that follow.
  lang_input_node *rooted = lang_append_input_node("=/lib/x.o", LANG_FILE_PLAIN, nullptr);
  EXPECT_STREQ(rooted->file_name, "/opt/root/lib/x.o");
  EXPECT_FALSE(rooted->sysrooted);
  EXPECT_TRUE(lang_input_flags.sysrooted);
  qv_sysroot = nullptr;

  // Every node is on the input chain in creation order, listed or not.
  std::vector<std::string> names;
  lang_walk_input_nodes(
      [](lang_input_node *node, void *data) {
        // The walker takes a plain function and a data pointer, so the lambda can't capture and
        // gets the vector through data. The placeholder input has no file name and is recorded as
        // "-".
        static_cast<std::vector<std::string> *>(data)->push_back(node->file_name ? node->file_name : "-");
      },
      &names);
  EXPECT_EQ(names, (std::vector<std::string>{"-", "libfoo.a", ":", "s.o", "/opt/root/lib/x.o"}));
}

TEST(TreeWalk, ConstraintsGroupsAndConstructors) {
  scripttest::reset();
  scripttest::parse(R"(
GROUP(a.o)
SECTIONS {
  .dropped : { *(.x) }
  .ignored : { *(.y) }
  .ctors : { CONSTRUCTORS }
}
)");
  // The two marks are set by hand to compare them: a constraint of -1 hides a section's children
  // from the walker, while ignored does not.
  lang_output_lookup(".dropped", 0, false)->constraint = -1;
  lang_output_lookup(".ignored", 0, false)->ignored = 1;
  // This statement goes on the constructor list, not into the tree. The walker reaches it through
  // the CONSTRUCTORS statement.
  auto *data = lang_new_statement<lang_data_node>(LANG_DATA, &lang_constructor_list);
  data->data_kind = LONG;
  std::vector<uint32_t> kinds;
  lang_walk_statements([](lang_node *node, void *out) { static_cast<std::vector<uint32_t> *>(out)->push_back(node->kind); },
                       &kinds);
  // The first two entries are the placeholder and *ABS*. The group is followed by its a.o. Then
  // .dropped appears without its wildcard, .ignored with its wildcard, and .ctors with
  // CONSTRUCTORS and the data statement from the constructor list.
  EXPECT_EQ(kinds, (std::vector<uint32_t>{LANG_INPUT_FILE, LANG_OUTPUT_SECTION, LANG_GROUP, LANG_INPUT_FILE,
                                          LANG_OUTPUT_SECTION, LANG_OUTPUT_SECTION, LANG_WILDCARD,
                                          LANG_OUTPUT_SECTION, LANG_CONSTRUCTORS, LANG_DATA}));
}

TEST(TreeBuilders, StatementsOfTheOptionsAndConstructorSets) {
  scripttest::reset();
  lang_add_section_address(".text", exp_make_number(0x100), nullptr);
  lang_add_reloc_statement(1, nullptr, nullptr, "sym", exp_make_number(4));
  lang_add_target_statement("binary");
  lang_add_insert_statement(".data", true);
  EXPECT_EQ(scripttest::dump(), "address .text\nreloc\ntarget binary\ninsert before .data\n");
  // The three steps pass the placeholder, *ABS* and the address statement, which every dump order
  // change would upset.
  auto *reloc = static_cast<lang_reloc_node *>(lang_root_list.head->next->next->next);
  EXPECT_STREQ(reloc->symbol_name, "sym");
  // Building the statement does not evaluate its expression, so the addend is still 0 although the
  // expression is the number 4.
  EXPECT_EQ(reloc->addend, 0u);
}

TEST(TreeOutput, OutputFileStatement) {
  scripttest::reset();
  // The first OUTPUT wins over later ones in the script, but a direct call of lang_set_output_name
  // replaces it. Neither command leaves a statement in the tree: the dump shows just the one added
  // by lang_add_output_statement.
  scripttest::parse("OUTPUT(first.elf) OUTPUT(second.elf)");
  EXPECT_STREQ(lang_output_file_name, "first.elf");
  lang_set_output_name("cmd.elf", false);
  lang_add_output_statement(lang_output_file_name);
  EXPECT_EQ(scripttest::dump(), "output_file cmd.elf\n");
}

TEST(TreeOutput, LookupHonoursConstraints) {
  scripttest::reset();
  lang_output_node *any = lang_output_lookup(".text", 0, true);
  EXPECT_EQ(lang_output_lookup(".text", 0, true), any);
  // The constraint is part of the lookup key, so the same name with ONLY_IF_RO gives a second
  // statement, which later lookups with that constraint find again.
  lang_output_node *ro = lang_output_lookup(".text", ONLY_IF_RO, true);
  EXPECT_NE(ro, any);
  EXPECT_EQ(lang_output_lookup(".text", ONLY_IF_RO, false), ro);
  // SPECIAL never reuses a statement: each creating lookup makes a new one.
  EXPECT_NE(lang_output_lookup(".text", SPECIAL, true), lang_output_lookup(".text", SPECIAL, true));
  EXPECT_EQ(lang_output_lookup(".nothing", 0, false), nullptr);
  // The name is shared by all statements of that name.
  EXPECT_EQ(ro->name, any->name);
  // The output chain follows creation order and is linked both ways.
  EXPECT_EQ(any->next_output, ro);
  EXPECT_EQ(ro->prev_output, any);
}

}  // namespace
