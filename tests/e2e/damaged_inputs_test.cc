// Damaged objects, archives and scripts as a user meets them: valid inputs
// made by clang-19 with a few bytes changed. Every such link fails with a
// message that says why, exits with status 1 and leaves no output behind;
// none ends in a crash or an internal error.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "elf_image.h"
#include "testkit.h"

using namespace testkit;
using elf_image::Image;

namespace {

// Code with relocations, and merged strings besides `.comment`.
constexpr const char *kHelper = "int twice(int x) { return x * 2; }\n"
                                "int helper(int x) { return twice(x) * 3; }\n"
                                "const char *name(void) { return \"helper\"; }\n";
constexpr const char *kStart = "int helper(int);\nint counter;\n"
                               "void _start(void) { counter = helper(counter); }\n";

class DamagedInputs : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_TOOL("clang-19"); }

  fs::path object(const std::string &name, const std::string &source,
                  const std::vector<std::string> &flags = {}) {
    write_file(dir_ / name, source);
    return compile(dir_ / name, "powerpc-linux-gnu", flags);
  }
  // The object compiled from `source` (its name's suffix says the language)
  // with `change` applied.
  fs::path damaged(const std::string &name, const std::string &source,
                   const std::function<void(Image &)> &change,
                   const std::vector<std::string> &flags = {}) {
    const fs::path made = object(name, source, flags);
    Image image{read_file(made)};
    change(image);
    write_file(made, image.bytes);
    return made;
  }
  // The offset of the type byte of a relocation section's first entry.
  static size_t first_reloc_type(const Image &image, std::string_view section) {
    return image.u32(image.header_named(section) + 16) + 7;
  }

  // qv with `args` and "-o out" fails with every one of `messages`, exit
  // status 1, and no output file.
  void expect_refused(const std::vector<std::string> &args,
                      const std::vector<std::string> &messages, const std::string &what) {
    const fs::path out = dir_ / "out";
    fs::remove(out);
    std::vector<std::string> argv = args;
    argv.insert(argv.end(), {"-o", out.string()});
    const CommandResult r = run_qv(argv, dir_.path());
    EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
    for (const std::string &message : messages)
      EXPECT_TRUE(contains(r.err, message)) << what << ": no \"" << message << "\" in\n" << r.err;
    EXPECT_FALSE(contains(r.err, "internal error")) << what << "\n" << r.err;
    EXPECT_FALSE(fs::exists(out)) << what << ": output left behind";
  }

  TempDir dir_;
};

// Two COMDAT groups of one object renamed to one signature: the second is a
// duplicate of the first, and references into it are matched against the
// first within the same object.
TEST_F(DamagedInputs, GroupsOfOneObjectWithOneSignature) {
  const fs::path input = damaged("twins.s", R"(
  .section .text.a,"axG",@progbits,sigA,comdat
ka: blr
  .section .text.b,"axG",@progbits,sigB,comdat
kb: blr
  .text
  .globl _start
_start: bl kb
  .data
  .long kb
)",
                                 [](Image &m) {
                                   const size_t at = m.bytes.find("sigB");
                                   ASSERT_NE(at, std::string::npos);
                                   m.bytes.replace(at, 4, "sigA");
                                 });
  expect_refused({input.string()},
                 {"`.text.b' referenced in section `.text' of " + input.string() +
                  ": defined in discarded section `.text.b[sigA]' of " + input.string()},
                 "one signature");
}

