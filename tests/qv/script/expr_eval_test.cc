// Expressions: folding at parse time, the evaluator by phase, the
// location counter, symbols through the link services, fills and printing.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "qv/msg/config.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "script_fixture.h"
#include "zem/core/section.h"

namespace {

// The expression of the last assignment of a parsed script.
exp_node *last_assignment(const std::string &script) {
  // The reset comes before the parse, so the tree holds this script alone. State a test has set
  // up, such as the phase or the link services, should therefore be set after this call.
  scripttest::reset();
  scripttest::parse(script);
  lang_node *last = nullptr;
  for (lang_node *n = lang_root_list.head; n != nullptr; n = n->next) last = n;
  EXPECT_EQ(last->kind, LANG_ASSIGNMENT);
  return static_cast<lang_assignment_node *>(last)->expression;
}

// The source of `x = TEXT;`, which must have been folded to a number.
uint32_t folded(const std::string &text) {
  // No evaluator is run here: a value node can only come from the parser having computed the
  // expression itself.
  exp_node *src = last_assignment("x = " + text + ";")->assign.src;
  EXPECT_EQ(src->node_class, EXP_VALUE) << text;
  return src->value.value;
}

exp_node *source(const std::string &text) { return last_assignment("x = " + text + ";")->assign.src; }

// The same, parsed into the current tree without resetting anything.
exp_node *parsed(const std::string &text) {
  // The statement is added to the end of the existing tree, so regions and sections parsed earlier
  // stay visible to the expression. The last node of the root list is then the new assignment.
  scripttest::parse("x = " + text + ";");
  lang_node *last = lang_root_list.head;
  while (last->next != nullptr) last = last->next;
  return static_cast<lang_assignment_node *>(last)->expression->assign.src;
}

TEST(ExprFold, NumbersAndPrecedence) {
  struct Case {
    const char *text;
    uint32_t value;
  } cases[] = {
      {"0x10K", 16384},         {"010", 8},
      {"1 << 2 + 3", 32},       {"LOG2CEIL(5)", 3},
      {"LOG2CEIL(0)", 0},       {"LOG2CEIL(1)", 0},
      {"LOG2CEIL(0x80000001)", 32}, {"1 == 2 < 3", 1},
      {"1 ? 2 : 0 ? 3 : 4", 2}, {"0 ? 2 : 0 ? 3 : 4", 4},
      {"-7 / 2", 0xfffffffdu},  {"-7 % 2", 0xffffffffu},
      {"0x80000000 / -1", 0x80000000u}, {"0x80000000 % -1", 0},
      {"1 << 33", 2},           {"~ 0 >> 28", 15},
      {"!5 + !0", 1},           {"6 & 3 | 8 ^ 1", 11},
      {"2 * 3 - 4 / 2 % 3", 4}, {"MAX(3, 9) + MIN(3, 9)", 12},
      {"1 && 0 || 1", 1},       {"3 >= 3 && 2 <= 1", 0},
      {"5 != 5", 0},            {"+4", 4},
  };
  // Division is signed and rounds towards zero, so -7 / 2 is -3, while >> shifts in zeros, so ~0
  // >> 28 is 15. Shift counts wrap at 32: 1 << 33 is 1 << 1. Comparison binds tighter than
  // equality: 1 == 2 < 3 is 1 == 1. The conditional groups to the right; grouped to the left, 1 ?
  // 2 : 0 ? 3 : 4 would give 3.
  for (const Case &c : cases) EXPECT_EQ(folded(c.text), c.value) << c.text;
}

TEST(ExprFold, DefsymTakesTheSameNumbers) {
  scripttest::reset();
  scan_push_string("s=0x10K+010", "--defsym", 1);
  // The input kind is set before the parse, since it makes the parser accept a bare
  // name=expression without the closing semicolon. The sum is 16384 + 8, which is 0x4008.
  script_input_kind = SCRIPT_INPUT_DEFSYM;
  script_parse();
  EXPECT_EQ(scripttest::dump(), "assign s = 0x4008\n");
}

TEST(ExprFold, FunctionsOfTheLayoutStayUnfolded) {
  for (const char *text : {"ALIGN(8)", "ALIGN(1, 8)", "NEXT(4)", "ABSOLUTE(4)", "DATA_SEGMENT_END(4)",
                           "DATA_SEGMENT_ALIGN(1, 2)", "SIZEOF(.text)", "CONSTANT(MAXPAGESIZE)"}) {
    // Constant arguments are not enough for folding here. ALIGN(8), for one, depends on the
    // location counter, which has no value while the script is being parsed, so the node has to
    // survive until evaluation.
    EXPECT_NE(source(text)->node_class, EXP_VALUE) << text;
  }
  EXPECT_EQ(scripttest::expr_text(source("ALIGN(1, 8)")), "ALIGN (0x1, 0x8)");
}

TEST(ExprFoldDeath, DivisionByZeroIsReportedWhileParsing) {
  // The divisor is itself folded to 0 first, and the error then carries the script position. No
  // evaluation is needed, so the exit comes from the parse inside folded().
  EXPECT_EXIT(folded("4 / (2 - 2)"), testing::ExitedWithCode(1), "test.ld:1 / by zero");
  EXPECT_EXIT(folded("4 % 0"), testing::ExitedWithCode(1), "test.ld:1 % by zero");
}

// A section of the output at the given address.
struct FakeSection {
  // The record is its own output section, so a value relative to it becomes absolute by adding its
  // address. It points to itself, so a copy would still refer to the original object; tests
  // therefore use it in place.
  zem_section_record record{};
  explicit FakeSection(const char *name, uint32_t address) {
    record.name = name;
    record.address = address;
    record.output_section = &record;
  }
};

class ExprEval : public testing::Test {
 protected:
  void SetUp() override { scripttest::reset(); }
  void TearDown() override {
    // The link services and the phase are global. Without this, the lookups of one test's fake
    // symbols and its phase would carry over into the next.
    exp_link = exp_link_ops{};
    exp_eval_state.phase = PHASE_FIRST;
  }
  // Parses into the current tree and evaluates at once, by default outside sections with the
  // location counter at 0. The counter is a local copy, so an assignment to it does not reach the
  // caller. The result is returned by value because the next evaluation overwrites the global one.
  exp_result eval(const std::string &text, zem_section_record *section = &zem_abs_section, uint32_t dot = 0) {
    exp_node *node = parsed(text);
    uint32_t slot = dot;
    exp_eval_in_section(node, section, &slot);
    return exp_eval_state.result;
  }
};

TEST_F(ExprEval, LocationCounterFunctions) {
  exp_eval_state.phase = PHASE_ALLOCATING;
  EXPECT_FALSE(exp_eval_state.result.valid);
  // 0x1003 is rounded up to the next multiple of 16, which is 0x1010.
  exp_result r = eval("ALIGN(16)", &zem_abs_section, 0x1003);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.value, 0x1010u);
  // An alignment of 0 behaves like 1 and leaves the location counter where it is.
  EXPECT_EQ(eval("NEXT(0)", &zem_abs_section, 0x1003).value, 0x1003u);
  EXPECT_EQ(eval("ALIGN(1)", &zem_abs_section, 0x1003).value, 0x1003u);
  // The form with two arguments rounds its first argument, not the location counter, which is 0
  // here: 0x1001 goes up to 0x1100.
  EXPECT_EQ(eval("ALIGN(0x1001, 0x100)").value, 0x1100u);

