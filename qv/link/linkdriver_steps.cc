// The layout phases the link driver runs, from the modules that implement
// them: section selection, mapping, INSERT and orphans, regions, sizing and
// assignments.
#include "qv/link/layout.h"
#include "qv/link/linkdriver.h"
#include "qv/link/mapping.h"
#include "qv/link/orphans.h"
#include "qv/link/regions_usage.h"
#include "qv/link/select.h"

lang_layout_steps lang_layout = {
    .run_assignments = lang_run_assignments,
    .evaluate_regions = lang_evaluate_regions,
    .allocate_commons = lang_allocate_commons,
    .walk_wildcard = lang_walk_wildcard_sections,
    .apply_sort_option = lang_apply_sort_option,
    .map_input_sections = lang_map_all_input_sections,
    .process_inserts = lang_process_inserts,
    .place_orphans = lang_place_orphans,
    .size_all_sections = lang_size_all_sections,
};
