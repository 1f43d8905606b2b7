// `.eh_frame` sections parsed on workers during layout: the discard pass
// takes a worker's parse only when it was made from what the serial parse
// reads, and the edit, its messages and their order do not depend on the
// number of workers, also for sections that fail to parse or report.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "elflink_fixtures.h"
#include "support/work_pool.h"
#include "testkit.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elflink/elf-eh-frame-ahead.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink-sections.h"

namespace {

using elflinktest::ElfLinkTest;
using elflinktest::messages;

// Hand-written sections: a CIE with "zR" and one FDE of `range` bytes.
std::string frame(const char *range) {
  return std::string(
             "  .text\nf: blr\n"
             "  .section .eh_frame,\"a\",@progbits\n"
             "cie: .long 0x10\n .long 0\n .byte 1\n .asciz \"zR\"\n .byte 4, 0x7c, 0x41, 1, 0x1b\n"
             "  .byte 0x0c, 1, 0\n"
             "fde: .long 0x10\n .long fde + 4 - cie\n .long f - .\n .long ") +
         range + "\n .byte 0, 0, 0, 0\n";
}
const char *kThrower =
    "struct E { int v; };\n"
    "int g(int x) { if (x) throw E{x}; return 0; }\n"
    "int h(int x) { try { return g(x); } catch (E &e) { return e.v; } }\n"
    "[[gnu::section(\".text.dead\")]] int dead(int x) { if (x) throw E{x}; return 1; }\n";
const char *kCatcher =
    "struct E { int v; };\n"
    "int g(int x);\n"
    "int k(int x) { try { return g(x) + 1; } catch (E &e) { return e.v + 2; } }\n";

struct Input {
  const char *name;
  std::string source;
};
// Parsed ahead and taken; a zero-range FDE (reported); a lone terminator;
// a CIE of an unknown version (fails, reported); a section truncated after
// the workers started (fails serially, reported).
const std::vector<Input> kInputs = {
    {"thrower.cc", kThrower},
    {"catcher.cc", kCatcher},
    {"zero.s", frame("0")},
    {"end.s", "  .section .eh_frame,\"a\",@progbits\n  .long 0\n"},
    {"bad.s", [] {
       std::string s = frame("4");
       s.replace(s.find(".byte 1\n"), 8, ".byte 2\n");
       return s;
     }()},
    {"cut.s", frame("4")},
    {"last.s", frame("4")},
};

class EhFrameAheadTest : public ElfLinkTest {
 protected:
  void SetUp() override {
    ElfLinkTest::SetUp();
    saved_limit_ = zem_cache_limit;
    zem_cache_limit = 64;  // every input stays open for the workers
  }
  void TearDown() override {
    elf_use_eh_frame_pool_for_testing(nullptr);
    zem_cache_limit = saved_limit_;
    params.input_files = nullptr;
    ElfLinkTest::TearDown();
  }

  // A fresh link of the inputs, laid out as the link does before the
  // workers start: every `.eh_frame` in one output section.
  std::vector<zem_file *> start_link() {
    TearDown();
    SetUp();
    zem_section_record *out = zem_add_section(params.output, ".eh_frame");
    zem_section_record *text = zem_add_section(params.output, ".text");
    zem_file **tail = &params.input_files;
    std::vector<zem_file *> inputs;
    for (const Input &in : kInputs) {
      const auto path = dir_ / in.name;
      testkit::write_file(path, in.source);
      const bool cxx = path.extension() == ".cc";
      const auto object = testkit::compile(path, cxx ? "powerpc-linux-gnu" : "powerpc-unknown-eabi",
                                           cxx ? std::vector<std::string>{"-O1", "-fexceptions"}
                                               : std::vector<std::string>{});
      zem_file *f = open(object.string());
      EXPECT_TRUE(add(f));
      inputs.push_back(f);
      *tail = f;
      tail = reinterpret_cast<zem_file **>(&f->link_next_or_table);
      for (zem_section_record *s = f->first_section; s != nullptr; s = s->next)
        s->output_section = std::string(s->name) == ".eh_frame" ? out : text;
      if (zem_section_record *dead = zem_find_section(f, ".text.dead"))
        dead->output_section = &zem_abs_section;
    }
    *tail = nullptr;
    return inputs;
  }
  static zem_section_record *frames_of(zem_file *f) { return zem_find_section(f, ".eh_frame"); }
  // What layout might change between the start and the discard pass.
  static void change_after_start(const std::vector<zem_file *> &inputs) {
    frames_of(inputs[5])->size -= 6;
  }

