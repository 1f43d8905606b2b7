// ELF core files: a PowerPC program that crashes under qemu leaves a core
// whose notes the library turns into pseudo-sections and query answers;
// hand-made cores check the owners' handlers and the recogniser's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <cerrno>
#include <cstdarg>
#include <vector>

#include "elf_fixtures.h"
#include "ppc_fixtures.h"
#include "testkit.h"
#include "zem/core/core_queries.h"
#include "zem/core/format.h"
#include "zem/core/zem.h"
#include "zem/elf/elf-notes.h"
#include "zem/elf/elf.h"
#include "zem/ppc/elf32-ppc.h"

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

namespace {

// A hand-made big-endian PowerPC core: one PT_NOTE segment with the notes
// of a crashed process and one PT_LOAD segment of 16 bytes.
std::vector<uint8_t> small_core() {
  ppctest::Handle writer = ppctest::memory_file("notes");
  uint32_t size = 0;
  uint8_t registers[192] = {};
  uint8_t *notes = ppc_elf_write_core_note(writer.get(), nullptr, &size, 1, 321, 11, registers);
  notes = ppc_elf_write_core_note(writer.get(), notes, &size, 3, "prog", "prog -v ");
  const uint8_t auxv[16] = {0, 0, 0, 6, 0, 0, 0x10, 0};
  notes = zem_elf_append_note(writer.get(), notes, &size, "CORE", 6, auxv, sizeof auxv);
  elftest::Bytes b(true);
  const uint32_t phoff = 52, notes_at = phoff + 64, load_at = notes_at + size;
  for (int c : {0x7f, int{'E'}, int{'L'}, int{'F'}, 1, 2, 1, 0}) b.u8(static_cast<uint8_t>(c));
  for (int i = 0; i < 8; ++i) b.u8(0);
  b.u16(4);   // ET_CORE
  b.u16(20);  // EM_PPC
  b.u32(1);
  b.u32(0);   // entry
  b.u32(phoff);
  b.u32(0);   // no section headers
  b.u32(0);
  b.u16(52);
  b.u16(32);
  b.u16(2);
  b.u16(40);
  b.u16(0);
  b.u16(0);
  for (uint32_t v : {4u, notes_at, 0u, 0u, size, 0u, 0u, 4u}) b.u32(v);  // PT_NOTE
  for (uint32_t v : {1u, load_at, 0x10000000u, 0u, 16u, 16u, 6u, 0x1000u}) b.u32(v);  // PT_LOAD
  b.data.insert(b.data.end(), notes, notes + size);
  free(notes);
  for (int i = 0; i < 16; ++i) b.u8(static_cast<uint8_t>(i));
  return b.data;
}

TEST(ElfCore, HandMadeCoreAndItsTruncatedForm) {
  testkit::TempDir dir;
  const std::vector<uint8_t> bytes = small_core();
  const std::string path = elftest::write_temp(dir, "small.core", bytes);
  Handle core = open_kind(path, ZEM_KIND_CORE);
  ASSERT_NE(core, nullptr) << zem_error_text(zem_current_error());
  EXPECT_EQ(zem_core_failing_signal(core.get()), 11);
  EXPECT_STREQ(zem_core_failing_command(core.get()), "prog -v");
  ASSERT_NE(zem_find_section(core.get(), ".reg/321"), nullptr);
  ASSERT_NE(zem_find_section(core.get(), ".auxv"), nullptr);
  EXPECT_EQ(zem_find_section(core.get(), ".auxv")->size, 16u);

  // Cut inside the loadable segment: still a core, with a warning.
  std::vector<std::string> warnings;
  static std::vector<std::string> *sink;
  sink = &warnings;
  zem_error_handler previous =
      zem_install_error_handler([](const char *format, va_list) { sink->push_back(format); });
  const std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 8);
  Handle truncated = open_kind(elftest::write_temp(dir, "cut.core", cut), ZEM_KIND_CORE);
  zem_install_error_handler(previous);
  EXPECT_NE(truncated, nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Warning: %B is truncated: expected core file size >= %lu, found: %lu.");
  // The generic big-endian record leaves a PowerPC core to the PowerPC records.
  Handle generic(zem_open_read(path.c_str(), nullptr));
  ASSERT_NE(generic, nullptr);
  generic->target = &elftest::kElfBig;
  generic->kind = ZEM_KIND_CORE;
  EXPECT_EQ(zem_elf32_identify_core(generic.get()), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
}

TEST(ElfCore, FuzzedCoresNeverCrashTheRecogniser) {
  testkit::TempDir dir;
  const std::vector<uint8_t> seed = small_core();
  std::mt19937 random(4108);
  zem_error_handler previous = zem_install_error_handler([](const char *, va_list) {});
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> bytes = seed;
    const int changes = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < changes; ++i) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    if (random() % 4 == 0) bytes.resize(random() % bytes.size());
    const std::string path = elftest::write_temp(dir, "f.core", bytes);
    Handle core = open_kind(path, ZEM_KIND_CORE);
    if (core != nullptr) {
      zem_core_failing_command(core.get());
      zem_core_process_id(core.get());
    }
  }
  zem_install_error_handler(previous);
}

