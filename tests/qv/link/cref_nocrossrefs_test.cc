// NOCROSSREFS and the warning callback's relocation search, over inputs
// whose symbols and relocations the test supplies through a format record
// of its own.
#include <map>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "qv/script/qvlang_builders.h"
#include "zem/targets/target_list.h"

namespace {

using drivertest::count_of;
using drivertest::stderr_of;

// The relocations of every section, as the test format reads them.
std::map<const zem_section_record *, std::vector<zem_reloc_record *>> relocations_of;

// Room for a pointer to each relocation plus the null that read_relocs writes after them: three
// relocations need four pointers. A section the test gave no relocations gets an empty list from
// operator[], so its size is one pointer, not zero.
int64_t relocs_size(zem_file *, zem_section_record *section) {
  return static_cast<int64_t>((relocations_of[section].size() + 1) * sizeof(zem_reloc_record *));
}

// The caller's array must hold at least relocs_size bytes, since the loop and the closing null
// fill exactly that much. The count returned leaves the null out. The pointers are those that
// reloc() stored, so the records are shared with the map and not copied.
int64_t read_relocs(zem_file *, zem_section_record *section, zem_reloc_record **out,
                    zem_symbol_record **) {
  const std::vector<zem_reloc_record *> &list = relocations_of[section];
  for (size_t i = 0; i < list.size(); ++i) out[i] = list[i];
  out[list.size()] = nullptr;
  return static_cast<int64_t>(list.size());
}

// A copy of the raw binary format in which just the two relocation readers differ. Everything else
// about an input stays as binary_input made it, and the tests need no object format that can
// express relocations.
const zem_target_record kRelocatingTarget = [] {
  zem_target_record r = zem_binary_target;
  r.section_relocs_size = relocs_size;
  r.read_section_relocs = read_relocs;
  return r;
}();

class NocrossrefsTest : public drivertest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The map is global and keyed by section address. Without this, a section created at an
    // address used in an earlier test would start with that test's relocations.
    relocations_of.clear();
    make_output();
  }

  // An input with the given sections, each mapped to the output section of
  // the same name.
  zem_file *input(const std::string &name, const std::vector<const char *> &sections) {
    zem_file *file = binary_input(name);
    file->target = &kRelocatingTarget;
    // Replaces the file's own symbol array with an empty one of 16 slots. symbol() appends without
    // checking the bound, so a test may add at most 16 symbols to one input.
    file->symbols = static_cast<zem_symbol_record **>(zem_pool_zalloc(file, 16 * sizeof(void *)));
    file->symbol_count = 0;
    for (const char *s : sections) {
      zem_section_record *section = zem_make_section_or_existing(file, s);
      // Inputs that name the same section share one output section: .text of a.bin and .text of
      // b.bin both lead to the output's .text, which is how a reference from b.bin can break a
      // rule about sections of a.bin.
      section->output_section = output_section(s);
    }
    return file;
  }

  zem_section_record *output_section(const char *name) {
    zem_section_record *s = zem_make_section_or_existing(qv_link_params.output, name);
    return s;
  }

  // Appends a symbol to the file's array. A null section makes it an undefined reference; a named
  // one must be among those given to input() for this file. The name is kept as a pointer, so it
  // has to outlive the file, which the string literals passed here do.
  zem_symbol_record *symbol(zem_file *file, const char *name, const char *section, uint32_t flags) {
    auto *sym = static_cast<zem_symbol_record *>(zem_pool_zalloc(file, sizeof(zem_symbol_record)));
    sym->owner = file;
    sym->name = name;
    sym->flags = flags;
    sym->section = section ? zem_find_section(file, section) : &zem_und_section;
    file->symbols[file->symbol_count++] = sym;
    return sym;
  }

  // A relocation reaches its symbol through a pointer to a pointer, so each one gets a slot of its
  // own from the file's pool; the address of a local variable would dangle after the return. The
  // address is the offset printed in messages: 0x4 in .text shows as (.text+0x4).
  void reloc(zem_file *file, const char *section, uint32_t address, zem_symbol_record *target) {
    auto *r = static_cast<zem_reloc_record *>(zem_pool_zalloc(file, sizeof(zem_reloc_record)));
    auto **slot = static_cast<zem_symbol_record **>(zem_pool_zalloc(file, sizeof(void *)));
    *slot = target;
    r->symbol_slot = slot;
    r->address = address;
    relocations_of[zem_find_section(file, section)].push_back(r);
  }

  // A global definition as the link hash table and the cross-reference
  // table see it.
  void define_global(zem_file *file, zem_symbol_record *sym) {
    // The cross-reference table is then given the string held by this entry, not sym->name, so
    // both tables refer to the symbol by the same string.
    zem_link_hash_entry *h =
        zem_link_hash_lookup(qv_link_params.hash, sym->name, true, true, false);
    h->type = ZEM_LINK_DEFINED;
    h->def_section = sym->section;
    h->def_value = 0;
    cref_add_reference(h->root.string, file, sym->section, 0);
  }

  void add_to_link(zem_file *file) {
    // The file is already open, so it is attached to the statement by hand before the statement
    // joins the link. The checks find relocations by way of the linked files, so a test calls this
    // for every input it wants seen.
    auto *node = lang_new_input_statement(file->file_name, LANG_FILE_PLAIN, nullptr, false);
    node->file = file;
    lang_add_to_link(node);
  }
};

