// The layout phases the link driver runs, as the modules that implement them
// provide them. A phase whose module is not in the build stays empty.
#include "qv/linkdriver.h"

lang_layout_steps lang_layout = {
    .run_assignments = nullptr,     // sizing and assignments
    .evaluate_regions = nullptr,    // memory regions
    .allocate_commons = nullptr,    // sizing and assignments
    .walk_wildcard = nullptr,       // section selection
    .apply_sort_option = nullptr,   // section selection
    .map_input_sections = nullptr,  // section mapping
    .process_inserts = nullptr,     // INSERT
    .place_orphans = nullptr,       // orphan placement
    .size_all_sections = nullptr,   // sizing and assignments
};
