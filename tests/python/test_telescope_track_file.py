"""The telescope track file of the six-plane run (tests/TeloTelescopeRun.h),
read with uproot and checked against values computed here with numpy: the
line through the telescope planes, its chi-squares, the crossings with the
two sensors under test (one tilted by 30 degrees about y) and their
residuals; and every branch read alike by uproot, RDataFrame and
TTree::Draw."""

import math
import os
import subprocess
import tempfile
import unittest

import numpy as np
import uproot

TOOLS_DIR = os.environ.get("TELO_TOOLS_DIR", "")
WRITER = os.path.join(TOOLS_DIR, "writeTelescopeTracks")
TELO = os.path.join(os.environ.get("TELO_BUILD_DIR", ""), "apps", "telo")
TRACKS = 200

U4, I4, F8, B1 = np.dtype(">u4"), np.dtype(">i4"), np.dtype(">f8"), np.dtype("bool")
# The branches in order, with the type of one value and whether it is an array.
LAYOUT = [("bx", U4, False), ("threshold", U4, False)]
LAYOUT += [(n, F8, False) for n in ("x0", "slopeX", "y0", "slopeY", "chi2X", "chi2Y")]
LAYOUT += [("ndof", U4, False)]
LAYOUT += [(n, F8, False) for n in ("probX", "probY", "errorX", "errorY")]
LAYOUT += [("nHits", U4, False), ("hitSensor", U4, True), ("hitColumn", I4, True),
           ("hitRow", I4, True), ("hitX", F8, True), ("hitY", F8, True), ("hitSize", U4, True),
           ("hitColumns", U4, True), ("hitRows", U4, True), ("nDuts", U4, False),
           ("dutSensor", U4, True)]
LAYOUT += [(n, F8, True) for n in ("dutPredictedX", "dutPredictedY", "dutResidualX",
                                   "dutResidualY")]
LAYOUT += [("dutHit", B1, True)]

# The telescope planes: id -> (z mm, phi rad, shift mm).
PLANES = {1: (0.0, 0.0, (0.0, 0.0)), 2: (20.0, math.pi / 2, (0.01, -0.005)),
          3: (40.0, 0.0, (0.02, -0.01)), 4: (100.0, 0.0, (0.03, -0.015)),
          5: (120.0, math.pi / 2, (0.04, -0.02)), 6: (140.0, 0.0, (0.05, -0.025))}
ERROR = (0.006, 0.0065)
TILT = math.radians(30.0)


class TelescopeTrackFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.dir.name, "telescope.root")
        result = subprocess.run([WRITER, cls.path, str(TRACKS)], capture_output=True, text=True,
                                timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"{WRITER} failed: {result.stderr}")
        cls.file = uproot.open(cls.path)
        cls.tree = cls.file["teloTelescopeTracks"]
        cls.arrays = cls.tree.arrays(library="np")

    @classmethod
    def tearDownClass(cls):
        cls.file.close()
        cls.dir.cleanup()

    def test_branches_in_order_with_their_types_and_the_description(self):
        self.assertEqual(self.tree.title, "Telo Telescope Tracks")
        self.assertEqual(list(self.tree.keys()), [name for name, _, _ in LAYOUT])
        self.assertEqual(self.tree.num_entries, TRACKS)
        for name, dtype, is_array in LAYOUT:
            with self.subTest(branch=name):
                values = self.arrays[name]
                if is_array:
                    counter = self.arrays["nHits" if name.startswith("hit") else "nDuts"]
                    self.assertEqual([len(v) for v in values], list(counter))
                    self.assertEqual(values[0].dtype, dtype.newbyteorder("=") if dtype != B1
                                     else dtype)
                else:
                    self.assertEqual(values.dtype, dtype.newbyteorder("="))
        description = self.file["teloTelescope"]
        self.assertIn("[[sensor]]\nid = 8\n", str(description))

    def test_line_chi_squares_and_probabilities_from_the_telescope_planes(self):
        a = self.arrays
        for entry in range(TRACKS):
            z, gx, gy = [], [], []
            for sensor, x, y in zip(a["hitSensor"][entry], a["hitX"][entry], a["hitY"][entry]):
                if int(sensor) not in PLANES:
                    continue
                pz, phi, shift = PLANES[int(sensor)]
                z.append(pz)
                gx.append(x * math.cos(phi) + y * math.sin(phi) + shift[0])
                gy.append(-x * math.sin(phi) + y * math.cos(phi) + shift[1])
            z, gx, gy = np.array(z), np.array(gx), np.array(gy)
            self.assertEqual(len(z), 6)
            self.assertEqual(a["ndof"][entry], 4)
            for values, key0, slope, chi2, prob, error in (
                    (gx, "x0", "slopeX", "chi2X", "probX", ERROR[0]),
                    (gy, "y0", "slopeY", "chi2Y", "probY", ERROR[1])):
                p1, p0 = np.polyfit(z, values, 1)
                self.assertTrue(math.isclose(a[key0][entry], p0, abs_tol=1e-10))
                self.assertTrue(math.isclose(a[slope][entry], p1, abs_tol=1e-12))
                expected = float(np.sum(((values - p0 - p1 * z) / error) ** 2))
                self.assertTrue(math.isclose(a[chi2][entry], expected, rel_tol=1e-7, abs_tol=1e-9))
                # Upper tail of the chi-square of four degrees of freedom.
                tail = math.exp(-expected / 2) * (1 + expected / 2)
                self.assertTrue(math.isclose(a[prob][entry], tail, rel_tol=1e-6, abs_tol=1e-12))

    def test_crossings_with_the_sensors_under_test_and_their_residuals(self):
        a = self.arrays
        st, ct = math.sin(TILT), math.cos(TILT)
        for entry in range(TRACKS):
            x0, sx, y0, sy = (a[k][entry] for k in ("x0", "slopeX", "y0", "slopeY"))
            self.assertEqual(list(a["dutSensor"][entry]), [7, 8])
            # Sensor 7 at z 60, neither turned nor shifted.
            expected = [(x0 + sx * 60, y0 + sy * 60)]
            # Sensor 8: its plane through (0.02, -0.01, 80) with the normal
            # (sin t, 0, cos t), local axes (cos t, 0, -sin t) and (0, 1, 0).
            zc = (st * (0.02 - x0) + ct * 80) / (st * sx + ct)
            qx, qy, qz = x0 + sx * zc - 0.02, y0 + sy * zc + 0.01, zc - 80
            expected.append((ct * qx - st * qz, qy))
            hits = {int(s): (x, y) for s, x, y in
                    zip(a["hitSensor"][entry], a["hitX"][entry], a["hitY"][entry])}
            for k, sensor in enumerate((7, 8)):
                px, py = a["dutPredictedX"][entry][k], a["dutPredictedY"][entry][k]
                self.assertTrue(math.isclose(px, expected[k][0], abs_tol=1e-10))
                self.assertTrue(math.isclose(py, expected[k][1], abs_tol=1e-10))
                self.assertEqual(bool(a["dutHit"][entry][k]), sensor in hits)
                measured = hits.get(sensor)
                self.assertEqual(a["dutResidualX"][entry][k], px - measured[0] if measured else 0)
                self.assertEqual(a["dutResidualY"][entry][k], py - measured[1] if measured else 0)
        # Every fifth track misses sensor 8.
        self.assertEqual(int(sum(not h[1] for h in a["dutHit"])), TRACKS // 5)

    def test_telo_check_reads_the_file_with_its_readers_checks(self):
        if not os.access(TELO, os.X_OK):
            self.skipTest(f"no telo program at {TELO}")
        # A tree of one branch only, and an RNTuple (uproot's default) of the
        # tree's name, which ROOT would hand out as if it were a TObject.
        damaged = os.path.join(self.dir.name, "damaged.root")
        with uproot.recreate(damaged) as f:
            f.mktree("teloTelescopeTracks", {"bx": np.uint32})
            f["teloTelescopeTracks"].extend({"bx": np.array([1], dtype=np.uint32)})
        ntuple = os.path.join(self.dir.name, "ntuple.root")
        with uproot.recreate(ntuple) as f:
            f["teloTelescopeTracks"] = {"bx": np.array([1], dtype=np.uint32)}
        r = subprocess.run([TELO, "check", self.path, damaged, ntuple], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            f"{self.path}: ok, {TRACKS} tracks, sensors 1, 2, 3, 4, 5, 6, 7, 8",
            f"{damaged}: refused: TeloTelescopeTrackReader: track file '{damaged}': the branch "
            '"threshold" is missing; nothing read.',
            f"{ntuple}: refused: TeloTelescopeTrackReader: track file '{ntuple}': "
            '"teloTelescopeTracks" is a ROOT::RNTuple, not a tree; nothing read.'])

    def test_roots_readers_read_what_uproot_reads(self):
        import ROOT  # pylint: disable=import-outside-toplevel
        names = [name for name, _, _ in LAYOUT]
        frame = ROOT.RDataFrame("teloTelescopeTracks", self.path).AsNumpy(names)
        f = ROOT.TFile.Open(self.path)
        tree = f.Get("teloTelescopeTracks")
        tree.SetEstimate(100000)
        for name, _, is_array in LAYOUT:
            expected = self.arrays[name]
            flat = ([float(v) for entry in expected for v in entry] if is_array
                    else [float(v) for v in expected])
            with self.subTest(reader="RDataFrame", branch=name):
                read = frame[name]
                if is_array:
                    self.assertEqual([[float(v) for v in e] for e in read],
                                     [[float(v) for v in e] for e in expected])
                else:
                    self.assertEqual([float(v) for v in read], flat)
            with self.subTest(reader="TTree::Draw", branch=name):
                n = tree.Draw(name, "", "goff")
                self.assertEqual([tree.GetV1()[i] for i in range(n)], flat)
        f.Close()


if __name__ == "__main__":
    unittest.main()
