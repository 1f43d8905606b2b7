%{
// The script grammar. The actions switch the scanner's modes, build
// expressions and call the statement builders.
#include "qv/script/qvgram.h"

#include <cstring>

#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvlang_report.h"
#include "qv/script/qvlex.h"
#include "qv/script/qvmri.h"
#include "qv/script/qvversion.h"

static void yyerror(const char *message) { script_parse_error(message); }
static lang_version_pattern *script_join_patterns(lang_version_pattern *front, lang_version_pattern *back);
static exp_node *script_phdr_type(exp_node *type);
static void script_phdr_qualifier(script_phdr_info *info, const char *name, exp_node *value);
static lang_section_name *script_section_name(const char *name, lang_section_name *next);
static void script_open_include(const char *name);
%}

%define api.value.type {script_token_value}
%define api.token.prefix {TOK_}
%define parse.error simple

%token INT NAME LNAME PLUSEQ MINUSEQ MULTEQ DIVEQ LSHIFTEQ RSHIFTEQ ANDEQ OREQ OROR ANDAND
%token EQ NE LE GE LSHIFT RSHIFT UNARY END ALIGN_K BLOCK BIND QUAD SQUAD LONG SHORT BYTE
%token SECTIONS PHDRS INSERT_K AFTER BEFORE DATA_SEGMENT_ALIGN DATA_SEGMENT_RELRO_END
%token DATA_SEGMENT_END SORT_BY_NAME SORT_BY_ALIGNMENT SORT_NONE SORT_BY_INIT_PRIORITY
%token SIZEOF_HEADERS OUTPUT_FORMAT FORCE_COMMON_ALLOCATION OUTPUT_ARCH
%token INHIBIT_COMMON_ALLOCATION SEGMENT_START INCLUDE MEMORY REGION_ALIAS QV_FEATURE
%token NOLOAD DSECT COPY INFO OVERLAY DEFINED TARGET_K SEARCH_DIR MAP ENTRY NEXT SIZEOF
%token ALIGNOF ADDR LOADADDR MAX_K MIN_K STARTUP HLL SYSLIB FLOAT NOFLOAT NOCROSSREFS
%token NOCROSSREFS_TO ORIGIN FILL LENGTH CREATE_OBJECT_SYMBOLS INPUT GROUP OUTPUT
%token CONSTRUCTORS ALIGNMOD AT SUBALIGN HIDDEN PROVIDE PROVIDE_HIDDEN AS_NEEDED CHIP
%token LIST SECT ABSOLUTE LOAD NEWLINE ENDWORD ORDER NAMEWORD ASSERT_K LOG2CEIL FORMAT
%token PUBLIC DEFSYMEND BASE ALIAS TRUNCATE REL INPUT_SCRIPT INPUT_MRI_SCRIPT INPUT_DEFSYM
%token CASE EXTERN START VERS_TAG VERS_IDENTIFIER GLOBAL LOCAL VERSIONK
%token INPUT_VERSION_SCRIPT KEEP ONLY_IF_RO ONLY_IF_RW SPECIAL INPUT_SECTION_FLAGS
%token ALIGN_WITH_INPUT EXCLUDE_FILE CONSTANT INPUT_DYNAMIC_LIST

%right '?' ':'
%left OROR
%left ANDAND
%left '|'
%left '^'
%left '&'
%left EQ NE
%left '<' '>' LE GE
%left LSHIFT RSHIFT
%left '+' '-'
%left '*' '/' '%'
%precedence UNARY

%type <name> NAME LNAME VERS_TAG VERS_IDENTIFIER filename wildcard_name memspec_opt memspec_at_opt
%type <big_int> INT
%type <exp> exp mustbe_exp opt_exp_with_type opt_exp_without_type opt_at opt_align opt_subalign
%type <exp> phdr_type phdr_val
%type <fill> fill_exp fill_opt
%type <token> length assign_op opt_align_with_input sect_constraint opt_nocrossrefs
%type <wildcard> wildcard_spec
%type <name_list> exclude_name_list
%type <wildcard_list> section_name_list
%type <flag_list> sect_flag_list
%type <flag_filter> sect_flags
%type <phdr_list> phdr_opt
%type <phdr> phdr_qualifiers
%type <patterns> vers_defns
%type <version_node> vers_tag
%type <dependencies> verdep
%type <section_names> nocrossref_list

%%

file:
    INPUT_SCRIPT script_file
  | INPUT_MRI_SCRIPT mri_script_file
  | INPUT_VERSION_SCRIPT version_script_file
  | INPUT_DYNAMIC_LIST dynamic_list_file
  | INPUT_DEFSYM defsym_expr
  ;

filename: NAME ;

defsym_expr:
    { scan_enter_defsym(); }
    NAME '=' exp
    { scan_pop_mode(); lang_add_assignment_statement(exp_make_defsym($2, $4)); }
  ;

