"""The track file of the shared fixture run, read with uproot and checked
against values computed here with numpy from the stored hits and geometry:
global points, straight-line fits, chi-squares and fourth-hit residuals; and
the file of its run with clusters, whose cluster branches uproot and every
reader of ROOT's (RDataFrame, TTreeReader, TTree::Draw) read alike."""

import math
import os
import subprocess
import tempfile
import unittest

import numpy as np
import uproot

TOOLS_DIR = os.environ.get("TELO_TOOLS_DIR", "")
WRITER = os.path.join(TOOLS_DIR, "writeFixtureRun")

# The 30 branches in order, with the numpy type and fixed shape of one entry
# (None: a variable-length array).
I4, F8 = np.dtype(">i4"), np.dtype(">f8")
LAYOUT = [("sensorIds", I4, (4,)), ("sensorZs", F8, (4,)), ("sensorPhis", F8, (4,)),
          ("xAlign", F8, (4,)), ("yAlign", F8, (4,)), ("bx", I4, ()), ("fourthSensor", I4, ()),
          ("fourthSensorThresh", I4, ()), ("nHits", I4, ()), ("fourthHitPresent", I4, ())]
LAYOUT += [(name, F8, ()) for name in ("chiX", "chiY", "chiXProb", "chiYProb", "theta", "meanX",
                                       "meanY", "p0", "p1", "q0", "q1")]
LAYOUT += [(name, I4, None) for name in ("sensorHit", "xHit", "yHit")]
LAYOUT += [(name, F8, None) for name in ("physX", "physY", "residFourthX", "residFourthY",
                                         "chiSqProbX3Hit", "chiSqProbY3Hit")]

TRACK_ERROR = 0.1  # mm, in x and in y
PITCH = 0.05  # mm
TOLERANCE = 1e-9


def local_point(column, row):
    """Centre of a pixel in the sensor's own frame (mm)."""
    region = column // 42
    x = (region - 2) * 2.35 + 0.25 + (column % 42 + 0.5) * PITCH
    y = (row - 84) * PITCH + (PITCH if row >= 84 else 0.0)
    return x, y


def global_point(column, row, phi, align):
    """Local point turned through -phi, then shifted by the alignment."""
    x, y = local_point(column, row)
    return (x * math.cos(phi) + y * math.sin(phi) + align[0],
            -x * math.sin(phi) + y * math.cos(phi) + align[1])


def line(z, v):
    """Unweighted least-squares line v = p0 + p1 z: (p0, p1)."""
    p1, p0 = np.polyfit(z, v, 1)
    return p0, p1


def chi_square(z, v, fit):
    return float(np.sum(((v - (fit[0] + fit[1] * z)) / TRACK_ERROR) ** 2))


def probability(chi2, ndf):
    """Upper tail of the chi-square distribution for 1 or 2 degrees of freedom."""
    return {1: math.erfc(math.sqrt(chi2 / 2)), 2: math.exp(-chi2 / 2)}[ndf]


class TrackFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.dir.name, "run.root")
        result = subprocess.run([WRITER, cls.path], capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"{WRITER} failed: {result.stderr}")
        cls.stdout = result.stdout
        cls.file = uproot.open(cls.path)
        cls.tree = cls.file["teloTracks"]
        cls.arrays = cls.tree.arrays(library="np")

    @classmethod
    def tearDownClass(cls):
        cls.file.close()
        cls.dir.cleanup()

    def geometry(self):
        """{sensor id: (z, phi, (x shift, y shift))} from the stored slots."""
        a = self.arrays
        return {int(a["sensorIds"][0][k]): (a["sensorZs"][0][k], a["sensorPhis"][0][k],
                                            (a["xAlign"][0][k], a["yAlign"][0][k]))
                for k in range(4)}

    def hits(self, entry):
        """(ids, z, global x, global y) of an entry's hits, computed here."""
        a, sensors = self.arrays, self.geometry()
        ids = [int(i) for i in a["sensorHit"][entry]]
        points = [global_point(int(c), int(r), sensors[i][1], sensors[i][2])
                  for i, c, r in zip(ids, a["xHit"][entry], a["yHit"][entry])]
        z = np.array([sensors[i][0] for i in ids])
        return ids, z, np.array([p[0] for p in points]), np.array([p[1] for p in points])

    def assertClose(self, actual, expected, what):
        self.assertTrue(math.isclose(actual, expected, rel_tol=TOLERANCE, abs_tol=TOLERANCE),
                        f"{what}: {actual} != {expected}")

    def test_only_the_librarys_progress_is_printed(self):
        self.assertTrue(self.stdout.startswith(
            "Created file and tree...\nDefining branches...\nPopulating sensors...\n"))
        self.assertEqual(self.stdout.count("\tExporting: Sensor id "), 4)
        self.assertTrue(self.stdout.endswith(
            "Writing tracks: 6\n\tFound 3 4 hit tracks.\nok: \t6,\t anomolies: \t0\n"))

    def test_branches_in_order_with_their_types(self):
        self.assertEqual(self.tree.title, "Telo Tracks")
        self.assertEqual([b.name for b in self.tree.branches], [n for n, _, _ in LAYOUT])
        for name, dtype, shape in LAYOUT:
            with self.subTest(branch=name):
                interpretation = self.tree[name].interpretation
                if shape is None:
                    self.assertIsInstance(interpretation, uproot.AsJagged)
                    self.assertEqual(interpretation.content.from_dtype, dtype)
                else:
                    self.assertIsInstance(interpretation, uproot.AsDtype)
                    self.assertEqual(interpretation.from_dtype, np.dtype((dtype, shape)))
        self.assertEqual(self.tree["residFourthX"].member("fLeaves")[0].member("fName"),
                         "fourthHitX")

    def test_counted_arrays_follow_their_counters(self):
        a = self.arrays
        self.assertEqual(list(a["nHits"]), [4, 3, 4, 3, 4, 3])
        self.assertEqual(list(a["fourthHitPresent"]), [1, 0, 1, 0, 1, 0])
        for entry in range(6):
            for name in ("sensorHit", "xHit", "yHit", "physX", "physY"):
                self.assertEqual(len(a[name][entry]), a["nHits"][entry])
            for name in ("residFourthX", "residFourthY", "chiSqProbX3Hit", "chiSqProbY3Hit"):
                self.assertEqual(len(a[name][entry]), a["fourthHitPresent"][entry])
        self.assertEqual(list(a["fourthSensor"]), [4, 4, 4, 0, 4, 4])
        self.assertEqual(list(a["fourthSensorThresh"]), [20, 30, 20, 0, 20, 30])
        self.assertEqual(list(a["bx"]), [100, 101, 102, 103, 104, 8191])

    def test_every_entry_repeats_the_sensor_geometry(self):
        a = self.arrays
        expected = {1: (0.0, 0.0, (0.0, 0.0)), 2: (10.0, 0.0, (0.0, 0.0)),
                    3: (20.0, math.pi / 2, (0.1, -0.2)), 4: (30.0, 0.0, (-0.05, 0.03))}
        self.assertEqual(self.geometry(), expected)
        for name in ("sensorIds", "sensorZs", "sensorPhis", "xAlign", "yAlign"):
            self.assertTrue((a[name] == a[name][0]).all(), name)

    def test_global_points_fits_and_chi_squares(self):
        a = self.arrays
        for entry in range(len(a["bx"])):
            with self.subTest(entry=entry):
                _, z, x, y = self.hits(entry)
                for k in range(len(z)):
                    self.assertClose(a["physX"][entry][k], x[k], "physX")
                    self.assertClose(a["physY"][entry][k], y[k], "physY")
                px, py = line(z, x), line(z, y)
                for name, value in (("p0", px[0]), ("p1", px[1]), ("q0", py[0]), ("q1", py[1])):
                    self.assertClose(a[name][entry], value, name)
                chi_x, chi_y = chi_square(z, x, px), chi_square(z, y, py)
                self.assertClose(a["chiX"][entry], chi_x, "chiX")
                self.assertClose(a["chiY"][entry], chi_y, "chiY")
                self.assertClose(a["chiXProb"][entry], probability(chi_x, len(z) - 2), "chiXProb")
                self.assertClose(a["chiYProb"][entry], probability(chi_y, len(z) - 2), "chiYProb")
                self.assertClose(a["meanX"][entry], x.mean(), "meanX")
                self.assertClose(a["meanY"][entry], y.mean(), "meanY")
                self.assertClose(a["theta"][entry],
                                 math.acos(1 / math.sqrt(px[1] ** 2 + py[1] ** 2 + 1)), "theta")
        self.assertGreater(min(a["chiX"]), 1e-3, "the fixture's hits do not lie on a line")

    def test_fourth_hit_residuals(self):
        a = self.arrays
        checked = 0
        for entry in np.nonzero(a["fourthHitPresent"])[0]:
            with self.subTest(entry=int(entry)):
                ids, z, x, y = self.hits(entry)
                fourth = ids.index(int(a["fourthSensor"][entry]))
                rest = [k for k in range(len(ids)) if k != fourth]
                px, py = line(z[rest], x[rest]), line(z[rest], y[rest])
                zf = z[fourth]
                self.assertClose(a["residFourthX"][entry][0], px[0] + px[1] * zf - x[fourth],
                                 "residFourthX")
                self.assertClose(a["residFourthY"][entry][0], py[0] + py[1] * zf - y[fourth],
                                 "residFourthY")
                self.assertClose(a["chiSqProbX3Hit"][entry][0],
                                 probability(chi_square(z[rest], x[rest], px), 1), "X3Hit")
                self.assertClose(a["chiSqProbY3Hit"][entry][0],
                                 probability(chi_square(z[rest], y[rest], py), 1), "Y3Hit")
                checked += 1
        self.assertEqual(checked, 3)

    def test_one_residual_histogram_per_sensor(self):
        hits_per_sensor = {1: 6, 2: 6, 3: 5, 4: 4}
        for sensor, hits in hits_per_sensor.items():
            with self.subTest(sensor=sensor):
                h = self.file[f"hResidualsSensor{sensor}"]
                self.assertEqual(h.classname, "TH2F")
                self.assertEqual(h.title, f"Residuals for sensor {sensor}")
                self.assertEqual(h.member("fEntries"), hits)


