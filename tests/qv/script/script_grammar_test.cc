// The grammar: scripts turned into statement trees, compared in the
// fixture's printed form.
#include <gtest/gtest.h>

#include <string>

#include "qv/msg/config.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlang_builders.h"
#include "script_fixture.h"

namespace {

// Resets before the parse and not after it, so a test can still inspect the globals that the
// script set, as TopLevelCommands does with lang_entry_symbol.
std::string tree_of(const std::string &script) {
  scripttest::reset();
  scripttest::parse(script);
  return scripttest::dump();
}

// Alignments print as powers of two: ALIGN(16) gives align=4 and SUBALIGN(4) gives subalign=2.
// Constant operands are folded, so LONG(1 + 2) prints 0x3. The EXCLUDE_FILE names and the :text
// :data list come out in reverse of the order written, and the lone semicolon adds no statement.
TEST(ScriptGrammar, SectionsWithEveryInsideStatement) {
  EXPECT_EQ(tree_of(R"(
SECTIONS {
  . = 0x1000;
  .text 0x2000 : AT(0x8000) ALIGN(16) SUBALIGN(4) {
    *(.text .text.*)
    KEEP(*(.init))
    crt0.o(SORT(.ctors*))
    *(EXCLUDE_FILE(a.o b.o) .data)
    CREATE_OBJECT_SYMBOLS
    CONSTRUCTORS
    LONG(1 + 2) BYTE(x) QUAD(0) SQUAD(0) SHORT(3)
    FILL(0x9090)
    _etext = .;
    ;
  } =0x12345678
  .bss (NOLOAD) : { *(.bss) }
  .info (INFO) : { *(.comment) } :text :data
  /DISCARD/ : { *(.note*) }
}
)"),
            "assign . = 0x1000\n"
            "output .text addr=0x2000 at=0x8000 align=4 subalign=2 fill=12345678\n"
            "  wild - (.text .text.*) walker=513\n"
            "  wild - (.init) keep walker=256\n"
            "  wild crt0.o (.ctors*/sort1) walker=257\n"
            "  wild - (.data/x:b.o/x:a.o) walker=256\n"
            "  object_symbols\n"
            "  constructors\n"
            "  data 284 0x3\n"
            "  data 286 x\n"
            "  data 282 0x0\n"
            "  data 283 0x0\n"
            "  data 285 0x3\n"
            "  fill 9090\n"
            "  assign _etext = .\n"
            "output .bss type=2\n"
            "  wild - (.bss) walker=256\n"
            "output .info type=3 :data :text\n"
            "  wild - (.comment) walker=256\n"
            "output /DISCARD/\n"
            "  wild - (.note*) walker=257\n");
}

// ENTRY and OUTPUT_FORMAT leave nothing in the tree and are checked through globals afterwards. x
// += 4 is stored as x = (x + 0x4). The as_needed mark covers just the names inside AS_NEEDED, and
// GROUP keeps its inputs as children. The printed form shows no difference between HIDDEN and a
// plain assignment, or between PROVIDE_HIDDEN and PROVIDE, so hidden visibility is not checked
// here.
TEST(ScriptGrammar, TopLevelCommands) {
  EXPECT_EQ(tree_of(R"(
ENTRY(_start)
OUTPUT_FORMAT("elf32-powerpc")
TARGET(binary)
INPUT(a.o b.o ,-lc AS_NEEDED(-lm x.o))
GROUP(-lgcc libc.a)
INSERT AFTER .text
INSERT BEFORE .data
x += 4;
HIDDEN(h = 1);
PROVIDE(p = x);
PROVIDE_HIDDEN(ph = 2);
ASSERT(x > 1, "small");
;
)"),
            "target binary\n"
            "input a.o search\n"
            "input b.o search\n"
            "input c lib search\n"
            "input m lib as_needed search\n"
            "input x.o as_needed search\n"
            "group\n"
            "  input gcc lib search\n"
            "  input libc.a search\n"
            "insert after .text\n"
            "insert before .data\n"
            "assign x = (x + 0x4)\n"
            "assign h = 0x1\n"
            "assign PROVIDE (p, x)\n"
            "assign PROVIDE (ph, 0x2)\n"
            "assign ASSERT ((x > 0x1), small)\n");
  EXPECT_STREQ(lang_entry_symbol, "_start");
  EXPECT_STREQ(lang_output_format, "elf32-powerpc");
}

// The alias resolves to the region itself, so "> code" prints region=rom. The section .more names
// no load region, yet it is expected to carry on with lma_region=rom from .data before it.
TEST(ScriptGrammar, MemoryRegionsAndPlacement) {
  EXPECT_EQ(tree_of(R"(
MEMORY {
  rom (rx) : ORIGIN = 0x0, LENGTH = 64K
  ram (!rx) : org = 0x10000, l = 0x8000
}
REGION_ALIAS("code", rom)
SECTIONS {
  .text : { *(.text) } > code
  .data : { *(.data) } > ram AT > rom
  .more : { *(.more) } > ram
}
)"),
            "output .text region=rom\n"
            "  wild - (.text) walker=256\n"
            "output .data region=ram lma_region=rom\n"
            "  wild - (.data) walker=256\n"
            "output .more region=ram lma_region=rom\n"
            "  wild - (.more) walker=256\n");
  // Regions are listed in the order declared, rom first and then ram. The attributes (rx) and
  // (!rx) give the same bits, 0x18, stored in flags for the first and in not_flags for the second.
  // The length 64K is 64 * 1024 = 0x10000.
  lang_region *rom = lang_region_list;
  ASSERT_NE(rom, nullptr);
  EXPECT_EQ(rom->flags, 0x18u);
  EXPECT_EQ(rom->next->not_flags, 0x18u);
  EXPECT_EQ(scripttest::expr_text(rom->length_expression), "0x10000");
  EXPECT_STREQ(rom->alias_next->name, "code");
}

// The first section takes the overlay's address and load address; the second starts at ADDR
// (.ov1), so both share one run address. After the last one, dot moves past the larger of the two.
// The __load_start and __load_stop symbols drop characters that cannot stand in a C name: .ov-2
// gives __load_start_ov2, while the section keeps its own name.
TEST(ScriptGrammar, OverlayProvidesLoadSymbols) {
  EXPECT_EQ(tree_of(R"(
SECTIONS {
  OVERLAY 0x1000 : NOCROSSREFS AT (0x4000) {
    .ov1 { *(.ov1) }
    .ov-2 { *(.ov2) }
  }
}
)"),
            "output .ov1 addr=0x1000 at=0x4000\n"
            "  wild - (.ov1) walker=256\n"
            "assign PROVIDE (__load_start_ov1, LOADADDR (.ov1))\n"
            "assign PROVIDE (__load_stop_ov1, (LOADADDR (.ov1) + SIZEOF (.ov1)))\n"
            "output .ov-2 addr=ADDR (.ov1) type=1 dot_update=. = (ADDR (.ov1) + MAX (SIZEOF (.ov1), SIZEOF (.ov-2)))\n"
            "  wild - (.ov2) walker=256\n"
            "assign PROVIDE (__load_start_ov2, LOADADDR (.ov-2))\n"
            "assign PROVIDE (__load_stop_ov2, (LOADADDR (.ov-2) + SIZEOF (.ov-2)))\n");
  // NOCROSSREFS also records the overlay's sections as one list, in script order and under their
  // full names.
  ASSERT_NE(lang_nocrossrefs_lists, nullptr);
  EXPECT_STREQ(lang_nocrossrefs_lists->sections->name, ".ov1");
  EXPECT_STREQ(lang_nocrossrefs_lists->sections->next->name, ".ov-2");
}

// Nesting order matters: by name around by alignment prints sort3, by alignment around by name
// prints sort4. SORT around the file pattern marks the file part of the statement as sorted and
// not the section pattern. The section flags print in reverse of the order written, and the
// bracket form [ .g ] gives the same tree as *(.g).
TEST(ScriptGrammar, SortKindsAndFlags) {
  EXPECT_EQ(tree_of(R"(
SECTIONS {
  .a : {
    *(SORT(SORT_BY_ALIGNMENT(.a*)))
    *(SORT_BY_ALIGNMENT(SORT_BY_NAME(.b*)) SORT_NONE(.c) SORT_BY_INIT_PRIORITY(.d))
    SORT(*)(.e)
    INPUT_SECTION_FLAGS(SHF_ALLOC & !SHF_WRITE) *(.f)
    [ .g ]
  }
}
)"),
            "output .a\n"
            "  wild - (.a*/sort3)\n"
            "  wild - (.b*/sort4 .c/sort5 .d/sort6)\n"
            "  wild -/sorted (.e) walker=256\n"
            "  wild - flags=!SHF_WRITE,SHF_ALLOC, (.f) walker=256\n"
            "  wild - (.g) walker=256\n");
}

// In the rows that expect a number, it equals 256 times the count of patterns plus the count of
// those with a star: .text .text.* is 2 * 256 + 1 = 513, and .aaaa.* .bbbb.* .c is 3 * 256 + 2 =
// 770. Two plain names, two wildcards that can match the same section, and the short prefix .t*
// expect no walker at all.
TEST(ScriptGrammar, WalkerShapes) {
  struct Case {
    const char *patterns;
    // Holds its own leading space, so an empty string leaves the whole field out of the expected
    // line.
    const char *walker;
  } cases[] = {
      {".text .text.*", " walker=513"},   {".text .data", ""},
      {".text.* .text.hot.*", ""},        {".text.*", " walker=257"},
      {".t*", ""},                        {".text", " walker=256"},
      {".aaaa.* .bbbb.* .c .d", " walker=1026"}, {".aaaa.* .bbbb.* .c", " walker=770"},
  };
  for (const Case &c : cases) {
    std::string tree = tree_of(std::string("SECTIONS { .o : { *(") + c.patterns + ") } }");
    EXPECT_EQ(tree, std::string("output .o\n  wild - (") + c.patterns + ")" + c.walker + "\n") << c.patterns;
  }
}

// The bad type, the misplaced FILEHDR(1) and the unknown feature are reported without ending the
// parse, so one script can check all three messages along with the entries that were built. The
// helper tree_of is not used because stderr has to be captured around the parse.
TEST(ScriptGrammar, PhdrsAndFeatures) {
  scripttest::reset();
  testing::internal::CaptureStderr();
  scripttest::parse(R"(
PHDRS {
  headers PT_PHDR PHDRS;
  text PT_LOAD FILEHDR PHDRS FLAGS(5) AT(0x100);
  stack PT_VOK_STACK;
  odd 7;
  bad PT_WHAT;
  worse PT_LOAD FILEHDR(1);
}
QV_FEATURE(sane_expr,OTHER)
)");
  std::string err = testing::internal::GetCapturedStderr();
  // The entries are linked in script order, and the checks below walk them one by one. PT_PHDR is
  // 6 and PT_LOAD is 1, as in ELF.
  lang_phdr_entry *p = lang_phdr_entries;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, 6u);
  EXPECT_TRUE(p->phdrs);
  p = p->next;
  EXPECT_EQ(p->type, 1u);
  EXPECT_TRUE(p->filehdr && p->phdrs);
  EXPECT_EQ(scripttest::expr_text(p->flags), "0x5");
  EXPECT_EQ(scripttest::expr_text(p->at), "0x100");
  EXPECT_EQ(p->next->type, 0x6474e551u);
  // A plain integer is taken as the type itself, while the unknown name PT_WHAT falls back to 0
  // and its entry stays in the list.
  EXPECT_EQ(p->next->next->type, 7u);
  EXPECT_EQ(p->next->next->next->type, 0u);
  EXPECT_NE(err.find("test.ld:7: unknown phdr type `PT_WHAT' (try integer literal)"), std::string::npos) << err;
  EXPECT_NE(err.find("PHDRS syntax error at `FILEHDR'"), std::string::npos) << err;
  EXPECT_NE(err.find("unknown feature `OTHER'"), std::string::npos) << err;
  EXPECT_TRUE(qv_settings.sane_expr);
  // Parsing went on to the end, but after these messages the link is expected to be marked as
  // giving no executable.
  EXPECT_FALSE(qv_settings.make_executable);
}

