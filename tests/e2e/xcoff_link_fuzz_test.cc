// Corrupt XCOFF objects and AIX archives as inputs of an XCOFF link: every
// mutant ends with status 0 and an output that llvm-readobj-19 reads without
// error, or 1 with a message and no output; never a signal, a hang or a
// sanitizer report. XCOFF_FUZZ_ROUNDS and XCOFF_FUZZ_SEED set the campaign;
// XCOFF_FUZZ_KEEP names a folder that keeps the failing mutant.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testkit.h"
#include "xcoff_fields.h"
#include "xcoff_programs.h"

namespace {

namespace fs = std::filesystem;
using testkit::CommandResult;

using xcoff_fields::get16;
using xcoff_fields::get32;

// A byte range of the file under test. The size must not be 0, since mutate takes a random number
// modulo it; regions_of pushes no empty range.
struct Region {
  size_t offset, size;
};

// The parts of an object that the linker interprets: headers, relocation
// tables, the symbol table and the start of the string table.
std::vector<Region> regions_of(const std::string &object) {
  // XCOFF is big-endian: a 20-byte file header, an auxiliary header of opthdr bytes, then 40 bytes
  // per section. With opthdr 0 and 3 sections the first region is bytes 0 to 139.
  const uint32_t sections = get16(object, 2), opthdr = get16(object, 16);
  std::vector<Region> regions = {{0, 20 + opthdr + 40 * size_t{sections}}};
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t h = 20 + opthdr + 40 * size_t{i};
    const uint32_t relptr = get32(object, h + 24), nreloc = get16(object, h + 32);
    if (relptr != 0 && nreloc != 0) regions.push_back({relptr, 10 * size_t{nreloc}});
    const uint32_t data = get32(object, h + 20), size = get32(object, h + 16);
    if (data != 0 && size != 0) regions.push_back({data, std::min<size_t>(size, 64)});
  }
  const uint32_t symptr = get32(object, 8), nsyms = get32(object, 12);
  // A symbol table entry takes 18 bytes; the 16 more reach into the string table, which begins
  // with its 4-byte length. They may pass the end of the file, which mutate tolerates.
  if (symptr != 0) regions.push_back({symptr, 18 * size_t{nsyms} + 16});
  return regions;
}

std::string mutate(const std::string &seed, const std::vector<Region> &regions, size_t object_at,
                   const xcoff_fields::Layout &layout, std::mt19937 &random) {
  static constexpr uint32_t kWords[] = {0, 1, 0xffffffff, 0x7fffffff, 0x80000000, 0xffff, 0x12, 0x1000};
  std::string m = seed;
  // Half the mutants change fields by their meaning, the others bytes.
  if (random() % 2) {
    xcoff_fields::damage_field(m, object_at, layout, random);
    // Half of the field mutants stop here and the rest take byte edits too: about 1/4 of all
    // mutants have field damage only, 1/4 both, 1/2 byte edits only.
    if (random() % 2) return m;
  }
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int e = 0; e < edits; ++e) {
    const Region &r = regions[random() % regions.size()];
    const size_t at = r.offset + random() % r.size;
    // An earlier edit may have cut the string short, even to nothing; this edit is then spent
    // without effect.
    if (at >= m.size()) continue;
    switch (random() % 5) {
      case 0: m[at] = static_cast<char>(random()); break;
      case 1: m[at] ^= static_cast<char>(1u << (random() % 8)); break;
      case 2: m[at] = static_cast<char>(random() % 2 ? 0xff : 0); break;
      case 3: {
        const uint32_t w = kWords[random() % std::size(kWords)];
        // Writes the word high byte first, as XCOFF stores it: 0x7fffffff gives 7f ff ff ff. It
        // stops at the end of the string, so the size doesn't change.
        for (size_t k = 0; k < 4 && at + k < m.size(); ++k) m[at + k] = static_cast<char>(w >> (24 - 8 * k));
        break;
      }
      default:
        // Cuts the file in about one edit of 20, 1/5 times 1/4; otherwise this case changes
        // nothing, so a mutant can equal its seed.
        if (random() % 4 == 0) m.resize(at);
        break;
    }
  }
  return m;
}

