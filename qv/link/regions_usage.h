// Memory regions during layout: the region an output section falls in by
// default, the evaluation of ORIGIN and LENGTH, the overflow check and the
// --print-memory-usage table.
#pragma once

#include <cstdint>

#include "qv/script/qvlang.h"

struct zem_section_record;
struct exp_node;

inline constexpr const char *lang_default_region_name = "*default*";

lang_region *lang_default_region();
lang_region *lang_default_region_for(const zem_section_record *section);
void lang_evaluate_regions();
void lang_check_region(lang_output_node *statement, lang_region *region, exp_node *address,
                       uint32_t base);
void lang_report_memory_usage();
