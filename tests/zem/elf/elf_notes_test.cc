// ELF notes: the parser on object and core handles (build identifiers,
// probe notes, the owners of core notes, descriptors too short for their
// fields, notes that overrun their buffer), the note writers, and a fuzz
// run of the parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ppc_fixtures.h"
#include "zem/core/format.h"
#include "zem/elf/elf-notes.h"
#include "zem/elf/elf.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

// A growing note buffer built with the library's own writer.
class Notes {
 public:
  // The handle is borrowed, so it must outlive this object. It is used both to write the notes and
  // to parse them, so the two sides agree on byte order.
  explicit Notes(zem_file *handle) : handle_(handle) {}
  ~Notes() { free(data_); }
  // Returns the object itself so that calls can be chained. The check is EXPECT rather than ASSERT
  // because ASSERT leaves through a plain return, which a function with a result cannot do.
  Notes &add(const char *name, uint32_t type, const std::vector<uint8_t> &desc) {
    uint8_t *grown = zem_elf_append_note(handle_, data_, &size_, name, type, desc.data(),
                                         static_cast<uint32_t>(desc.size()));
    EXPECT_NE(grown, nullptr);
    // The writer may move the buffer, so the returned pointer replaces the held one; size_ has
    // been updated in place through its address. The destructor releases whichever pointer was
    // stored last.
    data_ = grown;
    return *this;
  }
  // `position` is the file offset the buffer is taken to start at. It matters only to tests that
  // look at the file position of a section made from a note.
  bool parse(uint64_t position = 0x100) {
    return zem_elf_parse_notes(handle_, data_, size_, position);
  }
  uint8_t *data() { return data_; }
  uint32_t size() const { return size_; }

 private:
  zem_file *handle_;
  uint8_t *data_ = nullptr;
  uint32_t size_ = 0;
};

ppctest::Handle core_handle() {
  ppctest::Handle h = ppctest::memory_file("core");
  // The core data has to be made before anything goes through core(), and the handle is marked as
  // a core only once that has succeeded.
  if (h == nullptr || !zem_elf_make_core_data(h.get())) return nullptr;
  h->kind = ZEM_KIND_CORE;
  return h;
}

// Dereferences without a check, so it may be used only on a handle from core_handle() that was
// tested against null.
zem_elf_core_data &core(zem_file *h) { return *zem_elf_data(h)->core; }

// Lays the words down most significant byte first and leaves the rest of the `size` bytes zero.
// There is no bounds check: `size` must be at least four times the number of words. With {1, 0,
// 0x1000} and 40, bytes 8 to 11 are 00 00 10 00 and the last 28 are zero.
std::vector<uint8_t> be_words(std::initializer_list<uint32_t> words, size_t size) {
  std::vector<uint8_t> out(size);
  size_t at = 0;
  for (uint32_t w : words) {
    for (int b = 3; b >= 0; --b) out[at++] = static_cast<uint8_t>(w >> (8 * b));
  }
  return out;
}

TEST(ElfNotes, AppendedNotesArePaddedToWords) {
  ppctest::Handle h = ppctest::memory_file("n.o");
  Notes notes(h.get());
  notes.add("VOK", 3, {1, 2, 3, 4, 5});
  // 12 header bytes, "VOK\0", five descriptor bytes padded to eight.
  ASSERT_EQ(notes.size(), 24u);
  // The stored name length, 4, counts the NUL, and the stored descriptor length is the real 5, not
  // the padded 8. The padding shows only in the total size.
  const uint8_t expected[] = {0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 3, 'V', 'O', 'K', 0,
                              1, 2, 3, 4, 5, 0, 0, 0};
  EXPECT_EQ(memcmp(notes.data(), expected, sizeof expected), 0);
  notes.add(nullptr, 7, {});
  EXPECT_EQ(notes.size(), 36u);  // a nameless, empty note is its header alone
}

TEST(ElfNotes, ObjectNotesGiveBuildIdAndProbes) {
  ppctest::Handle h = ppctest::memory_file("n.o");
  Notes notes(h.get());
  notes.add("VOK", 3, {0xaa, 0xbb})
      .add("stapsdt", 3, {9, 8, 7})
      .add("VOK", 1, {0xee})  // another type of the same owner
      .add("VOK", 3, {0x11, 0x22, 0x33, 0x44});
  // The "VOK" note of type 1 is passed over without making the parse fail, since only type 3
  // carries a build id for that owner.
  ASSERT_TRUE(notes.parse());
  ASSERT_NE(h->build_id, nullptr);
  // The second build id replaces the first.
  ASSERT_EQ(h->build_id->length, 4u);
  EXPECT_EQ(h->build_id->data[0], 0x11);
  const zem_elf_sdt_note *sdt = zem_elf_data(h.get())->stapsdt_notes;
  ASSERT_NE(sdt, nullptr);
  EXPECT_EQ(sdt->size, 3u);
  EXPECT_EQ(sdt->data[2], 7);
  // Exactly one probe note is on the list, so none of the build id notes was put there as well.
  EXPECT_EQ(sdt->next, nullptr);
}

