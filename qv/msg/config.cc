// The configuration records and the process-wide settings.
#include "qv/msg/config.h"


// Defines the storage behind the configuration's extern declarations. The settings and run-option
// records have no initialiser and static storage, so they start with zeros and null pointers,
// while the scalars start with the values written here.
qv_settings_record qv_settings;
qv_run_options_record qv_run_options;
zem_link_params qv_link_params;

const char *qv_program_name = "qv";
const char *qv_sysroot = "";
char *qv_canonical_sysroot = nullptr;
// Starts at -1, which no real string length can equal, while the pointer above is still null.
int qv_canonical_sysroot_length = -1;
const char *qv_default_target = nullptr;
const char *qv_output_file_name = "a.out";
bool qv_delete_output_on_failure = false;
bool qv_force_make_executable = false;
bool qv_version_printed = false;
bool qv_trace_files = false;
bool qv_verbose = false;
bool qv_demangling = true;
FILE *qv_saved_script_file = nullptr;
FILE *qv_previous_script_file = nullptr;
bool qv_has_input_file = false;
int64_t qv_start_time = 0;
int32_t qv_small_data_size = 8;
int32_t qv_overflow_report_limit = 10;
bool qv_report_plugin_symbols = false;

#define QV_PREFIX "/usr/local"
#define QV_TARGET "powerpc-unknown-eabivle"

const char *const qv_install_locale_dir = QV_PREFIX "/share/locale";
const char *const qv_install_bin_dir = QV_PREFIX "/bin";
// Adjacent literals join at compile time, giving "/usr/local/powerpc-unknown-eabivle/bin".
const char *const qv_install_target_bin_dir = QV_PREFIX "/" QV_TARGET "/bin";
const char *const qv_install_sysroot = QV_PREFIX "/" QV_TARGET;
