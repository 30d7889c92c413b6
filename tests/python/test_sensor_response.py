"""The simulation's sensor response through the program: clusters of charge
that `telo reconstruct` and `telo analyse` measure against the simulated
truth (the particle of every hit, the true crossing points), the options'
refusals, and the single-pixel model that writes what it always wrote."""

import csv
import hashlib
import json
import math
import os
import subprocess
import tempfile
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")

DUT = 3
TELESCOPE = (1, 2, 4)
PITCH = 0.05  # mm
ALIGNED = "0,0,0,0,0,0,0,0"
# Measured points of clusters beat the binary pixel's pitch / sqrt(12).
POINT_RMS_LIMIT = 0.7 * PITCH / math.sqrt(12)


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args, cwd=None):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300, cwd=cwd)


def telo_ok(*args, cwd=None):
    run = telo(*args, cwd=cwd)
    assert run.returncode == 0, run.stderr
    return run


def crossing_points(path):
    """The truth's crossing points: (particle, sensor) -> global (x, y) in mm."""
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    return {(int(r["particle"]), int(r["sensor"])): (float(r["globalX"]), float(r["globalY"]))
            for r in rows}


def tree_digest(path, tree):
    """SHA-256 of every branch's values in name order (a ROOT file's own bytes
    hold the time it was written)."""
    digest = hashlib.sha256()
    arrays = uproot.open(path)[tree].arrays(library="np")
    for name in sorted(arrays):
        digest.update(name.encode())
        for value in arrays[name]:
            digest.update(np.ascontiguousarray(value).tobytes())
    return digest.hexdigest()


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def point_residuals(tracks, i, particle, points, residuals):
    """Appends the stored global point minus the true crossing point of track
    i's hits on the telescope planes."""
    for k in range(int(tracks["nHits"][i])):
        sensor = int(tracks["sensorHit"][i][k])
        if sensor in TELESCOPE:
            true = points[(particle, sensor)]
            residuals[sensor].append((tracks["physX"][i][k] - true[0],
                                      tracks["physY"][i][k] - true[1]))


def rms(values):
    values = np.array(values)
    return np.sqrt(np.mean(values ** 2, axis=0))


def analysed_efficiency(directory, tracks, geometry):
    """telo analyse's efficiency rows of the tracks: pixels -> its row."""
    out = os.path.join(directory, "analysis")
    telo_ok("analyse", tracks, "--geometry", geometry, "--out", out)
    with open(os.path.join(out, "summary.json")) as f:
        (block,) = json.load(f)["thresholds"]
    return block