// The script writes (8, .) and the tree holds (., 0x8), so code that reads the node finds the
// operands the other way round. SEGMENT_START keeps its order.
TEST(ScriptGrammar, RelroEndSwapsItsOperands) {
  EXPECT_EQ(tree_of("SECTIONS { . = DATA_SEGMENT_RELRO_END(8, .); . = SEGMENT_START(\"text\", 0x100); }"),
            "assign . = DATA_SEGMENT_RELRO_END (., 0x8)\n"
            "assign . = SEGMENT_START (\"text\", 0x100)\n");
}

// The parser opens INCLUDE files through the script_service hook, so the test can supply the text
// from memory. The included statements land where the command stands: before x at the top level,
// and inside .t for the second INCLUDE.
TEST(ScriptGrammar, IncludeOpensThroughTheFileSearch) {
  scripttest::reset();
  // Installed after reset(), so that call cannot undo it.
  script_service.open_command_file = [](const char *name) {
    EXPECT_STREQ(name, "inc.ld");
    scan_push_string("y = 2;", "inc.ld", 1);
  };
  scripttest::parse("INCLUDE inc.ld\nx = 1;\nSECTIONS { .t : { INCLUDE inc.ld } }");
  EXPECT_EQ(scripttest::dump(),
            "assign y = 0x2\n"
            "assign x = 0x1\n"
            "output .t\n"
            "  assign y = 0x2\n");
}