TEST(ElfNotes, BuildIdOfALinkedOutputIsReadBack) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "s.s", ".globl _start\n_start: blr\n");
  const auto object = testkit::compile(dir / "s.s", "powerpc-unknown-eabi");
  // An explicit value of 16 hex digits must come back as those 8 bytes, from 0x01 to 0xef; the
  // bare option leaves the linker to compute the bytes, so only the length can be checked.
  for (const char *style : {"--build-id=0x0123456789abcdef", "--build-id"}) {
    const auto out = dir / "out";
    testkit::CommandResult link = testkit::run_qv({style, object.string(), "-o", out.string()});
    ASSERT_EQ(link.status, 0) << link.err;
    ppctest::Handle h(zem_open_read(out.c_str(), nullptr));
    ASSERT_NE(h, nullptr);
    // The note parser is not called directly here: identifying the file as an object must be
    // enough to fill in build_id.
    ASSERT_TRUE(zem_identify_format(h.get(), ZEM_KIND_OBJECT));
    ASSERT_NE(h->build_id, nullptr) << style;
    if (std::string(style).find('=') != std::string::npos) {
      ASSERT_EQ(h->build_id->length, 8u);
      EXPECT_EQ(h->build_id->data[0], 0x01);
      EXPECT_EQ(h->build_id->data[7], 0xef);
    } else {
      EXPECT_EQ(h->build_id->length, 20u);  // sha1
    }
  }
}

TEST(ElfNotes, NotesThatDoNotFitEndTheWalk) {
  ppctest::Handle h = ppctest::memory_file("n.o");
  Notes good(h.get());
  // This note is 20 bytes long: 12 of header, 4 of name with its NUL, 4 of descriptor. The cases
  // below are worked out from these numbers.
  good.add("VOK", 3, {1, 2, 3, 4});
  struct Case {
    const char *what;
    size_t keep;          // bytes of the good note handed to the parser
    int field;            // header word to change (-1: none)
    uint32_t value;
  };
  // Word 0 is the name length and word 1 the descriptor length. A descriptor of 5 has only 4 bytes
  // left after offset 16, and a name of 9 only 8 after the header. The huge values aim at 32-bit
  // wraparound: 16 + 0xfffffff0 is 0, and 0xfffffffd rounded up to a multiple of four is 0 too.
  // Keeping 18 bytes leaves 2 of the 4 descriptor bytes.
  const Case cases[] = {
      {"8 bytes", 8, -1, 0},
      {"descriptor overruns", 20, 1, 5},
      {"huge descriptor", 20, 1, 0xfffffff0u},
      {"name overruns", 20, 0, 9},
      {"huge name", 20, 0, 0xfffffffdu},
      {"cut inside the descriptor", 18, -1, 0},
  };
  for (const Case &c : cases) {
    // Guards the test's own copy below, which would otherwise read beyond the good note.
    ASSERT_LE(c.keep, good.size()) << c.what;
    std::vector<uint8_t> bytes(good.data(), good.data() + c.keep);
    if (c.field >= 0) {
      const std::vector<uint8_t> word = be_words({c.value}, 4);
      std::copy(word.begin(), word.end(), bytes.begin() + 4 * c.field);
    }
    // A copy of exactly the given length, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    memcpy(exact.get(), bytes.data(), bytes.size());
    EXPECT_FALSE(zem_elf_parse_notes(h.get(), exact.get(), bytes.size(), 0)) << c.what;
  }
  // An empty build id is refused too.
  Notes empty(h.get());
  empty.add("VOK", 3, {});
  EXPECT_FALSE(empty.parse());
}

