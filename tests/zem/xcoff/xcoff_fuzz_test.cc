// Corrupt XCOFF objects and AIX archives: hand-made faults give their
// errors, and truncated and mutated files never crash a reader.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "xcoff_build.h"
#include "xcoff_fields.h"
#include "xcoff_fixtures.h"
#include "zem/core/archive.h"

using namespace xcoff_test;

namespace {

// Reads everything a reader offers: sections, symbols, relocations,
// source lines; archive members and each member's contents as an object.
void read_all(const fs::path &path) {
  if (Handle object = open_xcoff(path)) {
    const int64_t bytes = object->target->symbol_table_size(object.get());
    // The size is in bytes of pointers, so a size of 24 with 8-byte pointers gives four slots, one
    // to spare. A zero or negative size still gives one slot, so the pointer passed on is never
    // null.
    std::vector<zem_symbol_record *> symbols(bytes > 0 ? bytes / sizeof(void *) + 1 : 1);
    const int64_t count =
        bytes > 0 ? object->target->read_symbol_table(object.get(), symbols.data()) : -1;
    for (zem_section_record *s = object->first_section; s != nullptr; s = s->next) {
      // Relocations and source lines are resolved through the symbol vector, so nothing in a
      // section is read when the symbol table was empty or failed, which both leave count at -1.
      if (count < 0) break;
      std::vector<zem_reloc_record *> relocs(s->reloc_count + 1);
      object->target->read_section_relocs(object.get(), s, relocs.data(), symbols.data());
      const char *file = nullptr, *function = nullptr;
      uint32_t line = 0;
      object->target->find_source_line(object.get(), symbols.data(), s, 0, &file, &function,
                                       &line, nullptr);
    }
    // The dynamic tables are tried even when the ordinary symbol table failed, so damage to one
    // does not hide the other from the test.
    const int64_t dynamic = object->target->dynamic_symbol_table_size(object.get());
    if (dynamic > 0) {
      std::vector<zem_symbol_record *> loader(dynamic / sizeof(void *));
      if (object->target->read_dynamic_symbol_table(object.get(), loader.data()) >= 0) {
        // A failed or zero size is raised to 8 bytes before the division, so a negative value
        // never becomes a huge vector length.
        std::vector<zem_reloc_record *> relocs(
            std::max<int64_t>(object->target->dynamic_relocs_size(object.get()), 8) / sizeof(void *));
        object->target->read_dynamic_relocs(object.get(), relocs.data(), loader.data());
      }
    }
    // A file taken as an object is not tried as an archive as well.
    return;
  }
  if (Handle archive = open_xcoff(path, ZEM_KIND_ARCHIVE)) {
    for (zem_file *m = zem_archive_next_member(archive.get(), nullptr); m != nullptr;
         m = zem_archive_next_member(archive.get(), m))
      if (zem_identify_format(m, ZEM_KIND_OBJECT)) {
        // The target functions are reached through the member, so it must be identified as an
        // object first. Only its symbols are read, and the result is ignored because a clean
        // refusal is as good as a success here.
        const int64_t bytes = m->target->symbol_table_size(m);
        if (bytes > 0) {
          std::vector<zem_symbol_record *> symbols(bytes / sizeof(void *) + 1);
          m->target->read_symbol_table(m, symbols.data());
        }
      }
  }
}

// Pads with spaces to the fixed width of an archive header field; a text longer than the width
// would be cut.
std::string field(const std::string &text, size_t width) {
  std::string f = text;
  f.resize(width, ' ');
  return f;
}

// A big archive with one member "m.o" and a symbol table whose count and
// names the caller chooses; the member's next-member field is `next`.
std::string big_archive(uint64_t count, const std::string &names, const std::string &next = "0") {
  const std::string data = "abcd";
  // The header fields take 112 bytes, the name with its padding NUL 4, the end mark 2 and the data
  // 4, so the member is 122 bytes long. The name length field says 3 because it leaves out the
  // padding.
  std::string member = field(std::to_string(data.size()), 20) + field(next, 20) + field("0", 20) +
                       field("0", 12) + field("0", 12) + field("0", 12) + field("644", 12) +
                       field("3", 4) + "m.o" + std::string(1, '\0') + "`\n" + data;
  std::string table;
  // The count is written as eight bytes, highest first.
  for (int i = 7; i >= 0; --i) table += char(count >> (8 * i));
  // Each offset is eight bytes holding 128, where the member starts. At most four are written, so
  // a huge count gives a small file whose count is a lie.
  for (uint64_t i = 0; i < std::min<uint64_t>(count, 4); ++i) table += std::string(7, '\0') + char(128);
  table += names;
  // The fixed header is 8 + 6 * 20 = 128 bytes, so the symbol table lands at 128 + 122 = 250.
  // Changing a field width above moves this offset.
  const size_t symbols_at = 128 + member.size();
  std::string symbols = field(std::to_string(table.size()), 20) + field("0", 20) + field("0", 20) +
                        field("0", 12) + field("0", 12) + field("0", 12) + field("0", 12) +
                        field("0", 4) + "`\n" + table;
  std::string fixed = "<bigaf>\n" + field("0", 20) + field(std::to_string(symbols_at), 20) +
                      field("0", 20) + field("128", 20) + field("128", 20) + field("0", 20);
  return fixed + member + symbols;
}

}  // namespace

