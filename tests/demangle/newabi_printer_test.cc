// The current-ABI printer's output path (chunks, growable string, tree
// printing) and its behaviour on hostile names.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demangle/demangle.h"
#include "demangle/newabi_components.h"
#include "demangle/newabi_demangle.h"

namespace {

constexpr int P = DEMANGLE_OPT_PARAMS;

struct Chunks {
  std::vector<std::string> pieces;
  static void sink(const char *text, std::size_t len, void *opaque) {
    EXPECT_EQ(text[len], '\0');
    static_cast<Chunks *>(opaque)->pieces.emplace_back(text, len);
  }
};

TEST(NewAbiPrinter, ChunksOfAtMost255Characters) {
  std::string text(256, 'x');
  demangle_v3_component name{};
  struct Case {
    int length;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {{255, {255}}, {256, {255, 1}}, {1, {1}}};
  for (const Case &c : cases) {
    ASSERT_EQ(demangle_v3_make_name(&name, text.data(), c.length), 1);
    Chunks out;
    EXPECT_EQ(demangle_v3_print_tree_to_sink(0, &name, Chunks::sink, &out), 1);
    std::vector<std::size_t> sizes;
    for (const std::string &piece : out.pieces) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, c.chunks) << c.length;
  }

  // Nothing to print: one final empty chunk.
  demangle_v3_component empty{};
  empty.kind = V3K_ARG_LIST;
  empty.u.pair.left = nullptr;
  empty.u.pair.right = nullptr;
  Chunks out;
  EXPECT_EQ(demangle_v3_print_tree_to_sink(0, &empty, Chunks::sink, &out), 1);
  ASSERT_EQ(out.pieces.size(), 1u);
  EXPECT_EQ(out.pieces[0], "");
}

TEST(NewAbiPrinter, LongOutputThroughTheSink) {
  // Many parameters: the output crosses many chunk boundaries, and the
  // separator of a list is never split from its flush.
  std::string mangled = "_Z1f";
  std::string expected = "f(";
  for (int i = 0; i < 300; ++i) {
    mangled += "Pi";
    expected += i == 0 ? "int*" : ", int*";
  }
  expected += ")";
  Chunks out;
  ASSERT_EQ(demangle_v3_to_sink(mangled.c_str(), P, Chunks::sink, &out), 1);
  std::string joined;
  for (std::size_t i = 0; i < out.pieces.size(); ++i) {
    if (i + 1 < out.pieces.size()) {
      EXPECT_EQ(out.pieces[i].size(), 255u);
    }
    joined += out.pieces[i];
  }
  EXPECT_EQ(joined, expected);
}

TEST(NewAbiPrinter, SizedResultsAndTreePrinting) {
  std::size_t size = 99;
  char *text = demangle_v3_name_sized("_Z3foov", P, &size);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "foo()");
  EXPECT_GE(size, std::strlen(text) + 1);
  std::free(text);

  size = 99;
  EXPECT_EQ(demangle_v3_name_sized("_Z3foovX", P, &size), nullptr);
  EXPECT_EQ(size, 0u);

  demangle_v3_component name{};
  ASSERT_EQ(demangle_v3_make_name(&name, "abc", 3), 1);
  text = demangle_v3_print_tree(0, &name, 100, &size);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(size, 128u);  // the smallest power of two not below the estimate
  std::free(text);

