#!/usr/bin/env bash
# Runs two iqconv builds over the same matrix of cases and reports every
# difference in what they produce, so an engine change can be shown to keep
# the output bytes, standard error and exit status of a baseline build.
#
#   bench/compare_builds.sh OLD NEW [IQGEN]
#
# OLD and NEW are converter binaries (or scripts); IQGEN is the capture
# generator, by default the iqgen beside OLD, beside NEW, or in ./build.
# Both binaries are copied first, so rebuilding during a run does not mix
# builds. Each case runs OLD and NEW with the same arguments, environment,
# working-folder layout and program name (argv[0] is "iqconv"), then
# compares every file each run left behind (the output file, a SigMF
# metadata file, any stray temporary file), standard output, the whole of
# standard error and the exit status.
#
# The matrix is every input x format x level x worker count x source:
#   inputs   generated captures (see the table below: the bundled sample,
#            a noisy one, all-zero, empty, exact multiples of 15, 3, 2 pages,
#            partial last pages, a multi-MB one, polarity and FLAG options)
#   formats  -o x.dat, -o x.csv, standard output, -o x.sigmf-data,
#            -o x.cf32, -o x.wav --sample-rate 2.4M
#   levels   --verbose 0 1 2 3 4
#   workers  OMP_NUM_THREADS 1 2 3 15
#   sources  -i FILE, < FILE, cat FILE |, and a chunked pipe that writes
#            odd-sized pieces with short pauses so reads return partial pages
# plus every input x feature x worker count, from -i FILE and the chunked
# pipe, at --verbose 1, where the features are the runs that write more
# than the samples: --full-scale in each binary format, --timing (to a file
# and with the samples on standard output), --markers m.csv, both together,
# and --preview p.png alone and with the timing (the picture only when both
# builds draw it: a build without it refuses --preview, and the run says it
# left them out); plus a table of option spellings and failing runs (bad
# paths, write and read errors, bad values) at every worker count.
#
# Prints one line per difference ("case ...: what differed"), then
# "N cases, M mismatches"; exits 1 when M > 0, 2 on a usage or setup error.
# JOBS sets how many cases run at once (default nproc); PAUSE_US the pause
# between pieces of the chunked pipe (default 2000); FEEDER_PYTHON=1 makes
# that pipe with /usr/bin/python3 instead of a compiled helper. Works in
# /dev/shm when writable, else in a temporary folder, and removes it at exit.
set -uo pipefail
export LC_ALL=C

die() {
    echo "compare_builds: $*" >&2
    exit 2
}

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 OLD NEW [IQGEN]" >&2
    exit 2
fi
old_src=$1
new_src=$2
iqgen=${3:-}
if [ -z "$iqgen" ]; then
    for candidate in "$(dirname "$old_src")/iqgen" "$(dirname "$new_src")/iqgen" ./build/iqgen; do
        if [ -x "$candidate" ]; then
            iqgen=$candidate
            break
        fi
    done
fi
for program in "$old_src" "$new_src"; do
    if [ ! -f "$program" ] || [ ! -x "$program" ]; then
        die "not an executable file: $program"
    fi
done
if [ -z "$iqgen" ] || [ ! -x "$iqgen" ]; then
    die "no iqgen found: give its path as the third argument"
fi
script_dir=$(cd "$(dirname "$0")" && pwd)

jobs_max=${JOBS:-$(nproc)}
pause_us=${PAUSE_US:-2000}
run_timeout=60

