// C++ programs of several translation units linked statically against the
// cross C++ library: exceptions thrown in one unit and caught in another,
// RTTI, inline functions and templates defined in every unit (COMDAT groups
// keep one copy), static objects constructed and destroyed in order, and
// iostream. They run under qemu.
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ppc_programs.h"
#include "testkit.h"

using namespace testkit;
using namespace ppc_programs;

namespace {

// Shared by the units: a class hierarchy with inline virtual functions (its
// vtable and type information are COMDAT in every unit), a template and an
// inline function with a static local, and a tracer of static objects
// (which prints through stdio: the prioritised one runs before the
// iostream objects are made).
constexpr const char *kHeader = R"(
#include <cstdio>
#include <iostream>
#include <string>
struct Shape { virtual ~Shape() {} virtual std::string name() const { return "shape"; } };
struct Circle : Shape { std::string name() const override { return "circle"; } };
struct Square : Shape { std::string name() const override { return "square"; } };
struct AppError { int code; explicit AppError(int c) : code(c) {} };
template <class T> __attribute__((noinline)) T twice(T x) { return x + x; }
inline int &calls() { static int n = 0; return n; }
struct Tracer {
  const char *name;
  explicit Tracer(const char *n) : name(n) { std::printf("construct %s\n", name); }
  ~Tracer() { std::printf("destroy %s\n", name); }
};
Shape *make(int which);
int check(int value);
void rethrow_through(int value);
)";

constexpr const char *kMain = R"(
#include <stdexcept>
#include <typeinfo>
#include <sstream>
#include "shapes.h"
static Tracer main_tracer("main");
int main() {
  try { check(-1); } catch (const std::invalid_argument &e) { std::cout << "caught " << e.what() << "\n"; }
  try { rethrow_through(7); } catch (const AppError &e) { std::cout << "caught AppError " << e.code << "\n"; }
  try { check(1000); } catch (const std::exception &e) { std::cout << "caught std::exception " << e.what() << "\n"; }
  for (int which = 0; which < 3; ++which) {
    Shape *s = make(which);
    Circle *c = dynamic_cast<Circle *>(s);
    std::cout << s->name() << " circle=" << (c != nullptr) << " typeid=" << typeid(*s).name()
              << " same=" << (typeid(*s) == typeid(Square)) << "\n";
    delete s;
  }
  std::ostringstream text;
  text << twice(21) << ' ' << twice(1.25) << ' ' << twice(std::string("ab")) << ' ' << 3.5e10;
  std::cout << text.str() << " calls=" << calls() << std::endl;
  return 0;
}
)";

constexpr const char *kShapes = R"(
#include <stdexcept>
#include "shapes.h"
static Tracer shapes_tracer("shapes");
Shape *make(int which) {
  ++calls();
  if (which == 0) return new Circle;
  if (which == 1) return new Square;
  return new Shape;
}
int check(int value) {
  ++calls();
  if (value < 0) throw std::invalid_argument("negative");
  if (value > 100) throw std::out_of_range("too large");
  return twice(value);
}
)";

// Unwinds through a frame with a destructor to run and a catch-all handler
// that rethrows. The prioritised constructor runs before every other one.
constexpr const char *kRethrow = R"(
#include "shapes.h"
static Tracer rethrow_tracer("rethrow");
__attribute__((init_priority(200))) static Tracer first_tracer("first");
static void inner(int value) { Tracer local("local"); throw AppError(twice(value)); }
void rethrow_through(int value) {
  try { inner(value); } catch (...) { std::cout << "rethrowing\n"; throw; }
}
)";

constexpr const char *kExpected =
    "construct first\n"
    "construct main\n"
    "construct shapes\n"
    "construct rethrow\n"
    "caught negative\n"
    "construct local\n"
    "destroy local\n"
    "rethrowing\n"
    "caught AppError 14\n"
    "caught std::exception too large\n"
    "circle circle=1 typeid=6Circle same=0\n"
    "square circle=0 typeid=6Square same=1\n"
    "shape circle=0 typeid=5Shape same=0\n"
    "42 2.5 abab 3.5e+10 calls=5\n"
    "destroy rethrow\n"
    "destroy shapes\n"
    "destroy main\n"
    "destroy first\n";

