// ELF core files: a PowerPC program that crashes under qemu leaves a core
// whose notes the library turns into pseudo-sections and query answers;
// hand-made cores check the owners' handlers and the recogniser's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "elf_fixtures.h"
#include "testkit.h"
#include "zem/corefile.h"
#include "zem/elf-notes.h"
#include "zem/elf.h"
#include "zem/format.h"
#include "zem/zem.h"

namespace {

using testkit::fs::path;

struct Closer {
  void operator()(zem_file *handle) const {
    if (handle != nullptr) zem_close_handle_unwritten(handle);
  }
};
using Handle = std::unique_ptr<zem_file, Closer>;

Handle open_kind(const path &file, unsigned kind) {
  Handle handle(zem_open_read(file.c_str(), nullptr));
  if (handle == nullptr || !zem_identify_format(handle.get(), kind)) return nullptr;
  return handle;
}

// Links a C program against the cross C library with qv.
path link_program(const testkit::TempDir &dir, const std::string &name, const std::string &source) {
  testkit::write_file(dir / (name + ".c"), source);
  const path object = testkit::compile(dir / (name + ".c"), "powerpc-linux-gnu", {"-O1"});
  const std::string lib = (testkit::kPpcSysroot / "lib").string();
  const std::string gcc = testkit::kPpcGccLib.string();
  const path program = dir / name;
  testkit::CommandResult link = testkit::run_qv(
      {"--sysroot=" + testkit::kPpcSysroot.string(), "-dynamic-linker", "/lib/ld.so.1", "-o",
       program.string(), lib + "/crt1.o", lib + "/crti.o", gcc + "/crtbegin.o", object.string(),
       "-L" + lib, "-L" + gcc, "-lc", gcc + "/crtend.o", lib + "/crtn.o"});
  EXPECT_EQ(link.status, 0) << link.err;
  return program;
}

// The size in hex that llvm-readelf gives a note of the owner and type.
uint32_t readelf_note_size(const std::string &notes, const std::string &type) {
  const size_t at = notes.find(type);
  if (at == std::string::npos) return 0;
  const size_t size = notes.rfind("0x", at);
  return static_cast<uint32_t>(std::stoul(notes.substr(size, 10), nullptr, 16));
}

TEST(ElfCore, QemuCoreOfACrashedProgramAnswersTheQueries) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-readelf-19");
  testkit::TempDir dir;
  const path crasher =
      link_program(dir, "crasher", "int main(int c, char **v) { *(volatile int *)0 = c; return 0; }\n");
  const path other = link_program(dir, "other", "int main(void) { return 0; }\n");
  // The limit lets the guest's core through (a few MB) and keeps qemu's
  // own dump of itself small.
  testkit::CommandResult crashed =
      testkit::run({"sh", "-c", "ulimit -c 32768; exec qemu-ppc -L " +
                                    testkit::kPpcSysroot.string() + " ./crasher one two"},
                   dir.path());
  EXPECT_EQ(crashed.status, 128 + 11);
  path core;
  for (const auto &entry : testkit::fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with("qemu_crasher_") &&
        entry.path().extension() == ".core")
      core = entry.path();
  testkit::fs::remove(dir / "core");
  ASSERT_FALSE(core.empty()) << "no core file";
  // qemu_<program>_<date>-<time>_<pid>.core
  const std::string stem = core.stem().string();
  const int pid = std::stoi(stem.substr(stem.rfind('_') + 1));

  Handle handle = open_kind(core, ZEM_KIND_CORE);
  ASSERT_NE(handle, nullptr) << zem_error_text(zem_current_error());
  EXPECT_STREQ(handle->target->name, "elf32-powerpc");
  EXPECT_EQ(zem_core_failing_signal(handle.get()), 11);
  EXPECT_EQ(zem_core_process_id(handle.get()), pid);
  EXPECT_STREQ(zem_core_failing_command(handle.get()), "./crasher one two");

  const std::string notes = testkit::run({"llvm-readelf-19", "-n", core.string()}).out;
  const uint32_t status_size = readelf_note_size(notes, "NT_PRSTATUS");
  ASSERT_EQ(status_size, 268u) << notes;
  const std::string threaded = ".reg/" + std::to_string(pid);
  for (const char *name : {".reg", threaded.c_str()}) {
    zem_section_record *reg = zem_find_section(handle.get(), name);
    ASSERT_NE(reg, nullptr) << name;
    EXPECT_EQ(reg->size, 192u) << name;  // the registers inside the status note
    EXPECT_EQ(reg->flags & ZEM_SEC_HAS_CONTENTS, ZEM_SEC_HAS_CONTENTS);
  }
  zem_section_record *auxv = zem_find_section(handle.get(), ".auxv");
  ASSERT_NE(auxv, nullptr);
  EXPECT_EQ(auxv->size, readelf_note_size(notes, "NT_AUXV"));
  // The segments give their own pseudo-sections; the note segment is first.
  zem_section_record *note0 = zem_find_section(handle.get(), "note0");
  ASSERT_NE(note0, nullptr);
  EXPECT_GT(note0->size, 268u + 128u);
  EXPECT_NE(zem_find_section(handle.get(), "load1"), nullptr);

  Handle same = open_kind(crasher, ZEM_KIND_OBJECT);
  Handle different = open_kind(other, ZEM_KIND_OBJECT);
  ASSERT_NE(same, nullptr);
  ASSERT_NE(different, nullptr);
  EXPECT_TRUE(zem_core_matches_program(handle.get(), same.get()));
  EXPECT_FALSE(zem_core_matches_program(handle.get(), different.get()));
  // A core is not an object and an object answers no core query.
  EXPECT_EQ(open_kind(core, ZEM_KIND_OBJECT), nullptr);
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(zem_core_failing_command(same.get()), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  EXPECT_FALSE(zem_core_matches_program(same.get(), handle.get()));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
}

}  // namespace
