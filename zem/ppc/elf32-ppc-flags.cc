// Merging an input's ELF header flags and object attributes into the
// output of a link, and setting a PowerPC file's header flags.
#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/core/linker_services.h"
#include "zem/elf/elf-attrs.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

// Folds one input at a time into the output's ELF state, with ppc_elf_merge_file_private_data in
// charge. It passes over files that are not PowerPC ELF, checks the byte order, merges three ABI
// attributes and then the header flags. Attribute conflicts only produce warnings, so the answer
// comes from the byte-order check and the flags. What carries over from one input to the next
// lives in the output itself: its attribute slots, its e_flags and the flags_set mark that tells
// the first input from later ones.
constexpr const char *kSource = "zem/elf32-ppc";

// Object attribute tags of the common vendor.
constexpr uint32_t kTagFloatAbi = 4;
constexpr uint32_t kTagVectorAbi = 8;
constexpr uint32_t kTagStructReturn = 12;

// The header bits that the relocatable rules merge; all others must agree.
constexpr uint32_t kRelocatableBits = EF_PPC_RELOCATABLE | EF_PPC_RELOCATABLE_LIB;
// Every bit except EF_PPC_EMB, EF_PPC_RELOCATABLE and EF_PPC_RELOCATABLE_LIB (together
// 0x80018000), which merge_header_flags combines by rules of their own.
constexpr uint32_t kComparedFlags = 0x7ffe7fff;

const zem_elf_obj_attr &common_attr(const zem_file *handle, uint32_t tag) {
  return zem_elf_known_attr(handle, ZEM_OBJ_ATTR_GNU_VENDOR, tag);
}

// The output's attribute, to merge into; null when memory runs out.
zem_elf_obj_attr *merged_attr(zem_file *output, uint32_t tag) {
  return zem_elf_known_attr_slot(output, ZEM_OBJ_ATTR_GNU_VENDOR, tag);
}

// Replaces the whole value, so it suits attributes read through their low two bits alone. The
// float attribute packs two fields into one value and must not be stored this way.
void take_value(zem_elf_obj_attr &out, uint32_t value) {
  out.int_value = value;
  out.type = ZEM_ATTR_TYPE_INT;
}

// The two files fill the %B places in order, so callers swap the arguments, not the text, to say
// which file uses which ABI.
void warn(const char *format, zem_file *first, zem_file *second) {
  _zem_emit_message(zem_translate(format), first, second);
}

bool flags_already_set(const zem_file *handle) {
  const zem_elf_output_data *output = zem_elf_data(handle)->output;
  return output != nullptr && output->flags_set;
}

// Without an output record nothing is stored, and flags_already_set goes on answering false.
void mark_flags_set(zem_file *handle) {
  if (zem_elf_output_data *output = zem_elf_data(handle)->output) output->flags_set = true;
}

void merge_vector_abi(zem_file *input, zem_file *output) {
  const zem_elf_obj_attr &in = common_attr(input, kTagVectorAbi);
  zem_elf_obj_attr *merged = merged_attr(output, kTagVectorAbi);
  if (merged == nullptr) return;
  zem_elf_obj_attr &out = *merged;
  if (in.int_value == out.int_value) return;
  // 0 states no ABI, 1 gives way to either specific one, and 2 and 3 exclude each other.
  const uint32_t i = in.int_value & 3, o = out.int_value & 3;
  constexpr const char *kMessage = "Warning: %B uses Brimtel vector ABI, %B uses WUJ vector ABI";
  if (i == 0) return;
  if (o == 0) return take_value(out, i);
  if (i == 1) return;
  if (o == 1) return take_value(out, i);
  // Both sides are 2 or 3 here. With 2 in the output and 3 in the input, the output is named
  // first, as the user of the first ABI in the message; equal low bits give no warning.
  if (o < i) warn(kMessage, output, input);
  if (o > i) warn(kMessage, input, output);
}

void merge_struct_return(zem_file *input, zem_file *output) {
  const zem_elf_obj_attr &in = common_attr(input, kTagStructReturn);
  zem_elf_obj_attr *merged = merged_attr(output, kTagStructReturn);
  if (merged == nullptr) return;
  zem_elf_obj_attr &out = *merged;
  if (in.int_value == out.int_value) return;
  const uint32_t i = in.int_value & 3, o = out.int_value & 3;
  constexpr const char *kMessage =
      "Warning: %B uses r3/r4 for small structure returns, %B uses memory";
  // An input value of 3 is accepted against any output, just like 0, and is never copied to the
  // output.
  if (i == 0 || i == 3) return;
  if (o == 0) return take_value(out, i);
  if (o < i) warn(kMessage, output, input);
  if (o > i) warn(kMessage, input, output);
}

