// The old-style demangler end to end: whole names under each style.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "demangle/demangle.h"
#include "demangle/oldstyle_demangle.h"

namespace {

// Runs whole old-style names through the demangler and checks the text or the refusal. old_name
// gives each call a fresh work state and turns the C buffer into an optional string; the OldNames
// suite feeds it tables grouped by mangling style. The tests after the tables vary the output
// options, go through the demangle_name front end, and build very long or deeply nested names that
// must be refused. The front-end test changes the current style, which later calls without style
// bits would see, so it has to put it back.
constexpr std::int32_t kShow = DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI;

// The value-initialised work state keeps remembered types and names from leaking between calls.
// Options must be set before the call, as they hold both the style and the output bits. The state
// is released ahead of the null test, so a refused name takes the same cleanup path; the returned
// text is a separate buffer and is still readable afterwards.
std::optional<std::string> old_name(const char *mangled, std::int32_t options) {
  demangle_work work{};
  work.options = options;
  char *text = demangle_old_name(&work, mangled);
  demangle_old_release_work(&work);
  if (text == nullptr) return std::nullopt;
  std::string result(text);
  std::free(text);
  return result;
}

// style holds just the style bits. The test adds kShow, so expected text includes parameters and
// const.
struct name_case {
  std::int32_t style;
  const char *mangled;
  const char *expected;  // null: not accepted
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing parameter;
// otherwise it would dump the bytes of the struct. Hexadecimal suits style because it is a set of
// bits.
void PrintTo(const name_case &c, std::ostream *os) {
  *os << std::hex << "0x" << c.style << " " << c.mangled;
}

// Holds no state; it gives the tables below one test body to share.
class OldNames : public testing::TestWithParam<name_case> {};

TEST_P(OldNames, Demangles) {
  const name_case &c = GetParam();
  auto text = old_name(c.mangled, c.style | kShow);
  if (c.expected == nullptr) {
    // Streaming *text is fine although most refused rows have no value: the message operands are
    // evaluated when the check fails, and then text does hold one.
    EXPECT_FALSE(text.has_value()) << c.mangled << " gave " << *text;
  } else {
    // This one has to be fatal, because the next line dereferences text.
    ASSERT_TRUE(text.has_value()) << c.mangled;
    EXPECT_EQ(*text, c.expected) << c.mangled;
  }
}

constexpr std::int32_t AUTO = DEMANGLE_STYLE_AUTO;
// Naming this style is stricter than AUTO about what is left over: f__Fi_ is refused here and
// gives "f(int)" under AUTO.
constexpr std::int32_t VOK = DEMANGLE_STYLE_VOK;
// Back-references count from one in this style, so the first type is T1, where VOK writes T0.
constexpr std::int32_t ARM = DEMANGLE_STYLE_ARM;
constexpr std::int32_t HP = DEMANGLE_STYLE_HP;
constexpr std::int32_t EDG = DEMANGLE_STYLE_EDG;
constexpr std::int32_t LUCID = DEMANGLE_STYLE_LUCID;

// N20 means "twice, type 0": after Foo and Bar it adds Foo, Foo. Lower-case n repeats the type
// just read, so Pcn2 makes three in total and Pcn12_ thirteen; a count of two digits needs the
// closing underscore, and n12 without it is refused. In foo__H1Zi_X01_v the list after H holds one
// argument, int, X01_ refers to it, and the last v is the return type. An empty name before the
// class means a constructor, and a__b__Fi shows that the first "__" need not be the split.
INSTANTIATE_TEST_SUITE_P(
    Vok, OldNames,
    testing::Values(
        name_case{AUTO, "foo__3Bar", "Bar::foo(void)"},
        name_case{AUTO, "foo__3Bari", "Bar::foo(int)"},
        name_case{AUTO, "__3Bar", "Bar::Bar(void)"},
        name_case{AUTO, "_$_3Bar", "Bar::~Bar(void)"},
        name_case{AUTO, "_._3Bar", "Bar::~Bar(void)"},
        name_case{AUTO, "foo__Fv", "foo(void)"},
        name_case{AUTO, "foo__FiPc", "foo(int, char *)"},
        name_case{AUTO, "__ls__3BarRC3Bar", "Bar::operator<<(Bar const &)"},
        name_case{AUTO, "_vt$3Bar", "Bar virtual table"},
        name_case{AUTO, "_vt$3Foo$3Bar", "Foo::Bar virtual table"},
        name_case{AUTO, "__vt_3Bar", "Bar virtual table"},
        name_case{AUTO, "_3Bar$val", "Bar::val"},
        name_case{AUTO, "_Q23Foo3Bar$val", "Foo::Bar::val"},
        name_case{AUTO, "_11_GLOBAL_$N$$x", "{anonymous}::x"},
        name_case{AUTO, "__thunk_8_foo__3Bar", "virtual function thunk (delta:-8) for Bar::foo(void)"},
        name_case{AUTO, "__ti3Bar", "Bar type_info node"},
        name_case{AUTO, "__tf3Bar", "Bar type_info function"},
        name_case{AUTO, "__tft3Vec1Zi", "Vec<int> type_info function"},
        name_case{AUTO, "_GLOBAL_$I$foo", "global constructors keyed to foo"},
        name_case{AUTO, "_GLOBAL_$D$foo__Fv", "global destructors keyed to foo(void)"},
        name_case{AUTO, "_imp__foo__Fv", "import stub for foo(void)"},
        name_case{AUTO, "a__b__Fi", "a__b(int)"},
        name_case{AUTO, "foo__C3Bar", "Bar::foo(void) const"},
        name_case{AUTO, "foo__CV3Bari", "Bar::foo(int) const volatile"},
        name_case{AUTO, "foo__S3Bar", "Bar::foo(void) static"},
        name_case{AUTO, "foo__Q23Foo3Bari", "Foo::Bar::foo(int)"},
        name_case{AUTO, "__Q23Foo3Bar", "Foo::Bar::Bar(void)"},
        name_case{AUTO, "_$_Q23Foo3Bar", "Foo::Bar::~Bar(void)"},
        name_case{AUTO, "foo__t3Vec1Zi", "Vec<int>::foo(void)"},
        name_case{AUTO, "__t3Vec1Zi", "Vec<int>::Vec(void)"},
        name_case{AUTO, "_$_t3Vec1Zi", "Vec<int>::~Vec(void)"},
        name_case{AUTO, "foo__H1Zi_X01_v", "void foo<int>(int)"},
        name_case{AUTO, "foo__H1Zi_i_Pc", "char * foo<int>(int)"},
        name_case{AUTO, "__pl__3BarRC3Bar", "Bar::operator+(Bar const &)"},
        name_case{AUTO, "__apl__3Bari", "Bar::operator+=(int)"},
        name_case{AUTO, "__opi__3Bar", "Bar::operator int(void)"},
        name_case{AUTO, "op$assign_pl__3Bari", "Bar::operator+=(int)"},
        name_case{AUTO, "type$Pc__3Bar", "Bar::operator char *(void)"},
        name_case{AUTO, "__nw__3BarUi", "Bar::operator new(unsigned int)"},
        name_case{AUTO, "f__FPce", "f(char *,...)"},
        name_case{AUTO, "f__Fe", "f(...)"},
        name_case{AUTO, "f__FPFi_v", "f(void (*)(int))"},
        name_case{AUTO, "f__FRA10_i", "f(int (&)[10])"},
        name_case{AUTO, "f__FPM3FooFi_v", "f(void (Foo::*)(int))"},
        name_case{AUTO, "f__FB0", nullptr},
        name_case{AUTO, "f__F3Foo", "f(Foo)"},
        name_case{VOK, "f__F3FooT0", "f(Foo, Foo)"},
        name_case{VOK, "f__F3Foo3BarN20", "f(Foo, Bar, Foo, Foo)"},
        name_case{VOK, "f__FPcn2", "f(char *, char *, char *)"},
        name_case{VOK, "f__FPcn12_", "f(char *, char *, char *, char *, char *, char *, char *, char *, "
                                     "char *, char *, char *, char *, char *)"},
        name_case{VOK, "f__FPcn12", nullptr},
        name_case{VOK, "f__FPcT1", nullptr},
        name_case{AUTO, "nomangling", nullptr},
        name_case{AUTO, "ends_in__", nullptr},
        name_case{AUTO, "", nullptr},
        name_case{AUTO, "__", nullptr},
        name_case{AUTO, "f__F.", nullptr},
        name_case{VOK, "f__Fi_", nullptr},
        name_case{AUTO, "f__Fi_", "f(int)"}));

// Names of the kind the maker's older compilers emitted for library code.
INSTANTIATE_TEST_SUITE_P(
    LibraryNames, OldNames,
    testing::Values(
        name_case{AUTO, "__ls__7ostreamPCc", "ostream::operator<<(char const *)"},
        name_case{AUTO, "_._7ostream", "ostream::~ostream(void)"},
        name_case{AUTO, "__tf7ostream", "ostream type_info function"},
        name_case{AUTO, "_vt.7ostream", "ostream virtual table"},
        name_case{AUTO, "_GLOBAL_.I.foo.cc", "global constructors keyed to foo.cc"},
        name_case{AUTO, "push_back__t6vector2ZiZt9allocator1ZiRCi",
                  "vector<int, allocator<int> >::push_back(int const &)"},
        name_case{AUTO, "__t6vector2ZiZt9allocator1ZiUiRCiRCt9allocator1Zi",
                  "vector<int, allocator<int> >::vector(unsigned int, int const &, allocator<int> const &)"},
        name_case{AUTO, "_$_t6vector2ZiZt9allocator1Zi", "vector<int, allocator<int> >::~vector(void)"},
        name_case{AUTO, "foo__3FooB0", "Foo::foo(Foo)"},
        name_case{AUTO, "bar__Q23Foo3BarK1", "Foo::Bar::bar(Foo::Bar)"},
        name_case{AUTO, "__ml__FRC7ComplexT0", "operator*(Complex const &, Complex const &)"},
        name_case{AUTO, "g__FiPCcN21", "g(int, char const *, char const *, char const *)"},
        name_case{AUTO, "__cl__3FooRC3Bar", "Foo::operator()(Bar const &)"},
        name_case{AUTO, "f__FUcUsUiUlUx",
                  "f(unsigned char, unsigned short, unsigned int, unsigned long, unsigned long long)"},
        // Types inside a function type are not remembered.
        name_case{AUTO, "f__FPFPcT0_i", nullptr},
        // Plain C symbols.
        name_case{AUTO, "main", nullptr}, name_case{AUTO, "__libc_start_main", nullptr},
        name_case{AUTO, "__gmon_start__", nullptr}, name_case{AUTO, "_GLOBAL_OFFSET_TABLE_", nullptr}));

// Class lengths include the template suffix: 12 covers "Vec__pt__2_i", and its inner 2 covers
// "_i". When the inner count does not fit, as in Vec__pt__4_i, the text comes back unchanged.
// Parameters need an F, so foo__3Bar gives "Bar::foo" without the "(void)" that AUTO prints. A
// trailing return type, as in foo__3BarFi_2 or f__Fi_v, is read but not shown.
INSTANTIATE_TEST_SUITE_P(
    ArmFamily, OldNames,
    testing::Values(
        name_case{ARM, "__vtbl__3Bar", "Bar virtual table"},
        name_case{ARM, "__vtbl__3Foo__3Bar", "Bar::Foo virtual table"},
        name_case{ARM, "__ct__3BarFv", "Bar::Bar(void)"},
        name_case{ARM, "__dt__3BarFv", "Bar::~Bar(void)"},
        name_case{ARM, "f__F3FooT1", "f(Foo, Foo)"},
        name_case{ARM, "foo__3Bar", "Bar::foo"},
        name_case{ARM, "nomangling", nullptr},
        name_case{ARM, "foo__Fi", "foo(int)"},
        name_case{ARM, "__ls__3BarFRC3Bar", "Bar::operator<<(Bar const &)"},
        name_case{ARM, "__std__foo", "global destructors keyed to foo"},
        name_case{ARM, "__sti__foo", "global constructors keyed to foo"},
        name_case{ARM, "__17_x", "_x"},
        name_case{ARM, "f__12Vec__pt__2_iFv", "Vec<int>::f(void)"},
        name_case{ARM, "__ct__12Vec__pt__2_iFv", "Vec<int>::Vec(void)"},
        name_case{ARM, "Vec__pt__2_i", "Vec<int>"},
        name_case{ARM, "Vec__pt__4_i", "Vec__pt__4_i"},
        name_case{ARM, "f__16Arr__pt__6_XiL15Fv", "Arr<(int)15>::f(void)"},
        name_case{ARM, "f__15Map__pt__5_iPCcFv", "Map<int,char const *>::f(void)"},
        name_case{LUCID, "__3Bar", "Bar"},
        name_case{LUCID, "__12x", "x"},
        name_case{HP, "foo__3BarFi_2", "Bar::foo(int)"},
        name_case{HP, "f__3FooXTi_Fv", "Foo<int>::f(void)"},
        name_case{HP, "f__3FooXTiTPc_Fv", "Foo<int,char *>::f(void)"},
        name_case{HP, "f__3FooXSN5_Fv", "Foo<-5>::f(void)"},
        name_case{HP, "f__3FooXUP7_Fv", "Foo<7U>::f(void)"},
        name_case{HP, "f__3FooXSM_Fv", "Foo<-2147483648>::f(void)"},
        name_case{HP, "f__3FooXA3bar_Fv", "Foo<&bar>::f(void)"},
        name_case{HP, "__ct__3FooXTi_Fv", "Foo<int>::Foo(void)"},
        name_case{HP, "f__FL1_3Foo", nullptr},
        name_case{HP, "f__3BarL12_Fi", "Bar::f(int)"},
        name_case{EDG, "f__12Vec__tm__2_iFv", "Vec<int>::f(void)"},
        name_case{EDG, "f__Fi_v", "f(int)"},
        name_case{EDG, "foo__Q2_3Foo3BarFv", "Foo::Bar::foo(void)"}));

// The options are spelled out because kShow would hide the difference. Without DEMANGLE_OPT_ANSI
// the const inside a parameter is dropped, PCc giving "char *", while the C before the class still
// prints as the method's const.
TEST(OldNames, WithoutParamsPrintsNoParameterList) {
  EXPECT_EQ(old_name("foo__3Bari", DEMANGLE_STYLE_AUTO), "Bar::foo");
  EXPECT_EQ(old_name("foo__C3Bari", DEMANGLE_STYLE_AUTO | DEMANGLE_OPT_PARAMS), "Bar::foo(int) const");
  EXPECT_EQ(old_name("f__FPCc", DEMANGLE_STYLE_AUTO | DEMANGLE_OPT_PARAMS), "f(char *)");
}

// The java bit joins scopes with dots, drops the pointer star and turns JArray<int> into int[].
TEST(OldNames, JavaConventions) {
  std::int32_t java = DEMANGLE_STYLE_AUTO | DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_JAVA;
  EXPECT_EQ(old_name("foo__Q23Foo3BarPc", java), "Foo.Bar.foo(char)");
  EXPECT_EQ(old_name("f__FPt6JArray1Zi", java), "f(int[])");
}

TEST(OldNames, FrontEndUsesOldStyleLast) {
  // kShow has no style bits, so this call depends on the current style still being AUTO when the
  // test starts.
  char *text = demangle_name("foo__3Bari", kShow);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Bar::foo(int)");
  std::free(text);

  // The current style's bits select the old-style variant.
  ASSERT_EQ(demangle_select_style(DEMANGLE_STYLE_ARM), DEMANGLE_STYLE_ARM);
  text = demangle_name("__ct__3BarFv", kShow);
  // Restored before the checks below, since a failing ASSERT leaves the test at once and would
  // leave ARM selected for whatever runs next.
  demangle_select_style(DEMANGLE_STYLE_AUTO);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Bar::Bar(void)");
  std::free(text);
}

TEST(OldNames, ThunkKeepsTheOuterNamesState) {
  // The digits after __thunk_ are printed as a negative delta, and the rest, foo__C3Bar, is
  // demangled as a name in its own right. Its const has to survive the return to the outer name.
  EXPECT_EQ(old_name("__thunk_8_foo__C3Bar", DEMANGLE_STYLE_AUTO | kShow),
            "virtual function thunk (delta:-8) for Bar::foo(void) const");
  // The delta must be a number, and in the next check a delta with no name behind it is refused
  // too.
  EXPECT_EQ(old_name("__thunk_x_foo__3Bar", DEMANGLE_STYLE_AUTO | kShow), std::nullopt);
  EXPECT_EQ(old_name("__thunk_8_", DEMANGLE_STYLE_AUTO | kShow), std::nullopt);
}

// A name that repeats what it has seen must not grow without bound: the
// repeats are capped by what the input justifies, and the name fails.
TEST(OldNames, RepeatsAreBoundedByTheInput) {
  // The counts sit below, at and beyond the largest signed 32-bit value, 2147483647, so a count
  // must be refused for its size and must not wrap to a small one while being read.
  for (const char *mangled : {"f__FPcn999999999_", "f__F3FooN999999999_0", "f__FPcn2147483647_",
                              "f__FPcn99999999999999_", "f__F3FooN99999999999999_0"}) {
    EXPECT_FALSE(old_name(mangled, DEMANGLE_STYLE_VOK | kShow).has_value()) << mangled;
    // The cap must hold without parameter output as well, where the repeated text would not be
    // shown.
    EXPECT_FALSE(old_name(mangled, DEMANGLE_STYLE_VOK).has_value()) << mangled;
  }
}

// Template arguments that refer to earlier ones double the text at every
// step; the output budget stops the name instead of memory running out.
TEST(OldNames, ExponentialBackReferencesFail) {
  std::string mangled = "f__F3Foo";
  // Foo is type 0, and step 0 appends A<T0, T0>, which becomes type 1 with two copies of Foo. Step
  // 1 appends A<T1, T1> with four, so a few more input characters cost twice the output.
  for (int i = 0; i < 40; ++i) mangled += "t1A2ZT" + std::to_string(i) + "ZT" + std::to_string(i);
  EXPECT_FALSE(old_name(mangled.c_str(), DEMANGLE_STYLE_VOK | kShow).has_value());
}

TEST(OldNames, DeepNestingFailsInsteadOfOverflowingTheStack) {
  std::string mangled = "f__F";
  // Each PF opens a pointer to a function whose parameter is the next PF, so reading goes one
  // level deeper per pair.
  for (int i = 0; i < 100000; ++i) mangled += "PF";
  EXPECT_FALSE(old_name(mangled.c_str(), DEMANGLE_STYLE_AUTO | kShow).has_value());
  std::string thunks;
  // Here it is the whole-name level that nests, because a thunk prefix is followed by a complete
  // name. The closing foo__Fv makes the innermost name valid, which leaves the depth as the reason
  // for refusal.
  for (int i = 0; i < 20000; ++i) thunks += "__thunk_1_";
  thunks += "foo__Fv";
  EXPECT_FALSE(old_name(thunks.c_str(), DEMANGLE_STYLE_AUTO | kShow).has_value());
}

// Every qualified-name prefix is remembered; a name with thousands of
// components would remember quadratic amounts of text.
TEST(OldNames, QualifiedNamesWithThousandsOfComponentsFail) {
  // The count matches the 20000 components appended below, so the name is well formed and fails
  // for its cost. Component i would store a prefix of i names at about three characters each, some
  // 600 million characters in total.
  std::string mangled = "f__FQ_20000_";
  for (int i = 0; i < 20000; ++i) mangled += "1a";
  EXPECT_FALSE(old_name(mangled.c_str(), DEMANGLE_STYLE_AUTO | kShow).has_value());
  // The same Q_count_ form with twelve components reads normally, so the refusal above is not
  // about the syntax.
  EXPECT_EQ(old_name("f__FQ_12_1a1b1c1d1e1f1g1h1i1j1k1l", DEMANGLE_STYLE_AUTO | kShow),
            "f(a::b::c::d::e::f::g::h::i::j::k::l)");
}

// A name with very many "__" must not retry every split from scratch.
TEST(OldNames, SplitTriesAreBounded) {
  // Each "__" is a possible end of the function name. Rescanning the remainder for 30000 of them
  // would take time quadratic in the length.
  std::string mangled = "f__";
  for (int i = 0; i < 30000; ++i) mangled += "i__";
  EXPECT_FALSE(old_name(mangled.c_str(), DEMANGLE_STYLE_AUTO | kShow).has_value());
  // The limit still leaves room for ordinary names: here the third "__" is the right split.
  EXPECT_EQ(old_name("a__b__c__Fi", DEMANGLE_STYLE_AUTO | kShow), "a__b__c(int)");
}

// Both counts promise far more than the input holds: no components follow the first and a single
// argument follows the second. Reading has to end with the input and not trust the count for work
// or storage.
TEST(OldNames, HugeQualifiedCountsFail) {
  EXPECT_FALSE(old_name("f__FQ_999999999_", DEMANGLE_STYLE_AUTO | kShow).has_value());
  EXPECT_FALSE(old_name("f__Ft3Foo999999999_Zi", DEMANGLE_STYLE_AUTO | kShow).has_value());
}

}  // namespace
