// A seeded mutation loop over every demangler entry point. Names are grown
// from real manglings of each kind by random edits (characters, grammar
// tokens, huge and overflowing counts, splices, truncation) and handed to
// every demangler under every style. Each must answer null or a string,
// print nothing, and stay inside its input: the inputs are heap blocks of
// exactly their length, so the sanitizer build catches any read past the end.
//
// QV_FUZZ_ITERATIONS sets the number of names (default 20000); QV_FUZZ_SEED
// another seed; QV_FUZZ_TRACE=1 prints each name before it is tried, to find
// the one that brings a demangler down.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "demangle/demangle.h"
#include "demangle/dlang_demangle.h"
#include "demangle/newabi_demangle.h"
#include "demangle/rust_legacy.h"

namespace {

const char *const kSeeds[] = {
    // Current ABI.
    "_Z1fv", "_ZN3foo3barEv", "_ZNSt6vectorIiSaIiEE9push_backERKi", "_ZZ4mainE1x", "_ZTV3Foo",
    "_ZN1AC2Ev", "_Z1fIiEvT_", "_ZSt4cout", "_Z1fPFvvE", "_Z3maxIiET_S0_S0_", "_ZL3bar", "_ZdlPv",
    "_Znwj", "_ZNK3Foo3getEv", "_Z1fIJidEEvDpT_", "_Z1fILi1EEvv", "_ZGVZ1fvE1x",
    "_GLOBAL__sub_I_a.cc", "_GLOBAL__I_foo", "_Z1fv.cold", "_Z1fv.isra.0",
    "_ZNKSt8functionIFvvEEclEv", "_Z1gIiEDTcl1fIT_EEEv", "_ZZN1A1fEvENKUlvE_clEv", "_Z1fA10_i",
    "_Z1fM1AFivE", "_ZN1AcvT_IiEEv", "_Z1fIiEvDTplfp_fp_E", "_ZThn8_N1B1fEv", "_ZTv0_n12_N1B1fEv",
    "_ZTI3Foo", "_ZTS3Foo", "_ZN12_GLOBAL__N_11fEv", "_Z1fRA3_KPVi", "_Z1fDn", "_Z1fU3fooi",
    "_ZN5Outer5InnerIcE4funcIiEEvT_", "_Z1fSt9nullptr_t", "_Z4funcIiJcdEEvT_DpT0_", "_Z1fOi",
    "_ZNR1A1fEv", "_Z1fILb1EEvv", "_Z1fILc65EEvv", "_ZZ1fvEN1S1gEv", "_ZZ1fvE1s_0",
    // Java through the current ABI.
    "_ZN4java4lang6String6concatEJPS1_PS1_", "_ZN4java4lang6Object5cloneEJPS1_v",
    "_ZN5JArray1ZIiEE",
    // Old style, ARM, HP, EDG.
    "foo__3Bar", "bar__3FooFi", "__ct__3Foo", "__ct__3FooFv", "_$_3Foo", "__vt_3Foo", "foo__Fi",
    "foo__FPCcRi", "foo__t3Bar1Zi", "__opi__3Foo", "__ml__3FooRC3Foo", "_vt$3Foo",
    "__thunk_4_foo__3Bar", "__t6vector1Zi", "foo__Q23Foo3Bar", "foo__FiN21", "foo__FiT0",
    "_GLOBAL_$I$foo", "foo__3BarCFv", "foo__1AFRC1A", "__pt__3Foo", "f__Fie", "foo__FPFi_v",
    "foo__FM3FooFi_i", "foo__tm__2_i", "foo__pt__4_iiFi", "__nw__FUi", "__dl__FPv",
    "foo__H1Zi_i", "foo__FX", "__Q2_3Foo3Bar", "__std__foo", "__sti__foo", "_Q23Foo3Bar$x",
    "foo__FG3Foo", "foo__FB0", "foo__FUlUsUc", "foo__FJScRCVi", "__vtbl__3Foo", "__T_3Foo",
    // D.
    "_Dmain", "_D3foo3barFiZv", "_D14__T7writelnTiZ7writelnFiZv", "_D3foo12__ModuleInfoZ",
    "_D3foo3Bar6__ctorMFiZS3foo3Bar", "_D3foo15__T3tplVki42Z1xi", "_D3foo17__T3tplS83foo3barZ1xi",
    "_D3foo3barFPUiZvZv", "_D3foo3barFDxFiZvZv", "_D3foo22__T3tplVAiA2i1i2Z1xi",
    "_D3foo3barFAyaHiAkG4aPiNgiOiNhfB2ihZv",
    // Rust legacy.
    "_ZN3foo3bar17h9a1b2c3d4e5f6a7bE", "_ZN10_$LT$T$GT$3foo17h9a1b2c3d4e5f6a7bE",
    "_ZN4core3ptr13drop_in_place17h0123456789abcde1E",
    // Ada.
    "_ada_main", "pkg__sub", "pkg__Oadd", "pkg__sub__2", "pkgTKB", "pkg___elabb", "pkg__tSR",
    "pkg__tDF", "pkg_E12s", "pkg__sub.3",
};

// Pieces of the manglings, so that edits make grammar rather than noise.
const char *const kTokens[] = {
    "_Z", "N", "E", "S_", "S0_", "T_", "T0_", "I", "Q2", "Q", "t", "__", "F", "Z", "9",
    "99999999999", "4294967297", "2147483648", "_", "$", ".", "h", "A", "V", "S", "M", "X",
    "N9", "n9", "N99", "T9", "B", "G", "_D", "__T", "L", "K", "Ul", "Ut", "cl", "dt", "fp",
    "Dp", "J", "__pt__", "__tm__", "__ps__", "__ct__", "__thunk_", "_GLOBAL_", "St", "Sa",
    "ZN", "Lb1E", "C1", "D0", "v", "i", "P", "R", "O", "0", "1", "_1_", "_12_", "e", "z",
    "Ng", "Nk", "x", "y", "$LT$", "$u20$", "::", "TK__", "Oadd", "___elabb", "SR", "DF",
};

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$.:<>~ ";

constexpr std::size_t kMaxLength = 400;

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : random_(seed) {}

