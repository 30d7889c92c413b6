"""Masked pixels of the sensor under test: crossings predicted on or next to
one are not counted, with a reason of their own, in `telo analyse` (its
summary and its report) and in `telo campaign` alike, on a small run of
tracks through chosen pixels (tests/tools/writeMaskedRun.cxx)."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TOOLS_DIR = os.environ.get("TELO_TOOLS_DIR", os.path.join(BUILD_DIR, "tests", "tools"))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
WRITE_RUN = os.path.join(TOOLS_DIR, "writeMaskedRun")

SENSORS = """[[sensor]]
id = 1
z = 0.0

[[sensor]]
id = 2
z = 10.0

[[sensor]]
id = 3
z = 20.0

[[sensor]]
id = 4
z = 30.0
role = "under-test"
"""
# Pixel (60, 60) takes the three tracks through it and the three through
# its neighbours, (100, 20) its own two; three tracks pass elsewhere.
MASKS = """
[[mask]]
sensor = 4
pixels = [[60, 60], [100, 20]]

[[mask]]
sensor = 2
pixels = [[30, 100]]
"""


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=180)


class MaskedPixels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="telo-masked-")
        cls.run_file = os.path.join(cls.tmp, "run.root")
        subprocess.run([WRITE_RUN, cls.run_file], check=True, capture_output=True)
        cls.masked = os.path.join(cls.tmp, "masked.toml")
        cls.plain = os.path.join(cls.tmp, "plain.toml")
        with open(cls.masked, "w") as f:
            f.write(SENSORS + MASKS)
        with open(cls.plain, "w") as f:
            f.write(SENSORS)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def analyse(self, name, geometry):
        out = os.path.join(self.tmp, name)
        r = telo("analyse", self.run_file, "--geometry", geometry, "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
            return r.stdout, json.load(f)

    def campaign(self, name, geometry):
        out = os.path.join(self.tmp, name)
        r = telo("campaign", self.run_file, "--geometry", geometry, "--threads", "1", "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
            return json.load(f)["runs"][0]["tracks"]

    def test_analyse_counts_the_masked_crossings_apart(self):
        report, summary = self.analyse("masked", self.masked)
        self.assertEqual(summary["notCounted"]["masked"], 8)
        self.assertEqual(summary["confirmed"], 3)
        self.assertEqual(summary["missed"], 0)
        self.assertIn("  not counted, predicted on or next to a masked pixel:\t8\n", report)
        # A mask of a telescope sensor takes no crossing of the sensor under test.
        report, summary = self.analyse("plain", self.plain)
        self.assertEqual(summary["notCounted"]["masked"], 0)
        self.assertEqual(summary["confirmed"], 11)
        self.assertIn("  not counted, predicted on or next to a masked pixel:\t0\n", report)

    def test_the_campaign_agrees_with_analyse(self):
        for geometry, masked, confirmed in ((self.masked, 8, 3), (self.plain, 0, 11)):
            tracks = self.campaign(os.path.basename(geometry) + ".campaign", geometry)
            self.assertEqual(tracks["masked"], masked)
            self.assertEqual(tracks["confirmed"], confirmed)
            self.assertEqual(tracks["total"], 11)


if __name__ == "__main__":
    unittest.main()
