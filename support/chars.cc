#include "support/chars.h"

// The hex table is built at compile time; the readers of hex records still
// call this before decoding, so it stays as a no-op.
void hex_table_init() {}
