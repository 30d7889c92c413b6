"""telo campaign: ten simulated runs through three engines (one thread,
implicit multi-threading, Dask with two local workers) give the same
results, each run equals `telo analyse` of its file (also with another
sensor under test and the track error of its own planes), one file is one
run whatever names it, workers of several threads are refused, the sum over runs
equals the analysis of one file holding all their tracks, bad runs are
named, a run with clusters equals `telo analyse` of its file, and RDataFrame
reads every column the campaign uses."""

import csv
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
import uproot

from clustered_hits import clustered_hits
from terminal import run_on_terminal

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TOOLS_DIR = os.environ.get("TELO_TOOLS_DIR", os.path.join(BUILD_DIR, "tests", "tools"))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
LIBRARY = os.path.join(BUILD_DIR, "src", "libTelo.so")
JOIN = os.path.join(TOOLS_DIR, "joinTrackFiles")

RUNS = 10
TRACKS = 2500
# Two settings: bias in five steps (two runs each), angle in two.
BIAS = [-50, -50, -100, -100, -150, -150, -200, -200, -250, -250]
ANGLE = [0, 10] * 5
THRESHOLDS = ["20,40,60", "30,50"]
# The columns the campaign reads with RDataFrame.
COLUMNS = ["sensorIds", "sensorZs", "sensorPhis", "xAlign", "yAlign", "bx", "fourthSensor",
           "fourthSensorThresh", "nHits", "sensorHit", "xHit", "yHit"]


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args, timeout=180, cwd=None):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=timeout, cwd=cwd)


def is_sanitized(library):
    with open(library, "rb") as f:
        return b"libasan" in f.read()


def descendants(root):
    """The pids of root and of every process below it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found = {root}
    grown = True
    while grown:
        grown = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.add(pid)
                grown = True
    return found


def final_progress(campaign_list, out, *options):
    """Runs the campaign of the list with standard error on a terminal and
    gives the last state its progress line showed (text)."""
    run, terminal = run_on_terminal([TELO, "campaign", campaign_list, "--out", out, *options],
                                    timeout=180)
    if run.returncode != 0:
        raise AssertionError(terminal.decode(errors="replace"))
    states = [s.strip() for s in terminal.decode().split("\r") if s.strip()]
    return states[-1] if states else ""


# The last state of a finished campaign's progress line: every run and
# track done, at whatever rate.
FINISHED = r"campaign \[#{30}\] 100% runs 3/3 tracks 7500/7500 \S+ tracks/s \S+ left$"


def summary_of(out_dir):
    with open(os.path.join(out_dir, "summary.json"), encoding="utf-8") as f:
        summary = json.load(f)
    summary.pop("engine")
    summary["provenance"].pop("commandLine")  # names the engine and the folder
    return summary


def counts(efficiencies):
    """{(threshold, pixels): (confirmed, crossings)} of a list of efficiencies."""
    return {(e["threshold"], e["pixels"]): (e["confirmed"], e["crossings"]) for e in efficiencies}


def camel_case(name):
    first, *rest = name.split("_")
    return first + "".join(word.capitalize() for word in rest)


def histograms_of(path):
    """Every histogram of a campaign.root as arrays of bin contents, read
    through ROOT (the counts are a THnSparse, which only ROOT reads)."""
    import ROOT  # noqa: PLC0415
    f = ROOT.TFile.Open(path)
    contents = {}
    for key in f.GetListOfKeys():
        h = key.ReadObj()
        if isinstance(h, ROOT.THnSparse):
            bins = {}
            coords = ROOT.std.vector["int"](h.GetNdimensions())
            for i in range(h.GetNbins()):
                content = h.GetBinContent(i, coords.data())
                bins[tuple(coords)] = content
            contents[key.GetName()] = bins
        elif isinstance(h, ROOT.TH2):
            contents[key.GetName()] = np.array(
                [[h.GetBinContent(i, j) for j in range(h.GetNbinsY() + 2)]
                 for i in range(h.GetNbinsX() + 2)])
        elif isinstance(h, ROOT.TEfficiency):
            total = h.GetTotalHistogram()
            passed = h.GetPassedHistogram()
            contents[key.GetName()] = np.array(
                [(passed.GetBinContent(i), total.GetBinContent(i)) for i in range(total.GetNbinsX() + 2)])
    f.Close()
    return contents


# Sets a campaign up on this machine with ROOT declaring the headers in the
# order given (ROOT keeps them in a set) and exits 1 when one fails.
DECLARE_IN_ORDER = """
import sys, tempfile
sys.path.insert(0, sys.argv[1])
import ROOT
from telo import campaign
declared = []
ROOT.RDF.Distributed.DistributeHeaders = lambda paths: declared.extend(
    bool(ROOT.gInterpreter.Declare(f'#include "{p}"')) for p in paths)
