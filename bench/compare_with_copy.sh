#!/usr/bin/env bash
# Times iqconv against a plain user-space copy of the same bytes.
#
#   bench/compare_with_copy.sh [-n RUNS] [-s MIB] [-r ROWS] [BUILD_DIR]   (default ./build)
#
#   -n RUNS   timed runs of each command (default 7)
#   -s MIB    size of the generated capture in MiB (default 512)
#   -r ROWS   only these rows, by name, comma-separated (e.g. prev_def,prev_w2)
#
# The yardstick is BUILD_DIR/bench/copy_reference (configure with
# -DIQCONV_BENCH=ON): it reads in 1 MiB blocks into its own memory and writes
# each block back, as any converter must. cat is no yardstick, since it copies
# inside the kernel (copy_file_range) without the data ever reaching user
# memory. For the text output the copy writes each block's bytes 4 times over
# (--times 4), which is the size of the text. The four --preview rows pair
# iqconv making a picture of the capture, to a file or to /dev/null, with the
# same run without one. The
# SigMF row writes the recording and its metadata, against the same copy.
#
# Each row pairs an iqconv command (A) with its reference (B). Every round runs
# A then B of every row, so run i of each command is taken at about the same
# time as run i of every other; a row's ratio is the median of the per-pair
# ratios A_i / B_i. Wall time comes from EPOCHREALTIME, CPU-seconds (user+sys,
# of the whole pipeline where it is one) and peak resident memory from the
# kernel's accounting of the finished process. Works in /dev/shm when it exists
# (else a temporary folder) and removes its files when it ends.
set -euo pipefail
# EPOCHREALTIME and printf follow the locale's decimal point.
export LC_ALL=C

usage() {
    sed -n '3,8s/^# \{0,1\}//p' "$0"
}

runs=7
capture_mib=512
only_rows=""
while [ $# -gt 0 ]; do
    case $1 in
    -n | --runs)
        [ $# -ge 2 ] || { usage >&2; exit 1; }
        runs=$2
        shift 2
        ;;
    -s | --size-mib)
        [ $# -ge 2 ] || { usage >&2; exit 1; }
        capture_mib=$2
        shift 2
        ;;
    -r | --rows)
        [ $# -ge 2 ] || { usage >&2; exit 1; }
        only_rows=$2
        shift 2
        ;;
    -h | --help)
        usage
        exit 0
        ;;
    -*)
        echo "unknown option $1" >&2
        usage >&2
        exit 1
        ;;
    *)
        break
        ;;
    esac
done
build_dir=${1:-./build}
if ! [[ $runs =~ ^[1-9][0-9]*$ && $capture_mib =~ ^[1-9][0-9]*$ ]]; then
    echo "RUNS and MIB must be positive whole numbers" >&2
    exit 1
fi

iqconv=$build_dir/iqconv
iqgen=$build_dir/iqgen
copy=$build_dir/bench/copy_reference
for program in "$iqconv" "$iqgen" "$copy"; do
    if [ ! -x "$program" ]; then
        echo "missing $program: configure with -DIQCONV_BENCH=ON and build (cmake --build $build_dir)" >&2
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

capture_bytes=$((capture_mib * 1048576))
text_bytes=$((capture_bytes * 4))
# The capture and one output at a time, the largest being the text, plus a margin.
need_kib=$((capture_bytes * 11 / 2 / 1024))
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

# The probe runs a command and writes "USER SYS MAXRSS_KIB" of it, children
# included, to a file: a tiny wait4 wrapper built here with the project's
# compiler (microsecond CPU times), else GNU time (hundredths of a second).
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
[ -n "$cxx" ] && [ -x "$cxx" ] || cxx=$(command -v c++ || command -v g++ || true)
probe=()
if [ -n "$cxx" ]; then
    cat >"$work/cpu_probe.cpp" <<'EOF'
// cpu_probe FILE COMMAND...: runs COMMAND, writes "USER SYS MAXRSS_KIB" to FILE
// and exits with COMMAND's status. wait4 reports the child together with every
// descendant it waited for, so a shell running a pipeline counts all of it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) {
        std::perror("cpu_probe");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr || std::fprintf(out, "%ld.%06ld %ld.%06ld %ld\n",
                                       static_cast<long>(usage.ru_utime.tv_sec),
                                       static_cast<long>(usage.ru_utime.tv_usec),
                                       static_cast<long>(usage.ru_stime.tv_sec),
                                       static_cast<long>(usage.ru_stime.tv_usec),
                                       usage.ru_maxrss) < 0 || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