/* MRI scripts. */

mri_script_file:
    { scan_enter_mri(); script_push_error_context(_("MRI style script")); }
    mri_script_lines
    { scan_pop_mode(); mri_build_statements(); script_pop_error_context(); }
  ;

mri_script_lines:
    %empty
  | mri_script_lines mri_script_command NEWLINE
  ;

mri_script_command:
    CHIP exp
  | CHIP exp ',' exp
  | NAME { lang_report(_("%P%F: unrecognised keyword in MRI style script '%s'\n"), $1); }
  | LIST { qv_settings.map_filename = "-"; }
  | ORDER ordernamelist
  | ENDWORD
  | PUBLIC NAME '=' exp { mri_add_public($2, $4); }
  | PUBLIC NAME ',' exp { mri_add_public($2, $4); }
  | PUBLIC NAME exp { mri_add_public($2, $3); }
  | FORMAT NAME { mri_set_format($2); }
  | SECT NAME ',' exp { mri_set_section_address($2, $4); }
  | SECT NAME exp { mri_set_section_address($2, $3); }
  | SECT NAME '=' exp { mri_set_section_address($2, $4); }
  | ALIGN_K NAME '=' exp { mri_set_align($2, $4); }
  | ALIGN_K NAME ',' exp { mri_set_align($2, $4); }
  | ALIGNMOD NAME '=' exp { mri_set_subalign($2, $4); }
  | ALIGNMOD NAME ',' exp { mri_set_subalign($2, $4); }
  | ABSOLUTE mri_abs_name_list
  | LOAD mri_load_name_list
  | NAMEWORD NAME { mri_set_output_name($2); }
  | ALIAS NAME ',' NAME { mri_add_alias($2, $4, 0); }
  | ALIAS NAME ',' INT { mri_add_alias($2, nullptr, $4.integer); }
  | BASE exp { mri_set_base($2); }
  | TRUNCATE INT { mri_set_truncate($2.integer); }
  | CASE casesymlist
  | EXTERN extern_name_list
  | START NAME { lang_set_entry_symbol($2, false); }
  | %empty
  ;

ordernamelist:
    %empty
  | ordernamelist ',' NAME { mri_add_order($3); }
  | ordernamelist NAME { mri_add_order($2); }
  ;

mri_load_name_list:
    NAME { mri_add_load_file($1); }
  | mri_load_name_list ',' NAME { mri_add_load_file($3); }
  ;

mri_abs_name_list:
    NAME { mri_add_load_only($1); }
  | mri_abs_name_list ',' NAME { mri_add_load_only($3); }
  ;

casesymlist:
    %empty
  | NAME
  | casesymlist ',' NAME
  ;

extern_name_list:
    { scan_enter_expression(); }
    extern_name_list_body
    { scan_pop_mode(); }
  ;

extern_name_list_body:
    NAME { if (script_service.add_undefined_request) script_service.add_undefined_request($1, false); }
  | extern_name_list_body NAME
    { if (script_service.add_undefined_request) script_service.add_undefined_request($2, false); }
  | extern_name_list_body ',' NAME
    { if (script_service.add_undefined_request) script_service.add_undefined_request($3, false); }
  ;

/* Linker scripts. */

script_file:
    { scan_enter_combined(); }
    ifile_list
    { scan_pop_mode(); }
  ;

ifile_list:
    %empty
  | ifile_list ifile_p1
  ;

ifile_p1:
    memory
  | sections
  | phdrs
  | startup
  | high_level_library
  | low_level_library
  | floating_point_support
  | statement_anywhere
  | version
  | ';'
  | TARGET_K '(' NAME ')' { lang_add_target_statement($3); }
  | SEARCH_DIR '(' filename ')'
    { if (script_service.add_search_dir) script_service.add_search_dir($3, false); }
  | OUTPUT '(' filename ')' { lang_set_output_name($3, true); }
  | OUTPUT_FORMAT '(' NAME ')' { lang_set_output_format($3, nullptr, nullptr, true); }
  | OUTPUT_FORMAT '(' NAME ',' NAME ',' NAME ')' { lang_set_output_format($3, $5, $7, true); }
  | OUTPUT_ARCH '(' NAME ')' { if (script_service.set_output_arch) script_service.set_output_arch($3); }
  | FORCE_COMMON_ALLOCATION { qv_run_options.force_common_definition = true; }
  | INHIBIT_COMMON_ALLOCATION { qv_run_options.inhibit_common_definition = true; }
  | INPUT '(' input_list ')'
  | GROUP { lang_open_group(); } '(' input_list ')' { lang_close_group(); }
  | MAP '(' filename ')' { lang_note_map_option($3); }
  | INCLUDE filename
    { scan_enter_script(); script_open_include($2); }
    ifile_list END
    { scan_pop_mode(); }
  | NOCROSSREFS '(' nocrossref_list ')'
    { lang_add_nocrossrefs_list($3); }
  | NOCROSSREFS_TO '(' nocrossref_list ')'
    { lang_add_nocrossrefs_to_list($3); }
  | EXTERN '(' extern_name_list ')'
  | INSERT_K AFTER NAME { lang_add_insert_statement($3, false); }
  | INSERT_K BEFORE NAME { lang_add_insert_statement($3, true); }
  | REGION_ALIAS '(' NAME ',' NAME ')' { lang_add_region_alias($3, $5); }
  | QV_FEATURE '(' NAME ')' { lang_set_features($3); }
  ;

