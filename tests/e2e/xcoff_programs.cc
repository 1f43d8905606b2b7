/*
 * Builds XCOFF link command lines for the tests and runs the linked programs without an AIX
 * loader. run_wrapped reads the section headers with read_image, puts the section contents into a
 * PowerPC ELF executable at the same addresses, behind a small start stub, and runs it in
 * qemu-ppc. For comparison, compile_both builds the same sources for AIX and Linux, and
 * run_linux_reference links and runs the Linux objects; it writes into the linux folder that
 * compile_both makes, so it comes second. Both runners return the exit status, or -1 after a
 * recorded failure when the link fails.
 */
#include "xcoff_programs.h"

#include <algorithm>
#include <sstream>


namespace xcoff_programs {

namespace {

// The cast to uint8_t keeps a byte such as 0x80 from being sign-extended where char is signed. The
// range isn't checked here; read_image does that before it calls.
uint32_t be32(const std::string &d, size_t at) {
  return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 |
         uint32_t(uint8_t(d[at + 2])) << 8 | uint8_t(d[at + 3]);
}
uint32_t be16(const std::string &d, size_t at) {
  return uint32_t(uint8_t(d[at])) << 8 | uint8_t(d[at + 1]);
}

std::string hex(uint32_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << v;
  return out.str();
}

// The entry point of an XCOFF program is a descriptor, not code: its first word is the code
// address, its second the TOC pointer for r2. After the call r3 still holds the result, which
// system call 1, exit, takes as the status.
constexpr const char *kStub = R"(  .text
  .globl _start
_start:
  lis 11, __xcoff_entry@ha
  addi 11, 11, __xcoff_entry@l
  lwz 0, 0(11)
  lwz 2, 4(11)
  mtctr 0
  stwu 1, -64(1)
  bctrl
  li 0, 1
  sc
)";

// The Linux build's start: main's result is the exit status.
constexpr const char *kLinuxStart = R"(  .text
  .globl _start
_start:
  stwu 1, -64(1)
  bl main
  li 0, 1
  sc
)";

}  // namespace

fs::path link_script(bool relocatable) {
  return testkit::qv_binary().parent_path() / "qvscripts" /
         (relocatable ? "aixcoff-rs6000.xr" : "aixcoff-rs6000.x");
}

std::vector<std::string> link_line(const std::vector<std::string> &inputs, const fs::path &output,
                                   const std::vector<std::string> &options) {
  // Just the spelling -r selects the relocatable script; a longer form of the option would get the
  // script for a final link.
  const bool relocatable = std::find(options.begin(), options.end(), "-r") != options.end();
  std::vector<std::string> line = {"-b", "aixcoff-rs6000", "--oformat", "aixcoff-rs6000", "-T",
                                   link_script(relocatable).string()};
  line.insert(line.end(), options.begin(), options.end());
  line.insert(line.end(), inputs.begin(), inputs.end());
  line.insert(line.end(), {"-o", output.string()});
  return line;
}

