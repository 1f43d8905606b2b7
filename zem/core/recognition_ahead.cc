#include "zem/core/recognition_ahead.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "support/checked_alloc.h"
#include "support/tentative_work.h"
#include "zem/core/copies_ahead.h"
#include "zem/core/format.h"
#include "zem/core/linker_services.h"
#include "zem/core/prefetched_file.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"

namespace {

// What the worker's handle reads: the file's mapping. A read past its end
// gives the work up; so does anything but reading.
struct ahead_source {
  const zem_prefetched_file *bytes;
  uint64_t offset;
  uint64_t size;
};

ahead_source &source_of(zem_file *handle) { return *static_cast<ahead_source *>(handle->stream); }

int64_t ahead_read(zem_file *handle, void *buffer, int64_t count) {
  if (count <= 0) return 0;
  ahead_source &source = source_of(handle);
  if (!source.bytes->copy(source.offset, buffer, count)) throw tentative_work_abandoned{};
  source.offset += static_cast<uint64_t>(count);
  return count;
}

int64_t ahead_write(zem_file *, const void *, int64_t) { throw tentative_work_abandoned{}; }

int64_t ahead_tell(zem_file *handle) { return static_cast<int64_t>(source_of(handle).offset); }

int ahead_seek(zem_file *handle, int64_t offset, int whence) {
  ahead_source &source = source_of(handle);
  int64_t base = 0;
  if (whence == SEEK_CUR)
    base = static_cast<int64_t>(source.offset);
  else if (whence == SEEK_END)
    base = static_cast<int64_t>(source.size);
  else if (whence != SEEK_SET)
    throw tentative_work_abandoned{};
  if (offset < -base) throw tentative_work_abandoned{};
  source.offset = static_cast<uint64_t>(base + offset);
  return 0;
}

int ahead_close(zem_file *) { throw tentative_work_abandoned{}; }

int ahead_flush(zem_file *) { throw tentative_work_abandoned{}; }

int ahead_stat(zem_file *handle, struct stat *status) {
  *status = {};
  status->st_mode = S_IFREG;
  status->st_size = static_cast<off_t>(source_of(handle).size);
  return 0;
}

void *ahead_map(zem_file *, void *, uint64_t, int, int, int64_t, void **, uint64_t *) {
  return zem_map_failed;
}

constexpr zem_io_ops ahead_io_ops = {ahead_read,  ahead_write, ahead_tell, ahead_seek,
                                     ahead_close, ahead_flush, ahead_stat, ahead_map};

}  // namespace

const uint8_t *zem_recognition_window(zem_file *handle, uint64_t at, uint64_t count) {
  if (handle->io_ops != &ahead_io_ops) return nullptr;
  return source_of(handle).bytes->view()->window(at, count);
}

namespace {

// Makes the handle the calling thread's own while it lives.
class own_handle {
 public:
  explicit own_handle(const zem_file *handle) { zem_handle_of_this_thread = handle; }
  ~own_handle() { zem_handle_of_this_thread = nullptr; }
  own_handle(const own_handle &) = delete;
  own_handle &operator=(const own_handle &) = delete;
};

// The fields of a handle that recognising it sets.
void copy_recognition_fields(zem_file &to, const zem_file &from) {
  to.kind = from.kind;
  to.target = from.target;
  to.file_flags = from.file_flags;
  to.has_archive_map = from.has_archive_map;
  to.output_has_begun = from.output_has_begun;
  to.section_table = from.section_table;
  to.first_section = from.first_section;
  to.last_section = from.last_section;
  to.section_count = from.section_count;
  to.start_address = from.start_address;
  to.symbols = from.symbols;
  to.symbol_count = from.symbol_count;
  to.dynamic_symbol_count = from.dynamic_symbol_count;
  to.machine = from.machine;
  to.format_data = from.format_data;
  to.build_id = from.build_id;
}

// Whether the recognition set no field of the handle but those that the
// main thread takes over (and its position).
bool only_recognition_fields_changed(const zem_file &start, const zem_file &recognized) {
  zem_file expected = start;
  copy_recognition_fields(expected, recognized);
  expected.position = recognized.position;
  return std::memcmp(&expected, &recognized, sizeof(zem_file)) == 0;
}

// The handle's sections when its list holds every section that its
// recognition numbered last, in the order they were numbered (the ids the
// main thread gives them then follow the serial order); none otherwise.
// (The count of sections may be larger than the list: a group member left
// unmade keeps its place in the numbering.)
std::optional<std::vector<zem_section_record *>> numbered_in_order(const zem_file *handle, uint32_t taken) {
  std::vector<zem_section_record *> sections;
  sections.reserve(handle->section_count);
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
    sections.push_back(s);
  if (sections.size() > taken) return std::nullopt;
  uint32_t expected = taken - static_cast<uint32_t>(sections.size());
  for (const zem_section_record *s : sections)
    if (s->id != expected++) return std::nullopt;
  return sections;
}

// Frees a handle made on a worker and never shown to the main thread, if
// one was made: no recognition comes of it.
std::nullptr_t discard(zem_file *handle) {
  if (handle == nullptr) return nullptr;
  _zem_free_cached_data(handle);
  std::free(handle->file_name);
  std::free(handle);
  return nullptr;
}

}  // namespace

