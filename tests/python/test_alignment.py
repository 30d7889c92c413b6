"""The telescope description in the programs: track errors from the hit
resolutions in `telo simulate`, `--geometry` and `--write-geometry`, and
`telo align` against the simulated truth."""

import math
import os
import re
import subprocess
import sys
import tempfile
import tomllib
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "telescope.toml")
NO_MISALIGNMENT = "0,0,0,0,0,0,0,0"
MRAD_IN_DEG = 0.18 / math.pi

# Known misalignments: shifts up to 0.5 mm and rotations up to 10 mrad on
# the two inner sensors (sensor 2 is turned by 90 degrees), and a shift of
# the outer sensor 4, which stays fixed with sensor 1.
MISALIGNMENT = """
[[misalignment]]
id = 2
shift = [0.5, -0.3]
angle = %r

[[misalignment]]
id = 3
shift = [-0.2, 0.45]
angle = %r

[[misalignment]]
id = 4
shift = [0.02, 0.01]
""" % (10 * MRAD_IN_DEG, -7 * MRAD_IN_DEG)

# One row of the alignment table: step, sensor, dx, dy, dphi, mean x, rms x,
# mean y, rms y (um, mrad) and tracks.
ROW = re.compile(r"^\s+(\d+)\s+(\d+)" + r"\s+(-?[\d.]+)" * 7 + r"\s+(\d+)$")


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args, cwd=None):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=120, cwd=cwd)


def telo_ok(*args, cwd=None):
    run = telo(*args, cwd=cwd)
    if run.returncode != 0:
        raise AssertionError(f"telo {' '.join(args)} failed: {run.stderr}")
    return run


def tracks_of(path):
    return uproot.open(path)["teloTracks"].arrays(library="np")


def steps_of(stdout):
    """{sensor: last row of the alignment table} and every row."""
    rows = []
    for line in stdout.splitlines():
        m = ROW.match(line)
        if m:
            v = m.groups()
            rows.append(dict(step=int(v[0]), sensor=int(v[1]), mean_x=float(v[5]),
                             rms_x=float(v[6]), mean_y=float(v[7]), rms_y=float(v[8])))
    return {r["sensor"]: r for r in rows}, rows


def sensors_of(description):
    with open(description, "rb") as f:
        return {s["id"]: s for s in tomllib.load(f)["sensor"]}


class TempDirTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="telo-align-test-")
        cls.tmp = cls._tmp.name

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp, name)


class TrackErrors(TempDirTest):
    """A perfectly aligned run of 10^5 tracks: the chi-square follows its
    degrees of freedom now that the errors are the resolutions."""

    def chi_square(self, *options):
        out = self.path("run%d.root" % len(os.listdir(self.tmp)))
        telo_ok("simulate", "--out", out, "--tracks", "100000", "--misalign", NO_MISALIGNMENT,
                *options)
        return tracks_of(out)

    def test_binary_pixels_give_a_mean_chi_square_per_degree_of_freedom_of_one(self):
        data = self.chi_square("--single-pixel")
        ndf = data["nHits"] - 2
        for plane in "XY":
            with self.subTest(plane=plane):
                self.assertAlmostEqual((data["chi" + plane] / ndf).mean(), 1.0, delta=0.03)
                for n in (1, 2):  # three- and four-hit tracks alike
                    self.assertAlmostEqual((data["chi" + plane][ndf == n] / n).mean(), 1.0,
                                           delta=0.03)
                # Spread over the range (with the library's 0.1 mm none lay below 0.7). Binary
                # pixels bound the residuals, so the chi-square takes few values and never
                # exceeds about 9 (probability 0.02 and up): lumpy, not flat.
                prob = data["chi%sProb" % plane]
                self.assertGreater((prob < 0.05).mean(), 0.02)
                self.assertLess(prob.min(), 0.03)
                self.assertGreater((prob > 0.6).mean(), 0.3)
                self.assertAlmostEqual(prob.mean(), 0.5, delta=0.1)

    def test_gaussian_smearing_enters_the_errors_and_spreads_the_probabilities_evenly(self):
        data = self.chi_square("--smearing", "200")
        ndf = data["nHits"] - 2
        for plane in "XY":
            with self.subTest(plane=plane):
                self.assertAlmostEqual((data["chi" + plane] / ndf).mean(), 1.0, delta=0.03)
                prob = data["chi%sProb" % plane]
                self.assertAlmostEqual(prob.mean(), 0.5, delta=0.01)
                self.assertAlmostEqual(prob.std(), 1 / math.sqrt(12), delta=0.01)


