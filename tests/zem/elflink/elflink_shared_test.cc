// Shared libraries entering an ELF link: what their `.dynamic` tells the
// link, the DT_NEEDED entries they give the output, versioned names, the
// as-needed undo, strong aliases of weak data and libraries loaded through
// another library's DT_NEEDED entry.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "elflink_fixtures.h"
#include "ppc_fixtures.h"
#include "zem/elflink/elflink-add-shared.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/targets/target_list.h"

namespace {

using elflinktest::has_message;
using elflinktest::messages;
namespace fs = testkit::fs;

// Builds real PowerPC objects and shared libraries with clang and lld, adds them one at a time to
// a fresh ELF link, and inspects the link's symbol table, its lists and the output's `.dynamic`. A
// test makes files with `object`, `library` or `open`, may set a library's class or needed name,
// and then calls `add`. The order of the `add` calls is the link order and decides which
// definition wins. The tests work on `params`, whose hash table is released against the in-memory
// output, while `inputs_` owns the opened files that table entries point to.
class SharedInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("clang-19");
    REQUIRE_TOOL("ld.lld-19");
    // The message list outlives a single test, so it is emptied here; otherwise `has_message`
    // could find text from an earlier one.
    messages().clear();
    previous_handler_ = zem_install_error_handler(elflinktest::record_message);
    output_ = ppctest::memory_file("out");
    ASSERT_NE(output_, nullptr);
    params.output = output_.get();
    params.callbacks = &elflinktest::kReport;
    params.output_kind = ZEM_OUTPUT_EXECUTABLE;
    // The tail of an empty list is the head itself, so the first `object` call stores its file
    // straight into `params.input_files`.
    params.input_files_tail = &params.input_files;
    params.hash = output_->target->new_link_hash_table(output_.get());
    ASSERT_NE(params.hash, nullptr);
  }
  void TearDown() override {
    // The table goes before the inputs because its entries hold pointers into those files, such as
    // a defining section's owner and the files on the loaded list. The hash is null when SetUp
    // stopped early, since gtest runs TearDown in that case too.
    if (params.hash != nullptr) params.hash->release(output_.get());
    inputs_.clear();
    zem_install_error_handler(previous_handler_);
  }

  // Returns the path of the compiled object. The caller's flags come after the fixed ones, so
  // where two options conflict the caller's wins.
  fs::path compile_pic(const std::string &name, const std::string &source,
                       const std::vector<std::string> &flags = {}) {
    testkit::write_file(dir_ / name, source);
    std::vector<std::string> all = {"-fPIC", "-O1"};
    all.insert(all.end(), flags.begin(), flags.end());
    return testkit::compile(dir_ / name, "powerpc-linux-gnu", all);
  }
  // A shared library linked by the peer from one C source.
  fs::path make_library(const std::string &name, const std::string &source,
                        const std::vector<std::string> &link_flags = {}) {
    const fs::path object = compile_pic(name + ".c", source);
    std::vector<std::string> argv = {"ld.lld-19", "-shared", "-o", (dir_ / name).string(),
                                     object.string()};
    argv.insert(argv.end(), link_flags.begin(), link_flags.end());
    // The link runs inside the temporary directory, so a bare `libb.so` among the link flags names
    // a library that an earlier call made there.
    const testkit::CommandResult r = testkit::run(argv, dir_.path());
    // ASSERT cannot be used in a function that returns a value, so a failed link is recorded here
    // and the path is returned all the same.
    EXPECT_EQ(r.status, 0) << r.err;
    return dir_ / name;
  }
  // Opens the file as 32-bit PowerPC ELF. `inputs_` owns the handle and the caller gets a borrowed
  // pointer, which is null when the file could not be opened.
  zem_file *open(const fs::path &path) {
    ppctest::Handle handle = ppctest::open_as(path, &zem_elf32_powerpc_target);
    EXPECT_NE(handle, nullptr) << path;
    if (handle == nullptr) return nullptr;
    inputs_.push_back(std::move(handle));
    return inputs_.back().get();
  }
  // Unlike `object`, this does not put the file on the `params.input_files` list; the library
  // reaches the link through `add` alone.
  zem_file *library(const std::string &name, const std::string &source,
                    const std::vector<std::string> &link_flags = {}) {
    return open(make_library(name, source, link_flags));
  }
  // A regular object, first of the link's inputs (it holds the dynamic sections).
  zem_file *object(const std::string &name, const std::string &source) {
    zem_file *file = open(compile_pic(name, source));
    if (file != nullptr) {
      *params.input_files_tail = file;
      // The tail moves to this file's own next field, so the following `object` call links its
      // file behind this one. The field also serves as a table pointer, hence the cast.
      params.input_files_tail = reinterpret_cast<zem_file **>(&file->link_next_or_table);
    }
    return file;
  }
  // A null file counts as a failed add, so a test whose compile or open went wrong stops at its
  // ASSERT instead of passing null to the linker.
  bool add(zem_file *file) { return file != nullptr && zem_elf_add_file_symbols(file, &params); }

  // The lookup neither creates a missing name nor follows an indirect entry. Tests can therefore
  // take null as proof that a name is absent, and can look at a ZEM_LINK_INDIRECT entry itself.
  zem_elf_link_symbol *find(const char *name) {
    zem_link_hash_entry *h = zem_link_hash_lookup(params.hash, name, false, false, false);
    return h != nullptr ? zem_elf_sym(h) : nullptr;
  }
  zem_elf_link_table *table() { return zem_elf_table(&params); }

  // The DT_NEEDED strings of the output's `.dynamic` so far.
  std::vector<std::string> needed_tags() {
    std::vector<std::string> names;
    zem_elf_link_table *t = table();
    // Without an owner no dynamic sections have been made yet, which reads as no tags rather than
    // as an error.
    if (t->dynamic_owner == nullptr) return names;
    zem_section_record *dynamic = zem_find_linker_created_section(t->dynamic_owner, ".dynamic");
    if (dynamic == nullptr) return names;
    const zem_target_record *target = t->dynamic_owner->target;
    // A 32-bit dynamic entry is 8 bytes, a 4-byte tag followed by a 4-byte value. The bound `off +
    // 8 <= size` also covers an empty section.
    for (uint32_t off = 0; off + 8 <= dynamic->size; off += 8) {
      if (target->read_header_u32(dynamic->contents + off) != DT_NEEDED) continue;
      // At this stage of the link the value is an index into the string table's entries, not yet a
      // byte offset into the final `.dynstr`.
      const uint32_t index = target->read_header_u32(dynamic->contents + off + 4);
      names.push_back(t->dynstr->entries[index]->string);
    }
    return names;
  }
  bool loaded(const zem_file *file) {
    // Files are compared by pointer, not by name, so two libraries with the same soname are told
    // apart.
    for (const zem_loaded_entry *e = table()->loaded_list; e != nullptr; e = e->next)
      if (e->file == file) return true;
    return false;
  }

  // Value-initialised, so `hash` is null until SetUp has made the table; TearDown depends on that.
  zem_link_params params{};
  testkit::TempDir dir_;

 private:
  ppctest::Handle output_;
  zem_error_handler previous_handler_ = nullptr;
  std::vector<ppctest::Handle> inputs_;
};