// The --defsym text is pushed and its kind set by hand, in place of the fixture's parse(). It
// needs no closing semicolon, and 0x10+2 folds to 0x12.
TEST(ScriptGrammar, DefsymAndEntryPrecedence) {
  scripttest::reset();
  scan_push_string("sym=0x10+2", "--defsym", 1);
  script_input_kind = SCRIPT_INPUT_DEFSYM;
  script_parse();
  EXPECT_EQ(scripttest::dump(), "assign sym = 0x12\n");

  // A name set with true outranks the ENTRY in a script as well as a later call with false, so b
  // survives both.
  lang_set_entry_symbol("b", true);
  scripttest::parse("ENTRY(a)");
  EXPECT_STREQ(lang_entry_symbol, "b");
  lang_set_entry_symbol("c", false);
  EXPECT_STREQ(lang_entry_symbol, "b");

  // The reset drops the binding b. Between two ENTRY commands in scripts the later one wins, hence
  // z.
  scripttest::reset();
  scripttest::parse("ENTRY(a) ENTRY(z)");
  EXPECT_STREQ(lang_entry_symbol, "z");
}

// With little endian chosen before the parse, the third of the three names is taken. The later
// one-name command does not replace a format that is already set.
TEST(ScriptGrammar, OutputFormatFollowsEndianness) {
  scripttest::reset();
  qv_run_options.endian = QV_ENDIAN_LITTLE;
  scripttest::parse("OUTPUT_FORMAT(\"x\", \"y\", \"z\") OUTPUT_FORMAT(other)");
  EXPECT_STREQ(lang_output_format, "z");
}

