#!/usr/bin/env bash
# Link benchmark: qv against ld.lld-19 (one thread and default threads) and
# mold on large 32-bit PowerPC programs.
#
# Scenarios (SCENARIOS, all by default):
#   c-static    N C translation units (gen_workload.py; with the defaults
#               about 2,000 units and well over 100 MB of objects with
#               DWARF 4 debug information) linked statically against the
#               cross C library.
#   cxx-static  CXX_N C++ units (gen_workload.py --cxx): templates from a
#               shared pool kept out of line, vtables, exceptions thrown and
#               caught, so thousands of COMDAT groups and a large .eh_frame;
#               linked statically against libstdc++.a.
#   c-dynamic   the C units linked as a dynamic program against libc.so.
#   c-shared    the C units compiled again with -fPIC (apart from main;
#               secure PLT)
#               and linked with -shared into libbench.so; the check links
#               main.o against each linker's library with ld.lld-19 and
#               runs that program.
#   c-scale     the scaling row: the C static link again with SCALE_N,
#               2 × SCALE_N and 4 × SCALE_N units (SCALES="1 2 4"; SCALE_N
#               is N/4 by default, so 4× is the c-static workload itself),
#               with a summary of how each linker's time and memory grow.
#
# Sources and objects are generated and compiled once with clang-19 in
# parallel and cached under WORK/ (reruns only recompile what changed).
# Every linker links the same inputs RUNS times; each scenario's table shows
# the median wall time and median peak memory, and whether the produced
# program prints the expected checksum under qemu-ppc. A linker that fails is
# reported with its first error line; the others are measured all the same.
#
# Time: the first full run compiles for a few minutes on 8 cores (longer on
# fewer); each peer link takes about a second, qv whatever it needs (capped
# by LINK_TIMEOUT). N=50 CXX_N=50 finishes in seconds.
#
# Options (environment variables):
#   N=2000 FUNCS=70 TABLE=600           C units, functions, table words
#   CXX_N=1000 CXX_FUNCS=12 CXX_TABLE=64  the same for the C++ units
#   SCENARIOS="c-static cxx-static c-dynamic c-shared c-scale"
#   SCALE_N=N/4 SCALES="1 2 4"              the scaling row's sizes
#   WORK=bench/work   cache folder            JOBS=$(nproc) compile jobs
#   QV=build/qv       the qv binary           RUNS=3     links per linker
#   LINKERS="qv lld1 lld mold"   which rows to run (lld1 = --threads=1)
#   QV_REF=path       another qv binary (an earlier build): adds the row
#                     "qv reference" and checks that both qv rows wrote the
#                     same bytes
#   LINK_TIMEOUT=900  seconds per link        RUN_TIMEOUT=300 s per program run
# Example: N=50 CXX_N=50 RUNS=1 bench/run.sh

set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

N=${N:-2000}
FUNCS=${FUNCS:-70}
TABLE=${TABLE:-600}
CXX_N=${CXX_N:-1000}
CXX_FUNCS=${CXX_FUNCS:-12}
CXX_TABLE=${CXX_TABLE:-64}
SCENARIOS=${SCENARIOS:-c-static cxx-static c-dynamic c-shared c-scale}
SCALE_N=${SCALE_N:-$(( N / 4 > 0 ? N / 4 : 1 ))}
SCALES=${SCALES:-1 2 4}
WORK=${WORK:-$here/work}
JOBS=${JOBS:-$(nproc)}
QV=${QV:-$root/build/qv}
QV_REF=${QV_REF:-}
RUNS=${RUNS:-3}
LINKERS=${LINKERS:-qv lld1 lld mold}
[ -z "$QV_REF" ] || case " $LINKERS " in *" qvref "*) ;; *) LINKERS="qvref $LINKERS" ;; esac
LINK_TIMEOUT=${LINK_TIMEOUT:-900}
RUN_TIMEOUT=${RUN_TIMEOUT:-300}

SYSROOT=/usr/powerpc-linux-gnu
LIB=$SYSROOT/lib
GCC=/usr/lib/gcc-cross/powerpc-linux-gnu/12
TARGET_FLAGS="--target=powerpc-linux-gnu -O2 -g -gdwarf-4 -Wall"