bool have_static_cxx_library() {
  return fs::exists(kPpcSysroot / "lib" / "libc.a") && fs::exists(kPpcGccLib / "libstdc++.a") &&
         fs::exists(kPpcGccLib / "crtbeginT.o");
}

enum class Output { kStatic, kDynamic, kShared };

// A C++ program or shared library, with the start files and libraries in
// the order a compiler driver gives them. The sysroot serves the C library's
// `libc.so` script, which names its files by absolute paths.
CommandResult link_cxx(Output kind, const std::vector<fs::path> &inputs, const fs::path &output,
                       const std::vector<std::string> &options = {}) {
  ProgramLine line;
  line.options({"--eh-frame-hdr"}).libraries({"-lstdc++", "-lm", "-lc", "-lgcc_s", "-lgcc"});
  switch (kind) {
    case Output::kStatic:
      line.kind(LinkKind::static_executable)
          .options({"--eh-frame-hdr", "-z", "max-page-size=0x10000", "-z",
                    "common-page-size=0x1000"})
          .libraries({"--start-group", "-lstdc++", "-lm", "-lc", "-lgcc", "-lgcc_eh",
                      "--end-group"});
      break;
    case Output::kDynamic:
      line.kind(LinkKind::executable);
      break;
    case Output::kShared:
      line.kind(LinkKind::shared);
      break;
  }
  std::vector<std::string> objects = options;
  for (const fs::path &in : inputs) objects.push_back(in.string());
  return run_qv(line.inputs(objects).to(output));
}

// Links `inputs` into a static program, which must run and print what the
// suite's program prints.
void expect_static_program_runs(const std::vector<fs::path> &inputs, const fs::path &program) {
  CommandResult link = link_cxx(Output::kStatic, inputs, program);
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult r = run_ppc(program);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kExpected);
}

// How often each symbol name appears in llvm-nm's listing of a file.
std::map<std::string, int> symbol_counts(const fs::path &file) {
  CommandResult nm = run({"llvm-nm-19", file.string()});
  EXPECT_EQ(nm.status, 0) << nm.err;
  std::map<std::string, int> counts;
  static const std::regex line(R"(^(?:[0-9a-f]+)?\s+\S\s+(\S+)$)");
  std::istringstream in(nm.out);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) ++counts[m[1]];
  }
  return counts;
}

// The program is compiled and linked once for all tests of the suite.
class CxxPrograms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_tool("clang-19") || !have_static_cxx_library()) return;
    dir_ = new TempDir;
    write_file(*dir_ / "shapes.h", kHeader);
    const std::pair<const char *, const char *> units[] = {
        {"main.cc", kMain}, {"shapes.cc", kShapes}, {"rethrow.cc", kRethrow}};
    for (const auto &[name, source] : units) {
      write_file(*dir_ / name, source);
      objects_.push_back(compile(*dir_ / name, "powerpc-linux-gnu", {"-O1"}));
    }
    program_ = *dir_ / "shapes";
    link_ = link_cxx(Output::kStatic, objects_, program_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    objects_.clear();
  }
  void SetUp() override {
    REQUIRE_TOOL("clang-19");
    if (!have_static_cxx_library()) GTEST_SKIP() << "the static cross C++ library is not installed";
    ASSERT_EQ(link_.status, 0) << link_.err;
  }

  static TempDir *dir_;
  static std::vector<fs::path> objects_;
  static fs::path program_;
  static CommandResult link_;
};

TempDir *CxxPrograms::dir_ = nullptr;
std::vector<fs::path> CxxPrograms::objects_;
fs::path CxxPrograms::program_;
CommandResult CxxPrograms::link_;

TEST_F(CxxPrograms, ExceptionsRttiStaticObjectsAndIostreamRun) {
  REQUIRE_TOOL("qemu-ppc");
  CommandResult r = run_ppc(program_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kExpected);
}

TEST_F(CxxPrograms, DefinitionsInEveryUnitKeepOneCopy) {
  REQUIRE_TOOL("llvm-nm-19");
  // Every unit defines these (weak, in COMDAT groups); the program has one.
  // The static local of the inline function must be one object, or the
  // count that the program prints would be wrong.
  const char *shared[] = {"_Z5twiceIiET_S0_", "_ZZ5callsvE1n",  "_ZTI6Circle",
                          "_ZTS6Circle",      "_ZN6TracerD2Ev", "DW.ref.__gxx_personality_v0"};
  std::map<std::string, int> in_objects;
  for (const fs::path &o : objects_)
    for (const auto &[name, n] : symbol_counts(o)) in_objects[name] += n;
  const std::map<std::string, int> in_program = symbol_counts(program_);
  for (const char *name : shared) {
    SCOPED_TRACE(name);
    EXPECT_GE(in_objects[name], 2);
    EXPECT_EQ(in_program.count(name) ? in_program.at(name) : 0, 1);
  }
}