// With `by` null the whole list is returned; otherwise just the entries that this file
// contributed, in list order.
std::vector<std::string> names_of(const zem_needed_entry *list, const zem_file *by = nullptr) {
  std::vector<std::string> names;
  for (; list != nullptr; list = list->next)
    if (by == nullptr || list->by == by) names.push_back(list->name);
  return names;
}

TEST_F(SharedInputs, DynamicEntriesSymbolsAndTheNeededTag) {
  // liba links against this library, but it is never added to the link itself. That is why
  // `b_func` stays undefined below and why its soname shows up as something liba needs.
  make_library("libb.so", "int b_func(void) { return 2; }\n", {"-soname", "libb.so.2"});
  zem_file *main = object("main.c", "extern int a_data; int a_func(void);\n"
                                    "int main(void) { return a_func() + a_data; }\n");
  zem_file *liba = library("liba.so",
                           "int b_func(void); int a_data = 3;\n"
                           "int a_func(void) { return b_func(); }\n",
                           {"-soname", "liba.so.1", "libb.so", "-rpath", "/opt/x:/opt/y"});
  ASSERT_TRUE(add(main));
  ASSERT_TRUE(add(liba)) << zem_error_text(zem_current_error());

  EXPECT_STREQ(zem_elf_soname_of(liba), "liba.so.1");
  // This list records what the added libraries need, here libb. The output's own DT_NEEDED entries
  // are a separate matter: they name liba, as checked further down.
  EXPECT_EQ(names_of(table()->needed_list), std::vector<std::string>{"libb.so.2"});
  EXPECT_EQ(table()->needed_list->by, liba);
  EXPECT_EQ(names_of(table()->runpath_list), std::vector<std::string>{"/opt/x:/opt/y"});
  EXPECT_EQ(liba->first_section, nullptr) << "a library's sections never reach the output";
  // Its RELRO segment makes the sections inside it read-only.
  const zem_elf_file_data *data = zem_elf_data(liba);
  bool dynamic_read_only = false;
  // Section header 0 is the reserved null entry, so the walk starts at 1. The library's section
  // list has been emptied, which leaves the headers as the way to reach `.dynamic`.
  for (uint32_t i = 1; i < data->section_count; ++i) {
    const zem_section_record *s = data->section_headers[i]->made_section;
    if (s != nullptr && std::strcmp(s->name, ".dynamic") == 0)
      dynamic_read_only = (s->flags & ZEM_SEC_READONLY) != 0;
  }
  EXPECT_TRUE(dynamic_read_only);

  zem_elf_link_symbol *f = find("a_func");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->root.type, ZEM_LINK_DEFINED);
  EXPECT_TRUE(f->defined_by_shared && f->referenced_by_object);
  EXPECT_EQ(f->elf_type, ZEM_STT_FUNC);
  // An index of -1 means no dynamic slot. A symbol that the object references and a library
  // defines is resolved at run time, so it must have one.
  EXPECT_NE(f->dynsym_index, -1);
  zem_elf_link_symbol *d = find("a_data");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size, 4u);
  EXPECT_EQ(d->elf_type, ZEM_STT_OBJECT);
  zem_elf_link_symbol *b = find("b_func");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->root.type, ZEM_LINK_UNDEFINED);
  EXPECT_TRUE(b->referenced_by_shared && b->strong_ref_by_shared);
  EXPECT_FALSE(b->referenced_by_object);

  EXPECT_TRUE(loaded(liba));
  EXPECT_EQ(table()->dynamic_owner, main);
  EXPECT_EQ(needed_tags(), std::vector<std::string>{"liba.so.1"});

  // The library's own list, read on its own, in reverse order.
  zem_needed_entry *list = nullptr;
  ASSERT_TRUE(zem_elf_get_zem_needed_list(liba, &list));
  EXPECT_EQ(names_of(list), std::vector<std::string>{"libb.so.2"});
  // `list` still points at liba's entry here. A relocatable object has no `.dynamic`, so the call
  // succeeds and must overwrite the pointer with null.
  ASSERT_TRUE(zem_elf_get_zem_needed_list(main, &list));
  EXPECT_EQ(list, nullptr);
}