TEST(XcoffFuzz, MalformedArchivesAreRefused) {
  testkit::TempDir dir;
  struct Case {
    const char *what;
    std::string bytes;
    bool recognised;
  };
  // The strings carry explicit lengths, or they would end at their first NUL. In the last case the
  // count times eight is 2^64 + 8, which wraps to 8 in 64 bits, so a size check made after the
  // multiplication would pass.
  const Case cases[] = {
      {"two names", big_archive(2, std::string("a\0b\0", 4)), true},
      {"three symbols, two names", big_archive(3, std::string("a\0b\0", 4)), false},
      {"64-bit count that wraps", big_archive(0x2000000000000001ull, std::string("a\0", 2)),
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testkit::write_file(dir / "a.a", c.bytes);
    zem_set_error(ZEM_ERR_NONE);
    Handle archive = open_xcoff(dir / "a.a", ZEM_KIND_ARCHIVE);
    EXPECT_EQ(archive != nullptr, c.recognised);
  }

  // A member chain that points back at its own member ends the walk.
  testkit::write_file(dir / "loop.a", big_archive(1, std::string("a\0", 2), "128"));
  Handle archive = open_xcoff(dir / "loop.a", ZEM_KIND_ARCHIVE);
  ASSERT_NE(archive, nullptr);
  int members = 0;
  for (zem_file *m = zem_archive_next_member(archive.get(), nullptr); m != nullptr;
       m = zem_archive_next_member(archive.get(), m))
    ++members;
  // The end of a walk and a failure both give a null member, so the error code is what shows that
  // the loop was detected.
  EXPECT_LT(members, 100);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_MALFORMED_ARCHIVE);
}

// There are no expectations on what a damaged file yields: the test passes if every read_all
// returns. Blind damage comes first, on an object, an archive and a shared object, then damage
// aimed at known fields of the object.
TEST(XcoffFuzz, MutatedObjectsAndArchivesNeverCrash) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-ar-19");
  testkit::TempDir dir;
  const fs::path object = compile_aix(dir, "t", {"-g"});
  testkit::CommandResult r = testkit::run(
      {"llvm-ar-19", "rc", "--format=bigarchive", (dir / "lib.a").string(), object.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Damaged files would flood the output with messages. Despite its name, `quiet` holds the
  // previous handler, which is put back at the end.
  zem_error_handler quiet = zem_install_error_handler([](const char *, va_list) {});
  testkit::write_file(dir / "shr.o", xcoff_build::shared_object());
  // The fixed seed gives the same sequence on every run, so a failing mutant can be made again
  // from the same input files.
  std::mt19937 random(21);
  for (const fs::path &seed : {object, dir / "lib.a", dir / "shr.o"}) {
    const std::string original = testkit::read_file(seed);
    const fs::path target = dir / "mutant";
    // The first cut leaves an empty file. A step of 37 is one more than two 18-byte symbol
    // entries, so successive cuts move through the inside of an entry instead of hitting the same
    // place in each.
    for (size_t cut = 0; cut < original.size(); cut += 37) {
      testkit::write_file(target, original.substr(0, cut));
      read_all(target);
    }
    for (int round = 0; round < 400; ++round) {
      std::string bytes = original;
      const int flips = 1 + static_cast<int>(random() % 8);
      for (int i = 0; i < flips; ++i) {
        const size_t at = random() % bytes.size();
        // About a third of the changes force 0xff, which tends to make counts and offsets huge or
        // negative; the others take the low byte of a new random number.
        bytes[at] = static_cast<char>(random() % 3 == 0 ? 0xff : random());
      }
      testkit::write_file(target, bytes);
      read_all(target);
    }
  }
  // The object damaged by meaning: section numbers and auxiliary counts of
  // symbols, section sizes, positions and relocation counts, the CPU id.
  const std::string original = testkit::read_file(object);
  // The layout comes from the undamaged bytes and is used for every round, so fields are still
  // found after earlier damage has spoiled the headers that lead to them.
  const xcoff_fields::Layout layout = xcoff_fields::layout_of(original);
  for (int round = 0; round < 300; ++round) {
    std::string bytes = original;
    // One to three damages pile up on the same copy, so faults can also meet in combination.
    for (int k = 1 + static_cast<int>(random() % 3); k > 0; --k)
      xcoff_fields::damage_field(bytes, 0, layout, random);
    testkit::write_file(dir / "mutant", bytes);
    read_all(dir / "mutant");
  }
  zem_install_error_handler(quiet);
}
