"""A run cut into recordings by --segment, checked against what iqgen says
it wrote: the cuts fall at the page boundary before the pulse of every UTC
second that is a multiple of the duration, or on the nominal grid where no
pulse is numbered; the recordings joined are one run's data; each one's
metadata is SigMF, its table counts the seconds across the run, the
collection's hashes are the metadata's; names follow their patterns; a
refused run touches nothing; a killed run leaves its closed recordings
whole and the open one's data on disk."""

import glob
import hashlib
import json
import os
import resource
import signal
import subprocess
import time

import pytest

jsonschema = pytest.importorskip("jsonschema")

IQGEN = os.environ.get("IQGEN", "")
IQCONV = os.environ.get("IQCONV", "")
if not IQGEN or not IQCONV:
    pytest.skip("IQGEN and IQCONV name the programs under test", allow_module_level=True)

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data", "sigmf",
                      "sigmf-schema-1.2.5.json")
ENV = dict(os.environ, OMP_NUM_THREADS="3")
PAGE = 4096
PAIRS = 1024  # a page's pairs
RATE = 24000
PAGES = 3000
PPS = "2026-12-22T04:39:47Z"  # the second of pulse 0
PPS_SECONDS = 1797914387      # the same, since 1970


def generate(path, *options, pps=True):
    """Writes a capture of PAGES pages, with a pulse a second (pulse k at pair
    12000 + 24000 k) unless pps is false, and returns iqgen's list of the
    pulses' pairs."""
    truth = str(path) + ".truth"
    pulse = ["--pulse-period", str(RATE), "--rate", str(RATE), "--truth", truth] if pps else ["--otm-every", "0"]
    with open(path, "wb") as out:
        subprocess.run([IQGEN, "--bytes", str(PAGES * PAGE), *pulse, *map(str, options)], stdout=out, check=True)
    if not pps:
        return {}
    pulses = {}
    with open(truth, encoding="ascii") as f:
        for line in f:
            if not line.startswith("#"):
                k, _, sample = line.split()
                pulses[int(k)] = int(sample) // 2
    return pulses


def run(folder, *args, check=True, **kw):
    """Runs the converter in folder."""
    done = subprocess.run([IQCONV, *map(str, args)], cwd=folder, capture_output=True, text=True, env=ENV, **kw)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def sizes(folder, pattern):
    """The files matching pattern in folder, in order, and their sizes."""
    return [(os.path.basename(p), os.path.getsize(p)) for p in sorted(glob.glob(os.path.join(folder, pattern)))]


def joined(folder, pattern):
    """The bytes of the files matching pattern, joined in order."""
    data = b""
    for name, _ in sizes(folder, pattern):
        with open(os.path.join(folder, name), "rb") as f:
            data += f.read()
    return data


@pytest.fixture(scope="module")
def validator():
    with open(SCHEMA, encoding="utf-8") as f:
        schema = json.load(f)
    return jsonschema.Draft202012Validator(schema)