ROOT.RDF.Distributed.DistributeSharedLibs = lambda paths: None
with tempfile.TemporaryDirectory() as folder:
    campaign._set_up_locally(ROOT, {"libraries": [], "headers": sys.argv[2:]}, folder)
sys.exit(0 if declared and all(declared) else 1)
"""


class Campaign(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="telo-campaign-test-")
        cls.files = []
        for i in range(RUNS):
            path = os.path.join(cls.tmp, f"run{i:02d}.root")
            # Single pixels: the joining tool below copies the classic branches only.
            r = telo("simulate", "--out", path, "--tracks", str(TRACKS), "--seed", str(100 + i),
                     "--thresholds", THRESHOLDS[i % 2], "--single-pixel")
            if r.returncode != 0:
                raise RuntimeError(r.stderr)
            cls.files.append(path)
        cls.list = os.path.join(cls.tmp, "runs.txt")
        with open(cls.list, "w", encoding="utf-8") as f:
            f.write("# a bias and angle scan\nfile bias angle\n")
            for path, bias, angle in zip(cls.files, BIAS, ANGLE):
                f.write(f"{os.path.basename(path)} {bias} {angle}\n")
        cls.results = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def campaign(self, name, *options):
        """Runs the campaign of the list into its own folder (once per name)."""
        if name not in self.results:
            out = os.path.join(self.tmp, name)
            r = telo("campaign", self.list, "--out", out, *options)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.results[name] = out
        return self.results[name]

    def test_engines_agree_bin_for_bin(self):
        one = self.campaign("one", "--threads", "1")
        many = self.campaign("many", "--threads", "4")
        self.assertEqual(summary_of(one), summary_of(many))
        with open(os.path.join(one, "campaign.csv")) as a, open(os.path.join(many, "campaign.csv")) as b:
            self.assertEqual(a.read(), b.read())
        h1, h4 = histograms_of(os.path.join(one, "campaign.root")), histograms_of(
            os.path.join(many, "campaign.root"))
        self.assertEqual(sorted(h1), sorted(h4))
        for name in h1:
            if isinstance(h1[name], dict):
                self.assertEqual(h1[name], h4[name], name)
            else:
                np.testing.assert_array_equal(h1[name], h4[name], name)
        self.assertGreater(sum(h1["hCampaignCounts"].values()), RUNS * TRACKS / 2)

    def test_each_run_is_telo_analyse_of_its_file(self):
        summary = summary_of(self.campaign("one", "--threads", "1"))
        self.assertEqual(len(summary["runs"]), RUNS)
        for i in (0, 7):
            out = os.path.join(self.tmp, f"analyse{i}")
            r = telo("analyse", self.files[i], "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
                analysed = json.load(f)
            run = summary["runs"][i]
            self.assertEqual(run["settings"], {"bias": BIAS[i], "angle": ANGLE[i]})
            self.assertEqual(run["tracks"]["total"], TRACKS)
            self.assertEqual(run["tracks"]["confirmed"], analysed["confirmed"])
            self.assertEqual(run["tracks"]["missed"], analysed["missed"])
            # Each reason not to count a track, "near_edge" here and "nearEdge" there.
            skipped = {camel_case(k): n for k, n in run["tracks"].items()
                       if k not in ("total", "confirmed", "missed")}
            self.assertEqual(skipped, analysed["notCounted"])
            expected = {}
            for t in analysed["thresholds"]:
                for pixels in ("all", "shaper", "sampler"):
                    v = t[pixels]
                    expected[(t["threshold"], pixels)] = (v["confirmed"], v["crossings"])
            self.assertEqual(counts(run["efficiencies"]), expected)
            # Same intervals from the same counts.
            for e in run["efficiencies"]:
                t = next(t for t in analysed["thresholds"] if t["threshold"] == e["threshold"])
                self.assertAlmostEqual(e["low"], t[e["pixels"]]["low"], places=12)
                self.assertAlmostEqual(e["high"], t[e["pixels"]]["high"], places=12)

    def test_sum_over_runs_is_the_analysis_of_all_their_tracks(self):
        summary = summary_of(self.campaign("one", "--threads", "1"))
        joined = os.path.join(self.tmp, "joined.root")
        r = subprocess.run([JOIN, joined, *self.files], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = os.path.join(self.tmp, "joined-campaign")
        r = telo("campaign", joined, "--out", out, "--threads", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        whole = summary_of(out)
        self.assertEqual(counts(summary["campaign"]["efficiencies"]),
                         counts(whole["campaign"]["efficiencies"]))
        self.assertEqual(summary["campaign"]["tracks"], RUNS * TRACKS)
        # A setting value sums the counts of its runs.
        by_bias = {g["value"]: g for g in summary["settings"]["bias"]}
        self.assertEqual(sorted(by_bias), sorted(set(BIAS)))
        group = by_bias[-100]
        self.assertEqual([os.path.basename(f) for f in group["runs"]], ["run02.root", "run03.root"])
        runs = [counts(summary["runs"][i]["efficiencies"]) for i in (2, 3)]
        expected = {}
        for run in runs:
            for key, (k, n) in run.items():
                k0, n0 = expected.get(key, (0, 0))
                expected[key] = (k0 + k, n0 + n)
        self.assertEqual(counts(group["efficiencies"]), expected)
        with open(os.path.join(self.campaign("one", "--threads", "1"), "campaign.csv")) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), RUNS)
        self.assertEqual(rows[3]["bias"], "-100")
        self.assertEqual(int(rows[3]["tracks"]), TRACKS)
        self.assertTrue(os.path.getsize(os.path.join(self.campaign("one"), "efficiency_vs_bias.png")))

    def test_a_unit_in_brackets_labels_the_pictures_and_the_name_stays(self):
        units = os.path.join(self.tmp, "units.txt")
        with open(units, "w", encoding="utf-8") as f:
            f.write(f"file bias[V] angle\n{self.files[0]} -50 0\n{self.files[1]} -100 10\n")
        out = os.path.join(self.tmp, "units")
        r = telo("campaign", units, "--out", out, "--threads", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(n for n in os.listdir(out) if n.endswith(".png")),
                         ["efficiency.png", "efficiency_vs_angle.png", "efficiency_vs_bias.png"])
        self.assertEqual(sorted(summary_of(out)["settings"]), ["angle", "bias[V]"])
        with open(os.path.join(out, "campaign.csv")) as f:
            self.assertEqual(list(csv.DictReader(f))[1]["bias[V]"], "-100")

    def test_a_threshold_scan_is_fitted_with_the_simulated_s_curves(self):
        # One run per threshold, the threshold also a setting of the list.
        scan = os.path.join(self.tmp, "scan.txt")
        thresholds = list(range(20, 90, 10))
        with open(scan, "w", encoding="utf-8") as f:
            f.write("file threshold[DAC]\n")
            for t in thresholds:
                path = os.path.join(self.tmp, f"scan{t}.root")
                r = telo("simulate", "--out", path, "--tracks", "4000", "--seed", str(t),
                         "--thresholds", str(t), "--single-pixel")
                self.assertEqual(r.returncode, 0, r.stderr)
                f.write(f"{path} {t}\n")
        out = os.path.join(self.tmp, "scan")
        r = telo("campaign", scan, "--out", out, "--threads", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        summary = summary_of(out)
        fits = summary["settingSCurves"]["threshold[DAC]"]
        truth = {"shaper": (0.99, 60, 10), "sampler": (0.97, 45, 12)}
        for pixels, (plateau, t50, width) in truth.items():
            with self.subTest(pixels=pixels):
                fit = fits[pixels]
                self.assertEqual(fit["outcome"], "converged")
                self.assertEqual(fit["degreesOfFreedom"], len(thresholds) - 3)
                self.assertAlmostEqual(fit["threshold50"], t50, delta=4 * fit["threshold50Error"])
                self.assertAlmostEqual(fit["width"], width, delta=4 * fit["widthError"])
                self.assertAlmostEqual(fit["plateau"], plateau, delta=4 * fit["plateauError"] + 0.005)
        # Each run's data hold its threshold: against them, the same points.
        self.assertEqual(summary["campaign"]["sCurves"], fits)
        self.assertEqual({run["sCurves"]["all"]["outcome"] for run in summary["runs"]},
                         {"too few points"})
        self.assertIsNone(summary["runs"][0]["sCurves"]["all"]["threshold50"])
        # A setting that is no threshold is not fitted.
        self.assertEqual(summary_of(self.campaign("one", "--threads", "1"))["settingSCurves"], {})
        self.assertTrue(os.path.getsize(os.path.join(out, "efficiency_vs_threshold.png")))

    def test_a_damaged_run_is_named_and_skipped_only_when_asked(self):
        damaged = os.path.join(self.tmp, "damaged.root")
        with open(self.files[1], "rb") as f, open(damaged, "wb") as g:
            g.write(f.read()[:20000])
        listed = os.path.join(self.tmp, "damaged.txt")
        with open(listed, "w", encoding="utf-8") as f:
            f.write(f"file bias\n{self.files[0]} 1\n{damaged} 2\n{self.files[2]} 3\n")
        out = os.path.join(self.tmp, "damaged-out")
        r = telo("campaign", listed, "--out", out)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        self.assertIn("1 bad run", r.stderr)
        self.assertIn(damaged + ": refused", r.stderr)
        self.assertFalse(os.path.exists(out))
        r = telo("campaign", listed, "--out", out, "--skip-bad")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("skipping bad run " + damaged, r.stderr)
        summary = summary_of(out)
        self.assertEqual([run["file"] for run in summary["runs"]], [self.files[0], self.files[2]])
        self.assertEqual(len(summary["skipped_runs"]), 1)
        self.assertTrue(summary["skipped_runs"][0].startswith(damaged + ": refused"))

    def test_progress_counts_every_run_and_track_done(self):
        listed = os.path.join(self.tmp, "three.txt")
        with open(listed, "w", encoding="utf-8") as f:
            f.write("file bias\n" + "".join(f"{self.files[i]} {i}\n" for i in (4, 0, 9)))
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                out = os.path.join(self.tmp, "progress" + threads)
                self.assertRegex(final_progress(listed, out, "--threads", threads), FINISHED)

    def test_bad_command_lines(self):
        for args, message in [
            ([os.path.join(self.tmp, "none.txt")], "cannot read the run list"),
            ([self.list, "--threads", "2", "--dask", "tcp://127.0.0.1:1"], "exclude each other"),
            ([self.list, "--dask", "127.0.0.1;rm -rf /"], "is not a scheduler address"),
            ([self.files[0], self.list], "is not a track file"),
            ([self.list, "--match-radius", "0"], "--match-radius"),
        ]:
            r = telo("campaign", *args, "--out", os.path.join(self.tmp, "never"))
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(message, r.stderr)
            self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.tmp, "never")))

    def test_the_shipped_loader_header_may_be_included_once_per_task(self):
        # A worker includes the shipped headers for each task it runs; a
        # second inclusion must not be a redefinition.
        sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
        try:
            from telo import campaign  # noqa: PLC0415
        finally:
            sys.path.pop(0)
        import ROOT  # noqa: PLC0415
        path = os.path.join(self.tmp, "teloLoadLibraries.0123abcd.h")
        with open(path, "w", encoding="utf-8") as f:
            f.write(campaign._loader_header("0123abcd", []))
        for _ in range(2):
            self.assertTrue(ROOT.gInterpreter.Declare(f'#include "{path}"'))
        with self.assertRaises(campaign.CampaignError):
            campaign._loader_header("0123abcd; int x", [])

    def test_the_kernel_header_may_be_declared_first_from_the_build_tree(self):
        # It includes a header of the library's, which lies in another folder.
        headers = [os.path.join(SOURCE_DIR, "campaign", "TeloCampaignKernel.h"),
                   *sorted(glob.glob(os.path.join(SOURCE_DIR, "inc", "*.h")))]
        r = subprocess.run([sys.executable, "-c", DECLARE_IN_ORDER,
                            os.path.join(SOURCE_DIR, "python"), *headers],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_rdataframe_reads_every_column_the_campaign_uses(self):
        import ROOT  # noqa: PLC0415
        ROOT.EnableImplicitMT(2)
        try:
            frame = ROOT.RDataFrame("teloTracks", self.files[0])
            read = frame.AsNumpy(COLUMNS)
        finally:
            ROOT.DisableImplicitMT()
        # With several threads the entries come in any order: compare as sets
        # of rows per column.
        with uproot.open(self.files[0]) as f:
            tree = f["teloTracks"]
            expected = tree.arrays(COLUMNS, library="np")
        self.assertEqual(len(read["bx"]), TRACKS)
        for column in COLUMNS:
            ours = [np.asarray(v) for v in read[column]]
            theirs = [np.asarray(v) for v in expected[column]]
            self.assertEqual(sorted(map(tuple, map(np.atleast_1d, ours))),
                             sorted(map(tuple, map(np.atleast_1d, theirs))), column)
        # The fourth-hit residuals, whose leaves carry other names than their
        # branches, are read with TTree::Draw or uproot (see the README).
        with uproot.open(self.files[0]) as f:
            resid = f["teloTracks"]["residFourthX"].array(library="np")
        self.assertEqual(len(resid), TRACKS)


# A telescope whose planes differ in resolution, so that the per-hit error
# of the line through three of them depends on which sensor is under test.
GEOMETRY = """
[[sensor]]
id = 1
z = 0.0
[[sensor]]
id = 2
z = 50.0
angle = 90.0
resolution = [0.004, 0.006]
{role2}
[[sensor]]
id = 3
z = 100.0
angle = 180.0
resolution = [0.04, 0.03]
{role3}
[[sensor]]
id = 4
z = 150.0
"""


class CampaignOfOtherSensorsUnderTest(unittest.TestCase):
    """Two runs simulated from descriptions with another sensor under test:
    the campaign measures each as `telo analyse` of its file does, and
    counts one file once whatever names it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="telo-campaign-sensors-")
        cls.geometry = os.path.join(cls.tmp, "telescope.toml")
        with open(cls.geometry, "w", encoding="utf-8") as f:
            f.write(GEOMETRY.format(role2="", role3='role = "under-test"'))
        cls.files = []
        for i, (role2, role3) in enumerate([("", 'role = "under-test"'), ('role = "under-test"', "")]):
            described = os.path.join(cls.tmp, f"simulated{i}.toml")
            with open(described, "w", encoding="utf-8") as f:
                f.write(GEOMETRY.format(role2=role2, role3=role3))
            path = os.path.join(cls.tmp, f"run{i}.root")
            r = telo("simulate", "--geometry", described, "--out", path, "--tracks", "2000",
                     "--seed", str(7 + i))
            if r.returncode != 0:
                raise RuntimeError(r.stderr)
            cls.files.append(path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_each_run_takes_the_track_error_of_its_own_sensor_under_test(self):
        # A chi-square cut, so that the track error shows in the counts.
        cuts = ["--geometry", self.geometry, "--min-prob", "0.01"]
        out = os.path.join(self.tmp, "campaign")
        r = telo("campaign", *self.files, "--out", out, "--threads", "2", *cuts)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = summary_of(out)["runs"]
        analysed = []
        for i, path in enumerate(self.files):
            into = os.path.join(self.tmp, f"analyse{i}")
            r = telo("analyse", path, "--out", into, *cuts)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(into, "summary.json"), encoding="utf-8") as f:
                analysed.append(json.load(f))
        self.assertEqual([a["sensorUnderTest"] for a in analysed], [3, 2])
        # The two runs' lines are fitted through different planes.
        self.assertNotEqual(analysed[0]["cuts"]["trackErrorMm"], analysed[1]["cuts"]["trackErrorMm"])
        for run, a in zip(runs, analysed):
            skipped = {camel_case(k): n for k, n in run["tracks"].items()
                       if k not in ("total", "confirmed", "missed")}
            self.assertEqual((run["tracks"]["confirmed"], run["tracks"]["missed"], skipped),
                             (a["confirmed"], a["missed"], a["notCounted"]), run["file"])
        self.assertGreater(analysed[0]["notCounted"]["chiSquare"], 0)

    def test_one_file_in_any_spelling_is_one_run(self):
        first = self.files[0]
        linked = os.path.join(self.tmp, "linked.root")
        hard = os.path.join(self.tmp, "hard.root")
        if not os.path.lexists(linked):
            os.symlink(os.path.basename(first), linked)
        if not os.path.exists(hard):
            os.link(first, hard)
        # A list named from its own folder takes its names as they stand.
        listed = os.path.join(self.tmp, "twice.txt")
        out = os.path.join(self.tmp, "never")
        for spelling, message in [
            (first, f"run0.root twice (again as {first})"),
            ("linked.root", "run0.root twice (again as linked.root)"),
            ("hard.root", "run0.root twice (again as hard.root)"),
            ("./run0.root", "./run0.root twice"),
        ]:
            with open(listed, "w", encoding="utf-8") as f:
                f.write(f"run0.root\nrun1.root\n{spelling}\n")
            r = telo("campaign", "twice.txt", "--out", out, cwd=self.tmp)
            self.assertEqual((r.returncode, r.stderr),
                             (2, f"telo campaign: error: twice.txt names the track file {message}\n"))
            self.assertFalse(os.path.exists(out))
        # Also on the command line, a relative name beside an absolute one.
        r = telo("campaign", "run0.root", first, "--out", out, cwd=self.tmp)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "telo campaign: error: the command line names the track file "
                                   f"run0.root twice (again as {first})\n")
        self.assertFalse(os.path.exists(out))


