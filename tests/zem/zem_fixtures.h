// Small helpers shared by the object-file library tests.
#pragma once

#include <cstdlib>
#include <string>

#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/zem.h"
#include "zem/targets/target_list.h"

namespace zemtest {

// A format whose every slot is a generic filler: it can neither read nor
// write an object, which the core's own tests rely on.
inline constexpr zem_target_record kPlainTarget = zem_generic_target_record(
    "plain", ZEM_FLAVOUR_UNKNOWN, ZEM_ENDIAN_NONE, ZEM_ENDIAN_NONE, 0x2, 0x17B, ' ', 16, 0);

// A handle with no file behind it, in the memory of an output, kind object.
inline zem_file *memory_output(const zem_target_record *target = &zem_binary_target) {
  zem_file *handle = _zem_new_handle();
  handle->file_name = strdup("memory.o");
  handle->target = target;
  if (!zem_use_memory_for_output(handle)) return nullptr;
  handle->kind = ZEM_KIND_OBJECT;
  return handle;
}

// Places an input section at `offset` in an output section, through a link
// order of its own.
inline void place_section(zem_file *output, zem_section_record *out, zem_section_record *in,
                          uint32_t offset) {
  in->output_section = out;
  in->output_offset = offset;
  zem_link_order *order = zem_new_link_order(output, out);
  order->type = LINK_ORDER_INDIRECT;
  order->input_section = in;
  order->offset = offset;
  order->size = in->size;
}

// Frees a handle without writing anything out.
struct HandleCloser {
  void operator()(zem_file *handle) const {
    if (handle != nullptr) zem_close_handle_unwritten(handle);
  }
};

// Sets or clears an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char *name, const char *value) : name_(name) {
    if (const char *old = getenv(name)) old_ = old, had_ = true;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char *name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace zemtest
