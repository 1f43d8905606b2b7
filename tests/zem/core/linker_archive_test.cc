// The archive pass of the generic linker. The members are files of a tiny
// test format whose contents list their symbols, one a line:
//   D name        defined in .text      U name   undefined
//   W name        weak undefined        C name N common of size N
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/archive.h"
#include "zem/core/format.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/member.h"
#include "zem/core/zemio.h"
#include "zem_fixtures.h"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Feeds small text listings to the generic linker through a test target and checks which archive
// members get loaded and what each name becomes in the link hash table. Each test writes its files
// with `open`, which runs the listing recogniser, then passes them to `add`, which enters their
// symbols in `params.hash`. The object has to be added before the library, because members are
// chosen for names that are already undefined. The recogniser leaves a SymbolList in the handle's
// `format_data`, and the two symbol table slots read it back from there. Names reported by the
// archive callback collect in the global `pulled`, which SetUp empties.
struct SymbolList {
  zem_symbol_record **symbols;
  uint32_t count;
};

// Accepts whatever can be read in full, even an empty listing, and returns nullptr only when the
// seek or the read falls short. Symbols, names and the list come from the handle's pool, so they
// live as long as the handle.
const zem_target_record *identify_listing(zem_file *h) {
  // A member inside an archive takes its length from its parsed header; a file opened by itself
  // uses the file's size.
  const uint64_t size = h->member_header != nullptr ? h->member_header->parsed_size
                                                     : static_cast<uint64_t>(zem_file_size(h));
  std::string text(size, '\0');
  if (zem_set_position(h, 0, 0) != 0 ||
      zem_read_bytes(text.data(), static_cast<int64_t>(size), h) != static_cast<int64_t>(size))
    return nullptr;
  zem_section_record *code = zem_add_section_with_flags(h, ".text", ZEM_SEC_ALLOC | ZEM_SEC_CODE);
  std::istringstream lines(text);
  std::vector<zem_symbol_record *> symbols;
  std::string kind, name;
  // Reads two words at a time, so a third word has to be consumed within the same round. "C cvar
  // 16" gives kind C, name cvar and then 16; left unread, the 16 would be taken for the next kind.
  while (lines >> kind >> name) {
    auto *s = static_cast<zem_symbol_record *>(zem_pool_zalloc(h, sizeof(zem_symbol_record)));
    // `name` is overwritten by the next round and gone on return, so the symbol needs its own copy
    // with the terminating NUL.
    char *stored = static_cast<char *>(zem_pool_alloc(h, name.size() + 1));
    memcpy(stored, name.c_str(), name.size() + 1);
    *s = {h, stored, 0, ZEM_SYM_GLOBAL, code, nullptr};
    // Each record starts as a global at offset 0 of .text, which is already right for D. The tests
    // below change the section, and U and W also drop the global flag.
    if (kind == "U") s->section = &zem_und_section, s->flags = 0;
    if (kind == "W") s->section = &zem_und_section, s->flags = ZEM_SYM_WEAK;
    // A common symbol carries its size in `value`, having no place in a section yet.
    if (kind == "C") s->section = &zem_com_section, lines >> s->value;
    symbols.push_back(s);
  }
  auto *list = static_cast<SymbolList *>(zem_pool_zalloc(h, sizeof(SymbolList)));
  // The extra zeroed slot is the null terminator that listing_read_symbols copies along with the
  // symbols.
  list->symbols = static_cast<zem_symbol_record **>(
      zem_pool_zalloc_array(h, symbols.size() + 1, sizeof(zem_symbol_record *)));
  std::copy(symbols.begin(), symbols.end(), list->symbols);
  list->count = static_cast<uint32_t>(symbols.size());
  h->format_data = list;
  return h->target;
}

// Bytes for the pointers plus the terminator: two symbols need three pointers.
int64_t listing_symbol_table_size(zem_file *h) {
  return (static_cast<SymbolList *>(h->format_data)->count + 1) * sizeof(zem_symbol_record *);
}

// `out` must have room for listing_symbol_table_size bytes. The terminator is copied but not
// counted in the result.
int64_t listing_read_symbols(zem_file *h, zem_symbol_record **out) {
  const auto *list = static_cast<SymbolList *>(h->format_data);
  std::copy(list->symbols, list->symbols + list->count + 1, out);
  return list->count;
}

// The wrappers fill in archive reading and the generic linker first, and then the three slots that
// understand listings are replaced. Assigning them earlier would let a wrapper overwrite them.
constexpr zem_target_record listing_record() {
  zem_target_record r = zem_with_generic_linker(zem_with_archive_reading(zem_generic_target_record(
      "binary", ZEM_FLAVOUR_UNKNOWN, ZEM_ENDIAN_BIG, ZEM_ENDIAN_BIG, 0, 0, '/', 15, 0)));
  r.identify_object = identify_listing;
  r.symbol_table_size = listing_symbol_table_size;
  r.read_symbol_table = listing_read_symbols;
  return r;
}
constinit const zem_target_record kListing = listing_record();