TEST_F(CxxPrograms, UnwindTablesDescribeOnlyKeptCode) {
  REQUIRE_TOOL("llvm-dwarfdump-19");
  REQUIRE_TOOL("llvm-readelf-19");
  // The frames of the discarded duplicates are gone: no FDE is left
  // pointing at address 0, and the search table has one entry per FDE. The
  // inputs' zero terminators are dropped but the last (the start files'
  // unwinder registration reads up to the first one).
  CommandResult frames = run({"llvm-dwarfdump-19", "--eh-frame", program_.string()});
  ASSERT_EQ(frames.status, 0) << frames.err;
  size_t fdes = 0;
  static const std::regex fde(R"( FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.\.)");
  for (auto it = std::sregex_iterator(frames.out.begin(), frames.out.end(), fde);
       it != std::sregex_iterator(); ++it) {
    ++fdes;
    EXPECT_NE(std::stoul((*it)[1], nullptr, 16), 0u) << it->str();
  }
  EXPECT_GT(fdes, 100u);
  const size_t terminator = frames.out.find(" ZERO terminator");
  EXPECT_NE(terminator, std::string::npos);
  EXPECT_EQ(frames.out.find(" ZERO terminator", terminator + 1), std::string::npos);
  CommandResult header = run({"llvm-readelf-19", "-u", program_.string()});
  EXPECT_EQ(header.err, "");
  EXPECT_NE(header.out.find("fde_count: " + std::to_string(fdes) + "\n"), std::string::npos)
      << fdes;
}

// A link takes the discarded copies of groups off their inputs' section
// lists as it loads the inputs, or, with a map or garbage collection, once
// the KEEP statements have run; it keeps them there when it is to list what
// the collection removes. Each pair of links below makes the same program,
// debugging information (relocations into discarded copies) included, and
// the map lists the copies from where they went.
TEST_F(CxxPrograms, DiscardedCopiesMakeTheSameProgramWhereverTheyGo) {
  std::vector<fs::path> with_debug;
  for (const char *unit : {"main", "shapes", "rethrow"}) {
    const fs::path copy = *dir_ / (std::string(unit) + "_g.cc");
    fs::copy_file(*dir_ / (std::string(unit) + ".cc"), copy, fs::copy_options::overwrite_existing);
    with_debug.push_back(compile(copy, "powerpc-linux-gnu", {"-O1", "-g"}));
  }
  const fs::path map = *dir_ / "shapes.map";
  const std::pair<std::vector<std::string>, std::vector<std::string>> pairs[] = {
      {{}, {"-Map", map.string()}},
      {{"--gc-sections"}, {"--gc-sections", "--print-gc-sections"}},
      {{"--gc-sections", "-Map", map.string()}, {"--gc-sections", "--print-gc-sections"}},
  };
  for (const std::vector<fs::path> &objects : {objects_, with_debug}) {
    for (const auto &[first, second] : pairs) {
      SCOPED_TRACE(objects.front().filename().string() + " " + testing::PrintToString(second));
      const fs::path a = *dir_ / "shapes-a", b = *dir_ / "shapes-b";
      fs::remove(map);
      CommandResult one = link_cxx(Output::kStatic, objects, a, first);
      CommandResult two = link_cxx(Output::kStatic, objects, b, second);
      ASSERT_EQ(one.status, 0) << one.err;
      ASSERT_EQ(two.status, 0) << two.err;
      EXPECT_TRUE(read_file(a) == read_file(b));
      if (!fs::exists(map)) continue;
      const std::string listing = read_file(map);
      const size_t discarded = listing.find("Discarded input sections");
      ASSERT_NE(discarded, std::string::npos);
      EXPECT_NE(listing.find(".text._Z5twiceIiET_S0_", discarded), std::string::npos);
    }
  }
}