EOF
    if "$cxx" -std=c++20 -O2 -o "$work/cpu_probe" "$work/cpu_probe.cpp" 2>"$work/probe_build.log"; then
        probe=("$work/cpu_probe")
        probe_name="wait4 wrapper"
    fi
fi
if [ ${#probe[@]} -eq 0 ] && [ -x /usr/bin/time ] && /usr/bin/time -f '%U' -o /dev/null true 2>/dev/null; then
    probe=(/usr/bin/time -f '%U %S %M' -o)
    probe_name="GNU time"
fi
if [ ${#probe[@]} -eq 0 ]; then
    echo "cannot measure CPU time: no C++ compiler and no GNU time (/usr/bin/time)" >&2
    exit 1
fi

# Runs a command under the probe, with standard output discarded, and leaves
# its wall seconds, CPU-seconds and peak RSS (KiB) in last_wall, last_cpu and
# last_rss. A failing command ends the benchmark with its error output.
last_wall=0 last_cpu=0 last_rss=0
measure() {
    local start end user sys
    start=$(now)
    if ! "${probe[@]}" "$work/usage" "$@" >/dev/null 2>"$work/stderr"; then
        echo "failed: $*" >&2
        cat "$work/stderr" >&2
        exit 1
    fi
    end=$(now)
    read -r user sys last_rss <"$work/usage"
    last_wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }')
    last_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.6f", u + s }')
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
# Copies standard input through the command given after the first three
# arguments into a file, both ends by copy_reference, so a converter in the
# middle pays for two pipes like any filter in a shell pipeline.
# shellcheck disable=SC2016 # expanded by the inner shell
pipeline='set -o pipefail; "$1" <"$2" | "${@:4}" | "$1" >"$3"'

# The rows, in the order they run in each round and are reported.
rows=(bin_def csv_def bin_w2 csv_w2 bin_w1 csv_w1 null null_w2 pipe pipe_w2 prev_def prev_w2 prevnull_def
    prevnull_w2 sigmf_def)
if [ -n "$only_rows" ]; then
    chosen=()
    IFS=, read -r -a wanted <<<"$only_rows"
    for name in "${wanted[@]}"; do
        found=no
        for row in "${rows[@]}"; do
            [ "$row" = "$name" ] && found=yes
        done
        if [ $found = no ]; then
            echo "unknown row $name; the rows are: ${rows[*]}" >&2
            exit 1
        fi
        chosen+=("$name")
    done
    rows=("${chosen[@]}")
fi

workers=$(env -u OMP_NUM_THREADS "$iqconv" -v -i /dev/null -o /dev/null 2>&1 | sed -n 's/^CPU Threads=//p')
[ -n "$workers" ] || workers="default"

# Prints the table label of a row.
row_label() {
    case $1 in
    bin_def) echo "binary file to file, W=$workers" ;;
    csv_def) echo "CSV file to file, W=$workers" ;;
    bin_w2) echo "binary file to file, W=2" ;;
    csv_w2) echo "CSV file to file, W=2" ;;
    bin_w1) echo "binary file to file, W=1" ;;
    csv_w1) echo "CSV file to file, W=1" ;;
    null) echo "binary to /dev/null, W=$workers" ;;
    null_w2) echo "binary to /dev/null, W=2" ;;
    pipe) echo "binary, copy | iqconv | copy, W=$workers" ;;
    pipe_w2) echo "binary, copy | iqconv | copy, W=2" ;;
    prev_def) echo "binary file to file, preview, W=$workers" ;;
    prev_w2) echo "binary file to file, preview, W=2" ;;
    prevnull_def) echo "binary to /dev/null, preview, W=$workers" ;;
    prevnull_w2) echo "binary to /dev/null, preview, W=2" ;;
    sigmf_def) echo "SigMF file to file, W=$workers" ;;
    esac
}

# Prints the reference of a row.
row_reference() {
    case $1 in
    csv_*) echo "copy --times 4" ;;
    pipe*) echo "copy | copy | copy" ;;
    prev*) echo "iqconv, no --preview" ;;
    *) echo "copy" ;;
    esac
}