  // The pool begins with the seed names; half the time one of them is the
  // starting point, so that every kind of mangling keeps its share.
  std::string next(const std::vector<std::string> &pool, std::size_t seed_count) {
    std::string name = below(2) == 0 ? pool[below(seed_count)] : pick(pool);
    int edits = 1 + below(4);
    for (int i = 0; i < edits; ++i) edit(name, pool);
    if (name.size() > kMaxLength) name.resize(kMaxLength);
    return name;
  }

 private:
  int below(std::size_t n) { return static_cast<int>(random_() % n); }
  std::size_t position(const std::string &s) { return static_cast<std::size_t>(below(s.size() + 1)); }
  const std::string &pick(const std::vector<std::string> &pool) { return pool[below(pool.size())]; }

  void edit(std::string &name, const std::vector<std::string> &pool) {
    switch (below(8)) {
      case 0:  // replace a character
        if (!name.empty()) name[below(name.size())] = kAlphabet[below(kAlphabet.size())];
        break;
      case 1:  // insert a character, sometimes any byte at all
        name.insert(position(name), 1,
                    below(8) == 0 ? static_cast<char>(1 + below(255)) : kAlphabet[below(kAlphabet.size())]);
        break;
      case 2:  // delete a run
        if (!name.empty()) {
          std::size_t at = below(name.size());
          name.erase(at, 1 + below(4));
        }
        break;
      case 3:
      case 4:  // insert a token
        name.insert(position(name), kTokens[below(std::size(kTokens))]);
        break;
      case 5:  // duplicate a piece
        if (!name.empty()) {
          std::size_t at = below(name.size());
          std::string piece = name.substr(at, 1 + below(8));
          name.insert(position(name), piece);
        }
        break;
      case 6:  // truncate
        name.resize(position(name));
        break;
      default: {  // splice with another name
        const std::string &other = pick(pool);
        name = name.substr(0, position(name)) + other.substr(position(other));
        break;
      }
    }
  }

  std::mt19937 random_;
};

// The name as a heap block of exactly its length plus the NUL.
class ExactCopy {
 public:
  explicit ExactCopy(const std::string &name) : text_(static_cast<char *>(std::malloc(name.size() + 1))) {
    std::memcpy(text_, name.c_str(), name.size() + 1);
  }
  ~ExactCopy() { std::free(text_); }
  ExactCopy(const ExactCopy &) = delete;
  ExactCopy &operator=(const ExactCopy &) = delete;
  const char *get() const { return text_; }

 private:
  char *text_;
};

// No name justifies a text much longer than this: a demangler that
// produces one is expanding counts or back references that the input cannot
// pay for.
std::size_t max_result_length(std::size_t name_length) {
  return std::max<std::size_t>(std::size_t{1} << 20, name_length * 256);
}

// Frees a result; true when there was one.
bool take_result(char *text, std::size_t name_length) {
  if (text == nullptr) return false;
  EXPECT_LT(std::strlen(text), max_result_length(name_length));
  std::free(text);
  return true;
}