// Many units instantiating the same templates, with exceptions: the copies
// of later units are sure to be discarded, and the workers reading the
// units ahead leave them unmade unless a map is asked for. The program is
// the same bytes either way, and runs.
TEST_F(CxxPrograms, ManyUnitsOfTheSameTemplatesMakeTheSameProgramWithOrWithoutAMap) {
  constexpr int kUnits = 40;
  write_file(*dir_ / "stages.h",
             "template <int N> struct Stage {\n"
             "  virtual ~Stage() {}\n"
             "  virtual int run(int v) const { if (v < 0) throw N; return v * N; }\n"
             "};\n"
             "template <int N> int fold(int v) {\n"
             "  Stage<N> s;\n  try { return s.run(v); } catch (int e) { return e; }\n}\n");
  std::vector<fs::path> objects;
  std::string declarations, calls;
  int expected = 0;
  for (int k = 0; k < kUnits; ++k) {
    const std::string unit = "unit" + std::to_string(k);
    write_file(*dir_ / (unit + ".cc"),
               "#include \"stages.h\"\nint " + unit + "(int v) { return fold<1>(v) + fold<2>(v) + fold<" +
                   std::to_string(3 + k % 4) + ">(v); }\n");
    objects.push_back(compile(*dir_ / (unit + ".cc"), "powerpc-linux-gnu", {"-O1"}));
    declarations += "int " + unit + "(int);\n";
    calls += "  sum += " + unit + "(" + std::to_string(k % 3 - 1) + ");\n";
    const int v = k % 3 - 1, n = 3 + k % 4;
    expected += v < 0 ? 1 + 2 + n : v * (1 + 2 + n);
  }
  write_file(*dir_ / "stages_main.cc", "#include <cstdio>\n" + declarations +
                                           "int main() {\n  int sum = 0;\n" + calls +
                                           "  std::printf(\"%d\\n\", sum);\n}\n");
  objects.insert(objects.begin(), compile(*dir_ / "stages_main.cc", "powerpc-linux-gnu", {"-O1"}));
  const fs::path plain = *dir_ / "stages", mapped = *dir_ / "stages-mapped";
  CommandResult one = link_cxx(Output::kStatic, objects, plain);
  CommandResult two = link_cxx(Output::kStatic, objects, mapped, {"-Map", (*dir_ / "stages.map").string()});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_TRUE(read_file(plain) == read_file(mapped));
  if (!have_tool("qemu-ppc")) return;
  CommandResult r = run_ppc(plain);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(expected) + "\n");
}

// Units whose constructors go to `.ctors` and `.ctors.NNNNN` (run from the
// end) land in `.init_array` (run from the start): their order must come out
// the same.
TEST_F(CxxPrograms, ConstructorsOfCtorsSectionsRunInTheSameOrder) {
  REQUIRE_TOOL("qemu-ppc");
  std::vector<fs::path> objects;
  for (const char *unit : {"main", "shapes", "rethrow"}) {
    const fs::path copy = *dir_ / (std::string(unit) + "_ctors.cc");
    fs::copy_file(*dir_ / (std::string(unit) + ".cc"), copy, fs::copy_options::overwrite_existing);
    objects.push_back(compile(copy, "powerpc-linux-gnu", {"-O1", "-fno-use-init-array"}));
  }
  expect_static_program_runs(objects, *dir_ / "shapes-ctors");
}

// A partial link keeps the COMDAT groups and unwind tables of its units for
// the final link, which then keeps one copy of each group.
TEST_F(CxxPrograms, PartialLinkThenFinalLinkRuns) {
  REQUIRE_TOOL("qemu-ppc");
  const fs::path partial = *dir_ / "partial.o";
  std::vector<std::string> args = {"-r", "-o", partial.string()};
  for (const fs::path &o : objects_) args.push_back(o.string());
  CommandResult link = run_qv(args);
  ASSERT_EQ(link.status, 0) << link.err;
  expect_static_program_runs({partial}, *dir_ / "shapes-partial");
}

