// Core-file queries, dispatched to the handle's format record.
#include "zem/core/core_queries.h"

#include <cstring>

#include "support/filenames.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/target.h"

namespace {

bool is_core(const zem_file *handle) { return handle->kind == ZEM_KIND_CORE; }

// Returns a pointer into `name`, not a copy; a name without a slash comes back whole.
const char *after_last_slash(const char *name) {
  const char *slash = std::strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

}  // namespace

const char *zem_core_failing_command(zem_file *core) {
  // The kind is tested before the format record's slot is called, so the slot only sees core
  // handles.
  if (is_core(core)) return core->target->core_failing_command(core);
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return nullptr;
}

int zem_core_failing_signal(zem_file *core) {
  if (is_core(core)) return core->target->core_failing_signal(core);
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return 0;
}

int zem_core_process_id(zem_file *core) {
  if (is_core(core)) return core->target->core_process_id(core);
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return 0;
}

bool zem_core_matches_program(zem_file *core, zem_file *executable) {
  // The core is tested first, so `executable` is not read when that test fails.
  if (is_core(core) && executable->kind == ZEM_KIND_OBJECT)
    return core->target->core_matches_program(core, executable);
  zem_set_error(ZEM_ERR_WRONG_FORMAT);
  return false;
}

bool zem_generic_core_matches_program(zem_file *core, zem_file *executable) {
  // Must precede the command query, which reads the handle's kind without a null test.
  if (core == nullptr || executable == nullptr) return true;
  const char *command = zem_core_failing_command(core);
  // A handle that is not a core also ends here: the answer is true, with the invalid-operation
  // error left set.
  if (command == nullptr) return true;
  const char *program = executable->file_name;
  if (program == nullptr) return true;
  // Directories are ignored: "/usr/bin/ls" and "./ls" both reduce to "ls" and match.
  return fname_compare(after_last_slash(command), after_last_slash(program)) == 0;
}
