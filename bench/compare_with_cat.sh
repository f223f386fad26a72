#!/usr/bin/env bash
# Times iqconv against a plain copy with cat on a 512 MiB generated capture.
#
#   bench/compare_with_cat.sh [BUILD_DIR]      (default ./build)
#
# Converts the capture file to file in both formats, and in the same rounds
# times cat copying the capture (the reference for binary output) and cat
# copying a file as large as the text output (the reference for text). Two
# more references show what any program pays that moves the data through its
# own memory in pieces of one batch, as iqconv does: dd copying the capture in
# binary batches, and dd writing as many bytes as the text output, from
# /dev/zero, in text batches. The
# runs are interleaved, each is timed 5 times and the medians are compared;
# all of it at the default worker count and again with OMP_NUM_THREADS=2.
# Also reports iqconv's peak resident memory. Works in /dev/shm when it
# exists (else a temporary folder) and removes its files when it ends.
set -euo pipefail

build_dir=${1:-./build}
iqconv=$build_dir/iqconv
iqgen=$build_dir/iqgen
capture_bytes=536870912
runs=5

for program in "$iqconv" "$iqgen"; do
    if [ ! -x "$program" ]; then
        echo "missing $program: build the project first (cmake --build $build_dir)" >&2
        exit 1
    fi
done

if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    work=$(mktemp -d /dev/shm/iqconv-bench.XXXXXX)
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/iqconv-bench.XXXXXX")
fi
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# Needs the capture, the reference text file and one output at a time.
need_kib=$(( capture_bytes * 9 / 2 / 1024 ))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
    echo "$work has $((free_kib / 1024)) MiB free, $((need_kib / 1024)) MiB needed" >&2
    exit 1
fi

# Prints the wall-clock time in seconds, to the microsecond where bash has it.
now() {
    if [ -n "${EPOCHREALTIME:-}" ]; then
        echo "$EPOCHREALTIME"
    else
        date +%s.%N
    fi
}

# Peak resident memory comes from GNU time, or from a tiny getrusage wrapper
# compiled here when it is missing; without either it is not reported.
rss_probe=()
if [ -x /usr/bin/time ] && /usr/bin/time -v true >/dev/null 2>&1; then
    rss_probe=(gnu_time)
elif compiler=$(command -v cc || command -v gcc || command -v c++); then
    cat >"$work/rss_probe.c" <<'EOF'
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
/* rss_probe FILE COMMAND...: runs COMMAND, writes its peak RSS in KiB to FILE. */
int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
        return 2;
    FILE *out = fopen(argv[1], "w");
    if (out) {
        fprintf(out, "Maximum resident set size (kbytes): %ld\n", usage.ru_maxrss);
        fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
EOF
    if "$compiler" -x c -O2 -o "$work/rss_probe" "$work/rss_probe.c" 2>/dev/null; then
        rss_probe=(wrapper)
    fi
fi

# Runs a command with standard output to a file and prints "seconds rss_kib".
timed() {
    local out=$1
    shift
    rm -f "$work/rss"
    local start end
    case "${rss_probe[0]:-}" in
    gnu_time)
        start=$(now)
        /usr/bin/time -v -o "$work/rss" "$@" >"$out" 2>>"$work/stderr"
        end=$(now)
        ;;
    wrapper)
        start=$(now)
        "$work/rss_probe" "$work/rss" "$@" >"$out" 2>>"$work/stderr"
        end=$(now)
        ;;
    *)
        start=$(now)
        "$@" >"$out" 2>>"$work/stderr"
        end=$(now)
        ;;
    esac
    local rss=-
    if [ -f "$work/rss" ]; then
        rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/rss")
    fi
    awk -v s="$start" -v e="$end" -v r="$rss" 'BEGIN { printf "%.6f %s\n", e - s, r }'
}

# Runs a command with standard output to a file, adds its seconds to the array
# named first and leaves its peak RSS in last_rss.
last_rss=-
measure() {
    local -n times=$1
    local out=$2
    shift 2
    local t
    read -r t last_rss <<<"$(timed "$out" "$@")"
    times+=("$t")
}

# Prints the median of the numbers given as arguments.
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Prints the largest of the numbers given as arguments, or "-" when there are none.
largest() {
    printf '%s\n' "$@" | awk '$1 != "-" { if (!n++ || $1 > m) m = $1 } END { print n ? m : "-" }'
}

# Fails the run when a file is not the given size.
expect_size() {
    local size
    size=$(stat -c %s "$1")
    if [ "$size" -ne "$2" ]; then
        echo "$1 is $size bytes, expected $2" >&2
        exit 1
    fi
}