CLUSTER_LAYOUT = [("clusterX", F8), ("clusterY", F8), ("clusterSize", I4),
                  ("clusterColumns", I4), ("clusterRows", I4)]
# The clusters of several pixels of the fixture's run with clusters, by
# (entry, hit in the file's order by sensor id): offset (mm) of the position
# from the seed pixel's centre, and (size, columns, rows).
CLUSTERS = {(0, 0): ((0.02, -0.015), (3, 2, 2)), (0, 3): ((0.0, 0.025), (2, 1, 2)),
            (2, 2): ((-0.075, 0.0), (2, 2, 1)), (4, 1): ((0.0375, 0.1), (4, 2, 3))}


class ClusterTrackFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.dir.name, "clusters.root")
        result = subprocess.run([WRITER, cls.path, "--clusters"], capture_output=True, text=True,
                                timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"{WRITER} failed: {result.stderr}")
        with uproot.open(cls.path) as f:
            cls.tree_branches = [b.name for b in f["teloTracks"].branches]
            cls.interpretations = {n: f["teloTracks"][n].interpretation for n, _ in CLUSTER_LAYOUT}
            cls.arrays = f["teloTracks"].arrays(library="np")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def expected(self, entry, k):
        """(x, y, size, columns, rows) of hit k of an entry, from the fixture's clusters."""
        a = self.arrays
        x, y = local_point(int(a["xHit"][entry][k]), int(a["yHit"][entry][k]))
        offset, shape = CLUSTERS.get((entry, k), ((0.0, 0.0), (1, 1, 1)))
        return (x + offset[0], y + offset[1]) + shape

    def test_the_five_branches_follow_the_thirty(self):
        self.assertEqual(self.tree_branches, [n for n, _, _ in LAYOUT] + [n for n, _ in CLUSTER_LAYOUT])
        for name, dtype in CLUSTER_LAYOUT:
            with self.subTest(branch=name):
                self.assertIsInstance(self.interpretations[name], uproot.AsJagged)
                self.assertEqual(self.interpretations[name].content.from_dtype, dtype)

    def test_every_hit_holds_its_cluster_and_its_global_point_the_clusters(self):
        a = self.arrays
        geometry = {int(a["sensorIds"][0][k]): (a["sensorPhis"][0][k],
                                                (a["xAlign"][0][k], a["yAlign"][0][k]))
                    for k in range(4)}
        for entry in range(len(a["bx"])):
            for k in range(int(a["nHits"][entry])):
                with self.subTest(entry=entry, hit=k):
                    x, y, size, columns, rows = self.expected(entry, k)
                    self.assertTrue(math.isclose(a["clusterX"][entry][k], x, abs_tol=TOLERANCE))
                    self.assertTrue(math.isclose(a["clusterY"][entry][k], y, abs_tol=TOLERANCE))
                    self.assertEqual((a["clusterSize"][entry][k], a["clusterColumns"][entry][k],
                                      a["clusterRows"][entry][k]), (size, columns, rows))
                    phi, align = geometry[int(a["sensorHit"][entry][k])]
                    gx = x * math.cos(phi) + y * math.sin(phi) + align[0]
                    gy = -x * math.sin(phi) + y * math.cos(phi) + align[1]
                    self.assertTrue(math.isclose(a["physX"][entry][k], gx, abs_tol=TOLERANCE))
                    self.assertTrue(math.isclose(a["physY"][entry][k], gy, abs_tol=TOLERANCE))
        self.assertEqual(int(sum(s.sum() for s in a["clusterSize"])), 21 + 7)

    def test_roots_readers_read_what_uproot_reads(self):
        import ROOT  # pylint: disable=import-outside-toplevel
        expected = {name: [list(v) for v in self.arrays[name]] for name, _ in CLUSTER_LAYOUT}
        names = [name for name, _ in CLUSTER_LAYOUT]
        frame = ROOT.RDataFrame("teloTracks", self.path).AsNumpy(names)
        f = ROOT.TFile.Open(self.path)
        tree = f.Get("teloTracks")
        for name, dtype in CLUSTER_LAYOUT:
            with self.subTest(reader="RDataFrame", branch=name):
                self.assertEqual([list(v) for v in frame[name]], expected[name])
            with self.subTest(reader="TTreeReader", branch=name):
                reader = ROOT.TTreeReader(tree)
                values = ROOT.TTreeReaderArray["double" if dtype == F8 else "int"](reader, name)
                read = []
                while reader.Next():
                    read.append([values[i] for i in range(values.GetSize())])
                self.assertEqual(read, expected[name])
            with self.subTest(reader="TTree::Draw", branch=name):
                n = tree.Draw(name, "", "goff")
                drawn = [tree.GetV1()[i] for i in range(n)]
                self.assertEqual(drawn, [float(v) for entry in expected[name] for v in entry])
        f.Close()


if __name__ == "__main__":
    unittest.main()
