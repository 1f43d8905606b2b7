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
#   many-small  many small inputs, as an ordinary application build has
#               them: MANY_OBJ small C objects and MANY_AR more C units in
#               four archives linked as one group (every other C unit with
#               DWARF 4, the rest without), MANY_CXX C++ units with
#               templates in COMDAT groups and exceptions, linked
#               dynamically against libc.so and libstdc++.so; at each of
#               MANY_SCALES times that size (4x puts .text past the 32 MB
#               reach of a branch), with the same growth summary.
#   many-cxx    the same kind of program with its weight on C++: more and
#               smaller C objects, fewer archive members and three times
#               the C++ units, whose template copies in COMDAT groups the
#               link discards by the hundred thousand at 4x (the
#               MANYCXX_* options, sizes MANYCXX_SCALES).
#
# Sources and objects are generated and compiled once with clang-19 in
# parallel and cached under WORK/ (reruns only recompile what changed).
# Every linker links the same inputs RUNS times, the linkers taking turns
# (one link of each, then the next round), so that a burst of load on the
# host falls on all of them alike. Each round starts with the next linker,
# so that none always follows the same one: on a virtual machine a link's
# first touches of memory cost less right after another large link freed
# it (a third of a second at many-small 4x) than a few seconds later, when
# the host has taken the freed pages back; RUNS a multiple of the number
# of rows puts each row in each place alike. Each scenario's table shows
# the median wall time, CPU time (user and system) and peak memory, the
# median wall time of the same link pinned to one core (taskset -c 0;
# ONE_CORE=0 leaves it out), and whether the produced program prints the
# expected checksum under qemu-ppc. A linker that fails is reported with
# its first error line; the others are measured all the same.
#
# Time: the first full run compiles for a few minutes on 8 cores (longer on
# fewer); each peer link takes about a second, qv whatever it needs (capped
# by LINK_TIMEOUT). N=50 CXX_N=50 finishes in seconds.
#
# Options (environment variables):
#   N=2000 FUNCS=70 TABLE=600           C units, functions, table words
#   CXX_N=1000 CXX_FUNCS=12 CXX_TABLE=64  the same for the C++ units
#   SCENARIOS="c-static cxx-static c-dynamic c-shared c-scale many-small many-cxx"
#   SCALE_N=N/4 SCALES="1 2 4"              the scaling row's sizes
#   MANY_OBJ=1500 MANY_AR=1650 MANY_CXX=200  many-small at 1x: C objects,
#   MANY_FUNCS=30 MANY_TABLE=200            C archive members, C++ units;
#   MANY_SCALES="1 2 4"                     the C units' size; its sizes
#   MANYCXX_OBJ=3000 MANYCXX_AR=800 MANYCXX_CXX=600 MANYCXX_FUNCS=20
#   MANYCXX_TABLE=100 MANYCXX_SCALES="1 4"  the same for many-cxx
#   ONE_CORE=1        also time each link pinned to one core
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
SCENARIOS=${SCENARIOS:-c-static cxx-static c-dynamic c-shared c-scale many-small many-cxx}
SCALE_N=${SCALE_N:-$(( N / 4 > 0 ? N / 4 : 1 ))}
SCALES=${SCALES:-1 2 4}
MANY_OBJ=${MANY_OBJ:-1500}
MANY_AR=${MANY_AR:-1650}
MANY_CXX=${MANY_CXX:-200}
MANY_FUNCS=${MANY_FUNCS:-30}
MANY_TABLE=${MANY_TABLE:-200}
MANY_SCALES=${MANY_SCALES:-1 2 4}
MANYCXX_OBJ=${MANYCXX_OBJ:-3000}
MANYCXX_AR=${MANYCXX_AR:-800}
MANYCXX_CXX=${MANYCXX_CXX:-600}
MANYCXX_FUNCS=${MANYCXX_FUNCS:-20}
MANYCXX_TABLE=${MANYCXX_TABLE:-100}
MANYCXX_SCALES=${MANYCXX_SCALES:-1 4}
ONE_CORE=${ONE_CORE:-1}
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
[ "$ONE_CORE" = 0 ] || command -v taskset >/dev/null || die "taskset is missing (package util-linux)"
case " $LINKERS " in
  *" mold "*) command -v mold >/dev/null || install_pkg mold \
    || echo "mold is missing and cannot be installed: its row is skipped" ;;