std::vector<std::string> pulled;
// Entries go by position. The lambdas capture nothing, as they must to convert to plain function
// pointers, and so the first one reports through a global.
const zem_link_report_ops kReport = {
    [](zem_link_params *, zem_file *, const char *name, zem_file **) {
      pulled.emplace_back(name);
      return true;
    },
    [](zem_link_params *, zem_link_hash_entry *, zem_file *, zem_section_record *, uint32_t) {
      return true;
    },
    [](zem_link_params *, zem_link_hash_entry *, zem_file *, int, uint32_t) { return true; },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Also cuts: text longer than `width` loses its end, so member names with their slash must fit in
// 16 characters.
std::string pad(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}
// Most significant byte first, as the archive map stores its numbers on any host.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The header is 16+12+6+6+8+10+2 = 60 bytes. Its size field gives the contents without padding,
// while the member is padded to an even length: "D unused\n" records 9 and takes 60+9+1 = 70
// bytes.
std::string ar_member(const std::string &name, const std::string &contents) {
  std::string m = pad(name, 16) + pad("0", 12) + pad("0", 6) + pad("0", 6) + pad("644", 8) +
                  pad(std::to_string(contents.size()), 10) + "`\n" + contents;
  if (m.size() % 2) m += '\n';
  return m;
}

// An archive of listing members with a System V map of the names each one
// defines (or makes common).
std::string make_archive(const std::vector<std::pair<std::string, std::string>> &members) {
  // Holds member numbers because file positions depend on the size of the map, which is known only
  // once all names are collected.
  std::vector<std::pair<std::string, size_t>> index;  // name, member number
  for (size_t i = 0; i < members.size(); ++i) {
    std::istringstream lines(members[i].second);
    std::string kind, name, size;
    while (lines >> kind >> name) {
      if (kind == "C") lines >> size;
      if (kind == "D" || kind == "C") index.emplace_back(name, i);
    }
  }
  std::string names;
  for (const auto &[name, i] : index) names += name + '\0';
  // The map is a count, one offset for each entry and the NUL-terminated names. In the first test
  // the names take 25 bytes, so the map has 4+16+25 = 45.
  const size_t map_size = 4 + 4 * index.size() + names.size();
  // Magic, map header, map and its padding byte come before the first member: 8+60+45+1 = 114 in
  // the first test. A slip here would make every offset in the map miss its header.
  size_t position = 8 + 60 + map_size + (map_size % 2);
  std::vector<size_t> positions;
  std::string body;
  for (const auto &[name, contents] : members) {
    positions.push_back(position);
    const std::string m = ar_member(name + "/", contents);
    position += m.size();
    body += m;
  }
  std::string map = be32(static_cast<uint32_t>(index.size()));
  // Offsets follow the same order as the names, and a member that defines several names has its
  // offset repeated.
  for (const auto &[name, i] : index) map += be32(static_cast<uint32_t>(positions[i]));
  map += names;
  return "!<arch>\n" + ar_member("/", map) + body;
}

struct Closer {
  void operator()(zem_file *h) const { zem_close_handle(h); }
};

class ArchivePass : public ::testing::Test {
 protected:
  // The output comes first because the hash table is created from it.
  void SetUp() override {
    pulled.clear();
    output.reset(zemtest::memory_output(&kListing));
    params.output = output.get();
    params.callbacks = &kReport;
    params.undecided_3 = -1;
    params.hash = kListing.new_link_hash_table(output.get());
  }
  // Releasing the table needs the output handle, which is still alive here and is destroyed with
  // the fixture's members.
  void TearDown() override {
    files.clear();
    params.hash->release(output.get());
  }

  // The file is opened as "binary" and the target swapped before recognition, so that
  // identify_listing does the work. `files` owns the handle; callers only borrow it.
  zem_file *open(const std::string &name, const std::string &bytes, unsigned kind) {
    testkit::write_file(dir / name, bytes);
    zem_file *h = zem_open_read((dir / name).c_str(), "binary");
    h->target = &kListing;
    EXPECT_TRUE(zem_identify_format(h, kind)) << zem_error_text(zem_current_error());
    files.emplace_back(h);
    return h;
  }
  bool add(zem_file *h) { return h->target->add_file_symbols(h, &params); }
  // Looks up without creating, so a name that no loaded file mentioned gives nullptr.
  zem_link_hash_entry *find(const char *name) {
    return zem_link_hash_lookup(params.hash, name, false, false, false);
  }

  // Declared first and so destroyed last, after the handles on the files inside it.
  TempDir dir;
  std::unique_ptr<zem_file, zemtest::HandleCloser> output;
  std::vector<std::unique_ptr<zem_file, Closer>> files;
  zem_link_params params{};
};

// foo pulls m1, whose own reference to bar then pulls m2. A weak reference pulls nothing, so
// weak_only stays undefined, and m4 is never loaded, so its name never reaches the table.
TEST_F(ArchivePass, PullsMembersUntilNothingNewIsUndefined) {
  zem_file *main = open("main.o", "U foo\nW weak_only\n", ZEM_KIND_OBJECT);
  ASSERT_TRUE(add(main));
  zem_file *lib = open("lib.a",
                       make_archive({{"m1", "D foo\nU bar\n"},
                                     {"m2", "D bar\n"},
                                     {"m3", "D weak_only\n"},
                                     {"m4", "D unused\n"}}),
                       ZEM_KIND_ARCHIVE);
  ASSERT_TRUE(lib->has_archive_map);
  ASSERT_TRUE(add(lib));
  EXPECT_EQ(pulled, (std::vector<std::string>{"foo", "bar"}));
  EXPECT_EQ(find("foo")->type, ZEM_LINK_DEFINED);
  EXPECT_EQ(find("bar")->type, ZEM_LINK_DEFINED);
  EXPECT_EQ(find("weak_only")->type, ZEM_LINK_UNDEFWEAK);
  EXPECT_EQ(find("unused"), nullptr);
}

TEST_F(ArchivePass, CommonMembersAreNotPulledForReferences) {
  zem_file *main = open("main.o", "U cvar\n", ZEM_KIND_OBJECT);
  ASSERT_TRUE(add(main));
  // A name made undefined by the linker itself (-u) has no owner.
  zem_link_hash_entry *forced = zem_link_hash_lookup(params.hash, "forced", true, true, false);
  // No file's symbols do this here, so the test both sets the type and puts the entry on the
  // undefined list.
  forced->type = ZEM_LINK_UNDEFINED;
  zem_link_append_undefined(params.hash, forced);

  zem_file *lib = open("lib.a", make_archive({{"c1", "C cvar 16\n"}, {"c2", "C forced 8\n"}}),
                       ZEM_KIND_ARCHIVE);
  ASSERT_TRUE(add(lib));
  EXPECT_EQ(pulled, std::vector<std::string>{"forced"});
  zem_link_hash_entry *cvar = find("cvar");
  ASSERT_EQ(cvar->type, ZEM_LINK_COMMON);
  // The reference itself becomes a common of c1's size, 16 bytes aligned to 2^4, in a section of
  // main.o, and c1 stays out of the link.
  EXPECT_EQ(cvar->common_size, 16u);
  EXPECT_EQ(cvar->common_info->alignment_power, 4u);
  EXPECT_EQ(cvar->common_info->section->owner, main);
  EXPECT_STREQ(cvar->common_info->section->name, "COMMON");
  EXPECT_EQ(find("forced")->type, ZEM_LINK_COMMON);
}

// An archive holding just the magic has nothing to search and succeeds; one with a member but no
// map is refused.
TEST_F(ArchivePass, ArchivesWithoutIndex) {
  EXPECT_TRUE(add(open("empty.a", "!<arch>\n", ZEM_KIND_ARCHIVE)));
  zem_file *plain = open("plain.a", "!<arch>\n" + ar_member("m/", "D x\n"), ZEM_KIND_ARCHIVE);
  EXPECT_FALSE(add(plain));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_ARMAP);
}

