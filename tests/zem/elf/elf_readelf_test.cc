// Objects made by clang-19 for both PowerPC byte orders are read into
// sections, symbols, relocations and groups that agree with what
// llvm-readelf-19 shows of the same files.
#include <map>
#include <regex>
#include <sstream>

#include "elf_fixtures.h"

namespace {

using elftest::Handle;

// Compiles small sources with clang-19, opens each object through the library and compares the
// result with the text that llvm-readelf-19 prints for the same file. The readelf_* functions turn
// that text into the Readelf* records by matching one line at a time and skipping lines that do
// not match. The parameterized test then walks sections, symbols, relocations and groups in that
// order. The order matters, because relocations are read against the symbol table filled just
// before, and the printed section list is used again to find what each relocation table applies
// to.
struct ReadelfSection {
  unsigned index;
  std::string name, type;
  uint32_t addr, offset, size, entsize, link, info, align;
};

// The section column stays text because it can be a word such as UND, ABS or COM as well as a
// number; ndx_text brings the library's value into the same form.
struct ReadelfSymbol {
  uint32_t value, size;
  std::string type, bind, ndx, name;
};

// The info word is kept whole, and the test takes the symbol index out of it. The addend is signed
// and 64 bits wide because the tool prints a sign and a magnitude.
struct ReadelfReloc {
  uint32_t offset, info;
  int64_t addend;
};

struct ReadelfGroup {
  unsigned index;
  std::string signature;
  std::vector<unsigned> members;
};

// std::stoul throws on text without digits, so callers pass only captures that their pattern has
// limited to hexadecimal digits.
uint32_t hex(const std::string &s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 16)); }

// A failing tool is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The output is returned even then, and the callers' size checks meet whatever was parsed
// from it.
std::string readelf(const std::string &option, const std::string &path) {
  const testkit::CommandResult r = testkit::run({"llvm-readelf-19", option, "-W", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Address, offset, size and entry size are printed in hexadecimal, while link, info and alignment
// are decimal. The name and flags columns may be empty, as in the line of section 0, so their
// groups accept no characters. Group 8, the flags, is matched only to keep the later columns in
// place.
std::vector<ReadelfSection> readelf_sections(const std::string &path) {
  static const std::regex line(
      R"(^\s*\[\s*(\d+)\]\s+(\S*)\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+(\S*)\s+(\d+)\s+(\d+)\s+(\d+)$)");
  std::vector<ReadelfSection> out;
  std::istringstream in(readelf("-S", path));
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    out.push_back({static_cast<unsigned>(std::stoul(m[1])), m[2], m[3], hex(m[4]), hex(m[5]),
                   hex(m[6]), hex(m[7]), static_cast<uint32_t>(std::stoul(m[9])),
                   static_cast<uint32_t>(std::stoul(m[10])),
                   static_cast<uint32_t>(std::stoul(m[11]))});
  }
  return out;
}

// Symbol 0 is kept, so a position in the result equals the symbol's number in the file. Group 6,
// the visibility, is skipped. The name takes the rest of the line and may be empty or contain
// spaces.
std::vector<ReadelfSymbol> readelf_symbols(const std::string &path) {
  static const std::regex line(
      R"(^\s*(\d+):\s+([0-9a-f]{8})\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s?(.*)$)");
  std::vector<ReadelfSymbol> out;
  std::istringstream in(readelf("-s", path));
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line))
      out.push_back({hex(m[2]), static_cast<uint32_t>(std::stoul(m[3])), m[4], m[5], m[7], m[8]});
  }
  return out;
}

std::map<std::string, std::vector<ReadelfReloc>> readelf_relocs(const std::string &path) {
  static const std::regex head(R"(^Relocation section '(.+)' at offset.*$)");
  // The addend is the last hexadecimal number of the line, with a sign before it only when a
  // symbol is named. An ending of "a + 4" gives the groups "+" and "4"; a line without a symbol
  // leaves the sign group empty, and the number counts as positive.
  static const std::regex entry(R"(^([0-9a-f]{8})\s+([0-9a-f]{8})\s+\S+.*?(?:([+-]) )?([0-9a-f]+)$)");
  std::map<std::string, std::vector<ReadelfReloc>> out;
  std::vector<ReadelfReloc> *current = nullptr;
  std::istringstream in(readelf("-r", path));
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, head)) {
      // Inserting into a std::map does not move its other elements, so this pointer stays valid
      // while further tables are added. Entries that follow go to this table until the next
      // heading.
      current = &out[m[1]];
    } else if (current != nullptr && std::regex_match(text, m, entry)) {
      int64_t addend = static_cast<int64_t>(std::stoull(m[4], nullptr, 16));
      if (m[3] == "-") addend = -addend;
      current->push_back({hex(m[1]), hex(m[2]), addend});
    }
  }
  return out;
}