esac
for s in $SCENARIOS; do
  case $s in
    c-static | cxx-static | c-dynamic | c-shared | c-scale | many-small | many-cxx) ;;
    *) die "unknown scenario '$s' in SCENARIOS (known: c-static cxx-static c-dynamic c-shared c-scale many-small many-cxx)" ;;
  esac
done
wants() { case " $SCENARIOS " in *" $1 "*) return 0 ;; esac; return 1; }

# --- workloads -------------------------------------------------------------

# compile SRCDIR SUFFIX OBJDIR COMPILER FLAGS [EVEN_FLAGS]: compiles every
# SRCDIR/*SUFFIX whose object in OBJDIR is missing or older than the source;
# units of an even number (u0, u2, ...) get EVEN_FLAGS as well.
compile() {
  local srcdir=$1 suffix=$2 objdir=$3 compiler=$4 flags=$5 even_flags=${6:-}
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
    BENCH_EVEN_FLAGS=$even_flags xargs -P "$JOBS" -n 20 sh -c '
    out=$0
    for src; do
      name=$(basename "$src" "$BENCH_SUFFIX")
      case $name in u*[02468]) extra=$BENCH_EVEN_FLAGS ;; *) extra= ;; esac
      $BENCH_CC $BENCH_FLAGS $extra -c "$src" -o "$out/$name.o.tmp" && mv "$out/$name.o.tmp" "$out/$name.o" || exit 1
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

