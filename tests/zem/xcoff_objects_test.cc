// Reading real XCOFF objects made by clang-19: the library's sections,
// symbols with their csect entries and relocations agree with what
// llvm-readobj-19 prints for the same files.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "xcoff_fixtures.h"
#include "zem/reloc.h"

using namespace xcoff_test;

namespace {

// "Key: value" lines of `llvm-readobj-19` output, one record per "Symbol {"
// or "Section {" block (nested auxiliary blocks fold into their symbol).
std::vector<std::map<std::string, std::string>> readobj_blocks(const fs::path &file,
                                                              const std::string &option,
                                                              const std::string &opener) {
  // The option picks what the tool prints and opener names the block to collect, so one parser
  // serves file headers, sections and symbols.
  testkit::CommandResult r = testkit::run({"llvm-readobj-19", option, file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::map<std::string, std::string>> blocks;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::string text = line.substr(first);
    // The whole trimmed line has to match, so "Symbol {" starts a record while "Symbols [" or the
    // heading of a nested block does not.
    if (text == opener + " {") {
      blocks.emplace_back();
      continue;
    }
    // Text before the first block is dropped, as is any line without a colon and space. "Name:
    // .text" is stored as key "Name" with value ".text".
    const size_t colon = text.find(": ");
    if (blocks.empty() || colon == std::string::npos) continue;
    // emplace keeps the value already there, so when a nested block repeats a key the symbol's own
    // value, which came first, is the one compared.
    blocks.back().emplace(text.substr(0, colon), text.substr(colon + 2));
  }
  return blocks;
}

// Spells a number the way the tool does, with capitals and no padding: 28 becomes "0x1C". The
// longest result, "0xFFFFFFFF", takes 10 characters and the ending zero, well inside the buffer.
std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// "0x3A R_TOC L..switch.table.sw(37) 0xF" per relocation, in file order.
std::vector<std::string> readobj_relocs(const fs::path &file) {
  testkit::CommandResult r = testkit::run({"llvm-readobj-19", "--relocations", file.string()});
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, symbol, size;
    // A relocation line needs four fields with the first starting "0x". Headings and closing
    // braces fail one of the two tests.
    if (fields >> address >> type >> symbol >> size && address.rfind("0x", 0) == 0)
      out.push_back(address + " " + type + " " + symbol + " " + size);
  }
  return out;
}

// A type missing from this list comes back as "?", which matches no name the tool prints, so it
// shows up as a mismatch instead of passing unnoticed.
const char *readobj_type_name(uint32_t type) {
  switch (type) {
    case 0: return "R_POS";
    case 1: return "R_NEG";
    case 2: return "R_REL";
    case 3: return "R_TOC";
    case 8: return "R_BA";
    case 10: return "R_BR";
    case 24: return "R_RBA";
    case 26: return "R_RBR";
    default: return "?";
  }
}

// The storage-class names llvm-readobj prints for the classes clang emits.
const char *class_name(uint8_t c) {
  // As with the relocation types, a class outside the list becomes "?" and makes the comparison
  // fail.
  switch (c) {
    case C_EXT: return "C_EXT";
    case C_STAT: return "C_STAT";
    case C_FILE: return "C_FILE";
    case C_HIDEXT: return "C_HIDEXT";
    case C_WEAKEXT: return "C_WEAKEXT";
    case C_DWARF: return "C_DWARF";
    default: return "?";
  }
}

// Opens the object once and compares header, sections, symbols and relocations in that order. A
// failed ASSERT leaves just this function, so the caller goes on with its next variant.
void expect_agrees_with_readobj(const fs::path &object) {
  Handle h = open_xcoff(object);
  ASSERT_NE(h, nullptr) << zem_error_text(zem_current_error());
  EXPECT_EQ(h->target, &zem_aixcoff_rs6000_target);

  // The file header.
  auto header = readobj_blocks(object, "--file-headers", "FileHeader");
  // header[0] is read below, so exactly one block must have been found first.
  ASSERT_EQ(header.size(), 1u);
  const xcoff_file_data *file = xcoff_data(h.get());
  EXPECT_EQ(header[0]["NumberOfSections"], std::to_string(h->section_count));
  EXPECT_EQ(header[0]["SymbolTableOffset"], hex(static_cast<uint32_t>(file->symbol_table_position)));
  EXPECT_EQ(header[0]["SymbolTableEntries"], std::to_string(file->raw_symbol_count));
  // 0x1C is an optional header of 28 bytes, and the library must report that length as not being
  // the full form.
  EXPECT_EQ(header[0]["OptionalHeaderSize"], "0x1C");
  EXPECT_FALSE(file->full_aux_header);
  // The mask holds three flags and the expected value two, so this also checks that the executable
  // flag is clear.
  EXPECT_EQ(h->file_flags & (ZEM_F_HAS_RELOCS | ZEM_F_HAS_SYMBOLS | ZEM_F_EXECUTABLE),
            ZEM_F_HAS_RELOCS | ZEM_F_HAS_SYMBOLS);

  // Sections.
  auto sections = readobj_blocks(object, "--section-headers", "Section");
  // Equal counts keep sections[i] in range below. The walk also relies on the library's list
  // having the same order as the section headers.
  ASSERT_EQ(sections.size(), h->section_count);
  size_t i = 0;
  for (zem_section_record *s = h->first_section; s != nullptr; s = s->next, ++i) {
    SCOPED_TRACE(s->name);
    EXPECT_EQ(sections[i]["Name"], s->name);
    EXPECT_EQ(sections[i]["Size"], hex(s->size));
    EXPECT_EQ(sections[i]["VirtualAddress"], hex(s->address));
    EXPECT_EQ(sections[i]["NumberOfRelocations"], std::to_string(s->reloc_count));
    EXPECT_EQ(sections[i]["Index"], std::to_string(s->target_index));
  }

  // Symbols: every entry of the normalized table against readobj's records.
  std::vector<zem_symbol_record *> symbols = symbols_of(h.get());
  const xcoff_file_data *data = xcoff_data(h.get());
  auto expected = readobj_blocks(object, "--symbols", "Symbol");
  // Symbols are paired by position, so the counts have to agree before expected[k] is read.
  ASSERT_EQ(expected.size(), symbols.size());
  for (size_t k = 0; k < symbols.size(); ++k) {
    const coff_native_symbol *native = coff_native_of(symbols[k]);
    ASSERT_NE(native, nullptr);
    const xcoff_symbol_entry &e = native->sym;
    auto &want = expected[k];
    SCOPED_TRACE(want["Name"]);
    // The distance from the table's start counts auxiliary entries too, as the tool's index does:
    // after symbol 0 with one auxiliary entry comes symbol 2.
    EXPECT_EQ(want["Index"], std::to_string(native - data->raw_symbols));
    // The library's name for a file entry may carry a directory, so its last path component is
    // compared with the source name the test wrote.
    if (e.n_sclass == C_FILE) {
      EXPECT_EQ(fs::path(symbols[k]->name).filename(), "t.c");
    } else {
      EXPECT_EQ(want["Name"], symbols[k]->name);
    }
    // The tool prints the name and then the number, as in "C_HIDEXT (0x6B)"; the text up to the
    // first space is the name.
    EXPECT_EQ(want["StorageClass"].substr(0, want["StorageClass"].find(' ')), class_name(e.n_sclass));
    EXPECT_EQ(want["NumberOfAuxEntries"], std::to_string(e.n_numaux));
    if (e.n_sclass == C_EXT || e.n_sclass == C_HIDEXT || e.n_sclass == C_WEAKEXT) {
      // The csect entry is the last auxiliary entry, so with n_numaux of 2 it is native[2],
      // whatever the first one holds.
      const xcoff_aux_entry &csect = native[e.n_numaux].aux;
      // What follows the opening bracket is compared: "XMC_PR (0x0)" leaves "0x0)", hence the
      // bracket added to the expected text.
      EXPECT_EQ(want["StorageMappingClass"].substr(want["StorageMappingClass"].find('(') + 1),
                hex(csect.csect.x_smclas) + ")");
      // x_smtyp packs two values: the low three bits are the symbol type and the rest the log2 of
      // the alignment. 0x11 gives type 1 and alignment 2, meaning 4 bytes.
      EXPECT_EQ(want["SymbolType"].substr(want["SymbolType"].find('(') + 1),
                hex(csect.csect.x_smtyp & 7) + ")");
      EXPECT_EQ(want["SymbolAlignmentLog2"], std::to_string(csect.csect.x_smtyp >> 3));
      // The canonical flags of the class.
      const uint32_t f = symbols[k]->flags;
      EXPECT_EQ(e.n_sclass == C_HIDEXT, (f & ZEM_SYM_LOCAL) != 0);
      // An undefined external, with section number 0, must not carry the global flag. The weak
      // flag in the next check does not depend on being defined.
      EXPECT_EQ(e.n_sclass != C_HIDEXT && e.n_scnum != 0, (f & ZEM_SYM_GLOBAL) != 0);
      EXPECT_EQ(e.n_sclass == C_WEAKEXT, (f & ZEM_SYM_WEAK) != 0);
      EXPECT_EQ(e.n_scnum == 0, zem_is_und_section(symbols[k]->section));
    }
  }

  // Relocations, with their targets (the tool lists those of the loaded
  // sections).
  std::vector<std::string> got;
  for (zem_section_record *s = h->first_section; s != nullptr; s = s->next) {
    if (s->flags & ZEM_SEC_DEBUGGING) continue;
    // The size query answers in bytes for an array of pointers, so it is divided to get the number
    // of slots.
    std::vector<zem_reloc_record *> relocs(h->target->section_relocs_size(h.get(), s) /
                                           sizeof(void *));
    const int64_t count = h->target->read_section_relocs(h.get(), s, relocs.data(), symbols.data());
    ASSERT_EQ(count, s->reloc_count) << s->name;
    for (int64_t r = 0; r < count; ++r) {
      const zem_reloc_record *reloc = relocs[r];
      // symbol_slot points at a symbol pointer rather than at the symbol, so one more dereference
      // is needed to reach the target.
      const zem_symbol_record *target = *reloc->symbol_slot;
      const coff_native_symbol *native = coff_native_of(target);
      ASSERT_NE(native, nullptr);
      // A relocation's address is relative to its section while the tool prints the full one:
      // offset 0x12 in a section at 0x40 is compared as 0x52.
      got.push_back(hex(reloc->address + s->address) + " " + readobj_type_name(reloc->howto->type) +
                    " " + target->name + "(" + std::to_string(native - data->raw_symbols) + ")");
    }
  }
  std::vector<std::string> want = readobj_relocs(object);
  // The size field is cut off because the library's side does not build one: "0x3A R_TOC x(37)
  // 0xF" becomes "0x3A R_TOC x(37)".
  for (std::string &line : want) line = line.substr(0, line.rfind(' '));
  // Comparing whole vectors checks the order and number of relocations as well as their text.
  EXPECT_EQ(got, want);
}

}  // namespace

TEST(XcoffObjects, ClangObjectsAgreeWithReadobj) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readobj-19");
  testkit::TempDir dir;
  // The three variants give a plain object, one with functions and data in sections of their own,
  // and one with debug information, which adds sections that the relocation check passes over.
  const std::vector<std::vector<std::string>> variants = {
      {}, {"-ffunction-sections", "-fdata-sections"}, {"-g"}};
  for (const auto &flags : variants) {
    SCOPED_TRACE(flags.empty() ? "plain" : flags[0]);
    // The file has to be called t.c, since that is the name expected of the C_FILE symbol.
    testkit::write_file(dir / "t.c", kSource);
    std::vector<std::string> all{"-O2"};
    all.insert(all.end(), flags.begin(), flags.end());
    expect_agrees_with_readobj(testkit::compile(dir / "t.c", "powerpc-ibm-aix", all));
  }
}
