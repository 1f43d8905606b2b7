// Separate debug files: CRC-32, the debug link and alternate link sections,
// the build-id note and the search for the files they name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/testkit.h"
#include "tests/zem/dwarf_bytes.h"
#include "zem/dwarf/debuglink.h"

using namespace dwarftest;

namespace {

// Feeds hand-built link and note sections, good and damaged, to the library through in-memory
// objects, without compiling anything. Tests that search for a file first put a real one in a
// temporary folder, and the object's own path, which need not exist, tells the search where to
// start. Names, paths and alternate ids handed back are freed by the test, while a build id is
// not. Error codes are read straight after the call that failed, before another call can replace
// them.
void write_file(const testkit::fs::path &path, const std::string &contents) {
  testkit::fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// The CRC must start at a multiple of 4. "a.debug" and its NUL fill 8 bytes and need no padding;
// an empty name takes 1 byte, is padded to 4, and the section is 8 bytes long.
Bytes debuglink(bool big, const std::string &name, uint32_t crc) {
  Bytes b(big);
  b.str(name);
  while (b.size() % 4 != 0) b.u8(0);
  b.u32(crc);
  return b;
}

TEST(Crc32, KnownValuesAndUpdates) {
  const std::string digits = "123456789";
  const auto *p = reinterpret_cast<const uint8_t *>(digits.data());
  EXPECT_EQ(zem_crc32_update(0, p, digits.size()), 0xCBF43926u);
  // A finished CRC can be passed back in to continue: the inner call covers "1234" and the outer
  // one "56789", with the same result as a single pass.
  EXPECT_EQ(zem_crc32_update(zem_crc32_update(0, p, 4), p + 4, 5), 0xCBF43926u);
  EXPECT_EQ(zem_crc32_update(0, p, 0), 0u);
}

TEST(DebugLink, FoundBesideTheObjectOrInItsDebugFolder) {
  testkit::TempDir dir;
  const std::string contents = "separate debug contents";
  const uint32_t crc = zem_crc32_update(0, reinterpret_cast<const uint8_t *>(contents.data()),
                                        contents.size());
  // The file exists only in the .debug folder, so a search that looked just beside a.o would fail.
  write_file(dir / ".debug" / "a.debug", contents);
  const std::string object_name = (dir / "a.o").string();
  for (bool big : {true, false}) {
    MemoryObject object(big, object_name.c_str());
    object.add(".vok_debuglink", debuglink(big, "a.debug", crc));
    char *path = zem_locate_debuglink_file(object.handle(), nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), (dir / ".debug" / "a.debug").string());
    free(path);
    uint32_t read_crc = 0;
    char *name = zem_read_debuglink(object.handle(), &read_crc);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "a.debug");
    EXPECT_EQ(read_crc, crc);
    free(name);
  }
  // A wrong CRC finds nothing.
  MemoryObject object(true, object_name.c_str());
  // Flipping one bit of the CRC is the only change; the file is still in place, so finding its
  // name is not enough.
  object.add(".vok_debuglink", debuglink(true, "a.debug", crc ^ 1));
  EXPECT_EQ(zem_locate_debuglink_file(object.handle(), nullptr), nullptr);
}

TEST(DebugLink, MalformedSections) {
  MemoryObject no_room;
  no_room.add(".vok_debuglink", Bytes().str("abc"));  // no room for the CRC
  uint32_t crc;
  EXPECT_EQ(zem_read_debuglink(no_room.handle(), &crc), nullptr);
  EXPECT_EQ(zem_locate_debuglink_file(no_room.handle(), nullptr), nullptr);

  MemoryObject empty_name;
  // This section is complete, with padding and CRC, so the empty name alone is the cause of the
  // failure.
  empty_name.add(".vok_debuglink", debuglink(true, "", 0));
  EXPECT_EQ(zem_locate_debuglink_file(empty_name.handle(), nullptr), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_DEBUG_SECTION);

  MemoryObject unterminated;
  // Raw bytes are used because str would add the NUL that this case must lack.
  unterminated.add(".vok_debuglink", std::vector<uint8_t>{'a', 'b', 'c', 'd'});
  EXPECT_EQ(zem_read_debuglink(unterminated.handle(), &crc), nullptr);

  MemoryObject none;
  EXPECT_EQ(zem_locate_debuglink_file(none.handle(), nullptr), nullptr);
}

