// Shared libraries as inputs of qv: a C program against the cross C
// library, --as-needed, the search for libraries named in DT_NEEDED entries
// (-rpath-link, -rpath, run paths with $ORIGIN, the not-found and
// may-conflict warnings, the second pass for another major version),
// libraries made by qv needing each other, the names -l records, undefined
// symbols of a library, little-endian libraries, and candidates that are not
// regular files.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "ppc_programs.h"
#include "testkit.h"

using namespace testkit;
using namespace ppc_programs;

namespace {

// The dynamic link of a C program against the cross C library, with `more`
// after the program's object, under the cross C library's sysroot.
std::vector<std::string> program_link(const fs::path &object, const std::vector<std::string> &more,
                                      const fs::path &output) {
  return ProgramLine()
      .options({"-L" + kPpcLibDir.string()})
      .inputs(std::vector<std::string>{object.string()} + more)
      .search({})
      .to(output);
}

// qv with a time limit: a candidate that blocks on open must not hang the test.
CommandResult run_qv_limited(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"timeout", "15", qv_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

class SharedInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("clang-19");
    REQUIRE_TOOL("ld.lld-19");
    REQUIRE_TOOL("llvm-readelf-19");
    if (!fs::exists(kPpcSysroot / "lib" / "libc.so") || !fs::exists(kPpcGccLib / "crtbegin.o"))
      GTEST_SKIP() << "no cross C library";
  }

