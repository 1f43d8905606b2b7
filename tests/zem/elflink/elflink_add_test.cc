// Adding ELF objects to the link: the ELF merge rules for weak, common,
// undefined, TLS, hidden and versioned symbols, seen through the link table.
#include "elflink_fixtures.h"

namespace elflinktest {
namespace {

using ElfLinkAddTest = ElfLinkTest;

// The pointers v, u and w are looked up once, after the first add. Later adds update the same
// table entries in place, so the checks after strong.c and weak2.c read the merged state without a
// new lookup.
TEST_F(ElfLinkAddTest, WeakAndStrongDefinitionsAndReferences) {
  ASSERT_TRUE(add(object("weak.c", "__attribute__((weak)) int v = 1;\n"
                                   "extern int u; extern int w __attribute__((weak));\n"
                                   "int g(void) { return u + (&w != 0); }\n")));
  zem_elf_link_symbol *v = find("v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->root.type, ZEM_LINK_DEFWEAK);
  EXPECT_EQ(v->elf_type, ZEM_STT_OBJECT);
  EXPECT_EQ(v->size, 4u);
  EXPECT_TRUE(v->defined_by_object);
  EXPECT_FALSE(v->not_seen_by_elf);

  zem_elf_link_symbol *u = find("u");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->root.type, ZEM_LINK_UNDEFINED);
  // The plain extern in weak.c sets both reference flags, while the weak extern w below sets only
  // referenced_by_object. The strong flag is what separates a symbol that must be resolved from
  // one that may stay undefined.
  EXPECT_TRUE(u->referenced_by_object && u->strong_ref_by_object);
  zem_elf_link_symbol *w = find("w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->root.type, ZEM_LINK_UNDEFWEAK);
  EXPECT_TRUE(w->referenced_by_object);
  EXPECT_FALSE(w->strong_ref_by_object);

  // A strong definition replaces the weak one; a later weak one is skipped.
  zem_file *strong = object("strong.c", "int v = 2; int u = 3;\n");
  // strong.c settles two cases in one add: v goes from weak to strong, and u goes from undefined
  // to defined.
  ASSERT_TRUE(add(strong));
  EXPECT_EQ(v->root.type, ZEM_LINK_DEFINED);
  EXPECT_EQ(v->root.def_section->owner, strong);
  EXPECT_EQ(u->root.type, ZEM_LINK_DEFINED);
  // The owner has to stay strong.c even though weak2.c comes later, and the empty message list
  // shows that the skipped weak copy is not reported as a duplicate.
  ASSERT_TRUE(add(object("weak2.c", "__attribute__((weak)) int v = 4;\n")));
  EXPECT_EQ(v->root.def_section->owner, strong);
  EXPECT_TRUE(messages().empty());

  // The input's symbol-entry array points at the entries.
  const zem_elf_file_data *data = zem_elf_data(strong);
  ASSERT_NE(data->symbol_links, nullptr);
  bool seen = false;
  // A 32-bit ELF symbol is 16 bytes and sh_info is the index of the first non-local symbol, so the
  // difference is the number of non-local symbols. A table of 80 bytes with sh_info 3 would give
  // 80 / 16 - 3 = 2 links. Index 0 of symbol_links is therefore the first non-local symbol, not
  // the first symbol of the table.
  for (uint32_t i = 0; i < data->symtab_header.sh_size / 16 - data->symtab_header.sh_info; ++i)
    seen |= data->symbol_links[i] == &v->root;
  EXPECT_TRUE(seen);
}

// One entry goes through three states: a 4-byte common, a larger common, then a definition that
// ends the common state.
TEST_F(ElfLinkAddTest, CommonsKeepTheLargestSizeAndYieldToADefinition) {
  // Current clang turns a tentative definition such as "int c;" into a real one by default.
  // Without -fcommon the first two inputs would both define c and no common symbol would ever
  // reach the merge.
  const std::vector<std::string> common = {"-O1", "-fcommon"};
  auto compile_common = [&](const char *name, const char *source) {
    testkit::write_file(dir_ / name, source);
    return open(testkit::compile(dir_ / name, "powerpc-unknown-eabi", common).string());
  };
  ASSERT_TRUE(add(compile_common("c1.c", "int c;\n")));
  zem_elf_link_symbol *c = find("c");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->root.type, ZEM_LINK_COMMON);
  ASSERT_TRUE(add(compile_common("c2.c", "double c[4];\n")));
  EXPECT_EQ(c->root.type, ZEM_LINK_COMMON);
  // Four doubles of 8 bytes make 32, replacing the 4 bytes of the first input. The alignment is
  // kept as a power of two, so the 8 bytes a double needs appear as 3.
  EXPECT_EQ(c->root.common_size, 32u);
  EXPECT_EQ(c->root.common_info->alignment_power, 3u);
  // The initializer makes this a real definition whatever the common setting is, so the plain
  // object helper is enough here.
  zem_file *def = object("cdef.c", "double c[4] = {1};\n");
  ASSERT_TRUE(add(def));
  EXPECT_EQ(c->root.type, ZEM_LINK_DEFINED);
  EXPECT_EQ(c->root.def_section->owner, def);
  EXPECT_TRUE(c->defined_by_object);
}

// The mismatch fails the add itself and also leaves an error code and a message, so all three are
// checked. The definition is added first, which makes the later plain reference the side that is
// refused.
TEST_F(ElfLinkAddTest, TlsDefinitionMeetingAPlainReferenceFailsTheInput) {
  ASSERT_TRUE(add(object("tls.c", "__thread int t = 1;\n")));
  EXPECT_EQ(find("t")->elf_type, ZEM_STT_TLS);
  EXPECT_FALSE(add(object("use.c", "extern int t; int h(void) { return t; }\n")));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
  // The expected text still has its %B and %A placeholders, so the check does not depend on file
  // or section names.
  EXPECT_TRUE(has_message("TLS definition in %B section %A mismatches non-TLS reference in %B"));
  // A TLS reference is fine.
  messages().clear();
  ASSERT_TRUE(add(object("tuse.c", "extern __thread int t; int k(void) { return t; }\n")));
  EXPECT_TRUE(messages().empty());
}

TEST_F(ElfLinkAddTest, VisibilityOnlyNarrows) {
  ASSERT_TRUE(add(object("hid.c", "__attribute__((visibility(\"hidden\"))) int hv = 1;\n"
                                  "__attribute__((visibility(\"protected\"))) int pv = 1;\n")));
  // ref.s mentions hv with default visibility, which must not widen the hidden definition. It also
  // marks pv internal, and this has to tighten the protected definition although ref.s only refers
  // to pv. Among the non-default ELF values the lower one is stricter: internal is 1, hidden 2 and
  // protected 3.
  ASSERT_TRUE(add(object("ref.s", ".internal pv\n.text\nr: lis 3, hv@ha\nlis 4, pv@ha\nblr\n")));
  EXPECT_EQ(zem_elf_visibility(find("hv")->st_other), ZEM_STV_HIDDEN);
  EXPECT_EQ(zem_elf_visibility(find("pv")->st_other), ZEM_STV_INTERNAL);
}

TEST_F(ElfLinkAddTest, DefaultVersionAnswersForThePlainAndSingleAtNames) {
  // The double @ makes V1 the default version. The implementation has a name of its own, foo_impl,
  // so the plain name foo can enter the table only as an alias made by the merge.
  ASSERT_TRUE(add(object("ver.s", ".text\n.globl foo_impl\n.type foo_impl,@function\n"
                                  ".symver foo_impl, foo@@V1\nfoo_impl: blr\n")));
  zem_elf_link_symbol *versioned = find("foo@@V1");
  ASSERT_NE(versioned, nullptr);
  EXPECT_EQ(versioned->root.type, ZEM_LINK_DEFINED);
  EXPECT_EQ(versioned->version_state, ZEM_ELF_VERSION_DEFAULT);
  zem_elf_link_symbol *plain = find("foo");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->root.type, ZEM_LINK_INDIRECT);
  // Without the second argument find returns the alias entry itself, as the check above needs.
  // With it, the lookup follows the indirect link to the entry it stands for.
  EXPECT_EQ(find("foo", true), versioned);
  EXPECT_EQ(find("foo@V1", true), versioned);

