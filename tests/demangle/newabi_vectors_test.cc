// The current-ABI demangler on names with known demanglings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "demangle/demangle.h"
#include "demangle/newabi_demangle.h"

namespace {

// Checks current-ABI demangling by feeding literal mangled names to the library and comparing the
// text that comes back, character for character. Tables of name, option bits and expected text go
// through expect_vectors, which makes one demangle_v3_name call per row, compares and frees the
// result. A null expectation means that the call must return null. The Java table has its own loop
// because demangle_java_name takes no options, and the last test compares constructor and
// destructor kinds as integers. The tests hand no state to one another, so rows can be added or
// moved freely.
struct Vector {
  const char *mangled;
  int options;
  const char *expected;  // null: the name is refused
};

std::string show(const char *text) { return text == nullptr ? "(null)" : std::string(text); }

// Walks the half-open range [begin, end). The comparison is a non-fatal EXPECT, so a failing row
// still reaches the free and the rows after it still run; the message carries the name and options
// because the failure line is the same for the whole table.
void expect_vectors(const Vector *begin, const Vector *end) {
  for (const Vector *v = begin; v != end; ++v) {
    char *got = demangle_v3_name(v->mangled, v->options);
    EXPECT_EQ(show(got), show(v->expected)) << v->mangled << " with options " << v->options;
    // The result is a malloc buffer owned by the caller. free accepts null, so refused names need
    // no branch here.
    std::free(got);
  }
}

// Without this bit the parameter list and the return type are both left out: _Z1fILi5EEvv gives
// "void f<5>()" with P and "f<5>" with 0.
constexpr int P = DEMANGLE_OPT_PARAMS;

// A bare type such as "i" is refused until DEMANGLE_OPT_TYPES is added, since otherwise an
// ordinary identifier could be taken for a type. Input after the name matters when parameters are
// wanted: _Z3foovX leaves an X over and fails with P, but gives "foo" with 0. After _GLOBAL__I_ or
// _GLOBAL__D_ either a mangled or a plain name may follow, but not an empty one.
TEST(NewAbiDemangle, EntryAndClassification) {
  static const Vector kVectors[] = {
      {"", P, nullptr},
      {"foo", P, nullptr},
      {"i", P, nullptr},
      {"i", P | DEMANGLE_OPT_TYPES, "int"},
      {"PKc", P | DEMANGLE_OPT_TYPES, "char const*"},
      {"_Z3foov", P, "foo()"},
      {"_Z3foov", 0, "foo"},
      {"_Z3foovX", P, nullptr},
      {"_Z3foovX", 0, "foo"},
      {"_GLOBAL__I__Z3foov", P, "global constructors keyed to foo()"},
      {"_GLOBAL__D_bar", P, "global destructors keyed to bar"},
      {"_GLOBAL__I_", P, nullptr},
      {"_ZNSs4sizeEv", P, "std::string::size()"},
      {"_ZNSs4sizeEv", P | DEMANGLE_OPT_VERBOSE,
       "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::size()"},
      // A substitution that was never added; without parameters the
      // parameter types are not read at all.
      {"_Z1fS0_", P, nullptr},
      {"_Z1fS0_", 0, "f"},
      // A standard abbreviation in front of a constructor takes its full text.
      {"_ZNSsC1Ev", P, "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
  };
  // std::begin and std::end take the bounds from the array type, so a new row is picked up without
  // a count to update.
  expect_vectors(std::begin(kVectors), std::end(kVectors));
}

// Numbers in these names are mostly read and dropped: the thunk offsets and the local
// discriminators _0 and __12_ do not show in the text. They must still be well formed, so __12
// without its closing underscore is refused. Unnamed entities count from one in the text: a lambda
// with no number is #1, and E0_ is #2. Clone suffixes are split at words, so .isra.0.cold gives
// two clones, while digits stay with the word before them, as in .part.1.2.
TEST(NewAbiDemangle, NamesAndSpecialNames) {
  // Template functions carry their return type first, so in _Z1fIJEEvv the first v is the return
  // type and the second the empty parameter list. Constructor templates carry none: in
  // _ZN1AC2IiEET_ the T_ is already the parameter, int. The Java resource length includes the
  // leading underscore, so 5 covers "_a$Sb"; inside it $S becomes a slash, $_ a dot and $$ a
  // dollar sign.
  static const Vector kVectors[] = {
      {"_ZN1A1fEv", P, "A::f()"},
      {"_ZNK1A1fEv", P, "A::f() const"},
      {"_ZNKR1A1fEv", P, "A::f() const &"},
      {"_ZNKO1A1fEv", P, "A::f() const &&"},
      {"_ZNK1A1fEv", 0, "A::f"},
      {"_ZN1AC1Ev", P, "A::A()"},
      {"_ZN1AD2Ev", P, "A::~A()"},
      {"_ZZ1fvE1x", P, "f()::x"},
      {"_ZZ1fvEs", P, "f()::string literal"},
      {"_ZZ1fvE1x_0", P, "f()::x"},
      {"_ZZ1fvE1x__12_", P, "f()::x"},
      {"_ZZ1fvE1x__12", P, nullptr},
      {"_ZN12_GLOBAL__N_11fEv", P, "(anonymous namespace)::f()"},
      {"_ZN1A1fEv.constprop.0", P, "A::f() [clone .constprop.0]"},
      {"_ZN1A1fEv.constprop.0", 0, "A::f"},
      {"_Z1fv.isra.0.cold", P, "f() [clone .isra.0] [clone .cold]"},
      {"_Z1fv.part.1.2", P, "f() [clone .part.1.2]"},
      {"_Z1fv.cold.1", P, "f() [clone .cold.1]"},
      {"_ZTV1A", P, "vtable for A"},
      {"_ZTT1A", P, "VTT for A"},
      {"_ZTI1A", P, "typeinfo for A"},
      {"_ZTS1A", P, "typeinfo name for A"},
      {"_ZThn8_N1A1fEv", P, "non-virtual thunk to A::f()"},
      {"_ZTv0_n12_N1A1fEv", P, "virtual thunk to A::f()"},
      {"_ZTch0_h4_N1A1fEv", P, "covariant return thunk to A::f()"},
      {"_ZTC1B0_1A", P, "construction vtable for A-in-B"},
      {"_ZGVZ1fvE1x", P, "guard variable for f()::x"},
      {"_ZTH1x", P, "TLS init function for x"},
      {"_ZTW1x", P, "TLS wrapper function for x"},
      {"_ZGR1x0", P, "reference temporary #0 for x"},
      {"_ZGTt1fv", P, "transaction clone for f()"},
      {"_ZGTn1fv", P, "non-transaction clone for f()"},
      {"_ZGA1fv", P, "hidden alias for f()"},
      {"_ZGr5_a$Sb", P, "java resource a/b"},
      {"_ZGr7_a$_b$$", P, "java resource a.b$"},
      {"_ZGr9_abc", P, nullptr},  // the count runs past the input
      {"_ZN1AcviEv", P, "A::operator int()"},
      {"_ZN1AnwEj", P, "A::operator new(unsigned int)"},
      {"_ZN1AdaEPv", P, "A::operator delete[](void*)"},
      {"_ZN1AplERKS_", P, "A::operator+(A const&)"},
      {"_ZN1AltERKS_", P, "A::operator<(A const&)"},
      {"_ZN1AlsEi", P, "A::operator<<(int)"},
      {"_ZN1AclEv", P, "A::operator()()"},
      {"_Zli2_xy", P, "operator\"\" _x(unsigned long long)"},
      {"_ZN1Av13quxEv", P, "A::operator qux()"},
      {"_ZN1A1fB5cxx11Ev", P, "A::f[abi:cxx11]()"},
      {"_ZZ1fvENKUlvE_clEv", P, "f()::{lambda()#1}::operator()() const"},
      {"_ZZ1fvENKUliE0_clEi", P, "f()::{lambda(int)#2}::operator()(int) const"},
      {"_ZN1AUt_E", P, "A::{unnamed type#1}"},
      {"_ZZ1fiEd_NKUlvE_clEv", P, "f(int)::{default arg#1}::{lambda()#1}::operator()() const"},
      {"_Z1fDc", P, nullptr},
      {"_Z1fIJEEvv", P, "void f<>()"},
      {"_ZN1A1fIiEEvv", P, "void A::f<int>()"},
      {"_ZN1AC2IiEET_", P, "A::A<int>(int)"},
      {"_ZN1BCI11AEi", P, "B::B(int)"},
  };
  expect_vectors(std::begin(kVectors), std::end(kVectors));
}

// The text wraps around a declarator instead of following the mangled order. A pointer or
// reference to an array or function needs parentheses, as in "int (&) [10]", and a function that
// returns a function pointer puts its own name and parameters inside: _Z1fIiEPFT_vEv gives "int
// (*f<int>())()". Qualifiers of a function type such as Dx and Do come before the F, so PDxFvvE
// reads and PFvvEDx does not.
TEST(NewAbiDemangle, TypesAndDeclarators) {
  // References collapse when a template argument is itself a reference: with T_ = int&, OT_ prints
  // int&, and the result is int&& just where both are rvalue references. Substitutions are
  // numbered from S_ in the order in which they are completed. In _Z1fSaIiES_ the abbreviation Sa
  // takes no number by itself, so S_ means std::allocator<int>, and in _Z1fPiS_ it means int*.
  static const Vector kVectors[] = {
      {"_Z1fPKc", P, "f(char const*)"},
      {"_Z1fRA10_i", P, "f(int (&) [10])"},
      {"_Z1fPA10_A20_i", P, "f(int (*) [10][20])"},
      {"_Z1fA10_i", P, "f(int [10])"},
      {"_Z1fKA10_i", P, "f(int const [10])"},
      {"_Z1fPFPFivEvE", P, "f(int (*(*)())())"},
      {"_Z1fPFviE", P, "f(void (*)(int))"},
      {"_Z1fM1AFivE", P, "f(int (A::*)())"},
      {"_Z1fM1AKFivE", P, "f(int (A::*)() const)"},
      {"_Z1fM1Ai", P, "f(int A::*)"},
      {"_Z1fRKPFvvE", P, "f(void (* const&)())"},
      {"_Z1fDv4_f", P, "f(float __vector(4))"},
      {"_Z1fIiEvT_", P, "void f<int>(int)"},
      {"_Z1fIiEvOT_", P, "void f<int>(int&&)"},
      {"_Z1fIRiEvOT_", P, "void f<int&>(int&)"},
      {"_Z1fIRiEvRT_", P, "void f<int&>(int&)"},
      {"_Z1fIOiEvRT_", P, "void f<int&&>(int&)"},
      {"_Z1fIOiEvOT_", P, "void f<int&&>(int&&)"},
      {"_Z1fI1AIiEEvv", P, "void f<A<int> >()"},
      {"_Z1fIiEPFT_vEv", P, "int (*f<int>())()"},
      {"_Z1fPVKi", P, "f(int const volatile*)"},
      {"_Z1fPri", P, "f(int restrict*)"},
      {"_Z1fU3fooi", P, "f(int foo)"},
      {"_Z1fu3foo", P, "f(foo)"},
      {"_Z1fDn", P, "f(decltype(nullptr))"},
      {"_Z1fDa", P, "f(auto)"},
      {"_Z1fDsDi", P, "f(char16_t, char32_t)"},
      {"_Z1fz", P, "f(...)"},
      {"_Z1fPFvvEDx", P, nullptr},
      {"_Z1fPDxFvvE", P, "f(void (*)() transaction_safe)"},
      {"_Z1fPDoFvvE", P, "f(void (*)() noexcept)"},
      {"_Z1fPDwiEFvvE", P, "f(void (*)() throw(int))"},
      {"_Z1fPFvvRE", P, "f(void (*)() &)"},
      {"_Z1fDFs0s", P, "f(_Sat short _Fract)"},
      {"_Z1fDFi0n", P, "f(_Fract)"},
      {"_Z1fDF1i0n", P, "f(_Accum)"},
      {"_Z1fSt6vectorIiSaIiEE", P, "f(std::vector<int, std::allocator<int> >)"},
      {"_Z1fSaIiES_", P, "f(std::allocator<int>, std::allocator<int>)"},
      {"_Z1fPiS_", P, "f(int*, int*)"},
      {"_Z1fN1A1BE", P, "f(A::B)"},
      {"_Z1fN1AIiE1BIcEE", P, "f(A<int>::B<char>)"},
      {"_ZN1AcvT_IiEEv", P, "A::operator int<int>()"},
  };
  expect_vectors(std::begin(kVectors), std::end(kVectors));
}

// A literal's type decides its spelling. An int prints bare, the other integer types here take a
// suffix (5u, 5ul, 5ll, 5ull), and n is the minus sign, so Lln5E is -5l. A bool prints as a word
// for 0 and 1 and as a cast otherwise, (bool)2. Floating values stay as their raw digits in
// brackets. A comparison with > gets parentheses of its own, because a bare > would appear to end
// the template argument list.
TEST(NewAbiDemangle, ExpressionsLiteralsAndPacks) {
  // Packs are counted or expanded from the template arguments: with IJidE, sZT_ gives 2, and
  // sPiDpT_E gives 3, the int plus two expanded elements. An empty pack must vanish with its
  // comma, so _Z1fIJEEviDpT_ ends in "(int)". A following underscore separates forms that share a
  // code: ppfp_ is the postfix {parm#1}++ and pp_fp_ the prefix ++{parm#1}; cvT_ takes one
  // operand, while cvT__ takes a list up to E.
  static const Vector kVectors[] = {
      {"_Z1fILi5EEvv", P, "void f<5>()"},
      {"_Z1fILj5EEvv", P, "void f<5u>()"},
      {"_Z1fILln5EEvv", P, "void f<-5l>()"},
      {"_Z1fILm5EEvv", P, "void f<5ul>()"},
      {"_Z1fILx5EEvv", P, "void f<5ll>()"},
      {"_Z1fILy5EEvv", P, "void f<5ull>()"},
      {"_Z1fILb1EEvv", P, "void f<true>()"},
      {"_Z1fILb0EEvv", P, "void f<false>()"},
      {"_Z1fILb2EEvv", P, "void f<(bool)2>()"},
      {"_Z1fILc65EEvv", P, "void f<(char)65>()"},
      {"_Z1fILd4000000000000000EEvv", P, "void f<(double)[4000000000000000]>()"},
      {"_Z1fILi5EEvv", 0, "f<5>"},
      {"_Z1fILiEEvv", P, nullptr},  // a literal with no value
      {"_Z1fIXgtL_Z1aEL_Z1bEEEvv", P, "void f<(a>b)>()"},
      {"_Z1fIXplL_Z1aELi1EEEvv", P, "void f<a+(1)>()"},
      {"_Z1fIJidcEEvDpT_", P, "void f<int, double, char>(int, double, char)"},
      {"_Z1fIJEEviDpT_", P, "void f<>(int)"},
      {"_Z1fIJidEEvDTsZT_E", P, "void f<int, double>(decltype (2))"},
      {"_Z1fIiEvDTcl1gfp_EE", P, "void f<int>(decltype (g({parm#1})))"},
      {"_Z1fIiEDTcl1gfp_EET_", P, "decltype (g({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTstT_ET_", P, "decltype (sizeof (int)) f<int>(int)"},
      {"_Z1fIiEDTszfp_ET_", P, "decltype (sizeof {parm#1}) f<int>(int)"},
      {"_Z1fIiEDTngfp_ET_", P, "decltype (-{parm#1}) f<int>(int)"},
      {"_Z1fIiEDTppfp_ET_", P, "decltype ({parm#1}++) f<int>(int)"},
      {"_Z1fIiEDTpp_fp_ET_", P, "decltype (++{parm#1}) f<int>(int)"},
      {"_Z1fIiEDTixfp_Li0EET_", P, "decltype ({parm#1}[0]) f<int>(int)"},
      {"_Z1fIiEDTqufp_Li1ELi2EET_", P, "decltype ({parm#1}?(1) : (2)) f<int>(int)"},
      {"_Z1fIiEDTscT_fp_ET_", P, "decltype (static_cast<int>({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTcvT_fp_ET_", P, "decltype ((int){parm#1}) f<int>(int)"},
      {"_Z1fIiEDTcvT__fp_fp_EET_", P, "decltype ((int)({parm#1}, {parm#1})) f<int>(int)"},
      {"_Z1fIiEDTdtfp_1xET_", P, "decltype ({parm#1}.x) f<int>(int)"},
      {"_Z1fIiEDTptfp_1xET_", P, "decltype ({parm#1}->x) f<int>(int)"},
      {"_Z1fIiEDTnw_T_EET_", P, "decltype (new int) f<int>(int)"},
      {"_Z1fIiEDTnw_T_piLi1EEET_", P, "decltype (new int(1)) f<int>(int)"},
      {"_Z1fIiEDTtlT_Li1EEET_", P, "decltype (int{1}) f<int>(int)"},
      {"_Z1fIiEDTadsr1A1gET_", P, "decltype (&A::g) f<int>(int)"},
      {"_Z1fIiEDTtrET_", P, "decltype (throw) f<int>(int)"},
      {"_Z1fIiEDTtwfp_ET_", P, "decltype (throw {parm#1}) f<int>(int)"},
      {"_Z1fIJiEEDTflplfp_ET_", P, "decltype ((...+{parm#1})) f<int>(int)"},
      {"_Z1fIJiEEDTfrplfp_ET_", P, "decltype (({parm#1}+...)) f<int>(int)"},
      {"_Z1fIJiEEDTfLplfp_Li0EET_", P, "decltype (({parm#1}+...+(0))) f<int>(int)"},
      {"_Z1fIJidEEvDTsPDpT_EE", P, "void f<int, double>(decltype (2))"},
      {"_Z1fIJidEEvDTsPiDpT_EE", P, "void f<int, double>(decltype (3))"},
      {"_Z1fIiEvDTgsdlfp_E", P, "void f<int>(decltype (::delete {parm#1}))"},
      {"_Z1fIiEvDTcmfp_fp_E", P, "void f<int>(decltype ({parm#1},{parm#1}))"},
  };
  expect_vectors(std::begin(kVectors), std::end(kVectors));
}

// Manglings made by compilers for lambdas and unnamed types in local scopes:
// the closure type is one substitution candidate (as the local name or the
// prefix that holds it), and a local template function's parameters name
// the local template's arguments.
TEST(NewAbiDemangle, LocalLambdasAndUnnamedTypes) {
  // The S numbers show the candidate count. In the Outer row g is S_, Outer is S0_, the unnamed
  // type S1_, T_ S2_ and T0_ S3_, so PS3_ prints int*. Were the unnamed type added twice, T_ would
  // move to S3_ and the last parameter would print as a pointer to the unnamed type. In the
  // operator() rows the substitution stands for the closure without its enclosing function, which
  // is why the argument lacks the "f()::" prefix.
  static const Vector kVectors[] = {
      {"_Z1gIZ1fvEUlT_E_dEvS0_T0_PS0_PS2_", P,
       "void g<f()::{lambda(auto:1)#1}, double>(f()::{lambda(auto:1)#1}, double, f()::{lambda(auto:1)#1}*, "
       "double*)"},
      {"_Z1gIZ1fvEN5OuterUt_EiEvT_T0_PS2_PS3_", P,
       "void g<f()::Outer::{unnamed type#1}, int>(f()::Outer::{unnamed type#1}, int, "
       "f()::Outer::{unnamed type#1}*, int*)"},
      {"_ZN1WIiE1hIZ1fvEUlT_E_EEvS2_PS2_", P,
       "void W<int>::h<f()::{lambda(auto:1)#1}>(f()::{lambda(auto:1)#1}, f()::{lambda(auto:1)#1}*)"},
      {"_ZZ1fvENKUlT_iE0_clIS0_EEDaS_i", P,
       "auto f()::{lambda(auto:1, int)#2}::operator()<{lambda(auto:1, int)#2}>({lambda(auto:1, int)#2}, int) "
       "const"},
      {"_ZZ1fvENK3$_0clIS_EEDaT_i", P, "auto f()::$_0::operator()<$_0>($_0, int) const"},
  };
  expect_vectors(std::begin(kVectors), std::end(kVectors));
}

// The J after the nested name says that a return type comes first, and it is printed behind the
// parameter list: EJiv gives "()int". Pointers print without a star, and JArray<T> becomes T[]. In
// Str__U41_, hexadecimal 41 is the letter A; the length 9 in front counts the escaped spelling,
// not the four letters printed.
TEST(NewAbiDemangle, JavaConventions) {
  struct JavaVector {
    const char *mangled;
    const char *expected;
  };
  static const JavaVector kVectors[] = {
      {"_ZN4java4lang6String6lengthEJiv", "java.lang.String.length()int"},
      {"_ZN4java4lang6Object8toStringEJPS1_v", "java.lang.Object.toString()java.lang.Object"},
      {"_ZN3Foo9Str__U41_1fEJvv", "Foo.StrA.f()void"},
      {"_ZN3Foo6a__U_b1fEJvv", "Foo.a__U_b.f()void"},  // no digits: not an escape
      {"_ZN3Foo1fEJvPN6JArrayIwEE", "Foo.f(char[])void"},
      {"_ZN3Foo1fEJvbcwx", "Foo.f(boolean, byte, char, long)void"},
  };
  // expect_vectors cannot serve here, since it calls demangle_v3_name with an options word.
  for (const JavaVector &v : kVectors) {
    char *got = demangle_java_name(v.mangled);
    EXPECT_EQ(show(got), show(v.expected)) << v.mangled;
    std::free(got);
  }
}

TEST(NewAbiDemangle, ReturnTypeOptions) {
  // Dropping the return type must also remove the declarator that wraps the name, so the
  // function-pointer row shrinks to "f<int>()". The postfix option moves the type behind the
  // closing parenthesis with no space between.
  static const Vector kVectors[] = {
      {"_Z1fIiEPFT_vEv", P | DEMANGLE_OPT_RET_DROP, "f<int>()"},
      {"_Z1fIiEvT_", P | DEMANGLE_OPT_RET_POSTFIX, "f<int>(int)void"},
  };
  expect_vectors(std::begin(kVectors), std::end(kVectors));
}

TEST(NewAbiDemangle, TooManyFunctionQualifiersFail) {
  // restrict, volatile, const and a ref-qualifier: five entries with the name.
  EXPECT_EQ(show(demangle_v3_name("_ZNrVKR1A1fEv", P)), "(null)");
  // Three qualifiers and the name make four entries, which still fit, so the two names pin the
  // limit from both sides. The mangled order r, V, K is printed in reverse.
  char *three = demangle_v3_name("_ZNrVK1A1fEv", P);
  EXPECT_EQ(show(three), "A::f() const volatile restrict");
  std::free(three);
}

// The kinds are enumeration values, not the digits of the name. Constructors happen to agree, C1
// giving 1 and C2 giving 2, but D0 gives 1 and D1 gives 2. Zero covers a plain function, the other
// sort of member and a digit that is not recognised, such as D3.
TEST(NewAbiDemangle, ConstructorAndDestructorKinds) {
  EXPECT_EQ(demangle_v3_ctor_kind_of("_ZN1AC2Ev"), 2);
  EXPECT_EQ(demangle_v3_dtor_kind_of("_ZN1AC2Ev"), 0);
  EXPECT_EQ(demangle_v3_dtor_kind_of("_ZN1AD0Ev"), 1);
  EXPECT_EQ(demangle_v3_dtor_kind_of("_ZNK1AD1Ev"), 2);
  EXPECT_EQ(demangle_v3_ctor_kind_of("_ZN1AC1IiEET_"), 1);
  EXPECT_EQ(demangle_v3_ctor_kind_of("_Z1fv"), 0);
  EXPECT_EQ(demangle_v3_dtor_kind_of("_Z1fv"), 0);
  EXPECT_EQ(demangle_v3_dtor_kind_of("_ZN1AD3Ev"), 0);
  // Both outputs start at 7, a value no check expects, so the zero found in ctor proves that the
  // call writes both and not just the one that applies.
  int ctor = 7;
  int dtor = 7;
  EXPECT_EQ(demangle_v3_ctor_dtor_of("_ZN1AD5Ev", &ctor, &dtor), 1);
  EXPECT_EQ(ctor, 0);
  EXPECT_EQ(dtor, 5);
}

}  // namespace
