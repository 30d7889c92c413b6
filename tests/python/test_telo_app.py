"""End-to-end tests of the telo program: simulate -> analyse, the demo, the
command-line errors, the progress bar, and the Python example against
`telo analyse` on the same track file."""

import json
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PYTHON = os.environ.get("TELO_PYTHON", sys.executable)
TELO = os.path.join(BUILD_DIR, "apps", "telo")
LIBRARY = os.path.join(BUILD_DIR, "src", "libTelo.so")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "efficiency.py")

PICTURES = ["efficiency.png", "efficiency_xy.png", "inefficiency_xy.png", "group_efficiency.png",
            "residuals.png", "fourth_hit_residuals.png", "dead_area_mask.png"]

# One row of the efficiency table: threshold, pixels, confirmed/crossings,
# efficiency, [low, high] and, in the demo, the truth.
ROW = re.compile(r"^  (\d+)\s+(all|shaper|sampler)\s+(\d+)/(\d+)\s+(\S+)\s+"
                 r"\[([\d.]+), ([\d.]+)\](?:\s+(\S+))?$")

# The simulation of the end-to-end run (the program's defaults otherwise).
TRACKS = 4000
SEED = 11
Z = [0.0, 50.0, 100.0, 150.0]
MISALIGN = [(0.0, 0.0), (0.03, -0.02), (-0.03, 0.02), (0.02, 0.01)]
DUT = 3


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO} (built with TELO_BUILD_APPS=OFF?)")


def telo(*args, **kwargs):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=120, **kwargs)


def table(stdout):
    """{(threshold, pixels): row} of an efficiency table on stdout."""
    rows = {}
    for line in stdout.splitlines():
        m = ROW.match(line)
        if m:
            t, pixels, k, n, eff, low, high, truth = m.groups()
            rows[(int(t), pixels)] = dict(
                confirms=int(k), crossings=int(n), efficiency=float(eff), low=float(low),
                high=float(high), truth=None if truth is None else float(truth))
    return rows


def histogram_mean(h):
    """Mean (x, y) of the values filled into a TH2 read with uproot, from the
    sums ROOT keeps (the residuals take discrete values, so the bin centres
    would shift the mean)."""
    return h.member("fTsumwx") / h.member("fTsumw"), h.member("fTsumwy") / h.member("fTsumw")


def expected_residual_centres(z, misalign):
    """Centre of each sensor's residual (predicted - measured) on four-hit
    tracks. A sensor shifted by a measures a track at its true point minus a;
    an inner sensor is predicted between the outermost two, an outermost
    sensor from its nearest neighbour and the far end."""
    a = np.array(misalign)
    order = sorted(range(len(z)), key=lambda i: z[i])
    centres = {}
    for i in range(len(z)):
        if i == order[0]:
            left, right = order[1], order[-1]
        elif i == order[-1]:
            left, right = order[0], order[-2]
        else:
            left, right = order[0], order[-1]
        s = (z[i] - z[left]) / (z[right] - z[left])
        predicted = -a[left] + (a[left] - a[right]) * s
        centres[i + 1] = predicted + a[i]
    return centres


def expected_fourth_hit_centre(z, misalign, dut):
    """Centre of the fourth-hit residual: the least-squares line through the
    other three measured points, at the sensor under test, minus its own."""
    a = np.array(misalign)
    others = [i for i in range(len(z)) if i != dut - 1]
    predicted = [np.polyval(np.polyfit([z[i] for i in others], -a[others, k], 1), z[dut - 1])
                 for k in (0, 1)]
    return np.array(predicted) + a[dut - 1]


def is_sanitized(library):
    with open(library, "rb") as f:
        return b"libasan" in f.read()


class TempDirTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="telo-app-test-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)