# use_many SCENARIO: the sizes of many-small or many-cxx at 1x, in M_OBJ,
# M_AR, M_CXX, M_FUNCS, M_TABLE and M_SCALES, and M_KIND for its title.
use_many() {
  if [ "$1" = many-cxx ]; then
    M_OBJ=$MANYCXX_OBJ M_AR=$MANYCXX_AR M_CXX=$MANYCXX_CXX M_FUNCS=$MANYCXX_FUNCS
    M_TABLE=$MANYCXX_TABLE M_SCALES=$MANYCXX_SCALES M_KIND=", C++-heavy"
  else
    M_OBJ=$MANY_OBJ M_AR=$MANY_AR M_CXX=$MANY_CXX M_FUNCS=$MANY_FUNCS
    M_TABLE=$MANY_TABLE M_SCALES=$MANY_SCALES M_KIND=""
  fi
}
many_dir() { echo "$WORK/many-x$1-o$M_OBJ-a$M_AR-x$M_CXX-f$M_FUNCS-t$M_TABLE"; }
# make_many_workload FACTOR: the workload of the sizes in use at FACTOR
# times its base size: C units (prefix c) whose first M_OBJ × FACTOR are
# objects and the rest members of four archives, C++ units (prefix cx), and
# a main that runs both; sets workload_mb to the size of all its inputs.
make_many_workload() {
  local f=$1 d c_count cxx_count objs=$(( M_OBJ * $1 ))
  d=$(many_dir "$f")
  c_count=$(( (M_OBJ + M_AR) * f )) cxx_count=$(( M_CXX * f ))
  mkdir -p "$d/links" "$d/top" || die "cannot make $d"
  python3 "$here/gen_workload.py" --prefix c "$d/c-src" "$c_count" "$M_FUNCS" "$M_TABLE" \
    && python3 "$here/gen_workload.py" --cxx --prefix cx "$d/cxx-src" "$cxx_count" 6 32 \
    || die "generating the many-small workload failed"
  printf '%s\n' 'void c_main(void);' 'void cx_main(void);' \
    'int main(void) { c_main(); cx_main(); return 0; }' > "$d/top/main.c.new"
  cmp -s "$d/top/main.c.new" "$d/top/main.c" && rm "$d/top/main.c.new" \
    || mv "$d/top/main.c.new" "$d/top/main.c"
  cat "$d/c-src/expected.txt" "$d/cxx-src/expected.txt" > "$d/expected.txt"
  compile "$d/c-src" .c "$d/c-obj" clang-19 "--target=powerpc-linux-gnu -O2 -Wall -fno-pic" "-g -gdwarf-4"
  compile "$d/cxx-src" .cc "$d/cxx-obj" clang-19 "--target=powerpc-linux-gnu -O2 -Wall -fno-pic"
  compile "$d/top" .c "$d/top" clang-19 "--target=powerpc-linux-gnu -O2 -Wall -fno-pic"
  local objects=("$d/top/main.o" "$d/c-obj/main.o" "$d/cxx-obj/main.o") i a
  for i in $(seq 0 $(( objs - 1 ))); do objects+=("$d/c-obj/u$i.o"); done
  for i in $(seq 0 $(( cxx_count - 1 ))); do objects+=("$d/cxx-obj/u$i.o"); done
  printf '%s\n' "${objects[@]}" > "$d/objects.rsp"
  # Members are dealt out to the archives in turn; an archive is written
  # again only when one of its members is newer.
  local members=()
  for a in 0 1 2 3; do
    members=()
    for i in $(seq $(( objs + a )) 4 $(( c_count - 1 ))); do members+=("$d/c-obj/u$i.o"); done
    if [ ! -e "$d/lib$a.a" ] || [ -n "$(find "${members[@]}" -newer "$d/lib$a.a" | head -n 1)" ]; then
      rm -f "$d/lib$a.a" && llvm-ar-19 rcs "$d/lib$a.a" "${members[@]}" || die "archiving failed"
    fi
  done
  workload_mb=$({ stat -c %s "${objects[@]}"; stat -c %s "$d"/lib?.a; } \
    | awk '{ s += $1 } END { printf "%.1f", s / 1048576 }')
}
declare -A many_mb
for m in many-small many-cxx; do
  wants $m || continue
  use_many $m
  for f in $M_SCALES; do
    make_many_workload "$f"
    many_mb[$m-$f]=$workload_mb
  done
