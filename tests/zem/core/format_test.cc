/*
 * Tests how a file's format is found by trying target records on it. Small fake formats, told
 * apart by the first byte, replace the real target list for the length of a test, and files are
 * mostly byte strings held in memory. Each fake leaves a section and private data on the handle,
 * so a test can see both which record won and whether a losing attempt left anything behind. The
 * list and the default target are global, so a guard must be in place before a default is selected
 * and a handle made.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/generic_slots.h"
#include "zem/targets/target_list.h"
#include "zem_fixtures.h"

namespace {

// Test formats: a file is theirs when its first byte is their tag or when it
// starts with "ANY!"; "TRNC" is a file they find truncated. A successful
// identify leaves a section named after the record, to show whose state the
// handle keeps.
template <char Tag>
const zem_target_record *identify_tagged(zem_file *handle) {
  // The bytes come from the handle's current position, so the tag is only found if the search goes
  // back to the start before each attempt.
  char magic[4];
  if (zem_read_bytes(magic, 4, handle) != 4) {
    // A file under four bytes is reported as another format's, not as truncated, because the
    // wrong-format error lets the search go on to the next record.
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  if (memcmp(magic, "TRNC", 4) == 0) {
    // Unlike a wrong format, this error ends the whole search and is what the caller sees.
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  if (magic[0] != Tag && memcmp(magic, "ANY!", 4) != 0) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // The section takes its name from handle->target, which the search must have set to the record
  // being tried. Two records sharing this function, such as fakeA and fakeA2, can so be told
  // apart.
  if (zem_make_section_or_existing(handle, handle->target->name) == nullptr) return nullptr;
  // The data comes from the handle's pool, so nothing here has to free it.
  handle->format_data = zem_pool_alloc(handle, 64);
  return handle->target;
}

// A format that builds state and then refuses the file.
const zem_target_record *identify_half(zem_file *handle) {
  zem_make_section_or_existing(handle, "half");
  handle->format_data = zem_pool_alloc(handle, 8);
  // The section and the data are left in place on purpose: undoing them is the job of the search,
  // not of the format that refuses.
  zem_set_error(ZEM_ERR_WRONG_FORMAT);
  return nullptr;
}

// The same function serves objects and archives, so one byte string can be tried as either kind.
constexpr zem_target_record tagged(const char *name, uint8_t priority,
                                   const zem_target_record *(*identify)(zem_file *)) {
  zem_target_record r = zem_generic_target_record(name, ZEM_FLAVOUR_UNKNOWN, ZEM_ENDIAN_BIG,
                                                  ZEM_ENDIAN_BIG, 0, 0, '/', 15, priority);
  r.identify_object = identify;
  r.identify_archive = identify;
  return r;
}

// A lower priority number is preferred. fakeA and fakeB tie at 1, fakeC and fakeA2 stand behind
// them at 2, and fakeA2 answers to the same tag as fakeA.
const zem_target_record kFakeA = tagged("fakeA", 1, identify_tagged<'A'>);
const zem_target_record kFakeB = tagged("fakeB", 1, identify_tagged<'B'>);
const zem_target_record kFakeC = tagged("fakeC", 2, identify_tagged<'C'>);
const zem_target_record kFakeA2 = tagged("fakeA2", 2, identify_tagged<'A'>);
const zem_target_record kFakeHalf = tagged("half", 0, identify_half);

// Replaces the target list for one test and puts everything back after.
class TargetListGuard {
 public:
  // Clearing every entry first leaves a null after the given records, which ends the list. The
  // records must therefore be fewer than the list's entries, as the copy does not check.
  explicit TargetListGuard(std::vector<const zem_target_record *> records) {
    memcpy(saved_, zem_target_list, sizeof saved_);
    std::fill(std::begin(zem_target_list), std::end(zem_target_list), nullptr);
    std::copy(records.begin(), records.end(), zem_target_list);
  }
  // The list goes back first, then the default is chosen by name from it. The default becomes this
  // fixed one, whatever was selected before the guard. Nested guards unwind in reverse, each
  // restoring the list it found.
  ~TargetListGuard() {
    memcpy(zem_target_list, saved_, sizeof saved_);
    zem_select_default_target("elf32-powerpc");
  }

 private:
  const zem_target_record *saved_[zem_target_list_entries];
};

// A handle open for reading over the given bytes, held in memory.
zem_file *memory_input(const std::string &bytes, const zem_target_record *target = nullptr) {
  // The bytes are written through an output handle, which is then turned into an input by
  // resetting its kind, direction and position. An empty string skips the write and gives an empty
  // file.
  zem_file *handle = zemtest::memory_output();
  if (!bytes.empty()) zem_write_bytes(bytes.data(), static_cast<int64_t>(bytes.size()), handle);
  handle->kind = ZEM_KIND_UNKNOWN;
  handle->direction = ZEM_DIR_READ;
  handle->position = 0;
  handle->target = target ? target : zem_default_target();
  // This tells the search whether the caller named a target. A named one is preferred, while a
  // defaulted one is only a starting point.
  handle->target_defaulted = target == nullptr;
  return handle;
}

using Handle = std::unique_ptr<zem_file, zemtest::HandleCloser>;

// Any count but one yields a text that matches no target's name, so a section left by a losing
// format fails the comparison instead of going unseen.
const char *only_section(const zem_file *handle) {
  return handle->section_count == 1 ? handle->first_section->name : "(not one section)";
}

TEST(ZemFormat, TheDefaultTargetIsTakenAtOnce) {
  TargetListGuard list({&kFakeA, &kFakeB, &zem_binary_target});
  ASSERT_TRUE(zem_select_default_target("fakeB"));
  Handle handle(memory_input("ANY!"));
  ASSERT_TRUE(zem_identify_format(handle.get(), ZEM_KIND_OBJECT));
  // "ANY!" suits fakeA as well, at the same priority and earlier in the list. Only the default
  // being asked first makes this a clear match.
  EXPECT_EQ(handle->target, &kFakeB);
  EXPECT_EQ(handle->kind, ZEM_KIND_OBJECT);
  EXPECT_STREQ(only_section(handle.get()), "fakeB");
  // Recognised once, the kind stays.
  EXPECT_TRUE(zem_identify_format(handle.get(), ZEM_KIND_OBJECT));
  // Asking for another kind afterwards fails, without a new search changing what was recognised.
  EXPECT_FALSE(zem_identify_format(handle.get(), ZEM_KIND_ARCHIVE));
}

TEST(ZemFormat, EqualPrioritiesAreAmbiguous) {
  TargetListGuard list({&kFakeA, &kFakeB, &zem_binary_target});
  // With raw binary as the default neither fake has an advantage, and the tie between them shows.
  zem_select_default_target("binary");
  Handle handle(memory_input("ANY!"));
  const zem_target_record *start = handle->target;
  const char **names = nullptr;
  EXPECT_FALSE(zem_identify_format_candidates(handle.get(), ZEM_KIND_OBJECT, &names));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_AMBIGUOUSLY_RECOGNIZED);
  EXPECT_EQ(handle->kind, ZEM_KIND_UNKNOWN);
  // After an ambiguous search the handle has its starting target again, not the last one tried.
  EXPECT_EQ(handle->target, start);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "fakeA");
  EXPECT_STREQ(names[1], "fakeB");
  EXPECT_EQ(names[2], nullptr);
  // The array ends with a null and is the caller's to free; the names in it are not freed one by
  // one.
  free(names);
}

TEST(ZemFormat, TheLowestPriorityWinsWithItsOwnState) {
  TargetListGuard list({&kFakeA2, &kFakeC, &kFakeA, &zem_binary_target});
  zem_select_default_target("binary");
  Handle handle(memory_input("A..."));
  ASSERT_TRUE(zem_identify_format(handle.get(), ZEM_KIND_OBJECT));
  // Both fakeA2 and fakeA accept the file. fakeA2 comes first in the list but has priority 2, so
  // fakeA with 1 wins, and its section must be the only one left.
  EXPECT_EQ(handle->target, &kFakeA);
  EXPECT_STREQ(only_section(handle.get()), "fakeA");
  EXPECT_NE(handle->format_data, nullptr);

  // Several matches, not all of the best priority: with the list asked for,
  // the first of the best is taken; without it, the result is ambiguous.
  TargetListGuard list2({&kFakeC, &kFakeA, &kFakeB, &zem_binary_target});
  // Now three records accept "ANY!": fakeC at priority 2, fakeA and fakeB at 1.
  zem_select_default_target("binary");
  Handle listed(memory_input("ANY!"));
  const char **names = nullptr;
  ASSERT_TRUE(zem_identify_format_candidates(listed.get(), ZEM_KIND_OBJECT, &names));
  // The list is filled in only for an ambiguous result, so a success leaves the pointer null.
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(listed->target, &kFakeA);
  EXPECT_STREQ(only_section(listed.get()), "fakeA");
  Handle unlisted(memory_input("ANY!"));
  EXPECT_FALSE(zem_identify_format(unlisted.get(), ZEM_KIND_OBJECT));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_AMBIGUOUSLY_RECOGNIZED);
}

TEST(ZemFormat, ANamedTargetIsAskedFirstAndOnlyOnce) {
  TargetListGuard list({&kFakeA, &kFakeB, &zem_binary_target});
  zem_select_default_target("binary");
  Handle named(memory_input("ANY!", &kFakeB));
  // fakeA would match too and tie, but the caller's choice settles it before the others are asked.
  ASSERT_TRUE(zem_identify_format(named.get(), ZEM_KIND_OBJECT));
  EXPECT_EQ(named->target, &kFakeB);

  // When the named one refuses, the others are tried.
  Handle other(memory_input("A...", &kFakeB));
  ASSERT_TRUE(zem_identify_format(other.get(), ZEM_KIND_OBJECT));
  EXPECT_EQ(other->target, &kFakeA);

  // Raw binary never reads archives, and then nothing else is tried.
  Handle raw(memory_input("A...", &zem_binary_target));
  // The first byte would suit fakeA, so the failure shows that the rest of the list was left
  // alone.
  EXPECT_FALSE(zem_identify_format(raw.get(), ZEM_KIND_ARCHIVE));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_NOT_RECOGNIZED);
  EXPECT_EQ(raw->target, &zem_binary_target);
}

TEST(ZemFormat, ARealFailureEndsTheSearchAndRestoresTheHandle) {
  TargetListGuard list({&kFakeA, &kFakeB, &zem_binary_target});
  zem_select_default_target("binary");
  Handle handle(memory_input("TRNC"));
  EXPECT_FALSE(zem_identify_format(handle.get(), ZEM_KIND_OBJECT));
  // The error is the format's own one. Had the search gone on, it would have ended as not
  // recognised or ambiguous.
  EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_TRUNCATED);
  EXPECT_EQ(handle->kind, ZEM_KIND_UNKNOWN);
  EXPECT_EQ(handle->section_count, 0u);
}

TEST(ZemFormat, ARefusedAttemptLeavesNothingBehind) {
  TargetListGuard list({&kFakeHalf, &zem_binary_target});
  Handle handle(memory_input("xxxx"));
  // The raw binary record is in the list but is not taken as a fallback: it has to be named by the
  // caller or be the default.
  EXPECT_FALSE(zem_identify_format(handle.get(), ZEM_KIND_OBJECT));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_NOT_RECOGNIZED);
  EXPECT_EQ(handle->section_count, 0u);
  EXPECT_EQ(zem_find_section(handle.get(), "half"), nullptr);
  EXPECT_EQ(handle->format_data, nullptr);
}

TEST(ZemFormat, ArchiveOnlyMatches) {
  TargetListGuard list({&kFakeA, &kFakeB, &zem_binary_target});
  zem_select_default_target("binary");
  // One archive without a symbol map is still a single match.
  Handle single(memory_input("A..."));
  ASSERT_TRUE(zem_identify_format(single.get(), ZEM_KIND_ARCHIVE));
  EXPECT_EQ(single->target, &kFakeA);
  // Two of them are ambiguous without a list, the first one with it.
  Handle two(memory_input("ANY!"));
  EXPECT_FALSE(zem_identify_format(two.get(), ZEM_KIND_ARCHIVE));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_AMBIGUOUSLY_RECOGNIZED);
  Handle listed(memory_input("ANY!"));
  const char **names = nullptr;
  // fakeA and fakeB tie here as in the object test, where a list still gave an ambiguous result.
  // For archives, asking for the list is enough to get the first one.
  ASSERT_TRUE(zem_identify_format_candidates(listed.get(), ZEM_KIND_ARCHIVE, &names));
  EXPECT_EQ(listed->target, &kFakeA);
  EXPECT_STREQ(only_section(listed.get()), "fakeA");
}

TEST(ZemFormat, InvalidRequests) {
  Handle output(zemtest::memory_output());
  // The kind is reset so that the refusal comes from the direction: a handle open for writing has
  // nothing to recognise.
  output->kind = ZEM_KIND_UNKNOWN;
  EXPECT_FALSE(zem_identify_format(output.get(), ZEM_KIND_OBJECT));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  Handle input(memory_input("xxxx"));
  // 5 is past the real kinds; from 4 on they have no name but "invalid".
  input->kind = 5;
  EXPECT_FALSE(zem_identify_format(input.get(), ZEM_KIND_OBJECT));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  EXPECT_FALSE(zem_assign_format(input.get(), ZEM_KIND_OBJECT));
  EXPECT_STREQ(zem_format_kind_name(0), "unknown");
  EXPECT_STREQ(zem_format_kind_name(2), "archive");
  EXPECT_STREQ(zem_format_kind_name(3), "core");
  EXPECT_STREQ(zem_format_kind_name(4), "invalid");
}

TEST(ZemFormat, AssignFormatCallsThePrepareSlot) {
  Handle handle(_zem_new_handle());
  handle->target = &zemtest::kPlainTarget;  // cannot be written as an object
  EXPECT_FALSE(zem_assign_format(handle.get(), ZEM_KIND_OBJECT));
  EXPECT_EQ(handle->kind, ZEM_KIND_UNKNOWN);
  // Once a kind is set, assigning the same one succeeds even for this target, and assigning a
  // different one fails.
  handle->kind = ZEM_KIND_ARCHIVE;
  EXPECT_TRUE(zem_assign_format(handle.get(), ZEM_KIND_ARCHIVE));
  EXPECT_FALSE(zem_assign_format(handle.get(), ZEM_KIND_OBJECT));
}

TEST(ZemFormat, ARecognisedReadWriteFileIsMarkedBegun) {
  TargetListGuard list({&kFakeA, &zem_binary_target});
  testkit::TempDir dir;
  testkit::write_file(dir / "f", "A...");
  zem_file *handle = zem_open_named_file((dir / "f").c_str(), nullptr, "r+b", -1);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(zem_identify_format(handle, ZEM_KIND_OBJECT));
  // The file already has contents, and being open for update it may be written too, so recognition
  // must mark its output as begun.
  EXPECT_TRUE(handle->output_has_begun);
  EXPECT_TRUE(zem_close_handle_unwritten(handle));
}

// Files no listed format reads give the library's errors, never a crash.
TEST(ZemFormat, UnreadableInputsGiveTheirErrors) {
  testkit::TempDir dir;
  testkit::write_file(dir / "text", "just some text\n");
  testkit::write_file(dir / "empty", "");
  std::string random_bytes(4096, '\0');
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (char &c : random_bytes) c = static_cast<char>(rng());
  testkit::write_file(dir / "random", random_bytes);
  for (const char *name : {"text", "empty", "random"}) {
    zem_file *handle = zem_open_read((dir / name).c_str(), nullptr);
    ASSERT_NE(handle, nullptr) << name;
    EXPECT_FALSE(zem_identify_format(handle, ZEM_KIND_OBJECT)) << name;
    EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_NOT_RECOGNIZED) << name;
    EXPECT_STREQ(zem_error_text(zem_current_error()), "File format not recognized");
    // The failed object search left the kind unknown, so the same handle can be asked again for an
    // archive.
    EXPECT_FALSE(zem_identify_format(handle, ZEM_KIND_ARCHIVE)) << name;
    EXPECT_TRUE(zem_close_handle(handle));
  }
  // A directory fails at the opening itself, with the system's error rather than one about
  // formats.
  EXPECT_EQ(zem_open_read(dir.path().c_str(), nullptr), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
  // Neither the closed handles nor the refused directory may leave an open file in the cache.
  EXPECT_EQ(zem_cache_open_files(), 0u);
}

// Random and truncated inputs through recognition with the real list and
// with formats that read what they are given.
TEST(ZemFormat, FuzzRecognition) {
  std::mt19937 rng(20261216);
  // The ELF magic is split into two literals because 'E' is a hex digit and would otherwise be
  // read as part of the \x7f escape.
  const std::string seeds[] = {"ANY!", "A...", "TRNC", "\x7f" "ELF\x01\x02\x01", "!<arch>\n"};
  for (int round = 0; round < 2; ++round) {
    // The pointer lets the second round alone replace the list. The guard is destroyed at the end
    // of that round, which puts the real list back.
    std::unique_ptr<TargetListGuard> list;
    if (round == 1) list = std::make_unique<TargetListGuard>(
        std::vector<const zem_target_record *>{&kFakeA2, &kFakeA, &kFakeB, &kFakeC, &zem_binary_target});
    for (int i = 0; i < 400; ++i) {
      std::string bytes = seeds[rng() % std::size(seeds)];
      if (rng() % 2) {
        // The new length runs from 0 to the full size, so empty and whole seeds occur as well as
        // cut ones.
        bytes.resize(rng() % (bytes.size() + 1));  // truncated
      } else {
        const size_t extra = rng() % 64;
        for (size_t k = 0; k < extra; ++k) bytes += static_cast<char>(rng());
        // The modulo needs a length above zero, which holds because no seed is empty and this
        // branch only adds bytes.
        if (rng() % 3 == 0) bytes[rng() % bytes.size()] = static_cast<char>(rng());
      }
      for (unsigned kind : {ZEM_KIND_OBJECT, ZEM_KIND_ARCHIVE, ZEM_KIND_CORE}) {
        Handle handle(memory_input(bytes));
        const char **names = nullptr;
        // Half of the calls ask for the candidate names and half do not, as the two take different
        // ways through a tie.
        const bool ok = zem_identify_format_candidates(handle.get(), kind, rng() % 2 ? &names : nullptr);
        if (ok) {
          EXPECT_EQ(handle->kind, kind);
          EXPECT_EQ(names, nullptr);
        } else {
          const zem_error_code e = zem_current_error();
          // Whatever the bytes, a failure must be one of these three errors. Any other, such as a
          // wrong format from a single attempt, would mean that an inner error got out.
          EXPECT_TRUE(e == ZEM_ERR_FILE_NOT_RECOGNIZED || e == ZEM_ERR_FILE_AMBIGUOUSLY_RECOGNIZED ||
                      e == ZEM_ERR_FILE_TRUNCATED)
              << e;
          EXPECT_EQ(handle->kind, ZEM_KIND_UNKNOWN);
        }
        // names is still null when no list was asked for or the search succeeded, and free accepts
        // that.
        free(names);
      }
    }
  }
}

}  // namespace