input_list:
    { scan_enter_input_list(); }
    input_list1
    { scan_pop_mode(); }
  ;

input_list1:
    input_item
  | input_list1 ',' input_item
  | input_list1 input_item
  ;

input_item:
    NAME { lang_append_input_node($1, LANG_FILE_SEARCHED, nullptr); }
  | LNAME { lang_append_input_node($1, LANG_FILE_LIBRARY, nullptr); }
  | AS_NEEDED '('
    { $<token>$ = lang_input_flags.as_needed; lang_input_flags.as_needed = 1; }
    input_list1 ')'
    { lang_input_flags.as_needed = $<token>3; }
  ;

sections:
    SECTIONS '{' sec_or_group_p1 '}'
  ;

sec_or_group_p1:
    %empty
  | sec_or_group_p1 section
  | sec_or_group_p1 statement_anywhere
  ;

statement_anywhere:
    ENTRY '(' NAME ')' { lang_set_entry_symbol($3, false); }
  | assignment end
  | ASSERT_K { scan_enter_expression(); } '(' exp ',' NAME ')'
    { scan_pop_mode(); lang_add_assignment_statement(exp_make_assert($4, $6)); }
  ;

wildcard_name:
    NAME
  | '*' { $$ = lang_text_copy("*"); }
  | '?' { $$ = lang_text_copy("?"); }
  ;

wildcard_spec:
    wildcard_name { $$ = script_wildcard{$1, nullptr, LANG_SORT_NONE, nullptr}; }
  | EXCLUDE_FILE '(' exclude_name_list ')' wildcard_name
    { $$ = script_wildcard{$5, $3, LANG_SORT_NONE, nullptr}; }
  | SORT_BY_NAME '(' wildcard_name ')' { $$ = script_wildcard{$3, nullptr, LANG_SORT_BY_NAME, nullptr}; }
  | SORT_BY_ALIGNMENT '(' wildcard_name ')'
    { $$ = script_wildcard{$3, nullptr, LANG_SORT_BY_ALIGNMENT, nullptr}; }
  | SORT_NONE '(' wildcard_name ')' { $$ = script_wildcard{$3, nullptr, LANG_SORT_UNSORTED, nullptr}; }
  | SORT_BY_INIT_PRIORITY '(' wildcard_name ')'
    { $$ = script_wildcard{$3, nullptr, LANG_SORT_BY_INIT_PRIORITY, nullptr}; }
  | SORT_BY_NAME '(' SORT_BY_ALIGNMENT '(' wildcard_name ')' ')'
    { $$ = script_wildcard{$5, nullptr, LANG_SORT_BY_NAME_ALIGNMENT, nullptr}; }
  | SORT_BY_NAME '(' SORT_BY_NAME '(' wildcard_name ')' ')'
    { $$ = script_wildcard{$5, nullptr, LANG_SORT_BY_NAME, nullptr}; }
  | SORT_BY_ALIGNMENT '(' SORT_BY_NAME '(' wildcard_name ')' ')'
    { $$ = script_wildcard{$5, nullptr, LANG_SORT_BY_ALIGNMENT_NAME, nullptr}; }
  | SORT_BY_ALIGNMENT '(' SORT_BY_ALIGNMENT '(' wildcard_name ')' ')'
    { $$ = script_wildcard{$5, nullptr, LANG_SORT_BY_ALIGNMENT, nullptr}; }
  | SORT_BY_NAME '(' EXCLUDE_FILE '(' exclude_name_list ')' wildcard_name ')'
    { $$ = script_wildcard{$7, $5, LANG_SORT_BY_NAME, nullptr}; }
  ;

sect_flag_list:
    NAME { $$ = lang_section_flag_keyword_new($1, nullptr); }
  | sect_flag_list '&' NAME { $$ = lang_section_flag_keyword_new($3, $1); }
  ;

sect_flags:
    INPUT_SECTION_FLAGS '(' sect_flag_list ')'
    {
      $$ = lang_node_new<lang_section_flag_filter>();
      $$->keywords = $3;
    }
  ;

exclude_name_list:
    exclude_name_list wildcard_name { $$ = lang_name_list_new($2, $1); }
  | wildcard_name { $$ = lang_name_list_new($1, nullptr); }
  ;