TEST_F(SharedInputs, RunPathsRpathsAndNeededNames) {
  // An rpath counts only without a run path; a library without a soname is
  // needed under the name the emulation gave it, else its file name.
  struct Case {
    std::vector<std::string> flags;
    // Null leaves the library without a name from the emulation.
    const char *emulation_name;
    std::vector<std::string> runpaths;
    // Null means that the library's file name is expected.
    const char *needed;
  };
  // `--disable-new-dtags` makes lld write the path as DT_RPATH instead of DT_RUNPATH, and both
  // kinds must end up in the same list. No case passes `-soname`, so the needed name has to come
  // from one of the fallbacks.
  const std::vector<Case> cases = {
      {{"-rpath", "/r1", "--disable-new-dtags"}, nullptr, {"/r1"}, nullptr},
      {{"-rpath", "/r2"}, "libnamed.so", {"/r2"}, "libnamed.so"},
      {{}, nullptr, {}, nullptr},
  };
  object("main.c", "int main(void) { return 0; }\n");
  ASSERT_TRUE(add(params.input_files));
  int n = 0;
  for (const Case &c : cases) {
    const std::string name = "libr" + std::to_string(n++) + ".so";
    // `n` was already raised when the file name was built, so the first round makes `libr0.so`
    // with the symbol `r1`. Each library defines a different symbol and none collides with
    // another.
    zem_file *lib = library(name, "int r" + std::to_string(n) + " = 1;\n", c.flags);
    ASSERT_NE(lib, nullptr);
    if (c.emulation_name != nullptr) zem_elf_set_needed_name(lib, c.emulation_name);
    ASSERT_TRUE(add(lib));
    // The link keeps the run paths of earlier rounds, so the list is filtered down to this
    // library's entries.
    EXPECT_EQ(names_of(table()->runpath_list, lib), c.runpaths) << name;
    EXPECT_STREQ(zem_elf_soname_of(lib),
                 c.needed != nullptr ? c.needed : lib->file_name) << name;
  }
}