  fs::path object(const std::string &name, const std::string &source,
                  const std::vector<std::string> &flags = {"-O1"}) {
    write_file(dir_ / name, source);
    return compile(dir_ / name, "powerpc-linux-gnu", flags);
  }
  // A shared library made by the peer (input fixtures only).
  // Its soname is its file name unless the flags give one ("" for none).
  fs::path library(const fs::path &path, const std::string &source,
                   const std::vector<std::string> &link_flags = {}) {
    fs::create_directories(path.parent_path());
    const fs::path obj = object(path.filename().string() + ".c", source, {"-O1", "-fPIC"});
    std::vector<std::string> argv = {"ld.lld-19", "-shared", obj.string(), "-o", path.string()};
    const bool own_soname =
        std::find(link_flags.begin(), link_flags.end(), "-soname") != link_flags.end();
    if (!own_soname) argv.insert(argv.end(), {"-soname", path.filename().string()});
    for (size_t i = 0; i < link_flags.size(); ++i) {
      if (link_flags[i] == "-soname" && i + 1 < link_flags.size() && link_flags[i + 1].empty())
        ++i;
      else
        argv.push_back(link_flags[i]);
    }
    const CommandResult r = run(argv, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }
  std::string dynamic_of(const fs::path &file) {
    const CommandResult r = run({"llvm-readelf-19", "-d", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TempDir dir_;
};

TEST_F(SharedInputs, ProgramAgainstTheCrossCLibraryRuns) {
  REQUIRE_TOOL("qemu-ppc");
  const fs::path main = object("hello.c", "#include <stdio.h>\n"
                                          "int main(void) { printf(\"hello %d\\n\", 42); "
                                          "return 7; }\n");
  const fs::path program = dir_ / "hello";
  const CommandResult link = run_qv(program_link(main, {}, program));
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_FALSE(contains(link.err, "not found")) << link.err;
  const std::string dynamic = dynamic_of(program);
  EXPECT_TRUE(contains(dynamic, "Shared library: [libc.so.6]")) << dynamic;
  // ld.so.1 is named as-needed by the C library's script and nothing of the
  // program wants it directly.
  EXPECT_FALSE(contains(dynamic, "Shared library: [ld.so.1]")) << dynamic;
  const CommandResult ran = run_ppc(program);
  EXPECT_EQ(ran.status, 7) << ran.err;
  EXPECT_EQ(ran.out, "hello 42\n");
}

TEST_F(SharedInputs, AsNeededDropsAnUnusedLibrary) {
  const fs::path used = library(dir_ / "libused.so", "int used(void) { return 5; }\n");
  const fs::path unused = library(dir_ / "libunused.so", "int unused(void) { return 6; }\n");
  const fs::path main = object("main.c", "int used(void); int main(void) { return used(); }\n");
  const fs::path program = dir_ / "prog";
  const CommandResult link = run_qv(program_link(
      main, {"--as-needed", unused.string(), used.string(), "--no-as-needed"}, program));
  ASSERT_EQ(link.status, 0) << link.err;
  const std::string dynamic = dynamic_of(program);
  EXPECT_TRUE(contains(dynamic, "Shared library: [libused.so]")) << dynamic;
  EXPECT_FALSE(contains(dynamic, "libunused.so")) << dynamic;

  // Without --as-needed both are needed.
  const CommandResult both =
      run_qv(program_link(main, {unused.string(), used.string()}, dir_ / "prog2"));
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_TRUE(contains(dynamic_of(dir_ / "prog2"), "Shared library: [libunused.so]"));
}

TEST_F(SharedInputs, NeededLibrariesAreSearchedAlongThePathsOrWarnedAbout) {
  // libtop.so needs libdep.so, which lives in a directory of its own.
  const fs::path dep = library(dir_ / "deps" / "libdep.so", "int dep(void) { return 3; }\n");
  const fs::path top = library(dir_ / "libtop.so",
                               "int dep(void); int top(void) { return dep(); }\n",
                               {(dir_ / "deps" / "libdep.so").string()});
  const fs::path origin = library(dir_ / "liborigin.so",
                                  "int dep(void); int top2(void) { return dep(); }\n",
                                  {dep.string(), "-rpath", "$ORIGIN/deps"});
  const fs::path main = object("main.c", "int main(void) { return 0; }\n");
  const std::string deps = (dir_ / "deps").string();
  auto warning_for = [](const fs::path &by) {
    return "warning: libdep.so, needed by " + by.string() +
           ", not found (try using -rpath or -rpath-link)";
  };
  struct Case {
    std::vector<std::string> args;
    fs::path library;
    bool warns;
  };
  const std::vector<Case> cases = {
      {{}, top, true},
      {{"-rpath-link", deps}, top, false},
      // An empty piece tries the bare name; a missing directory is passed over.
      {{"-rpath-link=" + (dir_ / "none").string() + "::" + deps}, top, false},
      {{"-rpath", deps}, top, false},
      // The library's own run path, $ORIGIN standing for its directory.
      {{}, origin, false},
      // The sim emulations follow neither -rpath nor run paths.
      {{"-m", "elf32ppcsim", "-rpath", deps}, top, true},
      {{"-m", "elf32ppcsim"}, origin, true},
  };
  for (const Case &c : cases) {
    std::vector<std::string> more = c.args;
    const bool other_emulation = !more.empty() && more[0] == "-m";
    if (other_emulation) more.erase(more.begin(), more.begin() + 2);
    more.push_back(c.library.string());
    std::vector<std::string> args = program_link(main, more, dir_ / "prog");
    if (other_emulation) args[1] = c.args[1];
    const CommandResult link = run_qv(args);
    EXPECT_EQ(contains(link.err, warning_for(c.library)), c.warns)
        << c.library << " " << (c.args.empty() ? "" : c.args.back()) << "\n" << link.err;
  }
}

TEST_F(SharedInputs, UndefinedSymbolsOfALibrary) {
  const fs::path lib = library(dir_ / "libhole.so",
                               "int missing_fn(void); int call_hole(void) { return missing_fn(); }\n");
  const fs::path main =
      object("main.c", "int call_hole(void); int main(void) { return call_hole(); }\n");
  const CommandResult strict = run_qv(
      program_link(main, {"--no-allow-shlib-undefined", lib.string()}, dir_ / "strict"));
  EXPECT_NE(strict.status, 0);
  EXPECT_TRUE(contains(strict.err, "missing_fn")) << strict.err;
  EXPECT_FALSE(fs::exists(dir_ / "strict"));
  // Allowed on request.
  const CommandResult lax =
      run_qv(program_link(main, {"--allow-shlib-undefined", lib.string()}, dir_ / "lax"));
  EXPECT_EQ(lax.status, 0) << lax.err;
}

TEST_F(SharedInputs, CandidatesThatAreNotRegularFilesAreNeverOpened) {
  REQUIRE_TOOL("timeout");
  const fs::path fifos = dir_ / "fifos";
  fs::create_directories(fifos);
  ASSERT_EQ(mkfifo((fifos / "libpipe.so").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((fifos / "libdep.so").c_str(), 0600), 0);
  const fs::path main = object("main.c", "int main(void) { return 0; }\n");

  // -lpipe: the FIFO in the search directory is passed over.
  const CommandResult l = run_qv_limited(program_link(main, {"-L" + fifos.string(), "-lpipe"},
                                                      dir_ / "a"));
  EXPECT_NE(l.status, 124) << "qv blocked on a FIFO";
  EXPECT_TRUE(contains(l.err, "cannot find -lpipe")) << l.err;

  // A DT_NEEDED candidate that is a FIFO is not found.
  library(dir_ / "real" / "libdep.so", "int dep(void) { return 1; }\n");
  const fs::path top = library(dir_ / "libtop.so", "int dep(void); int top(void) { return dep(); }\n",
                               {(dir_ / "real" / "libdep.so").string()});
  const CommandResult n = run_qv_limited(
      program_link(main, {"-rpath-link", fifos.string(), top.string()}, dir_ / "b"));
  EXPECT_NE(n.status, 124) << "qv blocked on a FIFO";
  EXPECT_TRUE(contains(n.err, "libdep.so, needed by " + top.string() + ", not found")) << n.err;
}

TEST_F(SharedInputs, LibrariesFoundByNameRecordTheNameTheyWereFoundBy) {
  // Without a soname, -lNAME records libNAME.so and -l:NAME records NAME.
  library(dir_ / "found" / "libplain.so", "int plain(void) { return 1; }\n", {"-soname", ""});
  library(dir_ / "found" / "libplain.so.3", "int plain(void) { return 1; }\n", {"-soname", ""});
  const fs::path main = object("main.c", "int plain(void); int main(void) { return plain(); }\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-lplain", "Shared library: [libplain.so]"},
      {"-l:libplain.so.3", "Shared library: [libplain.so.3]"},
  };
  for (const auto &[option, needed] : cases) {
    const fs::path program = dir_ / "prog";
    const CommandResult link =
        run_qv(program_link(main, {"-L" + (dir_ / "found").string(), option}, program));
    ASSERT_EQ(link.status, 0) << option << "\n" << link.err;
    EXPECT_TRUE(contains(dynamic_of(program), needed)) << option << "\n" << dynamic_of(program);
  }
}

TEST_F(SharedInputs, ANeededLibraryAlreadyInTheLinkIsKnownByItsFile) {
  // libq.so.1 carries the soname libq.so.1.0, so only the file tells that
  // the DT_NEEDED name libq.so.1 of libuser.so is the library given.
  library(dir_ / "stub" / "libq.so.1", "int q(void) { return 0; }\n");
  const fs::path user = library(dir_ / "libuser.so",
                                "int q(void); int user(void) { return q(); }\n",
                                {(dir_ / "stub" / "libq.so.1").string()});
  const fs::path real = library(dir_ / "q" / "libq.so.1", "int q(void) { return 2; }\n",
                                {"-soname", "libq.so.1.0"});
  fs::create_directories(dir_ / "copy");
  fs::copy_file(real, dir_ / "copy" / "libq.so.1");
  const fs::path main = object("main.c", "int user(void); int main(void) { return user(); }\n");
  const std::string conflict = "warning: libq.so.1, needed by " + user.string() +
                               ", may conflict with libq.so.1.0";
  // The same file under the -rpath-link directory: nothing to warn about.
  const CommandResult same = run_qv(program_link(
      main, {"-rpath-link", (dir_ / "q").string(), real.string(), user.string()}, dir_ / "a"));
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_FALSE(contains(same.err, "may conflict")) << same.err;
  // Another file of the same major version: the two may conflict.
  const CommandResult other =
      run_qv(program_link(main, {"-rpath-link", (dir_ / "q").string(),
                                 (dir_ / "copy" / "libq.so.1").string(), user.string()},
                          dir_ / "b"));
  EXPECT_TRUE(contains(other.err, conflict)) << other.err;
}

TEST_F(SharedInputs, LibrariesMadeByQvChainThroughDtNeeded) {
  REQUIRE_TOOL("qemu-ppc");
  // libtop.so needs libbase.so; both are made by qv.
  write_file(dir_ / "base.c", "int base(int x) { return x * 2; }\n");
  write_file(dir_ / "top.c", "int base(int); int top(int x) { return base(x) + 1; }\n");
  const fs::path deps = dir_ / "deps";
  fs::create_directories(deps);
  ASSERT_EQ(run_qv({"-m", "elf32ppclinux", "-shared", "-soname", "libbase.so",
                    compile(dir_ / "base.c", "powerpc-linux-gnu", {"-O1", "-fPIC"}).string(), "-o",
                    (deps / "libbase.so").string()})
                .status,
            0);
  const fs::path top = dir_ / "libtop.so";
  const CommandResult made =
      run_qv({"-m", "elf32ppclinux", "-shared", "-soname", "libtop.so",
              compile(dir_ / "top.c", "powerpc-linux-gnu", {"-O1", "-fPIC"}).string(),
              (deps / "libbase.so").string(), "-o", top.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(contains(dynamic_of(top), "Shared library: [libbase.so]"));

  // The program names only libtop.so; libbase.so is found through -rpath-link.
  const fs::path main = object("main.c", "#include <stdio.h>\nint top(int);\n"
                                         "int main(void) { printf(\"%d\\n\", top(20)); return 0; }\n");
  const fs::path program = dir_ / "prog";
  const CommandResult link = run_qv(program_link(
      main, {top.string(), "-rpath-link", deps.string(), "-rpath",
             dir_.path().string() + ":" + deps.string()},
      program));
  ASSERT_EQ(link.status, 0) << link.err;
  const std::string dynamic = dynamic_of(program);
  EXPECT_TRUE(contains(dynamic, "Shared library: [libtop.so]")) << dynamic;
  EXPECT_FALSE(contains(dynamic, "libbase.so")) << dynamic;
  const CommandResult ran = run_ppc(program);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "41\n");

  // A program that calls into libbase.so itself must name it.
  const fs::path direct =
      object("direct.c", "int top(int); int base(int);\n"
                         "int main(void) { return top(1) + base(2); }\n");
  const CommandResult missing = run_qv(
      program_link(direct, {top.string(), "-rpath-link", deps.string()}, dir_ / "direct"));
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(contains(missing.err, "undefined reference to symbol 'base'")) << missing.err;
  EXPECT_TRUE(contains(missing.err, "DSO missing from command line")) << missing.err;
  // ... unless libtop.so's DT_NEEDED entries are copied: then it is needed.
  const CommandResult copied = run_qv(program_link(
      direct, {"--copy-dt-needed-entries", top.string(), "-rpath-link", deps.string()},
      dir_ / "copied"));
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_TRUE(contains(dynamic_of(dir_ / "copied"), "Shared library: [libbase.so]"));
}

TEST_F(SharedInputs, ACandidateNeedingAnotherMajorVersionWaitsForTheSecondPass) {
  // libv.so.1 is in the link; the first libx.so found needs libv.so.2.
  const fs::path v1 = library(dir_ / "libv.so.1", "int v(void) { return 1; }\n");
  const fs::path v2 = library(dir_ / "stub" / "libv.so.2", "int v(void) { return 2; }\n");
  const fs::path conflicting = library(dir_ / "a" / "libx.so",
                                       "int v(void); int x(void) { return v(); }\n",
                                       {v2.string()});
  const fs::path fitting = library(dir_ / "b" / "libx.so", "int x(void) { return 3; }\n");
  const fs::path user =
      library(dir_ / "libuser.so", "int x(void); int user(void) { return x(); }\n",
              {fitting.string()});
  const fs::path main = object("main.c", "int main(void) { return 0; }\n");
  const CommandResult link = run_qv(program_link(
      main, {"--verbose", v1.string(), user.string(), "-rpath-link", (dir_ / "a").string(),
             "-rpath", (dir_ / "b").string()},
      dir_ / "prog"));
  EXPECT_TRUE(contains(link.out + link.err, "found libx.so at " + fitting.string()))
      << link.out << link.err;
  EXPECT_FALSE(contains(link.out + link.err, "found libx.so at " + conflicting.string()));
}

TEST_F(SharedInputs, LittleEndianLibrariesAreReadInTheirOwnByteOrder) {
  write_file(dir_ / "dep.c", "int le_dep(void) { return 4; }\n");
  write_file(dir_ / "use.c", "int le_dep(void); int le_use(void) { return le_dep(); }\n");
  const fs::path dep_object = compile(dir_ / "dep.c", "powerpcle-linux-gnu", {"-O1", "-fPIC"});
  const fs::path use_object = compile(dir_ / "use.c", "powerpcle-linux-gnu", {"-O1", "-fPIC"});
  const fs::path dep = dir_ / "liblep.so";
  ASSERT_EQ(run({"ld.lld-19", "-shared", "-soname", "liblep.so.1", dep_object.string(), "-o",
                 dep.string()})
                .status,
            0);
  const fs::path output = dir_ / "libuse.so";
  const CommandResult link = run_qv({"-m", "elf32lppclinux", "-shared", use_object.string(),
                                     dep.string(), "-o", output.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_TRUE(contains(dynamic_of(output), "Shared library: [liblep.so.1]"));
}

}  // namespace