TEST_F(DamagedInputs, SectionBytesPastTheEndOfTheFile) {
  const auto grow = [](const char *section, uint32_t size) {
    return [=](Image &m) { m.put32(m.header_named(section) + 20, size); };
  };
  const std::string final_link = "final link failed: File truncated";
  const std::string adding = "helper.o: error adding symbols: File truncated";
  struct Case {
    const char *what;
    std::function<void(Image &)> change;
    const std::string &message;
  } cases[] = {
      // Mergeable strings: once an internal error in merged-section offsets.
      {"merged .comment", grow(".comment", 0xff29), final_link},
      // Sizes that once made the link ask for gigabytes before reading.
      {"huge .text", grow(".text", 0xfffffff0), final_link},
      {"huge .eh_frame", grow(".eh_frame", 0x7ffffff0), final_link},
      {"huge .rela.text", grow(".rela.text", 0xfffffff0), adding},
  };
  const fs::path start = object("start.c", kStart);
  for (const Case &c : cases) {
    const fs::path input = damaged("helper.c", kHelper, c.change);
    expect_refused({start.string(), input.string()}, {c.message}, c.what);
  }
}

// Damage that only the generic linker of the image formats meets, since it
// reads every input's canonical symbols and relocations: once an internal
// error, and an allocation of gigabytes sized from a relocation table that
// failed naming nothing.
TEST_F(DamagedInputs, ImageOutputsOfDamagedSymbolsAndRelocations) {
  constexpr const char *kLocal = "int factor = 3;\n"
                                 "static int scaled(int x) { return x * factor; }\n"
                                 "int helper(int x) { return scaled(x) + 1; }\n";
  const auto binding = [](Image &m) {
    m.bytes.at(m.symbol_entry(Image::kSymtabType, "scaled") + 12) = static_cast<char>(0x82);
  };
  const auto huge_relocs = [](Image &m) { m.put32(m.header_named(".rela.text") + 20, 0xff000018); };
  const std::vector<std::string> unknown_binding = {"helper.o: symbol `scaled' (number ",
                                                    ") has unknown binding 8"};
  const std::vector<std::string> truncated = {
      "helper.o(.text): could not read relocs: File truncated",
      "final link failed: File truncated"};
  struct Case {
    const char *what, *oformat;
    std::function<void(Image &)> change;
    const std::vector<std::string> &messages;
  } cases[] = {
      {"binding, srec", "srec", binding, unknown_binding},
      {"binding, binary", "binary", binding, unknown_binding},
      {"relocations, ihex", "ihex", huge_relocs, truncated},
      {"relocations, tekhex", "tekhex", huge_relocs, truncated},
  };
  for (const Case &c : cases) {
    const fs::path input = damaged("helper.c", kLocal, c.change, {"-O0"});
    expect_refused({"--oformat", c.oformat, "-e", "0", input.string()}, c.messages, c.what);
  }
}

// A relocation section that keeps its flag but holds no whole entry: the
// empty array was once copied from a null pointer. What is left of the
// table holds no relocation, so the link goes on.
TEST_F(DamagedInputs, RelocationSectionSmallerThanOneEntry) {
  const fs::path input = damaged("data.c", "int x;\nint *p = &x;\n", [](Image &m) {
    m.put32(m.header_named(".rela.data") + 20, 4);
  });
  const CommandResult r =
      run_qv({"-e", "0", input.string(), "-o", (dir_ / "out").string()}, dir_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "runtime error")) << r.err;
  EXPECT_FALSE(contains(r.err, "Sanitizer")) << r.err;
}

// The same damage inside an archive member: once a failure without any
// message, since a member ends without an error of its own.
TEST_F(DamagedInputs, ArchiveMemberWithBytesPastItsEnd) {
  REQUIRE_TOOL("llvm-ar-19");
  const fs::path start = object("start.c", kStart);
  const fs::path helper = damaged("helper.c", kHelper, [](Image &m) {
    m.put32(m.header_named(".note.GNU-stack") + 20, 0xff00);
  });
  const CommandResult archived =
      run({"llvm-ar-19", "rc", (dir_ / "libh.a").string(), helper.string()});
  ASSERT_EQ(archived.status, 0) << archived.err;
  expect_refused({start.string(), "libh.a"}, {"final link failed: File truncated"}, "member");
  expect_refused({"-t", start.string(), "libh.a"}, {"final link failed: File truncated"}, "-t");
}