section_name_list:
    section_name_list opt_comma wildcard_spec { $$ = lang_wildcard_spec_new(&$3, $1); }
  | wildcard_spec { $$ = lang_wildcard_spec_new(&$1, nullptr); }
  ;

input_section_spec_no_keep:
    NAME
    {
      script_wildcard file{$1, nullptr, LANG_SORT_NONE, nullptr};
      lang_build_wildcard_statement(&file, nullptr, script_in_keep);
    }
  | sect_flags NAME
    {
      script_wildcard file{$2, nullptr, LANG_SORT_NONE, $1};
      lang_build_wildcard_statement(&file, nullptr, script_in_keep);
    }
  | '[' section_name_list ']'
    { lang_build_wildcard_statement(nullptr, $2, script_in_keep); }
  | sect_flags '[' section_name_list ']'
    {
      script_wildcard file{nullptr, nullptr, LANG_SORT_NONE, $1};
      lang_build_wildcard_statement(&file, $3, script_in_keep);
    }
  | wildcard_spec '(' section_name_list ')'
    { lang_build_wildcard_statement(&$1, $3, script_in_keep); }
  | sect_flags wildcard_spec '(' section_name_list ')'
    {
      $2.section_flags = $1;
      lang_build_wildcard_statement(&$2, $4, script_in_keep);
    }
  ;

input_section_spec:
    input_section_spec_no_keep
  | KEEP '(' { script_in_keep = true; } input_section_spec_no_keep ')' { script_in_keep = false; }
  ;

statement:
    assignment end
  | CREATE_OBJECT_SYMBOLS { lang_add_plain_statement(LANG_OBJECT_SYMBOLS); }
  | ';'
  | CONSTRUCTORS { lang_add_plain_statement(LANG_CONSTRUCTORS); }
  | SORT_BY_NAME '(' CONSTRUCTORS ')'
    {
      lang_constructors_sorted = true;
      lang_add_plain_statement(LANG_CONSTRUCTORS);
    }
  | input_section_spec
  | length '(' mustbe_exp ')' { lang_add_data_statement($1, $3); }
  | FILL '(' fill_exp ')' { lang_add_fill_statement($3); }
  | ASSERT_K { scan_enter_expression(); } '(' exp ',' NAME ')' end
    { scan_pop_mode(); lang_add_assignment_statement(exp_make_assert($4, $6)); }
  | INCLUDE filename
    { scan_enter_script(); script_open_include($2); }
    statement_list_opt END
    { scan_pop_mode(); }
  ;

statement_list:
    statement_list statement
  | statement
  ;

statement_list_opt:
    %empty
  | statement_list
  ;

length:
    QUAD { $$ = QUAD; }
  | SQUAD { $$ = SQUAD; }
  | LONG { $$ = LONG; }
  | SHORT { $$ = SHORT; }
  | BYTE { $$ = BYTE; }
  ;

fill_exp:
    mustbe_exp { $$ = exp_fill_or_default($1, nullptr, "fill value"); }
  ;

fill_opt:
    '=' fill_exp { $$ = $2; }
  | %empty { $$ = nullptr; }
  ;

assign_op:
    PLUSEQ { $$ = '+'; }
  | MINUSEQ { $$ = '-'; }
  | MULTEQ { $$ = '*'; }
  | DIVEQ { $$ = '/'; }
  | LSHIFTEQ { $$ = LSHIFT; }
  | RSHIFTEQ { $$ = RSHIFT; }
  | ANDEQ { $$ = '&'; }
  | OREQ { $$ = '|'; }
  ;

end: ';' | ',' ;

assignment:
    NAME '=' mustbe_exp
    { lang_add_assignment_statement(exp_make_assign($1, $3, false)); }
  | NAME assign_op mustbe_exp
    {
      exp_node *value = exp_make_binary($2, exp_make_name(NAME, $1), $3);
      lang_add_assignment_statement(exp_make_assign($1, value, false));
    }
  | HIDDEN '(' NAME '=' mustbe_exp ')'
    { lang_add_assignment_statement(exp_make_assign($3, $5, true)); }
  | PROVIDE '(' NAME '=' mustbe_exp ')'
    { lang_add_assignment_statement(exp_make_provide($3, $5, false)); }
  | PROVIDE_HIDDEN '(' NAME '=' mustbe_exp ')'
    { lang_add_assignment_statement(exp_make_provide($3, $5, true)); }
  ;

opt_comma: ',' | %empty ;

memory:
    MEMORY '{' memory_spec_list_opt '}'
  ;

memory_spec_list_opt:
    %empty
  | memory_spec_list
  ;

memory_spec_list:
    memory_spec_list opt_comma memory_spec
  | memory_spec
  ;

memory_spec:
    NAME { script_current_region = lang_region_lookup($1, true); }
    attributes_opt ':' origin_spec opt_comma length_spec
  | INCLUDE filename
    { scan_enter_script(); script_open_include($2); }
    memory_spec_list_opt END
    { scan_pop_mode(); }
  ;

