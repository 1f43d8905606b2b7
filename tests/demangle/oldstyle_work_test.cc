// The old-style demangler's machinery: counters, text buffers, the work
// record's vectors, qualifier words, markers and operator lookups.

#include <gtest/gtest.h>

#include <string>

#include "demangle/demangle.h"
#include "demangle/oldstyle_grammar.h"
#include "demangle/oldstyle_operators.h"

namespace {

// Drives the demangler's low-level helpers directly, without demangling a whole symbol. The number
// readers work on a cursor over the input, so their tests check the value and how far the cursor
// moved, also after a failure, because that position is all that tells apart some failures. The
// text buffer tests pin down growth, self-overlapping input and the hand-over of the finished
// string. The work record tests follow remembered types and names through growing, copying and the
// two levels of release. Marker characters are state shared by the process, so the test that
// changes them puts them back.
struct count_case {
  const char *input;
  int value;          // -1: no count (false for the short form)
  std::size_t after;  // characters consumed
};

// Digits are consumed even when the number doesn't fit: "2147483648" is one past the largest int
// and gives -1 with the cursor after its 10 digits, while "ab" gives -1 with the cursor unmoved.
TEST(OldCounts, ReadCount) {
  for (const count_case &c : {count_case{"12ab", 12, 2}, count_case{"ab", -1, 0}, count_case{"0", 0, 1},
                              count_case{"2147483647", 2147483647, 10}, count_case{"2147483648", -1, 10},
                              // Overflow fails instead of wrapping round to 1.
                              count_case{"4294967297", -1, 10}, count_case{"99999999999999999999x", -1, 20}}) {
    // The cursor views the same characters as c.input, which makes the pointer subtraction below a
    // valid count of consumed characters.
    demangle_cursor cursor{std::string_view(c.input)};
    EXPECT_EQ(demangle_old_read_count(cursor), c.value) << c.input;
    EXPECT_EQ(cursor.p - c.input, static_cast<std::ptrdiff_t>(c.after)) << c.input;
  }
}

// Several digits count as one number only if an underscore closes them. "12_x" reads 12 and takes
// the underscore too, but "12x" reads just 1 and leaves "2x" for the next reader. An overflowing
// "99999999999_" fails with one digit consumed.
TEST(OldCounts, ReadShortCount) {
  for (const count_case &c : {count_case{"12_x", 12, 3}, count_case{"12x", 1, 1}, count_case{"3", 3, 1},
                              count_case{"x", -1, 0}, count_case{"99999999999_", -1, 1}}) {
    demangle_cursor cursor{std::string_view(c.input)};
    int value = -1;
    bool ok = demangle_old_read_short_count(cursor, value);
    EXPECT_EQ(ok, c.value >= 0) << c.input;
    // The value is compared only after success; what a failed read leaves in it is not part of the
    // contract.
    if (ok) {
      EXPECT_EQ(value, c.value) << c.input;
    }
    EXPECT_EQ(cursor.p - c.input, static_cast<std::ptrdiff_t>(c.after)) << c.input;
  }
}

// A bare number is a single digit here, so "78" reads 7 and leaves the 8. A longer one needs an
// underscore on both sides: "_12x" fails after three characters, whereas "_x" fails without moving
// the cursor, not even past the underscore.
TEST(OldCounts, ReadUnderscoredCount) {
  for (const count_case &c : {count_case{"_12_", 12, 4}, count_case{"_12x", -1, 3}, count_case{"7", 7, 1},
                              count_case{"78", 7, 1}, count_case{"x", -1, 0}, count_case{"_x", -1, 0}}) {
    demangle_cursor cursor{std::string_view(c.input)};
    EXPECT_EQ(demangle_old_read_underscored_count(cursor), c.value) << c.input;
    EXPECT_EQ(cursor.p - c.input, static_cast<std::ptrdiff_t>(c.after)) << c.input;
  }
}

// A minus sign is copied and a plus sign is consumed but dropped. The sign is written before the
// digits are looked for, so "-x" fails with "-" already in the text.
TEST(OldCounts, CopyNumber) {
  struct {
    const char *input;
    bool ok;
    const char *text;
  } cases[] = {{"-12x", true, "-12"}, {"+5", true, "5"}, {"7", true, "7"}, {"-x", false, "-"}, {"", false, ""}};
  for (const auto &c : cases) {
    demangle_cursor cursor{std::string_view(c.input)};
    demangle_text text;
    EXPECT_EQ(demangle_old_copy_number(cursor, text), c.ok) << c.input;
    EXPECT_EQ(text.view(), c.text) << c.input;
  }
}

// The first allocation is at least 32 bytes, and a later one is twice the length needed: 30
// characters plus 40 make 70, hence 140. An append that fits, as 3 plus 27 does, leaves the
// capacity alone.
TEST(OldText, GrowsGeometrically) {
  demangle_text text;
  demangle_text_append(text, "abc");
  EXPECT_EQ(text.capacity(), 32u);
  demangle_text_append(text, std::string(27, 'x'));
  ASSERT_EQ(text.length(), 30u);
  EXPECT_EQ(text.capacity(), 32u);
  demangle_text_append(text, std::string(40, 'y'));
  EXPECT_EQ(text.capacity(), 140u);
  EXPECT_EQ(text.length(), 70u);
}

TEST(OldText, PrependAppendAndFinish) {
  demangle_text text;
  demangle_text_append(text, "");
  EXPECT_EQ(text.start, nullptr);  // nothing appended, nothing allocated
  demangle_text_append(text, "Bar");
  demangle_text_prepend(text, "::");
  demangle_text_prepend(text, "Foo");
  demangle_text_append_template_index(text, 12);
  EXPECT_EQ(text.view(), "Foo::BarT12");
  // Text taken from the text itself survives its growth.
  demangle_text_append_n(text, text.start, text.length());
  // The two characters at offset 3 are the "::" after "Foo". Prepending shifts the text they lie
  // in, so the helper must still insert the original characters after the move.
  demangle_text_prepend_n(text, text.start + 3, 2);
  EXPECT_EQ(text.view(), "::Foo::BarT12Foo::BarT12");
  // Finishing hands the buffer to the caller, who releases it with std::free, and leaves the text
  // without storage.
  char *finished = demangle_text_finish(text);
  EXPECT_STREQ(finished, "::Foo::BarT12Foo::BarT12");
  EXPECT_EQ(text.start, nullptr);
  std::free(finished);
}

TEST(OldWork, QualifierWordsAndScope) {
  // Indexed by the qualifier bits: 1 is const, 2 volatile and 4 __restrict, so 5 gives "const
  // __restrict". The words keep this order whatever the combination.
  const char *words[8] = {"",           "const",            "volatile",            "const volatile",
                          "__restrict", "const __restrict", "volatile __restrict", "const volatile __restrict"};
  for (int bits = 0; bits < 8; ++bits) EXPECT_EQ(demangle_old_qualifier_text(bits), words[bits]);
  EXPECT_EQ(demangle_old_qualifier_of_code('V'), "volatile");
  EXPECT_EQ(demangle_old_qualifier_of_code('u'), "__restrict");
  demangle_work work;
  EXPECT_EQ(demangle_old_scope(work), "::");
  work.options = DEMANGLE_OPT_JAVA;
  EXPECT_EQ(demangle_old_scope(work), ".");
}

// 8 is the first value with a bit beyond the three qualifiers, and 'x' is no qualifier code. Both
// end the process instead of reporting an error, so callers must check their input first.
TEST(OldWork, QualifierOutsideTheGrammarAborts) {
  EXPECT_DEATH(demangle_old_qualifier_text(8), "");
  EXPECT_DEATH(demangle_old_qualifier_of_code('x'), "");
}

TEST(OldWork, VectorsGrowByTheirRules) {
  demangle_work work;
  const char *t = "3Foo";
  std::vector<std::size_t> type_capacities, active_capacities;
  // Remembering returns the index of the new entry. Room for types starts at 3 and doubles, so the
  // fourth and seventh entries raise it to 6 and 12.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(demangle_old_remember_type(work, t, 4), i);
    type_capacities.push_back(work.types.capacity());
  }
  EXPECT_EQ(type_capacities, (std::vector<std::size_t>{3, 3, 3, 6, 6, 6, 12}));
  for (int i = 0; i < 17; ++i) {
    demangle_old_push_active_type(work, i);
    active_capacities.push_back(work.active_types.capacity());
  }
  EXPECT_EQ(active_capacities.front(), 4u);
  // Index 4 is the capacity after the fifth push. Active types double from 4 to 16, but the 17th
  // push gives 24, not 32.
  EXPECT_EQ(active_capacities[4], 8u);
  EXPECT_EQ(active_capacities[8], 16u);
  EXPECT_EQ(active_capacities[16], 24u);
  EXPECT_EQ(demangle_old_new_b_slot(work), 0);
  EXPECT_EQ(work.b_names.capacity(), 5u);
  EXPECT_EQ(demangle_old_remember_k(work, "Foo", 3), 0);
  EXPECT_EQ(work.k_names.capacity(), 5u);