  FakeSection text(".text", 0x1000);
  // Inside a section the location counter is given relative to that section: 0x1040 - 0x1000 is
  // 0x40. ABSOLUTE below adds the address back.
  r = eval(".", &text.record, 0x1040);
  EXPECT_EQ(r.section, &text.record);
  EXPECT_EQ(r.value, 0x40u);
  r = eval("ABSOLUTE(.)", &text.record, 0x1040);
  EXPECT_EQ(r.section, &zem_abs_section);
  EXPECT_EQ(r.value, 0x1040u);

  // In the first phase the location counter has no meaning yet, so the result is marked invalid
  // instead of being computed from the 3 passed in.
  exp_eval_state.phase = PHASE_FIRST;
  EXPECT_FALSE(eval("ALIGN(16)", &zem_abs_section, 3).valid);
}

TEST_F(ExprEval, ResultSectionsFollowTheSaneExpressionSetting) {
  exp_eval_state.phase = PHASE_ALLOCATING;
  FakeSection text(".text", 0x1000);
  FakeSection data(".data", 0x8000);
  EXPECT_EQ(eval("4").section, &zem_abs_section);
  // Inside a section a number stays plain, with no section attached, so that it can combine with
  // values relative to the section.
  EXPECT_EQ(eval("4", &text.record).section, nullptr);
  // Two values of one section: absolute outside sections, plain inside.
  exp_node *diff = exp_make_binary('-', exp_make_section_value(&text.record, 0x30),
                                   exp_make_section_value(&text.record, 0x10));
  exp_eval_absolute(diff);
  EXPECT_EQ(exp_eval_state.result.section, &zem_abs_section);
  EXPECT_EQ(exp_eval_state.result.value, 0x20u);
  uint32_t dot = 0x1000;
  // The same tree is evaluated again in another context. The 0x20 is unchanged, but inside a
  // section the difference of two offsets is a plain number.
  exp_eval_in_section(diff, &text.record, &dot);
  EXPECT_EQ(exp_eval_state.result.section, nullptr);
  // Values of two sections are made absolute first.
  exp_node *cross = exp_make_binary('-', exp_make_section_value(&data.record, 0),
                                    exp_make_section_value(&text.record, 0));
  // The offsets are both 0, so the difference is that of the addresses: 0x8000 - 0x1000.
  exp_eval_absolute(cross);
  EXPECT_EQ(exp_eval_state.result.value, 0x7000u);
  EXPECT_EQ(exp_eval_state.result.section, &zem_abs_section);

  // With this setting on, numbers and differences within one section stay plain outside sections
  // too. It is turned on last because the checks above need it off.
  qv_settings.sane_expr = true;
  EXPECT_EQ(eval("4").section, nullptr);
  exp_eval_absolute(diff);
  EXPECT_EQ(exp_eval_state.result.section, nullptr);
}