origin_spec:
    ORIGIN '=' mustbe_exp
    {
      script_current_region->origin_expression = $3;
      script_current_region->current = script_current_region->origin;
    }
  ;

length_spec:
    LENGTH '=' mustbe_exp { script_current_region->length_expression = $3; }
  ;

attributes_opt:
    %empty
  | '(' attributes_list ')'
  ;

attributes_list:
    attributes_string
  | attributes_list attributes_string
  ;

attributes_string:
    NAME { lang_set_region_flags(script_current_region, $1, false); }
  | '!' NAME { lang_set_region_flags(script_current_region, $2, true); }
  ;

startup:
    STARTUP '(' filename ')' { lang_set_startup_file($3); }
  ;

high_level_library:
    HLL '(' high_level_library_NAME_list ')'
  | HLL '(' ')' { if (script_service.hll_command) script_service.hll_command(nullptr); }
  ;

high_level_library_NAME_list:
    high_level_library_NAME_list opt_comma filename { if (script_service.hll_command) script_service.hll_command($3); }
  | filename { if (script_service.hll_command) script_service.hll_command($1); }
  ;

low_level_library:
    SYSLIB '(' low_level_library_NAME_list ')'
  ;

low_level_library_NAME_list:
    low_level_library_NAME_list opt_comma filename { if (script_service.syslib_command) script_service.syslib_command($3); }
  | %empty
  ;

floating_point_support:
    FLOAT { lang_set_float_mode(1); }
  | NOFLOAT { lang_set_float_mode(0); }
  ;

nocrossref_list:
    %empty { $$ = nullptr; }
  | NAME nocrossref_list
    { $$ = script_section_name($1, $2); }
  | NAME ',' nocrossref_list
    { $$ = script_section_name($1, $3); }
  ;

mustbe_exp:
    { scan_enter_expression(); }
    exp
    { scan_pop_mode(); $$ = $2; }
  ;

exp:
    '-' exp %prec UNARY { $$ = exp_make_unary('-', $2); }
  | '(' exp ')' { $$ = $2; }
  | NEXT '(' exp ')' { $$ = exp_make_unary(NEXT, $3); }
  | '!' exp %prec UNARY { $$ = exp_make_unary('!', $2); }
  | '+' exp %prec UNARY { $$ = $2; }
  | '~' exp %prec UNARY { $$ = exp_make_unary('~', $2); }
  | exp '*' exp { $$ = exp_make_binary('*', $1, $3); }
  | exp '/' exp { $$ = exp_make_binary('/', $1, $3); }
  | exp '%' exp { $$ = exp_make_binary('%', $1, $3); }
  | exp '+' exp { $$ = exp_make_binary('+', $1, $3); }
  | exp '-' exp { $$ = exp_make_binary('-', $1, $3); }
  | exp LSHIFT exp { $$ = exp_make_binary(LSHIFT, $1, $3); }
  | exp RSHIFT exp { $$ = exp_make_binary(RSHIFT, $1, $3); }
  | exp EQ exp { $$ = exp_make_binary(EQ, $1, $3); }
  | exp NE exp { $$ = exp_make_binary(NE, $1, $3); }
  | exp LE exp { $$ = exp_make_binary(LE, $1, $3); }
  | exp GE exp { $$ = exp_make_binary(GE, $1, $3); }
  | exp '<' exp { $$ = exp_make_binary('<', $1, $3); }
  | exp '>' exp { $$ = exp_make_binary('>', $1, $3); }
  | exp '&' exp { $$ = exp_make_binary('&', $1, $3); }
  | exp '^' exp { $$ = exp_make_binary('^', $1, $3); }
  | exp '|' exp { $$ = exp_make_binary('|', $1, $3); }
  | exp '?' exp ':' exp { $$ = exp_make_trinary('?', $1, $3, $5); }
  | exp ANDAND exp { $$ = exp_make_binary(ANDAND, $1, $3); }
  | exp OROR exp { $$ = exp_make_binary(OROR, $1, $3); }
  | DEFINED '(' NAME ')' { $$ = exp_make_name(DEFINED, $3); }
  | INT { $$ = exp_make_big_number($1.integer, $1.digits); }
  | SIZEOF_HEADERS { $$ = exp_make_name(SIZEOF_HEADERS, nullptr); }
  | ALIGNOF '(' NAME ')' { $$ = exp_make_name(ALIGNOF, $3); }
  | SIZEOF '(' NAME ')' { $$ = exp_make_name(SIZEOF, $3); }
  | ADDR '(' NAME ')' { $$ = exp_make_name(ADDR, $3); }
  | LOADADDR '(' NAME ')' { $$ = exp_make_name(LOADADDR, $3); }
  | CONSTANT '(' NAME ')' { $$ = exp_make_name(CONSTANT, $3); }
  | ABSOLUTE '(' exp ')' { $$ = exp_make_unary(ABSOLUTE, $3); }
  | ALIGN_K '(' exp ')' { $$ = exp_make_unary(ALIGN_K, $3); }
  | ALIGN_K '(' exp ',' exp ')' { $$ = exp_make_binary(ALIGN_K, $3, $5); }
  | DATA_SEGMENT_ALIGN '(' exp ',' exp ')' { $$ = exp_make_binary(DATA_SEGMENT_ALIGN, $3, $5); }
  | DATA_SEGMENT_RELRO_END '(' exp ',' exp ')' { $$ = exp_make_binary(DATA_SEGMENT_RELRO_END, $5, $3); }
  | DATA_SEGMENT_END '(' exp ')' { $$ = exp_make_unary(DATA_SEGMENT_END, $3); }
  | SEGMENT_START '(' NAME ',' exp ')'
    { $$ = exp_make_binary(SEGMENT_START, $5, exp_make_name(NAME, $3)); }
  | BLOCK '(' exp ')' { $$ = exp_make_unary(ALIGN_K, $3); }
  | NAME { $$ = exp_make_name(NAME, $1); }
  | MAX_K '(' exp ',' exp ')' { $$ = exp_make_binary(MAX_K, $3, $5); }
  | MIN_K '(' exp ',' exp ')' { $$ = exp_make_binary(MIN_K, $3, $5); }
  | ASSERT_K '(' exp ',' NAME ')' { $$ = exp_make_assert($3, $5); }
  | ORIGIN '(' NAME ')' { $$ = exp_make_name(ORIGIN, $3); }
  | LENGTH '(' NAME ')' { $$ = exp_make_name(LENGTH, $3); }
  | LOG2CEIL '(' exp ')' { $$ = exp_make_unary(LOG2CEIL, $3); }
  ;