done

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
    many-small-* | many-cxx-*)
      scale_factor=${1##*-}
      use_many "${1%-*}"
      dir=$(many_dir "$scale_factor")
      title="Many small inputs$M_KIND, dynamic, ${scale_factor}x: $(( M_OBJ * scale_factor )) C objects, $(( M_AR * scale_factor )) C archive members, $(( M_CXX * scale_factor )) C++ objects, ${many_mb[$1]} MB"
      qv_args=(-m elf32ppclinux)
      # The unwinder of a dynamic program finds the frame tables through
      # .eh_frame_hdr.
      link_args=(--eh-frame-hdr -dynamic-linker /lib/ld.so.1 "$LIB/crt1.o" "$LIB/crti.o" "$GCC/crtbegin.o"
        "@$dir/objects.rsp" --start-group "$dir"/lib0.a "$dir"/lib1.a "$dir"/lib2.a "$dir"/lib3.a
        --end-group -L"$GCC" -L"$LIB" -lstdc++ -lm -lgcc_s -lc "$GCC/crtend.o" "$LIB/crtn.o")
      out=prog.TAG check=check_program ;;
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
  [ -e "$expected" ] || expected=$dir/expected.txt
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# The CPU time (user and system) stands beside the wall time: on a machine
# shared with other work it varies much less.
row() { printf '%-24s %8s %8s %8s %10s  %-15s %s' "$@"; }

# link_once TAG COMMAND... : one link of a row's linker (and, with ONE_CORE,
# one more pinned to core 0), its times appended to the row's lists. A row
# whose link failed is not linked again.
declare -A failed
link_once() {
  local tag=$1; shift
  [ -z "${failed[$tag]:-}" ] || return 0
  local output=$dir/links/${out/TAG/$tag} log=$dir/links/$tag.log times=$dir/links/$tag.times
  local pins=("") pin rc
  [ "$ONE_CORE" = 0 ] || pins+=(1)
  for pin in "${pins[@]}"; do
    rm -f "$output"
    if [ -n "$pin" ]; then
      timeout "$LINK_TIMEOUT" /usr/bin/time -f '%e' -o "$times.one" \
        taskset -c 0 "$@" -o "$output" "${link_args[@]}" > "$log" 2>&1
    else
      timeout "$LINK_TIMEOUT" /usr/bin/time -f '%e %M %U %S' -o "$times.one" \
        "$@" -o "$output" "${link_args[@]}" > "$log" 2>&1
    fi
    rc=$?
    if [ "$rc" -ne 0 ]; then
      failed[$tag]=$rc
      return 0
    fi
    tail -n 1 "$times.one" >> "$times$pin"
  done
  rm -f "$times.one"
}

# summarize NAME TAG : the row of a linker whose links are done: medians,
# and the program of its last link run and checked.
summarize() {
  local name=$1 tag=$2
  local output=$dir/links/${out/TAG/$tag} log=$dir/links/$tag.log times=$dir/links/$tag.times
  local status=ok note="" rc=${failed[$tag]:-0}
  if [ "$rc" -ne 0 ]; then
    status="link FAILED"
    if [ "$rc" = 124 ]; then note="no result within ${LINK_TIMEOUT} s"
    else
      note=$(grep -m1 -viE '^$|warning' "$log" || true)
      [ -n "$note" ] || note="exit status $rc, no message"
    fi
  fi
  local wall mem cpu one
  wall=$(awk '{ print $1 }' "$times" 2>/dev/null | median)
  mem=$(awk '{ print $2 }' "$times" 2>/dev/null | median)
  cpu=$(awk '{ printf "%.2f\n", $3 + $4 }' "$times" 2>/dev/null | median)
  one=$(awk '{ print $1 }' "${times}1" 2>/dev/null | median)
  [ -n "$wall" ] || wall="-"
  [ -n "$cpu" ] || cpu="-"
  [ -n "$one" ] || one="-"
  [ -n "$mem" ] && mem=$(awk -v k="$mem" 'BEGIN { printf "%.1f", k / 1024 }') || mem="-"

  if [ "$rc" -eq 0 ]; then
    local result=$dir/links/$tag.out
    $check "$tag" "$output"
    local run_rc=$?
    if [ "$run_rc" -eq 0 ] && cmp -s "$result" "$expected"; then
      status=ok
    else
      status="program FAILED"
      note="exit status $run_rc, printed '$(head -c 200 "$result" | head -n 1)'"
      note="$note, expected '$(head -n 1 "$expected")'"
    fi
    # The qv row is checked against the reference row.
    local twin=$dir/links/${out/TAG/${tag}ref}
    if [ -n "$QV_REF" ] && [ "$tag" = "$scenario-qv" ] && [ -e "$twin" ]; then
      if cmp -s "$output" "$twin"; then note="same bytes as the reference"
      else note="bytes DIFFER from the reference"; fi
    fi
  fi
  rows+=("$(row "$name" "$wall" "$cpu" "$one" "$mem" "$status" "$note")")
  [ -z "$scale_factor" ] || scaling+=("${scenario%-*}|$scale_factor|$name|$wall|$mem")
}

# Each row of LINKERS: its name, its tag suffix and its command, or nothing
# (with a row saying why) when it cannot run here.
linker_row() {
  case $1 in
    qv)
      if [ -x "$QV" ]; then row_name="qv" row_tag=qv row_cmd=("$QV" "${qv_args[@]}")
      else rows+=("$(row qv - - - - missing "no executable at $QV")"); return 1; fi ;;
    qvref)
      # Linked in the same rounds as qv, so that qv's row can be compared
      # with it byte for byte.
      if [ -x "$QV_REF" ]; then row_name="qv reference" row_tag=qvref row_cmd=("$QV_REF" "${qv_args[@]}")
      else rows+=("$(row "qv reference" - - - - missing "no executable at $QV_REF")"); return 1; fi ;;
    lld1) row_name="ld.lld-19 --threads=1" row_tag=lld1 row_cmd=(ld.lld-19 --threads=1) ;;
    lld) row_name="ld.lld-19" row_tag=lld row_cmd=(ld.lld-19) ;;
    mold)
      # Without --no-fork mold leaves the work to a child process that
      # /usr/bin/time does not see, and the peak memory would be wrong.
      if command -v mold >/dev/null; then row_name="mold" row_tag=mold row_cmd=(mold --no-fork)
      else rows+=("$(row mold - - - - missing "not installed")"); return 1; fi ;;
    *) die "unknown linker '$1' in LINKERS (known: qvref qv lld1 lld mold)" ;;
  esac
}