TEST_F(ExprEval, MarkPhaseKeepsSectionsThatMoveTheLocationCounter) {
  exp_eval_state.phase = PHASE_MARK;
  struct Case {
    const char *script;
    bool keep;
  } cases[] = {
      {". = 0;", false}, {". = . + 0;", false}, {". = ALIGN(. != 0 ? 32 : 1);", false}, {". = 4;", true},
  };
  for (const Case &c : cases) {
    FakeSection empty(".empty", 0);
    exp_node *node = last_assignment(c.script);
    // The phase is set again in each round, after last_assignment, whose reset may have changed
    // it.
    exp_eval_state.phase = PHASE_MARK;
    uint32_t dot = 0;
    // The counter starts at 0 and the first three scripts leave it there; in the third, the
    // condition is false, so ALIGN(1) moves nothing. Only the assignment of 4 moves it, and that
    // marks the otherwise empty section to be kept.
    exp_eval_in_section(node, &empty.record, &dot);
    EXPECT_EQ((empty.record.flags & ZEM_SEC_KEEP) != 0, c.keep) << c.script;
  }
}

TEST_F(ExprEval, DotAssignment) {
  // This has to come before parsed(), because last_assignment resets the tree that parsed() adds
  // to.
  exp_node *backwards = last_assignment(". = 0x80;");
  exp_node *forwards = parsed(". + 0x20");
  exp_eval_state.phase = PHASE_ALLOCATING;
  uint32_t dot = 0x100;
  exp_eval_in_section(backwards, &zem_abs_section, &dot);
  EXPECT_EQ(dot, 0x80u);  // backwards is allowed outside output sections
  FakeSection text(".text", 0x1000);
  dot = 0x1000;
  // The right-hand side is 0 + 0x20 relative to .text, and the counter receives the absolute
  // address 0x1020. The assignment node is built by hand around the parsed expression.
  exp_eval_in_section(exp_make_assign(".", forwards, false), &text.record, &dot);
  EXPECT_EQ(dot, 0x1020u);
}

