"""A six-plane telescope of a fine-pitch type with two sensors under test
of the built-in type, one tilted by 30 degrees about y, through the chain:
simulated as hits, reconstructed into the telescope track file, checked and
analysed; the tracks found against the particles that crossed every plane,
and each sensor under test's efficiency against the simulation's truth."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")

PLANE = 'type = "fine"\nresolution = [0.004, 0.004]\n'
DESCRIPTION = (
    '[[type]]\nname = "fine"\ncolumns = 1024\nrows = 512\npitch = [0.02, 0.02]\n'
    "thickness = 0.05\n\n"
    + "".join(f"[[sensor]]\nid = {i}\nz = {z}\n{PLANE}\n"
              for i, z in [(1, 0.0), (2, 20.0), (3, 40.0)])
    + '[[sensor]]\nid = 7\nz = 60.0\nrole = "under-test"\n\n'
    + '[[sensor]]\nid = 8\nz = 80.0\nrole = "under-test"\ntilt = [0.0, 30.0]\n\n'
    + "".join(f"[[sensor]]\nid = {i}\nz = {z}\n{PLANE}\n"
              for i, z in [(4, 100.0), (5, 120.0), (6, 140.0)]))
CROSSINGS = 20000


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    run = subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        raise AssertionError(f"telo {' '.join(args)}: {run.stderr}")
    return run


class SixPlaneChain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="telo-six-planes-")
        cls.geometry = os.path.join(cls.dir, "six.toml")
        with open(cls.geometry, "w") as f:
            f.write(DESCRIPTION)
        cls.hits = os.path.join(cls.dir, "hits.root")
        cls.simulated = telo("simulate", "--hits", cls.hits, "--geometry", cls.geometry,
                             "--crossings", str(CROSSINGS), "--thresholds", "30,50,70",
                             "--beam-spot", "0,0,1.5")
        cls.tracks = os.path.join(cls.dir, "tracks.root")
        cls.reconstructed = telo("reconstruct", cls.hits, "--geometry", cls.geometry,
                                 "--out", cls.tracks)
        cls.analysed = os.path.join(cls.dir, "analysis")
        telo("analyse", cls.tracks, "--out", cls.analysed)
        with open(cls.hits + ".truth.json") as f:
            cls.truth = json.load(f)
        with open(os.path.join(cls.analysed, "summary.json")) as f:
            cls.summary = json.load(f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_tracks_are_those_of_the_particles_through_every_plane(self):
        f = uproot.open(self.tracks)
        self.assertNotIn("teloTracks", f)
        tree = f["teloTelescopeTracks"]
        # Particles whose own hits lie on every telescope plane.
        through = self.truth["tracksWritten"]
        found = tree.num_entries
        self.assertGreaterEqual(found / through, 0.995)
        self.assertLessEqual(found, through)
        self.assertIn(f"Tracks:\t{found} (with a hit of sensor 7: ", self.reconstructed.stdout)
        self.assertIn("Fake tracks (estimated):\t0.0 %", self.reconstructed.stdout)
        # The file keeps its description, and its check names every sensor.
        stored = str(f["teloTelescope"])
        self.assertEqual(stored.count("role = 'under-test'"), 2)
        self.assertIn("name = 'fine'", stored)
        run = telo("check", self.tracks)
        self.assertEqual(run.stdout,
                         f"{self.tracks}: ok, {found} tracks, sensors 1, 2, 3, 4, 5, 6, 7, 8\n")
        duts = tree["dutSensor"].array(library="np")
        self.assertTrue(all(list(d) == [7, 8] for d in duts[:100]))

    def test_each_sensor_under_test_measures_its_true_efficiency(self):
        blocks = self.summary["sensorsUnderTest"]
        self.assertEqual([b["sensor"] for b in blocks], [7, 8])
        for truth, measured in zip(self.truth["sensorsUnderTest"], blocks):
            self.assertEqual(truth["id"], measured["sensor"])
            for t, m in zip(truth["thresholds"], measured["thresholds"]):
                self.assertEqual(t["threshold"], m["threshold"])
                for pixels in ("shaper", "sampler"):
                    with self.subTest(sensor=truth["id"], threshold=t["threshold"], pixels=pixels):
                        # The fraction of the particles that fired it, where
                        # they crossed it: within the measured interval.
                        fired = t[pixels + "Fired"] / t[pixels + "Crossings"]
                        row = m[pixels]
                        self.assertGreater(row["crossings"], 0.5 * t[pixels + "Crossings"])
                        self.assertLessEqual(row["low"], fired)
                        self.assertLessEqual(fired, row["high"])
        # efficiency.csv names the sensor of every row.
        with open(os.path.join(self.analysed, "efficiency.csv")) as f:
            rows = f.read().splitlines()
        self.assertTrue(rows[0].startswith("sensor,threshold,pixels,"))
        self.assertEqual(sorted({r.split(",")[0] for r in rows[1:]}), ["7", "8"])


if __name__ == "__main__":
    unittest.main()