  // While this is nonzero a type gets no index, and the caller sees nullopt instead of a number.
  work.forget_nesting = 1;
  EXPECT_EQ(demangle_old_remember_type(work, t, 4), std::nullopt);
  work.forget_nesting = 0;
  demangle_old_forget_types(work);
  EXPECT_TRUE(work.types.empty());
  EXPECT_EQ(work.types.capacity(), 12u);  // forgetting keeps the array
}

TEST(OldWork, CopyIsDeepAndReleaseEmpties) {
  demangle_work source;
  source.options = kOldAutoVok;
  source.constructors = 1;
  source.template_start = -1;
  demangle_old_remember_type(source, "3Foo", 4);
  demangle_old_remember_k(source, "Foo", 3);
  demangle_old_set_b_slot(source, "Foo", 3, demangle_old_new_b_slot(source));
  source.template_args_saved = true;
  source.template_args = {std::string("int")};
  source.previous_argument = "char *";
  source.repeats = 2;

  demangle_work copy;
  // The target starts with contents of its own, to show that copying replaces its types yet leaves
  // its spent count alone.
  demangle_old_remember_type(copy, "Pc", 2);
  copy.spent = 7;
  demangle_old_copy_work(copy, source);
  EXPECT_EQ(copy.types, source.types);
  EXPECT_EQ(copy.k_names, source.k_names);
  EXPECT_EQ(copy.b_names, source.b_names);
  EXPECT_EQ(copy.template_args, source.template_args);
  EXPECT_EQ(copy.previous_argument, source.previous_argument);
  EXPECT_EQ(copy.constructors, 1);
  EXPECT_EQ(copy.template_start, -1);
  EXPECT_EQ(copy.repeats, 2);
  EXPECT_EQ(copy.spent, 7u);  // what earlier tries spent stays spent
  source.types[0] = "changed";
  EXPECT_EQ(copy.types[0], "3Foo");

  // Releasing scratch drops types, saved template arguments and the previous argument but keeps
  // the k names; releasing the work record drops those as well, and the storage of the b names
  // with them.
  demangle_old_release_scratch(copy);
  EXPECT_TRUE(copy.types.empty());
  EXPECT_FALSE(copy.template_args_saved);
  EXPECT_FALSE(copy.previous_argument.has_value());
  EXPECT_EQ(copy.k_names.size(), 1u);
  demangle_old_release_work(&copy);
  EXPECT_TRUE(copy.k_names.empty());
  EXPECT_TRUE(copy.b_names.empty());
  EXPECT_EQ(copy.b_names.capacity(), 0u);
}

