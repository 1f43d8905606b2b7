// Random mutations of real scripts must end in a parse, a clear message
// with status 1, or the scanner's status 2: never a crash or a hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qv/link/qvemul.h"
#include "qv/script/qvgram.h"
#include "script_fixture.h"

namespace {

// The kind travels with the text so that a mutated script is still parsed as the kind of input its
// seed was written for.
struct Seed {
  std::string text;
  int kind;
};

// Hand-written seeds give one text for each of the five kinds named here, the first packing in as
// much linker-script syntax as it can. The built-in scripts of the emulations follow, so the size
// of the corpus depends on emul_list.
std::vector<Seed> corpus() {
  std::vector<Seed> seeds = {
      {R"(OUTPUT_FORMAT("elf32-powerpc", "elf32-powerpc", "elf32-powerpcle")
OUTPUT_ARCH(powerpc:common)
ENTRY(_start)
SEARCH_DIR("=/usr/lib");
MEMORY { rom (rx) : ORIGIN = 0x0, LENGTH = 64K  ram (!rx) : org = 0x10000, l = 0x8000 }
PHDRS { text PT_LOAD FILEHDR PHDRS FLAGS(5); data PT_LOAD; }
SECTIONS
{
  PROVIDE (__executable_start = SEGMENT_START("text-segment", 0x01800000)); . = SEGMENT_START("text-segment", 0x01800000) + SIZEOF_HEADERS;
  .interp : { *(.interp) } :text
  .text : { *(.text .text.* .gnu.linkonce.t.*) KEEP (*(SORT_NONE(.init))) } > rom =0x60000000
  .rodata : { *(.rodata .rodata.*) } AT> rom
  . = DATA_SEGMENT_ALIGN (CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));
  .ctors : { KEEP (*crtbegin.o(.ctors)) KEEP (*(EXCLUDE_FILE (*crtend.o) .ctors)) KEEP (*(SORT(.ctors.*))) }
  . = DATA_SEGMENT_RELRO_END (0, .);
  .data : { *(.data .data.*) SORT(CONSTRUCTORS) BYTE(1) SHORT(2) LONG(3) QUAD(4) FILL(0x1234) } > ram :data
  OVERLAY 0x1000 : NOCROSSREFS AT (0x4000) { .ov1 { *(.ov1) } .ov2 { *(.ov2) } }
  .bss (NOLOAD) : ALIGN(8) SUBALIGN(4) { *(.bss) *(COMMON) . = ALIGN(. != 0 ? 32 / 8 : 1); }
  _end = .; PROVIDE (end = .);
  . = DATA_SEGMENT_END (.);
  /DISCARD/ : { *(.note.GNU-stack) }
  ASSERT(_end < 0x20000, "too big")
}
INSERT AFTER .text;
VERSION { V1 { global: a; b*; extern "C++" { ns::*; }; local: *; }; }
)",
       SCRIPT_INPUT_SCRIPT},
      {"V1 { global: foo; \"quoted\"; f\\*o; local: *; };\nV2 { bar; } V1;\n", SCRIPT_INPUT_VERSION},
      {"{ foo; bar*; extern \"C++\" { typeinfo*; }; };\n", SCRIPT_INPUT_DYNAMIC_LIST},
      {"CHIP 68000\nORDER .text .data\nSECT .text 0x100\nALIAS .code, .text\nBASE $8000\nPUBLIC x = 1fh\n"
       "FORMAT S\nLOAD a.o, b.o\nEND\n",
       SCRIPT_INPUT_MRI},
      {"sym=0x10K+010-$x", SCRIPT_INPUT_DEFSYM},
  };
  // The list ends at a null entry, and an emulation without the hook is skipped before the call
  // through it.
  for (int i = 0; emul_list[i] != nullptr; i++) {
    if (emul_list[i]->builtin_script == nullptr) continue;
    int is_file = 0;
    const char *text = emul_list[i]->builtin_script(&is_file);
    if (text != nullptr && !is_file) seeds.push_back({text, SCRIPT_INPUT_SCRIPT});
  }
  return seeds;
}

// Works on a copy and applies one to eight edits, so later edits can hit what earlier ones
// inserted. The loop also stops once the text is empty, because random() % text.size() would then
// divide by zero.
std::string mutate(const std::string &seed, std::mt19937 &random) {
  std::string text = seed;
  static const char kInteresting[] = "{}()[];:,=*?!/\"\\#$0x\n\t\x01\xff";
  int edits = 1 + static_cast<int>(random() % 8);
  for (int i = 0; i < edits && !text.empty(); i++) {
    size_t at = random() % text.size();
    switch (random() % 5) {
      case 0: text[at] = static_cast<char>(random() % 256); break;
      // The array holds a terminating NUL, and the minus one keeps it out of the choice.
      case 1: text.insert(at, 1, kInteresting[random() % (sizeof kInteresting - 1)]); break;
      // std::string::erase and substr cut a count that runs past the end, so neither needs a
      // bounds check of its own.
      case 2: text.erase(at, 1 + random() % 16); break;
      case 3: text.insert(at, text.substr(random() % text.size(), random() % 64)); break;
      // Truncates at the chosen point; position 0 empties the text and ends the loop.
      case 4: text.resize(at); break;
    }
  }
  return text;
}

TEST(ScriptFuzz, MutatedScriptsNeverCrash) {
  std::vector<Seed> seeds = corpus();
  // The constant seed makes each run repeat the same mutations. They are made in the parent, so a
  // longer run begins with the rounds of a shorter one.
  std::mt19937 random(20261216);
  // A brief run by default; FUZZ_ROUNDS asks for a longer one.
  const char *rounds = std::getenv("FUZZ_ROUNDS");
  const int kRounds = rounds != nullptr ? std::atoi(rounds) : 300;
  for (int round = 0; round < kRounds; round++) {
    const Seed &seed = seeds[static_cast<size_t>(round) % seeds.size()];
    std::string text = mutate(seed.text, random);
    // The parser may exit the process and leaves global state behind, so each round gets its own
    // child and the parent judges how that child ended.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // A hang turns into death by SIGALRM, which the WIFEXITED check below reports as a signal.
      alarm(10);
      scripttest::reset();
      scripttest::parse(text, seed.kind, "fuzz.ld");
      // Reached when the parse returns. _exit keeps the child from running on into the parent's
      // loop and skips the exit handlers and stdio buffers it inherited.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << " on:\n" << text;
    int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 1 || code == 2) << "status " << code << " on:\n" << text;
  }
}

}  // namespace