TEST(DebugLink, AlternateLinkNamesAFileAndItsId) {
  testkit::TempDir dir;
  write_file(dir / "sup.debug", "x");
  MemoryObject object(true, (dir / "a.o").string().c_str());
  // The id has no length field: it is whatever follows the NUL, here 12 - 10 = 2 bytes. This link
  // holds no CRC either, so a file containing just "x" is accepted.
  object.add(".vok_debugaltlink", Bytes().str("sup.debug").u8(0xAB).u8(0xCD));
  uint32_t length = 0;
  uint8_t *id = nullptr;
  char *name = zem_read_debugaltlink(object.handle(), &length, &id);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "sup.debug");
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(id[0], 0xAB);
  free(name);
  free(id);
  char *path = zem_locate_debugaltlink_file(object.handle(), nullptr);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), (dir / "sup.debug").string());
  free(path);

  MemoryObject no_id;
  no_id.add(".vok_debugaltlink", Bytes().str("sup.debug"));
  EXPECT_EQ(zem_read_debugaltlink(no_id.handle(), &length, &id), nullptr);
}

TEST(DebugLink, AddedToAnOutput) {
  testkit::TempDir dir;
  const std::string contents = "debug bytes";
  write_file(dir / "prog.debug", contents);
  const uint32_t crc = zem_crc32_update(0, reinterpret_cast<const uint8_t *>(contents.data()),
                                        contents.size());
  MemoryObject output;
  const std::string name = (dir / "prog.debug").string();
  // Adding only creates the section and sets its size: 10 characters and a NUL are padded to 12,
  // plus 4 for the CRC. The caller must provide the contents before filling them. A second add is
  // refused while the section exists.
  zem_section_record *section = zem_add_debuglink_section(output.handle(), name.c_str());
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->size, 16u);  // "prog.debug" is 10 characters
  EXPECT_EQ(zem_add_debuglink_section(output.handle(), name.c_str()), nullptr);
  section->contents = static_cast<uint8_t *>(zem_pool_zalloc(output.handle(), section->size));
  ASSERT_TRUE(zem_fill_debuglink_section(output.handle(), section, name.c_str()));
  EXPECT_STREQ(reinterpret_cast<const char *>(section->contents), "prog.debug");
  EXPECT_EQ(zem_get_be32(section->contents + 12), crc);
  // Filling reads the named file to compute the CRC, so a file that is missing makes it fail.
  EXPECT_FALSE(zem_fill_debuglink_section(output.handle(), section, (dir / "none").string().c_str()));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
}

// The owner's size is fixed at 4, so an owner passed in must have three letters. The defaults give
// a valid note, and each bad case below changes one thing.
Bytes build_id_note(bool big, uint32_t type, const std::vector<uint8_t> &id,
                    const char *owner = "VOK") {
  Bytes b(big);
  b.u32(4).u32(static_cast<uint32_t>(id.size())).u32(type).str(owner).raw(id);
  return b;
}

TEST(BuildId, ReadFromTheNote) {
  std::vector<uint8_t> id(20);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xAB + i);
  for (bool big : {true, false}) {
    MemoryObject object(big);
    object.add(".note.vok.build-id", build_id_note(big, 3, id));
    zem_build_id *b = zem_get_build_id(object.handle());
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->length, 20u);
    EXPECT_EQ(b->data[0], 0xAB);
    EXPECT_EQ(b->data[19], 0xAB + 19);
    // The same pointer comes back, so the result belongs to the object and must not be freed here.
    EXPECT_EQ(zem_get_build_id(object.handle()), b);  // cached
  }
  MemoryObject wrong_type;
  wrong_type.add(".note.vok.build-id", build_id_note(true, 1, id));
  EXPECT_EQ(zem_get_build_id(wrong_type.handle()), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  MemoryObject wrong_owner;
  wrong_owner.add(".note.vok.build-id", build_id_note(true, 3, id, "XYZ"));
  EXPECT_EQ(zem_get_build_id(wrong_owner.handle()), nullptr);
  MemoryObject too_short;
  too_short.add(".note.vok.build-id", build_id_note(true, 3, {1, 2, 3}));
  EXPECT_EQ(zem_get_build_id(too_short.handle()), nullptr);
  MemoryObject truncated;
  Bytes cut = build_id_note(true, 3, id);
  // Offset 4 holds the id's size. The section has only 12 + 4 + 20 = 36 bytes, so a claim of 4000
  // must be rejected before any id byte is used.
  cut.set32(4, 4000);  // the descriptor claims more than the section holds
  truncated.add(".note.vok.build-id", cut);
  EXPECT_EQ(zem_get_build_id(truncated.handle()), nullptr);
  MemoryObject none;
  EXPECT_EQ(zem_get_build_id(none.handle()), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_DEBUG_SECTION);
}

}  // namespace