class HitsThroughTheTrackFinding(unittest.TestCase):
    """One particle per crossing through the response, then telo reconstruct."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cls.hits_file = os.path.join(d, "hits.root")
        cls.geometry = os.path.join(d, "telescope.toml")
        cls.tracks_file = os.path.join(d, "tracks.root")
        cls.simulated = telo_ok("simulate", "--hits", cls.hits_file, "--crossings", "6000",
                                "--seed", "17", "--particles-per-crossing", "1",
                                "--misalign", ALIGNED, "--thresholds", "40",
                                "--write-geometry", cls.geometry)
        telo_ok("reconstruct", cls.hits_file, "--geometry", cls.geometry, "--out", cls.tracks_file)
        cls.hits = uproot.open(cls.hits_file)["teloHits"].arrays(library="np")
        cls.tracks = uproot.open(cls.tracks_file)["teloTracks"].arrays(
            ["bx", "nHits", "sensorHit", "xHit", "yHit", "physX", "physY"], library="np")
        with open(cls.hits_file + ".truth.json") as f:
            cls.truth = json.load(f)
        cls.points = crossing_points(cls.hits_file + ".truth-points.csv")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def owner_of(self, i, owner):
        """The one particle of track i's telescope hits, or None."""
        owners = {owner[(int(self.tracks["bx"][i]), int(self.tracks["sensorHit"][i][k]),
                         int(self.tracks["xHit"][i][k]), int(self.tracks["yHit"][i][k]))]
                  for k in range(int(self.tracks["nHits"][i]))
                  if self.tracks["sensorHit"][i][k] != DUT}
        return owners.pop() if len(owners) == 1 and -1 not in owners else None

    def test_tracks_are_found_once_each_with_their_points_near_the_truth(self):
        owner, planes = {}, {}
        for bx, sensor, column, row, particle in zip(
                self.hits["bx"], self.hits["sensor"], self.hits["column"], self.hits["row"],
                self.hits["particle"]):
            owner[(int(bx), int(sensor), int(column), int(row))] = int(particle)
            if particle >= 0 and sensor != DUT:
                planes.setdefault(int(particle), set()).add(int(sensor))
        reconstructible = {p for p, s in planes.items() if s == set(TELESCOPE)}
        self.assertEqual(len(reconstructible), self.truth["tracksWritten"])
        self.assertGreater(len(reconstructible), 3000)

        n = len(self.tracks["bx"])
        owners = [self.owner_of(i, owner) for i in range(n)]
        found = [p for p in owners if p is not None]
        self.assertLessEqual((len(found) - len(set(found))) / n, 0.005, "duplicates")
        self.assertGreaterEqual(len(set(found) & reconstructible) / len(reconstructible), 0.995)

        residuals = {s: [] for s in TELESCOPE}
        for i, particle in enumerate(owners):
            if particle is not None:
                point_residuals(self.tracks, i, particle, self.points, residuals)
        for sensor in TELESCOPE:
            with self.subTest(sensor=sensor):
                for axis, value in zip("xy", rms(residuals[sensor])):
                    self.assertLess(value, POINT_RMS_LIMIT, axis)

    def test_hits_are_clusters_with_charge_of_every_particle(self):
        self.assertIn("charge", self.hits)
        own = self.hits["particle"] >= 0
        self.assertTrue(np.all(self.hits["charge"][own] > 0))
        # Pixels per particle and plane, as the truth reports them.
        pixels = {}
        for sensor, particle in zip(self.hits["sensor"][own], self.hits["particle"][own]):
            pixels[(int(sensor), int(particle))] = pixels.get((int(sensor), int(particle)), 0) + 1
        for entry in self.truth["sensorResponse"]["sensors"]:
            sizes = [n for (s, _), n in pixels.items() if s == entry["id"]]
            with self.subTest(sensor=entry["id"]):
                self.assertAlmostEqual(np.mean(sizes), entry["meanClusterSize"], places=9)
                self.assertTrue(1.5 <= entry["meanClusterSize"] <= 2.5)
        self.assertIn("  mean cluster size: sensor 1 ", self.simulated.stdout)
        # Every particle's crossing point on every sensor.
        self.assertEqual(len(self.points), 4 * self.truth["particles"])

    def test_the_sensor_under_test_measures_the_truths_efficiency(self):
        block = analysed_efficiency(self.dir.name, self.tracks_file, self.geometry)
        (truth,) = self.truth["thresholds"]
        for pixels in ("shaper", "sampler"):
            with self.subTest(pixels=pixels):
                true = truth[pixels + "Fired"] / truth[pixels + "Crossings"]
                row = block[pixels]
                self.assertGreater(row["crossings"], 800)
                self.assertTrue(row["low"] <= true <= row["high"],
                                f"{true} outside [{row['low']}, {row['high']}]")


class TracksWrittenDirectly(unittest.TestCase):
    def test_clusters_give_the_tracks_their_points_and_the_truth_its_efficiency(self):
        with tempfile.TemporaryDirectory() as d:
            tracks_file = os.path.join(d, "tracks.root")
            geometry = os.path.join(d, "telescope.toml")
            telo_ok("simulate", "--out", tracks_file, "--tracks", "5000", "--seed", "4",
                    "--misalign", ALIGNED, "--thresholds", "40", "--write-geometry", geometry)
            tracks = uproot.open(tracks_file)["teloTracks"].arrays(
                ["nHits", "sensorHit", "physX", "physY"], library="np")
            points = crossing_points(tracks_file + ".truth-points.csv")
            self.assertEqual(len(points), 4 * len(tracks["nHits"]))
            residuals = {s: [] for s in TELESCOPE}
            for i in range(len(tracks["nHits"])):
                point_residuals(tracks, i, i, points, residuals)
            for sensor in TELESCOPE:
                with self.subTest(sensor=sensor):
                    self.assertEqual(len(residuals[sensor]), 5000)
                    for axis, value in zip("xy", rms(residuals[sensor])):
                        self.assertLess(value, POINT_RMS_LIMIT, axis)
            with open(tracks_file + ".truth.json") as f:
                truth = json.load(f)
            for entry in truth["sensorResponse"]["sensors"]:
                self.assertTrue(1.5 <= entry["meanClusterSize"] <= 2.5, entry)
            block = analysed_efficiency(d, tracks_file, geometry)
            (true_block,) = truth["thresholds"]
            for pixels in ("shaper", "sampler"):
                with self.subTest(pixels=pixels):
                    true = true_block[pixels + "Fired"] / true_block[pixels + "Crossings"]
                    row = block[pixels]
                    self.assertTrue(row["low"] <= true <= row["high"],
                                    f"{true} outside [{row['low']}, {row['high']}]")


