// The D demangler: symbols, special identifiers, types, function types,
// template instances with symbol, type and value arguments, and its refusal
// of malformed or hostile names.

#include "demangle/dlang_demangle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// The demangled text, or nullopt for a null result.
std::optional<std::string> d(const std::string &mangled) {
  char *text = demangle_d_name(mangled.c_str(), 0);
  if (text == nullptr) return std::nullopt;
  std::string result = text;
  std::free(text);
  return result;
}

// A template instance identifier: its length prefix, "__T", then the body.
std::string instance(const std::string &body) {
  std::string identifier = "__T" + body;
  return std::to_string(identifier.size()) + identifier;
}

// A data symbol "foo.<instance>.x" carrying the given template arguments, so
// that the arguments can be read off the middle of the text.
std::string with_args(const std::string &args) { return "_D3foo" + instance("3tpl" + args + "Z") + "1xi"; }

std::string repeat(const std::string &piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

struct Vector {
  std::string mangled;
  const char *expected;  // null: the demangler refuses the name
};

void check(const std::vector<Vector> &vectors) {
  for (const Vector &v : vectors) {
    SCOPED_TRACE(v.mangled);
    auto text = d(v.mangled);
    if (v.expected == nullptr) {
      EXPECT_FALSE(text.has_value()) << *text;
    } else {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, v.expected);
    }
  }
}

TEST(DlangDemangle, SymbolsAndSpecialNames) {
  check({
      {"_Dmain", "D main"},
      {"_Dmainx", nullptr},
      {"_D3foo3barFiZv", "foo.bar(int)"},
      {"_D3foo3bazi", "foo.baz"},
      {"_D3foo12__ModuleInfoZ", "ModuleInfo for foo"},
      {"_D3foo3Bar6__vtblZ", "vtable for foo.Bar"},
      {"_D3foo3Bar7__ClassZ", "ClassInfo for foo.Bar"},
      {"_D3foo3Bar11__InterfaceZ", "Interface for foo.Bar"},
      {"_D3foo3Bar6__initZ", "foo.Bar.init$"},
      {"_D3foo3Bar6__ctorMFiZS3foo3Bar", "foo.Bar.this(int)"},
      {"_D3foo3Bar6__dtorMFZv", "foo.Bar.~this()"},
      {"_D3foo3Bar10__postblitMFZv", "foo.Bar.this(this)"},
      {"_D3foo3Bar3getMxFZi", "foo.Bar.get() const"},
      {"_D3foo3Bar3getMONgFZi", "foo.Bar.get() shared inout"},
      // Calling convention and attributes of the symbol's own function are
      // read but not shown.
      {"_D3foo3barUNaNbNfZv", "foo.bar()"},
      {"_D3foo3barFKiJkLmMNkiZv", "foo.bar(ref int, out uint, lazy ulong, scope return int)"},
      {"_D3foo3barFiXv", "foo.bar(int...)"},
      {"_D3foo3barFiYv", "foo.bar(int, ...)"},
      {"_D3foo3barFYv", "foo.bar(...)"},
  });
}

TEST(DlangDemangle, Types) {
  check({
      {"_D3foo3barFAyaHiAkG4aPiNgiOiNhfB2ihziC3foo3ObjZv",
       "foo.bar(immutable(char)[], uint[][int], char[4], int*, inout(int), shared(int), "
       "__vector(float), Tuple!(int, ubyte), cent, foo.Obj)"},
      {"_D3foo3barFbcdefghjlmnopqrstuwzkZv",
       "foo.bar(bool, creal, double, real, float, byte, ubyte, ireal, long, ulong, none, ifloat, "
       "idouble, cfloat, cdouble, short, ushort, wchar, dchar, ucent)"},
      {"_D3foo3barFPUiZvZv", "foo.bar(extern(C) void(int) function)"},
      {"_D3foo3barFPRNaNbZvZv", "foo.bar(extern(C++) void() pure nothrow function)"},
      {"_D3foo3barFDxFiZvZv", "foo.bar(void(int) delegate const)"},
      {"_D3foo3barFS3foo1SE3foo1EI3foo1IT3foo1TZv", "foo.bar(foo.S, foo.E, foo.I, foo.T)"},
      {"_D3foo3barFNziZv", nullptr},  // 'N' with an unknown letter
      {"_D3foo3barFzjZv", nullptr},   // 'z' with an unknown letter
      {"_D3foo3barFQZv", nullptr},    // no such type
  });
}

TEST(DlangDemangle, TemplateInstances) {
  check({
      {"_D14__T7writelnTiZ7writelnFiZv", "writeln!(int).writeln(int)"},
      {with_args("TiTAya"), "foo.tpl!(int, immutable(char)[]).x"},
      {with_args("HTi"), "foo.tpl!(int).x"},
      // Symbol arguments whose length prefix runs into the symbol's digits.
      {with_args("S83foo3bar"), "foo.tpl!(foo.bar).x"},
      {with_args("S13_D3foo3barFZv"), "foo.tpl!(foo.bar()).x"},
      // Without a separate length prefix: the digits are the symbol's own.
      {with_args("S5abcde"), "foo.tpl!(abcde).x"},
      {with_args("S9abcde"), nullptr},
      // A 'V' after a symbol argument that does not parse as a function is
      // the next value argument.
      {with_args("S43fooVki1"), "foo.tpl!(foo, 1u).x"},
      {"_D3foo5__T0aZ1xi", nullptr},  // template name length starting with '0'
      {"_D3foo7__T1aTiZ1xi", nullptr},  // instance shorter than its prefix says
      {with_args("Q"), nullptr},
  });
}