TEST_F(ExprEval, DotAssignmentErrors) {
  EXPECT_EXIT(
      {
        FakeSection text(".text", 0x1000);
        // A plain number inside a section is relative to it: 0x1010.
        exp_node *node = last_assignment(". = 0x10;");
        exp_eval_state.phase = PHASE_ALLOCATING;
        uint32_t dot = 0x1100;
        exp_eval_in_section(node, &text.record, &dot);
      },
      testing::ExitedWithCode(1), "test.ld:1 cannot move location counter backwards \\(from 00001100 to 00001010\\)");
  // exp_eval_absolute is given no location counter, so there is nothing for the assignment to
  // change.
  EXPECT_EXIT(
      {
        exp_node *node = last_assignment(". = 4;");
        exp_eval_state.phase = PHASE_ALLOCATING;
        exp_eval_absolute(node);
      },
      testing::ExitedWithCode(1), "assignment to location counter invalid outside of SECTIONS");
  EXPECT_EXIT(
      {
        exp_node *node = last_assignment("SECTIONS { PROVIDE(. = 4); }");
        exp_eval_state.phase = PHASE_ALLOCATING;
        exp_eval_absolute(node);
      },
      testing::ExitedWithCode(1), "can not PROVIDE assignment to location counter");
}

TEST_F(ExprEval, DataSegmentStateMachine) {
  exp_eval_state.phase = PHASE_ALLOCATING;
  // The result is the counter rounded up to 0x10000 plus its offset within such a block: 0x20000 +
  // 0x234. The calls that follow continue from the state this one leaves, so their order matters.
  exp_result r = eval("DATA_SEGMENT_ALIGN(0x10000, 0x1000)", &zem_abs_section, 0x10234);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.value, 0x20234u);
  EXPECT_EQ(exp_eval_state.dataseg.phase, DATASEG_ALIGN_SEEN);
  EXPECT_EQ(exp_eval_state.dataseg.pagesize, 0x1000u);
  // The value is the second argument, while the recorded end also includes the first: 0x20300 + 8.
  r = eval("DATA_SEGMENT_RELRO_END(8, 0x20300)");
  EXPECT_EQ(r.value, 0x20300u);
  EXPECT_EQ(exp_eval_state.dataseg.relro_end, 0x20308u);
  EXPECT_EQ(exp_eval_state.dataseg.phase, DATASEG_RELRO_SEEN);
  r = eval("DATA_SEGMENT_END(0x20400)");
  EXPECT_EQ(exp_eval_state.dataseg.phase, DATASEG_END_SEEN);
  EXPECT_EQ(exp_eval_state.dataseg.end, 0x20400u);

  // The relro adjustment rounds the end up to a page...
  exp_eval_state.dataseg.phase = DATASEG_RELRO_ADJUST;
  // 0x20308 rounds up to 0x21000 with pages of 0x1000, and the value is 8 less, so that adding the
  // first argument again gives the page boundary.
  r = eval("DATA_SEGMENT_RELRO_END(8, 0x20300)");
  EXPECT_EQ(exp_eval_state.dataseg.relro_end, 0x21000u);
  EXPECT_EQ(r.value, 0x21000u - 8);
  // ... and leaves it alone when the page size is 0.
  exp_eval_state.dataseg.pagesize = 0;
  r = eval("DATA_SEGMENT_RELRO_END(8, 0x20300)");
  EXPECT_EQ(r.value, 0x20300u);
}

