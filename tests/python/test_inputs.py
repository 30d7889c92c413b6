"""The program's inputs as a careless or hostile user gives them: special
files refused at once, messages in plain words without the library's C++
names, option ranges that say what is allowed, CSV hits tables with their
line numbers, byte-order marks and charge column, and run lists naming
files with spaces."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
WRITE_FIXTURE = os.path.join(os.environ.get("TELO_TOOLS_DIR", ""), "writeFixtureRun")
GEOMETRY = os.path.join(SOURCE_DIR, "examples", "telescope.toml")


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args, cwd=None):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=120, cwd=cwd)


class Inputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.good = cls.path("good.root")
        subprocess.run([WRITE_FIXTURE, cls.good], check=True, capture_output=True)
        cls.fifo = {}
        for ending in (".root", ".csv", ".toml", ".txt"):
            cls.fifo[ending] = cls.path("fifo" + ending)
            os.mkfifo(cls.fifo[ending])
        cls.folder = {}
        for ending in (".root", ".csv"):
            cls.folder[ending] = cls.path("folder" + ending)
            os.mkdir(cls.folder[ending])
        cls.zero = cls.path("zero.csv")
        os.symlink("/dev/zero", cls.zero)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir.name, name)

    def refusal(self, *args):
        """The one line of a refusal with exit code 2."""
        run = telo(*args)
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        return lines[0]

    def test_special_files_are_refused_at_once_for_every_kind_of_input(self):
        out = self.path("out.root")
        cases = [
            (["reconstruct", self.fifo[".root"], "--geometry", GEOMETRY, "--out", out],
             f"hits file '{self.fifo['.root']}' is a FIFO, not a regular file"),
            (["reconstruct", self.fifo[".csv"], "--geometry", GEOMETRY, "--out", out],
             f"hits file '{self.fifo['.csv']}' is a FIFO, not a regular file"),
            (["reconstruct", self.folder[".csv"], "--geometry", GEOMETRY, "--out", out],
             f"hits file '{self.folder['.csv']}' is a directory, not a file"),
            (["reconstruct", self.folder[".root"], "--geometry", GEOMETRY, "--out", out],
             f"hits file '{self.folder['.root']}' is a directory, not a file"),
            (["reconstruct", self.zero, "--geometry", GEOMETRY, "--out", out],
             f"hits file '{self.zero}' is a device, not a regular file"),
            (["analyse", self.good, "--geometry", self.fifo[".toml"], "--out", self.path("a")],
             f"telescope description '{self.fifo['.toml']}': the file is a FIFO, not a regular "
             "file"),
            (["campaign", self.fifo[".txt"], "--out", self.path("c")],
             f"cannot read the run list {self.fifo['.txt']}: the file is a FIFO, not a regular "
             "file"),
            (["analyse", self.fifo[".root"], "--out", self.path("a")],
             f"{self.fifo['.root']}: not a regular file"),
            (["align", self.fifo[".root"], "--geometry", GEOMETRY, "--out", self.path("g.toml")],
             f"cannot read the track file {self.fifo['.root']}: it is a FIFO, not a regular file"),
            (["simulate", "--geometry", self.fifo[".toml"], "--out", out],
             f"telescope description '{self.fifo['.toml']}': the file is a FIFO"),
        ]
        for args, words in cases:
            with self.subTest(args=args[:2]):
                start = time.monotonic()
                line = self.refusal(*args)
                self.assertLess(time.monotonic() - start, 5)
                self.assertIn(words, line)
                self.assertFalse(os.path.exists(out))
        start = time.monotonic()
        run = telo("check", self.fifo[".root"])
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn(f"{self.fifo['.root']}: refused:", run.stdout)

    def test_messages_name_no_cxx_function(self):
        missing = self.path("missing.root")
        text = self.path("text.root")
        with open(text, "w") as f:
            f.write("no track file\n")
        line = self.refusal("analyse", missing)
        self.assertEqual(line, f"telo analyse: error: {missing}: no such file: cannot be opened "
                               "as a track file")
        run = telo("check", text)
        self.assertEqual(run.stdout.strip(), f"{text}: refused: cannot be opened as a track file")
        runs = self.path("runs.txt")
        with open(runs, "w") as f:
            f.write("good.root\nmissing.root\n")
        line = self.refusal("campaign", runs, "--out", self.path("c1"))
        self.assertIn(f"{missing}: refused (cannot be opened as a track file)", line)
        self.assertNotIn("::", line)
        run = telo("campaign", runs, "--skip-bad", "--out", self.path("c2"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("::", run.stderr)
        with open(self.path("c2/summary.json"), encoding="utf-8") as f:
            skipped = json.load(f)["skipped_runs"]
        self.assertEqual(skipped, [f"{missing}: refused (cannot be opened as a track file)"])

    def test_range_errors_say_what_is_allowed(self):
        out = self.path("sim.root")
        cases = [
            (["analyse", self.good, "--edge-pixels", "2.5"],
             "--edge-pixels: Value 2.5 is not a whole number from 0 to 20"),
            (["check", "--timeout", "0", self.good], "--timeout: Value 0 is not a number above 0"),
            (["check", "--jobs", "0", self.good],
             "--jobs: Value 0 is not a whole number from 1 to 1024"),
            (["simulate", "--out", out, "--thresholds", ""],
             "--thresholds: An empty value is not a whole number from 0 to 4294967295"),
            (["analyse", self.good, "--match-radius", "1e9"],
             "--match-radius: Value 1e9 is not a number above 0 and at most 1000"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                line = self.refusal(*args)
                self.assertIn(words, line)
                self.assertLess(len(line), 200, line)
        self.assertFalse(os.path.exists(out))

    def write_csv(self, name, text):
        with open(self.path(name), "wb") as f:
            f.write(text)
        return self.path(name)

    def test_csv_hits_tables(self):
        rows = b"0,1,99,103\r\n0,2,64,103\r\n0,3,63,64\r\n0,4,99,103"  # no final line break
        bom = self.write_csv("bom.csv", b"\xef\xbb\xbfbx,sensor,column,row\r\n" + rows)
        out = self.path("bom-tracks.root")
        run = telo("reconstruct", bom, "--geometry", GEOMETRY, "--out", out)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("Tracks:\t1 (", run.stdout)
        cases = [
            (b"bx,sensor,column,row\n\n0,1,2,3\n# note\n", "line 4: 1 fields where the header names 4"),
            (b"bx,sensor,column,row\n0,1,2,3\n12\0x,1,2,3\n",
             "holds a NUL byte on line 3: it is not a text file"),
            (b"bx,sensor,column,row,charge\n0,1,2,3,1.5\n0,2,2,3,-4\n",
             "line 3: charge -4 is negative"),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                line = self.refusal("reconstruct", self.write_csv("bad.csv", text), "--geometry",
                                    GEOMETRY, "--out", self.path("bad-tracks.root"))
                self.assertIn(f"hits file '{self.path('bad.csv')}'", line)
                self.assertIn(words, line)

    def test_charge_branch_written_by_uproot(self):
        hits = {
            "bx": np.array([0, 0, 0, 0], dtype=np.uint32),
            "sensor": np.array([1, 2, 3, 4], dtype=np.uint32),
            "column": np.array([99, 64, 63, 99], dtype=np.int32),
            "row": np.array([103, 103, 64, 103], dtype=np.int32),
            "charge": np.array([1200.5, 800.0, 950.25, 0.0], dtype=np.float32),
        }
        good = self.path("charge.root")
        with uproot.recreate(good) as f:
            f.mktree("teloHits", {name: a.dtype for name, a in hits.items()}).extend(hits)
        run = telo("reconstruct", good, "--geometry", GEOMETRY, "--out", self.path("ct.root"))
        self.assertEqual(run.returncode, 0, run.stderr)
        for value, words in ((-1.0, "entry 2: charge -1 is negative"),
                             (np.nan, "entry 2: charge nan is not a finite number")):
            hits["charge"][2] = value
            bad = self.path("bad-charge.root")
            with uproot.recreate(bad) as f:
                f.mktree("teloHits", {name: a.dtype for name, a in hits.items()}).extend(hits)
            line = self.refusal("reconstruct", bad, "--geometry", GEOMETRY, "--out",
                                self.path("bt.root"))
            self.assertIn(f"hits file '{bad}', {words}; nothing read.", line)

    def test_run_lists_quote_names_with_blanks(self):
        spaced = self.path("my first run.root")
        subprocess.run([WRITE_FIXTURE, spaced], check=True, capture_output=True)
        runs = self.path("quoted.txt")
        with open(runs, "w") as f:
            f.write('file bias\n"my first run.root" 10  # quoted\n')
        out = self.path("cq")
        run = telo("campaign", runs, "--out", out)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        self.assertIn("my first run.root", json.dumps(summary))
        with open(runs, "w") as f:
            f.write('"my first run.root\n')
        self.assertIn("line 1: the quoted field \"my first run.root has no closing double quote",
                      self.refusal("campaign", runs, "--out", self.path("cq2")))

    def test_names_that_root_would_expand(self):
        dollar = self.path("run $HOME #1?.root")
        shutil.copy(self.good, dollar)
        run = telo("check", dollar)
        self.assertEqual(run.stdout.strip(), f"{dollar}: ok, 6 tracks, sensors 1, 2, 3, 4")
        run = telo("analyse", dollar, "--out", self.path("dollar-analysis"))
        self.assertEqual(run.returncode, 0, run.stderr)
        line = self.refusal("analyse", self.good, "--out", self.path("out $HOME"))
        self.assertIn("cannot be written under a name holding $, # or ?", line)
        self.assertFalse(os.path.exists(self.path("out $HOME")))
        runs = self.path("dollar.txt")
        with open(runs, "w") as f:
            f.write('"run $HOME #1?.root"\n')
        line = self.refusal("campaign", runs, "--out", self.path("cd"))
        self.assertIn("a campaign needs it under a plain name (a symbolic link will do)", line)


if __name__ == "__main__":
    unittest.main()