// EXPECT_EXIT runs each script in a child process, so the exit and the changed globals stay there.
// The message is a regular expression searched for in the child's stderr, and the status must be
// 1.
TEST(ScriptGrammarDeath, SyntaxErrors) {
  // The first two rows fix the punctuation of ASSERT: directly inside SECTIONS a semicolon after
  // it is an error, while inside an output section leaving it out is one. The division rows fail
  // during the parse because constant operands are folded there.
  struct Case {
    const char *script;
    int kind;
    const char *message;
  } cases[] = {
      {"SECTIONS {\n ASSERT(1, m);\n}", SCRIPT_INPUT_SCRIPT, "test.ld:2: syntax error\n"},
      {"SECTIONS { .t : { ASSERT(1, m) } }", SCRIPT_INPUT_SCRIPT, "test.ld:1: syntax error\n"},
      {"a = b = 1;", SCRIPT_INPUT_SCRIPT, "test.ld:1: syntax error\n"},
      {"V1 { global: a; }\n }", SCRIPT_INPUT_VERSION, "test.ld:2: syntax error in VERSION script\n"},
      {"{ a; } x", SCRIPT_INPUT_DYNAMIC_LIST, "syntax error in dynamic list\n"},
      {"SECT .text\n", SCRIPT_INPUT_MRI, "syntax error in MRI style script\n"},
      {"x = 1 / 0;", SCRIPT_INPUT_SCRIPT, "test.ld:1 / by zero\n"},
      {"x = 1 % 0;", SCRIPT_INPUT_SCRIPT, "test.ld:1 % by zero\n"},
      {"STARTUP(a) STARTUP(b)", SCRIPT_INPUT_SCRIPT, "multiple STARTUP files\n"},
      {"FROB .x\n", SCRIPT_INPUT_MRI, "unrecognised keyword in MRI style script 'FROB'\n"},
      {"FORMAT s\n", SCRIPT_INPUT_MRI, "unknown format type s\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EXIT(
        {
          scripttest::reset();
          scripttest::parse(c.script, c.kind);
        },
        testing::ExitedWithCode(1), c.message)
        << c.script;
  }
}

