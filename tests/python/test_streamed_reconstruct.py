"""telo reconstruct writes its tracks into the track file as it finds them:
the tree is the one that the manager's export of the whole run writes, on
one thread and on all cores."""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TOOLS_DIR = os.environ.get("TELO_TOOLS_DIR", os.path.join(BUILD_DIR, "tests", "tools"))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
EXPORT_FOUND = os.path.join(TOOLS_DIR, "exportFoundTracks")
GEOMETRY = os.path.join(SOURCE_DIR, "examples", "telescope.toml")


def setUpModule():
    for program in (TELO, EXPORT_FOUND):
        if not os.access(program, os.X_OK):
            raise unittest.SkipTest(f"no program at {program}")


def run(*args):
    result = subprocess.run(list(args), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result


def contents(path):
    """Every branch's values and every histogram's bin contents."""
    with uproot.open(path) as f:
        tree = f["teloTracks"]
        values = {name: tree[name].array(library="np") for name in tree.keys()}
        # The reconstruction keeps its description beside the tree, which
        # the whole run's export is not given.
        histograms = {key: f[key].values(flow=True) for key in f.keys(cycle=False)
                      if key not in ("teloTracks", "teloTelescope")}
        leaves = {name: tree[name].title for name in tree.keys()}
        entries = tree.num_entries
    return entries, leaves, values, histograms


class StreamedReconstruct(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.hits = os.path.join(cls.dir.name, "hits.root")
        # Some 16000 tracks: more than one cluster of 10^4 entries.
        run(TELO, "simulate", "--hits", cls.hits, "--crossings", "25000")
        cls.whole = os.path.join(cls.dir.name, "whole.root")
        run(EXPORT_FOUND, cls.hits, GEOMETRY, cls.whole)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def assert_same_run(self, path):
        entries, leaves, values, histograms = contents(path)
        expected_entries, expected_leaves, expected_values, expected_histograms = contents(
            self.whole)
        self.assertGreater(expected_entries, 10000)
        self.assertEqual(entries, expected_entries)
        self.assertEqual(leaves, expected_leaves)
        for name, expected in expected_values.items():
            got = values[name]
            if got.dtype == object:  # the per-hit arrays, entry by entry
                got, expected = np.concatenate(list(got)), np.concatenate(list(expected))
            np.testing.assert_array_equal(got, expected, err_msg=name)
        self.assertEqual(sorted(histograms), sorted(expected_histograms))
        for key, expected in expected_histograms.items():
            np.testing.assert_array_equal(histograms[key], expected, err_msg=key)

    def test_the_tree_is_the_whole_runs_export_on_any_number_of_threads(self):
        for threads in ("1", "0", "3"):
            with self.subTest(threads=threads):
                out = os.path.join(self.dir.name, f"streamed-{threads}.root")
                result = run(TELO, "reconstruct", self.hits, "--geometry", GEOMETRY, "--out", out,
                             "--threads", threads)
                self.assertIn("Tracks:\t", result.stdout)
                self.assert_same_run(out)


if __name__ == "__main__":
    unittest.main()