// Relocations through GOT entries or small-data pointer words where
// scanning made none (debugging sections are not scanned): in a link without
// a GOT, in one whose GOT has entries for global symbols only, and in one
// with GOT entries for local symbols.
TEST_F(DamagedInputs, RelocationsThroughEntriesThatWereNeverMade) {
  constexpr uint8_t kR_PPC_GOT_TPREL16_HA = 90, kR_PPC_EMB_SDA2I16 = 107;
  struct Case {
    const char *what;
    std::string source;
    std::vector<std::string> flags, options;
    uint8_t type;
    const char *message;
  } cases[] = {
      {"no GOT", std::string(kHelper) + kStart, {}, {}, kR_PPC_GOT_TPREL16_HA,
       "R_PPC_GOT_TPREL16_HA reloc against `.debug_abbrev' has no GOT entry"},
      {"global GOT entries", "int g;\nint get(void) { return g; }\n", {"-fPIC"}, {"-shared"},
       kR_PPC_GOT_TPREL16_HA, "R_PPC_GOT_TPREL16_HA reloc against `.debug_abbrev' has no GOT entry"},
      {"local GOT entries", "static __thread int t;\nint get(void) { return t; }\n", {"-fPIC"},
       {"-shared"}, kR_PPC_GOT_TPREL16_HA,
       "R_PPC_GOT_TPREL16_HA reloc against `.debug_abbrev' has no GOT entry"},
      {"small-data pointer", std::string(kHelper) + kStart, {}, {}, kR_PPC_EMB_SDA2I16,
       "R_PPC_EMB_SDA2I16 reloc against `.debug_abbrev' has no pointer word"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> flags = {"-g", "-gdwarf-4"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    const fs::path input = damaged(
        "debug.c", c.source,
        [&](Image &m) {
          m.bytes.at(first_reloc_type(m, ".rela.debug_info")) = static_cast<char>(c.type);
        },
        flags);
    std::vector<std::string> args = c.options;
    args.push_back(input.string());
    expect_refused(args, {"debug.o:(.debug_info+0x", c.message, "final link failed: Bad value"},
                   c.what);
  }
}

// A general-dynamic access whose marker relocation says local-dynamic: the
// accesses are optimised differently from what scanning counted, and a
// dynamic relocation then has no room. Once a failure without a message.
TEST_F(DamagedInputs, TlsMarkerThatContradictsItsAccess) {
  constexpr uint32_t kR_PPC_TLSGD = 95, kR_PPC_TLSLD = 96;
  const fs::path input = damaged(
      "tls.c", "__thread int counter = 4;\nint bump(int x) { counter += x; return counter; }\n",
      [](Image &m) {
        const size_t relocs = m.header_named(".rela.text");
        bool changed = false;
        for (uint32_t at = 0; at < m.u32(relocs + 20); at += 12) {
          const size_t type = m.u32(relocs + 16) + at + 7;
          if (static_cast<uint8_t>(m.bytes.at(type)) != kR_PPC_TLSGD) continue;
          m.bytes.at(type) = static_cast<char>(kR_PPC_TLSLD);
          changed = true;
        }
        ASSERT_TRUE(changed);
      },
      {"-O1", "-fPIC"});
  expect_refused({"-shared", input.string()},
                 {"tls.o: In function `bump':", "no room for a dynamic R_PPC_TPREL16_LO reloc",
                  "final link failed: Bad value"},
                 "marker");
}

// A `.group` that lists a group section, a section another group lists too,
// a section twice, or a section that does not say it is in a group would be
// written with too few cells in a relocatable output.
TEST_F(DamagedInputs, GroupListsThatOverlap) {
  constexpr const char *kGroups = R"(
  .section .text.a,"axG",@progbits,sigA,comdat
ka: blr
  .section .text.b,"axG",@progbits,sigB,comdat
kb: blr
  .section .text.b2,"axG",@progbits,sigB,comdat
kb2: blr
  .text
  .globl _start
_start: bl ka
)";
  // The second cell of sigB's group, and .text.b2 taken out of any group.
  const auto relist = [](const char *member) {
    return [=](Image &m) {
      const size_t group = m.shoff() + 40 * (m.index_named(".text.b") - 1);
      ASSERT_EQ(m.u32(group + 4), 17u);
      const uint32_t target =
          member != nullptr ? m.index_named(member) : m.index_named(".text.a") - 1;
      m.put32(m.u32(group + 16) + 8, target);
      const size_t b2 = m.header_named(".text.b2");
      m.put32(b2 + 8, m.u32(b2 + 8) & ~0x200u);
    };
  };
  struct Case {
    fs::path input;
    const char *message;
  } cases[] = {
      {damaged("twice.s", kGroups, relist(".text.a")), "section group entry number 1 is corrupt"},
      {damaged("nested.s", kGroups, relist(nullptr)), "no group info for section .text.b"},
      {damaged("ungrouped.s", kGroups, relist(".text")), "section group entry number 1 is corrupt"},
      {damaged("repeated.s", kGroups, relist(".text.b")), "section group entry number 1 is corrupt"},
  };
  for (const Case &c : cases) {
    for (const bool relocatable : {true, false}) {
      std::vector<std::string> args = {c.input.string()};
      if (relocatable) args.insert(args.begin(), "-r");
      expect_refused(args, {c.message, c.input.string() + ": file not recognized"},
                     c.input.filename().string() + (relocatable ? " -r" : ""));
    }
  }
}

// DATA_SEGMENT_ALIGN in a script given as an input file: its statements
// come before the default script's, which then meets a second
// DATA_SEGMENT_ALIGN. As the main script, it links.
TEST_F(DamagedInputs, DataSegmentAlignInAScriptGivenAsAnInput) {
  const fs::path start = object("start.c", std::string(kHelper) + kStart);
  write_file(dir_ / "dataseg.ld",
             "SECTIONS{. =DATA_SEGMENT_ALIGN(CONSTANT(MAXPAGESIZE),CONSTANT(COMMONPAGESIZE));}");
  expect_refused({start.string(), "dataseg.ld"}, {"invalid assignment to location counter"},
                 "implicit");
  expect_refused({"dataseg.ld"}, {"invalid assignment to location counter"}, "script alone");
  const CommandResult main_script =
      run_qv({"-T", "dataseg.ld", start.string(), "-o", (dir_ / "out").string()}, dir_.path());
  EXPECT_EQ(main_script.status, 0) << main_script.err;
}

// INSERT in a script given as an input file: its statements follow the
// default script's, whose output sections are then hidden from the search
// for the place, so the link stops; as the main script it places `.extra`
// right after `.text`.
TEST_F(DamagedInputs, InsertInAScriptGivenAsAnInput) {
  REQUIRE_TOOL("llvm-readelf-19");
  const fs::path start = object("start.c", std::string(kHelper) + kStart);
  write_file(dir_ / "insert.ld", "SECTIONS { .extra : { *(.rodata*) } } INSERT AFTER .text;\n");
  expect_refused({start.string(), "insert.ld"},
                 {"warning: insert.ld contains output sections; did you forget -T?",
                  ".text not found for insert"},
                 "implicit");
  const CommandResult main_script =
      run_qv({"-T", "insert.ld", start.string(), "-o", "out"}, dir_.path());
  ASSERT_EQ(main_script.status, 0) << main_script.err;
  const CommandResult sections = run({"llvm-readelf-19", "-S", (dir_ / "out").string()});
  const size_t text = sections.out.find(" .text ");
  ASSERT_NE(text, std::string::npos) << sections.out;
  const size_t next_line = sections.out.find('\n', text) + 1;
  EXPECT_EQ(sections.out.find(" .extra ", next_line), sections.out.find(']', next_line) + 1)
      << sections.out;
}

}  // namespace