# Scenarios of several sizes stand for one run per size.
runs=()
for scenario in $SCENARIOS; do
  case $scenario in
    c-scale) for f in $SCALES; do runs+=("c-scale-$f"); done ;;
    many-small | many-cxx) use_many "$scenario"; for f in $M_SCALES; do runs+=("$scenario-$f"); done ;;
    *) runs+=("$scenario") ;;
  esac
done

tables=()
scaling=()
for scenario in "${runs[@]}"; do
  setup_scenario "$scenario"
  echo "== $title"
  rows=()
  present=()
  for which in $LINKERS; do
    linker_row "$which" && present+=("$which")
  done
  for linker in "${present[@]}"; do rm -f "$dir/links/$scenario-$linker.times"*; done
  for round in $(seq 1 "$RUNS"); do
    start=$(( (round - 1) % ${#present[@]} ))
    order=("${present[@]:start}" "${present[@]:0:start}")
    echo "round $round of $RUNS: ${order[*]}"
    for which in "${order[@]}"; do
      linker_row "$which"
      link_once "$scenario-$row_tag" "${row_cmd[@]}"
    done
  done
  for which in "${present[@]}"; do
    linker_row "$which"
    summarize "$row_name" "$scenario-$row_tag"
  done
  tables+=("" "$title" "$(row linker "wall s" "cpu s" "1-core s" "peak MB" program note)" "${rows[@]}")
done

echo
echo "median of $RUNS links per row, the linkers taking turns ($(nproc) cores)"
printf '%s\n' "${tables[@]}"

# Growth summaries: each linker's median wall time and peak memory at each
# size, and their ratios to the smallest size (linear growth doubles them
# with each doubling).
summarize_growth() {  # summarize_growth GROUP SIZES TITLE
  local group=$1 sizes=$2 title=$3
  printf '%s\n' "${scaling[@]}" | awk -F'|' -v group="$group" -v scales="$sizes" -v title="$title" '
    BEGIN { n = split(scales, f, " ") }
    $1 == group { if (!($3 in seen)) { seen[$3] = 1; order[++m] = $3 }
      wall[$3, $2] = $4; mem[$3, $2] = $5 }
    END {
      if (!m) exit
      printf "\n%s\n", title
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
}
if [ ${#scaling[@]} -gt 0 ]; then
  summarize_growth c-scale "$SCALES" "Scaling (C, static; wall s / peak MB; ratio to ${SCALE_N} units)"
  summarize_growth many-small "$MANY_SCALES" "Scaling (many small inputs; wall s / peak MB; ratio to 1x)"
  summarize_growth many-cxx "$MANYCXX_SCALES" "Scaling (many small inputs, C++-heavy; wall s / peak MB; ratio to 1x)"
fi