  // A reference to the plain name reaches the versioned definition.
  ASSERT_TRUE(add(object("call.c", "int foo(void); int c(void) { return foo(); }\n")));
  // call.c names only foo, so the flag can reach this entry only if the merge followed the alias
  // before recording the reference.
  EXPECT_TRUE(versioned->referenced_by_object);
}

TEST_F(ElfLinkAddTest, HiddenVersionAndEqualPlainDefinitionBecomeOneSymbol) {
  // A single @ makes V2 a hidden version. Since bar is also global under its own name, the object
  // defines two symbols at one address, and the merge has to fold them together instead of keeping
  // two definitions.
  ASSERT_TRUE(add(object("hver.s", ".text\n.globl bar\n.type bar,@function\n"
                                   ".symver bar, bar@V2\nbar: blr\n")));
  zem_elf_link_symbol *hidden = find("bar@V2");
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->root.type, ZEM_LINK_DEFINED);
  EXPECT_EQ(hidden->version_state, ZEM_ELF_VERSION_HIDDEN);
  zem_elf_link_symbol *plain = find("bar");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->root.type, ZEM_LINK_INDIRECT);
  EXPECT_EQ(find("bar", true), hidden);
  EXPECT_TRUE(plain->made_local);
}

TEST_F(ElfLinkAddTest, SizeAndTypeChangesOfACommonAreReported) {
  testkit::write_file(dir_ / "com.c", "int z; int tf;\n");
  ASSERT_TRUE(add(open(testkit::compile(dir_ / "com.c", "powerpc-unknown-eabi", {"-fcommon"})
                           .string())));
  // z grows from the 4 bytes of the common to 8. The definition is accepted with a warning, and
  // the entry takes the new size.
  ASSERT_TRUE(add(object("zdef.c", "int z[2] = {1, 2};\n")));
  EXPECT_TRUE(has_message("Warning: size of symbol `%s' changed from %lu in %B to %lu in %B"));
  EXPECT_EQ(find("z")->size, 8u);
  // Here the common data symbol meets a function of the same name. This is again only a warning,
  // and the type of the definition wins.
  ASSERT_TRUE(add(object("tf.s", ".text\n.globl tf\n.type tf,@function\ntf: blr\n")));
  EXPECT_TRUE(has_message("Warning: type of symbol `%s' changed from %d to %d in %B"));
  EXPECT_EQ(find("tf")->elf_type, ZEM_STT_FUNC);
}

