// Reading a clang-19 object and writing it back out gives the same sections
// and symbols, in both byte orders.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_write_fixtures.h"
#include "testkit.h"
#include "zem/core/compress.h"
#include "zem/core/format.h"
#include "zem/targets/target_list.h"

using namespace elfwrite_test;

namespace {

// Small as it is, the source yields initialized and zeroed data, a constant and functions with and
// without external linkage.
constexpr const char *kSource = R"(
int counter = 7;
int zeroed;
const char greeting[] = "hello";
int answer(void) { return 42; }
static int helper(int x) { return x * 3; }
int twice(int x) { return helper(x) + helper(x); }
)";

// These tables are built anew by the writer, so their sizes and contents may differ from the input
// without anything being lost.
bool is_table(const std::string &name) {
  return name == ".symtab" || name == ".strtab" || name == ".shstrtab";
}

// Section lines of `llvm-readelf -S -W` keyed by name: type, address, size,
// entry size, flags and alignment (offsets and links depend on the layout);
// `names` receives the section names by index.
std::map<std::string, std::string> sections_of(const testkit::fs::path &file,
                                               std::vector<std::string> *names) {
  // Only the sections and their properties are compared between two files, so every column that
  // depends on the layout has to be left out of the result.
  testkit::CommandResult r = testkit::run({"llvm-readelf-19", "-S", "-W", file.string()});
  EXPECT_EQ(r.err, "");
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find("["), close = line.find("] ");
    // Rows start with an index in brackets. The N test drops the column heading, which reads [Nr].
    if (open == std::string::npos || close == std::string::npos || line[open + 1] == 'N') continue;
    std::istringstream fields(line.substr(close + 2));
    std::string name, type, address, offset, size, es, rest;
    fields >> name >> type >> address >> offset >> size >> es;
    if (type.empty()) {  // the null section has no name
      names->push_back("");
      continue;
    }
    // The name is stored before the tables are skipped, since symbols_of looks names up by section
    // index and a gap would shift every later one.
    names->push_back(name);
    std::getline(fields, rest);
    if (is_table(name)) continue;
    std::istringstream tail(rest);
    std::vector<std::string> words;
    for (std::string w; tail >> w;) words.push_back(w);
    // Flags may be empty: the last three words are link, info and alignment.
    const std::string flags = words.size() == 4 ? words[0] : "";
    out[name] = type + " " + address + " " + size + " " + es + " " + flags + " " + words.back();
  }
  return out;
}

// Symbols other than section symbols, as "value size type bind vis section name".
std::multiset<std::string> symbols_of(const testkit::fs::path &file,
                                      const std::vector<std::string> &names) {
  testkit::CommandResult r = testkit::run({"llvm-readelf-19", "-s", "-W", file.string()});
  std::multiset<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // Lines with fewer than seven fields, such as blank ones, are not symbols. The name is read
    // separately because it may be missing.
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx)) continue;
    // Section symbols are left out because the writer makes its own, so their number and order
    // need not match the input.
    if (num.back() != ':' || type == "SECTION" || num == "0:") continue;
    fields >> name;
    // The index is replaced by the section's name, so a renumbered section still compares equal.
    // UND and ABS do not start with a digit and stay as they are.
    if (!ndx.empty() && std::isdigit(static_cast<unsigned char>(ndx[0])) &&
        std::stoul(ndx) < names.size())
      ndx = names[std::stoul(ndx)];
    // A multiset keeps symbols whose text is the same apart, so losing one of two would be
    // noticed.
    out.insert(value + " " + size + " " + type + " " + bind + " " + vis + " " + ndx + " " + name);
  }
  return out;
}

// Contents of every section but the symbol and string tables, by name.
std::map<std::string, std::string> contents_of(const testkit::fs::path &file) {
  testkit::CommandResult r = testkit::run({"llvm-objdump-19", "-s", file.string()});
  std::map<std::string, std::string> out;
  std::string current;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string head = "Contents of section ";
    if (line.rfind(head, 0) == 0) {
      // What follows the fixed heading is the section name and a colon, and the extra 1 takes off
      // that colon.
      current = line.substr(head.size(), line.size() - head.size() - 1);
      continue;
    }
    if (!current.empty() && !is_table(current)) out[current] += line + "\n";
  }
  return out;
}