TEST(DlangDemangle, TemplateValues) {
  check({
      {with_args("Vki42"), "foo.tpl!(42u).x"},
      {with_args("Vai65"), "foo.tpl!('A').x"},
      {with_args("Vai10"), "foo.tpl!('\\x0a').x"},
      {with_args("Vui960"), "foo.tpl!('\\u03c0').x"},
      {with_args("Vwi128512"), "foo.tpl!('\\U0001f600').x"},
      {with_args("Vbi1"), "foo.tpl!(true).x"},
      {with_args("Vbi0"), "foo.tpl!(false).x"},
      {with_args("ViN5"), "foo.tpl!(-5).x"},
      {with_args("Vli7"), "foo.tpl!(7L).x"},
      {with_args("Vmi7"), "foo.tpl!(7uL).x"},
      {with_args("Vhi7Vti8"), "foo.tpl!(7u, 8u).x"},
      {with_args("Vi7"), "foo.tpl!(7).x"},
      {with_args("Vii"), nullptr},  // 'i' without digits
      {with_args("VPvn"), "foo.tpl!(null).x"},
      {with_args("VdeC8P1"), "foo.tpl!(0xC.8p1).x"},
      {with_args("VdeNA2PN3"), "foo.tpl!(-0xA.2p-3).x"},
      {with_args("VdeNAN"), "foo.tpl!(NaN).x"},
      {with_args("VdeINF"), "foo.tpl!(Inf).x"},
      {with_args("VdeNINF"), "foo.tpl!(-Inf).x"},
      {with_args("VdeC8"), nullptr},  // no exponent
      {with_args("Vqc1P0c2P1"), "foo.tpl!(0x1.p0+0x2.p1i).x"},
      {with_args("Vqc1P0"), nullptr},  // no imaginary part
      {with_args("VAyaa3_616263"), "foo.tpl!(\"abc\").x"},
      {with_args("VAyaa7_200a090d0c0bff"), "foo.tpl!(\" \\n\\t\\r\\f\\v\\xff\").x"},
      {with_args("VAyuw2_6869"), "foo.tpl!(\"hi\"w).x"},
      {with_args("VAywd1_41"), "foo.tpl!(\"A\"d).x"},
      {with_args("VAyaa2_61"), nullptr},  // fewer bytes than announced
      {with_args("VAyaa1_6g"), nullptr},  // not a hexadecimal pair
      {with_args("VAiA2i1i2"), "foo.tpl!([1, 2]).x"},
      {with_args("VHiiA2i1i2i3i4"), "foo.tpl!([1:2, 3:4]).x"},
      {with_args("VS3foo1SS2i1a1_41"), "foo.tpl!(foo.S(1, \"A\")).x"},
      {with_args("VAiA3i1"), nullptr},  // the literal ends early
      {with_args("ViX"), nullptr},
  });
}

TEST(DlangDemangle, RejectsWhatIsNotAD_Symbol) {
  check({
      {"", nullptr},
      {"_Z3foov", nullptr},
      {"_D", nullptr},
      {"D3foo3bari", nullptr},
      {"_D3foo3barFiZvX", nullptr},     // a character after the type
      {"_D3foo3barFiZ", nullptr},        // no return type
      {"_D9foo", nullptr},               // identifier longer than the input
      {"_D0foo", nullptr},               // zero length
      {"_D99999999999999999999999999foo", nullptr},  // length overflows
      {"_D3fooS", nullptr},
  });
  EXPECT_EQ(demangle_d_name(nullptr, 0), nullptr);
}

// Hostile nesting must fail cleanly instead of exhausting the stack, and a
// long ordinary name must come back whole.
TEST(DlangDemangle, DeepNestingAndLongNames) {
  check({
      {"_D3foo3barF" + std::string(100000, 'P') + "iZv", nullptr},
      {"_D3foo3barF" + std::string(100000, 'A') + "iZv", nullptr},
      {with_args("VAi" + repeat("A1", 50000) + "i1"), nullptr},
  });

  // Template instances nested through their own names.
  std::string name = "1a";
  std::string nested_text = "a";
  for (int i = 0; i < 2000; ++i) {
    name = instance(name + "Z");
    if (i < 50) nested_text += "!()";
    if (i == 49) check({{"_D3foo" + name + "1xi", ("foo." + nested_text + ".x").c_str()}});
  }
  check({{"_D3foo" + name + "1xi", nullptr}});

  std::string mangled = "_D";
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    mangled += "3abc";
    expected += i == 0 ? "abc" : ".abc";
  }
  mangled += "i";
  auto text = d(mangled);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, expected);
}

}  // namespace