TEST_F(ExprEval, SegmentStartWarnsOnceAndSurvivesAZeroPageSize) {
  // The entry lives on the stack, so the global list that points to it is emptied at the end of
  // the test.
  exp_segment_start segment{nullptr, "text", 0x10100, false};
  exp_segment_starts = &segment;
  exp_eval_state.phase = PHASE_ALLOCATING;
  qv_settings.demand_paged = true;
  qv_settings.max_page_size = 0;
  // With a page size of 0 no remainder can be taken, so the address given for the segment is
  // returned without the check.
  EXPECT_EQ(eval("SEGMENT_START(\"text\", 0x400)").value, 0x10100u);
  // No entry has this name, so the default from the expression is used.
  EXPECT_EQ(eval("SEGMENT_START(\"data\", 0x400)").value, 0x400u);
  // The evaluation above has used the entry, and the warning belongs to the first use. Clearing
  // the mark allows one more: 0x10100 is not a multiple of 0x10000, and two evaluations must give
  // a single warning.
  segment.used = false;
  qv_settings.max_page_size = 0x10000;
  testing::internal::CaptureStderr();
  eval("SEGMENT_START(\"text\", 0x400)");
  eval("SEGMENT_START(\"text\", 0x400)");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "qv: warning: address of `text' isn't multiple of maximum page size\n");
  exp_segment_starts = nullptr;
}

TEST_F(ExprEval, SectionAndRegionFunctions) {
  scripttest::parse("MEMORY { ram : ORIGIN = 0x4000, LENGTH = 0x100 } SECTIONS { .t : { } }");
  // The region is filled in by hand, so the functions read these fields without a layout pass
  // having run.
  lang_region_list->origin = 0x4000;
  lang_region_list->length = 0x100;
  exp_eval_state.phase = PHASE_ALLOCATING;
  EXPECT_EQ(eval("LENGTH(ram)").value, 0x100u);
  EXPECT_EQ(eval("ORIGIN(ram)").value, 0x4000u);
  EXPECT_EQ(eval("SIZEOF(.missing)").value, 0u);
  // The script names .t but nothing has been laid out for it: its size counts as 0, while its
  // address is not known and so is invalid.
  EXPECT_EQ(eval("SIZEOF(.t)").value, 0u);
  EXPECT_FALSE(eval("ADDR(.t)").valid);
  EXPECT_EQ(eval("CONSTANT(COMMONPAGESIZE)").value, qv_settings.common_page_size);
  EXPECT_EQ(eval("SIZEOF_HEADERS").value, 0u);
  // The missing section that gave 0 during allocation is an error in the final phase. The phase is
  // changed in the child process, so the checks after this one still run in the allocating phase.
  EXPECT_EXIT(
      {
        exp_eval_state.phase = PHASE_FINAL;
        eval("SIZEOF(.missing)");
      },
      testing::ExitedWithCode(1), "undefined section `.missing' referenced in expression");
  EXPECT_EXIT(eval("ORIGIN(nowhere)"), testing::ExitedWithCode(1),
              "undefined MEMORY region `nowhere' referenced in expression");
  // Names of constants are case-sensitive.
  EXPECT_EXIT(eval("CONSTANT(maxpagesize)"), testing::ExitedWithCode(1),
              "unknown constant `maxpagesize' referenced in expression");
}

// A link hash table of a few symbols for the name rules.
struct FakeSymbol {
  bool defined;
  zem_section_record *section;
  uint32_t value;
};
// The table is at namespace scope because the lambdas below capture nothing and have to reach it
// by name.
std::map<std::string, FakeSymbol> fake_symbols;

