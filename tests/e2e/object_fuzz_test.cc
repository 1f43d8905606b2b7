// Damaged link inputs of the kinds users give most: mutants of C and C++
// objects (section groups, debugging information, thread-local data, merged
// strings, unwind tables), of an archive holding such an object, of memory
// images, and scripts given as input files, linked by qv in several modes
// (among them the memory-image outputs). Every run
// ends with a clean success or a failure that says why, with status 1 and
// no output left behind; never a signal, a hang, a sanitizer report or an
// internal error.
//
// A brief campaign runs by default; OBJECT_FUZZ_ROUNDS and OBJECT_FUZZ_SEED
// in the environment ask for a longer or another one (OBJECT_FUZZ_KEEP: a
// folder for the input that fails).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "elf_image.h"
#include "testkit.h"

using namespace testkit;
using elf_image::Image;
using elf_image::Region;

namespace {

// C++ without the support library: inline functions, template instances
// and a virtual table, each in a section group.
constexpr const char *kCxx = R"(
void operator delete(void *, unsigned) noexcept {}
void operator delete(void *) noexcept {}
template <typename T> struct Box {
  T v;
  Box(T x) : v(x) {}
  virtual T get() const { return v; }
  virtual ~Box() {}
};
inline int shared_counter() { static int n = 0; return ++n; }
template <typename T> T twice(T x) { return x + x; }
int use(int x) {
  Box<int> b(x);
  Box<int> *p = &b;
  return p->get() + twice(x) + shared_counter() + static_cast<int>(twice(2.5));
}
extern "C" int helper(int x) { return use(x); }
)";

// C with debugging information, thread-local data, merged strings and
// constants, a section for garbage collection, calls and small data.
constexpr const char *kHelper = R"(
__thread int tls_counter = 4;
static __thread int tls_local;
const char *names[] = {"one", "two", "three"};
long double scale = 2.5L;
int bump(int x) { tls_local += x; return tls_counter + tls_local; }
__attribute__((section(".text.unused"))) int unused(void) { return 7; }
int helper(int x) { return bump(x) * (int)scale + names[x % 3][0]; }
)";
constexpr const char *kStart = R"(
int helper(int);
int counter;
void _start(void) { counter = helper(counter); }
)";

// Data at several addresses, for memory images.
constexpr const char *kImageData = R"(
const char greeting[] = "memory image";
int table[48] = {1, 2, 3, 5, 8, 13, 21, 34};
unsigned short ports[] = {0x3f8, 0x2f8};
)";

// Fragments of scripts given as input files.
constexpr const char *kScriptFragments[] = {
    ". = DATA_SEGMENT_ALIGN(CONSTANT(MAXPAGESIZE), CONSTANT(COMMONPAGESIZE));",
    ". = DATA_SEGMENT_RELRO_END(0, .);",
    ". = DATA_SEGMENT_END(.);",
    ". = 0x10000;",
    ". = ALIGN(0x1000);",
    ".text : { *(.text) }",
    ".extra : { *(.text.unused) }",
    ".data : { *(.data) *(.sdata) }",
    ".bss : { *(.bss) *(COMMON) }",
    ".tbss : { *(.tbss) }",
    "/DISCARD/ : { *(.comment) }",
    "PROVIDE(marker = .);",
    "size = SIZEOF(.text);",
    "ASSERT(. >= 0, \"never\")",
    ".keep : { KEEP(*(.eh_frame)) }",
    ".late 0x40000 : AT(0x80000) { *(.rodata*) }",
};
constexpr const char *kScriptTails[] = {"", "INSERT AFTER .text;", "INSERT BEFORE .data;",
                                        "ENTRY(helper)"};

class ObjectFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("clang-19");
    REQUIRE_TOOL("timeout");
  }

  fs::path object(const std::string &name, const char *source,
                  const std::vector<std::string> &flags) {
    write_file(dir_ / name, source);
    return compile(dir_ / name, "powerpc-linux-gnu", flags);
  }

  // qv with a time limit, output to `out` in the scratch folder.
  CommandResult link(std::vector<std::string> args) {
    fs::remove(out());
    args.insert(args.begin(), {"timeout", "20", qv_binary().string()});
    args.insert(args.end(), {"-o", out().string()});
    return run(args, dir_.path());
  }
  fs::path out() const { return dir_ / "out"; }

  // Records a run that ended neither in success nor in an explained failure;
  // true when the run was sound.
  bool judge(const CommandResult &r, const std::string &input, const std::string &mutant,
             const std::string &what) {
    const bool sanitizer = contains(r.err, "Sanitizer") || contains(r.err, "runtime error");
    const bool internal = contains(r.err, "internal error") || contains(r.err, "report this bug");
    // Some line other than a warning says why.
    bool explained = false;
    for (size_t at = 0; at < r.err.size() && !explained;) {
      const size_t end = std::min(r.err.find('\n', at), r.err.size());
      const std::string_view line(r.err.data() + at, end - at);
      explained = !line.empty() && !contains(line, "warning:");
      at = end + 1;
    }
    const bool left = r.status != 0 && fs::exists(out());
    ++outcomes_[r.status];
    if ((r.status == 0 || (r.status == 1 && explained && !left)) && !sanitizer && !internal)
      return true;
    if (const char *keep = std::getenv("OBJECT_FUZZ_KEEP"))
      write_file(fs::path(keep) / (fs::path(input).filename().string() + "-" +
                                   std::to_string(outcomes_[r.status])),
                 mutant);
    ADD_FAILURE() << what << " ended with status " << r.status
                  << (left ? " and left its output" : "") << ":\n"
                  << r.err.substr(0, 4000);
    return false;
  }

  // Links `rounds` mutants of `seed` written to `path`, each with the next
  // of `modes` and the other inputs.
  void campaign(const std::string &seed, const std::vector<Region> &regions, const fs::path &path,
                const std::vector<std::vector<std::string>> &modes, int rounds, unsigned number) {
    std::mt19937 random(number);
    for (int round = 0; round < rounds; ++round) {
      const std::string mutant = elf_image::mutate(seed, regions, random);
      write_file(path, mutant);
      std::vector<std::string> args = modes[round % modes.size()];
      for (std::string &arg : args)
        if (arg == "@") arg = path.string();
      if (!judge(link(args), path.string(), mutant,
                 "mutant " + std::to_string(round) + " (seed " + std::to_string(number) + ")"))
        return;
    }
  }

  static int rounds(int fallback) {
    const char *text = std::getenv("OBJECT_FUZZ_ROUNDS");
    return text != nullptr ? std::atoi(text) : fallback;
  }
  static unsigned seed_number(unsigned fallback) {
    const char *text = std::getenv("OBJECT_FUZZ_SEED");
    return text != nullptr ? static_cast<unsigned>(std::atol(text)) : fallback;
  }

  // Both ends are reached, or the mutations miss what matters.
  void expect_both_ends() {
    EXPECT_GT(outcomes_[0], 0);
    EXPECT_GT(outcomes_[1], 0);
  }

  TempDir dir_;
  std::map<int, int> outcomes_;
};

TEST_F(ObjectFuzz, MutatedObjectsNeverCrashTheLink) {
  const fs::path cxx = object("cxx.cc", kCxx, {"-O0", "-fPIC", "-fno-exceptions", "-fno-rtti",
                                               "-fno-threadsafe-statics"});
  const fs::path helper = object("helper.c", kHelper, {"-O1", "-fPIC", "-g", "-gdwarf-4"});
  const fs::path start = object("start.c", kStart, {"-O1"});
  for (const fs::path &input : {cxx, helper}) {
    const CommandResult clean = link({start.string(), input.string()});
    ASSERT_EQ(clean.status, 0) << input << "\n" << clean.err;
  }
  // The mutant stands at "@". The image outputs go through the generic
  // linker, which reads every input's canonical symbols and relocations.
  const std::vector<std::vector<std::string>> modes = {
      {start.string(), "@"},      {"-r", "@"},     {"--gc-sections", start.string(), "@"},
      {"-shared", "@"},           {"-pie", start.string(), "@"},
      {"--emit-relocs", start.string(), "@"},    {"-r", "@", "@"},
      {"--oformat", "srec", "@"}, {"--oformat", "ihex", "@"},
      {"--oformat", "binary", "@"}, {"--oformat", "tekhex", "@"},
  };
  int turn = 0;
  for (const fs::path &input : {cxx, helper}) {
    const Image seed{read_file(input)};
    campaign(seed.bytes, elf_image::section_regions(seed, 0, 512), dir_ / "mutant.o", modes,
             rounds(600), seed_number(20261216u) + turn++);
  }
  expect_both_ends();
}

