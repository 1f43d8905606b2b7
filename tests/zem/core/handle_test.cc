/*
 * Exercises a zem_file handle from creation to close: how it is numbered, opened, given a
 * direction and flags, written, read back and released. Handles are made bare, from a path or over
 * memory, and several tests then set kind, direction or target by hand to reach one check at a
 * time. Failed calls report through zem_current_error, so the error is compared right after the
 * call that set it. Two tests also count the files in the open-file cache, to see whether a
 * failure left one open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "testkit.h"
#include "zem/targets/target_list.h"
#include "zem_fixtures.h"

namespace {

using Handle = std::unique_ptr<zem_file, zemtest::HandleCloser>;

TEST(ZemHandles, IdsCountUpAndReservedIdsCountDown) {
  Handle a(_zem_new_handle());
  Handle b(_zem_new_handle());
  EXPECT_EQ(b->id, a->id + 1);
  // Reserved ids count down from the top, one per wanted id.
  zem_reserved_ids_wanted = 2;
  Handle reserved(_zem_new_handle());
  Handle next_reserved(_zem_new_handle());
  EXPECT_GE(reserved->id, 0xFFFF0000u);
  EXPECT_EQ(next_reserved->id, reserved->id - 1);
  EXPECT_EQ(zem_reserved_ids_wanted, 0u);
  Handle c(_zem_new_handle());
  EXPECT_EQ(c->id, b->id + 1);
  EXPECT_EQ(c->machine, &zem_unknown_arch);
  EXPECT_EQ(c->section_table.size, 13u);
}

TEST(ZemHandles, ModeGivesDirection) {
  testkit::TempDir dir;
  // The file has to exist before the loop, since "rb" and "r+b" do not create one. The "wb" and
  // "w+" cases empty it, which does no harm because just the handle's fields are compared.
  testkit::write_file(dir / "f", "data");
  const struct {
    const char *mode;
    unsigned direction;
  } cases[] = {{"rb", ZEM_DIR_READ}, {"r+b", ZEM_DIR_BOTH}, {"ab", ZEM_DIR_WRITE},
               {"a+", ZEM_DIR_BOTH}, {"wb", ZEM_DIR_WRITE}, {"w+", ZEM_DIR_BOTH}};
  for (const auto &c : cases) {
    zem_file *handle = zem_open_named_file((dir / "f").c_str(), "binary", c.mode, -1);
    ASSERT_NE(handle, nullptr) << c.mode;
    EXPECT_EQ(handle->direction, c.direction) << c.mode;
    EXPECT_TRUE(handle->reopenable);
    EXPECT_TRUE(handle->opened_before);
    EXPECT_FALSE(handle->target_defaulted);
    EXPECT_TRUE(zem_close_handle_unwritten(handle));
  }
}

TEST(ZemHandles, OpenFailures) {
  testkit::TempDir dir;
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(zem_open_read((dir / "missing").c_str(), nullptr), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(zem_open_read(dir.path().c_str(), nullptr), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
  // The text for this error is that of errno, so it is compared before another call can change
  // errno. A directory can be opened for reading at system level, so EISDIR has to be reported for
  // it explicitly.
  EXPECT_STREQ(zem_error_text(ZEM_ERR_SYSTEM_CALL), strerror(EISDIR));
  testkit::write_file(dir / "f", "x");
  // The file exists here, which leaves the target name as the one reason to fail.
  EXPECT_EQ(zem_open_read((dir / "f").c_str(), "no-such-target"), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_TARGET);
  EXPECT_EQ(zem_open_write((dir / "none" / "out").c_str(), "binary"), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
  EXPECT_EQ(zem_cache_open_files(), 0u);
}

TEST(ZemHandles, PoolAllocation) {
  Handle handle(_zem_new_handle());
  auto *a = static_cast<char *>(zem_pool_alloc(handle.get(), 0));
  auto *b = static_cast<char *>(zem_pool_alloc(handle.get(), 0));
  ASSERT_NE(a, nullptr);
  // Even requests for zero bytes get blocks of their own, at least 8 bytes apart, so two results
  // never compare equal.
  EXPECT_GE(b - a, 8);
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(zem_pool_alloc(handle.get(), 0x80000000u), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MEMORY);
  // 0x10000 * 0x10000 is 2^32, which wraps to 0 in 32 bits. Without an overflow check this would
  // pass for a request of zero bytes and return a block far too small.
  EXPECT_EQ(zem_pool_alloc_array(handle.get(), 0x10000, 0x10000), nullptr);
  auto *zeros = static_cast<uint8_t *>(zem_pool_zalloc_array(handle.get(), 100, 7));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(zeros[699], 0);
  // Releasing to a block frees it and everything after; allocation restarts there.
  zem_pool_release(handle.get(), b);
  EXPECT_EQ(zem_pool_alloc(handle.get(), 16), b);
}

TEST(ZemHandles, FileFlagsAreCheckedAgainstTheTarget) {
  Handle handle(zemtest::memory_output(&zem_binary_target));
  EXPECT_TRUE(zem_assign_file_flags(handle.get(), ZEM_F_EXECUTABLE));
  // The binary target accepts the executable flag but not the symbol flag, so adding the second
  // makes the whole call fail.
  EXPECT_FALSE(zem_assign_file_flags(handle.get(), ZEM_F_EXECUTABLE | ZEM_F_HAS_SYMBOLS));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  EXPECT_EQ(handle->file_flags, ZEM_F_EXECUTABLE | ZEM_F_HAS_SYMBOLS);  // stored all the same
  // From here one condition is broken at a time: first the kind, then, with the kind put back, the
  // direction. The flag itself was accepted above, so it cannot be the cause of either failure.
  handle->kind = ZEM_KIND_ARCHIVE;
  EXPECT_FALSE(zem_assign_file_flags(handle.get(), ZEM_F_EXECUTABLE));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
  handle->kind = ZEM_KIND_OBJECT;
  handle->direction = ZEM_DIR_BOTH;
  EXPECT_FALSE(zem_assign_file_flags(handle.get(), ZEM_F_EXECUTABLE));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  handle->direction = ZEM_DIR_WRITE;
  EXPECT_TRUE(zem_set_entry_address(handle.get(), 0x100));
  EXPECT_EQ(handle->start_address, 0x100u);
}

// A format that writes nothing on close, so that closing succeeds.
const zem_target_record kQuietTarget = [] {
  // A full copy of the binary target with two slots replaced; the lambdas capture nothing, so they
  // convert to the plain function pointers the record holds.
  zem_target_record r = zem_binary_target;
  r.prepare_object = [](zem_file *) { return true; };
  r.emit_object = [](zem_file *) { return true; };
  return r;
}();

TEST(ZemHandles, ClosingAWrittenExecutableGrantsExecutePermission) {
  testkit::TempDir dir;
  // The umask belongs to the whole process, so it is fixed for the expected modes below and put
  // back at the end.
  const mode_t old_mask = umask(022);
  for (bool executable : {true, false}) {
    const std::string name = (dir / (executable ? "prog" : "obj.o")).string();
    zem_file *handle = zem_open_write(name.c_str(), "binary");
    ASSERT_NE(handle, nullptr);
    // Swapped in before the format is assigned, so that the quiet slots serve both that call and
    // the close.
    handle->target = &kQuietTarget;
    ASSERT_TRUE(zem_assign_format(handle, ZEM_KIND_OBJECT));
    if (executable) {
      ASSERT_TRUE(zem_assign_file_flags(handle, ZEM_F_EXECUTABLE));
    }
    EXPECT_EQ(zem_write_bytes("x", 1, handle), 1);
    // Sets a known starting mode while the handle is still open, so whatever the close adds can be
    // told apart from the mode the file was created with.
    chmod(name.c_str(), 0644);
    ASSERT_TRUE(zem_close_handle(handle));
    struct stat status;
    ASSERT_EQ(stat(name.c_str(), &status), 0);
    // With umask 022, the execute bits 0111 all pass the mask, and 0644 | 0111 gives 0755. The
    // file without the flag stays at 0644.
    EXPECT_EQ(status.st_mode & 0777, executable ? 0755u : 0644u) << name;
  }
  umask(old_mask);
}

TEST(ZemHandles, FailedWriteOutKeepsTheHandleOpen) {
  testkit::TempDir dir;
  zem_file *handle = zem_open_write((dir / "out").c_str(), "binary");
  ASSERT_NE(handle, nullptr);
  handle->target = &zemtest::kPlainTarget;
  handle->kind = ZEM_KIND_OBJECT;  // the generic emit slot refuses
  EXPECT_FALSE(zem_close_handle(handle));
  // A failed close does not free the handle: it still counts as open and still belongs to the
  // caller, who has to drop it with the unwritten close.
  EXPECT_EQ(zem_cache_open_files(), 1u);
  EXPECT_TRUE(zem_close_handle_unwritten(handle));
  EXPECT_EQ(zem_cache_open_files(), 0u);
}

TEST(ZemHandles, MemoryOutputAndCreatedHandles) {
  testkit::TempDir dir;
  testkit::write_file(dir / "in", "data");
  zem_file *input = zem_open_read((dir / "in").c_str(), "binary");
  ASSERT_NE(input, nullptr);
  // A handle opened on a file for reading can neither become a memory output nor be turned from
  // one into an input.
  EXPECT_FALSE(zem_use_memory_for_output(input));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  EXPECT_FALSE(zem_reopen_memory_for_input(input));

  input->target = &kQuietTarget;
  zem_file *created = zem_create_handle("made.o", input);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->target, &kQuietTarget);
  EXPECT_EQ(created->kind, ZEM_KIND_OBJECT);
  EXPECT_EQ(created->direction, ZEM_DIR_NONE);
  EXPECT_TRUE(zem_use_memory_for_output(created));
  EXPECT_TRUE(created->file_flags & ZEM_F_IN_MEMORY);
  EXPECT_EQ(zem_write_bytes("hello", 5, created), 5);
  // Turned into an input, it is read back from the start.
  EXPECT_TRUE(zem_reopen_memory_for_input(created));
  EXPECT_EQ(created->direction, ZEM_DIR_READ);
  EXPECT_TRUE(created->target_defaulted);
  // The write left the position at 5; without the reset the read below would start past the last
  // byte.
  EXPECT_EQ(created->position, 0u);
  char back[5];
  EXPECT_EQ(zem_read_bytes(back, 5, created), 5);
  EXPECT_EQ(std::string(back, 5), "hello");
  EXPECT_TRUE(zem_close_handle(created));
  EXPECT_TRUE(zem_close_handle(input));
}

TEST(ZemHandles, FreeingCachedDataDropsThePool) {
  Handle handle(zemtest::memory_output());
  zem_add_section(handle.get(), ".text");
  EXPECT_TRUE(_zem_free_cached_data(handle.get()));
  EXPECT_EQ(handle->pool, nullptr);
  EXPECT_EQ(handle->first_section, nullptr);
  // A second call finds no pool and still succeeds, so callers need not track whether the data was
  // freed already.
  EXPECT_TRUE(_zem_free_cached_data(handle.get()));
}

}  // namespace