class SimulateAndAnalyse(TempDirTest):
    """One small simulated run, analysed by telo analyse."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.track_file = os.path.join(cls.tmp, "run.root")
        cls.out_dir = os.path.join(cls.tmp, "analysis")
        misalign = ",".join(f"{x},{y}" for x, y in MISALIGN)
        cls.simulated = telo("simulate", "--out", cls.track_file, "--tracks", str(TRACKS),
                             "--seed", str(SEED), "--z", ",".join(map(str, Z)),
                             "--misalign", misalign, "--sensor-under-test", str(DUT))
        cls.analysed = telo("analyse", cls.track_file, "--out", cls.out_dir)
        with open(cls.track_file + ".truth.json") as f:
            cls.truth = json.load(f)
        cls.rows = table(cls.analysed.stdout)

    def test_both_commands_succeed_quietly_without_a_terminal(self):
        for run in (self.simulated, self.analysed):
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stderr, "")  # no progress bar into a pipe

    def test_track_file_holds_the_simulated_run(self):
        tree = uproot.open(self.track_file)["teloTracks"]
        data = tree.arrays(["sensorIds", "sensorZs", "xAlign", "yAlign", "bx", "fourthSensor",
                            "fourthSensorThresh", "nHits"], library="np")
        self.assertEqual(tree.num_entries, TRACKS)
        np.testing.assert_array_equal(data["sensorIds"][0], [1, 2, 3, 4])
        np.testing.assert_array_equal(data["sensorZs"][0], Z)
        # The file carries the nominal geometry; the misalignment is the truth's.
        self.assertFalse(data["xAlign"].any() or data["yAlign"].any())
        self.assertTrue((data["fourthSensor"] == DUT).all())
        self.assertTrue(set(np.unique(data["nHits"])) <= {3, 4})
        thresholds = [b["threshold"] for b in self.truth["thresholds"]]
        block = data["bx"] * len(thresholds) // 8192
        np.testing.assert_array_equal(data["fourthSensorThresh"], np.array(thresholds)[block])
        fired = sum(b["shaperFired"] + b["samplerFired"] for b in self.truth["thresholds"])
        self.assertEqual((data["nHits"] == 4).sum(), fired)

    def test_truth_file_describes_the_run(self):
        self.assertEqual(self.truth["tracksWritten"], TRACKS)
        self.assertEqual(self.truth["seed"], SEED)
        self.assertEqual(self.truth["sensorUnderTest"], DUT)
        self.assertEqual([s["misalignment"] for s in self.truth["sensors"]],
                         [list(m) for m in MISALIGN])
        for b in self.truth["thresholds"]:
            self.assertLessEqual(b["firstBx"], b["lastBx"])
        shaper = [b["shaper"] for b in self.truth["thresholds"]]
        self.assertEqual(shaper, sorted(shaper, reverse=True))  # falls with threshold
        self.assertIn("Simulated truth (saved in " + self.track_file + ".truth.json)",
                      self.simulated.stdout)

    def test_efficiency_per_threshold_agrees_with_the_truth(self):
        blocks = {b["threshold"]: b for b in self.truth["thresholds"]}
        self.assertEqual({t for t, _ in self.rows}, set(blocks))
        inside = 0
        for (t, pixels), row in self.rows.items():
            b = blocks[t]
            if pixels == "all":
                n_shaper = self.rows[(t, "shaper")]["crossings"]
                n_sampler = self.rows[(t, "sampler")]["crossings"]
                truth = (n_shaper * b["shaper"] + n_sampler * b["sampler"]) / (n_shaper + n_sampler)
            else:
                truth = b[pixels]
            with self.subTest(threshold=t, pixels=pixels):
                self.assertGreater(row["crossings"], 100)
                # The 68 % interval stretched to four standard deviations.
                eff, low, high = row["efficiency"], row["low"], row["high"]
                self.assertGreaterEqual(truth, low - 3 * (eff - low) - 1e-4)
                self.assertLessEqual(truth, high + 3 * (high - eff) + 1e-4)
            inside += low <= truth <= high
        self.assertGreaterEqual(inside, len(self.rows) / 2)

    def test_residuals_are_centred_where_the_misalignment_puts_them(self):
        f = uproot.open(os.path.join(self.out_dir, "analysis.root"))
        for sensor, centre in expected_residual_centres(Z, MISALIGN).items():
            with self.subTest(sensor=sensor):
                np.testing.assert_allclose(histogram_mean(f[f"hResidualsSensor{sensor}"]),
                                           centre, atol=0.003)
        np.testing.assert_allclose(histogram_mean(f[f"hXYfourthHitResidSensor{DUT}"]),
                                   expected_fourth_hit_centre(Z, MISALIGN, DUT), atol=0.003)

    def test_analysis_root_holds_every_histogram(self):
        f = uproot.open(os.path.join(self.out_dir, "analysis.root"))
        names = {k.split(";")[0] for k in f.keys()}
        expected = {f"{p}Sensor{DUT}" for p in (
            "hEfficiency", "hShaperEfficiency", "hSamplerEfficiency", "hGroupEfficiency",
            "hXYefficiency", "hXYinefficiency", "hXYinefficiencyMm", "hTimestampsEfficiency",
            "hTimestampsInefficiency", "hXYfourthHitResid", "eEfficiency", "eShaperEfficiency",
            "eSamplerEfficiency")}
        expected |= {f"hResidualsSensor{i}" for i in (1, 2, 3, 4)} | {"hExclusionArea"}
        self.assertEqual(names, expected)

        confirms = sum(r["confirms"] for (t, p), r in self.rows.items() if p == "all")
        crossings = sum(r["crossings"] for (t, p), r in self.rows.items() if p == "all")
        self.assertEqual(f[f"hXYefficiencySensor{DUT}"].values().sum(), confirms)
        self.assertEqual(f[f"hXYinefficiencySensor{DUT}"].values().sum(), crossings - confirms)
        self.assertEqual(f[f"hTimestampsEfficiencySensor{DUT}"].values().sum(), confirms)
        self.assertEqual(f[f"hXYinefficiencyMmSensor{DUT}"].member("fXaxis").member("fXmin"), -5)
        four_hit = (uproot.open(self.track_file)["teloTracks"]["nHits"].array(library="np") == 4)
        for i in (1, 2, 3, 4):
            self.assertEqual(f[f"hResidualsSensor{i}"].values(flow=True).sum(), four_hit.sum())
        self.assertGreater(f["hExclusionArea"].values().sum(), 0)

    def test_efficiency_curves_match_the_table(self):
        f = uproot.open(os.path.join(self.out_dir, "analysis.root"))
        for pixels, prefix in (("all", ""), ("shaper", "Shaper"), ("sampler", "Sampler")):
            curve = f[f"h{prefix}EfficiencySensor{DUT}"]
            eff = f[f"e{prefix}EfficiencySensor{DUT}"]
            self.assertAlmostEqual(eff.member("fConfLevel"), 0.682689, places=6)
            total = eff.member("fTotalHistogram")
            passed = eff.member("fPassedHistogram")
            for (t, p), row in self.rows.items():
                if p != pixels:
                    continue
                with self.subTest(threshold=t, pixels=p):
                    curve_bin = np.searchsorted(curve.axis().edges(), t, side="right") - 1
                    self.assertAlmostEqual(curve.values()[curve_bin], 100 * row["efficiency"],
                                           delta=0.006)
                    eff_bin = np.searchsorted(total.axis().edges(), t, side="right") - 1
                    self.assertEqual(total.values()[eff_bin], row["crossings"])
                    self.assertEqual(passed.values()[eff_bin], row["confirms"])

    def test_pictures_are_png_files(self):
        for name in PICTURES:
            with self.subTest(picture=name):
                with open(os.path.join(self.out_dir, name), "rb") as f:
                    header = f.read(24)
                self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
                width, height = int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
                self.assertGreater(width, 400)
                self.assertGreater(height, 300)
        listed = self.analysed.stdout.split("Files written:\n")[1].split()
        self.assertEqual(sorted(listed), sorted(
            [os.path.join(self.out_dir, p) for p in PICTURES + ["analysis.root"]]))

    def test_python_example_gives_the_numbers_of_telo_analyse(self):
        if is_sanitized(LIBRARY):
            self.skipTest("a sanitized libTelo cannot load into a plain Python")
        env = dict(os.environ, TELO_LIBRARY=LIBRARY, TELO_INCLUDE_DIR=os.path.join(SOURCE_DIR, "inc"))
        run = subprocess.run([PYTHON, EXAMPLE, self.track_file], capture_output=True, text=True,
                             timeout=300, env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(table(run.stdout), self.rows)
        self.assertEqual(len(self.rows), 3 * len(self.truth["thresholds"]))


class Demo(TempDirTest):
    def test_demo_prints_found_beside_truth_and_lists_its_files(self):
        run = telo("demo", "--tracks", "1500", cwd=self.tmp)  # default directory telo-demo/
        self.assertEqual(run.returncode, 0, run.stderr)
        out_dir = os.path.join("telo-demo")
        with open(os.path.join(self.tmp, out_dir, "tracks.root.truth.json")) as f:
            blocks = {b["threshold"]: b for b in json.load(f)["thresholds"]}
        rows = table(run.stdout)
        self.assertEqual(len(rows), 3 * len(blocks))
        for (t, pixels), row in rows.items():
            if pixels != "all":
                self.assertAlmostEqual(row["truth"], blocks[t][pixels], places=4)
        listed = run.stdout.split("Files written:\n")[1].split()
        expected = ["tracks.root", "tracks.root.truth.json", "analysis.root"] + PICTURES
        self.assertEqual(sorted(listed), sorted(os.path.join(out_dir, f) for f in expected))
        for path in listed:
            self.assertTrue(os.path.getsize(os.path.join(self.tmp, path)) > 0, path)


class Help(unittest.TestCase):
    def test_help_of_the_program_and_of_every_command(self):
        for args in (["--help"], ["-h"], ["simulate", "--help"], ["analyse", "-h"],
                     ["demo", "--help"], ["simulate", "--tracks", "bad", "--help"]):
            with self.subTest(args=args):
                run = telo(*args)
                self.assertEqual(run.returncode, 0)
                self.assertTrue(run.stdout.startswith("Usage: telo"), run.stdout)
                self.assertEqual(run.stderr, "")
        self.assertIn("FILE.truth.json", telo("simulate", "--help").stdout)


class CommandLineErrors(TempDirTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.good = os.path.join(cls.tmp, "good.root")
        subprocess.run([TELO, "simulate", "--out", cls.good, "--tracks", "200"],
                       capture_output=True, check=True, timeout=120)
        cls.text = os.path.join(cls.tmp, "notes.root")
        with open(cls.text, "w") as f:
            f.write("not a ROOT file\n")

    def test_bad_arguments_give_one_line_and_exit_code_2(self):
        out = os.path.join(self.tmp, "out.root")
        cases = [
            ([], "telo: error: no command given"),
            (["frobnicate"], 'unknown command "frobnicate"'),
            (["simulate"], "--out is required"),
            (["simulate", "--out", out, "--tracks", "abc"], '--tracks: Value abc not in range 1 to 1000000'),
            (["simulate", "--out", out, "--tracks", "0"], "--tracks: Value 0 not in range"),
            (["simulate", "--out", out, "--tracks", "-5"], "--tracks: Value -5 not in range"),
            (["simulate", "--out", out, "--tracks"], "--tracks: 1 required"),
            (["simulate", "--out", out, "--z", "0,1,2"], "--z: At least 4 required but received 3"),
            (["simulate", "--out", out, "--z", "0,0,1,2"], "distinct z positions"),
            (["simulate", "--out", out, "--angles", "0,nan,0,0"], "--angles: Value nan is not a finite number"),
            (["simulate", "--out", out, "--sensor-under-test", "5"], "--sensor-under-test: Value 5 not in range 1 to 4"),
            (["simulate", "--out", out, "--shaper-curve", "1.5,60,10"], "plateau"),
            (["simulate", "--out", out, "--thresholds", "10,10"], "thresholds must be distinct"),
            (["simulate", "--out", out, "--beam-spot", "40,0,0.1"], "the beam misses the telescope"),
            (["simulate", "--out", out, "--colour", "red"], "unknown option --colour"),
            (["simulate", "--out", out, "--seed", "1", "--seed", "2"], "--seed: At Most 1 required but received 2"),
            (["simulate", "--out", os.path.join(self.tmp, "no", "such", "dir", "x.root"),
              "--tracks", "10"], "telo simulate: error:"),
            (["analyse"], "FILE is required"),
            (["analyse", self.good, self.good], "unexpected argument"),
            (["analyse", os.path.join(self.tmp, "missing.root")], "cannot read the track file"),
            (["analyse", self.text], "is not a readable track file"),
            (["analyse", self.good, "--match-radius", "-1"], "--match-radius: Value -1 not in range"),
            (["analyse", self.good, "--match-radius", "0"], "match radius must be a positive"),
            (["analyse", self.good, "--edge-pixels", "x"], "--edge-pixels: Value x not in range 0 to 20"),
            (["demo", "--tracks", "many"], "telo demo: error: --tracks: Value many not in range"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = telo(*args, cwd=self.tmp)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith("telo"), lines[0])
                self.assertIn(message, lines[0])
                self.assertFalse(os.path.exists(out), "a failed run left " + out)
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         ["good.root", "good.root.truth.json", "notes.root"])


class ProgressBar(TempDirTest):
    def test_progress_bar_on_stderr_only_when_it_is_a_terminal(self):
        master, slave = pty.openpty()
        try:
            run = subprocess.run([TELO, "simulate", "--out", os.path.join(self.tmp, "p.root"),
                                  "--tracks", "300"], stdout=subprocess.PIPE, stderr=slave,
                                 text=True, timeout=120)
        finally:
            os.close(slave)
        terminal = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            terminal += chunk
        os.close(master)
        self.assertEqual(run.returncode, 0)
        self.assertIn(b"simulating [", terminal)
        self.assertIn(b"100% (300/300)", terminal)
        self.assertNotIn("\r", run.stdout)
        self.assertIn("Writing tracks: 300", run.stdout)  # the library's progress stays on stdout


if __name__ == "__main__":
    unittest.main()