// Replaces the lookup and define services with ones on an emptied table, so calling it again also
// removes symbols left by an earlier step.
void install_fake_link() {
  fake_symbols.clear();
  exp_link.lookup = [](const char *name, bool create, bool, exp_symbol_info *info) {
    auto it = fake_symbols.find(name);
    if (it == fake_symbols.end()) {
      // An unknown name without create leaves the table and info untouched. With create, an
      // undefined entry is added and reported as new.
      if (!create) return false;
      it = fake_symbols.emplace(name, FakeSymbol{false, nullptr, 0}).first;
      info->is_new = true;
    }
    info->found = true;
    info->defined = it->second.defined;
    info->undefined_or_new = !it->second.defined;
    info->section = it->second.section;
    info->value = it->second.value;
    return true;
  };
  exp_link.define = [](const char *name, zem_section_record *section, uint32_t value, uint32_t) {
    // Overwrites an existing entry or adds a new one, so whether a symbol may be redefined is left
    // to the evaluator.
    fake_symbols[name] = FakeSymbol{true, section, value};
  };
}

TEST_F(ExprEval, SymbolAssignmentByPhase) {
  install_fake_link();
  // --defsym assigns in the first phase, even an invalid value.
  scan_push_string("early=later", "--defsym", 1);
  script_input_kind = SCRIPT_INPUT_DEFSYM;
  script_parse();
  lang_node *last = lang_root_list.head;
  while (last->next != nullptr) last = last->next;
  // The name later is not in the table, so the value is invalid, and early must be defined all the
  // same.
  exp_eval_absolute(static_cast<lang_assignment_node *>(last)->expression);
  EXPECT_TRUE(fake_symbols["early"].defined);

  // A self-reference is assigned only in the final phase.
  exp_node *self = last_assignment("count = count + 1;");
  // The services are put in after last_assignment, because its reset comes first and the table has
  // to start empty for this step.
  install_fake_link();
  fake_symbols["count"] = FakeSymbol{true, &zem_abs_section, 5};
  exp_eval_state.phase = PHASE_ALLOCATING;
  exp_eval_absolute(self);
  // Were the assignment made here as well, each evaluation would add 1 again and the final value
  // would depend on how often layout was repeated.
  EXPECT_EQ(fake_symbols["count"].value, 5u);
  exp_eval_state.phase = PHASE_FINAL;
  exp_eval_absolute(self);
  EXPECT_EQ(fake_symbols["count"].value, 6u);

  // PROVIDE defines only a symbol that is referenced and not defined.
  exp_node *provide = last_assignment("PROVIDE(p = 7); PROVIDE(q = 8);");
  // last_assignment gives the PROVIDE of q, the last statement. The one of p is the third node of
  // the root list and is reached by its position.
  exp_node *first_provide =
      static_cast<lang_assignment_node *>(lang_root_list.head->next->next)->expression;
  install_fake_link();
  // An undefined entry stands for a symbol that is referenced but not defined; p gets no entry, so
  // it counts as not referenced.
  fake_symbols["q"] = FakeSymbol{false, nullptr, 0};
  exp_eval_state.phase = PHASE_ALLOCATING;
  exp_eval_absolute(first_provide);
  exp_eval_absolute(provide);
  EXPECT_EQ(fake_symbols.count("p"), 0u);
  EXPECT_TRUE(fake_symbols["q"].defined);
  // The node changes its class once it has defined the symbol, and it must still print as the
  // PROVIDE that was written.
  EXPECT_EQ(provide->node_class, EXP_PROVIDED);
  EXPECT_EQ(scripttest::expr_text(provide), "PROVIDE (q, 0x8)");
}