input=$work/capture.raw
bin_out=$work/out.dat
text_out=$work/out.csv
text_ref=$work/reference.csv
copy_out=$work/copy
pages=$(( capture_bytes / 4096 ))
text_bytes=$(( pages * 16384 ))

echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg), work folder $work"
"$iqgen" --bytes "$capture_bytes" >"$input"
expect_size "$input" "$capture_bytes"
# A first text conversion, untimed, gives the reference file of the text size
# and warms the page cache and the binaries.
"$iqconv" -i "$input" -o "$text_ref" 2>/dev/null
expect_size "$text_ref" "$text_bytes"

# Runs the interleaved rounds with iqconv started by the command in "$@" and prints the results.
compare() {
    local label=$1
    shift
    local run=("$@" "$iqconv")
    local workers
    workers=$("${run[@]}" -v -i /dev/null -o /dev/null 2>&1 | sed -n 's/^CPU Threads=//p')
    local bin_t=() cat_bin_t=() dd_bin_t=() text_t=() cat_text_t=() dd_text_t=() bin_rss=()
    local text_rss=()
    local r
    : >"$work/stderr"
    "${run[@]}" -i "$input" -o "$bin_out" 2>/dev/null  # warm-up
    rm -f "$bin_out"
    for ((r = 0; r < runs; ++r)); do
        measure bin_t /dev/null "${run[@]}" -i "$input" -o "$bin_out"
        bin_rss+=("$last_rss")
        expect_size "$bin_out" "$capture_bytes"
        rm -f "$bin_out"
        measure cat_bin_t "$copy_out" cat "$input"
        rm -f "$copy_out"
        # A second reference: a plain read/write copy in pieces of one batch,
        # which is what iqconv's I/O is; cat copies inside the kernel instead.
        measure dd_bin_t "$copy_out" dd if="$input" bs=$((workers * 4096)) status=none
        rm -f "$copy_out"
        measure text_t /dev/null "${run[@]}" -i "$input" -o "$text_out"
        text_rss+=("$last_rss")
        expect_size "$text_out" "$text_bytes"
        rm -f "$text_out"
        measure cat_text_t "$copy_out" cat "$text_ref"
        rm -f "$copy_out"
        # Only the writing of the text from user memory, with no reading at all.
        measure dd_text_t "$copy_out" dd if=/dev/zero bs=$((workers * 16384)) \
            count="$text_bytes" iflag=count_bytes status=none
        expect_size "$copy_out" "$text_bytes"
        rm -f "$copy_out"
    done
    local mb mcb mdb mt mct mdt
    mb=$(median "${bin_t[@]}")
    mcb=$(median "${cat_bin_t[@]}")
    mdb=$(median "${dd_bin_t[@]}")
    mt=$(median "${text_t[@]}")
    mct=$(median "${cat_text_t[@]}")
    mdt=$(median "${dd_text_t[@]}")
    echo
    echo "$label: $workers workers, median of $runs runs"
    awk -v a="$mb" -v b="$mcb" 'BEGIN { printf "  binary: iqconv %.3f s, cat of the input %.3f s, ratio %.2f\n", a, b, a / b }'
    awk -v a="$mb" -v b="$mdb" -v w="$workers" 'BEGIN { printf "  binary: dd copy in %d-page pieces %.3f s, iqconv/dd ratio %.2f\n", w, b, a / b }'
    awk -v a="$mt" -v b="$mct" 'BEGIN { printf "  text:   iqconv %.3f s, cat of a file of the text size %.3f s, ratio %.2f\n", a, b, a / b }'
    awk -v a="$mt" -v b="$mdt" -v w="$workers" 'BEGIN { printf "  text:   dd writing the text size in %d-page pieces %.3f s, iqconv/dd ratio %.2f\n", w, b, a / b }'
    echo "  runs (s): binary ${bin_t[*]}; cat ${cat_bin_t[*]}; dd ${dd_bin_t[*]}"
    echo "            text ${text_t[*]}; cat ${cat_text_t[*]}; dd ${dd_text_t[*]}"
    local rb rt
    rb=$(largest "${bin_rss[@]}")
    rt=$(largest "${text_rss[@]}")
    if [ "$rb" = - ]; then
        echo "  peak RSS of iqconv: not available (no /usr/bin/time and no C compiler)"
    else
        awk -v a="$rb" -v b="$rt" 'BEGIN { printf "  peak RSS of iqconv: binary %.1f MiB, text %.1f MiB\n", a / 1024, b / 1024 }'
    fi
}

compare "default worker count" env -u OMP_NUM_THREADS
compare "OMP_NUM_THREADS=2" env OMP_NUM_THREADS=2
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