TEST_F(SharedInputs, ALibraryAlreadyInTheLinkAddsNothing) {
  object("main.c", "int main(void) { return 0; }\n");
  ASSERT_TRUE(add(params.input_files));
  zem_file *first = library("libs1.so", "int shared_one = 1;\n", {"-soname", "libsame.so"});
  // Another file with the same soname. `only_second` exists in this one alone and would appear in
  // the table if its symbols were read.
  zem_file *second = library("libs2.so", "int shared_one = 1; int only_second = 2;\n",
                             {"-soname", "libsame.so"});
  ASSERT_TRUE(add(first));
  // Skipping a duplicate counts as success, so the call returns true although nothing is taken
  // from the file.
  ASSERT_TRUE(add(second));
  EXPECT_EQ(find("only_second"), nullptr);
  EXPECT_FALSE(loaded(second));
  EXPECT_EQ(needed_tags(), std::vector<std::string>{"libsame.so"});
}

TEST_F(SharedInputs, VersionedDefinitionsAndReferencesKeepTheirVersions) {
  testkit::write_file(dir_ / "g.map", "G1 { global: g; local: *; };\n");
  // This library is linked into libv but not added here. Its version script is what makes libv's
  // reference to `g` carry the version G1.
  make_library("libg.so", "int g(void) { return 1; }\n",
               {"-soname", "libg.so", "--version-script=" + (dir_ / "g.map").string()});
  testkit::write_file(dir_ / "v.map", "V1 { global: f; local: *; };\nV2 { global: f; } V1;\n");
  // The `.symver` lines export two functions under one name: `f_old` as `f@V1`, a non-default
  // version, and `f_new` as `f@@V2`, the default. Adding the library must give three entries:
  // `f@V1`, `f@@V2` and a plain `f` that points to the latter.
  zem_file *libv = library("libv.so",
                           "int g(void);\n"
                           "int f_old(void) { return 1; }\n"
                           "int f_new(void) { return g(); }\n"
                           "__asm__(\".symver f_old,f@V1\");\n"
                           "__asm__(\".symver f_new,f@@V2\");\n",
                           {"-soname", "libv.so", "libg.so",
                            "--version-script=" + (dir_ / "v.map").string()});
  object("main.c", "int f(void); int main(void) { return f(); }\n");
  ASSERT_TRUE(add(params.input_files));
  ASSERT_TRUE(add(libv)) << zem_error_text(zem_current_error());

  zem_elf_link_symbol *def = find("f@@V2");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->root.type, ZEM_LINK_DEFINED);
  ASSERT_NE(def->version_link, nullptr);
  // The cast relies on the entry being a library's definition, for which the link holds a version
  // definition record.
  EXPECT_STREQ(static_cast<zem_elf_verdef *>(def->version_link)->name, "V2");
  zem_elf_link_symbol *old = find("f@V1");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->root.type, ZEM_LINK_DEFINED);
  // The plain name, which the object wants, stands for the default version.
  zem_elf_link_symbol *plain = find("f");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->root.type, ZEM_LINK_INDIRECT);
  EXPECT_EQ(zem_elf_follow_links(plain), def);
  // main.c mentions plain `f` alone, so the flag can be here only if it was carried over when the
  // plain entry became indirect.
  EXPECT_TRUE(def->referenced_by_object);
  // A reference of the library names the version it needs.
  zem_elf_link_symbol *ref = find("g@G1");
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->root.type, ZEM_LINK_UNDEFINED);
  EXPECT_TRUE(ref->referenced_by_shared);
  // The version definitions' own symbols stay plain.
  EXPECT_EQ(find("V1@V1"), nullptr);
}