memspec_at_opt:
    AT '>' NAME { $$ = $3; }
  | %empty { $$ = nullptr; }
  ;

opt_at:
    AT '(' exp ')' { $$ = $3; }
  | %empty { $$ = nullptr; }
  ;

opt_align:
    ALIGN_K '(' exp ')' { $$ = $3; }
  | %empty { $$ = nullptr; }
  ;

opt_align_with_input:
    ALIGN_WITH_INPUT { $$ = ALIGN_WITH_INPUT; }
  | %empty { $$ = 0; }
  ;

opt_subalign:
    SUBALIGN '(' exp ')' { $$ = $3; }
  | %empty { $$ = nullptr; }
  ;

sect_constraint:
    ONLY_IF_RO { $$ = ONLY_IF_RO; }
  | ONLY_IF_RW { $$ = ONLY_IF_RW; }
  | SPECIAL { $$ = SPECIAL; }
  | %empty { $$ = 0; }
  ;

section:
    NAME
    { scan_enter_expression(); }
    opt_exp_with_type opt_at opt_align opt_align_with_input opt_subalign
    { scan_pop_mode(); scan_enter_script(); }
    sect_constraint '{'
    { lang_open_output_node($1, $3, script_section_type, $5, $7, $4, $9, $6); }
    statement_list_opt '}'
    { scan_pop_mode(); scan_enter_expression(); }
    memspec_opt memspec_at_opt phdr_opt fill_opt
    { scan_pop_mode(); lang_close_output_node($18, $15, $17, $16); }
    opt_comma
  | OVERLAY
    { scan_enter_expression(); }
    opt_exp_without_type opt_nocrossrefs opt_at opt_subalign
    { scan_pop_mode(); scan_enter_script(); }
    '{'
    { lang_open_overlay($3, $6); }
    overlay_section '}'
    { scan_pop_mode(); scan_enter_expression(); }
    memspec_opt memspec_at_opt phdr_opt fill_opt
    { scan_pop_mode(); lang_close_overlay($5, $4, $16, $13, $15, $14); }
    opt_comma
  | GROUP
    { scan_enter_expression(); }
    opt_exp_with_type
    {
      scan_pop_mode();
      // A group without an address leaves the location counter alone.
      if ($3 != nullptr) lang_add_assignment_statement(exp_make_assign(".", $3, false));
    }
    '{' sec_or_group_p1 '}'
  | INCLUDE filename
    { scan_enter_script(); script_open_include($2); }
    sec_or_group_p1 END
    { scan_pop_mode(); }
  ;

type:
    NOLOAD { script_section_type = LANG_SECTION_NOLOAD; }
  | DSECT { script_section_type = LANG_SECTION_NOT_ALLOCATED; }
  | COPY { script_section_type = LANG_SECTION_NOT_ALLOCATED; }
  | INFO { script_section_type = LANG_SECTION_NOT_ALLOCATED; }
  | OVERLAY { script_section_type = LANG_SECTION_NOT_ALLOCATED; }
  ;