  // A tree the printer cannot print (a cast outside an expression).
  demangle_v3_component cast{};
  cast.kind = V3K_CAST;
  cast.u.pair.left = &name;
  cast.u.pair.right = nullptr;
  EXPECT_EQ(demangle_v3_print_tree(0, &cast, 0, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(NewAbiPrinter, GrowableStringDoublesFromTwo) {
  demangle_v3_growbuf buf;
  demangle_v3_growbuf_sink("abc", 3, &buf);
  EXPECT_EQ(buf.allocated, 4u);
  demangle_v3_growbuf_sink("defgh", 5, &buf);
  EXPECT_EQ(buf.allocated, 16u);
  EXPECT_STREQ(buf.text, "abcdefgh");
  EXPECT_EQ(buf.length, 8u);
  std::free(buf.text);
}

TEST(NewAbiPrinter, FillOperationsRejectBadArguments) {
  demangle_v3_component c{};
  demangle_v3_component name{};
  ASSERT_EQ(demangle_v3_make_name(&name, "A", 1), 1);
  EXPECT_EQ(demangle_v3_make_name(&c, "A", 0), 0);
  EXPECT_EQ(demangle_v3_make_name(&c, nullptr, 1), 0);
  EXPECT_EQ(demangle_v3_make_name(nullptr, "A", 1), 0);
  EXPECT_EQ(demangle_v3_make_ext_operator(&c, -1, &name), 0);
  EXPECT_EQ(demangle_v3_make_ext_operator(&c, 1, nullptr), 0);
  EXPECT_EQ(demangle_v3_make_ctor(&c, 0, &name), 0);
  EXPECT_EQ(demangle_v3_make_ctor(&c, 6, &name), 0);
  EXPECT_EQ(demangle_v3_make_dtor(&c, 3, nullptr), 0);
  ASSERT_EQ(demangle_v3_make_dtor(&c, 3, &name), 1);
  char *text = demangle_v3_print_tree(0, &c, 0, nullptr);
  EXPECT_STREQ(text, "~A");
  std::free(text);
}

// Names built to exhaust the stack, the time or the memory of a careless
// demangler: each must be answered quickly, with null or a bounded string.
TEST(NewAbiPrinter, HostileNamesAreRefusedQuickly) {
  auto repeat = [](const std::string &piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  // Each type after the first is a template over the previous one, twice:
  // the text doubles with every step.
  std::string doubling = "_Z1f1AIiiE";
  for (int k = 1; k < 34; ++k) {
    std::string prev = k == 1 ? "S0_" : "S" + std::string(1, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[k - 1]) + "_";
    doubling += "S_I" + prev + prev + "E";
  }
  // Each parameter a pointer to the previous one: a chain as deep as the name
  // is long, built from substitutions without nesting in the text.
  std::string chain = "_Z1fPi";
  for (int k = 0; k < 5000; ++k) {
    std::string id;
    for (int v = k; ; v /= 36) {
      id.insert(id.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
      if (v < 36) break;
    }
    chain += "P" + (k == 0 ? std::string("S_") : "S" + id + "_");
  }
  const std::string names[] = {
      "_Z1f" + repeat("P", 200000) + "i",
      "_Z1f" + repeat("A1_", 50000) + "i",
      "_Z1fI" + repeat("I", 50000) + repeat("E", 50001),
      "_Z1fIiE" + repeat("S_", 50000),
      "_ZN" + repeat("1a", 50000) + "E",
      "_Z1fIiEvDT" + repeat("ng", 50000) + "fp_E",
      doubling,
      chain,
      "_Z1fS" + repeat("Z", 20) + "_",                 // substitution index overflow
      "_Z9999999999999999999a",                        // source-name length overflow
      "_Z1fIXfp2147483646_EEvv",                       // function parameter at the limit
  };
  for (const std::string &name : names) {
    auto start = std::chrono::steady_clock::now();
    char *text = demangle_v3_name(name.c_str(), P);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 2.0) << name.substr(0, 60);
    if (text != nullptr) {
      EXPECT_LE(std::strlen(text), 1u << 20) << name.substr(0, 60);
    }
    std::free(text);
  }
}

TEST(NewAbiPrinter, NamesLongerThanAnyRealOneAreRefused) {
  std::string huge = "_Z1f" + std::string(std::size_t{1} << 20, 'v');
  EXPECT_EQ(demangle_v3_name(huge.c_str(), 0), nullptr);
  int ctor = 0;
  int dtor = 0;
  EXPECT_EQ(demangle_v3_ctor_dtor_of(huge.c_str(), &ctor, &dtor), 0);
}

TEST(NewAbiPrinter, LongListsAreNotNesting) {
  // Thousands of parameters and template arguments are ordinary lists.
  std::string params = "_Z1f";
  std::string args = "_Z1fIJ";
  for (int i = 0; i < 5000; ++i) {
    params += 'i';
    args += "Li1E";
  }
  args += "EEvv";
  char *a = demangle_v3_name(params.c_str(), P);
  char *b = demangle_v3_name(args.c_str(), P);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::strlen(a), std::strlen("f()") + 5000 * 3 + 4999 * 2);
  std::free(a);
  std::free(b);
}

TEST(NewAbiPrinter, EveryPrefixOfARealNameIsSafe) {
  const char *const names[] = {
      "_ZNSt6vectorIiSaIiEE9push_backERKi",
      "_ZN9__gnu_cxx13new_allocatorISt4pairIKiSt6vectorIdSaIdEEEE9constructIS6_JRKSt21piecewise_construct_"
      "tSt5tupleIJOiEESD_IJEEEEEvPT_DpOT0_",
      "_Z1fIiEDTcl1gfp_EET_",
      "_ZZ1fvENKUlT_iE0_clIS0_EEDaS_i",
      "_ZGr7_a$_b$$",
  };
  for (const char *name : names) {
    std::string s = name;
    for (std::size_t n = 0; n <= s.size(); ++n) {
      std::string prefix = s.substr(0, n);
      for (int options : {0, P, P | DEMANGLE_OPT_TYPES, DEMANGLE_OPT_JAVA | P})
        std::free(demangle_v3_name(prefix.c_str(), options));
    }
  }
}

}  // namespace