TEST_F(SharedInputs, AHiddenRegularDefinitionTakesTheNameFromALibrary) {
  // The library's default version answers for the plain name until an
  // object defines that name hidden: then the plain name is the object's
  // and the versioned entry stands for it.
  testkit::write_file(dir_ / "h.map", "H1 { global: hv; local: *; };\n");
  zem_file *lib = library("libh.so", "int hv = 1;\n",
                          {"-soname", "libh.so", "--version-script=" + (dir_ / "h.map").string()});
  // The add order is this reference, then the library, then the hidden definition. The reference
  // comes first so that the plain name already exists when the library's default version arrives.
  object("ref.c", "extern int hv; int get(void) { return hv; }\n");
  ASSERT_TRUE(add(params.input_files));
  ASSERT_TRUE(add(lib));
  // Pins the starting direction, `hv` pointing to `hv@@H1`. Without it the reversed direction
  // checked at the end would prove nothing.
  ASSERT_EQ(find("hv")->root.type, ZEM_LINK_INDIRECT);
  zem_file *definer =
      open(compile_pic("def.c", "__attribute__((visibility(\"hidden\"))) int hv = 2;\n"));
  ASSERT_TRUE(add(definer));
  zem_elf_link_symbol *plain = find("hv");
  EXPECT_EQ(plain->root.type, ZEM_LINK_DEFINED);
  EXPECT_EQ(plain->root.def_section->owner, definer);
  EXPECT_EQ(zem_elf_visibility(plain->st_other), ZEM_STV_HIDDEN);
  EXPECT_FALSE(plain->defined_by_shared);
  zem_elf_link_symbol *versioned = find("hv@@H1");
  ASSERT_NE(versioned, nullptr);
  EXPECT_EQ(versioned->root.type, ZEM_LINK_INDIRECT);
  EXPECT_EQ(zem_elf_follow_links(versioned), plain);
}

TEST_F(SharedInputs, AsNeededLibrariesStayOnlyWhenAStrongReferenceNeedsThem) {
  // One strong reference, `used`, and one weak reference, `maybe`. The two libraries below each
  // define one of them.
  zem_file *main = object("main.c",
                          "int used(void); extern int maybe __attribute__((weak));\n"
                          "int main(void) { return used() + (&maybe != 0); }\n");
  ASSERT_TRUE(add(main));
  zem_link_hash_table *hash = params.hash;
  // Both values are taken after main was added, so they include its own names. Dropping a library
  // must bring the table and the list of undefined symbols back to exactly this state.
  const uint32_t count_before = hash->table.count;
  zem_link_hash_entry *const tail_before = hash->undefs_tail;

  // Nothing in it is wanted (a weak reference does not count): it leaves no trace.
  zem_file *unused = library("libunused.so",
                             "int unused_sym = 1; int maybe = 2; int other(void);\n"
                             "int call(void) { return other(); }\n",
                             {"-soname", "libunused.so"});
  zem_elf_set_library_class(unused, ZEM_ELF_CLASS_AS_NEEDED);
  // A dropped library is not a failure: `add` returns true and the caller has to look elsewhere to
  // learn that it was not kept.
  ASSERT_TRUE(add(unused));
  EXPECT_EQ(hash->table.count, count_before);
  EXPECT_EQ(hash->undefs_tail, tail_before);
  EXPECT_EQ(find("unused_sym"), nullptr);
  // `other` is undefined in the library, so reading it could have extended the undefined list; the
  // undo has to remove the name as well as the list link.
  EXPECT_EQ(find("other"), nullptr);
  EXPECT_EQ(find("maybe")->root.type, ZEM_LINK_UNDEFWEAK);
  EXPECT_FALSE(loaded(unused));
  EXPECT_TRUE(needed_tags().empty());
  // The as-needed bit stays on a library that was dropped and is cleared on one that was kept, as
  // the second half shows.
  EXPECT_NE(zem_elf_library_class(unused) & ZEM_ELF_CLASS_AS_NEEDED, 0u);

  // This one defines what the object calls: it stays and is needed.
  zem_file *wanted = library("libwanted.so", "int used(void) { return 1; }\n",
                             {"-soname", "libwanted.so"});
  zem_elf_set_library_class(wanted, ZEM_ELF_CLASS_AS_NEEDED);
  ASSERT_TRUE(add(wanted));
  EXPECT_TRUE(find("used")->defined_by_shared);
  EXPECT_EQ(zem_elf_library_class(wanted) & ZEM_ELF_CLASS_AS_NEEDED, 0u);
  EXPECT_TRUE(loaded(wanted));
  EXPECT_EQ(needed_tags(), std::vector<std::string>{"libwanted.so"});
}

