// Memory regions during layout: the default region of a section, ORIGIN and
// LENGTH evaluation, the overflow check and the --print-memory-usage table.
#include "qv/link/regions_usage.h"

#include <cstdio>
#include <cstring>

#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang_builders.h"
#include "zem/core/section.h"

namespace {

// A size as the usage table shows it: in the largest unit that divides it.
void print_size(uint32_t size) {
  // Zero divides by every unit, so an empty region shows as 0 GB. 0x18000 prints as 96 KB, but
  // 0x18001 falls through to 98305 B.
  if ((size & 0x3fffffffu) == 0)
    std::printf("%10lu GB", static_cast<unsigned long>(size >> 30));
  else if ((size & 0xfffffu) == 0)
    std::printf("%10lu MB", static_cast<unsigned long>(size >> 20));
  else if ((size & 0x3ffu) == 0)
    std::printf("%10lu KB", static_cast<unsigned long>(size >> 10));
  else
    std::printf(" %10lu B", static_cast<unsigned long>(size));
}

}  // namespace

lang_region *lang_default_region() { return lang_region_lookup(lang_default_region_name, false); }

lang_region *lang_default_region_for(const zem_section_record *section) {
  uint32_t flags = section->flags;
  // Writable allocated sections count as data here, so a region can claim them through that flag.
  // Only the local copy changes, not the section's record.
  if ((flags & ZEM_SEC_ALLOC) != 0 && (flags & (ZEM_SEC_READONLY | ZEM_SEC_CODE)) == 0)
    flags |= ZEM_SEC_DATA;
  // The first match in list order wins. A region must share at least one flag with the section and
  // have none of its own excluded flags present.
  for (lang_region *r = lang_region_list; r != nullptr; r = r->next)
    if ((r->flags & flags) != 0 && (r->not_flags & flags) == 0) return r;
  return lang_default_region();
}

void lang_evaluate_regions() {
  for (lang_region *r = lang_region_list; r != nullptr; r = r->next) {
    if (r->origin_expression != nullptr) {
      exp_eval_absolute(r->origin_expression);
      if (!exp_eval_state.result.valid)
        msg_einfo(_("%F%P: invalid origin for memory region %s\n"), r->name);
      r->origin = exp_eval_state.result.value;
      // Layout restarts at the new origin. A region without an origin expression keeps its current
      // position, so evaluating again does not rewind it.
      r->current = r->origin;
    }
    if (r->length_expression != nullptr) {
      exp_eval_absolute(r->length_expression);
      if (!exp_eval_state.result.valid)
        msg_einfo(_("%F%P: invalid length for memory region %s\n"), r->name);
      r->length = exp_eval_state.result.value;
    }
  }
}

void lang_check_region(lang_output_node *statement, lang_region *region, exp_node *address,
                       uint32_t base) {
  const uint32_t used = region->current - region->origin;
  const bool outside = region->current < region->origin || used > region->length;
  // In 32-bit arithmetic a region ending at the top of the address space wraps when exactly full:
  // origin 0x80000000 plus length 0x80000000 gives 0, which is below the origin and looks outside.
  // A nonzero base tells this case from a position that really is 0.
  const bool at_top = region->current == region->origin + region->length && base != 0;
  if (!outside || at_top) return;
  zem_file *output = qv_link_params.output;
  // A section with an explicit address is reported each time; otherwise only the region's first
  // overflow is, since later sections would repeat it.
  if (address != nullptr) {
    msg_einfo(_("%X%P: address 0x%v of %B section `%s' is not within region `%s'\n"),
              region->current, output, statement->name, region->name);
  } else if (!region->overflow_reported) {
    region->overflow_reported = true;
    msg_einfo(_("%X%P: %B section `%s' will not fit in region `%s'\n"), output, statement->name,
              region->name);
  }
}

void lang_report_memory_usage() {
  std::printf("Memory region         Used Size  Region Size  %%age Used\n");
  for (lang_region *r = lang_region_list; r != nullptr; r = r->next) {
    // The region that stands for the whole address space has no size to report.
    if (std::strcmp(r->name, lang_default_region_name) == 0) continue;
    std::printf("%16s: ", r->name);
    print_size(r->current - r->origin);
    print_size(r->length);
    // The 100.0 moves the arithmetic to floating point before the division, keeping the fraction:
    // 0x4000 used of 0x10000 gives 25.00%.
    std::printf("    %6.2f%%\n", (r->current - r->origin) * 100.0 / r->length);
  }
  std::fflush(stdout);
}
