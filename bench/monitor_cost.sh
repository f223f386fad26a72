#!/usr/bin/env bash
# Times what --monitor adds to a recording: each round converts the same
# capture with a PPS a second at 2.4 MHz, fed through a FIFO as a recorder's
# stream is, without a monitor (B), with one and no client (A0), and with
# one and 8 clients reading /events as `curl -sN` does (A8); then the same
# capture as a file, without a monitor and with one and no client. A row's
# ratio is the median of the per-round ratios A_i / B_i, wall and
# CPU-seconds (user+sys of the converter).
#
#   bench/monitor_cost.sh [-n RUNS] [-s MIB] [BUILD_DIR]   (default ./build)
#
# A fed run's wall time is from the first byte written to the FIFO to the
# converter's end; the clients connect before that, to the socket that the
# converter listens on before it opens its input. Works in /dev/shm when it
# exists (else /tmp) and removes its files when it ends.
set -euo pipefail
export LC_ALL=C

runs=9
capture_mib=512
clients=8
while [ $# -gt 0 ]; do
    case $1 in
    -n) runs=$2; shift 2 ;;
    -s) capture_mib=$2; shift 2 ;;
    -h | --help) sed -n '12s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) break ;;
    esac
done
build=${1:-build}
iqconv=$(realpath "$build/iqconv")
iqgen=$(realpath "$build/iqgen")
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/iqconv-monitor.XXXXXX")
client_pids=()
trap 'kill "${client_pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

"$iqgen" --bytes $((capture_mib * 1048576)) --pulse-period 2400000 --rate 2400000 >"$work/pps.raw"
common=(-o "$work/out.cs16" --sample-rate 2.4M)

# shellcheck source=paired_runs.sh
. "$(dirname "$0")/paired_runs.sh"

# Runs the converter on the FIFO with the options given and clients readers
# of its monitor (when it has one), leaving its wall and CPU seconds in
# last_wall and last_cpu.
measure_fed() {
    local readers=$1 start end user sys port=
    shift
    rm -f "$work/in" "$work/stderr"
    mkfifo "$work/in"
    /usr/bin/time -f '%U %S' -o "$work/usage" "$iqconv" -i "$work/in" "${common[@]}" "$@" 2>"$work/stderr" &
    local converter=$!
    if [ "$readers" -gt 0 ]; then
        for _ in $(seq 500); do
            port=$(sed -n 's|^iqconv: monitor at http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/stderr")
            [ -n "$port" ] && break
            sleep 0.01
        done
        [ -n "$port" ] || { echo "no monitor address" >&2; cat "$work/stderr" >&2; exit 1; }
        client_pids=()
        for _ in $(seq "$readers"); do
            curl -sN "http://127.0.0.1:$port/events" >/dev/null &
            client_pids+=($!)
        done
        # Their connections wait in the socket's backlog until the server starts.
        for _ in $(seq 500); do
            [ "$(ss -Htn state established "( dport = :$port )" | wc -l)" -ge "$readers" ] && break
            sleep 0.01
        done
    fi
    start=$EPOCHREALTIME
    cat "$work/pps.raw" >"$work/in"
    wait "$converter" || { echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
    end=$EPOCHREALTIME
    # The clients end as the server stops.
    [ "${#client_pids[@]}" -gt 0 ] && wait "${client_pids[@]}" 2>/dev/null || true
    client_pids=()
    read -r user sys <"$work/usage"
    last_wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }')
    last_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.6f", u + s }')
}

# Prints the ratio a / b of two times.
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'
}

rows=("A0" "A8" "F")
declare -A wall_ratios cpu_ratios a_walls b_walls
for ((i = 0; i <= runs; i++)); do
    measure_fed 0
    b_wall=$last_wall b_cpu=$last_cpu
    measure_fed 0 --monitor 127.0.0.1:0
    a0_wall=$last_wall a0_cpu=$last_cpu
    measure_fed "$clients" --monitor 127.0.0.1:0
    a8_wall=$last_wall a8_cpu=$last_cpu
    measure "$iqconv" -i "$work/pps.raw" "${common[@]}"
    fb_wall=$last_wall fb_cpu=$last_cpu
    measure "$iqconv" -i "$work/pps.raw" "${common[@]}" --monitor 127.0.0.1:0
    fa_wall=$last_wall fa_cpu=$last_cpu
    # The first round warms the caches and is not counted.
    [ "$i" -eq 0 ] && continue
    wall_ratios[A0]+="$(ratio "$a0_wall" "$b_wall") " cpu_ratios[A0]+="$(ratio "$a0_cpu" "$b_cpu") "
    wall_ratios[A8]+="$(ratio "$a8_wall" "$b_wall") " cpu_ratios[A8]+="$(ratio "$a8_cpu" "$b_cpu") "
    wall_ratios[F]+="$(ratio "$fa_wall" "$fb_wall") " cpu_ratios[F]+="$(ratio "$fa_cpu" "$fb_cpu") "
    a_walls[A0]+="$a0_wall " a_walls[A8]+="$a8_wall " a_walls[F]+="$fa_wall "
    b_walls[A0]+="$b_wall " b_walls[A8]+="$b_wall " b_walls[F]+="$fb_wall "
done
printf '%-44s %9s %9s %9s %9s\n' "$capture_mib MiB, $runs runs, in $base" "A wall" "B wall" "A/B wall" "A/B cpu"
declare -A names=([A0]="FIFO: --monitor, no client (A) vs none (B)" [A8]="FIFO: --monitor, $clients clients (A) vs none (B)"
    [F]="file: --monitor, no client (A) vs none (B)")
for row in "${rows[@]}"; do
    # shellcheck disable=SC2086
    printf '%-44s %9.3f %9.3f %9.3f %9.3f\n' "${names[$row]}" "$(median ${a_walls[$row]})" \
        "$(median ${b_walls[$row]})" "$(median ${wall_ratios[$row]})" "$(median ${cpu_ratios[$row]})"
done