TEST_F(ElfLinkAddTest, DefinitionsOfAnExcludedLibraryBecomeHidden) {
  zem_file *f = object("ex.s", ".data\n.globl a\na: .long 1\n.globl b\n.internal b\nb: .long 2\n"
                               ".text\nlis 3, ext@ha\n");
  // The flag has to be set before the add, because the visibility is lowered while the symbols are
  // merged. Only definitions are affected: a becomes hidden, b keeps its stricter internal
  // setting, and the undefined ext stays default.
  f->symbols_not_exported = 1;
  ASSERT_TRUE(add(f));
  EXPECT_EQ(zem_elf_visibility(find("a")->st_other), ZEM_STV_HIDDEN);
  EXPECT_EQ(zem_elf_visibility(find("b")->st_other), ZEM_STV_INTERNAL);
  EXPECT_EQ(zem_elf_visibility(find("ext")->st_other), ZEM_STV_DEFAULT);
}

TEST_F(ElfLinkAddTest, WarningSectionsBecomeWarningSymbolsAndLeaveTheProgram) {
  zem_file *f = object("warn.s", ".section .vok.warning.old_fn,\"\",@progbits\n"
                                 ".ascii \"old_fn is obsolete\"\n"
                                 ".text\n.globl old_fn\nold_fn: blr\n");
  ASSERT_TRUE(add(f));
  zem_section_record *warning = nullptr;
  // The section name ends in the symbol to warn about and its contents are the warning text. After
  // the add the section must be empty and excluded, so that the text does not end up in the
  // output.
  for (zem_section_record *s = f->first_section; s != nullptr; s = s->next)
    if (strcmp(s->name, ".vok.warning.old_fn") == 0) warning = s;
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->size, 0u);
  EXPECT_TRUE(warning->flags & ZEM_SEC_EXCLUDE);
  zem_elf_link_symbol *w = find("old_fn");
  ASSERT_NE(w, nullptr);
  // The table entry for the name is now the warning, and the real definition sits behind it. Code
  // that needs the definition has to follow the link first, as the last check does.
  ASSERT_EQ(w->root.type, ZEM_LINK_WARNING);
  EXPECT_STREQ(w->root.warning_text, "old_fn is obsolete");
  EXPECT_EQ(zem_elf_follow_links(w)->root.type, ZEM_LINK_DEFINED);
}

