"""The sensor under test's efficiency through the program at rising particle
densities: `telo simulate --hits`, `telo reconstruct` with its default search
window (the analysis's match radius) and `telo analyse` measure the truth's
efficiency at every threshold, however many particles share a crossing. A
wider window lets a track whose particle did not fire take a neighbour's hit
and pulls the efficiency low where particles are dense."""

import json
import os
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")

ALIGNED = "0,0,0,0,0,0,0,0"
# Particles per crossing and crossings: about 3000 particles at each density
# (about 800 counted crossings per pixel variant), enough for the 0.6 % and
# 1.9 % that a 0.5 mm window costs at 10 and 30 particles per crossing to
# leave the interval.
DENSITIES = ((1, 3000), (3, 1000), (10, 300), (30, 100))


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo_ok(*args):
    run = subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return run


def simulate_and_measure(directory, particles, crossings, *reconstruct_options):
    """The truth's threshold blocks and telo analyse's, threshold by threshold."""
    hits = os.path.join(directory, "hits.root")
    geometry = os.path.join(directory, "telescope.toml")
    tracks = os.path.join(directory, "tracks.root")
    out = os.path.join(directory, "analysis")
    telo_ok("simulate", "--hits", hits, "--crossings", str(crossings), "--seed", "23",
            "--particles-per-crossing", str(particles), "--thresholds", "40",
            "--misalign", ALIGNED,
            "--write-geometry", geometry)
    telo_ok("reconstruct", hits, "--geometry", geometry, "--out", tracks, *reconstruct_options)
    telo_ok("analyse", tracks, "--geometry", geometry, "--out", out)
    with open(hits + ".truth.json") as f:
        truth = json.load(f)["thresholds"]
    with open(os.path.join(out, "summary.json")) as f:
        measured = json.load(f)["thresholds"]
    return truth, measured


class EfficiencyAtEveryDensity(unittest.TestCase):
    def test_the_measured_efficiency_holds_the_truths_at_every_density(self):
        for particles, crossings in DENSITIES:
            with tempfile.TemporaryDirectory() as d:
                truth, measured = simulate_and_measure(d, particles, crossings)
                self.assertEqual(len(measured), len(truth))
                self.assertGreater(len(truth), 0)
                for true_block, block in zip(truth, measured):
                    for pixels in ("shaper", "sampler"):
                        with self.subTest(particles=particles, pixels=pixels,
                                          threshold=true_block.get("threshold")):
                            true = true_block[pixels + "Fired"] / true_block[pixels + "Crossings"]
                            row = block[pixels]
                            self.assertGreater(row["crossings"], 700)
                            self.assertTrue(row["low"] <= true <= row["high"],
                                            f"{true} outside [{row['low']}, {row['high']}]")


if __name__ == "__main__":
    unittest.main()
