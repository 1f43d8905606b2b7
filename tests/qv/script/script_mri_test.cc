// MRI scripts: the commands and the output-section statements they build.
#include <gtest/gtest.h>

#include <string>

#include "qv/script/qvgram.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvmri.h"
#include "script_fixture.h"

namespace {

// Resets on each call, so globals set by one script have to be checked before the next call.
std::string mri(const std::string &text) {
  scripttest::reset();
  scripttest::parse(text, SCRIPT_INPUT_MRI, "cmd.mri");
  return scripttest::dump();
}

// Sections come out in the order in which ORDER and SECT name them. Without an address they start
// at dot, and a second SECT for the same section replaces the first address.
TEST(MriScript, OrderAndAddresses) {
  EXPECT_EQ(mri("ORDER .b .a\nSECT .c 0x1000\n"),
            "output .b addr=.\n"
            "  wild - (.b) walker=256\n"
            "output .a addr=.\n"
            "  wild - (.a) walker=256\n"
            "output .c addr=0x1000\n"
            "  wild - (.c) walker=256\n");
  EXPECT_EQ(mri("sect .text, 0x100\nSECT .text = 0x200\n"),
            "output .text addr=0x200\n"
            "  wild - (.text) walker=256\n");
}

// With ABSOLUTE naming .text, the unlisted .data becomes type=2, the number NOLOAD prints in the
// grammar tests. An alias adds an input pattern to an existing output section; .code is not one in
// the first script, so its alias leaves no trace. ORDER sections precede those known from SECT
// alone.
TEST(MriScript, LoadOnlyAliasesAndAlignment) {
  EXPECT_EQ(mri("ORDER .text .data\nABSOLUTE .text\nALIAS .code, .text\nALIAS .x, 5\nALIGN .data = 16\n"
                "ALIGNMOD .data, 4\n"),
            "output .text addr=.\n"
            "  wild - (.text) walker=256\n"
            "output .data addr=. type=2 align=4 subalign=2\n"
            "  wild - (.data) walker=256\n");
  EXPECT_EQ(mri("SECT .code 0\nALIAS .code, .text\nORDER .x\nALIAS .x, 5\n"),
            "output .x addr=.\n"
            "  wild - (.x) walker=256\n"
            "  wild - (5) walker=256\n"
            "output .code addr=0x0\n"
            "  wild - (.code) walker=256\n"
            "  wild - (.text) walker=256\n");
}

TEST(MriScript, BaseAppliesToTheFirstSectionOnly) {
  EXPECT_EQ(mri("BASE 0x8000\nORDER .a .b\n"),
            "output .a addr=0x8000\n"
            "  wild - (.a) walker=256\n"
            "output .b addr=.\n"
            "  wild - (.b) walker=256\n");
  // A LOAD between BASE and ORDER leaves .a at dot.
  EXPECT_EQ(mri("BASE 0x8000\nLOAD x.o\nORDER .a\n"),
            "input x.o\n"
            "output .a addr=.\n"
            "  wild - (.a) walker=256\n");
}

// Of these commands, PUBLIC alone leaves statements; NAME, FORMAT and START show in globals.
TEST(MriScript, CommandsThatActAtOnce) {
  EXPECT_EQ(mri("CHIP 68000\nNAME out.bin\nPUBLIC sym = 0x10\nPUBLIC two 2\nFORMAT S\nSTART go\n"
                "* a comment\nCASE a, b\nTRUNCATE 4\nEND\n"),
            "assign sym = 0x10\n"
            "assign two = 0x2\n");
  EXPECT_STREQ(lang_output_file_name, "out.bin");
  EXPECT_STREQ(lang_output_format, "srec");
  EXPECT_STREQ(lang_entry_symbol, "go");
  // Even an empty script must set mri_done.
  EXPECT_EQ(mri(""), "");
  EXPECT_TRUE(mri_done);
}

}  // namespace