if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    work=$(mktemp -d /dev/shm/iqconv-compare.XXXXXX) || die "cannot make a folder in /dev/shm"
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/iqconv-compare.XXXXXX") || die "cannot make a temporary folder"
fi
cleanup() {
    local pids
    pids=$(jobs -p)
    if [ -n "$pids" ]; then
        # shellcheck disable=SC2086  # one pid per word
        kill $pids 2>/dev/null
        wait 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Both builds run from folders of their own under the same name (see
# with_build): argv[0] shows in the usage text.
mkdir -p "$work/old-bin" "$work/new-bin" "$work/inputs" "$work/cases" "$work/results" ||
    die "cannot fill $work"
cp -L "$old_src" "$work/old-bin/iqconv" || die "cannot copy $old_src"
cp -L "$new_src" "$work/new-bin/iqconv" || die "cannot copy $new_src"

# The chunked feeder: a small C++ program, or the same in Python when there
# is no C++ compiler. The piece sizes are chosen to straddle page and batch
# boundaries (1 byte, a page less or more one byte, several pages and a bit).
cat >"$work/feed.cpp" <<'EOF'
// feed FILE PAUSE_US: copies FILE to standard output in pieces of a fixed
// cycle of odd sizes, pausing between pieces so a reader gets partial pages.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    static const size_t pieces[] = {1, 4095, 4097, 9000, 2, 8191, 1, 16385, 777, 3, 12289, 4096, 5000};
    const size_t cycle = sizeof pieces / sizeof pieces[0];
    long pause = std::atol(argv[2]);
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0)
        return 2;
    std::vector<char> data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 2;
        if (n == 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    close(fd);
    size_t pos = 0;
    for (size_t k = 0; pos < data.size(); ++k) {
        size_t len = pieces[k % cycle];
        if (len > data.size() - pos)
            len = data.size() - pos;
        size_t done = 0;
        while (done < len) {
            ssize_t n = write(1, data.data() + pos + done, len - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return 1;  // the reader is gone
            done += static_cast<size_t>(n);
        }
        pos += len;
        struct timespec ts = {pause / 1000000, (pause % 1000000) * 1000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    return 0;
}
EOF
cat >"$work/feed.py" <<'EOF'
# feed.py FILE PAUSE_US: the same as feed.cpp.
import os, sys, time
PIECES = [1, 4095, 4097, 9000, 2, 8191, 1, 16385, 777, 3, 12289, 4096, 5000]
with open(sys.argv[1], "rb") as f:
    data = f.read()
pause = int(sys.argv[2]) / 1e6
pos = k = 0
try:
    while pos < len(data):
        piece = data[pos:pos + PIECES[k % len(PIECES)]]
        view = memoryview(piece)
        while view:
            view = view[os.write(1, view):]
        pos += len(piece)
        k += 1
        time.sleep(pause)
except BrokenPipeError:
    sys.exit(1)
EOF
feeder=()
if [ -z "${FEEDER_PYTHON:-}" ] && compiler=$(command -v g++ || command -v c++) &&
    "$compiler" -O2 -o "$work/feed" "$work/feed.cpp" 2>"$work/feed.log"; then
    feeder=("$work/feed")
elif [ -x /usr/bin/python3 ]; then
    feeder=(/usr/bin/python3 "$work/feed.py")
else
    die "cannot build the chunked feeder: no C++ compiler and no /usr/bin/python3"
fi

# Inputs: NAME|HOW|OPTIONS, where HOW is "file PATH" or "gen IQGEN-ARGS" and
# OPTIONS are added to every run on that input. Sizes are in bytes; a page is
# 4,096. The worker counts tested are 1, 2, 3 and 15, so 30 pages is a whole
# number of batches for all of them and 45, 9 or 2 pages for some only.
sample=$script_dir/../examples/sample.raw
if [ -f "$sample" ]; then
    sample_how="file $sample"
else
    sample_how="gen"  # the bundled sample is iqgen's default output
fi
inputs=(
    "sample|$sample_how|"
    "noisy|gen --bytes 262144 --seed 3 --otm-every 5 --invalid 3000|"
    "zero|gen --zero --bytes 61440|"
    "empty|gen --bytes 0|"
    "pages1|gen --bytes 4096 --seed 11|"
    "pages2|gen --bytes 8192 --seed 12 --otm-every 40 --invalid 30|"
    "pages9|gen --bytes 36864 --seed 13 --otm-every 100 --invalid 40|"
    "pages30|gen --bytes 122880 --seed 14 --otm-every 77 --invalid 200|"
    "pages45|gen --bytes 184320 --seed 15 --otm-every 1000 --invalid 25|"
    "under1page|gen --bytes 4095 --seed 16|"
    "bytes10000|gen --bytes 10000 --seed 17 --otm-every 9 --invalid 50|"
    "pages7+100|gen --bytes 28772 --seed 18 --otm-every 33 --invalid 70|"
    "big|gen --bytes 4195304 --seed 19 --otm-every 997 --invalid 900|"
    "iqpol1|file sample.raw|--iq-polarity 1"
    "ppspol0|file noisy.raw|--pps-polarity 0"
    "flags|file pages7+100.raw|--flag-mask 0x2 --flag-value 2 --sample-rate 2.4e6"
)
formats=(dat csv stdout sigmf cf32 wav)
levels=(0 1 2 3 4)
workers=(1 2 3 15)
sources=(file stdin pipe chunked)

# The runs that write more than the samples: NAME|ARGS, over every input at
# every worker count from these sources. The marker table's UTC column and
# the SigMF captures' times need --pps-time; the picture's frequency axis
# needs --frequency.
features=(
    "full-scale-dat|--full-scale -o x.dat"
    "full-scale-stdout|--full-scale"
    "full-scale-wav|--full-scale -o x.wav --sample-rate 2.4M"
    "full-scale-sigmf|--full-scale -o x.sigmf-data --sample-rate 2.4M"
    "timing|--timing --sample-rate 2.4M -o x.dat"
    "timing-stdout|--timing --sample-rate 2.4M"
    "markers|--markers m.csv --sample-rate 2.4M --pps-time 2026-12-22T04:39:47Z -o x.sigmf-data"
    "timing-markers|--timing --markers m.csv --sample-rate 2.4M --pps-time 2026-12-22T04:39:47Z -o x.cf32"
    "markers-no-rate|--markers m.csv -o x.csv"
)
preview_features=(
    "preview|--preview p.png -o x.dat"
    "preview-timing|--preview p.png --sample-rate 2.4M --frequency 100.1M --timing --markers m.csv --pps-time 2026-12-22T04:39:47Z -o x.sigmf-data"
)
feature_sources=(file chunked)

# Option spellings and failing runs: NAME|ARGS, run with standard input from
# the sample, in a folder that also holds an empty folder "sub" and a private
# copy of the sample "own.raw".
extras=(
    "help|-h"
    "version|--version"
    "dash-in-out|-v -i - -o -"
    "long-names|--input-file in.raw --output-file x.csv --verbose 1"
    "prefixes|-ofile x.dat --verb 2 --iq-pol 0 --pps-pol 1"
    "verbose-equals|--verbose=2 1 -o x.dat"
    "v-repeated|-v -v -v -o x.dat"
    "upper-csv|-v -o X.CSV"
    "txt|-v -o x.txt"
    "mixed-sigmf|-v -o x.SigMF-Data --sample-rate 1e6"
    "sample-rate-int|-o x.sigmf-data --sample-rate 2400000"
    "hex-options|-v --flag-value 0x1 --flag-mask 0x1 -o x.csv"
    "both-polarities|-v --iq-polarity 1 --pps-polarity 0 -o x.csv"
    "unknown-option|--bogus -v -o x.dat"
    "missing-value|-v -o x.dat -i"
    "missing-input|-v -i missing.raw -o x.dat"
    "missing-out-dir|-v -i in.raw -o nodir/x.dat"
    "missing-meta-dir|-v -i in.raw -o nodir/x.sigmf-data"
    "out-is-in|-v -i own.raw -o own.raw"
    "bad-rate-zero|-v --sample-rate 0 -o x.sigmf-data"
    "bad-rate-text|-v --sample-rate fast -o x.sigmf-data"
    "bad-rate-neg|-v --sample-rate -5 -o x.sigmf-data"
    "read-error|-v -i sub -o x.dat"
    "write-error|-v -i in.raw -o /dev/full"
    "write-error-v2|-v --verbose 2 -o /dev/full -i noisy.raw"
    "wav-no-rate|-v -o x.wav"
    "full-scale-prefix|-v --full -o x.dat"
    "timing-prefix|--tim --sample-rate 2.4M -o x.dat"
    "markers-missing-dir|-v --markers nodir/m.csv -o x.dat"
    "markers-is-out|-v --markers x.csv -o x.csv"
    "bad-pps-time|-v --markers m.csv --sample-rate 2.4M --pps-time yesterday -o x.dat"
)

for entry in "${inputs[@]}"; do
    IFS='|' read -r name how _ <<<"$entry"
    case $how in
    file\ *)
        path=${how#file }
        [ "${path#/}" = "$path" ] && path=$work/inputs/$path
        cp "$path" "$work/inputs/$name.raw" || die "cannot copy $path"
        ;;
    gen*)
        # shellcheck disable=SC2086  # the generator arguments are words
        "$iqgen" ${how#gen} >"$work/inputs/$name.raw" || die "iqgen ${how#gen} failed"
        ;;
    esac
done

# Runs a command with the folder of one build, old or new, first in PATH, so
# that "iqconv" is that build and argv[0] is the same for both.
with_build() {
    local build=$1
    shift
    PATH="$work/$build-bin:$PATH" "$@"
}

# Runs one build for the case folder given: old|new, the folder, the input
# file name, the source, the worker count, then the converter arguments.
run_build() {
    local build=$1 dir=$2 input=$3 source=$4 nworkers=$5
    shift 5
    local run=$dir/$build
    mkdir -p "$run/run"
    ln -s "$work/inputs/$input" "$run/run/in.raw"
    if [ "$source" = extra ]; then
        mkdir "$run/run/sub"
        cp "$work/inputs/sample.raw" "$run/run/own.raw"
        ln -s "$work/inputs/noisy.raw" "$run/run/noisy.raw"
    fi
    local status=0
    (
        cd "$run/run" || exit 125
        export OMP_NUM_THREADS=$nworkers
        case $source in
        file) with_build "$build" timeout "$run_timeout" iqconv -i in.raw "$@" ;;
        stdin | extra) with_build "$build" timeout "$run_timeout" iqconv "$@" <in.raw ;;
        # The converter's own status: a writer that it stopped reading from
        # fails too, at a moment that depends on timing.
        pipe)
            # shellcheck disable=SC2002  # a pipe, not a file, is the point
            cat in.raw | with_build "$build" timeout "$run_timeout" iqconv "$@"
            exit "${PIPESTATUS[1]}"
            ;;
        chunked)
            timeout "$run_timeout" "${feeder[@]}" in.raw "$pause_us" |
                with_build "$build" timeout "$run_timeout" iqconv "$@"
            exit "${PIPESTATUS[1]}"
            ;;
        esac
    ) >"$run/stdout" 2>"$run/stderr" </dev/null || status=$?
    echo "$status" >"$run/status"
}