// The archive's index, its member headers and the member's object.
TEST_F(ObjectFuzz, MutatedArchivesNeverCrashTheLink) {
  REQUIRE_TOOL("llvm-ar-19");
  const fs::path helper = object("helper.c", kHelper, {"-O1", "-g", "-gdwarf-4"});
  const fs::path start = object("start.c", kStart, {"-O1"});
  const fs::path archive = dir_ / "libh.a";
  const CommandResult made = run({"llvm-ar-19", "rc", archive.string(), helper.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const CommandResult clean = link({start.string(), archive.string()});
  ASSERT_EQ(clean.status, 0) << clean.err;

  const std::string bytes = read_file(archive);
  const size_t member = bytes.find("\x7f" "ELF");
  ASSERT_NE(member, std::string::npos);
  std::vector<Region> regions =
      elf_image::section_regions(Image{bytes.substr(member)}, member, 512);
  regions.push_back({8, member - 8});  // index and member headers
  const std::vector<std::vector<std::string>> modes = {
      {start.string(), "@"}, {"-t", start.string(), "@"}, {"--whole-archive", "@"},
      {"--gc-sections", start.string(), "@"}};
  campaign(bytes, regions, dir_ / "libm.a", modes, rounds(600) / 2, seed_number(20261216u) + 7);
  expect_both_ends();
}

// Memory images of a linked program (S-records, Intel hex, Tektronix hex)
// given as inputs with -b, linked into a program, a relocatable object and
// an image again.
TEST_F(ObjectFuzz, MutatedImagesNeverCrashTheLink) {
  const fs::path data = object("data.c", kImageData, {"-O1"});
  const fs::path mutant = dir_ / "mutant.img";
  unsigned turn = 0;
  for (const char *format : {"srec", "ihex", "tekhex"}) {
    const CommandResult made = link({"--oformat", format, "-e", "0", data.string()});
    ASSERT_EQ(made.status, 0) << format << "\n" << made.err;
    const std::string seed = read_file(out());
    write_file(mutant, seed);
    const CommandResult clean = link({"--accept-unknown-input-arch", "-b", format, mutant.string()});
    ASSERT_EQ(clean.status, 0) << format << "\n" << clean.err;
    // An image says nothing of its architecture.
    const std::vector<std::vector<std::string>> modes = {
        {"--accept-unknown-input-arch", "-b", format, "@"},
        {"--accept-unknown-input-arch", "-r", "-b", format, "@"},
        {"--accept-unknown-input-arch", "--oformat", "ihex", "-b", format, "@"},
        {"--accept-unknown-input-arch", "--oformat", "binary", "-b", format, "@", "-b", "binary",
         "@"},
    };
    campaign(seed, {{0, seed.size()}}, mutant, modes, rounds(600) / 12,
             seed_number(20261216u) + 13 + turn++);
  }
  // Every record carries a checksum: most mutants are refused.
  EXPECT_GT(outcomes_[1], 0);
}

// Scripts made of fragments, given as input files (after the default script
// was read) and as the main script.
TEST_F(ObjectFuzz, ScriptsGivenAsInputsNeverCrashTheLink) {
  const fs::path helper = object("helper.c", kHelper, {"-O1", "-g", "-gdwarf-4"});
  const fs::path start = object("start.c", kStart, {"-O1"});
  std::mt19937 random(seed_number(20261216u) + 11);
  const fs::path script = dir_ / "fragments.ld";
  for (int round = 0; round < rounds(600) / 3; ++round) {
    std::string text = "SECTIONS {\n";
    for (int fragment = 1 + static_cast<int>(random() % 4); fragment > 0; --fragment)
      text += std::string("  ") + kScriptFragments[random() % std::size(kScriptFragments)] + "\n";
    text += std::string("}\n") + kScriptTails[random() % std::size(kScriptTails)] + "\n";
    write_file(script, text);
    std::vector<std::string> args = {start.string(), helper.string()};
    if (round % 3 == 2) args.push_back("-T");
    args.push_back(script.string());
    if (!judge(link(args), script.string(), text, "script " + std::to_string(round) + ":\n" + text))
      return;
  }
  expect_both_ends();
}

}  // namespace