TEST_F(ElfLinkAddTest, SettlingFlagsAfterAllInputs) {
  ASSERT_TRUE(add(object("s.s", ".text\n.globl f\nf: blr\n.globl g\n.symver g, g@V1\ng: blr\n")));
  // Entries made outside ELF inputs: a script definition and a reference.
  zem_elf_link_symbol *script =
      zem_elf_sym(zem_link_hash_lookup(params.hash, "script_sym", true, true, false));
  script->root.type = ZEM_LINK_DEFINED;
  script->root.def_section = &zem_abs_section;
  zem_elf_link_symbol *ref = zem_elf_sym(zem_link_hash_lookup(params.hash, "ref", true, true, false));
  ref->root.type = ZEM_LINK_UNDEFINED;

  elf_symbol_walk_state state{&params, false};
  // The callback reports trouble through state.failed, so that field is checked before the flags
  // the walk has settled.
  zem_link_hash_walk(params.hash, elf_prepare_dynamic_symbol, &state);
  EXPECT_FALSE(state.failed);
  EXPECT_TRUE(script->defined_by_object);
  EXPECT_TRUE(ref->referenced_by_object && ref->strong_ref_by_object);
  EXPECT_EQ(find("f")->plt_entry, -1);
  // A hidden version defined in an executable is made local.
  EXPECT_TRUE(find("g@V1")->made_local);
  EXPECT_FALSE(find("f")->made_local);
}

TEST_F(ElfLinkAddTest, UniqueDefinitionsMarkTheSymbolAndTheOutput) {
  // The merge records the use of unique symbols in the ELF data of the output, so that data must
  // exist before the input is added.
  ASSERT_TRUE(zem_elf_make_obj_data(params.output));
  ASSERT_TRUE(add(object("u.s", ".data\n.globl u\n.type u,@gnu_unique_object\nu: .long 1\n")));
  EXPECT_TRUE(find("u")->unique_binding);
  EXPECT_NE(zem_elf_data(params.output)->osabi_symbols, 0u);
}

