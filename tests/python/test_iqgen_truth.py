"""iqgen's truth file as a test reads it: numpy.loadtxt with no options
gives three float columns, the pulses first and each extra edge, burst
edge and stuck line as pulse number -1, its samples counted in the words
written after lost pages."""

import subprocess

import numpy as np

from conftest import IQGEN


def write_truth(tmp_path, *options):
    """Runs iqgen with the options and returns the path of its truth file."""
    truth = tmp_path / "truth.txt"
    subprocess.run([IQGEN, *map(str, options), "--truth", str(truth)], stdout=subprocess.DEVNULL,
                   check=True)
    return truth


def test_loadtxt_reads_pulses_and_extras_as_numbers(tmp_path):
    # 12 pages, 24,576 words; pulses 1000 pairs apart from pair 500, at
    # samples 1000 + 2000 k. Page 2 (words 4096 to 6143) is lost, taking
    # pulse 2 at sample 5000; the later samples move down 2,048 words.
    truth = write_truth(tmp_path, "--pulse-period", 1000, "--bytes", 12 * 4096, "--lose-pages", 2,
                        "--extra", "0:0.25", "--burst", "3:0.5:2:10", "--stuck", "10:0.75")
    table = np.loadtxt(truth)
    assert table.dtype == np.float64 and table.shape == (14, 3), table
    # Pulse 11 at sample 23000 comes after the stuck line and is not listed.
    want = [[k, 500 + 1000 * k, 1000 + 2000 * k - (2048 if k > 2 else 0)]
            for k in (0, 1, 3, 4, 5, 6, 7, 8, 9, 10)]
    want += [[-1, 750, 1500], [-1, 4000, 8000 - 2048], [-1, 4010, 8020 - 2048],
             [-1, 11250, 22500 - 2048]]
    assert np.array_equal(table, np.array(want, dtype=float)), table


def test_a_one_line_list_stays_two_dimensional_with_ndmin(tmp_path):
    truth = write_truth(tmp_path, "--pulse-period", 1000, "--bytes", 4000, "--pulse-first", 10.25)
    assert np.loadtxt(truth, ndmin=2).tolist() == [[0, 10.25, 21]]