// The relocatable-code rules and the comparison of the other header bits;
// false after an error.
bool merge_header_flags(zem_file *input, zem_file *output) {
  const uint32_t n = zem_elf_data(input)->file_header.e_flags;
  const uint32_t p = zem_elf_data(output)->file_header.e_flags;
  // The first input has nothing to agree with, so its flags are taken whole. Without the mark, an
  // output whose flags are legitimately 0 would look the same as one not yet set.
  if (!flags_already_set(output)) {
    zem_elf_data(output)->file_header.e_flags = n;
    mark_flags_set(output);
    return true;
  }
  if (n == p) return true;

  bool error = false;
  // Only the plain relocatable form clashes with normal code. A relocatable-library module may be
  // mixed with either kind, and raises neither of these two errors.
  if ((n & EF_PPC_RELOCATABLE) && !(p & kRelocatableBits)) {
    _zem_emit_message(
        zem_translate("%B: compiled with -mrelocatable and linked with modules compiled normally"),
        input);
    error = true;
  } else if (!(n & kRelocatableBits) && (p & EF_PPC_RELOCATABLE)) {
    _zem_emit_message(
        zem_translate("%B: compiled normally and linked with modules compiled with -mrelocatable"),
        input);
    error = true;
  }

  uint32_t merged = p;
  // The library bit survives only while every input has it. For example, p = 0x8000 (library) with
  // n = 0x10000 (relocatable) drops to 0 here, and the next step makes it 0x10000.
  if (!(n & EF_PPC_RELOCATABLE_LIB)) merged &= ~EF_PPC_RELOCATABLE_LIB;
  // Every input is relocatable in one of the two forms, but the output can no
  // longer be a relocatable library: it is relocatable code.
  if (!(merged & EF_PPC_RELOCATABLE_LIB) && (n & kRelocatableBits) && (p & kRelocatableBits))
    merged |= EF_PPC_RELOCATABLE;
  merged |= n & EF_PPC_EMB;
  // Stored even when an error was found above, so the next input is compared with the merged
  // flags.
  zem_elf_data(output)->file_header.e_flags = merged;

  // The merge changes none of the compared bits, so this is still a comparison of the input with
  // the earlier modules. One input can report both this and a relocatable mismatch.
  if ((n ^ merged) & kComparedFlags) {
    _zem_emit_message(
        zem_translate("%B: uses different e_flags (0x%lx) fields than previous modules (0x%lx)"),
        input, static_cast<unsigned long>(n & kComparedFlags),
        static_cast<unsigned long>(merged & kComparedFlags));
    error = true;
  }
  if (error) zem_set_error(ZEM_ERR_BAD_VALUE);
  return !error;
}

}  // namespace

bool ppc_elf_is_ppc_file(const zem_file *handle) {
  return zem_elf_is_elf_handle(handle) && zem_elf_data(handle)->backend_id == ZEM_ELF_POWERPC_ID;
}

bool ppc_elf_set_file_private_flags(zem_file *handle, uint32_t flags) {
  zem_elf_file_data *data = zem_elf_data(handle);
  // Flags may be set again only to the same value; a different one trips the assertion.
  ZEM_ASSERT(kSource, !flags_already_set(handle) || data->file_header.e_flags == flags);
  data->file_header.e_flags = flags;
  mark_flags_set(handle);
  return true;
}

void ppc_elf_merge_float_attributes(zem_file *input, zem_link_params *params) {
  zem_file *output = params->output;
  const zem_elf_obj_attr &in = common_attr(input, kTagFloatAbi);
  zem_elf_obj_attr *merged = merged_attr(output, kTagFloatAbi);
  if (merged == nullptr) return;
  zem_elf_obj_attr &out = *merged;
  if (in.int_value == out.int_value) return;

  // The low two bits describe scalar floating point: 0 unstated, 1 double-precision hard, 2 soft,
  // 3 single-precision hard. An unstated input must not return early, since the long double field
  // still has to be merged.
  uint32_t i = in.int_value & 3, o = out.int_value & 3;
  if (i == 0) {
  } else if (o == 0) {
    // The field is zero in the output, so the exclusive or sets it and leaves the other bits
    // alone: an output of 4 and i = 1 give 5.
    out.int_value ^= i;
    out.type = ZEM_ATTR_TYPE_INT;
  } else if (o != 2 && i == 2) {
    warn("Warning: %B uses hard float, %B uses soft float", output, input);
  } else if (o == 2 && i != 2) {
    warn("Warning: %B uses hard float, %B uses soft float", input, output);
  } else if (o == 1 && i == 3) {
    warn("Warning: %B uses double-precision hard float, %B uses single-precision hard float",
         output, input);
  } else if (o == 3 && i == 1) {
    warn("Warning: %B uses double-precision hard float, %B uses single-precision hard float", input,
         output);
  }

  // The next two bits describe long double on their own: 0 is unstated, 8 is the 64-bit format,
  // and 4 and 12 are the two 128-bit ones.
  i = in.int_value & 0xc, o = out.int_value & 0xc;
  if (i == 0) {
  } else if (o == 0) {
    out.int_value ^= i;
    out.type = ZEM_ATTR_TYPE_INT;
  } else if (o != 8 && i == 8) {
    warn("Warning: %B uses 64-bit long double, %B uses 128-bit long double", input, output);
  } else if (i != 8 && o == 8) {
    warn("Warning: %B uses 64-bit long double, %B uses 128-bit long double", output, input);
  } else if (o == 4 && i == 12) {
    warn("Warning: %B uses IBM long double, %B uses IEEE long double", input, output);
  } else if (o == 12 && i == 4) {
    warn("Warning: %B uses IBM long double, %B uses IEEE long double", output, input);
  }
}

bool ppc_elf_merge_file_private_data(zem_file *input, zem_link_params *params) {
  zem_file *output = params->output;
  // Files of another kind carry no PowerPC flags to merge, so they count as a success.
  if (!ppc_elf_is_ppc_file(input) || !ppc_elf_is_ppc_file(output)) return true;
  if (!_zem_check_input_byte_order(input, params)) return false;

  ppc_elf_merge_float_attributes(input, params);
  merge_vector_abi(input, output);
  merge_struct_return(input, output);
  // Its own reports are what count here; the flags decide the answer.
  (void)_zem_elf_check_attr_compatibility(input, params);

  return merge_header_flags(input, output);
}
