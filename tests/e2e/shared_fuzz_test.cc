// Corrupt shared libraries as link inputs. Mutants of a small library made
// by qv (version definitions and needs, `.dynamic`, `.dynsym`, `.hash`) and
// of the cross C library's header area go into a program's link: every run
// ends with status 0 or 1, never a signal or a hang, and a failure says why.
// Targeted corruptions of the same sections give their own messages.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "elf_image.h"
#include "testkit.h"

using namespace testkit;
using elf_image::Image;
using elf_image::Region;
using elf_image::mutate;

namespace {

constexpr uint32_t kDynamic = 6, kDynsym = 11, kHash = 5, kVersym = 0x6fffffff,
                   kVerdef = 0x6ffffffd, kVerneed = 0x6ffffffe, kNewHash = 0x6ffffff6;
constexpr uint32_t kRelro = 0x6474e552;

constexpr const char *kLibrary = R"(
extern int puts(const char *);
int counter = 5;
int v1_func(void) { return counter + 1; }
int v2_func(void) { return 2; }
int say(void) { return puts("hi"); }
int internal_helper(void) { return 3; }
)";
constexpr const char *kScript = R"(
V1 { global: v1_func; counter; local: *; };
V2 { global: v2_func; say; } V1;
)";
constexpr const char *kProgram = R"(
int v1_func(void); int v2_func(void); int say(void); extern int counter;
int main(void) { return v1_func() + v2_func() + say() + counter; }
)";
constexpr const char *kRichLibrary = R"(
__thread int tls_counter = 3;
int data_obj[4] = {1, 2, 3, 4};
extern int weak_obj __attribute__((weak, alias("data_obj")));
__attribute__((visibility("protected"))) int prot_fn(void) { return 5; }
int fn_a(void) { return tls_counter + data_obj[1]; }
static int impl(void) { return 9; }
static void *resolve(void) { return (void *)impl; }
int ifn(void) __attribute__((ifunc("resolve")));
int common_thing;
extern int puts(const char *);
int say(void) { return puts("hi"); }
)";
constexpr const char *kRichScript = R"(
R1 { global: fn_a; data_obj; weak_obj; local: *; };
R2 { global: prot_fn; ifn; tls_counter; common_thing; say; } R1;
)";
constexpr const char *kRichProgram = R"(
extern __thread int tls_counter;
extern int data_obj[4], weak_obj, common_thing;
int prot_fn(void), fn_a(void), ifn(void), say(void);
int main(void) {
  return tls_counter + data_obj[2] + weak_obj + prot_fn() + fn_a() + ifn() + common_thing + say();
}
)";
constexpr const char *kLibcProgram = R"(
#include <stdio.h>
int main(void) { puts("hello"); return 0; }
)";

// Where a reader finds offsets and counts: the file header, the program and
// section header tables, the dynamic and version sections, the hash table,
// the dynamic symbols and their strings (at most `cap` bytes of each).
std::vector<Region> regions_of(const Image &image, size_t cap) {
  std::vector<Region> regions = {{0, 52},
                                 {image.u32(28), size_t{image.u16(44)} * 32},
                                 {image.shoff(), size_t{image.shnum()} * 40}};
  for (uint32_t i = 0; i < image.shnum(); ++i) {
    const size_t h = image.shoff() + 40 * i;
    const uint32_t type = image.u32(h + 4);
    if (type != kDynamic && type != kDynsym && type != kHash && type != kNewHash &&
        type != kVersym && type != kVerdef && type != kVerneed)
      continue;
    regions.push_back({image.u32(h + 16), std::min<size_t>(image.u32(h + 20), cap)});
    if (type == kDynsym) {
      const size_t strings = image.shoff() + 40 * size_t{image.u32(h + 24)};
      regions.push_back({image.u32(strings + 16), std::min<size_t>(image.u32(strings + 20), cap)});
    }
  }
  std::erase_if(regions, [&](const Region &r) {
    return r.size == 0 || r.offset + r.size > image.bytes.size();
  });
  return regions;
}

class SharedFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("clang-19");
    REQUIRE_TOOL("timeout");
    if (!fs::exists(kPpcSysroot / "lib" / "libc.so.6")) GTEST_SKIP() << "no cross C library";
    write_file(dir_ / "lib.c", kLibrary);
    write_file(dir_ / "v.map", kScript);
    write_file(dir_ / "main.c", kProgram);
    const fs::path object = compile(dir_ / "lib.c", "powerpc-linux-gnu", {"-O1", "-fPIC"});
    program_ = compile(dir_ / "main.c", "powerpc-linux-gnu", {"-O1"});
    // Linked against the C library, the library needs versions as well as
    // defining them.
    const CommandResult made = run_qv(
        {"-m", "elf32ppclinux", "-shared", "-soname", "libv.so.1",
         "--version-script=" + (dir_ / "v.map").string(), object.string(),
         (kPpcSysroot / "lib" / "libc.so.6").string(), "-o", (dir_ / "libv.so").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    library_.bytes = read_file(dir_ / "libv.so");
  }

  // qv with a time limit.
  static CommandResult run_limited(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"timeout", "20", qv_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  // The program's link against `library` alone (the C library is found
  // through the library's needs).
  CommandResult link(const fs::path &program, const fs::path &library,
                     const std::vector<std::string> &options = {}) {
    std::vector<std::string> args = {"-m", "elf32ppclinux", "-dynamic-linker", "/lib/ld.so.1",
                                     "-rpath-link", (kPpcSysroot / "lib").string()};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string &tail :
         {program.string(), library.string(), std::string("-o"), (dir_ / "prog").string()})
      args.push_back(tail);
    return run_limited(args);
  }
  // A whole C program's link: start files, `library`, the C library.
  CommandResult program_link(const fs::path &program, const fs::path &library,
                             const std::vector<std::string> &options = {}) {
    const fs::path lib = kPpcSysroot / "lib";
    std::vector<std::string> args = {"-m", "elf32ppclinux", "--sysroot=" + kPpcSysroot.string(),
                                     "-L" + lib.string(), "-dynamic-linker", "/lib/ld.so.1"};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string &tail :
         {(lib / "crt1.o").string(), (lib / "crti.o").string(), (kPpcGccLib / "crtbegin.o").string(),
          program.string(), library.string(), std::string("-lc"), (kPpcGccLib / "crtend.o").string(),
          (lib / "crtn.o").string(), std::string("-o"), (dir_ / "prog").string()})
      args.push_back(tail);
    return run_limited(args);
  }

  using Linker = std::function<CommandResult(const fs::path &library,
                                             const std::vector<std::string> &options)>;

  // Links `rounds` mutants of `seed` written to `path`, in turn plainly, as
  // needed (the provisional adding and its undo), into a position-independent
  // executable, exporting every symbol, and into a shared library; every
  // outcome must be a clean success or a failure with a message.
  void campaign(const std::string &seed, const fs::path &path, const Linker &linker, int rounds,
                unsigned seed_number, size_t cap) {
    static const std::vector<std::vector<std::string>> kModes = {
        {}, {"--as-needed"}, {"-pie"}, {"--export-dynamic"}, {"-shared"}};
    const std::vector<Region> regions = regions_of(Image{seed}, cap);
    ASSERT_GE(regions.size(), 8u);
    std::mt19937 random(seed_number);
    std::map<int, int> outcomes;
    for (int round = 0; round < rounds; ++round) {
      write_file(path, mutate(seed, regions, random));
      const CommandResult r = linker(path, kModes[round % kModes.size()]);
      ++outcomes[r.status];
      const bool sanitizer = contains(r.err, "Sanitizer") || contains(r.err, "runtime error");
      const bool explained = contains(r.err, "qv: ") || contains(r.err, path.string() + ": ") ||
                             contains(r.err, "undefined reference");
      if ((r.status == 0 || (r.status == 1 && explained)) && !sanitizer) continue;
      // A campaign keeps the mutant where SHARED_FUZZ_KEEP names a folder.
      if (const char *keep = std::getenv("SHARED_FUZZ_KEEP"))
        fs::copy_file(path, fs::path(keep) / (path.filename().string() + "-" +
                                              std::to_string(seed_number) + "-" +
                                              std::to_string(round)),
                      fs::copy_options::overwrite_existing);
      ADD_FAILURE() << "mutant " << round << " (seed " << seed_number << ") ended with status "
                    << r.status << ":\n"
                    << r.err.substr(0, 4000);
      return;
    }
    // Both ends are reached, or the mutations miss what matters.
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
  }

  static int rounds(int fallback) {
    const char *text = std::getenv("SHARED_FUZZ_ROUNDS");
    return text != nullptr ? std::atoi(text) : fallback;
  }
  static unsigned seed_number(unsigned fallback) {
    const char *text = std::getenv("SHARED_FUZZ_SEED");
    return text != nullptr ? static_cast<unsigned>(std::atol(text)) : fallback;
  }

  TempDir dir_;
  fs::path program_;
  Image library_;
};

// A longer campaign: SHARED_FUZZ_ROUNDS and SHARED_FUZZ_SEED in the environment
// (SHARED_FUZZ_KEEP: a folder for the mutant that fails).
TEST_F(SharedFuzz, MutatedLibrariesNeverCrashTheLink) {
  const CommandResult clean = link(program_, dir_ / "libv.so");
  ASSERT_EQ(clean.status, 0) << clean.err;
  campaign(library_.bytes, dir_ / "libv.so.mutant",
           [&](const fs::path &library, const std::vector<std::string> &options) {
             return link(program_, library, options);
           },
           rounds(300), seed_number(20261216u), 4096);
}

