# What the paired benchmarks share: one measured run and a median. Sourced
# by a script that has set work, a scratch folder of its own.

# Runs a command, leaving its wall and CPU seconds in last_wall and last_cpu.
measure() {
    local start end user sys
    start=$EPOCHREALTIME
    /usr/bin/time -f '%U %S' -o "$work/usage" "$@" >/dev/null 2>"$work/stderr" || {
        echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
    end=$EPOCHREALTIME
    read -r user sys <"$work/usage"
    last_wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }')
    last_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.6f", u + s }')
}

# Prints the median of the numbers given.
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
