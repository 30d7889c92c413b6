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
        # The same hits without a gap between crossings: each crossing's bx
        # is the one after its predecessor's, so that every crossing lies in
        # the window of the next.
        with uproot.open(cls.hits) as f:
            hits = f["teloHits"].arrays(library="np")
        starts = np.concatenate(([0], np.diff(hits["bx"].astype(np.int64)) != 0))
        hits["bx"] = np.cumsum(starts).astype(np.uint32)
        cls.gapless = os.path.join(cls.dir.name, "gapless-hits.root")
        with uproot.recreate(cls.gapless) as f:
            f.mktree("teloHits", {name: a.dtype for name, a in hits.items()}).extend(hits)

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

    def test_pieces_of_any_size_give_the_whole_runs_tracks_and_summary(self):
        one_piece = os.path.join(self.dir.name, "one-piece.root")
        whole = run(TELO, "reconstruct", self.hits, "--geometry", GEOMETRY, "--out", one_piece)
        for piece_hits in ("1", "5000"):
            with self.subTest(piece_hits=piece_hits):
                out = os.path.join(self.dir.name, f"pieces-{piece_hits}.root")
                result = run(TELO, "reconstruct", self.hits, "--geometry", GEOMETRY, "--out", out,
                             "--piece-hits", piece_hits)
                self.assertEqual(result.stdout.replace(out, "TRACKS"),
                                 whole.stdout.replace(one_piece, "TRACKS"))
                self.assert_same_run(out)

    def test_a_crossing_window_and_the_eta_correction_find_in_pieces_what_they_find_whole(self):
        # Pieces of some 3000 hits, and of one crossing each (fewer than the
        # window's), in a run with gaps between crossings and in one without.
        cases = [(table, options) for table in ("with gaps", "without gaps")
                 for options in (["--crossing-window", "1"], ["--eta"],
                                 ["--crossing-window", "2", "--eta"])]
        for table, options in cases:
            hits = self.hits if table == "with gaps" else self.gapless
            results = []
            for piece_hits in ("1000000000", "3000", "1"):
                out = os.path.join(self.dir.name, f"window-{piece_hits}.root")
                pictures = os.path.join(self.dir.name, f"pictures-{piece_hits}")
                result = run(TELO, "reconstruct", hits, "--geometry", GEOMETRY, "--out",
                             out, "--piece-hits", piece_hits, "--pictures", pictures, *options)
                with uproot.open(os.path.join(pictures, "reconstruction.root")) as f:
                    histograms = {key: f[key].values(flow=True) for key in f.keys()}
                stdout = result.stdout.replace(out, "TRACKS").replace(pictures, "DIR")
                results.append((stdout + result.stderr, contents(out), histograms))
            stdout, whole, pictures = results[0]
            for piece_hits, (stdout_in_pieces, in_pieces, pictures_in_pieces) in zip(
                    ("3000", "1"), results[1:]):
                with self.subTest(table=table, options=options, piece_hits=piece_hits):
                    self.assertEqual(stdout_in_pieces, stdout)
                    self.assertEqual(sorted(pictures_in_pieces), sorted(pictures))
                    for key, expected in pictures.items():
                        np.testing.assert_array_equal(pictures_in_pieces[key], expected,
                                                      err_msg=key)
                    self.assertEqual(in_pieces[0], whole[0])
                    for name, expected in whole[2].items():
                        got = in_pieces[2][name]
                        if got.dtype == object:
                            got, expected = (np.concatenate(list(got)),
                                             np.concatenate(list(expected)))
                        np.testing.assert_array_equal(got, expected, err_msg=name)

    def test_a_record_refused_in_a_later_piece_writes_nothing_and_keeps_the_old_file(self):
        with uproot.open(self.hits) as f:
            hits = f["teloHits"].arrays(library="np")
        for name in hits:  # a last hit on a sensor the description does not know
            hits[name] = np.append(hits[name], hits[name][-1])
        hits["sensor"][-1] = 9
        bad = os.path.join(self.dir.name, "bad-hits.root")
        with uproot.recreate(bad) as f:
            f.mktree("teloHits", {name: a.dtype for name, a in hits.items()}).extend(hits)
        out = os.path.join(self.dir.name, "kept.root")
        with open(out, "wb") as f:
            f.write(b"an older track file")
        refusals = []
        for piece_hits in ("1000000000", "2000"):
            result = subprocess.run([TELO, "reconstruct", bad, "--geometry", GEOMETRY, "--out", out,
                                     "--piece-hits", piece_hits],
                                    capture_output=True, text=True, timeout=300)
            self.assertEqual(result.returncode, 2)
            self.assertEqual(result.stdout, "")
            refusals.append(result.stderr)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), b"an older track file")
        self.assertEqual(refusals[1], refusals[0])
        self.assertIn(f"entry {len(hits['sensor']) - 1}: unknown sensor id 9", refusals[0])
        self.assertEqual(sorted(os.listdir(self.dir.name)),
                         sorted(n for n in os.listdir(self.dir.name) if not n.startswith(".")))


if __name__ == "__main__":
    unittest.main()