class NoisyPixels(unittest.TestCase):
    def test_noisy_pixels_fire_at_their_rate_where_the_truth_says(self):
        with tempfile.TemporaryDirectory() as d:
            hits_file = os.path.join(d, "hits.csv")
            telo_ok("simulate", "--hits", hits_file, "--crossings", "4000", "--noise", "0",
                    "--noisy-pixels", "5", "--noisy-rate", "0.05")
            with open(hits_file + ".truth.json") as f:
                sensors = json.load(f)["sensorResponse"]["sensors"]
            with open(hits_file, newline="") as f:
                noise = [r for r in csv.DictReader(f) if r["particle"] == "-1"]
            for entry in sensors:
                noisy = {tuple(p) for p in entry["noisyPixels"]}
                self.assertEqual(len(noisy), 5)
                fired = [(int(r["column"]), int(r["row"])) for r in noise
                         if int(r["sensor"]) == entry["id"]]
                with self.subTest(sensor=entry["id"]):
                    # A particle's pixel that is noisy too stays the particle's.
                    self.assertTrue(set(fired) <= noisy)
                    expected = 5 * 4000 * 0.05
                    self.assertLess(abs(len(fired) - expected), 4 * math.sqrt(expected))


class SinglePixel(unittest.TestCase):
    # What the single-pixel model (the only one before the sensor response)
    # writes for these runs: the track tree's values and the text files.
    TRACKS = "a53885a852dfa39c4af9279ef00d8ed6f8273b8ef8b2e2f08373199173381403"
    TRACK_TRUTH = "47756b6246231a42169a02219d983608a4a4d00ddf5bd7776715104c06b207b6"
    HITS = "3079e5c7eeec6707198dcb1475fa456453fe30b0bca08c34d25f1ac04d25208d"
    HITS_TRUTH = "7d95bc09612a414bee1de9dda5bd56fc9fdd51ff8d1730eae9d13887af94a36c"

    def test_the_single_pixel_model_writes_what_it_always_wrote(self):
        with tempfile.TemporaryDirectory() as d:
            telo_ok("simulate", "--out", "t.root", "--tracks", "400", "--seed", "3",
                    "--single-pixel", cwd=d)
            telo_ok("simulate", "--hits", "h.csv", "--crossings", "300", "--seed", "3",
                    "--single-pixel", cwd=d)
            self.assertEqual(sorted(os.listdir(d)),
                             ["h.csv", "h.csv.truth.json", "t.root", "t.root.truth.json"])
            self.assertEqual(tree_digest(os.path.join(d, "t.root"), "teloTracks"), self.TRACKS)
            self.assertEqual(file_digest(os.path.join(d, "t.root.truth.json")), self.TRACK_TRUTH)
            self.assertEqual(file_digest(os.path.join(d, "h.csv")), self.HITS)
            self.assertEqual(file_digest(os.path.join(d, "h.csv.truth.json")), self.HITS_TRUTH)


class BadOptions(unittest.TestCase):
    CASES = [
        (["--charge-mpv", "50"], "--charge-mpv: Value 50 is not a number from 100 to 1e+07"),
        (["--charge-width", "-1"], "--charge-width: Value -1 is not a number from 0 to 1e+07"),
        (["--charge-mpv", "1000", "--charge-width", "1001"],
         "option --charge-width: the Landau width must be at most the most probable charge "
         "(--charge-mpv)"),
        (["--diffusion", "101"], "--diffusion: Value 101 is not a number from 0 to 100"),
        (["--pixel-threshold", "nan"],
         "--pixel-threshold: Value nan is not a number from 0 to 1e+07"),
        (["--threshold-dispersion", "2e6"],
         "--threshold-dispersion: Value 2e6 is not a number from 0 to 1e+06"),
        (["--pixel-noise", "-3"], "--pixel-noise: Value -3 is not a number from 0 to 1e+06"),
        (["--noisy-pixels", "2.5"],
         "--noisy-pixels: Value 2.5 is not a whole number from 0 to 10000"),
        (["--noisy-pixels", "10001"],
         "--noisy-pixels: Value 10001 is not a whole number from 0 to 10000"),
        (["--noisy-rate", "1.1"], "--noisy-rate: Value 1.1 is not a number from 0 to 1"),
        (["--single-pixel", "--diffusion", "3"], "--single-pixel excludes --diffusion"),
    ]

    def test_bad_values_are_refused_in_one_line_writing_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            for command in (["simulate", "--out", "t.root"], ["simulate", "--hits", "h.root"],
                            ["demo", "--out", "demo"]):
                for args, message in self.CASES:
                    with self.subTest(command=command[0], args=args):
                        run = telo(*command, *args, cwd=d)
                        self.assertEqual(run.returncode, 2, run.stdout)
                        lines = run.stderr.splitlines()
                        self.assertEqual(len(lines), 1, run.stderr)
                        self.assertTrue(lines[0].startswith(f"telo {command[0]}: error: {message}"),
                                        lines[0])
            self.assertEqual(os.listdir(d), [])


if __name__ == "__main__":
    unittest.main()
