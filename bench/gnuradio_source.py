"""Runs one flowgraph to the end and exits, so that bench/gnuradio_source.sh
can time it as a whole process:

    GR_DONT_LOAD_PREFS=1 PYTHONPATH=build/python /usr/bin/python3 bench/gnuradio_source.py MODE FILE [--sample-rate HZ]

MODE source (A) is iqconv.source(FILE, "fc32") into a null sink; MODE
reference (B) is what a user has without the block: a file source of the
converter's binary output (interleaved int16 I/Q) through IShort To Complex
into a null sink. IShort To Complex's default scale leaves the samples
unscaled, not over 2,048 as the block gives them: the same work, other
numbers. Prints the items the sink took and the seconds the flowgraph ran,
without the interpreter's start and GNU Radio's loading, which the process's
time includes.
"""

import argparse
import sys
import time

from gnuradio import blocks, gr


def source_graph(top, path, sample_rate):
    """A: the block itself, complex float out."""
    from gnuradio import iqconv

    sink = blocks.null_sink(gr.sizeof_gr_complex)
    top.connect(iqconv.source(path, "fc32", sample_rate=sample_rate), sink)
    return sink


def reference_graph(top, path, sample_rate):
    """B: the converted int16 file, read and made complex by GNU Radio's own blocks."""
    del sample_rate
    sink = blocks.null_sink(gr.sizeof_gr_complex)
    top.connect(blocks.file_source(gr.sizeof_short, path, False), blocks.interleaved_short_to_complex(), sink)
    return sink


GRAPHS = {"source": source_graph, "reference": reference_graph}


def main():
    parser = argparse.ArgumentParser(description="Runs one flowgraph of the GNU Radio source benchmark.")
    parser.add_argument("mode", choices=sorted(GRAPHS), help="source (A): iqconv.source; reference (B): "
                        "file_source of the int16 output, interleaved_short_to_complex")
    parser.add_argument("file", help="the capture for source, its binary conversion for reference")
    parser.add_argument("--sample-rate", type=float, default=2.4e6, help="pairs a second (default 2.4e6)")
    args = parser.parse_args()

    top = gr.top_block()
    sink = GRAPHS[args.mode](top, args.file, args.sample_rate)
    start = time.perf_counter()
    top.run()
    seconds = time.perf_counter() - start
    # The count lets the caller see that both graphs went through the whole capture.
    print(sink.nitems_read(0), "%.6f" % seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
