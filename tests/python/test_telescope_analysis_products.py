"""What `telo analyse` of a telescope track file writes for each sensor under
test, against the four-sensor analysis: the same histograms under the same
names and titles (ending in "_dut<ID>" where two sensors are under test),
binned on each sensor's own type, their counts those of efficiency.csv
(read back through uproot and through ROOT), and the same pictures."""

import csv
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")

FINE = ('[[type]]\nname = "fine"\ncolumns = 1024\nrows = 512\npitch = [0.02, 0.02]\n'
        "thickness = 0.05\n\n")
PLANE = 'type = "fine"\nresolution = [0.004, 0.004]\n'


def description(under_test):
    """Four fine telescope planes around the sensors under test, given as
    (id, type line)."""
    planes = [f"[[sensor]]\nid = {i}\nz = {z}\n{PLANE}\n" for i, z in
              [(1, 0.0), (2, 20.0), (3, 100.0), (4, 120.0)]]
    duts = [f'[[sensor]]\nid = {i}\nz = {40.0 + 20 * k}\nrole = "under-test"\n{kind}\n'
            for k, (i, kind) in enumerate(under_test)]
    return FINE + "".join(planes[:2] + duts + planes[2:])


# The sensors under test of each run, with their type's columns, rows and
# pitch (um).
RUNS = {
    "one": [(5, 'type = "fine"', 1024, 512, 20.0)],
    "two": [(7, "", 168, 168, 50.0), (8, 'type = "fine"', 1024, 512, 20.0)],
}
THRESHOLDS = [30, 50]
# The pictures of a sensor under test, as the four-sensor analysis names them.
PICTURES = ["efficiency", "efficiency_xy", "efficiency_xy_mm", "in_pixel_efficiency",
            "group_efficiency", "residuals_dut", "residuals_by_cluster_size",
            "cluster_size_in_pixel"]


def own_names(sensor):
    """The four-sensor analysis's names of a sensor under test's objects."""
    s = str(sensor)
    names = [f"e{v}EfficiencySensor{s}" for v in ("", "Shaper", "Sampler")]
    names += [f"eEfficiencyMapSensor{s}", f"eEfficiencyMapMmSensor{s}",
              f"eInPixelEfficiencySensor{s}", f"eInPixel2x2EfficiencySensor{s}",
              f"hResidualXSensor{s}", f"hResidualYSensor{s}", f"pClusterSizeInPixelSensor{s}"]
    names += [f"eGroupEfficiencySensor{s}Threshold{t}" for t in THRESHOLDS]
    names += [f"hResidual{d}Sensor{s}ClusterSize{k}" for d in "XY" for k in ("1", "2", "3", "4plus")]
    return names


def telo(*args, cwd):
    run = subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300, cwd=cwd)
    if run.returncode != 0:
        raise AssertionError(f"telo {' '.join(args)}: {run.stderr}")
    return run


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