TEST(OldWork, Markers) {
  EXPECT_TRUE(demangle_old_is_marker('$'));
  EXPECT_TRUE(demangle_old_is_marker('.'));
  EXPECT_FALSE(demangle_old_is_marker('\0'));
  EXPECT_FALSE(demangle_old_is_marker('_'));
  EXPECT_EQ(demangle_old_find_marker("ab.c$"), 2u);
  demangle_old_set_marker('#');
  EXPECT_TRUE(demangle_old_is_marker('#'));
  EXPECT_TRUE(demangle_old_is_marker('$'));  // the last character of "$.$" stays
  // Restores the shared marker set, so that tests run later in this process start from the usual
  // one.
  demangle_old_set_marker('$');
}

TEST(OldOperators, Lookups) {
  EXPECT_EQ(std::size(demangle_old_operator_table), 79u);
  EXPECT_EQ(demangle_old_operator_code("+=", DEMANGLE_OPT_ANSI), "apl");
  EXPECT_EQ(demangle_old_operator_code("+", 0), "plus");
  EXPECT_EQ(demangle_old_operator_code("+", DEMANGLE_OPT_ANSI | DEMANGLE_OPT_PARAMS), "pl");
  EXPECT_EQ(demangle_old_operator_code("<=>", DEMANGLE_OPT_ANSI), std::nullopt);
  // The lookup matches a code at the start of the text, so the trailing 3 doesn't matter.
  EXPECT_EQ(demangle_old_operator_prefix_of("plus3")->text, "+");
  EXPECT_EQ(demangle_old_operator_prefix_of("nop")->text, "");
}

// Short codes follow "__", and the long words follow "op" and a marker, which is why "__plus" is
// refused. After "__op" or "type$" comes a mangled type, naming a conversion: Q2 announces two
// parts, 3Foo and 3Bar. A missing type still succeeds, with nothing after "operator ".
TEST(OldOperators, OperatorNames) {
  struct {
    const char *name;
    const char *text;  // null: not an operator name
  } cases[] = {{"__ls", "operator<<"},       {"__apl", "operator+="},      {"__nw", "operator new"},
               {"__vd", "operator delete []"}, {"op$assign_pl", "operator+="}, {"op$plus", "operator+"},
               {"op.nop", "operator"},       {"type$i", "operator int"},   {"__opPc", "operator char *"},
               {"__opQ23Foo3Bar", "operator Foo::Bar"}, {"__xy", nullptr}, {"__abcd", nullptr},
               {"__plus", nullptr},          {"op$zz", nullptr},           {"foo", nullptr},
               {"__op", "operator "},        {"type$", "operator "}};
  for (const auto &c : cases) {
    demangle_text out;
    // Old contents must be replaced, not appended to.
    demangle_text_append(out, "stale");
    bool ok = demangle_old_operator_name(c.name, out, DEMANGLE_OPT_ANSI);
    EXPECT_EQ(ok, c.text != nullptr) << c.name;
    if (c.text != nullptr) {
      EXPECT_EQ(out.view(), c.text) << c.name;
    }
  }
}

}  // namespace