TEST(XcoffLinkFuzz, MutatedObjectsAndArchivesFailCleanly) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-ar-19");
  REQUIRE_TOOL("llvm-readobj-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "main.c", R"(
extern int helper(int);
int table[3] = {4, 5, 6};
int (*fp)(int) = helper;
static const char *name = "fuzz";
int main(void) { int s = 0; for (int i = 0; i < 3; ++i) s += fp(table[i]); return s + name[1]; }
)");
  testkit::write_file(dir / "helper.c", "int scale = 3;\nint helper(int x) { switch (x) { case 4: return 1; case 5: return scale; case 6: return 9; case 7: return 2; default: return x; } }\n");
  const fs::path main_object = testkit::compile(dir / "main.c", "powerpc-ibm-aix", {"-O2"});
  // The same source goes into a folder of its own so that the debug build doesn't overwrite the
  // plain main.o.
  fs::create_directories(dir / "g");
  fs::copy_file(dir / "main.c", dir / "g" / "main.c");
  // Debugging information adds DWARF sections and their symbols.
  const fs::path debug_object = testkit::compile(dir / "g" / "main.c", "powerpc-ibm-aix", {"-O2", "-g"});
  const fs::path helper_object = testkit::compile(dir / "helper.c", "powerpc-ibm-aix", {"-O2"});
  const std::string helper_bytes = testkit::read_file(helper_object);
  const CommandResult ar = testkit::run({"llvm-ar-19", "rc", "--format=bigarchive",
                                         (dir / "libh.a").string(), helper_object.string()});
  ASSERT_EQ(ar.status, 0) << ar.err;
  const std::string archive_bytes = testkit::read_file(dir / "libh.a");

  struct Target {
    const char *what;
    std::string seed;
    fs::path path;
    std::vector<Region> regions;
    size_t object_at;  // where the object lies in the file
    xcoff_fields::Layout layout;
  };
  // The archive keeps its member whole, so the first 20 bytes, the object's file header, locate
  // it. That position shifts the object's regions and serves as object_at.
  const size_t member = archive_bytes.find(helper_bytes.substr(0, 20));
  ASSERT_NE(member, std::string::npos);
  std::vector<Region> archive_regions = {{0, std::min<size_t>(member, 256)}};
  for (const Region &r : regions_of(helper_bytes)) archive_regions.push_back({member + r.offset, r.size});
  auto object_target = [](const char *what, const fs::path &path) {
    const std::string bytes = testkit::read_file(path);
    return Target{what, bytes, path, regions_of(bytes), 0, xcoff_fields::layout_of(bytes)};
  };
  Target targets[] = {
      object_target("object", main_object),
      object_target("object with debugging information", debug_object),
      {"archive", archive_bytes, dir / "libh.a", archive_regions, member, xcoff_fields::layout_of(helper_bytes)},
  };
  const char *rounds_text = std::getenv("XCOFF_FUZZ_ROUNDS");
  // atoi turns text that is no number into 0; with 0 rounds the two checks after the loop fail.
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 100;
  const char *seed_text = std::getenv("XCOFF_FUZZ_SEED");
  const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::atoi(seed_text)) : 2207;
  for (Target &t : targets) {
    SCOPED_TRACE(t.what);
    // Each target starts from the same seed, so a reported failure can be repeated; the round
    // alone isn't enough, since its mutant depends on the draws of all rounds before it.
    std::mt19937 random(seed);
    std::map<int, int> outcomes;
    const fs::path program = t.path == debug_object ? debug_object : main_object;
    for (int round = 0; round < rounds; ++round) {
      testkit::write_file(t.path, mutate(t.seed, t.regions, t.object_at, t.layout, random));
      const fs::path out = dir / "out";
      // Without this an output from an earlier round would pass for the result of this one.
      fs::remove(out);
      const CommandResult r = testkit::run_qv(
          xcoff_programs::link_line({program.string(), (dir / "libh.a").string()}, out,
                                    round % 2 ? std::vector<std::string>{"-e", "main", "--gc-sections"}
                                              : std::vector<std::string>{"-e", "main"}));
      ++outcomes[r.status];
      const bool sanitizer = testkit::contains(r.err, "Sanitizer") || testkit::contains(r.err, "runtime error");
      bool clean = (r.status == 0 && fs::exists(out)) ||
                   (r.status == 1 && !r.err.empty() && !fs::exists(out));
      std::string why = r.err;
      if (clean && r.status == 0) {
        // What qv writes, a reader must accept.
        const CommandResult read = testkit::run({"llvm-readobj-19", "--all", out.string()});
        clean = read.status == 0 && !testkit::contains(read.err, "error");
        why = "llvm-readobj-19 rejects the output (status " + std::to_string(read.status) + "):\n" + read.err;
      }
      if (clean && !sanitizer) continue;
      if (const char *keep = std::getenv("XCOFF_FUZZ_KEEP"))
        fs::copy_file(t.path, fs::path(keep) / (std::string(t.what) + "-" + std::to_string(round)),
                      fs::copy_options::overwrite_existing);
      ADD_FAILURE() << "seed " << seed << ", round " << round << " ended with status " << r.status
                    << ":\n" << why.substr(0, 4000);
      break;
    }
    // The next targets link some of the same files, so the intact bytes must be back first.
    testkit::write_file(t.path, t.seed);
    // Both outcomes have to occur, or the mutants would be too mild or too severe to test much; a
    // status that never came up reads as 0.
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
  }
}

}  // namespace