# Prints "byte B, line L" where two files first differ, as cmp reports it.
where_differ() {
    cmp "$1" "$2" 2>&1 | sed -e 's/^.* differ: //' -e 's/^cmp: //' -e "s|$3/||g"
}

# Prints line N of a file, shortened, for the mismatch report.
line_of() {
    sed -n "${2}{p;q}" "$1" | tr -d '\r' | cut -c1-80
}

# Runs one case: ID, a label, the input file name, the source, the worker
# count, then the converter arguments. Writes its mismatch lines, if any, to
# results/ID.
run_case() {
    local id=$1 label=$2 input=$3 source=$4 nworkers=$5
    shift 5
    local dir=$work/cases/$id
    mkdir -p "$dir"
    run_build old "$dir" "$input" "$source" "$nworkers" "$@"
    run_build new "$dir" "$input" "$source" "$nworkers" "$@"
    local out=$work/results/$id
    : >"$out"
    local name="case $label [W=$nworkers $source: $*]"
    local old_status new_status
    old_status=$(cat "$dir/old/status")
    new_status=$(cat "$dir/new/status")
    if [ "$old_status" != "$new_status" ]; then
        echo "$name: exit status old $old_status, new $new_status" >>"$out"
    fi
    local build status
    for build in old new; do
        status=$(cat "$dir/$build/status")
        case $status in
        124) echo "$name: $build timed out after ${run_timeout}s" >>"$out" ;;
        125 | 126 | 127) echo "$name: $build could not be run (status $status)" >>"$out" ;;
        esac
    done
    local file where n
    for file in stdout stderr; do
        if ! cmp -s "$dir/old/$file" "$dir/new/$file"; then
            where=$(where_differ "$dir/old/$file" "$dir/new/$file" "$dir")
            if [ "$file" = stderr ]; then
                n=$(sed -n 's/.*line \([0-9]*\).*/\1/p' <<<"$where")
                if [ -n "$n" ]; then
                    where="$where: old \"$(line_of "$dir/old/stderr" "$n")\", new \"$(line_of "$dir/new/stderr" "$n")\""
                fi
            fi
            echo "$name: $file differs, $where" >>"$out"
        fi
    done
    # Every file the runs left, the outputs and anything stray, by name.
    local old_files new_files
    old_files=$(find "$dir/old/run" -mindepth 1 -printf '%P\n' | sort)
    new_files=$(find "$dir/new/run" -mindepth 1 -printf '%P\n' | sort)
    if [ "$old_files" != "$new_files" ]; then
        local only_old only_new
        only_old=$(comm -23 <(echo "$old_files") <(echo "$new_files") | paste -sd ' ')
        only_new=$(comm -13 <(echo "$old_files") <(echo "$new_files") | paste -sd ' ')
        echo "$name: files differ, only old: ${only_old:-none}, only new: ${only_new:-none}" >>"$out"
    fi
    while IFS= read -r file; do
        if [ ! -f "$dir/old/run/$file" ] || [ ! -f "$dir/new/run/$file" ] || [ -L "$dir/old/run/$file" ]; then
            continue
        fi
        if ! cmp -s "$dir/old/run/$file" "$dir/new/run/$file"; then
            where=$(where_differ "$dir/old/run/$file" "$dir/new/run/$file" "$dir")
            echo "$name: $file differs, $where" >>"$out"
        fi
    done < <(comm -12 <(echo "$old_files") <(echo "$new_files"))
    rm -rf "$dir"
}