// Member lines carry no group number, so they belong to the last heading seen. A line that looks
// like a member before the first heading is dropped.
std::vector<ReadelfGroup> readelf_groups(const std::string &path) {
  static const std::regex head(R"(^COMDAT group section \[\s*(\d+)\] `.*' \[(.+)\] contains.*$)");
  static const std::regex member(R"(^\s*\[\s*(\d+)\]\s+\S+$)");
  std::vector<ReadelfGroup> out;
  std::istringstream in(readelf("--section-groups", path));
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, head))
      out.push_back({static_cast<unsigned>(std::stoul(m[1])), m[2], {}});
    else if (!out.empty() && std::regex_match(text, m, member))
      out.back().members.push_back(static_cast<unsigned>(std::stoul(m[1])));
  }
  return out;
}

// Types from 7 up give "?", so a symbol of such a type fails the comparison instead of reading
// past the array.
const char *type_name(unsigned type) {
  static const char *kNames[] = {"NOTYPE", "OBJECT", "FUNC", "SECTION", "FILE", "COMMON", "TLS"};
  return type < 7 ? kNames[type] : "?";
}
const char *bind_name(unsigned bind) {
  return bind == 0 ? "LOCAL" : bind == 1 ? "GLOBAL" : bind == 2 ? "WEAK" : "?";
}
// The three reserved indexes are printed as words and the others in decimal, so section 5 becomes
// "5".
std::string ndx_text(uint32_t shndx) {
  if (shndx == ZEM_SHN_UNDEF) return "UND";
  if (shndx == ZEM_SHN_ABS) return "ABS";
  if (shndx == ZEM_SHN_COMMON) return "COM";
  return std::to_string(shndx);
}

// One compilation to compare. The triple also decides which byte order the library must read, and
// the suffix of source_name tells the compiler the language.
struct Input {
  const char *name;
  const char *triple;
  const char *source_name;
  const char *source;
  std::vector<std::string> flags;
};

// The two instances of twice, the inline function and the virtual members of Shape may be emitted
// by several objects, so the compiler puts them in COMDAT groups. The variables add thread-local,
// local, initialized and zero-filled symbols.
const char *kCxxSource = R"(
template <typename T> __attribute__((noinline)) T twice(T x) { return x + x; }
__thread int counter = 3;
static int hidden_local = 5;
int data_array[4] = {1, 2, 3, 4};
int zero_bss;
extern int ext;
inline int inl(int a) { return a * ext; }
struct Shape { virtual ~Shape() {} virtual int area() const { return 1; } };
int use(int a) {
  counter += a;
  Shape s;
  return twice(a) + twice<long>(a) + inl(a) + hidden_local + data_array[a] + s.area();
}
)";

// With -fcommon, common_thing becomes a common symbol without a section of its own; the input
// without that flag gets it as an ordinary definition.
const char *kCSource = R"(
static int table[3] = {1, 2, 3};
int common_thing;
extern int other(int);
int f(int x) { return other(table[x]) + common_thing; }
)";

// The data section refers to a defined global, to its own label with an addend of 4, and to a weak
// symbol that stays undefined.
const char *kAsmSource = R"(
  .section .text.a,"ax",@progbits
  .globl a
a: blr
  .section .data.b,"aw",@progbits
b: .long a, b + 4
  .weak w
  .long w
)";

class ReadelfAgreement : public ::testing::TestWithParam<Input> {};