const Section *Image::find(const std::string &name) const {
  for (const Section &s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

Image read_image(const fs::path &file) {
  const std::string d = testkit::read_file(file);
  Image image;
  EXPECT_GE(d.size(), 20u);
  if (d.size() < 20) return image;
  const uint32_t count = be16(d, 2), opthdr = be16(d, 16);
  // With an auxiliary header shorter than 72 bytes, entry and toc keep the values Image starts
  // with.
  if (opthdr >= 72 && d.size() >= 20 + 72) {
    image.entry = be32(d, 20 + 16);
    image.toc = be32(d, 20 + 28);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 20 + opthdr + 40 * size_t{i};
    // EXPECT_LE records the failure but doesn't return, so the break is what stops reads past the
    // end.
    EXPECT_LE(at + 40, d.size());
    if (at + 40 > d.size()) break;
    Section s;
    // Names are padded with zeros to 8 bytes; c_str() ends the copy at the first one, and substr
    // supplies the end for a name of full length.
    s.name = d.substr(at, 8).c_str();
    s.address = be32(d, at + 12);
    s.size = be32(d, at + 16);
    s.offset = be32(d, at + 20);
    s.reloc_offset = be32(d, at + 24);
    s.relocs = be16(d, at + 32);
    image.sections.push_back(s);
  }
  return image;
}

int run_wrapped(const fs::path &dir, const fs::path &executable) {
  const Image image = read_image(executable);
  const std::string bytes = testkit::read_file(executable);
  const fs::path wrap = dir / ("wrap-" + executable.filename().string());
  fs::create_directories(wrap);
  testkit::write_file(wrap / "stub.s", kStub);
  const fs::path stub = testkit::compile(wrap / "stub.s", "powerpc-linux-gnu");
  std::string script = "OUTPUT_FORMAT(\"elf32-powerpc\")\nENTRY(_start)\n"
                       "PHDRS { stub PT_LOAD FLAGS(7); text PT_LOAD FLAGS(7); data PT_LOAD FLAGS(7); bss PT_LOAD FLAGS(7); }\n"
                       "SECTIONS {\n  .stub 0x01000000 : { *stub.o(.text) } :stub\n";
  std::vector<std::string> binaries;
  const std::pair<const char *, const char *> placed[] = {{".text", "text"}, {".data", "data"}, {".bss", "bss"}};
  // No loader relocation is applied, so each section has to sit at the address it was linked for.
  for (const auto &[name, phdr] : placed) {
    const Section *s = image.find(name);
    if (s == nullptr || s->size == 0) continue;
    // .bss has no bytes in the file: zeros stand for it.
    std::string contents = s->offset != 0 && std::string(name) != ".bss"
                               ? bytes.substr(s->offset, s->size)
                               : std::string(s->size, '\0');
    const std::string file = std::string(phdr) + ".bin";
    testkit::write_file(wrap / file, contents);
    binaries.push_back(file);
    // For .text at 0x10000000 this gives .xtext 0x10000000 : { *text.bin(.data) } :text. A binary
    // input has its bytes in .data.
    script += "  .x" + std::string(phdr) + " " + hex(s->address) + " : { *" + file + "(.data) } :" + phdr + "\n";
  }
  script += "  /DISCARD/ : { *(*) }\n}\n__xcoff_entry = " + hex(image.entry) + ";\n";
  testkit::write_file(wrap / "wrap.x", script);
  // -b binary holds for the files after it, so the ELF stub must come before it.
  std::vector<std::string> args = {"-T", "wrap.x", stub.string(), "-b", "binary"};
  args.insert(args.end(), binaries.begin(), binaries.end());
  args.insert(args.end(), {"-o", "prog"});
  const testkit::CommandResult linked = testkit::run_qv(args, wrap);
  EXPECT_EQ(linked.status, 0) << linked.err;
  if (linked.status != 0) return -1;
  return testkit::run({"qemu-ppc", (wrap / "prog").string()}).status;
}

std::vector<std::string> compile_both(const fs::path &dir,
                                      const std::vector<std::pair<std::string, std::string>> &sources,
                                      std::vector<std::string> *linux_objects,
                                      const std::vector<std::string> &flags) {
  std::vector<std::string> aix;
  for (const char *flavour : {"aix", "linux"}) {
    fs::create_directories(dir / flavour);
    for (const auto &[name, text] : sources) {
      testkit::write_file(dir / flavour / name, text);
      const bool is_aix = std::string(flavour) == "aix";
      std::vector<std::string> all = flags;
      if (is_aix) all.push_back("-mcpu=ppc");
      const fs::path object = testkit::compile(dir / flavour / name,
                                               is_aix ? "powerpc-ibm-aix" : "powerpc-linux-gnu", all);
      (is_aix ? aix : *linux_objects).push_back(object.string());
    }
  }
  return aix;
}

int run_linux_reference(const fs::path &dir, const std::vector<std::string> &objects) {
  testkit::write_file(dir / "linux" / "start.s", kLinuxStart);
  const fs::path start = testkit::compile(dir / "linux" / "start.s", "powerpc-linux-gnu");
  const fs::path program = dir / "linux" / "prog";
  std::vector<std::string> args = {"-o", program.string(), start.string()};
  args.insert(args.end(), objects.begin(), objects.end());
  // Without -b or --oformat the link uses the default ELF target.
  const testkit::CommandResult linked = testkit::run_qv(args);
  EXPECT_EQ(linked.status, 0) << linked.err;
  if (linked.status != 0) return -1;
  return testkit::run({"qemu-ppc", program.string()}).status;
}

}  // namespace xcoff_programs
