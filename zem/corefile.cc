// The core-file queries: each checks the handle's kind and asks the
// handle's format record.
#include "zem/corefile.h"

#include <cstring>

#include "support/filenames.h"
#include "zem/errors.h"
#include "zem/target.h"

namespace {

// Sets the error itself, so the three queries below can return their null or 0 at once, without
// calling a core slot on a handle of another kind.
bool is_core(const zem_file *handle) {
  if (handle->kind == ZEM_KIND_CORE) return true;
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return false;
}

const char *base_name(const char *name) {
  // `/usr/bin/ls` gives `ls`; a name without a slash is returned whole.
  const char *slash = strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

}  // namespace

const char *zem_core_failing_command(zem_file *core) {
  return is_core(core) ? core->target->core_failing_command(core) : nullptr;
}

int zem_core_failing_signal(zem_file *core) {
  return is_core(core) ? core->target->core_failing_signal(core) : 0;
}

int zem_core_process_id(zem_file *core) {
  return is_core(core) ? core->target->core_process_id(core) : 0;
}

bool zem_core_matches_program(zem_file *core, zem_file *executable) {
  // Unlike the queries above, a wrong kind on either side is reported as a wrong format.
  if (core->kind != ZEM_KIND_CORE || executable->kind != ZEM_KIND_OBJECT) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return false;
  }
  return core->target->core_matches_program(core, executable);
}

bool zem_generic_core_matches_program(zem_file *core, zem_file *executable) {
  if (core == nullptr || executable == nullptr) return true;
  const char *command = zem_core_failing_command(core);
  // A missing name counts as a match. That includes a handle that is no core file, for which the
  // query has already set the error.
  if (command == nullptr) return true;
  const char *program = executable->file_name;
  if (program == nullptr) return true;
  return fname_compare(base_name(command), base_name(program)) == 0;
}