TEST_P(ReadelfAgreement, SectionsSymbolsRelocationsAndGroups) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  const Input &input = GetParam();
  testkit::TempDir dir;
  testkit::write_file(dir / input.source_name, input.source);
  const std::string path =
      testkit::compile(dir / input.source_name, input.triple, input.flags).string();
  // Both triples begin with "powerpc", so the test looks for the longer "powerpcle" and takes its
  // absence as big-endian.
  const bool big = std::string(input.triple).find("powerpcle") == std::string::npos;
  Handle h = elftest::open_elf(path, elftest::record_for(big));
  ASSERT_NE(h, nullptr) << zem_error_text(zem_current_error());
  zem_elf_file_data *data = zem_elf_data(h.get());

  // Sections.
  const std::vector<ReadelfSection> sections = readelf_sections(path);
  // The loop uses the printed index on section_headers unchecked, so a different count has to stop
  // the test here.
  ASSERT_EQ(sections.size(), data->section_count);
  for (const ReadelfSection &s : sections) {
    SCOPED_TRACE(s.name);
    const zem_elf_section_header *hdr = data->section_headers[s.index];
    const char *name = zem_elf_string_or_empty(h.get(), data->file_header.e_shstrndx, hdr->sh_name);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(s.name, name);
    EXPECT_EQ(s.addr, hdr->sh_addr);
    EXPECT_EQ(s.offset, hdr->sh_offset);
    EXPECT_EQ(s.size, hdr->sh_size);
    EXPECT_EQ(s.entsize, hdr->sh_entsize);
    EXPECT_EQ(s.link, hdr->sh_link);
    EXPECT_EQ(s.info, hdr->sh_info);
    EXPECT_EQ(s.align, hdr->sh_addralign);
    const bool table = s.type == "SYMTAB" || s.type == "STRTAB" || s.type == "RELA" ||
                       s.type == "REL" || s.type == "NULL";
    zem_section_record *made = zem_elf_section_at_index(h.get(), s.index);
    // Symbol, string and relocation tables may have no section record, so the null check comes
    // only after this line.
    if (table) continue;
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->name, name);
    // A group does not count the relocation tables it lists.
    if (s.type != "GROUP") {
      EXPECT_EQ(made->size, s.size);
    }
    EXPECT_EQ(made->file_position, s.offset);
    // Alignments 0 and 1 both mean no constraint and give power 0, since 1 << 0 is 1. An alignment
    // of 4 needs power 2.
    EXPECT_EQ(1u << made->alignment_power, s.align == 0 ? 1 : s.align);
    EXPECT_EQ(zem_elf_section_data(made)->index, static_cast<int>(s.index));
  }

  // Symbols.
  const std::vector<ReadelfSymbol> symbols = readelf_symbols(path);
  ASSERT_FALSE(symbols.empty());
  // The size is in bytes and includes the closing null pointer, so dividing it by the size of a
  // pointer gives the number of slots.
  std::vector<zem_symbol_record *> table(zem_elf_symbol_table_size(h.get()) / sizeof(void *));
  // The library leaves out symbol 0, which the tool prints. With 10 printed symbols it returns 9,
  // table[9] is null, and printed symbol i is found in table[i - 1].
  ASSERT_EQ(zem_elf_read_symbol_table(h.get(), table.data()),
            static_cast<int64_t>(symbols.size() - 1));
  EXPECT_EQ(table[symbols.size() - 1], nullptr);
  for (size_t i = 1; i < symbols.size(); ++i) {
    const ReadelfSymbol &want = symbols[i];
    SCOPED_TRACE(want.name);
    // The cast relies on the common symbol record standing at the start of zem_elf_symbol.
    const auto *got = reinterpret_cast<const zem_elf_symbol *>(table[i - 1]);
    EXPECT_EQ(want.name, got->symbol.name);
    EXPECT_EQ(want.value, got->raw.st_value);
    EXPECT_EQ(want.size, got->raw.st_size);
    EXPECT_EQ(want.type, type_name(zem_elf_st_type(got->raw.st_info)));
    EXPECT_EQ(want.bind, bind_name(zem_elf_st_bind(got->raw.st_info)));
    EXPECT_EQ(want.ndx, ndx_text(got->raw.st_shndx));
    if (want.ndx == "UND") {
      EXPECT_TRUE(zem_is_und_section(got->symbol.section));
    } else if (want.ndx != "ABS" && want.ndx != "COM") {
      EXPECT_EQ(got->symbol.section, zem_elf_section_at_index(h.get(), got->raw.st_shndx));
    }
  }

  // Relocations, through the section each table applies to.
  const auto relocs = readelf_relocs(path);
  for (const auto &[table_name, entries] : relocs) {
    SCOPED_TRACE(table_name);
    const auto it = std::find_if(sections.begin(), sections.end(),
                                 [&](const ReadelfSection &s) { return s.name == table_name; });
    ASSERT_NE(it, sections.end());
    // The info field of a relocation table's header holds the index of the section whose contents
    // it changes.
    zem_section_record *target = zem_elf_section_at_index(h.get(), it->info);
    ASSERT_NE(target, nullptr);
    std::vector<zem_reloc_record *> array(zem_elf_section_relocs_size(h.get(), target) /
                                          sizeof(void *));
    ASSERT_EQ(zem_elf_read_section_relocs(h.get(), target, array.data(), table.data()),
              static_cast<int64_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      const zem_reloc_record *r = array[i];
      EXPECT_EQ(r->address, entries[i].offset);
      // The record keeps the addend as an unsigned word: 0xfffffffc becomes -4 here and then
      // matches the signed value parsed from the text.
      EXPECT_EQ(static_cast<int32_t>(r->addend), entries[i].addend);
      const uint32_t symbol_index = zem_elf_r_sym(entries[i].info);
      // Index 0 means no symbol and is given the absolute section's slot. Other slots point into
      // the caller's table, one place lower than the index, so that table must outlive the
      // relocations.
      if (symbol_index == 0)
        EXPECT_EQ(r->symbol_slot, zem_abs_section.symbol_slot);
      else
        EXPECT_EQ(r->symbol_slot, &table[symbol_index - 1]);
      EXPECT_STREQ(r->howto->name, "UNKNOWN");
    }
  }

  // Groups: every member knows its group section, name and ring.
  const std::vector<ReadelfGroup> groups = readelf_groups(path);
  if (std::string(input.source_name) == "t.cc") {
    EXPECT_GE(groups.size(), 3u);
  }
  for (const ReadelfGroup &g : groups) {
    SCOPED_TRACE(g.signature);
    zem_section_record *group = zem_elf_section_at_index(h.get(), g.index);
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(group->flags & ZEM_SEC_LINK_ONCE);
    EXPECT_TRUE(group->flags & ZEM_SEC_GROUP);
    size_t in_ring = 0;
    for (unsigned member : g.members) {
      zem_section_record *s = zem_elf_section_at_index(h.get(), member);
      if (s == nullptr) continue;  // relocation sections are tables, not sections
      ++in_ring;
      EXPECT_EQ(zem_elf_section_data(s)->group_section, group);
      EXPECT_EQ(std::string(zem_elf_section_data(s)->group.name), g.signature);
      EXPECT_TRUE(zem_elf_in_section_group(h.get(), s));
    }
    size_t ring = 0;
    zem_section_record *first = zem_elf_section_data(group)->next_in_group;
    // The ring should close on its first section. The bound ends the walk if it never does: with
    // two members it stops at a count of 3, which the check below then refuses.
    for (zem_section_record *s = first; s != nullptr && ring <= g.members.size();) {
      ++ring;
      s = zem_elf_section_data(s)->next_in_group;
      if (s == first) break;
    }
    EXPECT_EQ(ring, in_ring);
    // A group's contents are one flag word followed by one word for each member, 4 bytes apiece.
    // Two sections in the ring give 12 bytes.
    EXPECT_EQ(group->size, 4 * (in_ring + 1));
  }
}

