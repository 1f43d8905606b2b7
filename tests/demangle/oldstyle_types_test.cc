// Types, qualified names, argument lists and templates of the old-style
// manglings, read on their own.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "demangle/demangle.h"
#include "demangle/oldstyle_grammar.h"

namespace {

// Exercises the old-style type and argument readers directly, without a function name around them.
// type_of and arguments_of wrap a string in a cursor, run the reader and return its text, or
// nothing on failure. The tables use a fresh work state per row, so no row can depend on types
// read by another. The back-reference tests instead pass one state through several calls, where
// each call adds to what later ones can name, so their order matters.
constexpr std::int32_t kShow = DEMANGLE_STYLE_AUTO | DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI;

// Reads one type; the text, or nothing on failure.
std::optional<std::string> type_of(std::string_view mangled, std::int32_t options = kShow,
                                   demangle_work *state = nullptr) {
  // A caller's state keeps its own options: the options argument is applied to the local state
  // alone. Tests that share a state must therefore set work.options themselves.
  demangle_work local;
  demangle_work &work = state != nullptr ? *state : local;
  if (state == nullptr) work.options = options;
  demangle_cursor cursor(mangled);
  demangle_text text;
  // Success is judged by the returned kind. The cursor is not asked whether input remains, so a
  // match says nothing about characters after the type.
  bool ok = demangle_old_type(work, cursor, text) != DEMANGLE_KIND_FAILURE;
  if (!ok) return std::nullopt;
  // Copied, because the view points into text, which is destroyed on return.
  return std::string(text.view());
}

// The state starts empty, so T0 here means the first type of this very list.
std::optional<std::string> arguments_of(std::string_view mangled, std::int32_t options = kShow) {
  demangle_work work;
  work.options = options;
  demangle_cursor cursor(mangled);
  demangle_text text;
  if (!demangle_old_arguments(work, cursor, text)) return std::nullopt;
  return std::string(text.view());
}

// There is no options field; rows are read with the default kShow.
struct type_case {
  const char *mangled;
  const char *expected;  // null: the type does not read
};

void PrintTo(const type_case &c, std::ostream *os) { *os << c.mangled; }

class OldTypes : public testing::TestWithParam<type_case> {};

TEST_P(OldTypes, Reads) {
  const type_case &c = GetParam();
  auto text = type_of(c.mangled);
  if (c.expected == nullptr) {
    EXPECT_FALSE(text.has_value()) << *text;
  } else {
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
  }
}

// Modifiers are written outermost first: PCc is a pointer to const char, while CPc is a const
// pointer. A pointer to an array or function gets parentheses. A missing return type is tolerated
// for a function, so PF gives " (*)(void)" with a blank where the type would stand, but a member
// type needs both its function part and a return type. T0 and B0 fail because nothing has been
// remembered yet.
INSTANTIATE_TEST_SUITE_P(
    Declarators, OldTypes,
    testing::Values(type_case{"Pc", "char *"}, type_case{"PCc", "char const *"},
                    type_case{"RCi", "int const &"}, type_case{"CPc", "char *const"},
                    type_case{"Oi", "int &&"}, type_case{"PFi_v", "void (*)(int)"},
                    type_case{"PFPci_Pv", "void *(*)(char *, int)"}, type_case{"Fv", " (void)"},
                    type_case{"A10_i", "int [10]"}, type_case{"PA10_i", "int (*)[10]"},
                    type_case{"A2_A3_c", "char [2][3]"}, type_case{"PM3FooFi_v", "void (Foo::*)(int)"},
                    type_case{"PM3FooCFi_v", "void (Foo::*)(int) const"},
                    type_case{"PMQ23Foo3BarFv_i", "int (Foo::Bar::*)(void)"},
                    type_case{"PMt3Vec1ZiFv_v", "void (Vec<int>::*)(void)"}, type_case{"M3Foo_i", nullptr},
                    type_case{"M3FooFi", nullptr}, type_case{"M", nullptr}, type_case{"GPc", "char *"},
                    type_case{"P", " *"}, type_case{"T0", nullptr}, type_case{"B0", nullptr},
                    type_case{"PF", " (*)(void)"}));

INSTANTIATE_TEST_SUITE_P(
    Fundamentals, OldTypes,
    testing::Values(type_case{"Ui", "unsigned int"}, type_case{"Sc", "signed char"},
                    type_case{"Jd", "__complex double"}, type_case{"UCl", "const unsigned long"},
                    type_case{"v", "void"}, type_case{"x", "long long"}, type_case{"s", "short"},
                    type_case{"b", "bool"}, type_case{"w", "wchar_t"}, type_case{"r", "long double"},
                    type_case{"f", "float"}, type_case{"I20", "int32_t"}, type_case{"I_40_", "int64_t"},
                    type_case{"I_40", nullptr}, type_case{"I", "int0_t"}, type_case{"Gx", "long long"}, type_case{"I_123456789_", nullptr}, type_case{"3Foo", "Foo"},
                    type_case{"4Foo", nullptr}, type_case{"99999999999Foo", nullptr}, type_case{"y", nullptr},
                    type_case{"", ""}));

// A value argument is read according to its type. For i, m is the minus sign and longer numbers
// sit between underscores, so _m12_ is -12. A bool accepts 0 and 1; a character code becomes a
// quoted letter, 97 giving 'a', with 0 and 300 refused. A pointer takes a symbol of the given
// length, and one that is itself mangled is demangled: the 7 characters f__FPci give &f(char *,
// int). X01_ needs saved template arguments and fails here, while Y01_ prints T0.
INSTANTIATE_TEST_SUITE_P(
    QualifiedAndTemplates, OldTypes,
    testing::Values(
        type_case{"Q23Foo3Bar", "Foo::Bar"}, type_case{"Q2_3Foo3Bar", "Foo::Bar"},
        type_case{"Q_12_1a1b1c1d1e1f1g1h1i1j1k1l", "a::b::c::d::e::f::g::h::i::j::k::l"},
        type_case{"Q_12_1a1b", nullptr}, type_case{"Q03Foo", nullptr}, type_case{"Q2t3Vec1Zi3Bar", "Vec<int>::Bar"},
        type_case{"t3Vec1Zi", "Vec<int>"}, type_case{"t3Vec1Zt3Vec1Zi", "Vec<Vec<int> >"},
        type_case{"t3Map2ZiZPc", "Map<int, char *>"}, type_case{"t3Arr1i5", "Arr<5>"},
        type_case{"t3Arr1im5", "Arr<-5>"}, type_case{"t3Arr1i_12_", "Arr<12>"},
        type_case{"t3Arr1i_m12_", "Arr<-12>"}, type_case{"t3Arr1b1", "Arr<true>"},
        type_case{"t3Arr1b0", "Arr<false>"}, type_case{"t3Arr1b2", nullptr},
        type_case{"t3Arr1cm65", "Arr<-'A'>"}, type_case{"t3Arr1c97", "Arr<'a'>"},
        type_case{"t3Arr1c0", nullptr}, type_case{"t3Arr1c300", nullptr},
        type_case{"t3Arr1dm1.5e3", "Arr<-1.5e3>"}, type_case{"t3Ptr1Pi3foo", "Ptr<&foo>"},
        type_case{"t3Ptr1Pi0", "Ptr<0>"}, type_case{"t3Ref1Ri3foo", "Ref<foo>"},
        type_case{"t3Ptr1Pi9foo", nullptr}, type_case{"t3Ptr1Pi7f__FPci", "Ptr<&f(char *, int)>"},
        type_case{"t3Arr1iE1pl2W", "Arr<(1 + 2)>"}, type_case{"t3Arr1iE1zz2W", nullptr},
        type_case{"t3Arr1iE1pl2", nullptr}, type_case{"t3Arr1iX01_", nullptr},
        type_case{"t3Arr1iY01_", "Arr<T0>"}, type_case{"t3Arr1iY0", nullptr},
        type_case{"t3Foo1z1Z3Vec", "Foo<template <class> class Vec>"},
        type_case{"t3Foo1z2ZZ3Map", "Foo<template <class, class> class Map>"},
        type_case{"t3Foo1z1Z0", nullptr},
        type_case{"t3Foo1z1z1Z3Vec", "Foo<template <template <class> class> class Vec>"}, type_case{"tzt011Zi", "T0<int>"},
        type_case{"t3Arr0", nullptr}, type_case{"t0", nullptr}, type_case{"t9Arr1Zi", nullptr}));

TEST(OldTypes, ArgumentLists) {
  EXPECT_EQ(arguments_of("PCcRCi"), "(char const *, int const &)");
  EXPECT_EQ(arguments_of(""), "(void)");
  EXPECT_EQ(arguments_of("v"), "(void)");
  EXPECT_EQ(arguments_of("ie"), "(int,...)");
  EXPECT_EQ(arguments_of("PCcRCi", DEMANGLE_STYLE_AUTO | DEMANGLE_OPT_PARAMS), "(char *, int &)");
  // Switching parameters off is not a failure: the result is an empty string, unlike the nullopt
  // of the refused lists.
  EXPECT_EQ(arguments_of("PCcRCi", DEMANGLE_STYLE_AUTO), "");
  // T0 repeats the int and takes a slot of its own; T1 then refers to that slot.
  EXPECT_EQ(arguments_of("iT0T1"), "(int, int, int)");
  // The count is of extra copies, so n3 makes four in total, and n0 is refused.
  EXPECT_EQ(arguments_of("in3"), "(int, int, int, int)");
  EXPECT_EQ(arguments_of("in0"), std::nullopt);
  EXPECT_EQ(arguments_of("n2"), std::nullopt);  // nothing to repeat
  EXPECT_EQ(arguments_of("iN"), std::nullopt);
  EXPECT_EQ(arguments_of("iT5"), std::nullopt);
}

TEST(OldTypes, BackReferencesToRememberedNames) {
  // Shared by the calls below, so inserting or moving one shifts the B numbers that follow it.
  demangle_work work;
  work.options = kShow;
  ASSERT_EQ(type_of("Q23Foo3Bar", kShow, &work), "Foo::Bar");
  // K remembers qualified prefixes, shortest first. The lone component Bar is absent here although
  // B2 below finds it, so the two kinds of reference use separate lists.
  EXPECT_EQ(work.k_names, (std::vector<std::string>{"Foo", "Foo::Bar"}));
  EXPECT_EQ(type_of("K1", kShow, &work), "Foo::Bar");
  // K0 supplies Foo as the first of the two components, and Baz is the second.
  EXPECT_EQ(type_of("Q2K03Baz", kShow, &work), "Foo::Baz");
  EXPECT_EQ(type_of("K_12_", kShow, &work), std::nullopt);
  // B slots are taken in the order in which the names begin.
  // Q23Foo3Bar took 0 (Foo::Bar), 1 (Foo), 2 (Bar); K1 took 3; Q2K03Baz 4 and 5.
  EXPECT_EQ(type_of("B0", kShow, &work), "Foo::Bar");
  EXPECT_EQ(type_of("B2", kShow, &work), "Bar");
  EXPECT_EQ(type_of("B4", kShow, &work), "Foo::Baz");
  EXPECT_EQ(type_of("PB1", kShow, &work), "Foo *");
  EXPECT_EQ(type_of("B9", kShow, &work), std::nullopt);
}

TEST(OldTypes, BackReferenceToTheTypeBeingExpandedFails) {
  demangle_work work;
  work.options = kShow;
  // Remembered types are mangled text that is read again on use. T2 expands to PT0, then to a
  // pointer to 3Foo; T1 expands to PT1, which asks for itself and would not end.
  work.types = {"3Foo", "PT1", "PT0"};
  EXPECT_EQ(type_of("T2", kShow, &work), "Foo *");
  EXPECT_EQ(type_of("PT2", kShow, &work), "Foo **");
  EXPECT_EQ(type_of("T1", kShow, &work), std::nullopt);
  // The entries must be removed on the failing path too, or a later use of T1 would look like one
  // still in progress.
  EXPECT_TRUE(work.active_types.empty());
}

TEST(OldTypes, SavedTemplateArgumentsReplaceParameters) {
  demangle_work work;
  work.options = kShow;
  work.template_args_saved = true;
  // An empty slot keeps its index while its text is not known yet. Index 0 gives int, index 1
  // fails on the empty slot and index 2 lies past the end.
  work.template_args = {std::string("int"), std::nullopt};
  EXPECT_EQ(type_of("PX01_", kShow, &work), "int *");
  EXPECT_EQ(type_of("X11_", kShow, &work), std::nullopt);  // not read yet
  EXPECT_EQ(type_of("X21_", kShow, &work), std::nullopt);  // out of range
}

TEST(OldTypes, JavaConventions) {
  std::int32_t java = kShow | DEMANGLE_OPT_JAVA;
  EXPECT_EQ(type_of("Pc", java), "char");
  EXPECT_EQ(type_of("Q23Foo3Bar", java), "Foo.Bar");
  EXPECT_EQ(type_of("t6JArray1Zi", java), "int[]");
  // The same input without the Java bit shows that JArray is an ordinary template name otherwise.
  EXPECT_EQ(type_of("t6JArray1Zi", kShow), "JArray<int>");
}

}  // namespace