TEST(ElfNotes, CoreNotesGoToTheirOwners) {
  ppctest::Handle h = core_handle();
  ASSERT_NE(h, nullptr);
  Notes notes(h.get());
  notes.add("QNX", 7, std::vector<uint8_t>(20))
      .add("SPU/3/regs", 1, std::vector<uint8_t>(6))
      .add("LINUX", 256, std::vector<uint8_t>(32))
      .add("CORE", 6, std::vector<uint8_t>(40))
      .add("CORE", 2, std::vector<uint8_t>(24))
      .add("LINUX", 0x46494c45, std::vector<uint8_t>(8));
  ASSERT_TRUE(notes.parse());
  // In the order the notes were added. Every size is different, so a descriptor that ended up in
  // another owner's section would show.
  const struct {
    const char *name;
    uint32_t size;
  } made[] = {{".qnx_core_info", 20}, {"SPU/3/regs", 6}, {".reg-ppc-vmx", 32},
              {".auxv", 40},          {".reg2", 24},     {".note.linuxcore.file", 8}};
  for (const auto &m : made) {
    zem_section_record *s = zem_find_section(h.get(), m.name);
    ASSERT_NE(s, nullptr) << m.name;
    EXPECT_EQ(s->size, m.size) << m.name;
  }
  // The SPU handler keeps the note's name, with alignment power 1.
  EXPECT_EQ(zem_find_section(h.get(), "SPU/3/regs")->alignment_power, 1u);
}

TEST(ElfNotes, ShortCoreDescriptorsAreNeverReadPastTheirEnd) {
  ppctest::Handle h = core_handle();
  ASSERT_NE(h, nullptr);
  // FreeBSD auxiliary vector with fewer bytes than its leading word.
  Notes auxv(h.get());
  auxv.add("FreeBSD", 16, {1, 2});
  EXPECT_TRUE(auxv.parse());
  // Must be checked before the longer vector is parsed, because both go to the same handle and the
  // second one does create .auxv. The short note is accepted but makes no section.
  EXPECT_EQ(zem_find_section(h.get(), ".auxv"), nullptr);
  Notes full(h.get());
  full.add("FreeBSD", 16, std::vector<uint8_t>(20));
  EXPECT_TRUE(full.parse());
  ASSERT_NE(zem_find_section(h.get(), ".auxv"), nullptr);
  // The leading word is not part of the vector: 20 bytes less 4 leave 16.
  EXPECT_EQ(zem_find_section(h.get(), ".auxv")->size, 16u);

  // Status and process notes too short for their fields.
  for (const auto &[owner, type, size] :
       std::vector<std::tuple<const char *, uint32_t, size_t>>{
           {"FreeBSD", 1, 3}, {"FreeBSD", 1, 8}, {"FreeBSD", 3, 100}}) {
    Notes n(h.get());
    // be_words always writes whole words, so a 3-byte descriptor is built as 4 bytes and then cut
    // back by the resize.
    std::vector<uint8_t> desc = be_words({1}, size < 4 ? 4 : size);
    desc.resize(size);
    n.add(owner, type, desc);
    EXPECT_FALSE(n.parse()) << owner << " " << type << " " << size;
  }
  // A FreeBSD status whose register size runs past the descriptor.
  Notes overrun(h.get());
  // The third word, at offset 8, claims 4096 bytes of registers in a descriptor of 40.
  overrun.add("FreeBSD", 1, be_words({1, 0, 0x1000}, 40));
  EXPECT_FALSE(overrun.parse());
  for (const auto &[owner, type] : std::vector<std::pair<const char *, uint32_t>>{
           {"NetBSD-CORE", 1}, {"OpenBSD", 10}, {"QNX", 8}, {"CORE", 18}}) {
    Notes n(h.get());
    n.add(owner, type, {1, 2});
    // Unlike the short FreeBSD notes above, a 2-byte descriptor from these owners does not make
    // the parse fail.
    EXPECT_TRUE(n.parse()) << owner;
  }
}

TEST(ElfNotes, PowerPcProcessNotesRoundTrip) {
  ppctest::Handle h = core_handle();
  ASSERT_NE(h, nullptr);
  // Differs from the 4242 given to the writer, so that the section name found below can only have
  // come from the lwpid.
  core(h.get()).pid = 77;
  uint8_t registers[192];
  for (int i = 0; i < 192; ++i) registers[i] = static_cast<uint8_t>(i);
  uint32_t size = 0;
  // What follows the note type depends on it: type 1 takes the lwpid, the signal and the
  // registers, type 3 the program name and its arguments. A null buffer with size 0 starts a new
  // buffer, and passing the result back in appends to it.
  uint8_t *buffer = ppc_elf_write_core_note(h.get(), nullptr, &size, 1, 4242, 11, registers);
  ASSERT_NE(buffer, nullptr);
  buffer = ppc_elf_write_core_note(h.get(), buffer, &size, 3, "a-rather-long-program-name",
                                   "prog arg ");
  ASSERT_NE(buffer, nullptr);
  // Each note has 12 bytes of header and 8 of padded owner name before its descriptor, which makes
  // 288 + 148 = 436.
  EXPECT_EQ(size, (12 + 8 + 268) + (12 + 8 + 128u));
  EXPECT_TRUE(zem_elf_parse_notes(h.get(), buffer, size, 0x1000));
  EXPECT_EQ(core(h.get()).signal, 11);
  EXPECT_EQ(core(h.get()).lwpid, 4242);
  EXPECT_STREQ(core(h.get()).program, "a-rather-long-pr");  // 16 bytes kept
  EXPECT_STREQ(core(h.get()).command, "prog arg");          // one trailing blank dropped
  zem_section_record *reg = zem_find_section(h.get(), ".reg/4242");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 192u);
  // The section points into the file, not into the buffer: the given position, then 20 bytes of
  // header and name, then the 72 bytes that precede the registers in the descriptor, giving
  // 0x105c.
  EXPECT_EQ(reg->file_position, 0x1000 + 20 + 72);
  free(buffer);

  // The full record form sets every field of the 32-bit layout.
  zem_elf_process_info info{};
  // Four different bytes, so a pid written or read in the wrong order would not compare equal.
  info.pid = 0x01020304;
  info.program = "prog";
  info.arguments = "prog -x";
  // Back to zero because the next call starts a new buffer; the old size would no longer describe
  // anything.
  size = 0;
  buffer = ppc_write_process_info_note(h.get(), nullptr, &size, info);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(zem_elf_parse_notes(h.get(), buffer, size, 0));
  EXPECT_EQ(core(h.get()).pid, 0x01020304);
  EXPECT_STREQ(core(h.get()).command, "prog -x");
  free(buffer);
}