std::unique_ptr<zem_recognized_ahead> zem_recognized_ahead::recognize(const char *name,
                                                                     zem_recognition_start start,
                                                                     const zem_prefetched_file &bytes,
                                                                     uint64_t place) {
  std::unique_ptr<zem_recognized_ahead> ahead;
  ahead_source source{&bytes, 0, static_cast<uint64_t>(bytes.identity().size)};
  zem_file *handle = nullptr;
  try {
    ahead.reset(new zem_recognized_ahead);
    const tentative_work_scope tentative;
    zem_private_error_scope errors;
    handle = _zem_new_unnumbered_handle();
    if (handle == nullptr) return nullptr;
    const own_handle owner(handle);
    handle->file_name = checked_strdup(name);
    handle->target = start.target;
    handle->target_defaulted = start.target_defaulted;
    const zem_file fresh = *handle;
    // As the main thread opens it and gives it to the link.
    handle->stream = &source;
    handle->io_ops = &ahead_io_ops;
    handle->direction = ZEM_DIR_READ;
    handle->file_flags |= ZEM_F_DECOMPRESS;
    handle->is_link_input = 1;
    ahead->start_ = *handle;
    ahead->default_target_ = zem_default_target();

    const zem_provisional_section_ids ids;
    zem_copies_ahead_scope copies(place);
    if (zem_identify_format(handle, ZEM_KIND_ARCHIVE) || ids.taken() != 0)
      throw tentative_work_abandoned{};
    ahead->archive_error_ = errors.code();
    ahead->archive_position_ = handle->position;
    // Recognising the object must not depend on the archive's attempt, which
    // the main thread may not make.
    errors.forget();
    if (!zem_identify_format(handle, ZEM_KIND_OBJECT)) throw tentative_work_abandoned{};
    std::optional<std::vector<zem_section_record *>> sections = numbered_in_order(handle, ids.taken());
    if (!sections) throw tentative_work_abandoned{};
    ahead->object_error_ = errors.code();
    ahead->sections_ = std::move(*sections);
    ahead->section_ids_taken_ = ids.taken();
    if (!only_recognition_fields_changed(ahead->start_, *handle)) throw tentative_work_abandoned{};
    ahead->relied_on_ = copies.take_relied_on();
    copies.publish();
    // The handle looks freshly made again, with a section table of its own,
    // until the main thread takes the recognition over.
    zem_file reset = fresh;
    if (!_zem_init_section_table(&reset)) throw tentative_work_abandoned{};
    ahead->recognized_ = *handle;
    *handle = reset;
  } catch (const tentative_work_abandoned &) {
    return discard(handle);
  } catch (const std::bad_alloc &) {  // the main thread's own recognition reports it
    return discard(handle);
  }
  ahead->handle_ = handle;
  return ahead;
}

zem_recognized_ahead::~zem_recognized_ahead() {
  give_up();
  if (!adopted_ && handle_ != nullptr) _zem_free_handle(handle_);
}

zem_file *zem_recognized_ahead::adopt(zem_file *opened) {
  if (adopted_ || handle_ == nullptr) return opened;
  if (opened->target != start_.target || opened->target_defaulted != start_.target_defaulted) {
    // Opened for another target: what the worker made is of no use.
    give_up();
    _zem_free_handle(handle_);
    handle_ = nullptr;
    return opened;
  }
  zem_file *handle = handle_;
  handle->id = opened->id;
  handle->stream = opened->stream;
  handle->stream_offset = opened->stream_offset;
  handle->direction = opened->direction;
  _zem_free_handle(opened);
  adopted_ = true;
  return handle;
}

std::optional<bool> zem_recognized_ahead::answer(zem_file *handle, unsigned kind) {
  if (finished_ || !adopted_ || handle != handle_) return std::nullopt;
  if (!still_as_started(handle)) {
    give_up();
    return std::nullopt;
  }
  if (kind == ZEM_KIND_ARCHIVE && !archive_answered_) {
    archive_answered_ = true;
    zem_set_position(handle, static_cast<int64_t>(archive_position_), SEEK_SET);
    if (archive_error_) zem_set_error(*archive_error_);
    return false;
  }
  if (kind != ZEM_KIND_OBJECT || !relied_on_groups_recorded()) {
    give_up();
    return std::nullopt;
  }
  install(handle);
  return true;
}

bool zem_recognized_ahead::still_as_started(const zem_file *handle) const {
  return handle->kind == ZEM_KIND_UNKNOWN && handle->target == start_.target &&
         handle->target_defaulted == start_.target_defaulted &&
         handle->file_flags == start_.file_flags && handle->direction == start_.direction &&
         handle->is_link_input == start_.is_link_input && handle->from_plugin == start_.from_plugin &&
         handle->plugin_claim == start_.plugin_claim && handle->is_link_output == start_.is_link_output &&
         handle->symbols_not_exported == start_.symbols_not_exported &&
         handle->format_data == nullptr && handle->machine == start_.machine &&
         handle->first_section == nullptr && handle->containing_archive == nullptr &&
         handle->member_header == nullptr && zem_default_target() == default_target_;
}

bool zem_recognized_ahead::relied_on_groups_recorded() const {
  for (const char *signature : relied_on_)
    if (!zem_already_linked_has_group(signature)) return false;
  return true;
}

void zem_recognized_ahead::install(zem_file *handle) {
  zem_hash_table_release(&handle->section_table);
  copy_recognition_fields(*handle, recognized_);
  finished_ = true;
  taken_over_ = true;
  zem_number_provisional_sections(sections_.data(), sections_.size(), section_ids_taken_);
  sections_ = {};
  zem_set_position(handle, static_cast<int64_t>(recognized_.position), SEEK_SET);
  if (object_error_) zem_set_error(*object_error_);
}

void zem_recognized_ahead::give_up() {
  if (finished_) return;
  finished_ = true;
  zem_hash_table_release(&recognized_.section_table);
}
