// The ELF archive pass: members are pulled in for undefined symbols, never
// for weak references, and for a common symbol only by a real definition.
#include "elflink_fixtures.h"

#include "zem/core/format.h"

namespace elflinktest {
namespace {

// Builds real archives for the tests: each member is compiled, packed in the given order with
// llvm-ar and opened again as an archive. The handles are kept in archives_, so an archive stays
// open while a test looks at symbols that came from its members.
class ElfLinkArchiveTest : public ElfLinkTest {
 protected:
  zem_file *archive(const std::string &name,
                    const std::vector<std::pair<std::string, std::string>> &members) {
    // The "s" makes llvm-ar write the symbol index, without which the archive pass refuses the
    // archive.
    std::vector<std::string> argv = {"llvm-ar-19", "rcs", (dir_ / name).string()};
    for (const auto &[file, source] : members) {
      testkit::write_file(dir_ / file, source);
      // With -fcommon a member such as "int cc;" offers a common symbol instead of a definition,
      // which the common test depends on.
      argv.push_back(
          testkit::compile(dir_ / file, "powerpc-unknown-eabi", {"-O1", "-fcommon"}).string());
    }
    auto r = testkit::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    zem_file *h = zem_open_read((dir_ / name).c_str(), "binary");
    if (h == nullptr) return nullptr;
    // The file was opened with the "binary" target, so the ELF target is set before the format is
    // identified.
    h->target = &kLinkBig;
    EXPECT_TRUE(zem_identify_format(h, ZEM_KIND_ARCHIVE)) << zem_error_text(zem_current_error());
    archives_.emplace_back(h);
    return h;
  }
  std::vector<elftest::Handle> archives_;
};

TEST_F(ElfLinkArchiveTest, PullsMembersForUndefinedSymbolsOnly) {
  REQUIRE_TOOL("llvm-ar-19");
  ASSERT_TRUE(add(object("main.c", "int lib_fn(void); extern int weak_only "
                                   "__attribute__((weak));\n"
                                   "int main(void) { return lib_fn() + (&weak_only != 0); }\n")));
  zem_file *lib = archive("lib.a", {{"m1.c", "int helper(void); int lib_fn(void) { return helper(); }\n"},
                                    {"m2.c", "int weak_only = 1; int other(void) { return 2; }\n"},
                                    {"m3.c", "int helper(void) { return 3; }\n"}});
  ASSERT_NE(lib, nullptr);
  ASSERT_TRUE(add(lib)) << zem_error_text(zem_current_error());
  // m1 brings a new undefined symbol, which a second pass resolves from m3.
  EXPECT_EQ(pulled_members(), (std::vector<std::string>{"lib_fn", "helper"}));
  EXPECT_EQ(find("lib_fn")->root.type, ZEM_LINK_DEFINED);
  EXPECT_EQ(find("helper")->root.type, ZEM_LINK_DEFINED);
  EXPECT_EQ(find("weak_only")->root.type, ZEM_LINK_UNDEFWEAK);
  // The name other exists only in m2, so its absence from the table shows that m2 was not loaded
  // for the weak reference.
  EXPECT_EQ(find("other"), nullptr);
}

TEST_F(ElfLinkArchiveTest, CommonSymbolPullsOnlyARealDataDefinition) {
  REQUIRE_TOOL("llvm-ar-19");
  testkit::write_file(dir_ / "main.c", "int cv; int cc; int cf;\nint main(void) { return cv + cc + cf; }\n");
  ASSERT_TRUE(add(open(testkit::compile(dir_ / "main.c", "powerpc-unknown-eabi", {"-O1", "-fcommon"})
                           .string())));
  // If main.c had defined cv outright, nothing would be left to pull, so the starting state is
  // checked first.
  ASSERT_EQ(find("cv")->root.type, ZEM_LINK_COMMON);
  // The three members offer a data definition, another common and a function for symbols that are
  // common in main.c. Only the first may replace a common.
  zem_file *lib = archive("lib.a", {{"d.c", "int cv = 3;\n"},
                                    {"c.c", "int cc;\n"},
                                    {"f.c", "int cf(void) { return 1; }\n"}});
  ASSERT_NE(lib, nullptr);
  ASSERT_TRUE(add(lib)) << zem_error_text(zem_current_error());
  EXPECT_EQ(pulled_members(), (std::vector<std::string>{"cv"}));
  EXPECT_EQ(find("cv")->root.type, ZEM_LINK_DEFINED);
  EXPECT_EQ(find("cc")->root.type, ZEM_LINK_COMMON);
  EXPECT_EQ(find("cf")->root.type, ZEM_LINK_COMMON);
}

TEST_F(ElfLinkArchiveTest, ArchiveWithoutIndexIsRefused) {
  REQUIRE_TOOL("llvm-ar-19");
  testkit::write_file(dir_ / "x.c", "int x = 1;\n");
  const auto object_path = testkit::compile(dir_ / "x.c", "powerpc-unknown-eabi", {});
  // The capital S suppresses the symbol index. The file is still a valid archive, so identifying
  // it succeeds and the refusal comes from the add.
  auto r = testkit::run({"llvm-ar-19", "rcS", (dir_ / "noindex.a").string(), object_path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  zem_file *h = zem_open_read((dir_ / "noindex.a").c_str(), "binary");
  ASSERT_NE(h, nullptr);
  h->target = &kLinkBig;
  archives_.emplace_back(h);
  ASSERT_TRUE(zem_identify_format(h, ZEM_KIND_ARCHIVE));
  EXPECT_FALSE(add(h));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_ARMAP);
}

TEST_F(ElfLinkArchiveTest, ProbeFindsVersionedReferencesByTheirPlainForms) {
  auto probe = [&](const char *name) {
    return _zem_elf_archive_symbol_probe(nullptr, &params, {name, zem_hash_string(name)});
  };
  // The undefined entries are put straight into the table, so the probe can be tested without an
  // archive.
  zem_link_hash_lookup(params.hash, "sym@V1", true, true, false)->type = ZEM_LINK_UNDEFINED;
  zem_link_hash_lookup(params.hash, "bare", true, true, false)->type = ZEM_LINK_UNDEFINED;
  // The default version "sym@@V1" also answers for "sym@V1", found by dropping one @. For
  // "bare@@V2" that form is missing too, so the name is cut before the @ and matches "bare".
  EXPECT_EQ(probe("sym@@V1"), &find("sym@V1")->root);
  EXPECT_EQ(probe("bare@@V2"), &find("bare")->root);
  EXPECT_EQ(probe("none@@V2"), nullptr);
  // A single @ marks a version that is not the default, so it must not satisfy a reference to the
  // plain name even though "bare" is undefined.
  EXPECT_EQ(probe("bare@V2"), nullptr);
}

}  // namespace
}  // namespace elflinktest