def utc_seconds(text):
    """The seconds since 1970 of an RFC 3339 UTC time with a fraction."""
    import calendar
    whole, _, fraction = text.rstrip("Z").partition(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + float("0." + (fraction or "0"))


def aligned_cuts(pulses, duration, lost_from=None):
    """The first pages of the recordings: at the page of every numbered pulse
    whose second is a multiple of duration, then, once the pulses stop, on
    the grid of duration seconds from the last such pulse."""
    firsts = [0]
    anchor = None
    for k in sorted(pulses):
        if lost_from is not None and k >= lost_from:
            break
        if (PPS_SECONDS + k) % duration == 0:
            firsts.append(pulses[k] // PAIRS)
            anchor = pulses[k] - 0.25
    if lost_from is not None:
        at = anchor + duration * RATE
        while int(at) // PAIRS < PAGES:
            firsts.append(int(at) // PAIRS)
            at += duration * RATE
    return firsts


def test_cuts_on_the_second_with_a_placed_pps(tmp_path, validator):
    pulses = generate(tmp_path / "cap.raw")
    run(tmp_path, "-v", "-i", "cap.raw", "-o", "rec-%n.sigmf-data", "--sample-rate", RATE, "--segment", "20",
        "--markers", "m-%n.csv", "--pps-time", PPS)
    run(tmp_path, "-i", "cap.raw", "-o", "one.sigmf-data", "--sample-rate", RATE)
    recordings = sizes(tmp_path, "rec-*.sigmf-data")
    firsts = aligned_cuts(pulses, 20)
    expected = [b - a for a, b in zip(firsts, firsts[1:] + [PAGES])]
    assert [size // PAGE for _, size in recordings] == expected
    assert [name for name, _ in recordings] == ["rec-%04d.sigmf-data" % k for k in range(len(expected))]
    with open(tmp_path / "one.sigmf-data", "rb") as f:
        assert joined(tmp_path, "rec-*.sigmf-data") == f.read()
    assert not glob.glob(str(tmp_path / "*.incomplete"))

    with open(tmp_path / "rec.sigmf-collection", encoding="utf-8") as f:
        collection = json.load(f)["collection"]
    assert collection["core:version"] == "1.2.0"
    streams = collection["core:streams"]
    assert [s["name"] for s in streams] == ["rec-%04d" % k for k in range(len(expected))]
    for k, (stream, first) in enumerate(zip(streams, firsts)):
        with open(tmp_path / ("rec-%04d.sigmf-meta" % k), "rb") as f:
            text = f.read()
        assert stream["hash"] == hashlib.sha512(text).hexdigest()
        meta = json.loads(text)
        validator.validate(meta)
        assert meta["captures"][0]["core:sample_start"] == 0
        # Its own annotations: the pulses inside it, from its own sample 0.
        inside = [pulses[j] - first * PAIRS for j in pulses
                  if first * PAIRS <= pulses[j] < (firsts + [PAGES])[k + 1] * PAIRS]
        assert [a["core:sample_start"] for a in meta["annotations"] if a.get("core:label") == "OTM"] == inside
        # The table numbers the seconds across the run.
        with open(tmp_path / ("m-%04d.csv" % k), encoding="ascii") as f:
            rows = [line.split(",") for line in f.read().splitlines()[1:]]
        seconds = [int(r[5]) for r in rows]
        assert seconds == [j for j in sorted(pulses) if first * PAIRS <= pulses[j] < (firsts + [PAGES])[k + 1] * PAIRS]
        assert [int(r[1]) for r in rows] == inside
        # Every recording after the first starts on its second, at most a page before it.
        if k > 0:
            assert (PPS_SECONDS + seconds[0]) % 20 == 0
            assert inside[0] < PAIRS
        # Its first sample's time from the pulses' pairs, within the half pair the line is read in.
        start = meta["captures"][0]["core:datetime"]
        expected_start = PPS_SECONDS + (first * PAIRS - pulses[0]) / RATE
        assert abs(utc_seconds(start) - expected_start) <= 0.5 / RATE, start


@pytest.mark.parametrize("case", ["none", "lost"])
def test_cuts_on_the_nominal_grid_without_a_numbered_pps(tmp_path, case):
    timed = ["--pps-time", PPS]
    if case == "none":
        generate(tmp_path / "cap.raw", pps=False)
        timed = []
        firsts = [0]
        at = 20.0 * RATE
        while int(at) // PAIRS < PAGES:
            firsts.append(int(at) // PAIRS)
            at += 20 * RATE
    else:
        pulses = generate(tmp_path / "cap.raw", "--stuck", "60:0.5")
        firsts = aligned_cuts(pulses, 20, lost_from=61)
    run(tmp_path, "-i", "cap.raw", "-o", "c-%n.csv", "--sample-rate", RATE, "--segment", "20", *timed)
    run(tmp_path, "-i", "cap.raw", "-o", "one.csv")
    recordings = sizes(tmp_path, "c-*.csv")
    expected = [b - a for a, b in zip(firsts, firsts[1:] + [PAGES])]
    assert [size // (4 * PAGE) for _, size in recordings] == expected
    with open(tmp_path / "one.csv", "rb") as f:
        assert joined(tmp_path, "c-*.csv") == f.read()


def test_a_last_recording_with_one_pulse_is_timed_by_it(tmp_path):
    pulses = generate(tmp_path / "cap.raw")
    firsts = aligned_cuts(pulses, 20)
    # The stream ends 5 pages after the last cut: one pulse, and no fit.
    with open(tmp_path / "cap.raw", "r+b") as f:
        f.truncate((firsts[-1] + 5) * PAGE)
    run(tmp_path, "-i", "cap.raw", "-o", "r-%Y%m%d-%H%M%S.sigmf-data", "--sample-rate", RATE, "--segment", "20",
        "--pps-time", PPS)
    last = sorted(glob.glob(str(tmp_path / "r-*.sigmf-meta")))[-1]
    assert os.path.basename(last) == "r-20261222-044140.sigmf-meta"
    with open(last, encoding="utf-8") as f:
        start = json.load(f)["captures"][0]["core:datetime"]
    assert abs(utc_seconds(start) - (PPS_SECONDS + (firsts[-1] * PAIRS - pulses[0]) / RATE)) <= 0.5 / RATE, start


def test_names_from_the_time_and_wav_headers_of_their_own(tmp_path):
    import wave
    generate(tmp_path / "cap.raw")
    run(tmp_path, "-i", "cap.raw", "-o", "w-%Y%m%d-%H%M%S.wav", "--sample-rate", RATE, "--segment", "1m",
        "--pps-time", PPS)
    run(tmp_path, "-i", "cap.raw", "-o", "one.wav", "--sample-rate", RATE)
    # The first sample is half a second before pulse 0; the later ones lie on their minute.
    names = [name for name, _ in sizes(tmp_path, "w-*.wav")]
    assert names == ["w-20261222-043947.wav", "w-20261222-044000.wav", "w-20261222-044100.wav"]
    frames = b""
    for name in names:
        with wave.open(str(tmp_path / name)) as w:
            assert w.getframerate() == RATE
            frames += w.readframes(w.getnframes())
    with wave.open(str(tmp_path / "one.wav")) as w:
        assert frames == w.readframes(w.getnframes())


@pytest.mark.parametrize("args, message", [
    (["-o", "r-%n.sigmf-data", "--segment", "10"], "--segment needs --sample-rate\n"),
    (["--sample-rate", "1k", "--segment", "10"],
     "--segment needs an output file: standard output cannot be cut into recordings\n"),
    (["-o", "r.csv", "--sample-rate", "1k", "--segment", "10"],
     "--segment: r.csv would name two recordings alike: a name needs %n, or all of %Y %m %d %H %M %S\n"),
    (["-o", "r-%H%M%S.csv", "--sample-rate", "1k", "--segment", "10"],
     "--segment: r-%H%M%S.csv would name two recordings alike: a name needs %n, or all of %Y %m %d %H %M %S\n"),
    (["-o", "r-%n.csv", "--markers", "m.csv", "--sample-rate", "1k", "--segment", "10"],
     "--segment: m.csv would name two recordings alike: a name needs %n, or all of %Y %m %d %H %M %S\n"),
    (["-o", "/dev/null", "--sample-rate", "1k", "--segment", "10"],
     "--segment writes regular files: /dev/null is not one\n"),
    (["-o", "r-%n.csv", "--markers", "/dev/stdout", "--sample-rate", "1k", "--segment", "10"],
     "--segment writes regular files: /dev/stdout is not one\n"),
    (["-o", "r-%q.csv", "--sample-rate", "1k", "--segment", "10"],
     "invalid name pattern: r-%q.csv (a % goes before n, Y, m, d, H, M, S or another %)\n"),
    (["-o", "d%n/r.csv", "--sample-rate", "1k", "--segment", "10"],
     "invalid name pattern: d%n/r.csv (the fields go in the file's name, not in its folder)\n"),
    (["-o", "r-%n.csv", "--sample-rate", "1k", "--segment", "0"],
     "invalid segment duration: 0 (expected whole seconds, or a whole number with s, m or h, "
     "such as 600, 10m or 1h, up to 10000h)\n"),
    (["-o", "r-%n.csv", "--sample-rate", "1k", "--segment", "1.5m"],
     "invalid segment duration: 1.5m (expected whole seconds, or a whole number with s, m or h, "
     "such as 600, 10m or 1h, up to 10000h)\n"),
])
def test_refusals_touch_nothing(tmp_path, args, message):
    generate(tmp_path / "cap.raw")
    done = run(tmp_path, "-i", "cap.raw", *args, check=False)
    assert (done.returncode, done.stderr) == (1, message)
    assert sorted(os.listdir(tmp_path)) == ["cap.raw", "cap.raw.truth"]


def has_picture():
    """Tells whether the converter under test draws pictures."""
    done = subprocess.run([IQCONV, "-i", "/dev/null", "-o", "/dev/null", "--preview", "/dev/null"],
                          capture_output=True, text=True, env=ENV)
    return "--preview is not available" not in done.stderr


def start_recorder(folder, *args):
    """Starts the converter on a pipe in folder, the capture still to be written."""
    return subprocess.Popen([IQCONV, "-i", "-", *map(str, args)], cwd=folder, stdin=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=ENV)


def wait_for(predicate, seconds=60):
    """Waits until predicate holds, or fails after seconds."""
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGKILL])
def test_a_stopped_recorder(tmp_path, validator, ending):
    pulses = generate(tmp_path / "cap.raw")
    with open(tmp_path / "cap.raw", "rb") as f:
        capture = f.read()
    recorder = start_recorder(tmp_path, "-o", "rec-%n.sigmf-data", "--sample-rate", RATE, "--segment", "20",
                              "--pps-time", PPS)
    # Two recordings' worth and a bit: the first is closed, the second open.
    part = (aligned_cuts(pulses, 20)[2] + 5) * PAGE + 100
    recorder.stdin.write(capture[:part])
    recorder.stdin.flush()
    # The data is renamed last, once its recording is whole.
    aside = tmp_path / "rec-0002.sigmf-data.incomplete"
    wait_for(lambda: os.path.exists(tmp_path / "rec-0001.sigmf-data") and os.path.exists(aside)
             and os.path.getsize(aside) >= 5 * PAGE)
    recorder.send_signal(ending)
    status = recorder.wait(60)
    recorder.stdin.close()
    err = recorder.stderr.read().decode()
    firsts = aligned_cuts(pulses, 20)
    for k in range(2):
        with open(tmp_path / ("rec-%04d.sigmf-meta" % k), encoding="utf-8") as f:
            validator.validate(json.load(f))
        assert os.path.getsize(tmp_path / ("rec-%04d.sigmf-data" % k)) == (firsts[k + 1] - firsts[k]) * PAGE
    if ending == signal.SIGKILL:
        assert status == -signal.SIGKILL
        # Every whole page read is on disk in the open recording's data.
        assert os.path.getsize(tmp_path / "rec-0002.sigmf-data.incomplete") == 5 * PAGE
        assert not os.path.exists(tmp_path / "rec-0002.sigmf-data")
    else:
        assert status == 0, err
        assert "stopped by SIGTERM" in err
        assert os.path.getsize(tmp_path / "rec-0002.sigmf-data") == 5 * PAGE
        with open(tmp_path / "rec-0002.sigmf-meta", encoding="utf-8") as f:
            validator.validate(json.load(f))
        assert not glob.glob(str(tmp_path / "*.incomplete"))


def test_a_full_disk_keeps_the_closed_recordings_whole(tmp_path, validator):
    pulses = generate(tmp_path / "cap.raw")
    firsts = aligned_cuts(pulses, 60)
    first_bytes = (firsts[1] - firsts[0]) * PAGE
    # The first recording, of 13 s, fits under the limit with the pages
    # written past its cut before the cut was decided; the second, of 60 s, does not.
    limit = first_bytes + (3 << 20)

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    done = subprocess.run([IQCONV, "-i", "cap.raw", "-o", "rec-%n.sigmf-data", "--sample-rate", str(RATE),
                           "--segment", "60", "--pps-time", PPS], cwd=tmp_path, capture_output=True, text=True, env=ENV,
                          preexec_fn=limited)
    assert done.returncode == 1
    assert "File too large" in done.stderr
    assert os.path.getsize(tmp_path / "rec-0000.sigmf-data") == first_bytes
    with open(tmp_path / "rec-0000.sigmf-meta", encoding="utf-8") as f:
        validator.validate(json.load(f))
    assert not os.path.exists(tmp_path / "rec-0001.sigmf-data")


def test_the_same_recordings_at_every_worker_count_and_chunking(tmp_path):
    # A lost PPS: a marker run that stays open across cuts, and nominal cuts
    # decided late, whose timing depends on how the stream came.
    generate(tmp_path / "cap.raw", "--stuck", "60:0.5")
    with open(tmp_path / "cap.raw", "rb") as f:
        capture = f.read()
    args = ["-o", "r-%n.sigmf-data", "--sample-rate", str(RATE), "--segment", "20", "--markers", "m-%n.csv",
            "--pps-time", PPS]
    results = []
    for workers, piped in [(1, False), (15, False), (4, True)]:
        folder = tmp_path / ("w%d%s" % (workers, "p" if piped else ""))
        folder.mkdir()
        env = dict(ENV, OMP_NUM_THREADS=str(workers))
        if piped:
            recorder = subprocess.Popen([IQCONV, "-i", "-", *args], cwd=folder, stdin=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
            at, turn = 0, 0
            # Pieces that end inside pages, small and large in turn.
            while at < len(capture):
                piece = 7777 if turn % 2 else 100001
                recorder.stdin.write(capture[at:at + piece])
                recorder.stdin.flush()
                at += piece
                turn += 1
            recorder.stdin.close()
            assert recorder.wait(60) == 0
        else:
            subprocess.run([IQCONV, "-i", str(tmp_path / "cap.raw"), *args], cwd=folder, env=env, check=True,
                           capture_output=True)
        files = {}
        for name in sorted(os.listdir(folder)):
            with open(folder / name, "rb") as f:
                files[name] = f.read()
        results.append(files)
    assert results[0] == results[1] == results[2]


@pytest.mark.parametrize("output, extra", [("r-%n.sigmf-data", []), ("r-%n.csv", []), ("r-%n.cf32", []),
                                           ("r-%n.wav", ["--full-scale"])])
def test_each_recording_has_the_picture_of_its_own_pages(tmp_path, output, extra):
    if not has_picture():
        pytest.skip("a build without the picture")
    generate(tmp_path / "cap.raw", "--sweep")
    run(tmp_path, "-i", "cap.raw", "-o", output, "--sample-rate", RATE, "--segment", "20", "--preview", "p-%n.png",
        *extra)
    with open(tmp_path / "cap.raw", "rb") as f:
        capture = f.read()
    # The same pages converted on their own draw the same picture.
    pictures = sorted(glob.glob(str(tmp_path / "p-*.png")))
    record = {"sigmf-data": PAGE, "csv": 4 * PAGE, "cf32": 2 * PAGE, "wav": PAGE}[output.split(".")[-1]]
    header = 80 if output.endswith(".wav") else 0
    firsts = [0]
    for _, size in sizes(tmp_path, output.replace("%n", "*")):
        firsts.append(firsts[-1] + (size - header) // record)
    assert firsts[-1] == PAGES and len(pictures) == len(firsts) - 1
    for k, picture in enumerate(pictures):
        piece = tmp_path / ("piece-%d.raw" % k)
        with open(piece, "wb") as f:
            f.write(capture[firsts[k] * PAGE:firsts[k + 1] * PAGE])
        run(tmp_path, "-i", piece.name, "-o", "/dev/null", "--sample-rate", RATE, "--preview", "q.png")
        with open(picture, "rb") as a, open(tmp_path / "q.png", "rb") as b:
            assert a.read() == b.read(), picture