// Copies every section and symbol of `in` into `out` as they are.
void copy_object(zem_file *in, zem_file *out) {
  // All output sections are made first, because the symbols refer to input sections that must know
  // their output section, and the last loop writes through the same link. An ASSERT that fails in
  // here leaves only this function, and the calling test goes on.
  for (zem_section_record *s = in->first_section; s != nullptr; s = s->next) {
    zem_section_record *o = zem_add_section_with_flags(out, s->name, s->flags);
    ASSERT_NE(o, nullptr) << s->name;
    o->size = s->size;
    o->alignment_power = s->alignment_power;
    o->address = s->address;
    o->load_address = s->load_address;
    o->entry_size = s->entry_size;
    // Type and flags that exist only in ELF are not covered by the generic fields above and need a
    // call of their own.
    ASSERT_TRUE(zem_elf_copy_section_private_data(in, s, out, o));
    // Each input section becomes a whole output section, so its offset in there is 0.
    s->output_section = o;
    s->output_offset = 0;
  }
  // The size is in bytes and covers the pointer array with its closing null, so a valid result is
  // above 0 even for few symbols.
  const int64_t bytes = in->target->symbol_table_size(in);
  ASSERT_GT(bytes, 0);
  auto **symbols = static_cast<zem_symbol_record **>(malloc(bytes));
  const int64_t count = in->target->read_symbol_table(in, symbols);
  ASSERT_GT(count, 0);
  // The array is taken from the output's pool and lives as long as that handle, while the malloc
  // buffer is only scratch space. Only pointers are copied, so the symbol records stay with the
  // input, which must remain open until the output is written.
  auto **copy = static_cast<zem_symbol_record **>(zem_pool_alloc_array(out, count + 1, sizeof(void *)));
  // The loop runs up to and including count so that the closing null is copied: with 3 symbols, 4
  // pointers.
  for (int64_t i = 0; i <= count; ++i) copy[i] = symbols[i];
  free(symbols);
  ASSERT_TRUE(zem_install_symbol_table(out, copy, static_cast<uint32_t>(count)));
  for (zem_section_record *s = in->first_section; s != nullptr; s = s->next) {
    // Sections like .bss have a size but no bytes to read, and empty ones have nothing to write.
    if (!(s->flags & ZEM_SEC_HAS_CONTENTS) || s->size == 0) continue;
    // With a null pointer passed in, the reader supplies the buffer and the caller has to free it.
    uint8_t *buffer = nullptr;
    ASSERT_TRUE(zem_get_full_section_contents(in, s, &buffer)) << s->name;
    ASSERT_TRUE(zem_write_section_contents(out, s->output_section, buffer, 0, s->size));
    free(buffer);
  }
}

}  // namespace

