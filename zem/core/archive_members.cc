// Archive members as handles: opening the member at a header position (thin
// archives and nested archives included), the member cache, iteration over
// members and over the symbol map, member status, and the tear-down when an
// archive or a member is closed.
#include <cstdlib>
#include <cstring>

#include "support/checked_alloc.h"
#include "support/chunkpool.h"
#include "support/filenames.h"
#include "support/oahash.h"
#include "zem/core/archive.h"
#include "zem/core/errors.h"
#include "zem/core/format.h"
#include "zem/core/linker.h"
#include "zem/core/zemio.h"

namespace {

// Turns header positions in an archive into member handles and caches them by position, so that
// walks and symbol map lookups get the same handle again. Requests meet in
// _zem_archive_member_at_position, which tries the cache, reads the header, builds a handle and
// files it. In a thin archive the handle is a separately opened file, or a member kept by a nested
// archive on the thin archive's own list. Teardown undoes this from both ends: an archive closes
// what it holds, and a member removes itself from its parent's cache.
constexpr const char *kSource = "zem/archive_members";

struct CacheEntry {
  int64_t position;
  zem_file *member;
};

// Keeps the low 32 bits only, so positions 4 GiB apart share a hash; match_entry tells them apart
// by comparing the full value.
uint32_t hash_entry(const void *entry) {
  return static_cast<uint32_t>(static_cast<const CacheEntry *>(entry)->position);
}

int match_entry(const void *entry, const void *key) {
  return static_cast<const CacheEntry *>(entry)->position ==
         static_cast<const CacheEntry *>(key)->position;
}

void *zeroed_array(size_t count, size_t size) { return calloc(count, size); }

constexpr uint32_t kMemberFlags = ZEM_F_COMPRESS | ZEM_F_DECOMPRESS | ZEM_F_COMPRESS_ELF_HEADER;
// How far past a member read from its archive the archive's pages are read
// in ahead: members are mostly read in the order they lie in, and an
// archive of which a link takes a few members is read only around those.
constexpr uint64_t kMemberBytesAhead = uint64_t{256} << 10;

// Takes a leading slash of either kind, or a colon in second place as in "C:x". The test of
// name[0] keeps the read of name[1] inside an empty string.
bool absolute_path(const char *name) {
  return name[0] == '/' || name[0] == '\\' || (name[0] != '\0' && name[1] == ':');
}

// The archive named `path` among those this thin archive already opened.
zem_file *find_nested(zem_file *archive, const char *path) {
  // Nested archives are chained through next_member, the same field that links the members of an
  // archive being written.
  for (zem_file *nested = archive->nested_archives; nested != nullptr; nested = nested->next_member)
    if (fname_compare(nested->file_name, path) == 0) return nested;
  return nullptr;
}

// The member of a thin archive whose header names another archive and the
// position of the member inside it.
zem_file *member_of_nested(zem_file *archive, const char *path, int64_t origin) {
  // An archive that names itself, or one of the archives it is nested in,
  // would be opened again and again.
  for (const zem_file *outer = archive; outer != nullptr; outer = outer->containing_archive) {
    // The walk outward uses the containing_archive links set by _zem_open_nested_file, so longer
    // loops are caught too: if a names b and b names a, the second request for a fails here.
    if (outer->file_name != nullptr && (fname_compare(path, outer->file_name) == 0 ||
                                        fname_same_canonical(path, outer->file_name))) {
      zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
  }
  zem_file *nested = find_nested(archive, path);
  if (nested == nullptr) {
    nested = _zem_open_nested_file(path, archive);
    if (nested == nullptr) return nullptr;
    if (!zem_identify_format(nested, ZEM_KIND_ARCHIVE)) {
      zem_close_handle(nested);
      return nullptr;
    }
    // Linked in only after it has proved to be an archive, so a handle closed above is never on
    // the list that the teardown closes.
    nested->next_member = archive->nested_archives;
    archive->nested_archives = nested;
  }
  // The nested archive's cache keeps the member, so the same handle
  // answers every request.
  return _zem_archive_member_at_position(nested, origin);
}

}  // namespace

zem_file *_zem_archive_cache_lookup(zem_file *archive, int64_t position) {
  zem_archive_data *data = zem_archive_data_of(archive);
  if (data == nullptr || data->member_cache == nullptr) return nullptr;
  CacheEntry key{position, nullptr};
  auto *entry = static_cast<CacheEntry *>(oahash_lookup(data->member_cache, &key));
  if (entry == nullptr) return nullptr;
  // Refreshed at each hit, so a change of the archive's setting also reaches members cached
  // earlier.
  entry->member->symbols_not_exported = archive->symbols_not_exported;
  return entry->member;
}

// The position must not be in the cache yet, which the caller finds out by a lookup first. A
// second add would overwrite the slot, and the teardown would no longer reach the earlier handle.
bool _zem_archive_cache_add(zem_file *archive, int64_t position, zem_file *member) {
  zem_archive_data *data = zem_archive_data_of(archive);
  if (data->member_cache == nullptr) {
    data->member_cache =
        oahash_create_with(16, hash_entry, match_entry, nullptr, zeroed_array, free);
    if (data->member_cache == nullptr) {
      zem_set_error(ZEM_ERR_NO_MEMORY);
      return false;
    }
  }
  CacheEntry key{position, nullptr};
  void **slot = oahash_lookup_slot(data->member_cache, &key, 1);
  if (slot == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  auto *entry = static_cast<CacheEntry *>(zem_pool_alloc(archive, sizeof(CacheEntry)));
  if (entry == nullptr) return false;
  *entry = CacheEntry{position, member};
  *slot = entry;
  // The link back lets a member that is closed before its archive find and remove its own entry.
  if (member->member_header != nullptr) {
    member->member_header->parent_cache = data->member_cache;
    member->member_header->cache_key = position;
  }
  return true;
}

// The archive's target is passed on only when it was not a default. The containing_archive link
// set here is what the loop check in member_of_nested follows.
zem_file *_zem_open_nested_file(const char *name, zem_file *archive) {
  const char *target = archive->target_defaulted ? nullptr : archive->target->name;
  zem_file *file = zem_open_read(name, target);
  if (file == nullptr) return nullptr;
  file->from_plugin = archive->from_plugin;
  file->symbols_not_exported = archive->symbols_not_exported;
  file->containing_archive = archive;
  return file;
}

// For the archive "lib/x.a" and the member "a.o" the result is "lib/a.o"; an archive path without
// a slash leaves the member name as it is.
std::string _zem_member_path_beside_archive(const zem_file *archive, const char *member_name) {
  const std::string archive_path = archive->file_name != nullptr ? archive->file_name : "";
  const size_t cut = archive_path.find_last_of("/\\");
  if (cut == std::string::npos) return member_name;
  return archive_path.substr(0, cut + 1) + member_name;
}

zem_file *_zem_archive_member_at_position(zem_file *archive, int64_t position) {
  if (zem_file *cached = _zem_archive_cache_lookup(archive, position)) return cached;
  if (position < 0 || zem_set_position(archive, position, 0) != 0) return nullptr;
  // A thin archive holds no member contents, so reading ahead in it would bring in nothing of this
  // member.
  if (!archive->is_thin_archive)
    zem_cache_read_pages_ahead(archive, static_cast<uint64_t>(position), kMemberBytesAhead);
  zem_member_data *header = archive->target->read_member_header(archive);
  if (header == nullptr) return nullptr;
  // The header reader leaves the archive positioned at the member's contents, so the position is
  // noted before anything else can move it.
  const int64_t after_header = static_cast<int64_t>(archive->position);

  zem_file *member = nullptr;
  if (!archive->is_thin_archive) {
    member = _zem_new_member_handle(archive);
    if (member == nullptr) {
      free(header);
      return nullptr;
    }
    member->origin = member->listed_origin = static_cast<uint64_t>(after_header);
    member->file_name = checked_strdup(header->name != nullptr ? header->name : "");
  } else {
    const char *name = header->name != nullptr ? header->name : "";
    const std::string path = absolute_path(name) ? std::string(name)
                                                 : _zem_member_path_beside_archive(archive, name);
    // A positive origin means the member lies inside another archive. Its handle carries the
    // header read from that archive, so the one read here is dropped.
    if (header->origin > 0) {
      member = member_of_nested(archive, path.c_str(), header->origin);
      free(header);
      // Set to the place in this outer archive, because _zem_generic_next_archive_member continues
      // its walk from listed_origin.
      if (member != nullptr) member->listed_origin = static_cast<uint64_t>(after_header);
      return member;
    }
    member = _zem_open_nested_file(path.c_str(), archive);
    if (member == nullptr) {
      free(header);
      // A listed file that can't be opened counts as a malformed archive, whatever error the open
      // had set.
      zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
    member->origin = 0;
    member->listed_origin = static_cast<uint64_t>(after_header);
  }
  member->file_flags |= archive->file_flags & kMemberFlags;
  member->is_link_input = archive->is_link_input;
  member->member_header = header;
  // The header now hangs on the member, so a failure closes the handle instead of freeing the
  // header by hand.
  if (!_zem_archive_cache_add(archive, position, member)) {
    zem_close_handle_unwritten(member);
    return nullptr;
  }
  return member;
}

zem_file *_zem_generic_next_archive_member(zem_file *archive, zem_file *previous) {
  const zem_archive_data *data = zem_archive_data_of(archive);
  int64_t position = data->first_member_pos;
  if (previous != nullptr) {
    const int64_t listed = static_cast<int64_t>(previous->listed_origin);
    position = listed;
    // Contents at 68 with size 5 end at 73, and rounding to an even position gives the next header
    // at 74. In a thin archive the next header follows directly, so the size is not added.
    if (!archive->is_thin_archive && previous->member_header != nullptr)
      position += previous->member_header->parsed_size;
    position += position & 1;
    // Every header lies after the one before it, so a walk always ends.
    if (position < listed) {
      zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
  }
  return _zem_archive_member_at_position(archive, position);
}

zem_file *zem_archive_next_member(zem_file *archive, zem_file *previous) {
  if (archive->kind != ZEM_KIND_ARCHIVE || archive->direction == ZEM_DIR_WRITE) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return archive->target->next_archive_member(archive, previous);
}

zem_file *_zem_generic_member_at_index(zem_file *archive, uint32_t index) {
  const zem_archive_data *data = zem_archive_data_of(archive);
  if (data == nullptr || index >= data->symbol_count) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return _zem_archive_member_at_position(archive, data->symbols[index].member_pos);
}

// With two symbols, starting from -1 gives 0, then 1, then -1. A missing map also gives -1 but
// sets an error, which the plain end does not; in both cases `entry` is left untouched.
int64_t zem_archive_next_map_entry(zem_file *archive, int64_t previous,
                                   const zem_archive_symbol **entry) {
  const zem_archive_data *data = zem_archive_data_of(archive);
  if (!archive->has_archive_map || data == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return -1;
  }
  const int64_t next = previous < 0 ? 0 : previous + 1;
  if (next >= data->symbol_count) return -1;
  *entry = &data->symbols[next];
  return next;
}

int _zem_generic_member_status(zem_file *member, struct stat *status) {
  const zem_member_data *data = member->member_header;
  if (data == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return -1;
  }
  struct Field {
    size_t at, width;
    unsigned base;
  };
  // Date, owner, group and mode, in the order they are stored below; the mode alone is octal text.
  constexpr Field kFields[] = {{16, 12, 10}, {28, 6, 10}, {34, 6, 10}, {40, 8, 8}};
  uint32_t values[4];
  for (size_t i = 0; i < 4; ++i) {
    const Field &f = kFields[i];
    char *end = nullptr;
    // The header's fields are not null-terminated, so each is copied into a zeroed buffer, where
    // even the widest, 12 characters, leaves a null for strtoul.
    char text[16] = {};
    memcpy(text, data->header + f.at, f.width);
    values[i] = static_cast<uint32_t>(strtoul(text, &end, static_cast<int>(f.base)));
    // A field without digits fails the call before `status` has been changed.
    if (end == text) return -1;
  }
  *status = {};
  status->st_mtime = values[0];
  status->st_uid = values[1];
  status->st_gid = values[2];
  status->st_mode = values[3];
  status->st_size = data->parsed_size;
  return 0;
}

namespace {

// Closing a member can lead back to _zem_archive_teardown, which removes this very entry from the
// table, hence a walk that does not resize it.
int close_cached_member(void **slot, void *) {
  zem_close_handle_unwritten(static_cast<CacheEntry *>(*slot)->member);
  return 1;
}

}  // namespace

// Serves archives and members alike. Members of nested archives sit in the nested archive's cache
// and not in this one, so the two steps below do not close a handle twice.
bool _zem_archive_teardown(zem_file *handle) {
  if (handle->kind == ZEM_KIND_ARCHIVE && zem_open_for_reading(handle) &&
      handle->format_data != nullptr) {
    for (zem_file *nested = handle->nested_archives; nested != nullptr;) {
      // Read before the close, after which the handle can't be used.
      zem_file *next = nested->next_member;
      zem_close_handle(nested);
      nested = next;
    }
    handle->nested_archives = nullptr;
    zem_archive_data *data = zem_archive_data_of(handle);
    if (data->member_cache != nullptr) {
      oahash_walk_noresize(data->member_cache, close_cached_member, nullptr);
      oahash_destroy(data->member_cache);
      data->member_cache = nullptr;
    }
  }
  zem_member_data *member = handle->member_header;
  // Without this removal the archive's own teardown would later close the member a second time.
  // Clearing parent_cache makes a repeated call skip the step.
  if (member != nullptr && member->parent_cache != nullptr) {
    auto *cache = static_cast<oahash_table *>(member->parent_cache);
    CacheEntry key{member->cache_key, nullptr};
    void **slot = oahash_lookup_slot(cache, &key, 0);
    ZEM_ASSERT(kSource, slot != nullptr && static_cast<CacheEntry *>(*slot)->member == handle);
    if (slot != nullptr) oahash_remove_slot(cache, slot);
    member->parent_cache = nullptr;
  }
  // The field has two uses; only for a link's output does it hold the hash table.
  if (handle->is_link_output && handle->link_next_or_table != nullptr) {
    auto *table = static_cast<zem_link_hash_table *>(handle->link_next_or_table);
    table->release(handle);
  }
  return true;
}