// Reading an image out of a target's memory: the loadable segments of a
// linked program, served from its file bytes at their virtual addresses.
std::vector<uint8_t> *memory_file;
std::vector<zem_elf_program_header> *memory_segments;

int read_memory(uint32_t address, uint8_t *buffer, uint32_t length) {
  // The segment with the highest start at or below the address serves it,
  // the file's bytes behind the segment included.
  const zem_elf_program_header *from = nullptr;
  for (const zem_elf_program_header &p : *memory_segments)
    if (p.p_vaddr <= address && (from == nullptr || p.p_vaddr > from->p_vaddr)) from = &p;
  if (from == nullptr) return 14;  // EFAULT
  const uint64_t at = uint64_t{from->p_offset} + (address - from->p_vaddr);
  if (at + length > memory_file->size()) return 14;
  std::copy_n(memory_file->begin() + static_cast<ptrdiff_t>(at), length, buffer);
  return 0;
}

TEST(ElfCore, ImageReadFromTargetMemory) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  // Code and initialised data only: the last segment has no zero-filled part.
  testkit::write_file(dir / "image.s", ".text\n.globl _start\n_start: blr\n.data\nvalue: .long 7\n");
  const path object = testkit::compile(dir / "image.s", "powerpc-unknown-eabi");
  const path program = dir / "image";
  testkit::CommandResult link = testkit::run_qv({object.string(), "-o", program.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  Handle file = open_kind(program, ZEM_KIND_OBJECT);
  ASSERT_NE(file, nullptr);
  const zem_elf_file_data *data = zem_elf_data(file.get());
  std::vector<zem_elf_program_header> loads;
  for (uint32_t i = 0; i < data->file_header.e_phnum; ++i)
    if (data->program_headers[i].p_type == ZEM_PT_LOAD) loads.push_back(data->program_headers[i]);
  ASSERT_GE(loads.size(), 2u);
  std::string text = testkit::read_file(program);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  memory_file = &bytes;
  memory_segments = &loads;
  const uint32_t header = loads[0].p_vaddr;

  // With the file's size as the hint the section headers come along.
  uint32_t bias = 1;
  Handle image(zem_elf_image_from_memory(file.get(), header, static_cast<uint32_t>(bytes.size()),
                                         &bias, read_memory));
  ASSERT_NE(image, nullptr) << zem_error_text(zem_current_error());
  EXPECT_EQ(bias, 0u);
  EXPECT_STREQ(image->file_name, "<in-memory>");
  EXPECT_EQ(image->kind, ZEM_KIND_UNKNOWN);
  ASSERT_TRUE(zem_identify_format(image.get(), ZEM_KIND_OBJECT));
  EXPECT_NE(zem_find_section(image.get(), ".data"), nullptr);

  // Without a hint the section headers still come along: they end within
  // the last segment's page.
  Handle bare(zem_elf_image_from_memory(file.get(), header, 0, nullptr, read_memory));
  ASSERT_NE(bare, nullptr);
  ASSERT_TRUE(zem_identify_format(bare.get(), ZEM_KIND_OBJECT));
  EXPECT_NE(zem_find_section(bare.get(), ".data"), nullptr);

  // A hint that covers the section headers but not the segments never cuts
  // the image short of the segments' contents.
  const uint32_t segments_end = loads.back().p_offset + loads.back().p_filesz;
  std::vector<uint8_t> odd = bytes;
  odd[32] = odd[33] = odd[34] = 0, odd[35] = 4;  // e_shoff 4
  odd[48] = 0, odd[49] = 1;                      // e_shnum 1
  memory_file = &odd;
  Handle hinted(zem_elf_image_from_memory(file.get(), header, 50, nullptr, read_memory));
  ASSERT_NE(hinted, nullptr);
  EXPECT_EQ(static_cast<zem_memory_buffer *>(hinted->stream)->size, segments_end);
  memory_file = &bytes;

  // A failing read is a system-call error with the read's error number.
  errno = 0;
  EXPECT_EQ(zem_elf_image_from_memory(file.get(), 0x7000, 0, nullptr, read_memory), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
  EXPECT_EQ(errno, 14);
}

}  // namespace
