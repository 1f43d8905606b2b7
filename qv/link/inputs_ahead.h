// Reading the plain object files of the command line ahead of loading.
#pragma once

// Starts reading ahead, on workers, the inputs that loading will open by the
// name given: those named outright, not searched for in the library
// directories or the sysroot.
void lang_read_inputs_ahead();

// Ends the reading ahead once loading is over.
void lang_stop_reading_inputs_ahead();