// The same units against the shared C++ library, with `shapes.cc` in a
// shared library of its own: its exceptions are caught in the program, the
// static local of the inline function is one object for both (the count),
// and the library's static object is made first and destroyed last.
TEST_F(CxxPrograms, SharedLibrariesRunTheSameProgram) {
  REQUIRE_TOOL("qemu-ppc");
  if (!fs::exists(kPpcSysroot / "lib" / "libc.so.6") || !fs::exists(kPpcGccLib / "libstdc++.so"))
    GTEST_SKIP() << "the shared cross C++ library is not installed";
  fs::copy_file(*dir_ / "shapes.cc", *dir_ / "shapes_pic.cc", fs::copy_options::overwrite_existing);
  const fs::path pic = compile(*dir_ / "shapes_pic.cc", "powerpc-linux-gnu", {"-O1", "-fPIC"});
  const fs::path library = *dir_ / "libshapes.so";
  CommandResult link = link_cxx(Output::kShared, {pic}, library);
  ASSERT_EQ(link.status, 0) << link.err;
  const fs::path program = *dir_ / "shapes-dynamic";
  link = link_cxx(Output::kDynamic, {objects_[0], objects_[2], library}, program);
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult r = run({"qemu-ppc", "-L", kPpcSysroot.string(), "-E",
                         "LD_LIBRARY_PATH=" + dir_->path().string(), program.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected = kExpected;
  for (const char *line : {"construct shapes\n", "destroy shapes\n"})
    expected.erase(expected.find(line), std::string(line).size());
  EXPECT_EQ(r.out, "construct shapes\n" + expected + "destroy shapes\n");
}

// String literals of several units share one copy, and a literal that is
// the tail of another points into it. The assembly unit comes after the
// others and names its strings with local labels, so their merged places
// differ from their input offsets.
TEST(CxxStringLiterals, MergedAcrossUnitsWithTails) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  TempDir dir;
  write_file(dir / "first.cc",
             "extern \"C\" const char *first_text() { return \"hello, world\"; }\n"
             "extern \"C\" const char *first_other() { return \"only in the first unit\"; }\n");
  write_file(dir / "second.cc",
             "extern \"C\" const char *second_text() { return \"hello, world\"; }\n"
             "extern \"C\" const char *second_tail() { return \"world\"; }\n");
  write_file(dir / "labels.s",
             "  .section .rodata.str1.1,\"aMS\",@progbits,1\n"
             "whole:\n  .asciz \"prefix and tail\"\n"
             "tail:\n  .asciz \"and tail\"\n"
             "  .data\n  .globl label_pointers\n"
             "label_pointers:\n  .long tail + 1\n  .long whole + 7\n");
  write_file(
      dir / "start.cc",
      "extern \"C\" const char *first_text(), *first_other(), *second_text(), *second_tail();\n"
      "extern \"C\" const char *label_pointers[2];\n"
      "static bool same(const char *a, const char *b) {\n"
      "  while (*a != 0 && *a == *b) ++a, ++b;\n"
      "  return *a == *b;\n"
      "}\n"
      "extern \"C\" void _start() {\n"
      "  long code = 0;\n"
      "  if (first_text() != second_text()) code |= 1;\n"
      "  if (second_tail() != first_text() + 7) code |= 2;\n"
      "  if (!same(label_pointers[0], \"nd tail\")) code |= 4;\n"
      "  if (!same(label_pointers[1], \"and tail\")) code |= 8;\n"
      "  if (!same(first_other(), \"only in the first unit\")) code |= 16;\n"
      "  register long r0 __asm__(\"r0\") = 1;\n"
      "  register long r3 __asm__(\"r3\") = code;\n"
      "  __asm__ volatile(\"sc\" : : \"r\"(r0), \"r\"(r3));\n"
      "  for (;;) {}\n"
      "}\n");
  // Without optimisation: clang's optimiser pools a unit's literals into one
  // plain `.rodata` block, which leaves nothing to merge.
  std::vector<std::string> args = {"-o", "prog"};
  for (const char *unit : {"start.cc", "first.cc", "second.cc", "labels.s"})
    args.push_back(
        compile(dir / unit, "powerpc-linux-gnu", {"-O0", "-fno-pic", "-ffreestanding"}).string());
  CommandResult link = run_qv(args, dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(run_ppc(dir / "prog").status, 0);
  const std::string image = read_file(dir / "prog");
  for (const char *text : {"hello, world", "world", "and tail"}) {
    size_t copies = 0;
    for (size_t at = image.find(text); at != std::string::npos; at = image.find(text, at + 1))
      ++copies;
    EXPECT_EQ(copies, 1u) << text;
  }
}

}  // namespace