// Every entry point on one name; true when some demangler (other than the
// always-answering Ada one) accepted it.
bool demangle_everywhere(const char *name, std::int32_t low_options) {
  const std::size_t length = std::strlen(name);
  auto take = [length](char *text) { return take_result(text, length); };
  bool accepted = false;
  for (const demangle_style_row *row = demangle_style_table; row->name != nullptr; ++row) {
    if (row->value == DEMANGLE_STYLE_NONE) continue;
    accepted |= take(demangle_name(name, low_options | row->value));
  }
  accepted |= take(demangle_name(name, low_options));  // the current style, "auto"
  accepted |= take(demangle_v3_name(name, low_options));
  accepted |= take(demangle_v3_name(name, low_options | DEMANGLE_OPT_TYPES | DEMANGLE_OPT_PARAMS));
  accepted |= take(demangle_java_name(name));
  accepted |= take(demangle_d_name(name, low_options));
  accepted |= take(demangle_rust_name(name, low_options));
  EXPECT_TRUE(take(demangle_ada_name(name, low_options))) << name;
  return accepted;
}

long env_number(const char *name, long fallback) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::strtol(value, nullptr, 10) : fallback;
}

TEST(DemangleFuzz, EveryEntryPointSurvivesMutatedNames) {
  const long iterations = env_number("QV_FUZZ_ITERATIONS", 20000);
  const bool trace = std::getenv("QV_FUZZ_TRACE") != nullptr;
  Mutator mutator(static_cast<std::uint32_t>(env_number("QV_FUZZ_SEED", 20261216)));
  std::mt19937 options_random(7);

  // Names that some demangler accepted join the pool, so edits pile up on
  // names that still get deep into the grammars.
  std::vector<std::string> pool(std::begin(kSeeds), std::end(kSeeds));
  const std::size_t seed_count = pool.size();
  std::size_t next_slot = 0;

  std::string slowest_name;
  double slowest_seconds = 0;
  long accepted_count = 0;

  if (!trace) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  for (long i = 0; i < iterations; ++i) {
    std::string name = i < static_cast<long>(seed_count) ? pool[i] : mutator.next(pool, seed_count);
    if (trace) std::fprintf(stderr, "fuzz %ld: %s\n", i, name.c_str());
    ExactCopy input(name);
    auto start = std::chrono::steady_clock::now();
    bool accepted = demangle_everywhere(input.get(), static_cast<std::int32_t>(options_random() & 0x7f));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > slowest_seconds) {
      slowest_seconds = seconds;
      slowest_name = name;
    }
    if (accepted) {
      ++accepted_count;
      if (pool.size() < seed_count + 512) {
        pool.push_back(name);
      } else {
        pool[seed_count + next_slot] = name;
        next_slot = (next_slot + 1) % 512;
      }
    }
  }
  if (!trace) {
    // Failures inside the loop are reported here, as captured output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // A demangler that hangs on one name would stop the link; every call here
  // is on a name of at most a few hundred characters.
  EXPECT_LT(slowest_seconds, 2.0) << "slowest name: " << slowest_name;
  // The loop must have reached inside the grammars, not just bounced off.
  EXPECT_GT(accepted_count, iterations / 10);
}

std::string repeat(std::string_view piece, int count) {
  std::string text;
  text.reserve(piece.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// D template instances nested through their own names, count levels deep.
std::string nested_d_instances(int count) {
  std::string name = "1a";
  for (int i = 0; i < count; ++i) {
    std::string identifier = "__T" + name + "Z";
    name = std::to_string(identifier.size()) + identifier;
  }
  return "_D3foo" + name + "1xi";
}

// Long names built to nest or repeat as deep as they can: each demangler must
// refuse or demangle them without exhausting the stack or running away.
TEST(DemangleFuzz, HostileLongNames) {
  constexpr int n = 5000;
  const std::string names[] = {
      "_Z1f" + repeat("P", n) + "i",
      "_Z1f" + repeat("A1_", n) + "i",
      "_Z1fI" + repeat("I", n) + "i",
      "_Z1f" + repeat("PF", n) + "v",
      "_Z" + repeat("N1a", n) + "E",
      "_ZN" + repeat("1a", n) + "E",
      "_Z1fIiE" + repeat("S_", n),
      "_Z1fv" + repeat("DTcl", n),
      "_Z1f" + repeat("Dp", n) + "i",
      "_ZZ" + repeat("Z", n) + "1fvE1x",
      "_Z1fIL" + repeat("Z", n),
      "foo__F" + repeat("P", n) + "i",
      "foo__F" + repeat("Q21a", n) + "i",
      "foo__t" + repeat("t1a1Z", n),
      "foo__FPF" + repeat("PF", n) + "i_v",
      repeat("__thunk_4_", n) + "foo__3Bar",
      "foo__H1Z" + repeat("H1Z", n) + "i_i",
      "foo__Fi" + repeat("N99_0", n),
      "_D3foo3barF" + repeat("P", n) + "iZv",
      "_D3foo" + repeat("3bar", n) + "i",
      "_D3foo" + repeat("S3foo", n) + "i",
      nested_d_instances(3000),
      repeat("a__", n) + "b",
      repeat("$LT$", n) + "::h9a1b2c3d4e5f6a7b",
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const std::string &name : names) {
    ExactCopy input(name);
    demangle_everywhere(input.get(), DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
