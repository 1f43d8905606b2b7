// The output writer: turns each output section's statements into link
// orders and runs the output format's final link.
#pragma once

#include "qv/script/qvlang.h"

void qv_write_output();
void build_link_order(lang_node *node, void *data);