TEST(ElfNotes, RegisterNotesByName) {
  ppctest::Handle h = ppctest::memory_file("w.o");
  const uint8_t bytes[8] = {};
  const struct {
    const char *section;
    const char *owner;
    uint32_t type;
  } cases[] = {{".reg2", "CORE", 2},
               {".reg-xstate", "LINUX", 514},
               {".reg-s390-tdb", "LINUX", 776},
               {".reg-aarch-hw-watch", "LINUX", 1027}};
  for (const auto &c : cases) {
    uint32_t size = 0;
    uint8_t *note = zem_elf_write_register_note(h.get(), nullptr, &size, c.section, bytes, 8);
    ASSERT_NE(note, nullptr) << c.section;
    // Byte 11 is the low byte of the big-endian type word at offset 8. Type 514 is 0x202 and gives
    // 2, the same as .reg2, so it is the owner check below that tells these two apart.
    EXPECT_EQ(note[11], c.type & 0xff) << c.section;
    EXPECT_STREQ(reinterpret_cast<char *>(note + 12), c.owner) << c.section;
    free(note);
  }
  uint32_t size = 0;
  // A section name with no register note of its own gives null, and as no buffer was passed in
  // there is nothing to free.
  EXPECT_EQ(zem_elf_write_register_note(h.get(), nullptr, &size, ".reg", bytes, 8), nullptr);
}

TEST(ElfNotes, FuzzedNoteBuffersNeverCrashTheParser) {
  ppctest::Handle object = ppctest::memory_file("f.o");
  ppctest::Handle h = core_handle();
  ASSERT_NE(h, nullptr);
  Notes seed(h.get());
  // One well-formed note for each of many handlers, so that a few changed bytes still get past the
  // owner and type checks and reach the code that reads the fields.
  seed.add("FreeBSD", 1, be_words({1, 0, 8, 0, 0, 0, 0, 0, 0, 0}, 48))
      .add("FreeBSD", 3, be_words({1}, 112))
      .add("FreeBSD", 16, std::vector<uint8_t>(12))
      .add("NetBSD-CORE@3", 1, std::vector<uint8_t>(160))
      .add("OpenBSD", 10, std::vector<uint8_t>(110))
      .add("QNX", 8, std::vector<uint8_t>(20))
      .add("CORE", 1, std::vector<uint8_t>(268))
      .add("CORE", 3, std::vector<uint8_t>(128))
      .add("win32", 18, be_words({2, 0, 5}, 728))
      .add("SPU/x", 1, {1})
      .add("VOK", 3, {1, 2, 3});
  // A fixed seed makes every run try the same 3000 buffers, so a failure can be repeated.
  std::mt19937 random(20);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes(seed.data(), seed.data() + seed.size());
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes; ++i) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    // Cuts the buffer to any length from 0 up to its full size, so notes also end in the middle of
    // a header, name or descriptor.
    bytes.resize(random() % (bytes.size() + 1));
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    memcpy(exact.get(), bytes.data(), bytes.size());
    // The result is ignored because damaged input may be accepted or refused. Both handles live
    // through all rounds, so the parser also meets whatever earlier rounds left in them.
    zem_elf_parse_notes(h.get(), exact.get(), bytes.size(), 0);
    zem_elf_parse_notes(object.get(), exact.get(), bytes.size(), 0);
  }
}

}  // namespace