  // The edit with `workers` workers parsing ahead: its result, the
  // messages, and every section's entries after it.
  std::string edit(unsigned workers) {
    const std::vector<zem_file *> inputs = start_link();
    work_pool pool(workers);
    elf_use_eh_frame_pool_for_testing(&pool);
    elf_start_eh_frame_parse_ahead(params.output, &params);
    change_after_start(inputs);
    std::ostringstream text;
    text << "result " << zem_elf_drop_discarded_info(params.output, &params) << "\n";
    for (const std::string &m : messages()) text << m;
    const elf_eh_frame_hdr_state *state = elf_eh_state(&params);
    text << "fdes " << state->fde_count << "\n";
    for (zem_file *f : inputs) {
      const zem_section_record *s = frames_of(f);
      text << f->file_name << " " << s->size << "/" << s->size_before_relax << ":";
      if (const elf_eh_frame_section_info *info = elf_eh_frame_info_of(s))
        for (const elf_eh_entry &e : info->entries)
          text << " " << e.offset << "+" << e.size << (e.is_cie ? "c" : "") << (e.removed ? "r" : "")
               << "@" << e.new_offset << (e.make_relative ? "R" : "");
      text << "\n";
    }
    return text.str();
  }

 private:
  unsigned saved_limit_ = 0;
};

TEST_F(EhFrameAheadTest, EditDoesNotDependOnTheWorkers) {
  REQUIRE_TOOL("clang-19");
  const std::string serial = edit(0);
  // The inputs that fail report, and the dead function's FDE is removed.
  EXPECT_NE(serial.find("result 1"), std::string::npos) << serial;
  EXPECT_NE(serial.find("discarding zero address range FDE"), std::string::npos) << serial;
  EXPECT_EQ(std::count(serial.begin(), serial.end(), '\n'),
            static_cast<long>(kInputs.size() + 2 + 3))
      << serial;
  for (unsigned workers : {1u, 3u}) EXPECT_EQ(edit(workers), serial) << workers << " workers";
}

// The parse is taken only from a worker that parsed what the serial parse
// would read now.
TEST_F(EhFrameAheadTest, TakesOnlyAParseOfTheSameSection) {
  REQUIRE_TOOL("clang-19");
  const std::vector<zem_file *> inputs = start_link();
  work_pool pool(1);
  elf_use_eh_frame_pool_for_testing(&pool);
  elf_start_eh_frame_parse_ahead(params.output, &params);
  // The one worker takes a task queued after its turn only when it has
  // parsed every section.
  task_group parsed;
  pool.run(parsed, [] {});
  parsed.wait();
  change_after_start(inputs);
  elf_eh_frame_parse_ahead *ahead = elf_eh_state(&params)->parse_ahead.get();
  ASSERT_NE(ahead, nullptr);
  struct Expected {
    bool taken, terminator_only, parsed;
  };
  const Expected expected[] = {{true, false, true},  {true, false, true},   {true, false, true},
                               {true, true, false},  {false, false, false}, {false, false, false},
                               {false, false, false}};
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(kInputs[i].name);
    zem_section_record *s = frames_of(inputs[i]);
    zem_elf_reloc_walk walk{};
    ASSERT_TRUE(elf_open_reloc_walk_for_section(&walk, &params, s));
    std::vector<zem_elf_reloc_record> sorted(walk.relocs, walk.end);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto &a, const auto &b) { return a.r_offset < b.r_offset; });
    elf_eh_parse_env env = elf_eh_parse_env_of(inputs[i], &params, s);
    env.relocs = sorted.data();
    env.reloc_count = static_cast<uint32_t>(sorted.size());
    // The last input's settings differ from those its parse was made with.
    if (i + 1 == inputs.size()) env.pic = !env.pic;
    const elf_eh_frame_parsed_ahead got = ahead->take(s, env);
    elf_close_reloc_walk_for_section(&walk, s);
    EXPECT_EQ(got.taken, expected[i].taken);
    EXPECT_EQ(got.terminator_only, expected[i].terminator_only);
    EXPECT_EQ(got.info != nullptr, expected[i].parsed);
    // Taken once: a second look finds nothing.
    EXPECT_FALSE(ahead->take(s, env).taken);
  }
}

}  // namespace
