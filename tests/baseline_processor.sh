#!/bin/sh
# baseline_processor.sh QEMU CPU IQCONV IQGEN FOLDER
#
# Runs the converter on an emulated x86-64 processor without AVX (qemu's CPU
# model CPU, such as Westmere), where the loops built twice take their
# baseline build, the frame's powers the plain loop and FFTW its SSE2 codes
# and estimated plan, and expects every output, and standard error at -v,
# byte for byte as the converter makes them on this processor. The picture's
# transform may round otherwise there, so its picture is only checked to be
# written. FOLDER is made for the files and removed when all is well.
set -eu
qemu=$1 cpu=$2 iqconv=$3 iqgen=$4 dir=$5
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

# 300 pages: several blocks, markers, invalid words and a tone across the band.
"$iqgen" --bytes 1228800 --invalid 40 --sweep > in.raw

# Fails unless here.NAME and there.NAME are the same but for those names.
same_but_names() {
    sed "s/here[.]/FILE./g" "here.$1" > here.named
    sed "s/there[.]/FILE./g" "there.$1" > there.named
    cmp here.named there.named
}

# Converts in.raw here into here.OUT and under the emulator into there.OUT,
# with the options given, and fails unless the outputs are the same and so
# is standard error, but for the names.
compare() {
    out=$1
    shift
    OMP_NUM_THREADS=3 "$iqconv" -v -i in.raw -o "here.$out" "$@" 2> here.err
    OMP_NUM_THREADS=3 "$qemu" -cpu "$cpu" "$iqconv" -v -i in.raw -o "there.$out" "$@" 2> there.err
    cmp "here.$out" "there.$out"
    same_but_names err
    echo "$out $*: the same"
}

compare cs16
compare csv
compare cf32
compare wav --sample-rate 2.4M
compare full.cs16 --full-scale
compare sigmf-data --sample-rate 2.4M --frequency 100M
same_but_names sigmf-meta
echo "sigmf-meta: the same"

# A build without the picture refuses --preview alike here and there.
if OMP_NUM_THREADS=3 "$iqconv" -i in.raw -o /dev/null --preview here.png 2> here.err; then
    OMP_NUM_THREADS=3 "$qemu" -cpu "$cpu" "$iqconv" -i in.raw -o /dev/null --preview there.png 2> there.err ||
        { cat there.err; exit 1; }
    test "$(head -c 8 there.png | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a
    echo "the picture is written"
else
    grep -q "^--preview is not available" here.err || { cat here.err; exit 1; }
    echo "this build draws no picture"
fi

cd /
rm -rf "$dir"