// Thread-local data, an indirect function, a protected function, a weak
// alias of data and a common symbol: copy relocations, PLT entries and TLS
// relocations against a damaged library in a whole program's link.
TEST_F(SharedFuzz, MutatedLibraryOfManySymbolKindsNeverCrashesTheLink) {
  write_file(dir_ / "rich.c", kRichLibrary);
  write_file(dir_ / "rich.map", kRichScript);
  write_file(dir_ / "richmain.c", kRichProgram);
  const fs::path object = compile(dir_ / "rich.c", "powerpc-linux-gnu", {"-O1", "-fPIC", "-fcommon"});
  const fs::path program = compile(dir_ / "richmain.c", "powerpc-linux-gnu", {"-O1", "-fno-pic"});
  const fs::path library = dir_ / "librich.so";
  const CommandResult made = run_qv(
      {"-m", "elf32ppclinux", "-shared", "-soname", "librich.so",
       "--version-script=" + (dir_ / "rich.map").string(), object.string(),
       (kPpcSysroot / "lib" / "libc.so.6").string(), "-o", library.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const CommandResult clean = program_link(program, library);
  ASSERT_EQ(clean.status, 0) << clean.err;

  // The weak alias renamed to its target: the library defines the same
  // default version twice, which once linked the name to itself.
  Image twice{read_file(library)};
  twice.put32(twice.dynsym_entry("weak_obj"), twice.u32(twice.dynsym_entry("data_obj")));
  write_file(dir_ / "librich.so.twice", twice.bytes);
  const CommandResult doubled = program_link(program, dir_ / "librich.so.twice");
  EXPECT_TRUE(doubled.status == 0 || doubled.status == 1) << doubled.status << "\n" << doubled.err;

  campaign(read_file(library), dir_ / "librich.so.mutant",
           [&](const fs::path &mutant, const std::vector<std::string> &options) {
             return program_link(program, mutant, options);
           },
           rounds(300) / 2, seed_number(20261216u) + 2, 4096);
}

TEST_F(SharedFuzz, MutatedCLibraryHeaderAreaNeverCrashesTheLink) {
  write_file(dir_ / "hello.c", kLibcProgram);
  const fs::path hello = compile(dir_ / "hello.c", "powerpc-linux-gnu", {"-O1"});
  const fs::path libc = kPpcSysroot / "lib" / "libc.so.6";
  const CommandResult clean = link(hello, libc);
  ASSERT_EQ(clean.status, 0) << clean.err;
  // The large tables are only touched near their starts.
  campaign(read_file(libc), dir_ / "libc.so.6",
           [&](const fs::path &library, const std::vector<std::string> &options) {
             return link(hello, library, options);
           },
           rounds(300) / 6, seed_number(20261216u) + 1, 1024);
}

struct Corruption {
  const char *what;
  std::function<void(Image &)> change;
  std::vector<const char *> messages;
};

TEST_F(SharedFuzz, CorruptDynamicAndVersionSectionsAreReported) {
  const std::vector<Corruption> cases = {
      {"soname past the strings",
       [](Image &m) { m.put32(m.dynamic_value(14), 0x10000); },
       {"invalid string offset 65536 >= ", "libv.so.bad: error adding symbols: Bad value"}},
      {"needed name past the strings",
       [](Image &m) { m.put32(m.dynamic_value(1), 0xfffffff0); },
       {"invalid string offset 4294967280", "error adding symbols: Bad value"}},
      {".dynamic past the end of the file",
       [](Image &m) { m.put32(m.header_of(kDynamic) + 20, 0x100000); },
       {"libv.so.bad: error adding symbols: File truncated"}},
      {"symbol name past the strings",
       [](Image &m) { m.put32(m.offset_of(kDynsym) + 16 * 3, 0x55555); },
       {"invalid string offset 349525", "error adding symbols: Bad value"}},
      {".dynsym past the end of the file",
       [](Image &m) { m.put32(m.header_of(kDynsym) + 20, 0x7ffffff0); },
       {"error adding symbols: File truncated"}},
      {"version symbols past the end of the file",
       [](Image &m) { m.put32(m.header_of(kVersym) + 16, 0x7ffffff0); },
       {"error adding symbols: File truncated"}},
      {"version number beyond the definitions",
       [](Image &m) {
         for (uint32_t at = 2; at < m.size_of(kVersym); at += 2)
           m.put16(m.offset_of(kVersym) + at, 9);
       },
       {": invalid version 9 (max 3)", "error adding symbols: Bad value"}},
      {"version definition chain leaving the section",
       [](Image &m) { m.put32(m.offset_of(kVerdef) + 16, 0x1000); },
       {"libv.so.bad: .vok.version_d invalid entry", "error adding symbols: Bad value"}},
      {"version definition names past the section",
       [](Image &m) { m.put32(m.offset_of(kVerdef) + 12, 0x7fffffff); },
       {".vok.version_d invalid entry", "error adding symbols: Bad value"}},
      {"needed version with an unknown number",
       [](Image &m) {
         const uint32_t aux = m.offset_of(kVerneed) + m.u32(m.offset_of(kVerneed) + 8);
         m.put16(aux + 6, 0x55);
       },
       {"puts: invalid needed version 4", "error adding symbols: Bad value"}},
      {"needed version chain looping back into the section",
       [](Image &m) {
         m.put16(m.offset_of(kVerneed) + 2, 0xffff);
         const uint32_t aux = m.offset_of(kVerneed) + m.u32(m.offset_of(kVerneed) + 8);
         m.put32(aux + 12, 16);
       },
       {".vok.version_r invalid entry", "error adding symbols: Bad value"}},
      {"needed version name past the strings",
       [](Image &m) {
         const uint32_t aux = m.offset_of(kVerneed) + m.u32(m.offset_of(kVerneed) + 8);
         m.put32(aux + 8, 0x99999);
       },
       {"invalid string offset 629145", ".vok.version_r invalid entry", "Bad value"}},
  };
  for (const Corruption &c : cases) {
    Image m = library_;
    c.change(m);
    write_file(dir_ / "libv.so.bad", m.bytes);
    const CommandResult r = link(program_, dir_ / "libv.so.bad");
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    for (const char *message : c.messages)
      EXPECT_TRUE(contains(r.err, message)) << c.what << ": no \"" << message << "\" in\n" << r.err;
  }
}

// A library that the link finds through another library's DT_NEEDED entry
// is read for its own needed names before it is taken: a bad string there
// stops the link.
TEST_F(SharedFuzz, CorruptLibraryFoundThroughANeededEntryStopsTheLink) {
  write_file(dir_ / "u.c", "int v1_func(void); int u(void) { return v1_func(); }\n");
  write_file(dir_ / "main_u.c", "int u(void); int main(void) { return u(); }\n");
  const fs::path u_object = compile(dir_ / "u.c", "powerpc-linux-gnu", {"-O1", "-fPIC"});
  const fs::path main_u = compile(dir_ / "main_u.c", "powerpc-linux-gnu", {"-O1"});
  const fs::path libu = dir_ / "libu.so";
  const CommandResult made = run_qv({"-m", "elf32ppclinux", "-shared", "-soname", "libu.so",
                                     u_object.string(), (dir_ / "libv.so").string(), "-o",
                                     libu.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::string> args = {
      "-m", "elf32ppclinux", "-dynamic-linker", "/lib/ld.so.1",
      "-rpath-link", dir_.path().string(), "-rpath-link", (kPpcSysroot / "lib").string(),
      main_u.string(), libu.string(), "-o", (dir_ / "prog_u").string()};
  // Sound, the needed library is found by its soname.
  write_file(dir_ / "libv.so.1", library_.bytes);
  const CommandResult sound = run_limited(args);
  ASSERT_EQ(sound.status, 0) << sound.err;

  Image m = library_;
  m.put32(m.dynamic_value(1), 0x123456);
  write_file(dir_ / "libv.so.1", m.bytes);
  const CommandResult r = run_limited(args);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "invalid string offset 1193046")) << r.err;
  EXPECT_TRUE(contains(r.err, "libv.so.1: zem_elf_get_zem_needed_list failed: Bad value")) << r.err;
}

// Damage that the reader tolerates: the link goes on with what is sound.
TEST_F(SharedFuzz, ToleratedDamageStillLinks) {
  const std::vector<Corruption> cases = {
      // The strings of `.dynamic` come from `.dynsym`'s table when its link is no string table.
      {"dynamic strings in a section that is none",
       [](Image &m) {
         m.put32(m.header_of(kDynamic) + 24, (m.header_of(kDynamic) - m.shoff()) / 40);
       },
       {}},
      // A size that is no multiple of the entry size drops the partial entry.
      {"ragged .dynamic size", [](Image &m) { m.put32(m.header_of(kDynamic) + 20, m.size_of(kDynamic) + 3); }, {}},
      // A read-only-after-relocation segment covering everything.
      {"huge relro segment",
       [](Image &m) {
         const uint32_t last = m.u32(28) + 32 * (m.u16(44) - 1u);
         m.put32(last, kRelro);
         m.put32(last + 8, 0);
         m.put32(last + 20, 0xffffffff);
       },
       {}},
  };
  for (const Corruption &c : cases) {
    Image m = library_;
    c.change(m);
    write_file(dir_ / "libv.so.odd", m.bytes);
    const CommandResult r = link(program_, dir_ / "libv.so.odd");
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "error")) << c.what << "\n" << r.err;
  }
}

}  // namespace