// The parentheses are never closed, but the nesting limit is hit first. Input this deep must end
// in a message and status 1, not in a crash of the process.
TEST(ScriptGrammarDeath, DeepNestingExhaustsTheParserStack) {
  EXPECT_EXIT(
      {
        scripttest::reset();
        scripttest::parse("x = " + std::string(20000, '(') + "1;");
      },
      testing::ExitedWithCode(1), "test.ld:1: memory exhausted\n");
}

// The pattern is anchored at both ends, so the notice has to come first and the syntax error last.
// The line is 0 because the scanner has already reached the end of its last input, where
// scan_line_number becomes 0.
TEST(ScriptGrammarDeath, AssumedScriptSaysSoFirst) {
  EXPECT_EXIT(
      {
        scripttest::reset();
        scan_assumed_script = true;
        scripttest::parse("GARBAGE", SCRIPT_INPUT_SCRIPT, "lib.a");
      },
      testing::ExitedWithCode(1),
      "^qv[^:]*:lib.a: file format not recognized; treating as linker script\n.*:lib.a:0: syntax error\n$");
}

// At the top level the semicolon counts as an empty command of its own, which is why the same text
// is accepted here and refused inside SECTIONS.
TEST(ScriptGrammar, TopLevelAssertTakesAnEmptyCommand) {
  EXPECT_EQ(tree_of("ASSERT(1, m);"), "assign ASSERT (0x1, m)\n");
}

}  // namespace

namespace {

// A repeated region and an undeclared one are warnings, and the parse goes on after them.
// Comparing the whole of stderr also proves that nothing else was printed.
TEST(ScriptRegions, WarningsAndErrors) {
  scripttest::reset();
  testing::internal::CaptureStderr();
  scripttest::parse("MEMORY { a : ORIGIN = 0, LENGTH = 1\n a : ORIGIN = 0, LENGTH = 1 }\n"
                    "SECTIONS { .t : { } > nowhere }");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qv:test.ld:2: warning: redeclaration of memory region `a'\n"
            "qv:test.ld:3: warning: memory region `nowhere' not declared\n");
  // These region errors end the run with status 1. Parentheses are escaped because the messages
  // are regular expressions; 113 is the decimal code of q.
  struct Case {
    const char *script;
    const char *message;
  } cases[] = {
      {"MEMORY { a (rq) : ORIGIN = 0, LENGTH = 1 }", "invalid character q \\(113\\) in flags"},
      {"REGION_ALIAS(\"*default*\", a)", "test.ld:1: error: alias for default memory region"},
      {"MEMORY { a : o = 0, l = 1 } REGION_ALIAS(a , a)", "error: redefinition of memory region alias `a'"},
      {"REGION_ALIAS(b , a)", "error: memory region `a' for alias `b' does not exist"},
  };
  for (const Case &c : cases) {
    EXPECT_EXIT(
        {
          scripttest::reset();
          scripttest::parse(c.script);
        },
        testing::ExitedWithCode(1), c.message)
        << c.script;
  }
}

// The conflict is reported once and the parse still returns, so this needs no child process.
TEST(ScriptRegions, LoadAddressAndLoadRegionTogether) {
  scripttest::reset();
  testing::internal::CaptureStderr();
  scripttest::parse("MEMORY { rom : o = 0, l = 1 } SECTIONS { .d : AT(0x10) { } AT> rom }");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qv:test.ld:1: section has both a load address and a load region\n");
}

}  // namespace