class Geometry(TempDirTest):
    def test_the_example_description_simulates_the_default_telescope(self):
        by_options = self.path("options.root")
        by_file = self.path("file.root")
        telo_ok("simulate", "--out", by_options, "--tracks", "500")
        telo_ok("simulate", "--out", by_file, "--tracks", "500", "--geometry", EXAMPLE)
        a, b = tracks_of(by_options), tracks_of(by_file)
        for key in ("sensorIds", "sensorZs", "sensorPhis", "xAlign", "yAlign", "bx", "nHits"):
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)
        for k in range(500):  # the hits, whatever the order of the sensors in memory
            self.assertEqual(sorted(zip(a["sensorHit"][k], a["xHit"][k], a["yHit"][k])),
                             sorted(zip(b["sensorHit"][k], b["xHit"][k], b["yHit"][k])))
        np.testing.assert_allclose(a["chiX"], b["chiX"], rtol=1e-9, atol=1e-12)

    def test_a_written_description_simulates_the_run_it_was_written_from(self):
        geometry = self.path("written.toml")
        options = ["--z", "0,40,90,160", "--angles", "0,90,0,270", "--sensor-under-test", "2",
                   "--misalign", "0,0,0.1,0.2,0,0,-0.1,0"]
        run = telo_ok("simulate", "--write-geometry", geometry, *options)
        self.assertEqual(run.stdout, "Files written:\n  %s\n" % geometry)
        sensors = sensors_of(geometry)
        self.assertEqual([sensors[i]["z"] for i in (1, 2, 3, 4)], [0, 40, 90, 160])
        self.assertEqual(sensors[2]["role"], "under-test")
        direct, by_file = self.path("direct.root"), self.path("byfile.root")
        telo_ok("simulate", "--out", direct, "--tracks", "300", *options)
        telo_ok("simulate", "--out", by_file, "--tracks", "300", "--geometry", geometry)
        a, b = tracks_of(direct), tracks_of(by_file)
        np.testing.assert_array_equal(a["bx"], b["bx"])
        np.testing.assert_array_equal(a["sensorPhis"], b["sensorPhis"])
        np.testing.assert_allclose(a["chiY"], b["chiY"], rtol=1e-9, atol=1e-12)

    def test_the_track_file_keeps_the_nominal_geometry(self):
        geometry = self.path("nominal.toml")
        with open(geometry, "w") as f:
            f.write(open(EXAMPLE).read().split("[[misalignment]]")[0])
            f.write(MISALIGNMENT)
        out = self.path("nominal.root")
        telo_ok("simulate", "--out", out, "--tracks", "200", "--geometry", geometry)
        data = tracks_of(out)
        np.testing.assert_array_equal(data["xAlign"][0], [0, 0, 0, 0])
        np.testing.assert_allclose(data["sensorPhis"][0], np.radians([0, 90, 180, 0]))


