"""Noise measured, not assumed away: at 10^-3 noise hits per pixel and
crossing, `telo analyse --hits` samples the accidental rate of the sensor
under test beside its predictions, and with `--correct-accidentals` (and
the fakes `telo reconstruct --fakes` finds in mixed bunch crossings)
corrects the efficiency back to the simulated truth; `telo reconstruct`
estimates its fake tracks against the truth of the hits' particles."""

import csv
import json
import math
import os
import re
import subprocess
import tempfile
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")

ALIGNED = "0,0,0,0,0,0,0,0"
NOISE = 1e-3
MATCH_RADIUS = 0.2  # mm, analyse's default
PITCH = 0.05  # mm
UNDER_TEST = 3
UNDER_TEST_Z = 100.0  # mm, of the default telescope
# Cuts that leave about 2 % fakes of the noise: a steep combination of
# noise hits is the common fake, a true track's slope has a spread of 1 mrad.
TIGHT = ("--max-slope", "2", "--road", "0.05", "--min-prob", "0.01")
FAKE_LINE = re.compile(r"^Fake tracks \(estimated\):\t([\d.]+) % \((\d+) of (\d+) tracks in "
                       r"(\d+) crossings mixed with plane 2's hits of other crossings\)$", re.M)


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300)


def telo_ok(*args):
    run = telo(*args)
    assert run.returncode == 0, run.stderr
    return run


def simulate(directory, crossings, thresholds, seed):
    hits = os.path.join(directory, "hits.root")
    geometry = os.path.join(directory, "telescope.toml")
    telo_ok("simulate", "--hits", hits, "--crossings", str(crossings), "--seed", str(seed),
            "--thresholds", thresholds, "--noise", str(NOISE), "--misalign", ALIGNED,
            "--write-geometry", geometry)
    with open(hits + ".truth.json") as f:
        return hits, geometry, json.load(f)


def true_accidental_rate(truth):
    """Noise hits within the match radius, and other particles' hits: the
    beam's particles (Poisson, mean 1 per crossing) cross the sensor under
    test as a Gaussian spot, whose density averaged over the predictions,
    themselves from the spot, is 1 / (4 pi sigma^2); a share of them fires
    the sensor."""
    noise = 1 - math.exp(-NOISE * math.pi * MATCH_RADIUS ** 2 / PITCH ** 2)
    beam = truth["beam"]
    sigma_sq = beam["sigma"] ** 2 + (UNDER_TEST_Z * beam["divergenceMrad"] / 1000) ** 2
    blocks = truth["thresholds"]
    fired = sum(b["shaperFired"] + b["samplerFired"] for b in blocks)
    crossed = sum(b["shaperCrossings"] + b["samplerCrossings"] + b["deadCrossings"]
                  for b in blocks)
    others = 1 - math.exp(-(fired / crossed) * MATCH_RADIUS ** 2 / (4 * sigma_sq))
    return 1 - (1 - noise) * (1 - others)