TEST_F(SharedInputs, AsNeededUndoKeepsTheLargerCommon) {
  // In a shared output a library's uninitialised data meets a common as a
  // common; the undo keeps the larger size it brought.
  params.output_kind = ZEM_OUTPUT_SHARED;
  // Opened directly because `object` takes no flags. `-fcommon` is needed for `int cm;` to become
  // a common symbol, since newer clang places it in `.bss` by default.
  zem_file *main = open(compile_pic("cm.c", "int cm;\n", {"-fcommon"}));
  *params.input_files_tail = main;
  ASSERT_TRUE(add(main));
  // The same pointer is read again after the undo, so the undo must restore the entry in place and
  // not replace it.
  zem_elf_link_symbol *cm = find("cm");
  ASSERT_EQ(cm->root.type, ZEM_LINK_COMMON);
  ASSERT_EQ(cm->root.common_size, 4u);
  zem_file *lib =
      library("libcm.so", "long long cm[4]; int lib_only = 1;\n", {"-soname", "libcm.so"});
  zem_elf_set_library_class(lib, ZEM_ELF_CLASS_AS_NEEDED);
  ASSERT_TRUE(add(lib));
  EXPECT_EQ(cm->root.type, ZEM_LINK_COMMON);
  // The library's `long long cm[4]` takes 4 * 8 = 32 bytes against the object's 4, and the larger
  // figure survives although the library itself is dropped.
  EXPECT_EQ(cm->root.common_size, 32u);
  // A power of 2 means 4-byte alignment, the least that the object's `int` needs.
  EXPECT_GE(cm->root.common_info->alignment_power, 2u);
  EXPECT_FALSE(cm->defined_by_shared);
  EXPECT_EQ(find("lib_only"), nullptr);
  EXPECT_FALSE(loaded(lib));
}

TEST_F(SharedInputs, RegularSymbolsMeetingLibraryDefinitions) {
  // SetUp clears the messages but not this list, and the count at the end must cover this test
  // alone.
  elflinktest::common_reports().clear();
  zem_file *libs = library("libdefs.so",
                           "int x(void) { return 1; }\n"
                           "int y = 1;\n"
                           "int z = 3;\n"
                           "char w[8];\n",
                           {"-soname", "libdefs.so"});
  zem_file *wide = library("libwide.so", "char w[16];\n", {"-soname", "libwide.so"});
  // `z` is common before the libraries arrive, while `x` and `y` come from an object added after
  // them. The test thus covers both orders of a regular symbol meeting a library's definition.
  zem_file *first = open(compile_pic("z.c", "int z;\n", {"-fcommon"}));
  *params.input_files_tail = first;
  ASSERT_TRUE(add(first));
  ASSERT_TRUE(add(libs));
  ASSERT_TRUE(add(wide));
  ASSERT_TRUE(add(open(compile_pic("xy.c", "int x;\n__attribute__((weak)) int y = 2;\n",
                                   {"-fcommon"}))));

  // A common after a library's function: the function is forgotten.
  zem_elf_link_symbol *x = find("x");
  EXPECT_EQ(x->root.type, ZEM_LINK_COMMON);
  EXPECT_FALSE(x->defined_by_shared);
  // The type must follow the new common symbol; a leftover function type from the library would be
  // wrong for data.
  EXPECT_EQ(x->elf_type, ZEM_STT_OBJECT);
  EXPECT_FALSE(has_message("Warning: type of symbol"));
  // A weak regular definition beats a library's definition.
  zem_elf_link_symbol *y = find("y");
  EXPECT_TRUE(zem_link_is_defined(&y->root));
  EXPECT_NE(y->root.def_section->owner, libs);
  EXPECT_TRUE(y->defined_by_object);
  EXPECT_FALSE(y->defined_by_shared);
  // A library's definition never replaces a regular common in a program.
  zem_elf_link_symbol *z = find("z");
  EXPECT_EQ(z->root.type, ZEM_LINK_COMMON);
  EXPECT_FALSE(z->defined_by_shared);
  // The library's losing definition is not ignored altogether: it is recorded as a reference from
  // a shared library.
  EXPECT_TRUE(z->referenced_by_shared);
  // Two libraries' uninitialised data of different sizes: one report, the larger size.
  zem_elf_link_symbol *w = find("w");
  EXPECT_TRUE(w->defined_by_shared);
  EXPECT_EQ(w->size, 16u);
  // `w` has 8 bytes in one library and 16 in the other. `z` has 4 on both sides and adds no
  // report.
  ASSERT_EQ(elflinktest::common_reports().size(), 1u);
  EXPECT_EQ(elflinktest::common_reports()[0].name, "w");
}