class CampaignOfARunWithClusters(unittest.TestCase):
    """A run reconstructed from hits of clusters of several pixels, whose
    track file has the cluster branches, beside a run without them: the
    campaign measures each as `telo analyse` of its file does."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="telo-campaign-clusters-")
        hits = os.path.join(cls.tmp, "hits.root")
        geometry = os.path.join(cls.tmp, "telescope.toml")
        r = telo("simulate", "--hits", hits, "--crossings", "3000", "--seed", "3",
                 "--write-geometry", geometry)
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        clustered = os.path.join(cls.tmp, "clustered.root")
        clustered_hits(hits, clustered)
        cls.files = [os.path.join(cls.tmp, "clusters.root"), os.path.join(cls.tmp, "pixels.root")]
        r = telo("reconstruct", clustered, "--geometry", geometry, "--out", cls.files[0])
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        r = telo("simulate", "--out", cls.files[1], "--tracks", "2000", "--seed", "4",
                 "--single-pixel")
        if r.returncode != 0:
            raise RuntimeError(r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_each_run_is_telo_analyse_of_its_file(self):
        with uproot.open(self.files[0]) as f:
            sizes = np.bincount(np.concatenate(f["teloTracks"]["clusterSize"].array(library="np")))
        self.assertGreater(sizes[2], 1000)
        self.assertGreater(sizes[3], 100)
        with uproot.open(self.files[1]) as f:
            self.assertNotIn("clusterSize", f["teloTracks"].keys())
        cuts = ["--min-prob", "0.01"]
        out = os.path.join(self.tmp, "campaign")
        r = telo("campaign", *self.files, "--out", out, "--threads", "2", *cuts)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = summary_of(out)["runs"]
        for i, path in enumerate(self.files):
            into = os.path.join(self.tmp, f"analyse{i}")
            r = telo("analyse", path, "--out", into, *cuts)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(into, "summary.json"), encoding="utf-8") as f:
                analysed = json.load(f)
            run = runs[i]
            skipped = {camel_case(k): n for k, n in run["tracks"].items()
                       if k not in ("total", "confirmed", "missed")}
            self.assertEqual((run["tracks"]["confirmed"], run["tracks"]["missed"], skipped),
                             (analysed["confirmed"], analysed["missed"], analysed["notCounted"]),
                             path)
            expected = {}
            for t in analysed["thresholds"]:
                for pixels in ("all", "shaper", "sampler"):
                    expected[(t["threshold"], pixels)] = (t[pixels]["confirmed"],
                                                          t[pixels]["crossings"])
            self.assertEqual(counts(run["efficiencies"]), expected, path)
            self.assertGreater(analysed["confirmed"], 1000, path)


@unittest.skipIf(os.access(LIBRARY, os.R_OK) and is_sanitized(LIBRARY),
                 "the workers' Python cannot load a sanitized libTelo")
class DaskCampaign(unittest.TestCase):
    """The same runs on a LocalCluster of two worker processes on 127.0.0.1."""

    @classmethod
    def setUpClass(cls):
        from dask.distributed import Client, LocalCluster  # noqa: PLC0415
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None)
        cls.client = Client(cls.cluster)
        cls.base = Campaign
        Campaign.setUpClass()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        Campaign.tearDownClass()

    def test_listens_on_the_loopback_only(self):
        addresses = [self.cluster.scheduler_address, *self.client.scheduler_info()["workers"]]
        self.assertEqual(len(addresses), 3)
        for address in addresses:
            self.assertTrue(address.startswith("tcp://127.0.0.1:"), address)
        # Every listening socket of this process and of its descendants (the
        # nannies and workers), the dashboard included.
        ours = descendants(os.getpid())
        listening = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
        sockets = [line.split()[3] for line in listening.splitlines()
                   if any(f"pid={pid}," in line for pid in ours)]
        self.assertGreaterEqual(len(sockets), 3)
        for local in sockets:
            self.assertTrue(local.startswith("127.0.0.1:"), local)

    def test_dask_gives_the_results_of_one_thread(self):
        # From a folder whose own "telo" package would fail: the program runs
        # the Python side beside it, whatever the current folder holds.
        decoy = os.path.join(Campaign.tmp, "decoy")
        os.makedirs(os.path.join(decoy, "telo"))
        with open(os.path.join(decoy, "telo", "__init__.py"), "w", encoding="utf-8") as f:
            f.write("raise SystemExit('the telo package of the current folder ran')\n")
        out = os.path.join(Campaign.tmp, "dask")
        r = telo("campaign", Campaign.list, "--out", out, "--dask", self.cluster.scheduler_address,
                 cwd=decoy)
        self.assertEqual(r.returncode, 0, r.stderr)
        one = os.path.join(Campaign.tmp, "dask-one")
        r = telo("campaign", Campaign.list, "--out", one, "--threads", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary_of(out), summary_of(one))
        h1, hd = histograms_of(os.path.join(one, "campaign.root")), histograms_of(
            os.path.join(out, "campaign.root"))
        self.assertEqual(sorted(h1), sorted(hd))
        for name in h1:
            if isinstance(h1[name], dict):
                self.assertEqual(h1[name], hd[name], name)
            else:
                np.testing.assert_array_equal(h1[name], hd[name], name)

    def test_progress_counts_every_run_and_track_done(self):
        listed = os.path.join(Campaign.tmp, "three-dask.txt")
        with open(listed, "w", encoding="utf-8") as f:
            f.write("file bias\n" + "".join(f"{Campaign.files[i]} {i}\n" for i in (4, 0, 9)))
        out = os.path.join(Campaign.tmp, "progress-dask")
        self.assertRegex(
            final_progress(listed, out, "--dask", self.cluster.scheduler_address), FINISHED)

    def doomed_campaign(self, cluster, env=None):
        """Starts the campaign of the list on cluster (out into "doomed")."""
        out = os.path.join(Campaign.tmp, "doomed")
        job = subprocess.Popen([TELO, "campaign", Campaign.list, "--out", out, "--dask",
                                cluster.scheduler_address], env=env, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return job, out

    def finish(self, job, out):
        """The one line of the failed campaign's stderr."""
        try:
            _, stderr = job.communicate(timeout=120)
        finally:
            job.kill()
        self.assertEqual(job.returncode, 2, stderr)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(len(stderr.strip().splitlines()), 1, stderr)
        return stderr.strip()

    def test_a_worker_that_dies_fails_the_command_naming_its_runs(self):
        from dask.distributed import LocalCluster  # noqa: PLC0415
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None) as doomed:
            job, out = self.doomed_campaign(doomed)
            try:
                worker, held = self.stop_a_worker_holding_a_task(doomed.scheduler)
            except BaseException:
                job.kill()
                raise
            os.kill(worker.pid, signal.SIGKILL)
            last = self.finish(job, out)
        # The runs of the tasks the worker held: the files of their ranges.
        named = ("run " if len(held) == 1 else "runs ") + ", ".join(held)
        them = "it" if len(held) == 1 else "them"
        self.assertTrue(last.endswith(f": {named} failed on the cluster: the worker "
                                      f"{worker.address} died while processing {them}"), last)
        self.assertLess(len(held), RUNS)

    @staticmethod
    def stop_a_worker_holding_a_task(scheduler, seconds=90):
        """Stops (SIGSTOP) the first worker that processes a task of the
        campaign, so that what it holds stays put; returns the worker and
        the track files of the tasks it holds, in the list's order."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for ws in list(scheduler.workers.values()):
                if any(str(ts.key).startswith("dask_mapper") for ts in ws.processing):
                    os.kill(ws.pid, signal.SIGSTOP)
                    time.sleep(0.5)
                    files = set()
                    for ts in ws.processing:
                        r = ts.run_spec.args[0]
                        files.update(r.filenames[r.first_file_idx:r.last_file_idx])
                    return ws, [f for f in Campaign.files if f in files]
            time.sleep(0.02)
        raise AssertionError("no worker took a task of the campaign")

    @staticmethod
    def wait_for_a_new_client(scheduler, known, seconds=90):
        """Returns once a client not among known has connected."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if set(scheduler.clients) - known:
                return
            time.sleep(0.01)
        raise AssertionError("the campaign's client never connected")

    def test_a_cluster_left_without_workers_fails_naming_the_runs(self):
        from dask.distributed import LocalCluster  # noqa: PLC0415
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None) as doomed:
            known = set(doomed.scheduler.clients)
            job, out = self.doomed_campaign(doomed, dict(os.environ, TELO_NO_WORKER_SECONDS="5"))
            # The workers go once the campaign's client has connected, while it
            # still loads ROOT, so that its tasks find no worker; not after a
            # fixed time, which a busy machine can overrun.
            self.wait_for_a_new_client(doomed.scheduler, known)
            doomed.scale(0)
            last = self.finish(job, out)
        self.assertIn("failed on the cluster: no worker for 5 s", last)
        self.assertIn(Campaign.files[0], last)

    def test_each_run_keeps_its_own_track_error_on_the_cluster(self):
        runs = CampaignOfOtherSensorsUnderTest
        runs.setUpClass()
        self.addCleanup(runs.tearDownClass)
        cuts = ["--geometry", runs.geometry, "--min-prob", "0.01"]
        summaries = []
        for name, engine in [("dask", ["--dask", self.cluster.scheduler_address]),
                             ("one", ["--threads", "1"])]:
            out = os.path.join(runs.tmp, name)
            r = telo("campaign", *runs.files, "--out", out, *engine, *cuts)
            self.assertEqual(r.returncode, 0, r.stderr)
            summaries.append(summary_of(out))
        self.assertEqual(summaries[0], summaries[1])
        # The second run's line runs through a coarser plane: its larger
        # error cuts fewer tracks than the first run's (with the first run's
        # error it would cut more).
        cut = [run["tracks"]["chi_square"] for run in summaries[0]["runs"]]
        self.assertLess(cut[1], cut[0])

    def test_a_worker_of_two_threads_is_refused_before_any_work(self):
        from dask.distributed import LocalCluster  # noqa: PLC0415
        with LocalCluster(n_workers=1, threads_per_worker=2, processes=True, host="127.0.0.1",
                          dashboard_address=None) as threaded:
            worker = next(iter(threaded.scheduler.workers))
            job, out = self.doomed_campaign(threaded)
            last = self.finish(job, out)
            # Nothing was shipped to the worker nor asked of it.
            self.assertEqual(threaded.scheduler.task_prefixes.keys(), set())
        self.assertEqual(last, f"telo campaign: error: the campaign on the Dask cluster at "
                               f"{threaded.scheduler_address} failed: the Dask worker {worker} has 2 "
                               f"threads: ROOT's distributed RDataFrame needs workers of one thread "
                               f"each; start the workers with --nthreads 1")

    def test_a_worker_of_two_threads_that_joins_later_is_refused(self):
        # The one-thread worker is stopped once the campaign's client has
        # connected, so that no run ends before the worker of two threads
        # joins; whether it joins before the work is submitted or after, the
        # campaign fails naming it.
        from dask.distributed import LocalCluster  # noqa: PLC0415
        with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None) as cluster:
            (first,) = cluster.scheduler.workers.values()
            known = set(cluster.scheduler.clients)
            job, out = self.doomed_campaign(cluster)
            joining = None
            try:
                self.wait_for_a_new_client(cluster.scheduler, known)
                os.kill(first.pid, signal.SIGSTOP)
                joining = subprocess.Popen(
                    [sys.executable, "-m", "distributed.cli.dask_worker", cluster.scheduler_address,
                     "--nthreads", "2", "--host", "127.0.0.1", "--no-dashboard"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                last = self.finish(job, out)
                threaded = [address for address, ws in cluster.scheduler.workers.items()
                            if ws.nthreads == 2]
            finally:
                job.kill()
                os.kill(first.pid, signal.SIGCONT)
                if joining:
                    joining.terminate()
                    joining.wait(60)
        self.assertEqual(len(threaded), 1)
        self.assertEqual(last, f"telo campaign: error: the campaign on the Dask cluster at "
                               f"{cluster.scheduler_address} failed: the Dask worker {threaded[0]} "
                               f"has 2 threads: ROOT's distributed RDataFrame needs workers of one "
                               f"thread each; start the workers with --nthreads 1")

    def test_an_unreachable_scheduler_fails_with_one_line(self):
        r = telo("campaign", Campaign.list, "--out", os.path.join(Campaign.tmp, "nowhere"),
                 "--dask", "tcp://127.0.0.1:9", timeout=120)
        self.assertEqual(r.returncode, 2)
        self.assertIn("failed", r.stderr.strip().splitlines()[-1])
        self.assertFalse(os.path.exists(os.path.join(Campaign.tmp, "nowhere")))


if __name__ == "__main__":
    unittest.main()
