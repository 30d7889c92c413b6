"""End-to-end tests of the telo program: simulate -> analyse, the analysis
options by their effect, the demo, the command-line errors, the progress bar,
and the Python example and the README's Python snippet against `telo analyse`
on the same track file."""

import csv
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import uproot

from clustered_hits import clustered_hits
from terminal import run_on_terminal

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PYTHON = os.environ.get("TELO_PYTHON", sys.executable)
TELO = os.path.join(BUILD_DIR, "apps", "telo")
LIBRARY = os.path.join(BUILD_DIR, "src", "libTelo.so")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "efficiency.py")
JOIN = os.path.join(BUILD_DIR, "tests", "tools", "joinTrackFiles")

PICTURES = ["efficiency.png", "efficiency_xy.png", "efficiency_xy_mm.png",
            "in_pixel_efficiency.png", "inefficiency_xy.png", "group_efficiency.png",
            "residuals.png", "residuals_dut.png", "fourth_hit_residuals.png",
            "dead_area_mask.png", "residuals_by_cluster_size.png", "cluster_size_in_pixel.png"]
# Everything telo analyse writes into its directory.
ANALYSIS_FILES = ["analysis.root", "efficiency.csv", "summary.json"] + PICTURES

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


def summary_rows(summary):
    """The thresholds of summary.json in the form of table()."""
    rows = {}
    for entry in summary["thresholds"]:
        for pixels in ("all", "shaper", "sampler"):
            v = entry[pixels]
            rows[(entry["threshold"], pixels)] = v
    return rows