// Not a timed test: run with --gtest_also_run_disabled_tests to see how the
// symbol adding and the archive pass scale (100,000 index entries).
TEST_F(ArchivePass, DISABLED_BenchmarkHundredThousandSymbols) {
  using Clock = std::chrono::steady_clock;
  constexpr int kMembers = 20000, kPerMember = 5;
  std::string references;
  std::vector<std::pair<std::string, std::string>> members;
  for (int m = 0; m < kMembers; ++m) {
    std::string listing;
    for (int k = 0; k < kPerMember; ++k) {
      const std::string name = "sym_" + std::to_string(m) + "_" + std::to_string(k);
      listing += "D " + name + "\n";
      // Only the first of a member's five names is referenced, so each member is pulled exactly
      // once and `pulled` ends with 20,000 names.
      if (k == 0) references += "U " + name + "\n";
    }
    members.emplace_back("m" + std::to_string(m), listing);
  }
  const auto t0 = Clock::now();
  zem_file *main = open("main.o", references, ZEM_KIND_OBJECT);
  zem_file *lib = open("lib.a", make_archive(members), ZEM_KIND_ARCHIVE);
  const auto t1 = Clock::now();
  ASSERT_TRUE(add(main));
  const auto t2 = Clock::now();
  ASSERT_TRUE(add(lib));
  const auto t3 = Clock::now();
  EXPECT_EQ(pulled.size(), static_cast<size_t>(kMembers));
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  printf("open and map: %.1f ms\nadd %d references: %.1f ms\narchive pass over %d entries: %.1f ms\n",
         ms(t1 - t0), kMembers, ms(t2 - t1), kMembers * kPerMember, ms(t3 - t2));
}

}  // namespace