TEST_F(ExprEval, NamesAndDefined) {
  install_fake_link();
  FakeSection text(".text", 0x1000);
  fake_symbols["in_text"] = FakeSymbol{true, &text.record, 0x24};
  exp_eval_state.phase = PHASE_ALLOCATING;
  // Inside .text the 4 is a plain number, so the result stays relative to the section: 0x24 - 4 is
  // 0x20.
  exp_result r = eval("in_text - 4", &text.record, 0x1000);
  EXPECT_EQ(r.section, &text.record);
  EXPECT_EQ(r.value, 0x20u);
  // Outside sections the number is absolute, so both operands become absolute.
  r = eval("in_text + 4");
  EXPECT_EQ(r.section, &zem_abs_section);
  // The section address is added in: 0x1000 + 0x24 + 4.
  EXPECT_EQ(r.value, 0x1028u);
  EXPECT_EQ(eval("DEFINED(in_text) + DEFINED(nothing)").value, 1u);
  // Before the final phase an undefined name just makes the result invalid, since it may still be
  // defined later. The next check shows the same name ending the link in the final phase.
  EXPECT_FALSE(eval("nothing").valid);
  EXPECT_EXIT(
      {
        exp_eval_state.phase = PHASE_FINAL;
        eval("nothing");
      },
      testing::ExitedWithCode(1), "test.ld:1: undefined symbol `nothing' referenced in expression");
}

TEST_F(ExprEval, AssertFailsTheLinkInTheFinalPhase) {
  exp_node *node = last_assignment("ASSERT(0, \"too big\");");
  exp_eval_state.phase = PHASE_ALLOCATING;
  exp_eval_absolute(node);
  // The condition is already false, but a failure in an earlier phase does not count, since values
  // can still change. The same node is evaluated again in the final phase.
  EXPECT_TRUE(qv_settings.make_executable);
  exp_eval_state.phase = PHASE_FINAL;
  testing::internal::CaptureStderr();
  exp_eval_absolute(node);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qv: too big\n");
  EXPECT_FALSE(qv_settings.make_executable);
}

TEST(ExprFill, FillPatterns) {
  struct Case {
    const char *text;
    std::string bytes;
  } cases[] = {
      {"0x123", "0123"}, {"0x12345678", "12345678"}, {"144", "00000090"}, {"0xaBcD", "abcd"},
  };
  for (const Case &c : cases) {
    // The dump shows the whole tree, so each case needs an empty one.
    scripttest::reset();
    scripttest::parse(std::string("SECTIONS { .t : { FILL(") + c.text + ") } }");
    // A hexadecimal fill keeps the length it was written with, and an odd number of digits gets a
    // leading zero: 0x123 becomes two bytes, 01 23. A decimal fill takes four bytes, high byte
    // first: 144 is 00 00 00 90.
    EXPECT_EQ(scripttest::dump(), "output .t\n  fill " + c.bytes + "\n") << c.text;
  }
}

TEST(ExprPrint, MapForms) {
  struct Case {
    const char *text;
    const char *printed;
  } cases[] = {
      {"a + b * c", "(a + (b * c))"},
      {"a ? b : c", "a?b:c"},
      {"-a", "- (a)"},
      {"DEFINED(a)", "DEFINED (a)"},
      {"SIZEOF_HEADERS", "SIZEOF_HEADERS"},
      {"MIN(a, 2)", "MIN (a, 0x2)"},
      {"NEXT(a) << LOG2CEIL(a)", "(NEXT (a) << LOG2CEIL (a))"},
      {"a >= b || a <= b && a == b", "((a >= b) || ((a <= b) && (a == b)))"},
  };
  // The names keep the expressions from being folded. The printed parentheses come from the tree,
  // so they also show how the operators were grouped: && binds tighter than ||.
  for (const Case &c : cases) EXPECT_EQ(scripttest::expr_text(source(c.text)), c.printed) << c.text;
  EXPECT_EQ(scripttest::expr_text(nullptr), "NULL TREE\n");
  char buffer[16];
  // A code with no known text is written into the caller's buffer, which has to hold the ten
  // characters and the ending null.
  EXPECT_STREQ(exp_token_text(400, buffer, sizeof buffer), "<code 400>");
  EXPECT_STREQ(exp_token_text(REL, buffer, sizeof buffer), "relocatable");
}

}  // namespace