def load_summary(out_dir):
    with open(os.path.join(out_dir, "summary.json")) as f:
        return json.load(f)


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
            "eSamplerEfficiency", "eEfficiencyMap", "eEfficiencyMapMm", "eInPixelEfficiency",
            "eInPixel2x2Efficiency", "hResidualX", "hResidualY")}
        expected |= {f"eGroupEfficiencySensor{DUT}Threshold{b['threshold']}"
                     for b in self.truth["thresholds"]}
        expected |= {f"hResidualsSensor{i}" for i in (1, 2, 3, 4)} | {"hExclusionArea"}
        expected |= {f"hResidual{d}Sensor{i}ClusterSize{k}" for d in "XY" for i in (1, 2, 3, 4)
                     for k in ("1", "2", "3", "4plus")} | {f"pClusterSizeInPixelSensor{DUT}"}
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

    def test_a_run_of_single_pixels_has_every_hit_in_the_first_cluster_size(self):
        import ROOT  # noqa: PLC0415
        track_file = os.path.join(self.tmp, "single.root")
        out_dir = os.path.join(self.tmp, "single-analysis")
        for args in (("simulate", "--out", track_file, "--tracks", "3000", "--seed", "5",
                      "--single-pixel"), ("analyse", track_file, "--out", out_dir)):
            r = telo(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out_dir, "summary.json"), encoding="utf-8") as f:
            confirms = json.load(f)["confirmed"]
        f = ROOT.TFile.Open(os.path.join(out_dir, "analysis.root"))
        four_hit = (uproot.open(track_file)["teloTracks"]["nHits"].array(library="np") == 4)
        for i in (1, 2, 3, 4):
            for d in "XY":
                with self.subTest(sensor=i, dimension=d):
                    counts = [f.Get(f"hResidual{d}Sensor{i}ClusterSize{k}").GetEntries()
                              for k in ("1", "2", "3", "4plus")]
                    self.assertEqual(counts, [four_hit.sum(), 0, 0, 0])
        profile = f.Get(f"pClusterSizeInPixelSensor{DUT}")
        self.assertEqual(profile.ClassName(), "TProfile2D")
        self.assertEqual(profile.GetTitle(), f"Mean cluster size in the pixel, sensor {DUT}")
        self.assertEqual(profile.GetEntries(), confirms)
        cells = [(bx, by) for bx in range(1, 11) for by in range(1, 11)]
        self.assertEqual(sum(profile.GetBinEntries(profile.GetBin(*c)) for c in cells), confirms)
        self.assertEqual({profile.GetBinContent(*c) for c in cells
                          if profile.GetBinEntries(profile.GetBin(*c)) > 0}, {1.0})
        f.Close()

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
        self.assertEqual(sorted(listed), sorted(os.path.join(self.out_dir, p) for p in ANALYSIS_FILES))
        self.assertEqual(sorted(os.listdir(self.out_dir)), sorted(ANALYSIS_FILES))

    def test_summary_and_csv_hold_the_numbers_of_the_table(self):
        summary = load_summary(self.out_dir)
        self.assertEqual(summary["sensorUnderTest"], DUT)
        self.assertEqual(summary["tracks"], TRACKS)
        rows = summary_rows(summary)
        self.assertEqual(set(rows), set(self.rows))
        for key, row in self.rows.items():
            with self.subTest(row=key):
                self.assertEqual(rows[key]["confirmed"], row["confirms"])
                self.assertEqual(rows[key]["crossings"], row["crossings"])
                self.assertAlmostEqual(rows[key]["efficiency"], row["efficiency"], places=4)
                self.assertAlmostEqual(rows[key]["low"], row["low"], places=4)
        counted = sum(r["crossings"] for (t, p), r in self.rows.items() if p == "all")
        self.assertEqual(summary["confirmed"] + summary["missed"], counted)
        self.assertEqual(counted + sum(summary["notCounted"].values()), TRACKS)
        with open(os.path.join(self.out_dir, "efficiency.csv")) as f:
            lines = list(csv.DictReader(f))
        self.assertEqual(len(lines), len(self.rows))
        for line in lines:
            row = rows[(int(line["threshold"]), line["pixels"])]
            self.assertEqual(int(line["confirmed"]), row["confirmed"])
            self.assertEqual(int(line["crossings"]), row["crossings"])
            self.assertAlmostEqual(float(line["high"]), row["high"], places=9)
        # The fourth-hit residual's centre, as the sensors' misalignment puts it.
        centre = expected_fourth_hit_centre(Z, MISALIGN, DUT) * 1000
        for k, axis in enumerate("xy"):
            residual = summary["residuals"][axis]
            self.assertEqual(residual["entries"], summary["confirmed"])
            self.assertAlmostEqual(residual["meanUm"], centre[k], delta=3)
            self.assertLess(residual["fitSigmaUm"], 40)
            # The residuals mix clusters of one pixel (a box a pitch wide) and
            # of two (narrower): the Gaussian's width follows their spread, not
            # the bins, within what a mixture's shape allows.
            self.assertAlmostEqual(residual["fitSigmaUm"], residual["rmsUm"],
                                   delta=0.15 * residual["rmsUm"])
            self.assertAlmostEqual(residual["fitMeanUm"], residual["meanUm"], delta=2)

    def test_s_curve_fits_find_the_simulated_curves(self):
        summary = load_summary(self.out_dir)
        fits = summary["sCurves"]
        self.assertEqual(sorted(fits), ["all", "sampler", "shaper"])
        for pixels in ("shaper", "sampler"):
            with self.subTest(pixels=pixels):
                fit, truth = fits[pixels], self.truth[pixels + "Curve"]
                self.assertEqual(fit["outcome"], "converged")
                self.assertEqual(fit["degreesOfFreedom"], len(self.truth["thresholds"]) - 3)
                for key in ("threshold50", "width"):
                    self.assertGreater(fit[key + "Error"], 0)
                    self.assertAlmostEqual(fit[key], truth[key], delta=4 * fit[key + "Error"])
                self.assertAlmostEqual(fit["plateau"], truth["plateau"],
                                       delta=4 * fit["plateauError"] + 0.005)
        # The CSV carries each variant's fit beside its counts, and the
        # fitted curve's value at the row's threshold.
        with open(os.path.join(self.out_dir, "efficiency.csv")) as f:
            lines = list(csv.DictReader(f))
        for line in lines:
            fit = fits[line["pixels"]]
            with self.subTest(threshold=line["threshold"], pixels=line["pixels"]):
                for key in ("plateau", "plateauError", "threshold50", "threshold50Error", "width",
                            "widthError"):
                    self.assertAlmostEqual(float(line[key]), fit[key], delta=1e-8 * abs(fit[key]))
                fitted = fit["plateau"] * math.erfc(
                    (int(line["threshold"]) - fit["threshold50"]) / (math.sqrt(2) * fit["width"])) / 2
                self.assertAlmostEqual(float(line["fitted"]), fitted, places=8)

    def test_efficiency_curve_points_sit_at_their_thresholds(self):
        f = uproot.open(os.path.join(self.out_dir, "analysis.root"))
        thresholds = [b["threshold"] for b in self.truth["thresholds"]]
        total = f[f"eEfficiencySensor{DUT}"].member("fTotalHistogram")
        edges = total.axis().edges()
        centres = (edges[:-1] + edges[1:]) / 2
        np.testing.assert_array_equal(centres[total.values() > 0], thresholds)

    def test_library_progress_lines_only_with_verbose(self):
        self.assertNotIn("Recreated sensor", self.analysed.stdout)
        self.assertNotIn("mutualSensorMask", self.analysed.stdout)
        verbose = telo("analyse", self.track_file, "--out", os.path.join(self.tmp, "verbose"),
                       "--verbose")
        self.assertEqual(verbose.returncode, 0, verbose.stderr)
        self.assertIn("Recreated sensor:\tSensor id 1", verbose.stdout)
        self.assertIn("Tree has 4000 entries", verbose.stdout)
        self.assertEqual(table(verbose.stdout), self.rows)

    def test_readme_snippet_gives_the_numbers_of_telo_analyse(self):
        if is_sanitized(LIBRARY):
            self.skipTest("a sanitized libTelo cannot load into a plain Python")
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        section = readme.split("## From Python")[1]
        snippet = section.split("```python\n")[1].split("```")[0]
        prefix = os.path.join(self.tmp, "prefix")
        os.makedirs(os.path.join(prefix, "lib"), exist_ok=True)
        if not os.path.exists(os.path.join(prefix, "include")):
            os.symlink(os.path.join(SOURCE_DIR, "inc"), os.path.join(prefix, "include"))
            os.symlink(LIBRARY, os.path.join(prefix, "lib", "libTelo.so"))
        work = os.path.join(self.tmp, "readme")
        os.makedirs(work, exist_ok=True)
        shutil.copy(self.track_file, os.path.join(work, "run.root"))
        run = subprocess.run([PYTHON, "-c", snippet], capture_output=True, text=True, timeout=300,
                             cwd=work, env=dict(os.environ, TELO_PREFIX=prefix))
        self.assertEqual(run.returncode, 0, run.stderr)
        printed = {}
        for line in run.stdout.splitlines():
            m = re.match(r"^(\d+) ([\d.e-]+) ", line)
            if m:
                printed[int(m.group(1))] = float(m.group(2))
        expected = {t: r["efficiency"] for (t, p), r in self.rows.items() if p == "all"}
        self.assertEqual(set(printed), set(expected))
        for t, efficiency in printed.items():
            self.assertAlmostEqual(efficiency, expected[t], places=4)

    def test_python_example_gives_the_numbers_of_telo_analyse(self):
        if is_sanitized(LIBRARY):
            self.skipTest("a sanitized libTelo cannot load into a plain Python")
        env = dict(os.environ, TELO_LIBRARY=LIBRARY, TELO_INCLUDE_DIR=os.path.join(SOURCE_DIR, "inc"))
        run = subprocess.run([PYTHON, EXAMPLE, self.track_file], capture_output=True, text=True,
                             timeout=300, env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(table(run.stdout), self.rows)
        self.assertEqual(len(self.rows), 3 * len(self.truth["thresholds"]))
        help_text = subprocess.run([PYTHON, EXAMPLE, "--help"], capture_output=True, text=True,
                                   timeout=60, env=env).stdout
        for option in ("--sensor-under-test", "--match-radius", "--edge-pixels", "--min-prob",
                       "--max-slope", "--library", "--include"):
            self.assertRegex(help_text, option + r"\s+\S+\s+\w")  # with its description
        with open(EXAMPLE) as f:
            self.assertIn(".venv/bin/python examples/efficiency.py", f.read())
        for args, message in ((["--match-radius", "-1"], "-1 is not a radius in mm above 0"),
                              (["--edge-pixels", "21"], "21 is not in 0-20"),
                              (["--min-prob", "nan"], "nan is not a probability")):
            bad = subprocess.run([PYTHON, EXAMPLE, self.track_file, *args], capture_output=True,
                                 text=True, timeout=60, env=env)
            self.assertEqual(bad.returncode, 2, bad.stderr)
            self.assertIn(message, bad.stderr)
        missing = subprocess.run([PYTHON, EXAMPLE, os.path.join(self.tmp, "missing.root")],
                                 capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(missing.returncode, 1)
        # The library's message, not a bare std::exception.
        self.assertIn("Couldn't open root file!", missing.stderr)


def telescope_fits(track_file, dut, errors=(0.1, 0.1)):
    """Slope (mrad) and chi-square probabilities (x, y) of the least-squares
    line through the hits of the sensors other than dut, per entry, with the
    per-hit errors (x, y) in mm (every entry has one hit on each of them)."""
    tree = uproot.open(track_file)["teloTracks"]
    data = tree.arrays(["sensorIds", "sensorZs", "sensorHit", "physX", "physY"], library="np")
    z_of = dict(zip(data["sensorIds"][0], data["sensorZs"][0]))
    slopes, probs = [], []
    for ids, xs, ys in zip(data["sensorHit"], data["physX"], data["physY"]):
        keep = ids != dut
        z = np.array([z_of[i] for i in ids[keep]])
        zc = z - z.mean()
        fit = []
        for v, error in zip((xs[keep], ys[keep]), errors):
            slope = (zc * (v - v.mean())).sum() / (zc * zc).sum()
            chi2 = ((v - v.mean() - slope * zc) ** 2).sum() / error ** 2
            fit.append((slope, math.erfc(math.sqrt(chi2 / 2))))  # one degree of freedom
        slopes.append(math.hypot(fit[0][0], fit[1][0]) * 1000)
        probs.append((fit[0][1], fit[1][1]))
    return np.array(slopes), np.array(probs)


class AnalyseOptions(TempDirTest):
    """Each option of telo analyse by its effect, on two small simulated runs
    and one file holding both."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.runs = [os.path.join(cls.tmp, name) for name in ("a.root", "b.root")]
        for seed, path in zip((21, 22), cls.runs):
            subprocess.run([TELO, "simulate", "--out", path, "--tracks", "3000", "--seed",
                            str(seed), "--misalign", ",".join(f"{x},{y}" for x, y in MISALIGN),
                            "--z", ",".join(map(str, Z)), "--single-pixel"],
                           capture_output=True, check=True, timeout=120)
        cls.both = os.path.join(cls.tmp, "both.root")
        subprocess.run([JOIN, cls.both, *cls.runs], capture_output=True, check=True, timeout=120)

    def analyse(self, name, *args):
        out = os.path.join(self.tmp, name)
        run = telo("analyse", *args, "--out", out)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run, load_summary(out)

    def test_two_files_sum_to_one_file_holding_both(self):
        run, summed = self.analyse("summed", *self.runs)
        _, joined = self.analyse("joined", self.both)
        self.assertEqual(summed["thresholds"], joined["thresholds"])
        for key in ("confirmed", "missed", "notCounted", "tracks"):
            self.assertEqual(summed[key], joined[key])
        self.assertEqual([f["file"] for f in summed["trackFiles"]], self.runs)
        self.assertEqual(sum(f["confirmed"] for f in summed["trackFiles"]), summed["confirmed"])
        # The table per file: file, tracks and the efficiency per threshold.
        for path, entry in zip(self.runs, summed["trackFiles"]):
            line = next(l for l in run.stdout.splitlines() if l.strip().startswith(path))
            fields = line.split()
            self.assertEqual(int(fields[1]), 3000)
            self.assertEqual([float(v) for v in fields[2:]],
                             [round(t["all"]["efficiency"], 4) for t in entry["thresholds"]])

    def test_sensor_under_test_chosen_by_id(self):
        # Sensor 2 fires on every written track; sensors 1, 3 and 4 predict it
        # where sensor 3 fired. The file holds no threshold of sensor 2.
        _, summary = self.analyse("dut2", self.runs[0], "--sensor-under-test", "2")
        self.assertEqual(summary["sensorUnderTest"], 2)
        self.assertEqual([t["threshold"] for t in summary["thresholds"]], [0])
        four_hit = (uproot.open(self.runs[0])["teloTracks"]["nHits"].array(library="np") == 4).sum()
        self.assertEqual(summary["notCounted"]["telescopeIncomplete"], 3000 - four_hit)
        self.assertEqual(summary["missed"], 0)
        self.assertGreater(summary["confirmed"], 0.8 * four_hit)

    def test_slope_and_chi_square_cuts_remove_the_tracks_beyond_them(self):
        # The per-hit errors come from the description the file keeps.
        _, loose = self.analyse("loose", self.runs[0])
        slopes, probs = telescope_fits(self.runs[0], DUT, loose["cuts"]["trackErrorMm"])
        # Pixel hits repeat values: each limit lies half-way between two of them.
        def between(values, fraction):
            distinct = np.unique(np.round(values, 9))
            k = int(fraction * (len(distinct) - 1))
            return float((distinct[k] + distinct[k + 1]) / 2)
        limit = between(slopes, 0.8)
        _, steep = self.analyse("steep", self.runs[0], "--max-slope", str(limit))
        self.assertEqual(steep["notCounted"]["slope"], int((slopes > limit).sum()))
        p = between(probs.min(axis=1), 0.3)
        _, poor = self.analyse("poor", self.runs[0], "--min-prob", str(p))
        self.assertEqual(poor["notCounted"]["chiSquare"], int((probs.min(axis=1) < p).sum()))
        self.assertEqual(loose["notCounted"]["slope"] + loose["notCounted"]["chiSquare"], 0)
        self.assertEqual(loose["cuts"]["maxSlopeMrad"], None)
        self.assertEqual(steep["cuts"]["maxSlopeMrad"], limit)

    def test_match_radius_and_edge_pixels_act_on_the_counts(self):
        _, wide = self.analyse("wide", self.runs[0], "--edge-pixels", "0", "--match-radius", "1")
        _, narrow = self.analyse("narrow", self.runs[0], "--edge-pixels", "5",
                                 "--match-radius", "0.02")
        self.assertEqual(wide["notCounted"]["nearEdge"], 0)
        self.assertGreater(narrow["notCounted"]["nearEdge"], 0)
        # A 20 um radius misses most hits of a 50 um pixel shifted by the misalignment.
        self.assertLess(narrow["confirmed"] / (narrow["confirmed"] + narrow["missed"]),
                        0.5 * wide["confirmed"] / (wide["confirmed"] + wide["missed"]))

    def test_geometry_file_puts_the_sensors_where_they_are(self):
        geometry = os.path.join(self.tmp, "true.toml")
        with open(geometry, "w") as f:
            for i, (z, angle) in enumerate(zip(Z, (0, 90, 180, 0))):
                role = "under-test" if i + 1 == DUT else "telescope"
                f.write(f"[[sensor]]\nid = {i + 1}\nz = {z}\nangle = {angle}\n"
                        f"shift = [{MISALIGN[i][0]}, {MISALIGN[i][1]}]\nrole = \"{role}\"\n\n")
        _, nominal = self.analyse("nominal", self.runs[0])
        _, aligned = self.analyse("aligned", self.runs[0], "--geometry", geometry)
        centre = expected_fourth_hit_centre(Z, MISALIGN, DUT) * 1000
        for k, axis in enumerate("xy"):
            self.assertAlmostEqual(nominal["residuals"][axis]["meanUm"], centre[k], delta=3)
            self.assertAlmostEqual(aligned["residuals"][axis]["meanUm"], 0, delta=3)
        self.assertEqual(aligned["cuts"]["geometryFile"], geometry)
        # The track error from the resolutions (pitch / sqrt(12)), not 0.1 mm.
        self.assertLess(aligned["cuts"]["trackErrorMm"][0], 0.05)


class AnalyseARunWithClusters(TempDirTest):
    """A run reconstructed from hits of clusters of several pixels: the
    residuals by cluster size and the mean cluster size in the pixel."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        hits = os.path.join(cls.tmp, "hits.root")
        geometry = os.path.join(cls.tmp, "telescope.toml")
        clustered = os.path.join(cls.tmp, "clustered.root")
        cls.track_file = os.path.join(cls.tmp, "clusters.root")
        cls.out_dir = os.path.join(cls.tmp, "analysis")
        # Single pixels, shared over their neighbours by clustered_hits.
        for args in (("simulate", "--hits", hits, "--crossings", "3000", "--seed", "3",
                      "--write-geometry", geometry, "--single-pixel"),
                     ("reconstruct", clustered, "--geometry", geometry, "--out", cls.track_file),
                     ("analyse", cls.track_file, "--out", cls.out_dir)):
            if args[0] == "reconstruct":
                clustered_hits(hits, clustered)
            r = telo(*args)
            if r.returncode != 0:
                raise RuntimeError(r.stderr)
        with open(os.path.join(cls.out_dir, "summary.json"), encoding="utf-8") as f:
            cls.summary = json.load(f)

    def test_each_sensors_residuals_are_counted_by_its_hits_cluster_size(self):
        import ROOT  # noqa: PLC0415
        a = uproot.open(self.track_file)["teloTracks"].arrays(["nHits", "sensorHit", "clusterSize"],
                                                               library="np")
        expected = {i: [0, 0, 0, 0] for i in (1, 2, 3, 4)}
        for n, ids, sizes in zip(a["nHits"], a["sensorHit"], a["clusterSize"]):
            if n == 4:
                for i, size in zip(ids, sizes):
                    expected[int(i)][min(int(size), 4) - 1] += 1
        f = ROOT.TFile.Open(os.path.join(self.out_dir, "analysis.root"))
        for i in (1, 2, 3, 4):
            self.assertGreater(expected[i][1], 500)
            for d in "XY":
                with self.subTest(sensor=i, dimension=d):
                    h = [f.Get(f"hResidual{d}Sensor{i}ClusterSize{k}") for k in ("1", "2", "3", "4plus")]
                    self.assertEqual([x.GetEntries() for x in h], expected[i])
                    self.assertEqual(h[1].GetTitle(), f"Residual in {d.lower()} of sensor {i}, "
                                                      "clusters of 2 pixels")
                    self.assertEqual(h[3].GetTitle(), f"Residual in {d.lower()} of sensor {i}, "
                                                      "clusters of 4 or more pixels")
                    self.assertEqual(sum(x.GetEntries() for x in h),
                                     f.Get(f"hResidualsSensor{i}").GetEntries())
        f.Close()

    def test_the_mean_cluster_size_in_the_pixel_counts_every_confirmed_crossing(self):
        import ROOT  # noqa: PLC0415
        f = ROOT.TFile.Open(os.path.join(self.out_dir, "analysis.root"))
        dut = self.summary["sensorUnderTest"]
        profile = f.Get(f"pClusterSizeInPixelSensor{dut}")
        self.assertEqual(profile.GetEntries(), self.summary["confirmed"])
        cells = [profile.GetBin(bx, by) for bx in range(1, 11) for by in range(1, 11)]
        entries = sum(profile.GetBinEntries(c) for c in cells)
        self.assertEqual(entries, self.summary["confirmed"])
        mean = sum(profile.GetBinContent(c) * profile.GetBinEntries(c) for c in cells) / entries
        self.assertGreater(mean, 1.2)
        self.assertLess(mean, 3.0)
        self.assertEqual(profile.GetXaxis().GetXmin(), -25.0)
        self.assertEqual(profile.GetYaxis().GetXmax(), 25.0)
        f.Close()
        for name in ("residuals_by_cluster_size.png", "cluster_size_in_pixel.png"):
            with open(os.path.join(self.out_dir, name), "rb") as png:
                self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")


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
        expected = (["tracks.root", "tracks.root.truth.json", "tracks.root.truth-points.csv",
                     "telescope.toml", "telescope-aligned.toml"] + ANALYSIS_FILES +
                    ["alignment_sensor%d.png" % i for i in (1, 2, 3, 4)])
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
        cls.empty = os.path.join(cls.tmp, "empty.root")
        open(cls.empty, "w").close()
        cls.truncated = os.path.join(cls.tmp, "truncated.root")
        with open(cls.good, "rb") as f, open(cls.truncated, "wb") as g:
            g.write(f.read()[:3000])

    def test_bad_arguments_give_one_line_and_exit_code_2(self):
        out = os.path.join(self.tmp, "out.root")
        cases = [
            ([], "telo: error: no command given"),
            (["frobnicate"], 'unknown command "frobnicate"'),
            (["simulate"], "--out is required"),
            (["simulate", "--out", out, "--tracks", "abc"], '--tracks: Value abc is not a whole number from 1 to 10000000000'),
            (["simulate", "--out", out, "--tracks", "0"], "--tracks: Value 0 is not a whole number from 1 to 10000000000"),
            (["simulate", "--out", out, "--tracks", "-5"], "--tracks: Value -5 is not a whole number from 1 to 10000000000"),
            (["simulate", "--out", out, "--tracks", "10000000001"], "--tracks: Value 10000000001 is not a whole number from 1 to 10000000000"),
            (["simulate", "--out", out, "--tracks"], "--tracks: 1 required"),
            (["simulate", "--out", out, "--z", "0,1,2"], "--z: At least 4 required but received 3"),
            (["simulate", "--out", out, "--z", "0,0,1,2"], "distinct z positions"),
            (["simulate", "--out", out, "--angles", "0,nan,0,0"], "--angles: Value nan is not a finite number"),
            (["simulate", "--out", out, "--sensor-under-test", "5"], "--sensor-under-test: Value 5 is not a whole number from 1 to 4"),
            (["simulate", "--out", out, "--shaper-curve", "1.5,60,10"], "plateau"),
            (["simulate", "--out", out, "--thresholds", "10,10"], "thresholds must be distinct"),
            (["simulate", "--out", out, "--beam-spot", "40,0,0.1"], "the beam misses the telescope"),
            (["simulate", "--out", out, "--colour", "red"], "unknown option --colour"),
            (["simulate", "--out", out, "--seed", "1", "--seed", "2"], "--seed: At Most 1 required but received 2"),
            (["simulate", "--out", os.path.join(self.tmp, "no", "such", "dir", "x.root"),
              "--tracks", "10"], "telo simulate: error:"),
            (["analyse"], "FILE is required"),
            (["analyse", os.path.join(self.tmp, "missing.root")],
             "missing.root: no such file: cannot be opened as a track file"),
            (["analyse", self.text], "notes.root: not a ROOT file: cannot be opened as a track file"),
            (["analyse", self.empty], "empty.root: empty file: cannot be opened as a track file"),
            (["analyse", self.truncated], "truncated.root: truncated or damaged: "),
            # A bad second file: nothing of the first one's analysis is written.
            (["analyse", self.good, self.empty], "empty.root: empty file"),
            (["analyse", self.good, "--match-radius", "-1"], "--match-radius: Value -1 is not a number above 0 and at most 1000"),
            (["analyse", self.good, "--match-radius", "0"], "--match-radius: Value 0 is not a number above 0 and at most 1000"),
            (["analyse", self.good, "--match-radius", "nan"], "Value nan is not a finite number"),
            (["analyse", self.good, "--edge-pixels", "x"], "--edge-pixels: Value x is not a whole number from 0 to 20"),
            (["analyse", self.good, "--edge-pixels", "21"], "--edge-pixels: Value 21 is not a whole number from 0 to 20"),
            (["analyse", self.good, "--min-prob", "1.5"], "--min-prob: Value 1.5 is not a number from 0 to 1"),
            (["analyse", self.good, "--max-slope", "0"], "--max-slope: Value 0 is not a number above 0"),
            (["analyse", self.good, "--sensor-under-test", "7"],
             "the sensor under test, id 7, is not in " + self.good + " (its sensors: 1, 2, 3, 4)"),
            (["analyse", self.good, "--sensor-under-test", "x"], "--sensor-under-test"),
            (["analyse", self.good, "--geometry", os.path.join(self.tmp, "none.toml")], "none.toml"),
            (["analyse", self.good, "--out", "/dev/null"],
             "cannot use the output directory /dev/null: it exists and is not a directory"),
            (["analyse", self.good, "--out", "/dev/null/sub"],
             "cannot create the output directory /dev/null/sub"),
            (["analyse", self.good, "--out", "/proc/telo-analysis"],
             "cannot create the output directory /proc/telo-analysis"),
            (["demo", "--tracks", "many"], "telo demo: error: --tracks: Value many is not a whole number from 1 to "),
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
                         ["empty.root", "good.root", "good.root.truth-points.csv",
                          "good.root.truth.json", "notes.root", "truncated.root"])


    def test_a_list_with_an_empty_element_is_refused_and_every_other_form_taken(self):
        # CLI11 drops the empty elements of a comma-separated list without a
        # word: every list option of every command refuses them instead.
        out = os.path.join(self.tmp, "lists")
        refused = [
            # command line, the option, its value as refused
            (["simulate", "--thresholds", "40,,50"], "--thresholds", "40,,50"),
            (["simulate", "--thresholds=40,50,"], "--thresholds", "40,50,"),
            (["simulate", "--thresholds", ",40"], "--thresholds", ",40"),
            (["simulate", "--thresholds", ","], "--thresholds", ","),
            (["simulate", "--thresholds", "[40,,50]"], "--thresholds", "[40,,50]"),
            (["simulate", "--thresholds", "40", "50,"], "--thresholds", "50,"),
            (["simulate", "--z", "0,,50,100,150"], "--z", "0,,50,100,150"),
            (["simulate", "--angles", "0,90,180,0,"], "--angles", "0,90,180,0,"),
            (["simulate", "--misalign", ",0,0,0,0,0,0,0,0"], "--misalign", ",0,0,0,0,0,0,0,0"),
            (["simulate", "--shaper-curve", "0.99,,60,10"], "--shaper-curve", "0.99,,60,10"),
            (["simulate", "--sampler-curve", "0.97,45,12,"], "--sampler-curve", "0.97,45,12,"),
            (["simulate", "--beam-spot", "0,0,,2"], "--beam-spot", "0,0,,2"),
            (["demo", "--thresholds", "40,,50"], "--thresholds", "40,,50"),
            (["demo", "--z", "0,50,,100,150"], "--z", "0,50,,100,150"),
            (["align", self.good, "--geometry", "g.toml", "--fix", "1,,4"], "--fix", "1,,4"),
            (["align", self.good, "--geometry", "g.toml", "--fix=,1,4"], "--fix", ",1,4"),
        ]
        for args, option, value in refused:
            with self.subTest(args=args):
                run = telo(*args, "--out", out, cwd=self.tmp)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr, f"telo {args[0]}: error: {option}: Value {value} has an "
                                             f"empty element (see 'telo {args[0]} --help')\n")
                self.assertFalse(os.path.exists(out))
        accepted = [
            # thresholds given, thresholds of the truth
            (["--thresholds", "40,50"], [40, 50]),
            (["--thresholds", "40", "50"], [40, 50]),
            (["--thresholds=40,50"], [40, 50]),
            (["--thresholds", "[40,50]"], [40, 50]),
            (["--thresholds", "40"], [40]),
            (["--thresholds", "40,50", "--z", "0,50,100,150"], [40, 50]),
        ]
        for args, thresholds in accepted:
            with self.subTest(args=args):
                run = telo("simulate", "--out", out + ".root", "--tracks", "10", *args)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(out + ".root.truth.json", encoding="utf-8") as f:
                    truth = json.load(f)
                self.assertEqual([t["threshold"] for t in truth["thresholds"]], thresholds)
                os.remove(out + ".root")
                os.remove(out + ".root.truth.json")
                os.remove(out + ".root.truth-points.csv")


class ProgressBar(TempDirTest):
    def test_progress_bar_on_stderr_only_when_it_is_a_terminal(self):
        run, terminal = run_on_terminal([TELO, "simulate", "--out", os.path.join(self.tmp, "p.root"),
                                         "--tracks", "300"])
        self.assertEqual(run.returncode, 0)
        self.assertIn(b"simulating [", terminal)
        self.assertIn(b"100% (300/300)", terminal)
        self.assertNotIn("\r", run.stdout)
        self.assertIn("Writing tracks: 300", run.stdout)  # the library's progress stays on stdout



class ReproducibleOutputs(unittest.TestCase):
    """The same inputs and options give the same bytes, whatever the heap's
    addresses (which change from run to run) and the number of threads."""

    TEXT_FILES = ["summary.json", "efficiency.csv", "telescope.toml", "telescope-aligned.toml",
                  "tracks.root.truth.json"]

    def test_two_demo_runs_and_two_campaigns_write_the_same_bytes(self):
        runs = []
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b, \
                tempfile.TemporaryDirectory() as c:
            # The allocator's settings of the last run move its objects around.
            for d, tunables in ((a, ""), (b, ""), (c, "glibc.malloc.tcache_count=0")):
                run = telo("demo", "--tracks", "2000", "--out", "demo", cwd=d,
                           env=dict(os.environ, GLIBC_TUNABLES=tunables))
                self.assertEqual(run.returncode, 0, run.stderr)
                runs.append({name: open(os.path.join(d, "demo", name), "rb").read()
                             for name in self.TEXT_FILES})
            # A track file holds the time it was written, so its checksum in the
            # summary's provenance differs; its size and every other byte do not.
            for run in runs:
                run["summary.json"] = re.sub(rb'("file": "[^"]*[.]root",\s*"md5": )"[0-9a-f]{32}"',
                                             rb'\1"TRACK FILE"', run["summary.json"])
            for name in self.TEXT_FILES:
                self.assertEqual(runs[0][name], runs[1][name], name)
                self.assertEqual(runs[0][name], runs[2][name], name)
            # The track files' entries too (the files hold their times).
            entries = []
            for d in (a, c):
                with uproot.open(os.path.join(d, "demo", "tracks.root")) as f:
                    tree = f["teloTracks"]
                    entries.append({k: tree[k].array(library="ak").to_list() for k in tree.keys()})
            self.assertEqual(entries[0], entries[1])
            # A campaign of both runs' track files on one thread and on four.
            campaigns = []
            for threads in ("1", "4"):
                run = telo("campaign", os.path.join("demo", "tracks.root"),
                           os.path.join(b, "demo", "tracks.root"), "--threads", threads,
                           "--out", "campaign-" + threads, cwd=a)
                self.assertEqual(run.returncode, 0, run.stderr)
                campaigns.append({name: open(os.path.join(a, "campaign-" + threads, name),
                                             "rb").read()
                                  for name in ("summary.json", "campaign.csv")})
            # Only the engine the summary names and the command line differ.
            self.assertIn(b'"engine": "one thread"', campaigns[0]["summary.json"])
            campaigns[0]["summary.json"] = campaigns[0]["summary.json"].replace(
                b'"engine": "one thread"', b'"engine": "4 threads"').replace(
                b'--threads 1 --out campaign-1"', b'--threads 4 --out campaign-4"')
            self.assertEqual(campaigns[0], campaigns[1])


if __name__ == "__main__":
    unittest.main()
