# The example flowgraph as a GRC user gets it: compiled by grcc with the
# block's YAML from the source tree, then run by Debian's python3 on a short
# capture from iqgen, whose pulses give the truth. GRC must take the YAML
# without a warning and the flowgraph as valid; the program it writes must
# read the capture to its end and print one rx_time tag for each pulse, on
# the pair of the pulse's first marked sample, with the second that counts
# on from the given PPS time and the pair's offset from the pulse, and one
# on sample 0, the first sample's time. That the
# parameters of the GRC block reach the block is what this checks: the
# decoding itself is tested elsewhere. Everything is written in the build
# tree, GRC's block cache too; skipped where grcc is not installed.
#
# Included from tests/CMakeLists.txt where gnuradio_iqconv_python is built
# and SYSTEM_PYTHON3 is Debian's python3.

find_program(GRCC grcc)
if(NOT GRCC)
  add_test(NAME gnuradio_grc_example
    COMMAND sh -c "echo 'skipped: no grcc (apt-get install gnuradio)'; exit 77")
else()
  set(grc_script ${CMAKE_CURRENT_BINARY_DIR}/gnuradio_grc_example.sh)
  file(WRITE ${grc_script} [==[
# Arguments: grcc, python3, iqgen, the .grc file, the block YAML's folder,
# the build tree's Python folder and the work folder, emptied first.
grcc=$1 python=$2 iqgen=$3 flowgraph=$4 blocks=$5 pythonpath=$6 dir=$7
# The capture: pulses a second apart at 1000 pairs a second, each starting
# inside a pair, so that the tagged pair comes before the pulse itself.
rate=1000
pps_time=2026-12-22T04:39:47Z
pps_second=1797914387

if [ ! -x "$grcc" ]; then
  echo "skipped: $grcc is gone (apt-get install gnuradio)"
  exit 77
fi
rm -rf "$dir" && mkdir -p "$dir/home" || exit 1

# grcc only warns about a key it does not know in a block's YAML, and goes
# on without it.
HOME="$dir/home" GRC_BLOCKS_PATH="$blocks" "$grcc" -o "$dir" "$flowgraph" > "$dir/grcc.log" 2>&1
status=$?
if [ $status -ne 0 ]; then
  cat "$dir/grcc.log"
  echo "grcc exited $status"
  exit 1
fi
if grep -q 'iqconv_source[.]block[.]yml' "$dir/grcc.log"; then
  cat "$dir/grcc.log"
  echo "grcc warned about the block's YAML"
  exit 1
fi
program="$dir/iqconv_source_example.py"
if [ ! -f "$program" ]; then
  cat "$dir/grcc.log"
  echo "grcc wrote no $program"
  exit 1
fi

"$iqgen" --bytes 65536 --pulse-period $rate --pulse-first 500.3 --truth "$dir/truth.txt" \
  > "$dir/capture.raw" || exit 1
PYTHONPATH="$pythonpath" "$python" "$program" --capture "$dir/capture.raw" --samp-rate $rate \
  --pps-time $pps_time > "$dir/run.log" 2>&1
status=$?
if [ $status -ne 0 ]; then
  cat "$dir/run.log"
  echo "the flowgraph exited $status"
  exit 1
fi

# Tag Debug prints "Offset: N  Source: S  Key: rx_time  Value: {SECONDS FRACTION}".
# A pulse at pair position x first marks sample s, pair s/2; that pair's time
# is the pulse's second plus (s/2 - x)/rate, known to within the half sample
# that s rounds the pulse to, and to the six digits Tag Debug prints; pair
# 0's is pulse 0's second less x/rate. The truth file's heading is a
# comment line.
awk -v rate=$rate -v base=$pps_second '
  FNR == NR && /^#/ { next }
  FNR == NR && $1 == 0 { want[0] = -$2 / rate }
  FNR == NR { pair = int($3 / 2); want[pair] = $1 + (pair - $2) / rate; pulses++; next }
  /Key: rx_time/ {
    offset = $0; sub(/.*Offset: */, "", offset); sub(/ .*/, "", offset)
    value = $0; sub(/.*Value: *\{/, "", value); sub(/\}.*/, "", value); split(value, part, " ")
    if (!(offset in want)) { print "an rx_time tag on pair " offset ", where no pulse starts or one was tagged already"; bad = 1; next }
    error = (part[1] - base) + part[2] - want[offset]
    if (error < 0) error = -error
    if (error > 0.3 / rate) { print "rx_time {" value "} on pair " offset " is " error " s off"; bad = 1 }
    delete want[offset]
  }
  END {
    for (pair in want) { print "no rx_time tag on pair " pair; bad = 1 }
    if (pulses < 10) { print "iqgen wrote " pulses " pulses, too few for the check"; bad = 1 }
    if (bad) exit 1
  }' "$dir/truth.txt" "$dir/run.log" || { cat "$dir/run.log"; exit 1; }
]==])
  add_test(NAME gnuradio_grc_example
    COMMAND sh ${grc_script} ${GRCC} ${SYSTEM_PYTHON3} $<TARGET_FILE:iqgen>
      ${PROJECT_SOURCE_DIR}/examples/iqconv_source.grc ${PROJECT_SOURCE_DIR}/src/gnuradio/grc
      ${PROJECT_BINARY_DIR}/python ${CMAKE_CURRENT_BINARY_DIR}/gnuradio_grc_example)
endif()
set_tests_properties(gnuradio_grc_example PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
  ENVIRONMENT "GR_DONT_LOAD_PREFS=1;PYTHONDONTWRITEBYTECODE=1")
