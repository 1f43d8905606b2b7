// Corrupt XCOFF objects and AIX archives as inputs of an XCOFF link: every
// mutant ends with status 0, or 1 with a message and no output; never a
// signal, a hang or a sanitizer report.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testkit.h"
#include "xcoff_programs.h"

namespace {

namespace fs = std::filesystem;
using testkit::CommandResult;

uint32_t read16(const std::string &d, size_t at) {
  return at + 2 <= d.size() ? uint32_t(uint8_t(d[at])) << 8 | uint8_t(d[at + 1]) : 0;
}
uint32_t read32(const std::string &d, size_t at) { return read16(d, at) << 16 | read16(d, at + 2); }

struct Region {
  size_t offset, size;
};

// The parts of an object that the linker interprets: headers, relocation
// tables, the symbol table and the start of the string table.
std::vector<Region> regions_of(const std::string &object) {
  const uint32_t sections = read16(object, 2), opthdr = read16(object, 16);
  std::vector<Region> regions = {{0, 20 + opthdr + 40 * size_t{sections}}};
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t h = 20 + opthdr + 40 * size_t{i};
    const uint32_t relptr = read32(object, h + 24), nreloc = read16(object, h + 32);
    if (relptr != 0 && nreloc != 0) regions.push_back({relptr, 10 * size_t{nreloc}});
    const uint32_t data = read32(object, h + 20), size = read32(object, h + 16);
    if (data != 0 && size != 0) regions.push_back({data, std::min<size_t>(size, 64)});
  }
  const uint32_t symptr = read32(object, 8), nsyms = read32(object, 12);
  if (symptr != 0) regions.push_back({symptr, 18 * size_t{nsyms} + 16});
  return regions;
}

std::string mutate(const std::string &seed, const std::vector<Region> &regions, std::mt19937 &random) {
  static constexpr uint32_t kWords[] = {0, 1, 0xffffffff, 0x7fffffff, 0x80000000, 0xffff, 0x12, 0x1000};
  std::string m = seed;
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int e = 0; e < edits; ++e) {
    const Region &r = regions[random() % regions.size()];
    const size_t at = r.offset + random() % r.size;
    if (at >= m.size()) continue;
    switch (random() % 5) {
      case 0: m[at] = static_cast<char>(random()); break;
      case 1: m[at] ^= static_cast<char>(1u << (random() % 8)); break;
      case 2: m[at] = static_cast<char>(random() % 2 ? 0xff : 0); break;
      case 3: {
        const uint32_t w = kWords[random() % std::size(kWords)];
        for (size_t k = 0; k < 4 && at + k < m.size(); ++k) m[at + k] = static_cast<char>(w >> (24 - 8 * k));
        break;
      }
      default:
        if (random() % 4 == 0) m.resize(at);
        break;
    }
  }
  return m;
}

TEST(XcoffLinkFuzz, MutatedObjectsAndArchivesFailCleanly) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-ar-19");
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
  const fs::path helper_object = testkit::compile(dir / "helper.c", "powerpc-ibm-aix", {"-O2"});
  const std::string main_bytes = testkit::read_file(main_object);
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
  };
  const size_t member = archive_bytes.find(helper_bytes.substr(0, 20));
  ASSERT_NE(member, std::string::npos);
  std::vector<Region> archive_regions = {{0, std::min<size_t>(member, 256)}};
  for (const Region &r : regions_of(helper_bytes)) archive_regions.push_back({member + r.offset, r.size});
  Target targets[] = {
      {"object", main_bytes, main_object, regions_of(main_bytes)},
      {"archive", archive_bytes, dir / "libh.a", archive_regions},
  };
  const char *rounds_text = std::getenv("XCOFF_FUZZ_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 150;
  for (Target &t : targets) {
    SCOPED_TRACE(t.what);
    std::mt19937 random(2207);
    std::map<int, int> outcomes;
    for (int round = 0; round < rounds; ++round) {
      testkit::write_file(t.path, mutate(t.seed, t.regions, random));
      const fs::path out = dir / "out";
      fs::remove(out);
      const CommandResult r = testkit::run_qv(
          xcoff_programs::link_line({main_object.string(), (dir / "libh.a").string()}, out,
                                    round % 2 ? std::vector<std::string>{"-e", "main", "--gc-sections"}
                                              : std::vector<std::string>{"-e", "main"}));
      ++outcomes[r.status];
      const bool sanitizer = testkit::contains(r.err, "Sanitizer") || testkit::contains(r.err, "runtime error");
      const bool clean = (r.status == 0 && fs::exists(out)) ||
                         (r.status == 1 && !r.err.empty() && !fs::exists(out));
      if (clean && !sanitizer) continue;
      // XCOFF_FUZZ_KEEP names a folder that keeps the failing mutant.
      if (const char *keep = std::getenv("XCOFF_FUZZ_KEEP"))
        fs::copy_file(t.path, fs::path(keep) / (std::string(t.what) + "-" + std::to_string(round)),
                      fs::copy_options::overwrite_existing);
      ADD_FAILURE() << "round " << round << " ended with status " << r.status << ":\n"
                    << r.err.substr(0, 4000);
      break;
    }
    testkit::write_file(t.path, t.seed);
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
  }
}

}  // namespace