// A shared library's definition meeting an existing symbol: whether it
// loses (override), by the kind of the existing symbol and the output.
TEST_F(ElfLinkAddTest, SharedDefinitionOverrideGrouping) {
  zem_file *regular = object("common.c", "int z = 1; int f(void) { return z; }\n");
  zem_file *lib = object("lib.c", "int z = 2; int f(void) { return 2; }\n");
  ASSERT_NE(lib, nullptr);
  // The library is compiled as an ordinary object. This flag alone makes the merge treat it as a
  // shared library.
  lib->file_flags |= ZEM_F_DYNAMIC;
  zem_section_record *lib_data = nullptr;
  // Small variables may be placed in .sdata or .data on this target, so either name is accepted.
  for (zem_section_record *s = lib->first_section; s != nullptr; s = s->next)
    if (strcmp(s->name, ".sdata") == 0 || strcmp(s->name, ".data") == 0) lib_data = s;
  ASSERT_NE(lib_data, nullptr);
  zem_section_record *regular_data = nullptr;
  for (zem_section_record *s = regular->first_section; s != nullptr; s = s->next)
    if (strcmp(s->name, ".sdata") == 0 || strcmp(s->name, ".data") == 0) regular_data = s;
  ASSERT_NE(regular_data, nullptr);

  struct Case {
    const char *what;
    uint8_t old_kind;  // the existing regular symbol
    unsigned output;
    unsigned binding;
    unsigned type;
    bool expected;
  };
  // Expected is true when the library's definition loses to the existing symbol. The common row
  // with a global object and shared output is the one where the library wins, and each other
  // common row changes one column of it (output, binding or type) and flips the result. An
  // undefined symbol has nothing to defend, so the library's definition is taken.
  const Case cases[] = {
      {"definition, shared output", ZEM_LINK_DEFINED, ZEM_OUTPUT_SHARED, ZEM_STB_GLOBAL,
       ZEM_STT_OBJECT, true},
      {"common, executable", ZEM_LINK_COMMON, ZEM_OUTPUT_EXECUTABLE, ZEM_STB_GLOBAL,
       ZEM_STT_OBJECT, true},
      {"common, shared output", ZEM_LINK_COMMON, ZEM_OUTPUT_SHARED, ZEM_STB_GLOBAL,
       ZEM_STT_OBJECT, false},
      {"common, weak, shared output", ZEM_LINK_COMMON, ZEM_OUTPUT_SHARED, ZEM_STB_WEAK,
       ZEM_STT_OBJECT, true},
      {"common, function, shared output", ZEM_LINK_COMMON, ZEM_OUTPUT_SHARED, ZEM_STB_GLOBAL,
       ZEM_STT_FUNC, true},
      {"undefined, executable", ZEM_LINK_UNDEFINED, ZEM_OUTPUT_EXECUTABLE, ZEM_STB_GLOBAL,
       ZEM_STT_OBJECT, false},
  };
  zem_link_common_info info{2, regular_data};
  int n = 0;
  for (const Case &c : cases) {
    params.output_kind = c.output;
    // Each case gets a fresh name, so the state left by one merge cannot affect the next.
    const std::string name = "s" + std::to_string(n++);
    zem_elf_link_symbol *h =
        zem_elf_sym(zem_link_hash_lookup(params.hash, name.c_str(), true, true, false));
    h->root.type = c.old_kind;
    h->not_seen_by_elf = 0;
    if (c.old_kind == ZEM_LINK_DEFINED) {
      h->root.def_section = regular_data;
      h->defined_by_object = 1;
    } else if (c.old_kind == ZEM_LINK_COMMON) {
      h->root.common_info = &info;
      h->root.common_size = 4;
    } else {
      h->root.undef_owner = regular;
    }
    zem_elf_raw_symbol sym{};
    // The binding takes the high four bits and the type the low four: a weak object is (2 << 4) |
    // 1 = 0x21.
    sym.st_info = static_cast<uint8_t>((c.binding << 4) | c.type);
    sym.st_size = 4;
    // The merge may rewrite the section and the value through these pointers, so they are set anew
    // for each case. An overridden definition comes back with the undefined section, which turns
    // it into a mere reference.
    zem_section_record *section = lib_data;
    uint32_t value = 0;
    zem_elf_link_symbol *entry = nullptr;
    zem_file *old_file = nullptr;
    bool old_weak = false, skip = false, override = false, type_ok = false, size_ok = false,
         matched = false;
    uint32_t old_alignment = 0;
    ASSERT_TRUE(elf_merge_new_symbol(lib, &params, name.c_str(), &sym, &section, &value, &entry,
                                     &old_file, &old_weak, &old_alignment, &skip, &override,
                                     &type_ok, &size_ok, &matched))
        << c.what;
    EXPECT_EQ(override, c.expected) << c.what;
    if (c.expected) {
      EXPECT_TRUE(zem_is_und_section(section)) << c.what;
    }
    // The library's definition is remembered whether it won or lost.
    EXPECT_TRUE(h->shared_definition_seen) << c.what;
  }
}

}  // namespace
}  // namespace elflinktest
