// Raw binary inputs linked into raw binary images under linker scripts:
// the bytes against the peer linker where both define the same thing, and
// against the expected bytes where this linker's own rules decide; region
// overflow, orphan handling, the memory-usage table and the link map.
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

std::string prog() { return qv_binary().string(); }

// A folder with three raw inputs: 8 'A's, 16 'B's and 8 'C's.
class ImageLink : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "a.bin", std::string(8, 'A'));
    write_file(dir_ / "b.bin", std::string(16, 'B'));
    write_file(dir_ / "c.bin", std::string(8, 'C'));
  }

  // Writes the scripts and links a.bin, b.bin and c.bin with them.
  CommandResult link(const std::vector<std::pair<std::string, std::string>> &scripts,
                     const std::vector<std::string> &extra = {}, const std::string &out = "out.bin") {
    std::vector<std::string> args = {"-b", "binary", "a.bin", "b.bin", "c.bin"};
    for (const auto &[name, text] : scripts) {
      write_file(dir_ / name, text);
      args.insert(args.end(), {"-T", name});
    }
    args.insert(args.end(), {"--oformat", "binary", "-o", out});
    args.insert(args.end(), extra.begin(), extra.end());
    return run_qv(args, dir_.path());
  }

  // The peer's image for the same inputs and scripts.
  std::string peer_image(const std::vector<std::pair<std::string, std::string>> &scripts) {
    std::vector<std::string> args = {"ld.lld-19", "-m", "elf32ppc", "-b", "binary",
                                     "a.bin",     "b.bin", "c.bin"};
    for (const auto &[name, text] : scripts) args.insert(args.end(), {"-T", name});
    args.insert(args.end(), {"-o", "peer.elf"});
    CommandResult r = run(args, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"llvm-objcopy-19", "-O", "binary", "peer.elf", "peer.bin"}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir_ / "peer.bin");
  }

  std::string image(const std::string &name = "out.bin") { return read_file(dir_ / name); }
  bool exists(const std::string &name) { return fs::exists(dir_ / name); }

  TempDir dir_;
};

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Scripts whose meaning both linkers share: the images must be identical.
TEST_F(ImageLink, SameBytesAsPeer) {
  REQUIRE_TOOL("ld.lld-19");
  REQUIRE_TOOL("llvm-objcopy-19");
  using Scripts = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Scripts>> cases = {
      {"memory regions, AT> and ALIGN",
       {{"img.ld", R"(OUTPUT_ARCH(powerpc)
MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 0x100
         RAM (rw) : ORIGIN = 0x2000, LENGTH = 0x100 }
SECTIONS {
  .text : { a.bin(.data) . = ALIGN(16); c.bin(.data) } > ROM
  .data : ALIGN(8) { b.bin(.data) } > RAM AT> ROM
})"}}},
      {"dot, data, PROVIDE, AT, KEEP and /DISCARD/",
       {{"img.ld", R"(OUTPUT_ARCH(powerpc)
SECTIONS {
  . = 0x4000;
  .text : { KEEP(a.bin(.data)) LONG(0x11223344) SHORT(0x5566) BYTE(0x77) BYTE(0x88)
            PROVIDE(here = .); LONG(here) QUAD(0x80000000) }
  . = ALIGN(0x20);
  .data : AT(0x4100) { b.bin(.data) }
  /DISCARD/ : { c.bin(.data) }
})"}}},
      {"overlay",
       {{"img.ld", R"(OUTPUT_ARCH(powerpc)
SECTIONS {
  .text 0x1000 : { a.bin(.data) }
  OVERLAY 0x8000 : AT(0x1100) { .ov1 { b.bin(.data) } .ov2 { c.bin(.data) } }
})"}}},
      {"INSERT AFTER",
       {{"ins.ld", "SECTIONS { .extra : { c.bin(.data) } } INSERT AFTER .text;\n"},
        {"main.ld", R"(OUTPUT_ARCH(powerpc)
SECTIONS { . = 0x1000; .text : { a.bin(.data) } .data : { b.bin(.data) } })"}}},
      {"orphan after the script's sections",
       {{"img.ld", R"(OUTPUT_ARCH(powerpc)
SECTIONS { . = 0x1000; .text : { a.bin(.data) c.bin(.data) } })"}}},
  };
  for (const auto &[what, scripts] : cases) {
    CommandResult r = link(scripts);
    ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
    EXPECT_EQ(image(), peer_image(scripts)) << what;
  }
}

// Where the peer does something else, the bytes follow this linker's rules.
TEST_F(ImageLink, OwnRulesForFillLoadAddressesAndByteOrder) {
  // FILL covers the gap that an assignment to dot opens, and the load
  // address in another region is not aligned without an ALIGN of its own.
  CommandResult r = link({{"img.ld", R"(OUTPUT_ARCH(powerpc)
MEMORY { ROM : ORIGIN = 0x1000, LENGTH = 0x100
         RAM : ORIGIN = 0x2000, LENGTH = 0x100 }
SECTIONS {
  .text : { a.bin(.data) BYTE(1) } > ROM
  .data : { FILL(0xee) c.bin(.data) . = . + 3; SHORT(0xabcd) } > RAM AT> ROM
  /DISCARD/ : { *(.data) }
})"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(image(), std::string(8, 'A') + bytes({1}) + std::string(8, 'C') +
                         bytes({0xee, 0xee, 0xee, 0xab, 0xcd}));

  // A raw image and raw inputs have no byte order: data statements are
  // big-endian; QUAD and SQUAD extend as unsigned and signed.
  const std::string script =
      "OUTPUT_ARCH(powerpc)\nSECTIONS { .text 0 : { SHORT(0x1234) LONG(0x12345678) "
      "QUAD(0x80000000) SQUAD(-1) } /DISCARD/ : { *(.data) } }\n";
  r = link({{"data.ld", script}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(image(), bytes({0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0x80, 0, 0, 0}) +
                         std::string(8, '\xff'));
}

TEST_F(ImageLink, MappingRules) {
  // Raw inputs are writable, so the ONLY_IF_RO statement is dropped and its
  // ONLY_IF_RW twin takes a.bin; EXCLUDE_FILE leaves b.bin to a later rule;
  // an output section that receives nothing is not made at all.
  CommandResult r = link({{"img.ld", R"(OUTPUT_ARCH(powerpc)
SECTIONS {
  . = 0x1000;
  .data : ONLY_IF_RO { a.bin(.data) }
  .data : ONLY_IF_RW { a.bin(.data) BYTE(9) }
  .text : { *(EXCLUDE_FILE(b.bin) .data) }
  .empty : { *(.nothing) }
  .tail ALIGN(0x10) : { b.bin(.data) }
})"}},
                         {"-Map", "out.map"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(image(), std::string(8, 'A') + bytes({9}) + std::string(8, 'C') +
                         std::string(0x1020 - 0x1011, '\0') + std::string(16, 'B'));
  EXPECT_NE(read_file(dir_ / "out.map").find("\n.empty\n *(.nothing)\n"), std::string::npos);

  // SORT around the file pattern orders by file name, whatever the
  // command-line order.
  write_file(dir_ / "sort.ld",
             "OUTPUT_ARCH(powerpc)\nSECTIONS { .text 0 : { SORT(*)(.data) } }\n");
  r = run_qv({"-b", "binary", "c.bin", "b.bin", "a.bin", "-T", "sort.ld", "--oformat", "binary",
              "-o", "sorted.bin"},
             dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(image("sorted.bin"), std::string(8, 'A') + std::string(16, 'B') + std::string(8, 'C'));

  // A SPECIAL statement that nothing takes up is never laid out; its data
  // has no place in the image.
  r = link({{"img.ld", R"(OUTPUT_ARCH(powerpc)
SECTIONS { .text 0x100 : { *(.data) } .unused : SPECIAL { LONG(1) } })"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(image(), std::string(8, 'A') + std::string(16, 'B') + std::string(8, 'C'));
}

TEST_F(ImageLink, SectionStartMessages) {
  // ALIGN(16) moves both sections by 12 bytes; only the one with an address
  // of its own says so, unless --warn-section-align asks for every one.
  const std::string script = R"(OUTPUT_ARCH(powerpc)
SECTIONS { . = 0x1004; .text : ALIGN(16) { a.bin(.data) }
           .data 0x2004 : ALIGN(16) { b.bin(.data) } /DISCARD/ : { *(.data) } })";
  CommandResult r = link({{"img.ld", script}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, prog() + ": warning: changing start of section .data by 12 bytes\n");
  EXPECT_EQ(image().substr(0, 8), std::string(8, 'A'));
  EXPECT_EQ(image().size(), 0x2010u - 0x1010u + 16u);
  r = link({{"img.ld", script}}, {"--warn-section-align"});
  EXPECT_EQ(r.err, prog() + ": warning: changing start of section .text by 12 bytes\n" + prog() +
                       ": warning: changing start of section .data by 12 bytes\n");

  // With MEMORY, a loadable section that no region takes is an error, or a
  // warning without section checks.
  const std::string regions = R"(OUTPUT_ARCH(powerpc)
MEMORY { ROM : ORIGIN = 0x1000, LENGTH = 0x100 RAM : ORIGIN = 0x2000, LENGTH = 0x100 }
SECTIONS { .text : { a.bin(.data) } > ROM .data : { b.bin(.data) } /DISCARD/ : { *(.data) } })";
  r = link({{"img.ld", regions}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prog() + ": error: no memory region specified for loadable section `.data'\n");
  EXPECT_FALSE(exists("out.bin"));
  r = link({{"img.ld", regions}}, {"--no-check-sections"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, prog() + ": warning: no memory region specified for loadable section `.data'\n");
}

TEST_F(ImageLink, DataSegmentRelroEndsOnACommonPage) {
  // With RELRO, the sections between DATA_SEGMENT_ALIGN and
  // DATA_SEGMENT_RELRO_END are moved up so that the read-only part ends on
  // a common-page boundary.
  CommandResult r = link({{"img.ld", R"(OUTPUT_ARCH(powerpc)
SECTIONS { . = 0x10000; .text : { a.bin(.data) }
  . = DATA_SEGMENT_ALIGN(0x1000, 0x100);
  .ro : { b.bin(.data) }
  . = DATA_SEGMENT_RELRO_END(0, .);
  .data : { c.bin(.data) }
  . = DATA_SEGMENT_END(.); })"}},
                         {"-z", "relro", "-Map", "out.map"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string map = read_file(dir_ / "out.map");
  EXPECT_NE(map.find("\n.ro             0x000110f0       0x10\n"), std::string::npos) << map;
  EXPECT_NE(map.find("\n.data           0x00011100        0x8\n"), std::string::npos) << map;
  const std::string out = image();
  ASSERT_EQ(out.size(), 0x1108u);
  EXPECT_EQ(out.substr(0x10f0), std::string(16, 'B') + std::string(8, 'C'));
}

TEST_F(ImageLink, SplitSectionsKeepTheImage) {
  // --split-by-file moves the pieces past the limit into numbered clones at
  // their own addresses; the image is byte for byte the same.
  const std::string script = R"(OUTPUT_ARCH(powerpc)
SECTIONS { .text 0x100 : { a.bin(.data) b.bin(.data) c.bin(.data) } })";
  CommandResult r = link({{"img.ld", script}}, {"--split-by-file=10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(image(), std::string(8, 'A') + std::string(16, 'B') + std::string(8, 'C'));
}

TEST_F(ImageLink, RegionOverflowFailsWithoutOutput) {
  const std::string script = R"(OUTPUT_ARCH(powerpc)
MEMORY { ROM : ORIGIN = 0x1000, LENGTH = 0x10 }
SECTIONS { .text : { a.bin(.data) } > ROM
           .data : { b.bin(.data) } > ROM
           .more : { c.bin(.data) } > ROM })";
  CommandResult r = link({{"img.ld", script}});
  EXPECT_EQ(r.status, 1);
  // One "will not fit" for the region, however many sections overflow it,
  // then the summary of by how much.
  EXPECT_EQ(r.err, prog() + ": out.bin section `.data' will not fit in region `ROM'\n" + prog() +
                       ": region `ROM' overflowed by 16 bytes\n");
  EXPECT_FALSE(exists("out.bin"));

  r = link({{"img.ld", script}}, {"--noinhibit-exec"}, "kept.bin");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists("kept.bin"));

  // A section with an address of its own outside the region.
  r = link({{"img.ld", R"(OUTPUT_ARCH(powerpc)
MEMORY { ROM : ORIGIN = 0x1000, LENGTH = 0x10 }
SECTIONS { .text 0x1010 : { a.bin(.data) } > ROM /DISCARD/ : { *(.data) } })"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": address 0x1018 of out.bin section `.text' is not within region `ROM'\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ImageLink, SectionEndingAtRegionEndFits) {
  CommandResult r = link({{"img.ld", R"(OUTPUT_ARCH(powerpc)
MEMORY { ROM : ORIGIN = 0x1000, LENGTH = 32 }
SECTIONS { .text : { a.bin(.data) b.bin(.data) c.bin(.data) } > ROM })"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // A region that ends at the top of the address space takes a section
  // that ends there too, though the end address wraps to 0.
  r = link({{"img.ld", R"(OUTPUT_ARCH(powerpc)
MEMORY { TOP : ORIGIN = 0xffffffe0, LENGTH = 32 }
SECTIONS { .text : { a.bin(.data) b.bin(.data) c.bin(.data) } > TOP })"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(image(), std::string(8, 'A') + std::string(16, 'B') + std::string(8, 'C'));
}

TEST_F(ImageLink, OrphanHandling) {
  const std::string script =
      "OUTPUT_ARCH(powerpc)\nSECTIONS { . = 0x1000; .text : { a.bin(.data) } }\n";
  CommandResult r = link({{"img.ld", script}}, {"--orphan-handling=error"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prog() + ": error: unplaced orphan section `.data' from `b.bin'.\n" + prog() +
                       ": error: unplaced orphan section `.data' from `c.bin'.\n");
  EXPECT_FALSE(exists("out.bin"));

  r = link({{"img.ld", script}}, {"--orphan-handling=warn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            prog() + ": warning: orphan section `.data' from `b.bin' being placed in section "
                     "`.data'.\n" +
                prog() + ": warning: orphan section `.data' from `c.bin' being placed in section "
                         "`.data'.\n");
  EXPECT_EQ(image(), std::string(8, 'A') + std::string(16, 'B') + std::string(8, 'C'));

  r = link({{"img.ld", script}}, {"--orphan-handling=discard"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(image(), std::string(8, 'A'));
}

TEST_F(ImageLink, InsertTargetMissingIsFatal) {
  CommandResult r = link({{"ins.ld", "SECTIONS { .x : { c.bin(.data) } } INSERT BEFORE .nope;\n"},
                          {"main.ld", "OUTPUT_ARCH(powerpc)\nSECTIONS { .text : { *(.data) } }\n"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prog() + ": .nope not found for insert\n");
  EXPECT_FALSE(exists("out.bin"));
}

TEST_F(ImageLink, MemoryUsageTable) {
  // MEMORY comes after SECTIONS here, so "*default*" is made first; it is
  // still the one region left out, and every declared region is listed.
  CommandResult r = link({{"img.ld", R"(OUTPUT_ARCH(powerpc)
SECTIONS { .text : { a.bin(.data) } > ROM
           .data : { b.bin(.data) c.bin(.data) } > RAM
           .bss : { . = . + 1000; } > BIG }
MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 64K
         RAM (rw) : ORIGIN = 0x20000000, LENGTH = 1M
         BIG : ORIGIN = 0x40000000, LENGTH = 0x40000000 })"}},
                         {"--print-memory-usage"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Memory region         Used Size  Region Size  %age Used\n"
            "             ROM:           8 B        64 KB      0.01%\n"
            "             RAM:          24 B         1 MB      0.00%\n"
            "             BIG:        1000 B         1 GB      0.00%\n");
}

TEST_F(ImageLink, RegionChosenByAttributes) {
  // Raw inputs are writable data: the first region whose attributes accept
  // them and do not refuse them takes a section that names no region.
  CommandResult r = link({{"img.ld", R"(OUTPUT_ARCH(powerpc)
MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 0x100
         NOW (w!a) : ORIGIN = 0x2000, LENGTH = 0x100
         RAM (w) : ORIGIN = 0x3000, LENGTH = 0x100 }
SECTIONS { .data : { *(.data) } })"}},
                         {"--print-memory-usage"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Memory region         Used Size  Region Size  %age Used\n"
            "             ROM:          0 GB        256 B      0.00%\n"
            "             NOW:          0 GB        256 B      0.00%\n"
            "             RAM:          32 B        256 B     12.50%\n");
}

TEST_F(ImageLink, LinkMap) {
  CommandResult r = link({{"img.ld", R"(OUTPUT_ARCH(powerpc)
MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 0x100
         RAM (!x) : ORIGIN = 0x2000, LENGTH = 0x100 }
SECTIONS {
  .text : { a.bin(.data) . = ALIGN(16); LONG(0x12345678) PROVIDE(unused = .); } > ROM
  .data.with.long.name : { SORT(c.bin)(.data) b.bin(.data) } > RAM AT> ROM
  /DISCARD/ : { *(.comment) }
})"}},
                         {"-Map", "out.map"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ / "out.map"),
            "\nMemory Configuration\n\n"
            "Name             Origin             Length             Attributes\n"
            "ROM              0x00001000         0x00000100         xr\n"
            "RAM              0x00002000         0x00000100         !x\n"
            "*default*        0x00000000         0xffffffff\n"
            "\nLinker script and memory map\n\n"
            "TARGET(binary)\n"
            "LOAD a.bin\n"
            "LOAD b.bin\n"
            "LOAD c.bin\n"
            "\n.text           0x00001000       0x14\n"
            " a.bin(.data)\n"
            " .data          0x00001000        0x8 a.bin\n"
            "                0x00001000                _binary_a_bin_start\n"
            "                0x00001008                _binary_a_bin_end\n"
            "                0x00001010                . = ALIGN (0x10)\n"
            " *fill*         0x00001008        0x8 \n"
            "                0x00001010        0x4 LONG 0x12345678\n"
            "                [!provide]                PROVIDE (unused, .)\n"
            "\n.data.with.long.name\n"
            "                0x00002000       0x18 load address 0x00001014\n"
            " SORT(c.bin)(.data)\n"
            " .data          0x00002000        0x8 c.bin\n"
            "                0x00002000                _binary_c_bin_start\n"
            "                0x00002008                _binary_c_bin_end\n"
            " b.bin(.data)\n"
            " .data          0x00002008       0x10 b.bin\n"
            "                0x00002008                _binary_b_bin_start\n"
            "                0x00002018                _binary_b_bin_end\n"
            "\n/DISCARD/\n"
            " *(.comment)\n"
            "OUTPUT(out.bin binary)\n");

  // Sections that /DISCARD/ took are listed first.
  r = link({{"img.ld", R"(OUTPUT_ARCH(powerpc)
SECTIONS { .text 0x100 : { a.bin(.data) } /DISCARD/ : { c.bin(.data) } .data : { b.bin(.data) } })"}},
           {"-Map", "out.map"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected =
      "\nDiscarded input sections\n\n"
      " .data          0x00000000        0x8 c.bin\n"
      "\nMemory Configuration\n";
  EXPECT_EQ(read_file(dir_ / "out.map").substr(0, expected.size()), expected);
}

}  // namespace