atype:
    '(' type ')'
  | %empty { script_section_type = LANG_SECTION_NORMAL; }
  | '(' ')' { script_section_type = LANG_SECTION_NORMAL; }
  ;

opt_exp_with_type:
    exp atype ':' { $$ = $1; }
  | atype ':' { $$ = nullptr; }
  | BIND '(' exp ')' atype ':' { $$ = $3; }
  | BIND '(' exp ')' BLOCK '(' exp ')' atype ':' { $$ = $3; }
  ;

opt_exp_without_type:
    exp ':' { $$ = $1; }
  | ':' { $$ = nullptr; }
  ;

opt_nocrossrefs:
    %empty { $$ = 0; }
  | NOCROSSREFS { $$ = 1; }
  ;

memspec_opt:
    '>' NAME { $$ = $2; }
  | %empty { $$ = const_cast<char *>("*default*"); }
  ;

phdr_opt:
    %empty { $$ = nullptr; }
  | phdr_opt ':' NAME
    {
      lang_output_phdr *phdr = lang_node_new<lang_output_phdr>();
      phdr->name = $3;
      phdr->next = $1;
      $$ = phdr;
    }
  ;

overlay_section:
    %empty
  | overlay_section NAME
    { scan_enter_script(); lang_open_overlay_section($2); }
    '{' statement_list_opt '}'
    { scan_pop_mode(); scan_enter_expression(); }
    phdr_opt fill_opt
    { scan_pop_mode(); lang_close_overlay_section($9, $8); }
    opt_comma
  ;

phdrs:
    PHDRS '{' phdr_list '}'
  ;

phdr_list:
    %empty
  | phdr_list phdr
  ;

phdr:
    NAME { scan_enter_expression(); } phdr_type phdr_qualifiers { scan_pop_mode(); } ';'
    { lang_add_phdr($1, $3, $4.filehdr, $4.phdrs, $4.at, $4.flags); }
  ;

phdr_type:
    exp { $$ = script_phdr_type($1); }
  ;

phdr_qualifiers:
    %empty { $$ = script_phdr_info{false, false, nullptr, nullptr}; }
  | NAME phdr_val phdr_qualifiers
    {
      $$ = $3;
      script_phdr_qualifier(&$$, $1, $2);
    }
  | AT '(' exp ')' phdr_qualifiers
    {
      $$ = $5;
      $$.at = $3;
    }
  ;

phdr_val:
    %empty { $$ = nullptr; }
  | '(' exp ')' { $$ = $2; }
  ;

/* Dynamic lists and version scripts. */

dynamic_list_file:
    { scan_enter_version_script(); script_push_error_context(_("dynamic list")); }
    dynamic_list_nodes
    { scan_pop_mode(); script_pop_error_context(); }
  ;

dynamic_list_nodes:
    dynamic_list_node
  | dynamic_list_nodes dynamic_list_node
  ;

dynamic_list_node:
    '{' dynamic_list_tag '}' ';'
  ;

dynamic_list_tag:
    vers_defns ';' { lang_dynamic_list_append($1); }
  ;

version_script_file:
    { scan_enter_version_script(); script_push_error_context(_("VERSION script")); }
    vers_nodes
    { scan_pop_mode(); script_pop_error_context(); }
  ;

version:
    { scan_enter_version_start(); }
    VERSIONK '{' vers_nodes '}'
    { scan_pop_mode(); }
  ;

vers_nodes:
    vers_node
  | vers_nodes vers_node
  ;

vers_node:
    '{' vers_tag '}' ';' { lang_version_node_register(nullptr, $2, nullptr); }
  | VERS_TAG '{' vers_tag '}' ';' { lang_version_node_register($1, $3, nullptr); }
  | VERS_TAG '{' vers_tag '}' verdep ';' { lang_version_node_register($1, $3, $5); }
  ;

verdep:
    VERS_TAG { $$ = lang_version_dependency_add(nullptr, $1); }
  | verdep VERS_TAG { $$ = lang_version_dependency_add($1, $2); }
  ;

vers_tag:
    %empty { $$ = lang_version_node_new(nullptr, nullptr); }
  | vers_defns ';' { $$ = lang_version_node_new($1, nullptr); }
  | GLOBAL ':' vers_defns ';' { $$ = lang_version_node_new($3, nullptr); }
  | LOCAL ':' vers_defns ';' { $$ = lang_version_node_new(nullptr, $3); }
  | GLOBAL ':' vers_defns ';' LOCAL ':' vers_defns ';' { $$ = lang_version_node_new($3, $7); }
  ;