TEST_F(SharedInputs, WeakDataDefinitionsGetTheirStrongAlias) {
  object("main.c", "extern int env; int main(void) { return env; }\n");
  ASSERT_TRUE(add(params.input_files));
  // `env` is a weak name for the address of `__env`, while `pad` is strong data at a different
  // address and so must not be chosen. `run` and `go` form the same kind of pair for functions.
  zem_file *lib = library("libenv.so",
                          "int __env = 1; long pad = 0;\n"
                          "extern int env __attribute__((weak, alias(\"__env\")));\n"
                          "int run(void) { return 0; }\n"
                          "int go(void) __attribute__((weak, alias(\"run\")));\n",
                          {"-soname", "libenv.so"});
  ASSERT_TRUE(add(lib));
  zem_elf_link_symbol *weak = find("env");
  zem_elf_link_symbol *strong = find("__env");
  ASSERT_NE(weak, nullptr);
  ASSERT_NE(strong, nullptr);
  EXPECT_EQ(weak->root.type, ZEM_LINK_DEFWEAK);
  EXPECT_EQ(weak->alias_or_hash.alias, strong);
  // The referenced weak symbol is dynamic, and so becomes its alias.
  EXPECT_NE(weak->dynsym_index, -1);
  EXPECT_NE(strong->dynsym_index, -1);
  // Weak functions get no alias.
  EXPECT_EQ(find("go")->alias_or_hash.alias, nullptr);
}

TEST_F(SharedInputs, LibrariesLoadedThroughDtNeeded) {
  zem_file *main = object("main.c", "int dep_func(void); int main(void) { return dep_func(); }\n");
  ASSERT_TRUE(add(main));
  // Loaded through DT_NEEDED and referenced by an object: it becomes needed.
  zem_file *dep = library("libdep.so", "int dep_func(void) { return 1; }\n",
                          {"-soname", "libdep.so.1"});
  zem_elf_set_library_class(dep, ZEM_ELF_CLASS_FROM_NEEDED);
  ASSERT_TRUE(add(dep));
  EXPECT_TRUE(loaded(dep));
  EXPECT_EQ(needed_tags(), std::vector<std::string>{"libdep.so.1"});

  // One that must not get an entry: the object's reference is an error.
  object("main2.c", "int hidden_dep(void); int g(void) { return hidden_dep(); }\n");
  // main2 was appended behind main, so main's next field leads to it. It must be added before the
  // library so that the reference to `hidden_dep` is already there.
  ASSERT_TRUE(add(reinterpret_cast<zem_file *>(main->link_next_or_table)));
  zem_file *indirect = library("libind.so", "int hidden_dep(void) { return 1; }\n",
                               {"-soname", "libind.so.1"});
  zem_elf_set_library_class(indirect, ZEM_ELF_CLASS_FROM_NEEDED | ZEM_ELF_CLASS_NO_ADD_NEEDED |
                                          ZEM_ELF_CLASS_NO_NEEDED_ENTRY);
  EXPECT_FALSE(add(indirect));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_MISSING_DSO);
  // Messages are matched by their format string, so `%s` is written out here instead of the
  // symbol's name.
  EXPECT_TRUE(has_message("undefined reference to symbol '%s'"));
  EXPECT_EQ(needed_tags(), std::vector<std::string>{"libdep.so.1"});
}