class Alignment(TempDirTest):
    """Runs of telo simulate with known misalignments, aligned by telo align."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.nominal = os.path.join(cls.tmp, "nominal.toml")
        cls.misalignment = os.path.join(cls.tmp, "misalignment.toml")
        telo_ok("simulate", "--write-geometry", cls.nominal, "--misalign", NO_MISALIGNMENT)
        with open(cls.misalignment, "w") as f:
            f.write(MISALIGNMENT)
        cls.run_file = os.path.join(cls.tmp, "misaligned.root")
        telo_ok("simulate", "--out", cls.run_file, "--tracks", "20000", "--seed", "5",
                "--geometry", cls.nominal, "--misalignment", cls.misalignment)
        cls.aligned = os.path.join(cls.tmp, "aligned.toml")
        cls.aligning = telo_ok("align", cls.run_file, "--geometry", cls.nominal, "--out",
                               cls.aligned)
        perfect = os.path.join(cls.tmp, "perfect.root")
        telo_ok("simulate", "--out", perfect, "--tracks", "20000", "--seed", "5", "--geometry",
                cls.nominal)
        cls.perfect = telo_ok("align", perfect, "--geometry", cls.nominal, "--out",
                              os.path.join(cls.tmp, "perfect-aligned.toml"))

    def test_found_shifts_and_angles_agree_with_the_truth_relative_to_the_fixed_sensors(self):
        found = sensors_of(self.aligned)
        with open(self.misalignment, "rb") as f:
            truth = {m["id"]: m for m in tomllib.load(f)["misalignment"]}
        outer = truth[4]["shift"]  # sensor 4 at z = 150 mm is fixed: the frame tilts with it
        for sensor in (2, 3):
            with self.subTest(sensor=sensor):
                z = found[sensor]["z"]
                for axis in (0, 1):
                    expected = truth[sensor]["shift"][axis] - outer[axis] * z / 150.0
                    self.assertAlmostEqual(found[sensor]["shift"][axis], expected, delta=0.005)
                nominal = sensors_of(self.nominal)[sensor]["angle"]
                self.assertAlmostEqual(found[sensor]["angle"] - nominal, truth[sensor]["angle"],
                                       delta=0.5 * MRAD_IN_DEG)
        for fixed in (1, 4):
            # A fixed plane keeps its geometry; the cluster errors measured on
            # it are written beside.
            geometry = {k: v for k, v in found[fixed].items() if k != "cluster_errors"}
            self.assertEqual(geometry, sensors_of(self.nominal)[fixed])
            self.assertEqual(len(found[fixed]["cluster_errors"]), 3)

    def test_residuals_end_as_narrow_as_a_perfectly_aligned_runs_and_centred(self):
        last, rows = steps_of(self.aligning.stdout)
        ideal, _ = steps_of(self.perfect.stdout)
        self.assertEqual(rows[0]["step"], 0)
        self.assertIn("Converged after", self.aligning.stdout)
        for sensor in (2, 3):
            with self.subTest(sensor=sensor):
                for axis in ("x", "y"):
                    self.assertAlmostEqual(last[sensor]["rms_" + axis] / ideal[sensor]["rms_" + axis],
                                           1.0, delta=0.1)
                    self.assertAlmostEqual(last[sensor]["mean_" + axis], 0.0, delta=2.0)

    def test_pictures_of_every_sensor_before_and_after(self):
        listed = self.aligning.stdout.split("Files written:\n")[1].split()
        pictures = [os.path.join(self.tmp, "misaligned-alignment", "alignment_sensor%d.png" % i)
                    for i in (1, 2, 3, 4)]
        self.assertEqual(listed, [self.aligned] + pictures)
        for path in pictures:
            with open(path, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_bad_input_gives_one_line_exit_code_2_and_writes_nothing(self):
        few = self.path("few.root")
        telo_ok("simulate", "--out", few, "--tracks", "30")
        bad = self.path("bad.toml")
        with open(bad, "w") as f:
            f.write("[[sensor]]\nid = 1\nz = 0\nrole = \"under-test\"\ncolour = 3\n")
        out = self.path("never.toml")
        plots = self.path("never-plots")
        common = ["--out", out, "--plots", plots]
        cases = [
            ([self.run_file, "--geometry", self.nominal, "--fix", "1,7"],
             "alignment: fixed sensor 7 is not in the telescope description"),
            ([self.run_file, "--geometry", self.nominal, "--fix", "1,2,3,4"],
             "alignment: all 4 sensors are fixed: none is left to align"),
            ([self.run_file, "--geometry", self.nominal, "--fix", "2"],
             "alignment: two fixed sensors at different z pin the frame; 1 fixed"),
            ([few, "--geometry", self.nominal], "tracks of three hits or more in the track file, "
                                                "fewer than the 100 needed"),
            ([self.run_file, "--geometry", bad],
             "telescope description '%s', sensor 1, key 'colour': unknown key" % bad),
            ([self.run_file, "--geometry", self.path("none.toml")], "the file does not exist"),
            ([self.path("none.root"), "--geometry", self.nominal], "cannot read the track file"),
            ([self.run_file, "--geometry", self.nominal, "--min-prob", "1"],
             "--min-prob: Value 1 is not a number from 0 to 0.999"),
            # Without --geometry the file's stored description is the start
            # (test_stored_description.py refuses a file that keeps none).
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = telo("align", *args, *common)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith("telo align: error: "), lines[0])
                self.assertIn(message, lines[0])
                self.assertFalse(os.path.exists(out))
                self.assertFalse(os.path.exists(plots))

    def test_a_longer_file_is_aligned_on_its_first_max_tracks(self):
        geometry = self.path("capped.toml")
        long_run, short_run = self.path("long.root"), self.path("short.root")
        telo_ok("simulate", "--out", long_run, "--tracks", "3000", "--seed", "5",
                "--write-geometry", geometry)
        telo_ok("simulate", "--out", short_run, "--tracks", "1000", "--seed", "5")
        capped = telo_ok("align", long_run, "--geometry", geometry, "--max-tracks", "1000",
                         "--out", self.path("capped-aligned.toml"), "--plots", self.path("p1"))
        whole = telo_ok("align", short_run, "--geometry", geometry,
                        "--out", self.path("short-aligned.toml"), "--plots", self.path("p2"))
        self.assertIn("Aligning on the first 1000 of the 3000 tracks (--max-tracks)\n",
                      capped.stdout)
        rows = lambda run: [line for line in run.stdout.splitlines() if ROW.match(line)]
        self.assertEqual(rows(capped), rows(whole))
        self.assertIn("Alignment of 1000 tracks", capped.stdout)
        with open(self.path("capped-aligned.toml")) as a, open(self.path("short-aligned.toml")) as b:
            self.assertEqual(a.read(), b.read())
        uncapped = telo_ok("align", long_run, "--geometry", geometry, "--max-tracks", "3000",
                           "--out", self.path("all.toml"), "--plots", self.path("p3"))
        self.assertNotIn("Aligning on the first", uncapped.stdout)
        self.assertIn("Alignment of 3000 tracks", uncapped.stdout)

    def test_simulate_refuses_a_description_beside_the_geometry_options(self):
        out = self.path("refused.root")
        for args, message in [
            (["--geometry", self.nominal, "--z", "0,1,2,3"], "--z excludes --geometry"),
            (["--misalignment", self.misalignment, "--misalign", NO_MISALIGNMENT],
             "--misalign excludes --misalignment"),
            (["--geometry", self.misalignment], "describes no sensor"),
        ]:
            with self.subTest(args=args):
                run = telo("simulate", "--out", out, *args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertFalse(os.path.exists(out))

    def test_simulate_refuses_a_track_file_of_tilted_and_typed_sensors(self):
        sensors = "".join(
            f"[[sensor]]\nid = {i}\nz = {50 * (i - 1)}\n" + ('role = "under-test"\n' if i == 3 else "")
            for i in range(1, 5))
        fine = ('[[type]]\nname = "fine"\ncolumns = 1024\nrows = 512\npitch = [0.02, 0.02]\n'
                "thickness = 0.05\n")
        out = self.path("refused.root")
        hint = ("; a track file of this telescope is made by telo reconstruct from its hits "
                "(telo simulate --hits) (see 'telo simulate --help')")
        for name, text, message in [
            ("typed", fine + sensors.replace("id = 4\n", 'id = 4\ntype = "fine"\n'),
             'telo simulate: error: sensor 4 is of type "fine" and a track file stores sensors of '
             "the built-in type only" + hint),
            ("tilted sensor", sensors.replace("id = 2\n", "id = 2\ntilt = [5.0, 0.0]\n"),
             "telo simulate: error: sensor 2 is tilted and a track file stores untilted sensors "
             "only" + hint),
        ]:
            with self.subTest(name):
                geometry = self.path(name.replace(" ", "-") + ".toml")
                with open(geometry, "w") as f:
                    f.write(text)
                run = telo("simulate", "--out", out, "--geometry", geometry, "--tracks", "10")
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr.splitlines(), [message])
                self.assertFalse(os.path.exists(out))
        # A true tilt and z beside an untilted description still fit a track file.
        geometry = self.path("tilted-misalignment.toml")
        with open(geometry, "w") as f:
            f.write(sensors + "[[misalignment]]\nid = 2\ntilt = [0.0, 1.0]\nz = 0.5\n")
        run = telo("simulate", "--out", out, "--geometry", geometry, "--tracks", "10")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(out))

if __name__ == "__main__":
    unittest.main()