declare -A wall cpu rss
# Runs side a (iqconv) or b (its reference) of a row once, checks the output's
# size, removes it and, when the third argument is "keep", records the figures.
run_side() {
    local row=$1 side=$2 record=${3:-} out="" size=$capture_bytes
    local workers_env=(env -u OMP_NUM_THREADS)
    case $row in
    *_w2) workers_env=(env OMP_NUM_THREADS=2) ;;
    *_w1) workers_env=(env OMP_NUM_THREADS=1) ;;
    esac
    case $row in csv_*) size=$text_bytes ;; esac
    case $row:$side in
    bin_*:a)
        out=$work/out.dat
        measure "${workers_env[@]}" "$iqconv" -i "$input" -o "$out"
        ;;
    csv_*:a)
        out=$work/out.csv
        measure "${workers_env[@]}" "$iqconv" -i "$input" -o "$out"
        ;;
    bin_*:b)
        out=$work/copy.dat
        measure "$copy" -i "$input" -o "$out"
        ;;
    csv_*:b)
        out=$work/copy.dat
        measure "$copy" --times 4 -i "$input" -o "$out"
        ;;
    prevnull*:a)
        measure "${workers_env[@]}" "$iqconv" -i "$input" -o /dev/null --preview "$work/preview.png"
        rm -f "$work/preview.png"
        ;;
    prevnull*:b) measure "${workers_env[@]}" "$iqconv" -i "$input" -o /dev/null ;;
    prev*:a)
        out=$work/out.dat
        measure "${workers_env[@]}" "$iqconv" -i "$input" -o "$out" --preview "$work/preview.png"
        rm -f "$work/preview.png"
        ;;
    prev*:b)
        out=$work/out.dat
        measure "${workers_env[@]}" "$iqconv" -i "$input" -o "$out"
        ;;
    sigmf_*:a)
        out=$work/out.sigmf-data
        measure "${workers_env[@]}" "$iqconv" -i "$input" -o "$out"
        rm -f "$work/out.sigmf-meta"
        ;;
    sigmf_*:b)
        out=$work/copy.dat
        measure "$copy" -i "$input" -o "$out"
        ;;
    null*:a) measure "${workers_env[@]}" "$iqconv" -i "$input" -o /dev/null ;;
    null*:b) measure "$copy" -i "$input" -o /dev/null ;;
    pipe*:a)
        out=$work/out.dat
        measure bash -c "$pipeline" pipeline "$copy" "$input" "$out" \
            "${workers_env[@]}" "$iqconv" -i - -o -
        ;;
    pipe*:b)
        out=$work/copy.dat
        measure bash -c "$pipeline" pipeline "$copy" "$input" "$out" "$copy"
        ;;
    esac
    if [ -n "$out" ]; then
        expect_size "$out" "$size"
        rm -f "$out"
    fi
    if [ "$record" = keep ]; then
        local key=$row:$side
        wall[$key]+="$last_wall "
        cpu[$key]+="$last_cpu "
        rss[$key]+="$last_rss "
    fi
}

# Prints the median of the numbers given as arguments.
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Prints the per-pair ratios of two equally long lists given as two strings.
pair_ratios() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        n = split(a, x, " "); split(b, y, " ")
        for (i = 1; i <= n; ++i) printf "%.6f ", (y[i] > 0) ? x[i] / y[i] : 0
    }'
}

# Prints "median min max" of the numbers given as one string.
summary() {
    local values
    read -r -a values <<<"$1"
    local m
    m=$(median "${values[@]}")
    printf '%s\n' "${values[@]}" | sort -g | awk -v m="$m" 'NR == 1 { lo = $1 } { hi = $1 } END { print m, lo, hi }'
}

echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "work folder $work, capture $capture_mib MiB, $runs paired runs per row, CPU times by $probe_name"
"$iqgen" --bytes "$capture_bytes" >"$input"
expect_size "$input" "$capture_bytes"

# One untimed round warms the page cache, the binaries and the tmpfs pages,
# and checks every command before any is timed.
for row in "${rows[@]}"; do
    run_side "$row" a
    run_side "$row" b
done
for ((r = 1; r <= runs; ++r)); do
    for row in "${rows[@]}"; do
        run_side "$row" a keep
        run_side "$row" b keep
    done
    if [ -t 2 ]; then
        printf 'round %d of %d done\r' "$r" "$runs" >&2
    fi
