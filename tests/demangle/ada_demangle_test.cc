// The Ada demangler: package paths, operators, task bodies, stream
// attributes, controlled operations, overloading numbers, special names, and
// the angle-bracket form of names it cannot read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "demangle/demangle.h"

namespace {

std::string ada(const std::string &mangled) {
  char *text = demangle_ada_name(mangled.c_str(), 0);
  EXPECT_NE(text, nullptr);
  std::string result = text != nullptr ? text : "";
  std::free(text);
  return result;
}

TEST(AdaDemangle, Names) {
  struct {
    const char *mangled;
    const char *expected;
  } const cases[] = {
      {"_ada_main", "main"},
      {"pkg__sub", "pkg.sub"},
      {"pkg__sub2_x__a_b", "pkg.sub2_x.a_b"},
      {"pkg__Oadd", "pkg.\"+\""},
      {"pkg__Oand", "pkg.\"and\""},
      {"pkg__Osubtract", "pkg.\"-\""},
      {"pkg__Oexpon", "pkg.\"**\""},
      {"pkg__Oge", "pkg.\">=\""},
      {"pkg__sub__2", "pkg.sub"},
      {"pkg__sub__2_1Xnb", "pkg.sub"},
      {"pkg__sub.3", "pkg.sub"},
      {"pkgTKB", "pkg"},
      {"pkgTK__body", "pkg.body"},
      {"pkgP", "pkg"},
      {"pkgN", "pkg"},
      {"pkg___elabb", "pkg'Elab_Body"},
      {"pkg___elabs", "pkg'Elab_Spec"},
      {"pkg___size", "pkg'Size"},
      {"pkg___alignment", "pkg'Alignment"},
      {"pkg___assign", "pkg.\":=\""},
      {"pkg__tSR", "pkg.t'Read"},
      {"pkg__tSW__x", "pkg.t'Write.x"},
      {"pkg__tSI", "pkg.t'Input"},
      {"pkg__tSO", "pkg.t'Output"},
      {"pkg__tDF", "pkg.t.Finalize"},
      {"pkg__tDAignored", "pkg.t.Adjust"},
      {"pkg__tXnbSR", "pkg.t'Read"},
      {"pkg_E12s", "pkg"},
      {"pkg_B3s", "pkg"},
      // Fallbacks: the name between angle brackets.
      {"pkgE", "<pkgE>"},
      {"pkgS", "<pkgS>"},
      {"Main", "<Main>"},
      {"_ada_Main", "<Main>"},
      {"", "<>"},
      {"pkg__Ozz", "<pkg__Ozz>"},
      {"pkgTKX", "<pkgTKX>"},
      {"pkg__tSX", "<pkg__tSX>"},
      {"pkg__tDX", "<pkg__tDX>"},
      {"pkg___unknown", "<pkg___unknown>"},
      {"pkg__sub.x", "<pkg__sub.x>"},
      {"pkg__sub_X", "<pkg__sub_X>"},
      {"pkg_B3sx", "<pkg_B3sx>"},
      {"pkg__sub__2y", "<pkg__sub__2y>"},
      {"pkg__", "<pkg__>"},
      {"<already>", "<already>"},
      {"_ada_<x>", "<x>"},
  };
  for (const auto &c : cases) EXPECT_EQ(ada(c.mangled), c.expected) << c.mangled;
}

// Stream attributes make the text longer than the name; the buffer must hold
// the whole result however many there are.
TEST(AdaDemangle, ResultLongerThanTheName) {
  std::string mangled;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    mangled += i == 0 ? "aSO" : "__aSO";
    expected += i == 0 ? "a'Output" : ".a'Output";
  }
  mangled += "__aDF";
  expected += ".a.Finalize";
  EXPECT_EQ(ada(mangled), expected);
}

}  // namespace