# The case list, one case per line: ID, label, input file, source, workers,
# then the converter arguments, separated by tabs.
case_list=$work/cases.tsv
: >"$case_list"
id=0
for entry in "${inputs[@]}"; do
    IFS='|' read -r name how options <<<"$entry"
    file=$name.raw
    for format in "${formats[@]}"; do
        case $format in
        dat) fmt_args="-o x.dat" ;;
        csv) fmt_args="-o x.csv" ;;
        stdout) fmt_args="" ;;
        sigmf) fmt_args="-o x.sigmf-data" ;;
        cf32) fmt_args="-o x.cf32" ;;
        wav) fmt_args="-o x.wav --sample-rate 2.4M" ;;
        esac
        for level in "${levels[@]}"; do
            for w in "${workers[@]}"; do
                for source in "${sources[@]}"; do
                    id=$((id + 1))
                    printf '%05d\t%s\t%s\t%s\t%s\t%s\n' "$id" "$name.$format.v$level" "$file" \
                        "$source" "$w" "$options --verbose $level $fmt_args" >>"$case_list"
                done
            done
        done
    done
done
# The picture's runs only where both builds draw it: a build without the
# picture refuses --preview before anything is opened, so it would show as
# a mismatch in every such run rather than a fault.
draws_picture() {
    local said
    said=$(OMP_NUM_THREADS=1 with_build "$1" iqconv -i /dev/null -o /dev/null --preview /dev/null 2>&1)
    [[ $said != *"not available"* ]]
}
if draws_picture old && draws_picture new; then
    features+=("${preview_features[@]}")
    preview_note="with the picture"