// Breaks the library: its DT_SONAME string offset points past the string
// table, its `.dynamic` claims more bytes than the file has, or its symbols
// name a version that it does not define.
enum class Break { kSonameOffset, kDynamicSize, kVersionNumber };
// Finds the place to patch in a copy held in memory and writes the new bytes to the file in place.
// It makes the requested break and returns, or fails the test when the section or entry is not
// there.
void break_dynamic(const fs::path &path, Break how) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // The iterators read the stream's buffer directly and do not set its end-of-file state, so the
  // later seeks and writes still work.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // PowerPC files are big-endian, so the first byte is the most significant: 00 00 01 34 gives
  // 308. The widening to 32 bits comes before the shift, which keeps a high first byte out of the
  // sign bit of an int.
  auto u32 = [&](size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
  };
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] << 8 | bytes[at + 1]); };
  // Offsets in the 32-bit ELF header: the section header table's position, the size of one header
  // and their number.
  const uint32_t shoff = u32(32), shentsize = u16(46), shnum = u16(48);
  for (uint32_t i = 0; i < shnum; ++i) {
    // Within a section header the type is at offset 4, the file offset at 16 and the size at 20.
    const size_t h = shoff + size_t{i} * shentsize;
    if (how == Break::kVersionNumber && u32(h + 4) == 0x6fffffff) {  // the version symbols
      // Each version entry is 2 bytes and the first belongs to the null symbol, so patching starts
      // at the second. The entries become 0x0050, version 80, far above what a library with the
      // single version V1 defines.
      for (uint32_t e = u32(h + 16) + 2; e + 2 <= u32(h + 16) + u32(h + 20); e += 2) {
        f.seekp(e);
        f.put(0);
        f.put(0x50);
      }
      return;
    }
    // For the version break every other section is skipped, so it can never fall through to the
    // `.dynamic` patches below.
    if (how == Break::kVersionNumber || u32(h + 4) != 6) continue;  // SHT_DYNAMIC
    if (how == Break::kDynamicSize) {
      // This is the top byte of the big-endian size: 0x00000070 would become 0x7f000070, about 2
      // GB and far more than the file holds.
      f.seekp(h + 20);
      f.put(0x7f);
      return;
    }
    const uint32_t offset = u32(h + 16), size = u32(h + 20);
    for (uint32_t e = offset; e + 8 <= offset + size; e += 8) {
      if (u32(e) != DT_SONAME) continue;
      // The value follows the 4-byte tag. Changing its top byte turns a string offset such as
      // 0x00000001 into 0x7f000001.
      f.seekp(e + 4);
      f.put(0x7f);
      return;
    }
  }
  FAIL() << "nothing to break in " << path;
}

TEST_F(SharedInputs, ABrokenDynamicSectionFailsTheLibraryCleanly) {
  object("main.c", "int main(void) { return 0; }\n");
  ASSERT_TRUE(add(params.input_files));
  testkit::write_file(dir_ / "x.map", "V1 { global: x; local: *; };\n");
  const std::vector<std::pair<Break, zem_error_code>> cases = {
      {Break::kSonameOffset, ZEM_ERR_BAD_VALUE},
      {Break::kDynamicSize, ZEM_ERR_FILE_TRUNCATED},
      {Break::kVersionNumber, ZEM_ERR_BAD_VALUE},
  };
  int n = 0;
  for (const auto &[how, error] : cases) {
    const std::string name = "libbroken" + std::to_string(n++) + ".so";
    // Each round uses its own soname, since a library whose soname is already in the link would be
    // skipped and would not reach its broken part.
    const fs::path path = make_library(
        name, "int x = 1;\n",
        {"-soname", name, "--version-script=" + (dir_ / "x.map").string()});
    break_dynamic(path, how);
    zem_file *lib = open(path);
    ASSERT_NE(lib, nullptr);
    EXPECT_FALSE(add(lib)) << name;
    EXPECT_EQ(zem_current_error(), error) << name;
    // All rounds define `x`, so an entry left behind by a failed library would be seen here or in
    // a later round.
    EXPECT_EQ(find("x"), nullptr) << name;
  }
  // The messages pile up over the three rounds, so both texts can be looked up after the loop.
  EXPECT_TRUE(has_message("invalid string offset"));
  EXPECT_TRUE(has_message("%B: %s: invalid version %u (max %d)"));
}

}  // namespace