done
if [ -t 2 ]; then
    printf '%*s\r' 30 '' >&2
fi

echo
echo "A = iqconv; B = its reference, copy being copy_reference; times in seconds, medians of $runs runs"
echo "ratio = median of the per-pair ratios A_i/B_i (min-max); CPU = user+sys (of the whole pipeline in the pipe row)"
echo "the preview rows pair iqconv --preview with iqconv without it (target <= 1.05 at W=$workers)"
echo
fmt='%-35s %-18s %7s %7s %17s %7s %7s %17s\n'
# shellcheck disable=SC2059 # the format is shared by the header and the rows
printf "$fmt" "row" "reference B" "A wall" "B wall" "wall ratio" "A CPU" "B CPU" "CPU ratio"
# shellcheck disable=SC2059
printf "$fmt" "---" "-----------" "------" "------" "----------" "-----" "-----" "---------"
for row in "${rows[@]}"; do
    read -r aw _ _ <<<"$(summary "${wall[$row:a]}")"
    read -r bw _ _ <<<"$(summary "${wall[$row:b]}")"
    read -r ac _ _ <<<"$(summary "${cpu[$row:a]}")"
    read -r bc _ _ <<<"$(summary "${cpu[$row:b]}")"
    read -r wr wlo whi <<<"$(summary "$(pair_ratios "${wall[$row:a]}" "${wall[$row:b]}")")"
    read -r cr clo chi <<<"$(summary "$(pair_ratios "${cpu[$row:a]}" "${cpu[$row:b]}")")"
    # shellcheck disable=SC2059
    printf "$fmt" "$(row_label "$row")" "$(row_reference "$row")" \
        "$(printf '%.3f' "$aw")" "$(printf '%.3f' "$bw")" \
        "$(printf '%.2f (%.2f-%.2f)' "$wr" "$wlo" "$whi")" \
        "$(printf '%.3f' "$ac")" "$(printf '%.3f' "$bc")" \
        "$(printf '%.2f (%.2f-%.2f)' "$cr" "$clo" "$chi")"
done

# Tells whether a row was run.
ran() {
    [ -n "${wall[$1:a]:-}" ]
}

echo
echo "CPU-seconds of iqconv at W=$workers against W=1 (target <= 1.3x):"
for format in bin csv; do
    ran "${format}_def" && ran "${format}_w1" || continue
    read -r m_def _ _ <<<"$(summary "${cpu[${format}_def:a]}")"
    read -r m_one _ _ <<<"$(summary "${cpu[${format}_w1:a]}")"
    read -r pr plo phi <<<"$(summary "$(pair_ratios "${cpu[${format}_def:a]}" "${cpu[${format}_w1:a]}")")"
    name=binary
    [ "$format" = csv ] && name=CSV
    awk -v n="$name" -v a="$m_def" -v b="$m_one" -v p="$pr" -v lo="$plo" -v hi="$phi" 'BEGIN {
        if (b > 0)
            printf "  %-7s %.3f s against %.3f s: %.2fx of the medians, %.2fx (%.2f-%.2f) median of the pairs\n",
                n ":", a, b, a / b, p, lo, hi
        else
            printf "  %-7s %.3f s against %.3f s: too short to compare\n", n ":", a, b
    }'
done

if ran bin_def && ran csv_def; then
    read -r _ _ rss_bin <<<"$(summary "${rss[bin_def:a]}")"
    read -r _ _ rss_csv <<<"$(summary "${rss[csv_def:a]}")"
    awk -v b="$rss_bin" -v c="$rss_csv" -v w="$workers" -v n="$runs" 'BEGIN {
        printf "peak RSS of iqconv at W=%s, largest of %d runs: binary %.1f MiB, CSV %.1f MiB\n", w, n, b / 1024, c / 1024
    }'
fi

echo
echo "individual runs, wall s / CPU s:"
for row in "${rows[@]}"; do
    for side in a b; do
        read -r -a w <<<"${wall[$row:$side]}"
        read -r -a c <<<"${cpu[$row:$side]}"
        line=""
        for ((i = 0; i < ${#w[@]}; ++i)); do
            line+=$(printf ' %.3f/%.3f' "${w[i]}" "${c[i]}")
        done
        printf '  %-35s %s%s\n' "$(row_label "$row")" "$side:" "$line"
    done
done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