else
    preview_note="without the picture's ${#preview_features[@]} features (a build lacks it)"
fi
for entry in "${inputs[@]}"; do
    IFS='|' read -r name how options <<<"$entry"
    for feature in "${features[@]}"; do
        IFS='|' read -r fname fargs <<<"$feature"
        for w in "${workers[@]}"; do
            for source in "${feature_sources[@]}"; do
                id=$((id + 1))
                printf '%05d\t%s\t%s\t%s\t%s\t%s\n' "$id" "$name.$fname" "$name.raw" "$source" "$w" \
                    "$options --verbose 1 $fargs" >>"$case_list"
            done
        done
    done
done
for entry in "${extras[@]}"; do
    IFS='|' read -r name args <<<"$entry"
    for w in "${workers[@]}"; do
        id=$((id + 1))
        printf '%05d\t%s\t%s\t%s\t%s\t%s\n' "$id" "extra.$name" sample.raw extra "$w" "$args" >>"$case_list"
    done
done
total=$id

echo "old: $old_src ($(with_build old iqconv --version 2>&1 | head -1))"
echo "new: $new_src ($(with_build new iqconv --version 2>&1 | head -1))"
echo "matrix: ${#inputs[@]} inputs x ${#formats[@]} formats x ${#levels[@]} levels x" \
    "${#workers[@]} worker counts x ${#sources[@]} sources + ${#inputs[@]} inputs x" \
    "${#features[@]} features ($preview_note) x ${#workers[@]} worker counts x" \
    "${#feature_sources[@]} sources + ${#extras[@]} extra runs x ${#workers[@]} worker counts" \
    "= $total cases, $jobs_max at a time, feeder ${feeder[0]##*/}, work folder $work"