class CorrectedEfficiency(unittest.TestCase):
    """Four thresholds of 8192 crossings each (the bx counter wraps after
    8192), about 20000 tracks."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cls.hits, geometry, cls.truth = simulate(d, 32768, "20,22,24,26", 5)
        tracks = os.path.join(d, "tracks.root")
        fakes = os.path.join(d, "fakes.root")
        cls.reconstructed = telo_ok("reconstruct", cls.hits, "--geometry", geometry, "--out",
                                    tracks, "--fakes", fakes, *TIGHT)
        cls.out = os.path.join(d, "analysis")
        cls.analyse = ("analyse", tracks, "--geometry", geometry, "--hits", cls.hits, "--fakes",
                       fakes, "--correct-accidentals")
        cls.analysed = telo_ok(*cls.analyse, "--out", cls.out)
        with open(os.path.join(cls.out, "summary.json")) as f:
            cls.summary = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_the_accidental_rate_is_the_noise_and_the_other_particles_in_the_radius(self):
        expected = true_accidental_rate(self.truth)
        self.assertAlmostEqual(expected, 0.051, delta=0.001)  # the computation itself
        for block in self.summary["thresholds"]:
            for pixels in ("all", "shaper", "sampler"):
                with self.subTest(threshold=block["threshold"], pixels=pixels):
                    row = block[pixels]
                    self.assertGreater(row["accidentalProbes"], 6000)
                    self.assertAlmostEqual(row["accidentalRate"],
                                           row["accidentalFound"] / row["accidentalProbes"])
                    self.assertLess(abs(row["accidentalRate"] - expected), 0.1 * expected)
                    self.assertLess(row["accidentalLow"], row["accidentalRate"])
                    self.assertGreater(row["accidentalHigh"], row["accidentalRate"])

    def test_the_hits_read_in_pieces_of_one_crossing_give_the_whole_tables_numbers(self):
        out = os.path.join(self.dir.name, "analysis-in-pieces")
        analysed = telo_ok(*self.analyse, "--out", out, "--piece-hits", "1")
        self.assertEqual(analysed.stdout.replace(out, "OUT"), self.analysed.stdout.replace(
            self.out, "OUT"))
        self.assertEqual(analysed.stderr, self.analysed.stderr)
        with open(os.path.join(out, "efficiency.csv")) as got, open(
                os.path.join(self.out, "efficiency.csv")) as expected:
            self.assertEqual(got.read(), expected.read())
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        # All but the command line and the paths of what was written.
        for key in ("files", "provenance"):
            del summary[key]
        self.assertEqual(summary, {k: v for k, v in self.summary.items()
                                   if k not in ("files", "provenance")})

    def test_the_corrected_efficiency_is_the_truths_where_the_measured_one_is_not(self):
        # Over the four thresholds, weighted by crossings: the corrected
        # efficiency within 0.5 % of the truth, the measured one below it by
        # more than 1 % (fakes miss, noise confirms).
        for pixels in ("shaper", "sampler"):
            with self.subTest(pixels=pixels):
                weights = [b[pixels + "Crossings"] for b in self.truth["thresholds"]]
                true = sum(b[pixels + "Fired"] for b in self.truth["thresholds"]) / sum(weights)
                rows = [b[pixels] for b in self.summary["thresholds"]]
                corrected = sum(w * r["corrected"] for w, r in zip(weights, rows)) / sum(weights)
                measured = sum(w * r["efficiency"] for w, r in zip(weights, rows)) / sum(weights)
                self.assertLess(abs(corrected - true), 0.005, (corrected, true))
                self.assertGreater(true - measured, 0.01, (measured, true))
                for r in rows:
                    self.assertTrue(r["correctedLow"] < r["corrected"] <= r["correctedHigh"])

    def test_the_table_and_efficiency_csv_show_the_rate_beside_every_efficiency(self):
        with open(os.path.join(self.out, "efficiency.csv")) as f:
            header = f.readline().strip().split(",")
            f.seek(0)
            lines = list(csv.DictReader(f))
        self.assertEqual(header[:14], ["threshold", "pixels", "confirmed", "crossings",
                                       "efficiency", "low", "high", "fitted", "plateau",
                                       "plateauError", "threshold50", "threshold50Error",
                                       "width", "widthError"])
        self.assertEqual(header[14:], ["accidentalProbes", "accidentalFound", "accidentalRate",
                                       "accidentalRateError", "accidentalLow", "accidentalHigh",
                                       "corrected", "correctedLow", "correctedHigh"])
        rows = {(b["threshold"], p): b[p] for b in self.summary["thresholds"]
                for p in ("all", "shaper", "sampler")}
        self.assertEqual(len(lines), len(rows))
        for line in lines:
            row = rows[(int(line["threshold"]), line["pixels"])]
            self.assertEqual(int(line["accidentalFound"]), row["accidentalFound"])
            self.assertAlmostEqual(float(line["accidentalRate"]), row["accidentalRate"], 9)
            self.assertAlmostEqual(float(line["corrected"]), row["corrected"], 9)
        table = self.analysed.stdout
        self.assertIn("  threshold  pixels   confirmed/crossings  efficiency  interval          "
                      "accidental  interval          corrected   interval\n", table)
        first = self.summary["thresholds"][0]["all"]
        self.assertIn(f"  20         all      {first['confirmed']}/{first['crossings']}", table)

    def test_noise_that_confirms_is_warned_about(self):
        warnings = [w for w in self.summary["warnings"] if w["code"] == "accidental-confirmations"]
        self.assertEqual(len(warnings), 1)
        self.assertIn("telo analyse: warning: " + warnings[0]["text"] + "\n",
                      self.analysed.stderr)
        self.assertRegex(warnings[0]["text"], r"^at threshold \d+, the accidental rate of the "
                         r"sensor under test 3, 0\.0\d{3} \(hits within the match radius of a "
                         r"prediction moved by 1\.00 mm\), is \d+\.\d % of its efficiency")

    def test_the_fake_estimate_is_printed_and_mixes_every_crossing_for_its_file(self):
        fake = FAKE_LINE.search(self.reconstructed.stdout)
        self.assertIsNotNone(fake, self.reconstructed.stdout)
        self.assertEqual(int(fake.group(4)), 32768)
        fakes = uproot.open(os.path.join(self.dir.name, "fakes.root"))["teloTracks"]
        self.assertEqual(fakes.num_entries, int(fake.group(2)))


def true_fakes(hits_file, tracks_file):
    """Tracks whose telescope hits are not all of one particle (their seed
    pixels' particles in the hits table), in a run of fewer than 8192
    crossings, whose bx names each crossing once."""
    hits = uproot.open(hits_file)["teloHits"].arrays(
        ["bx", "sensor", "column", "row", "particle"], library="np")

    def keys(bx, sensor, column, row):
        return ((bx.astype(np.int64) * 8 + sensor) * 168 + column) * 168 + row

    hit_keys = keys(hits["bx"], hits["sensor"], hits["column"], hits["row"])
    order = np.argsort(hit_keys, kind="stable")
    sorted_keys = hit_keys[order]
    tracks = uproot.open(tracks_file)["teloTracks"].arrays(
        ["bx", "sensorHit", "xHit", "yHit"], library="np")
    fakes = 0
    for bx, sensors, columns, rows in zip(tracks["bx"], tracks["sensorHit"], tracks["xHit"],
                                          tracks["yHit"]):
        planes = sensors != UNDER_TEST
        k = keys(np.full(planes.sum(), bx), sensors[planes], columns[planes], rows[planes])
        at = np.searchsorted(sorted_keys, k)
        particles = set(hits["particle"][order[at]].tolist())
        fakes += len(particles) != 1 or min(particles) < 0
    return fakes, len(tracks["bx"])


class FakeEstimate(unittest.TestCase):
    def test_the_estimated_fakes_are_the_truths(self):
        # The default cuts let many combinations of noise hits through:
        # about 40 % of the tracks; the tight ones about 2 %.
        with tempfile.TemporaryDirectory() as d:
            hits, geometry, _ = simulate(d, 8000, "40", 3)
            tracks = os.path.join(d, "tracks.root")
            for cuts, low, high in (((), 0.3, 0.5), (TIGHT, 0.01, 0.04)):
                with self.subTest(cuts=cuts):
                    run = telo_ok("reconstruct", hits, "--geometry", geometry, "--out", tracks,
                                  *cuts)
                    fake = FAKE_LINE.search(run.stdout)
                    self.assertIsNotNone(fake, run.stdout)
                    fakes, found = true_fakes(hits, tracks)
                    self.assertEqual(int(fake.group(3)), found)
                    true = fakes / found
                    self.assertTrue(low < true < high, true)
                    estimated = int(fake.group(2)) / found
                    self.assertAlmostEqual(float(fake.group(1)), 100 * estimated, delta=0.05)
                    self.assertLess(abs(estimated - true), 0.3 * true, (estimated, true))


class Refusals(unittest.TestCase):
    def test_what_cannot_be_sampled_is_refused_and_nothing_written(self):
        with tempfile.TemporaryDirectory() as d:
            hits, geometry, _ = simulate(d, 300, "40", 9)
            other = os.path.join(d, "other.csv")
            with open(other, "w") as f:
                f.write("bx,sensor,column,row\n5000,3,10,10\n")
            tracks = os.path.join(d, "tracks.root")
            telo_ok("reconstruct", hits, "--geometry", geometry, "--out", tracks)
            first_bx = uproot.open(tracks)["teloTracks"]["bx"].array(library="np")[0]
            # The right bx at another threshold.
            elsewhere = os.path.join(d, "elsewhere.csv")
            with open(elsewhere, "w") as f:
                f.write(f"bx,sensor,column,row,threshold\n{first_bx},3,10,10,30\n")
            out = os.path.join(d, "analysis")
            cases = (
                (("--correct-accidentals",),
                 "telo analyse: error: --correct-accidentals needs the hits tables of the track "
                 "files (--hits) to sample the accidental rate on (see 'telo analyse --help')\n"),
                (("--hits", hits, "--hits", hits),
                 "telo analyse: error: --hits takes one hits table per track file, in their "
                 "order (1 track files, 2 hits tables) (see 'telo analyse --help')\n"),
                (("--hits", hits, "--fakes", tracks),
                 "telo analyse: error: --fakes only corrects the efficiency of "
                 "--correct-accidentals; give both (see 'telo analyse --help')\n"),
                (("--hits", other),
                 f"telo analyse: error: track 0 of {tracks} is of bunch crossing {first_bx}, which "
                 f"{other} does not hold at its place: the tracks were not reconstructed from "
                 "that hits table\n"),
                (("--hits", elsewhere),
                 f"telo analyse: error: track 0 of {tracks} is of bunch crossing {first_bx} at "
                 f"threshold 40, which {elsewhere} does not hold at its place: the tracks were not "
                 "reconstructed from that hits table\n"),
            )
            for options, message in cases:
                with self.subTest(options=options):
                    run = telo("analyse", tracks, "--out", out, *options)
                    self.assertEqual((run.returncode, run.stderr), (2, message))
                    self.assertFalse(os.path.exists(out))
            # The file of fakes is an output like the track file.
            before = os.stat(tracks).st_mtime_ns
            for fakes, message in (
                    (tracks, f"the track file {tracks} and the track file of fakes {tracks} are "
                             "the same file"),
                    (hits, f"the track file of fakes {hits} would replace the input hits table "
                           f"{hits}")):
                with self.subTest(fakes=fakes):
                    run = telo("reconstruct", hits, "--geometry", geometry, "--out", tracks,
                               "--fakes", fakes)
                    self.assertEqual((run.returncode, run.stderr),
                                     (2, f"telo reconstruct: error: {message}; nothing was "
                                         "written (see 'telo reconstruct --help')\n"))
            self.assertEqual(os.stat(tracks).st_mtime_ns, before)


if __name__ == "__main__":
    unittest.main()
