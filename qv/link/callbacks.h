// The link report record that the library calls back through during a link
// (`qv_link_report_ops`, declared with the other engine entry points in
// linkengine.h), and the symbol-name tables that options fill.
#pragma once

#include "qv/link/linkengine.h"

// Forgets the undefined-reference run and the map-header flag kept between
// reports (a new link in the same process, and tests).
void callbacks_reset_state();