die() { echo "run.sh: $*" >&2; exit 1; }

# Installs a Debian package when running as root; returns non-zero when
# the package cannot be had.
install_pkg() {
  [ "$(id -u)" = 0 ] || return 1
  echo "installing $1 ..."
  apt-get install -y --no-install-recommends "$1" >/dev/null 2>&1 && return 0
  apt-get update >/dev/null 2>&1
  apt-get install -y --no-install-recommends "$1" >/dev/null 2>&1
}

command -v clang-19 >/dev/null || die "clang-19 is missing"
command -v qemu-ppc >/dev/null || die "qemu-ppc is missing"
command -v python3 >/dev/null || die "python3 is missing"
[ -e "$LIB/libc.a" ] || die "the cross C library is missing ($SYSROOT)"
[ -e "$GCC/libgcc.a" ] || die "the cross libgcc is missing ($GCC)"
if [ ! -x /usr/bin/time ]; then
  install_pkg time || die "/usr/bin/time is missing (package time)"
fi
case " $LINKERS " in
  *" mold "*) command -v mold >/dev/null || install_pkg mold \
    || echo "mold is missing and cannot be installed: its row is skipped" ;;
esac
for s in $SCENARIOS; do
  case $s in
    c-static | cxx-static | c-dynamic | c-shared | c-scale) ;;
    *) die "unknown scenario '$s' in SCENARIOS (known: c-static cxx-static c-dynamic c-shared c-scale)" ;;
  esac
done
wants() { case " $SCENARIOS " in *" $1 "*) return 0 ;; esac; return 1; }

# --- workloads -------------------------------------------------------------