vers_defns:
    VERS_IDENTIFIER { $$ = lang_version_pattern_new(nullptr, $1, script_version_language, false); }
  | NAME { $$ = lang_version_pattern_new(nullptr, $1, script_version_language, true); }
  | vers_defns ';' VERS_IDENTIFIER
    { $$ = lang_version_pattern_new($1, $3, script_version_language, false); }
  | vers_defns ';' NAME { $$ = lang_version_pattern_new($1, $3, script_version_language, true); }
  | vers_defns ';' EXTERN NAME '{'
    { $<name>$ = const_cast<char *>(script_version_language); script_version_language = $4; }
    vers_defns opt_semicolon '}'
    {
      script_version_language = $<name>6;
      $$ = script_join_patterns($7, $1);
    }
  | EXTERN NAME '{'
    { $<name>$ = const_cast<char *>(script_version_language); script_version_language = $2; }
    vers_defns opt_semicolon '}'
    {
      script_version_language = $<name>4;
      $$ = $5;
    }
  | GLOBAL { $$ = lang_version_pattern_new(nullptr, "global", script_version_language, false); }
  | vers_defns ';' GLOBAL { $$ = lang_version_pattern_new($1, "global", script_version_language, false); }
  | LOCAL { $$ = lang_version_pattern_new(nullptr, "local", script_version_language, false); }
  | vers_defns ';' LOCAL { $$ = lang_version_pattern_new($1, "local", script_version_language, false); }
  | EXTERN { $$ = lang_version_pattern_new(nullptr, "extern", script_version_language, false); }
  | vers_defns ';' EXTERN { $$ = lang_version_pattern_new($1, "extern", script_version_language, false); }
  ;

opt_semicolon:
    %empty
  | ';'
  ;

%%

#define QV_TOKEN_CHECK(name) static_assert(int{TOK_##name} == int{name}, "token code of " #name);
QV_SCRIPT_TOKENS(QV_TOKEN_CHECK)
#undef QV_TOKEN_CHECK

const char *script_error_contexts[SCRIPT_MAX_ERROR_CONTEXTS];
int script_error_context_depth;
bool script_in_keep;
lang_region *script_current_region;
int script_section_type;
const char *script_version_language;
script_services script_service;

int script_parse() { return yyparse(); }

void script_push_error_context(const char *name) {
  if (script_error_context_depth < SCRIPT_MAX_ERROR_CONTEXTS)
    script_error_contexts[script_error_context_depth] = name;
  script_error_context_depth++;
}

void script_pop_error_context() { script_error_context_depth--; }

void script_parse_error(const char *message) {
  if (scan_assumed_script)
    lang_report(_("%P:%s: file format not recognized; treating as linker script\n"), scan_input_name());
  if (script_error_context_depth > 0 && script_error_context_depth < SCRIPT_MAX_ERROR_CONTEXTS)
    lang_report("%P%F:%S: %s in %s\n", nullptr, _(message),
                script_error_contexts[script_error_context_depth - 1]);
  lang_report("%P%F:%S: %s\n", nullptr, _(message));
  lang_internal_error("qv/qvgram", __LINE__);
}

// Puts the patterns of `front` before those of `back`.
static lang_version_pattern *script_join_patterns(lang_version_pattern *front, lang_version_pattern *back) {
  if (front == nullptr) return back;
  lang_version_pattern *last = front;
  while (last->next != nullptr) last = last->next;
  last->next = back;
  return front;
}

static exp_node *script_phdr_type(exp_node *type) {
  if (type->node_class != EXP_NAME || type->token != NAME) return type;
  static const struct {
    const char *name;
    uint32_t value;
  } kTypes[] = {
      {"PT_NULL", 0},  {"PT_LOAD", 1}, {"PT_DYNAMIC", 2}, {"PT_INTERP", 3},
      {"PT_NOTE", 4},  {"PT_SHLIB", 5}, {"PT_PHDR", 6},   {"PT_TLS", 7},
      {"PT_VOK_EH_FRAME", 0x6474e550}, {"PT_VOK_STACK", 0x6474e551},
  };
  for (const auto &row : kTypes) {
    if (std::strcmp(type->name.name, row.name) == 0) return exp_make_number(row.value);
  }
  lang_report(_("%X%P:%S: unknown phdr type `%s' (try integer literal)\n"), nullptr, type->name.name);
  return exp_make_number(0);
}

static void script_phdr_qualifier(script_phdr_info *info, const char *name, exp_node *value) {
  if (std::strcmp(name, "FILEHDR") == 0 && value == nullptr)
    info->filehdr = true;
  else if (std::strcmp(name, "PHDRS") == 0 && value == nullptr)
    info->phdrs = true;
  else if (std::strcmp(name, "FLAGS") == 0 && value != nullptr)
    info->flags = value;
  else
    lang_report(_("%X%P:%S: PHDRS syntax error at `%s'\n"), nullptr, name);
}

static lang_section_name *script_section_name(const char *name, lang_section_name *next) {
  lang_section_name *entry = lang_node_new<lang_section_name>();
  entry->name = name;
  entry->next = next;
  return entry;
}

static void script_open_include(const char *name) {
  if (script_service.open_command_file != nullptr) script_service.open_command_file(name);
}
