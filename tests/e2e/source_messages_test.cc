// Messages about a place in an input name its source file and line (read
// from the input's debug information) and its symbols demangled, through
// the qv binary.
#include "testkit.h"

using namespace testkit;

namespace {

// googletest builds a new fixture for each test, so every test compiles and links in its own
// temporary directory and no output is left over from another test.
class SourceMessages : public testing::Test {
 protected:
  // Compiles a freestanding object whose foo calls an undefined function.
  fs::path object(const char *file, const char *source, const std::vector<std::string> &flags) {
    write_file(dir / file, source);
    return compile(dir / file, "powerpc-unknown-eabi", flags);
  }
  // The options go ahead of the fixed arguments, and out.bin is a relative name, so the directory
  // has to be passed to run_qv as well.
  CommandResult link(const fs::path &input, const std::vector<std::string> &options = {}) {
    std::vector<std::string> args(options);
    args.insert(args.end(), {"--oformat", "binary", input.string(), "-o", "out.bin"});
    return run_qv(args, dir.path());
  }

  TempDir dir;
};

// The call sits on the second line of both sources, which is where the expected ":2:" comes from.
// Adding a line above it breaks the checks.
constexpr const char *kC = "int bar(int);\nint foo(void) { return bar(2); }\n";
constexpr const char *kCxx = "namespace ns { int bar(int); }\nint foo(void) { return ns::bar(2); }\n";

TEST_F(SourceMessages, UndefinedReferenceNamesTheSourceLine) {
  REQUIRE_TOOL("clang-19");
  for (const char *version : {"-gdwarf-2", "-gdwarf-3", "-gdwarf-4"}) {
    fs::path input = object("t.c", kC, {version});
    CommandResult r = link(input);
    EXPECT_EQ(r.status, 1) << version;
    EXPECT_NE(r.err.find("t.o: In function `foo':\n" + (dir / "t.c").string() +
                         ":2: undefined reference to `bar'\n"),
              std::string::npos)
        << version << "\n" << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.bin")) << version;
  }
}

TEST_F(SourceMessages, DwarfFiveIsReportedOnceAndTheLinkFailsOnItsOwnMerits) {
  REQUIRE_TOOL("clang-19");
  // A bare -g leaves the DWARF version to clang's default, and the message expected below needs
  // that default to be 5.
  fs::path input = object("t.c", kC, {"-g"});
  CommandResult r = link(input);
  EXPECT_EQ(r.status, 1);
  const std::string version =
      "Dwarf Error: found dwarf version '5', this reader only handles version 2, 3 and 4 information.\n";
  const size_t at = r.err.find(version);
  ASSERT_NE(at, std::string::npos) << r.err;
  // Searching again from one past the first match finds a second copy of the message, if there is
  // one.
  EXPECT_EQ(r.err.find(version, at + 1), std::string::npos) << r.err;
  // Without line information the place falls back to section and offset. 0x18 is where the call
  // lies in foo, so it depends on the code clang generates.
  EXPECT_NE(r.err.find("t.c:(.text+0x18): undefined reference to `bar'\n"), std::string::npos) << r.err;
}

TEST_F(SourceMessages, SymbolsAreDemangledUnlessAskedNotTo) {
  REQUIRE_TOOL("clang-19");
  fs::path input = object("t.cc", kCxx, {"-gdwarf-4"});
  const std::string place = (dir / "t.cc").string() + ":2: undefined reference to ";

  CommandResult demangled = link(input);
  EXPECT_EQ(demangled.status, 1);
  EXPECT_NE(demangled.err.find("t.o: In function `foo()':\n" + place + "`ns::bar(int)'\n"), std::string::npos)
      << demangled.err;

  CommandResult raw = link(input, {"--no-demangle"});
  EXPECT_EQ(raw.status, 1);
  // Only the two symbol names differ from the demangled run; the file and line in place stay the
  // same.
  EXPECT_NE(raw.err.find("t.o: In function `_Z3foov':\n" + place + "`_ZN2ns3barEi'\n"), std::string::npos)
      << raw.err;

  CommandResult unknown = link(input, {"--demangle=bogus"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find(": unknown demangling style `bogus'\n"), std::string::npos) << unknown.err;
}

}  // namespace