# compile SRCDIR SUFFIX OBJDIR COMPILER FLAGS: compiles every SRCDIR/*SUFFIX
# whose object in OBJDIR is missing or older than the source.
compile() {
  local srcdir=$1 suffix=$2 objdir=$3 compiler=$4 flags=$5
  mkdir -p "$objdir" || die "cannot make $objdir"
  local stale=() src obj
  for src in "$srcdir"/*"$suffix"; do
    obj=$objdir/$(basename "$src" "$suffix").o
    if [ ! "$obj" -nt "$src" ] || { [ -e "$srcdir/common.h" ] && [ ! "$obj" -nt "$srcdir/common.h" ]; }; then
      stale+=("$src")
    fi
  done
  [ ${#stale[@]} -gt 0 ] || return 0
  echo "compiling ${#stale[@]} units into $objdir with $JOBS jobs ..."
  local start
  start=$(date +%s)
  # Each object is written under a temporary name first, so an interrupted
  # run never leaves a truncated object that looks up to date.
  # shellcheck disable=SC2016 # the inner script expands its own variables
  printf '%s\n' "${stale[@]}" | BENCH_CC=$compiler BENCH_FLAGS=$flags BENCH_SUFFIX=$suffix \
    xargs -P "$JOBS" -n 20 sh -c '
    out=$0
    for src; do
      obj=$out/$(basename "$src" "$BENCH_SUFFIX").o
      $BENCH_CC $BENCH_FLAGS -c "$src" -o "$obj.tmp" && mv "$obj.tmp" "$obj" || exit 1
    done' "$objdir" || die "compiling $srcdir failed"
  echo "compiled in $(( $(date +%s) - start )) s"
}

# response_file DIR OBJDIR COUNT [main]: lists the objects of units
# 0..COUNT-1 (and main.o when asked) in DIR/NAME.rsp; prints its size in MB.
response_file() {
  local rsp=$1 objdir=$2 count=$3 with_main=${4:-}
  local objects=() i
  for i in $(seq 0 $((count - 1))); do objects+=("$objdir/u$i.o"); done
  [ -n "$with_main" ] && objects+=("$objdir/main.o")
  printf '%s\n' "${objects[@]}" > "$rsp"
  stat -c %s "${objects[@]}" | awk '{ s += $1 } END { printf "%.1f", s / 1048576 }'
}

c_dir=$WORK/n$N-f$FUNCS-t$TABLE
cxx_dir=$WORK/cxx-n$CXX_N-f$CXX_FUNCS-t$CXX_TABLE
# make_c_workload DIR COUNT: the C workload of COUNT units in DIR, generated
# and compiled; sets workload_mb to the size of its objects.
make_c_workload() {
  local dir=$1 count=$2
  mkdir -p "$dir/links" || die "cannot make $dir"
  python3 "$here/gen_workload.py" "$dir/src" "$count" "$FUNCS" "$TABLE" \
    || die "generating the C workload failed"
  compile "$dir/src" .c "$dir/obj" clang-19 "$TARGET_FLAGS -fno-pic"
  workload_mb=$(response_file "$dir/objects.rsp" "$dir/obj" "$count" main)
}
if wants c-static || wants c-dynamic || wants c-shared; then
  make_c_workload "$c_dir" "$N"
  c_mb=$workload_mb
fi

scale_dir() { echo "$WORK/n$(( SCALE_N * $1 ))-f$FUNCS-t$TABLE"; }
declare -A scale_mb
if wants c-scale; then
  for f in $SCALES; do
    make_c_workload "$(scale_dir "$f")" $(( SCALE_N * f ))
    scale_mb[$f]=$workload_mb
  done
fi
if wants c-shared; then
  # The secure PLT: clang's default for -fPIC is the BSS PLT, which
  # ld.lld-19 cannot link.
  compile "$c_dir/src" .c "$c_dir/obj-pic" clang-19 "$TARGET_FLAGS -fPIC -msecure-plt"
  pic_mb=$(response_file "$c_dir/objects-pic.rsp" "$c_dir/obj-pic" "$N")
fi
if wants cxx-static; then
  mkdir -p "$cxx_dir/links" || die "cannot make $cxx_dir"
  python3 "$here/gen_workload.py" --cxx "$cxx_dir/src" "$CXX_N" "$CXX_FUNCS" "$CXX_TABLE" \
    || die "generating the C++ workload failed"
  compile "$cxx_dir/src" .cc "$cxx_dir/obj" clang-19 "$TARGET_FLAGS -fno-pic"
  cxx_mb=$(response_file "$cxx_dir/objects.rsp" "$cxx_dir/obj" "$CXX_N" main)
fi

# --- scenarios -------------------------------------------------------------
# Each sets: dir (its workload), title, link_args (after the linker's own
# options), qv_args (qv's own options), out (the output's name in
# dir/links, TAG replaced by the row's tag) and check (a function that runs
# the output of one row: check TAG OUTPUT LOG, status 0 when it printed the
# expected text).

run_program() {  # run_program OUT PROGRAM [qemu options...]
  local out=$1 prog=$2; shift 2
  # The braces take the shell's own report of a crashed program, which the
  # table shows anyway.
  { timeout "$RUN_TIMEOUT" qemu-ppc -L "$SYSROOT" "$@" "$prog" > "$out" 2>&1; } 2>/dev/null
}

check_program() {
  local tag=$1 prog=$2
  run_program "$dir/links/$tag.out" "$prog"
}

# The library is checked through a program: main.o linked against it by a
# fixed linker, run with the library's folder on the search path.
check_library() {
  local tag=$1 library=$2
  local libdir=$dir/links/lib-$tag
  rm -rf "$libdir" && mkdir -p "$libdir" && cp "$library" "$libdir/libbench.so" || return 1
  if ! ld.lld-19 -dynamic-linker /lib/ld.so.1 -o "$libdir/prog" "$LIB/crt1.o" "$LIB/crti.o" \
      "$GCC/crtbegin.o" "$dir/obj/main.o" "$libdir/libbench.so" -L"$LIB" -lc "$GCC/libgcc.a" \
      "$GCC/crtend.o" "$LIB/crtn.o" > "$dir/links/$tag.out" 2>&1; then
    return 1
  fi
  run_program "$dir/links/$tag.out" "$libdir/prog" -E "LD_LIBRARY_PATH=$libdir"
}

setup_scenario() {
  scale_factor=""
  case $1 in
    c-static | c-scale-*)
      if [ "$1" = c-static ]; then
        dir=$c_dir
        title="C, static: $N units, $c_mb MB of objects"
      else
        scale_factor=${1#c-scale-}
        dir=$(scale_dir "$scale_factor")
        title="C, static, scaling ${scale_factor}x: $(( SCALE_N * scale_factor )) units, ${scale_mb[$scale_factor]} MB of objects"
      fi
      qv_args=(-m elf32ppclinux --sysroot="$SYSROOT")
      link_args=(-static "$LIB/crt1.o" "$LIB/crti.o" "$GCC/crtbeginT.o" "@$dir/objects.rsp"
        --start-group "$LIB/libc.a" "$GCC/libgcc.a" "$GCC/libgcc_eh.a" --end-group
        "$GCC/crtend.o" "$LIB/crtn.o")
      out=prog.TAG check=check_program ;;
    cxx-static)
      dir=$cxx_dir
      title="C++, static: $CXX_N units, $cxx_mb MB of objects"
      qv_args=(-m elf32ppclinux --sysroot="$SYSROOT")
      link_args=(-static "$LIB/crt1.o" "$LIB/crti.o" "$GCC/crtbeginT.o" "@$dir/objects.rsp"
        "$GCC/libstdc++.a" "$LIB/libm.a"
        --start-group "$LIB/libc.a" "$GCC/libgcc.a" "$GCC/libgcc_eh.a" --end-group
        "$GCC/crtend.o" "$LIB/crtn.o")
      out=prog.TAG check=check_program ;;
    c-dynamic)
      # libc.so is a script naming absolute paths outside any sysroot.
      dir=$c_dir
      title="C, dynamic against libc.so: $N units, $c_mb MB of objects"
      qv_args=(-m elf32ppclinux)
      link_args=(-dynamic-linker /lib/ld.so.1 "$LIB/crt1.o" "$LIB/crti.o" "$GCC/crtbegin.o"
        "@$dir/objects.rsp" -L"$LIB" -lc "$GCC/libgcc.a" "$GCC/crtend.o" "$LIB/crtn.o")
      out=dyn.TAG check=check_program ;;
    c-shared)
      dir=$c_dir
      title="C, -shared with -fPIC: $N units, $pic_mb MB of objects"
      qv_args=(-m elf32ppclinux)
      link_args=(-shared -soname libbench.so "$LIB/crti.o" "$GCC/crtbeginS.o"
        "@$dir/objects-pic.rsp" -L"$LIB" -lc "$GCC/crtendS.o" "$LIB/crtn.o")
      out=libbench.TAG.so check=check_library ;;
  esac
  expected=$dir/src/expected.txt
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# The CPU time (user and system) stands beside the wall time: on a machine
# shared with other work it varies much less.
row() { printf '%-24s %8s %8s %10s  %-15s %s' "$@"; }

# measure NAME TAG COMMAND... : links RUNS times (once if the link fails),
# checks the output and appends one row to the table.
measure() {
  local name=$1 tag=$2; shift 2
  local output=$dir/links/${out/TAG/$tag} log=$dir/links/$tag.log times=$dir/links/$tag.times
  local status=ok note="" rc=0
  : > "$times"
  echo "linking with $name ..."
  for _ in $(seq 1 "$RUNS"); do
    rm -f "$output"
    timeout "$LINK_TIMEOUT" /usr/bin/time -f '%e %M %U %S' -o "$times.one" \
      "$@" -o "$output" "${link_args[@]}" > "$log" 2>&1
    rc=$?
    if [ "$rc" -ne 0 ]; then
      status="link FAILED"
      if [ "$rc" = 124 ]; then note="no result within ${LINK_TIMEOUT} s"
      else
        note=$(grep -m1 -viE '^$|warning' "$log" || true)
        [ -n "$note" ] || note="exit status $rc, no message"
      fi
      tail -n 1 "$times.one" >> "$times" 2>/dev/null
      break
    fi
    tail -n 1 "$times.one" >> "$times"
  done
  rm -f "$times.one"
  local wall mem cpu
  wall=$(awk '{ print $1 }' "$times" | median)
  mem=$(awk '{ print $2 }' "$times" | median)
  cpu=$(awk '{ printf "%.2f\n", $3 + $4 }' "$times" | median)
  [ -n "$wall" ] && [ "$rc" != 124 ] || wall="-"
  [ -n "$cpu" ] && [ "$rc" != 124 ] || cpu="-"
  [ -n "$mem" ] && [ "$rc" != 124 ] && mem=$(awk -v k="$mem" 'BEGIN { printf "%.1f", k / 1024 }') || mem="-"

  if [ "$rc" -eq 0 ]; then
    local result=$dir/links/$tag.out
    $check "$tag" "$output"
    local run_rc=$?
    if [ "$run_rc" -eq 0 ] && cmp -s "$result" "$expected"; then
      status=ok
    else
      status="program FAILED"
      note="exit status $run_rc, printed '$(head -c 200 "$result" | head -n 1)'"
      note="$note, expected '$(cat "$expected")'"
    fi
    # The reference row runs first; the qv row is checked against it.
    local twin=$dir/links/${out/TAG/${tag}ref}
    if [ -n "$QV_REF" ] && [ "$tag" = "$scenario-qv" ] && [ -e "$twin" ]; then
      if cmp -s "$output" "$twin"; then note="same bytes as the reference"
      else note="bytes DIFFER from the reference"; fi
    fi
  fi
  rows+=("$(row "$name" "$wall" "$cpu" "$mem" "$status" "$note")")
  [ -z "$scale_factor" ] || scaling+=("$scale_factor|$name|$wall|$mem")
}

# The scaling row stands for one scenario per size.
runs=()
for scenario in $SCENARIOS; do
  if [ "$scenario" = c-scale ]; then
    for f in $SCALES; do runs+=("c-scale-$f"); done
  else
    runs+=("$scenario")
  fi
done

tables=()
scaling=()
for scenario in "${runs[@]}"; do
  setup_scenario "$scenario"
  echo "== $title"
  rows=()
  for which in $LINKERS; do
    case $which in
      qv)
        if [ -x "$QV" ]; then
          measure "qv" "$scenario-qv" "$QV" "${qv_args[@]}"
        else
          rows+=("$(row qv - - - missing "no executable at $QV")")
        fi ;;
      qvref)
        if [ -x "$QV_REF" ]; then
          measure "qv reference" "$scenario-qvref" "$QV_REF" "${qv_args[@]}"
        else
          rows+=("$(row "qv reference" - - - missing "no executable at $QV_REF")")
        fi ;;
      lld1) measure "ld.lld-19 --threads=1" "$scenario-lld1" ld.lld-19 --threads=1 ;;
      lld) measure "ld.lld-19" "$scenario-lld" ld.lld-19 ;;
      mold)
        if command -v mold >/dev/null; then
          # Without --no-fork mold leaves the work to a child process that
          # /usr/bin/time does not see, and the peak memory would be wrong.
          measure "mold" "$scenario-mold" mold --no-fork
        else
          rows+=("$(row mold - - - missing "not installed")")
        fi ;;
      *) die "unknown linker '$which' in LINKERS (known: qvref qv lld1 lld mold)" ;;
    esac
  done
  tables+=("" "$title" "$(row linker "wall s" "cpu s" "peak MB" program note)" "${rows[@]}")
done

echo
echo "median of $RUNS links per row ($(nproc) cores)"
printf '%s\n' "${tables[@]}"

# Scaling summary: each linker's median wall time and peak memory at each
# size, and their ratios to the smallest size (linear growth doubles them
# with each doubling).
if [ ${#scaling[@]} -gt 0 ]; then
  echo
  echo "Scaling (C, static; wall s / peak MB; ratio to ${SCALE_N} units)"
  printf '%s\n' "${scaling[@]}" | awk -F'|' -v scales="$SCALES" '
    BEGIN { n = split(scales, f, " ") }
    { if (!($2 in seen)) { seen[$2] = 1; order[++m] = $2 }
      wall[$2, $1] = $3; mem[$2, $1] = $4 }
    END {
      printf "%-24s", "linker"
      for (i = 1; i <= n; i++) printf " %22s", f[i] "x"
      printf "\n"
      for (j = 1; j <= m; j++) {
        name = order[j]; printf "%-24s", name
        for (i = 1; i <= n; i++) {
          w = wall[name, f[i]]; k = mem[name, f[i]]; w0 = wall[name, f[1]]; k0 = mem[name, f[1]]
          r = (w0 + 0 > 0 && k0 + 0 > 0 && w != "-" && k != "-") ? sprintf(" (%.1f/%.1f)", w / w0, k / k0) : ""
          printf " %22s", w "/" k r
        }
        printf "\n"
      }
    }'
fi