TEST(ElfWriteRoundTrip, ClangObjectKeepsItsSectionsAndSymbols) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "t.c", kSource);
  for (const char *triple : {"powerpc-linux-gnu", "powerpcle-linux-gnu"}) {
    SCOPED_TRACE(triple);
    const bool big = std::string(triple) == "powerpc-linux-gnu";
    // One section per function and per variable gives the writer more headers to get right. The
    // last two options keep out the address-significance table and the unwind tables.
    testkit::fs::path object =
        testkit::compile(dir / "t.c", triple, {"-O1", "-ffunction-sections", "-fdata-sections",
                                               "-fno-addrsig", "-fno-asynchronous-unwind-tables"});
    TestElfFormat format(big ? zem_elf32_big_target : zem_elf32_little_target);
    Handle in(zem_open_read(object.c_str(), nullptr));
    ASSERT_NE(in, nullptr);
    // The target record of the test replaces the default one, and this must happen before the
    // format is identified, since that step reads through the chosen target.
    in->target = &format.record;
    in->target_defaulted = 0;
    ASSERT_TRUE(zem_identify_format(in.get(), ZEM_KIND_OBJECT)) << zem_error_text(zem_current_error());
    Handle out = elf_handle(format);
    copy_object(in.get(), out.get());
    ASSERT_TRUE(zem_elf_write_object(out.get()));
    auto *mem = static_cast<zem_memory_buffer *>(out->stream);
    const testkit::fs::path copy = dir / (std::string(triple) + ".o");
    testkit::write_file(copy, std::string(reinterpret_cast<char *>(mem->data), mem->size));

    std::vector<std::string> copy_names, object_names;
    const auto object_sections = sections_of(object, &object_names);
    // Without a name known to be there, two empty maps would compare equal and the test would pass
    // on nothing. The symbol and contents checks below are guarded the same way.
    ASSERT_TRUE(object_sections.count(".text.answer"));
    EXPECT_EQ(sections_of(copy, &copy_names), object_sections);
    const auto object_symbols = symbols_of(object, object_names);
    ASSERT_EQ(object_symbols.count("00000000 8 FUNC GLOBAL DEFAULT .text.answer answer"), 1u);
    EXPECT_EQ(symbols_of(copy, copy_names), object_symbols);
    const auto object_contents = contents_of(object);
    ASSERT_TRUE(object_contents.count(".data.counter"));
    EXPECT_EQ(contents_of(copy), object_contents);
  }
}

TEST(ElfWriteRoundTrip, RawBinaryBecomesARelocatableObject) {
  REQUIRE_TOOL("llvm-readelf-19");
  testkit::TempDir dir;
  // Thirteen bytes, which is the 0d expected below as the size of .data and as the value of the
  // _end and _size symbols.
  testkit::write_file(dir / "a.bin", "hello, world\n");
  Handle in(zem_open_read((dir / "a.bin").c_str(), "binary"));
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(zem_identify_format(in.get(), ZEM_KIND_OBJECT));
  TestElfFormat format;
  Handle out = elf_handle(format);
  copy_object(in.get(), out.get());
  ASSERT_TRUE(zem_elf_write_object(out.get()));
  auto *mem = static_cast<zem_memory_buffer *>(out->stream);
  testkit::write_file(dir / "a.o", std::string(reinterpret_cast<char *>(mem->data), mem->size));

  testkit::CommandResult r = testkit::run({"llvm-readelf-19", "-a", "-W", (dir / "a.o").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> names;
  const auto sections = sections_of(dir / "a.o", &names);
  ASSERT_TRUE(sections.count(".data"));
  // The columns are type, address, size, entry size, flags and alignment, in the order sections_of
  // joins them.
  EXPECT_EQ(sections.at(".data"), "PROGBITS 00000000 00000d 00 WA 1");
  const auto symbols = symbols_of(dir / "a.o", names);
  // The three symbols of the binary reader: start and end in .data, size absolute.
  const std::pair<const char *, const char *> expected[] = {
      {"_start", "00000000 0 NOTYPE GLOBAL DEFAULT .data _binary_"},
      {"_end", "0000000d 0 NOTYPE GLOBAL DEFAULT .data _binary_"},
      {"_size", "0000000d 0 NOTYPE GLOBAL DEFAULT ABS _binary_"},
  };
  int found = 0;
  for (const std::string &s : symbols) {
    // Only the start and the ending of each name are compared, so the part between them is left
    // open.
    for (const auto &[suffix, head] : expected) {
      // The length is checked first, because the subtraction would wrap around for a text shorter
      // than the suffix.
      if (s.size() < strlen(suffix) || s.compare(s.size() - strlen(suffix), std::string::npos, suffix) != 0)
        continue;
      ++found;
      EXPECT_EQ(s.substr(0, strlen(head)), head);
    }
  }
  // A missing symbol would fail no check inside the loop, so the matches are counted.
  EXPECT_EQ(found, 3);
}