TEST_F(NocrossrefsTest, ReferencesBetweenListedSectionsAreErrors) {
  scripttest::parse("NOCROSSREFS(.text .data)");
  zem_file *a = input("a.bin", {".text", ".data"});
  zem_file *b = input("b.bin", {".text"});
  zem_symbol_record *in_data = symbol(a, "in_data", ".data", ZEM_SYM_GLOBAL);
  zem_symbol_record *in_text = symbol(a, "in_text", ".text", ZEM_SYM_GLOBAL);
  zem_symbol_record *b_ref = symbol(b, "in_data", nullptr, 0);
  define_global(a, in_data);
  define_global(a, in_text);
  // b.bin only refers to in_data, so it enters the table with the undefined section and the
  // definition stays with a.bin.
  cref_add_reference("in_data", b, &zem_und_section, 0);
  reloc(a, ".text", 0x4, in_data);   // .text -> .data: prohibited
  reloc(a, ".text", 0x8, in_text);   // within .text: allowed
  reloc(a, ".data", 0xc, in_data);   // within .data: allowed
  reloc(b, ".text", 0x10, b_ref);    // .text of another file -> .data: prohibited
  add_to_link(a);
  add_to_link(b);
  const std::string err = stderr_of([] { cref_check_nocrossrefs(); });
  // Four relocations, two messages: a count of 2 shows that the references inside .text and inside
  // .data stay silent, and the two searches below show which ones were reported.
  EXPECT_EQ(count_of(err, "prohibited cross reference"), 2) << err;
  EXPECT_NE(err.find("a.bin:(.text+0x4): prohibited cross reference from .text to `in_data' in .data\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("b.bin:(.text+0x10): prohibited cross reference from .text to `in_data' in .data\n"),
            std::string::npos)
      << err;
  // A prohibited reference is an error, not a warning, so the link may no longer produce an
  // executable.
  EXPECT_FALSE(qv_settings.make_executable);
}

// Neither symbol is given to define_global, so no hash entry or table entry names them. The
// violations have to be found from the relocations themselves, and a section symbol is reported
// under its section's name.
TEST_F(NocrossrefsTest, LocalAndSectionSymbols) {
  scripttest::parse("NOCROSSREFS(.text .data)");
  zem_file *a = input("a.bin", {".text", ".data"});
  zem_symbol_record *local = symbol(a, "local_data", ".data", ZEM_SYM_LOCAL);
  zem_symbol_record *section = symbol(a, ".data", ".data", ZEM_SYM_SECTION);
  reloc(a, ".text", 0x20, local);
  reloc(a, ".text", 0x24, section);
  add_to_link(a);
  cref_add_reference("unrelated", a, &zem_und_section, 0);  // the table exists
  // Gives the name just put in the table a link hash entry as well. It stays without a definition,
  // and no relocation refers to it, so it adds no message of its own.
  zem_link_hash_lookup(qv_link_params.hash, "unrelated", true, true, false);
  const std::string err = stderr_of([] { cref_check_nocrossrefs(); });
  EXPECT_NE(err.find("(.text+0x20): prohibited cross reference from .text to `local_data' in .data"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("(.text+0x24): prohibited cross reference from .text to `.data' in .data"),
            std::string::npos)
      << err;
}

// With NOCROSSREFS_TO the rule has a direction: .a may not be referred to from .b or .c, while
// references out of .a, or between .b and .c, are allowed.
TEST_F(NocrossrefsTest, OnlyReferencesToTheFirstSectionOfNocrossrefsTo) {
  scripttest::parse("NOCROSSREFS_TO(.a .b .c)");
  zem_file *f = input("f.bin", {".a", ".b", ".c"});
  zem_symbol_record *in_a = symbol(f, "in_a", ".a", ZEM_SYM_GLOBAL);
  zem_symbol_record *in_b = symbol(f, "in_b", ".b", ZEM_SYM_GLOBAL);
  define_global(f, in_a);
  define_global(f, in_b);
  reloc(f, ".b", 0x1, in_a);  // prohibited
  reloc(f, ".c", 0x2, in_a);  // prohibited
  reloc(f, ".c", 0x3, in_b);  // allowed: .b is not the first section
  reloc(f, ".a", 0x4, in_b);  // allowed
  add_to_link(f);
  const std::string err = stderr_of([] { cref_check_nocrossrefs(); });
  EXPECT_EQ(count_of(err, "prohibited cross reference"), 2) << err;
  // Both messages name in_a. Together with the total of 2 this rules out any report about in_b.
  EXPECT_EQ(count_of(err, "to `in_a' in .a"), 2) << err;
}

// The callback is told that a.bin raised the warning, but a.bin has no relocation against old_api.
// The search goes on to b.bin and takes the place of its relocation at 0x30, so the message points
// at the user of the symbol.
TEST_F(NocrossrefsTest, WarningIsPlacedAtTheFirstRelocationAgainstTheSymbol) {
  zem_file *a = input("a.bin", {".text"});
  zem_file *b = input("b.bin", {".text"});
  zem_symbol_record *user = symbol(b, "old_api", nullptr, 0);
  reloc(b, ".text", 0x30, user);
  add_to_link(a);
  add_to_link(b);
  const zem_link_report_ops &ops = qv_link_report_ops;
  std::string err = stderr_of(
      [&] { ops.on_warning(&qv_link_params, "old_api is deprecated", "old_api", a, nullptr, 0); });
  EXPECT_EQ(err, "b.bin:(.text+0x30): warning: old_api is deprecated\n");
  // No input has a relocation against this symbol, so the message falls back to the file passed
  // in, with no section or offset.
  err = stderr_of(
      [&] { ops.on_warning(&qv_link_params, "nobody uses it", "unused", a, nullptr, 0); });
  EXPECT_EQ(err, "a.bin: warning: nobody uses it\n");
  // This message, passed without a symbol, prints nothing at all, not even the form with the file
  // name alone.
  err = stderr_of(
      [&] { ops.on_warning(&qv_link_params, "using multiple gp values", nullptr, a, nullptr, 0); });
  EXPECT_EQ(err, "");
}

}  // namespace