// The inputs cover both byte orders, position-independent code, compressed debug sections, common
// symbols and plain assembly. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Clang, ReadelfAgreement,
    ::testing::Values(
        Input{"cxx_big", "powerpc-linux-gnu", "t.cc", kCxxSource,
              {"-O0", "-ffunction-sections", "-fdata-sections", "-g", "-gdwarf-4"}},
        Input{"cxx_little", "powerpcle-linux-gnu", "t.cc", kCxxSource,
              {"-O0", "-ffunction-sections", "-fdata-sections", "-g", "-gdwarf-4", "-fPIC"}},
        Input{"cxx_big_zlib", "powerpc-linux-gnu", "t.cc", kCxxSource,
              {"-O0", "-ffunction-sections", "-g", "-gdwarf-4", "-gz=zlib"}},
        Input{"c_common_big", "powerpc-linux-gnu", "c.c", kCSource, {"-fcommon", "-O1"}},
        Input{"c_eabi", "powerpc-unknown-eabi", "c.c", kCSource, {"-O2", "-g", "-gdwarf-4"}},
        Input{"asm_little", "powerpcle-linux-gnu", "a.s", kAsmSource, {}}),
    [](const ::testing::TestParamInfo<Input> &info) { return std::string(info.param.name); });

}  // namespace