# A harness that runs nothing would find no difference: the old build must
# convert the sample into one output page per input page.
sample_bytes=$(stat -c %s "$work/inputs/sample.raw")
if ! OMP_NUM_THREADS=2 with_build old timeout "$run_timeout" iqconv \
    -i "$work/inputs/sample.raw" >"$work/check.out" 2>"$work/check.err" ||
    [ "$(stat -c %s "$work/check.out")" -ne $((sample_bytes / 4096 * 4096)) ] ||
    [ "$sample_bytes" -lt 4096 ]; then
    die "the old build does not convert the sample: $(head -c 300 "$work/check.err")"
fi

started=$SECONDS
running=0
while IFS=$'\t' read -r case_id label input_file source w args; do
    read -ra argv <<<"$args"
    run_case "$case_id" "$label" "$input_file" "$source" "$w" "${argv[@]}" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs_max" ]; then
        wait -n
        running=$((running - 1))
    fi
done <"$case_list"
wait

mismatches=0
failed_cases=0
for result in "$work"/results/*; do
    if [ -s "$result" ]; then
        cat "$result"
        mismatches=$((mismatches + $(wc -l <"$result")))
        failed_cases=$((failed_cases + 1))
    fi
done
done_cases=$(find "$work/results" -type f | wc -l)
if [ "$done_cases" -ne "$total" ]; then
    echo "only $done_cases of $total cases finished" >&2
    mismatches=$((mismatches + total - done_cases))
fi
[ "$failed_cases" -gt 0 ] && echo "$failed_cases cases differ"
echo "$total cases, $mismatches mismatches ($((SECONDS - started)) s)"
[ "$mismatches" -eq 0 ]
