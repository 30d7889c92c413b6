"""telo simulate writes its tracks and crossing points as it makes them: the
same seed gives the same file, the single-pixel model's file keeps its
branches, a run that fails leaves nothing behind, and the memory the program
needs does not grow with the number of tracks."""

import filecmp
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")

CLUSTER_BRANCHES = {"clusterColumns", "clusterRows", "clusterSize", "clusterX", "clusterY"}

# Runs the command in a child process of its own and prints the peak
# resident memory (kB) of the command, its only child.
PEAK_RSS = (
    "import resource, subprocess, sys\n"
    "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)\n"
    "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=600)


def telo_ok(*args):
    run = telo(*args)
    assert run.returncode == 0, run.stderr
    return run


def entries(path):
    tree = uproot.open(path)["teloTracks"]
    return tree.num_entries, tree.arrays(library="np")


def peak_rss_kb(*args):
    run = subprocess.run([sys.executable, "-c", PEAK_RSS, TELO, *args], capture_output=True,
                         text=True, timeout=600, check=True)
    return int(run.stdout.strip())


class StreamedSimulation(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_the_same_seed_gives_the_same_entries_points_and_truth(self):
        # More tracks than the simulation keeps at a time, so several chunks.
        for extra in ([], ["--single-pixel"]):
            with self.subTest(extra=extra):
                first, second = self.path("a.root"), self.path("b.root")
                for out in (first, second):
                    telo_ok("simulate", "--out", out, "--tracks", "25000", "--seed", "11", *extra)
                (n1, a), (n2, b) = entries(first), entries(second)
                self.assertEqual(n1, 25000)
                self.assertEqual(n2, 25000)
                self.assertEqual(sorted(a), sorted(b))
                for name in a:
                    self.assertEqual(len(a[name]), len(b[name]))
                    for x, y in zip(a[name], b[name]):
                        np.testing.assert_array_equal(x, y, err_msg=name)
                if not extra:
                    self.assertTrue(filecmp.cmp(first + ".truth-points.csv",
                                                second + ".truth-points.csv", shallow=False))
                    with open(first + ".truth-points.csv") as f:
                        lines = f.read().splitlines()
                    self.assertEqual(lines[0], "particle,bx,sensor,localX,localY,globalX,globalY")
                    # four points per track, numbered by the track's entry
                    self.assertEqual(len(lines), 1 + 4 * 25000)
                    self.assertEqual(lines[-1].split(",")[0], "24999")
                truths = []
                for out in (first, second):
                    with open(out + ".truth.json") as f:
                        truth = json.load(f)
                    self.assertEqual(truth.pop("trackFile"), out)
                    if not extra:
                        self.assertEqual(truth.pop("crossingPoints"), out + ".truth-points.csv")
                    truths.append(truth)
                self.assertEqual(truths[0], truths[1])
                self.assertEqual(truths[0]["tracksWritten"], 25000)

    def test_only_clusters_give_the_file_its_cluster_branches(self):
        for extra, branches in (([], CLUSTER_BRANCHES), (["--single-pixel"], set())):
            with self.subTest(extra=extra):
                out = self.path("c.root")
                run = telo_ok("simulate", "--out", out, "--tracks", "300", "--seed", "2", *extra)
                self.assertIn("Writing tracks: 300\n", run.stdout)
                keys = set(uproot.open(out)["teloTracks"].keys())
                self.assertEqual(keys & CLUSTER_BRANCHES, branches)
                self.assertIn("sensorHit", keys)

    def test_a_beam_that_misses_leaves_no_file_and_older_files_intact(self):
        out = self.path("miss.root")
        telo_ok("simulate", "--out", out, "--tracks", "200", "--seed", "3")
        before = {name: open(self.path(name), "rb").read() for name in os.listdir(self.dir.name)}
        run = telo("simulate", "--out", out, "--tracks", "200", "--seed", "4",
                   "--beam-spot", "500,500,0.1")
        self.assertEqual(run.returncode, 2)
        self.assertIn("the beam misses the telescope: 0 of 200 tracks", run.stderr)
        after = {name: open(self.path(name), "rb").read() for name in os.listdir(self.dir.name)}
        self.assertEqual(after, before)

    def test_memory_does_not_grow_with_the_tracks(self):
        small = peak_rss_kb("simulate", "--out", self.path("s.root"), "--tracks", "100000")
        large = peak_rss_kb("simulate", "--out", self.path("l.root"), "--tracks", "400000")
        # Kept whole, the tracks and their points cost some 600 bytes each:
        # 180 MB more at four times the run.
        self.assertLess(large, 1.3 * small, f"peak RSS {large} kB at 4e5 tracks, {small} kB at 1e5")


if __name__ == "__main__":
    unittest.main()