class TelescopeAnalysisProducts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="telo-telescope-products-")
        cls.written = {}
        for run, duts in RUNS.items():
            with open(os.path.join(cls.dir, f"{run}.toml"), "w") as f:
                f.write(description([(d[0], d[1]) for d in duts]))
            telo("simulate", "--hits", f"{run}-hits.root", "--geometry", f"{run}.toml",
                 "--crossings", "6000", "--thresholds", ",".join(map(str, THRESHOLDS)),
                 "--beam-spot", "0,0,1.5", "--seed", "3", cwd=cls.dir)
            telo("reconstruct", f"{run}-hits.root", "--geometry", f"{run}.toml",
                 "--out", f"{run}-tracks.root", cwd=cls.dir)
            out = telo("analyse", f"{run}-tracks.root", "--out", run, cwd=cls.dir).stdout
            cls.written[run] = [line.strip() for line in out.split("Files written:\n")[1].splitlines()]
        # The four-sensor analysis, whose names and titles are the reference.
        telo("simulate", "--out", "four.root", "--tracks", "2000", "--thresholds",
             ",".join(map(str, THRESHOLDS)), cwd=cls.dir)
        telo("analyse", "four.root", "--out", "four", cwd=cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def suffix(self, run, sensor):
        return f"_dut{sensor}" if len(RUNS[run]) > 1 else ""

    def csv_totals(self, run, sensor):
        """(confirmed, crossings) of all pixels over every threshold."""
        with open(self.path(run, "efficiency.csv")) as f:
            rows = [r for r in csv.DictReader(f)
                    if r["sensor"] == str(sensor) and r["pixels"] == "all"]
        self.assertEqual([int(r["threshold"]) for r in rows], THRESHOLDS)
        return (sum(int(r["confirmed"]) for r in rows), sum(int(r["crossings"]) for r in rows))

    def test_the_files_are_those_of_the_four_sensor_analysis_per_sensor_under_test(self):
        for run, duts in RUNS.items():
            with self.subTest(run=run):
                pictures = [f"{run}/{p}{self.suffix(run, d[0])}.png" for d in duts for p in PICTURES]
                self.assertEqual(self.written[run], [f"{run}/analysis.root"] + pictures
                                 + [f"{run}/efficiency.csv", f"{run}/summary.json"])
                for p in pictures:
                    self.assertGreater(os.path.getsize(self.path(p)), 1000, p)
                keys = set(uproot.open(self.path(run, "analysis.root")).keys(cycle=False))
                self.assertEqual(keys, {n + self.suffix(run, d[0]) for d in duts
                                        for n in own_names(d[0])})
        four = set(os.listdir(self.path("four")))
        self.assertTrue({p + ".png" for p in PICTURES} <= four)

    def test_an_analysis_of_other_sensors_replaces_the_older_pictures(self):
        again = self.path("again")
        telo("analyse", "one-tracks.root", "--out", "again", cwd=self.dir)
        telo("analyse", "two-tracks.root", "--out", "again", cwd=self.dir)
        self.assertEqual(sorted(os.listdir(again)), sorted(os.listdir(self.path("two"))))
        telo("analyse", "one-tracks.root", "--out", "again", cwd=self.dir)
        self.assertEqual(sorted(os.listdir(again)), sorted(os.listdir(self.path("one"))))

    def test_names_and_titles_are_those_of_the_four_sensor_analysis(self):
        import ROOT
        four = ROOT.TFile.Open(self.path("four", "analysis.root"))
        try:
            for run, duts in RUNS.items():
                f = ROOT.TFile.Open(self.path(run, "analysis.root"))
                for d in duts:
                    sensor = d[0]
                    for name in own_names(sensor):
                        with self.subTest(run=run, name=name):
                            reference = four.Get(name.replace(f"Sensor{sensor}", "Sensor3"))
                            self.assertTrue(reference, name)
                            mine = f.Get(name + self.suffix(run, sensor))
                            self.assertEqual(mine.GetName(), name + self.suffix(run, sensor))
                            self.assertEqual(mine.ClassName(), reference.ClassName())
                            self.assertEqual(mine.GetTitle(), reference.GetTitle().replace(
                                "sensor 3", f"sensor {sensor}"))
                f.Close()
        finally:
            four.Close()

    def test_maps_follow_each_sensors_type_and_hold_the_counts_of_efficiency_csv(self):
        import ROOT
        for run, duts in RUNS.items():
            up = uproot.open(self.path(run, "analysis.root"))
            rf = ROOT.TFile.Open(self.path(run, "analysis.root"))
            with open(self.path(run, "summary.json")) as f:
                blocks = {b["sensor"]: b for b in json.load(f)["sensorsUnderTest"]}
            for sensor, _, columns, rows, pitch in duts:
                with self.subTest(run=run, sensor=sensor):
                    s = self.suffix(run, sensor)
                    confirmed, crossings = self.csv_totals(run, sensor)
                    self.assertGreater(confirmed, 1000)
                    for name in ("eEfficiencyMap", "eInPixelEfficiency", "eEfficiencyMapMm"):
                        key = f"{name}Sensor{sensor}{s}"
                        total = up[key].member("fTotalHistogram")
                        passed = up[key].member("fPassedHistogram")
                        self.assertEqual(total.values(flow=True).sum(), crossings, key)
                        self.assertEqual(passed.values(flow=True).sum(), confirmed, key)
                        e = rf.Get(key)
                        self.assertEqual(e.GetTotalHistogram().GetEntries(), crossings, key)
                        self.assertEqual(e.GetPassedHistogram().GetEntries(), confirmed, key)
                    # The maps in pixels and in the pixel on the sensor's own matrix and pitch.
                    pixels = up[f"eEfficiencyMapSensor{sensor}{s}"].member("fTotalHistogram")
                    self.assertEqual(pixels.values().shape, (columns, rows))
                    in_pixel = rf.Get(f"eInPixelEfficiencySensor{sensor}{s}").GetTotalHistogram()
                    for axis in (in_pixel.GetXaxis(), in_pixel.GetYaxis()):
                        self.assertAlmostEqual(axis.GetXmin(), -pitch / 2)
                        self.assertAlmostEqual(axis.GetXmax(), pitch / 2)
                    profile = rf.Get(f"pClusterSizeInPixelSensor{sensor}{s}")
                    self.assertAlmostEqual(profile.GetXaxis().GetXmax(), pitch / 2)
                    # Every confirming hit in the profile of its cluster size.
                    self.assertEqual(profile.GetEntries(), confirmed)
                    self.assertEqual(up[f"pClusterSizeInPixelSensor{sensor}{s}"].member("fEntries"),
                                     confirmed)
                    # The residuals of every counted crossing with a hit, also
                    # split by cluster size.
                    for axis in "XY":
                        residuals = up[f"hResidual{axis}Sensor{sensor}{s}"].member("fEntries")
                        self.assertGreaterEqual(residuals, confirmed)
                        self.assertEqual(residuals, blocks[sensor]["residuals"][axis.lower()]
                                         ["entries"])
                        by_size = sum(
                            rf.Get(f"hResidual{axis}Sensor{sensor}ClusterSize{k}{s}").GetEntries()
                            for k in ("1", "2", "3", "4plus"))
                        self.assertEqual(by_size, residuals)
            rf.Close()


if __name__ == "__main__":
    unittest.main()
