"""`telo check`: one line per file in the order given, good, refused,
crashing and hanging files side by side, and the exit codes."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from terminal import run_on_terminal

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
WRITE_FIXTURE = os.path.join(os.environ.get("TELO_TOOLS_DIR", ""), "writeFixtureRun")
CRASHES = os.path.join(SOURCE_DIR, "tests", "fuzz", "crashes")
# Inputs on which ROOT's own reader segfaults at once, and loops for long
# (see tests/TeloTrackFileCheckTest.cxx).
CRASHING = os.path.join(CRASHES, "crash-094cea8e746114590603ac96ee90b0e30b15745f")
HANGING = os.path.join(CRASHES, "timeout-03acf15297885d6813e90dbf52b99e38f143e921")
OPEN_FAILURE = "cannot be opened as a track file"


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=120)


class TeloCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.good = os.path.join(cls.dir.name, "good.root")
        subprocess.run([WRITE_FIXTURE, cls.good], check=True, capture_output=True)
        cls.text = os.path.join(cls.dir.name, "text.root")
        with open(cls.text, "w") as f:
            f.write("no track file\n")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_every_kind_of_file_gets_its_line_in_the_order_given(self):
        files = [self.good, self.text, CRASHING, HANGING, self.good]
        r = telo("check", *files, "--jobs", "3", "--timeout", "8")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, "")
        lines = r.stdout.splitlines()
        # SIGSEGV, or SIGBUS where the build's memory layout has it.
        self.assertIn(lines[2], [f"{CRASHING}: crashed inside ROOT's reader ({signal})"
                                 for signal in ("SIGSEGV", "SIGBUS")])
        lines[2] = f"{CRASHING}: crashed inside ROOT's reader (SIGSEGV)"
        self.assertEqual(lines, [
            f"{self.good}: ok, 6 tracks, sensors 1, 2, 3, 4",
            f"{self.text}: refused: {OPEN_FAILURE}",
            f"{CRASHING}: crashed inside ROOT's reader (SIGSEGV)",
            f"{HANGING}: timed out after 8 s",
            f"{self.good}: ok, 6 tracks, sensors 1, 2, 3, 4",
        ])

    def test_the_time_limit_counts_each_childs_own_work(self):
        # Thirty checks of 10^4 tracks share one processor: together they
        # take longer on the clock than the limit, each far less of its own.
        big = os.path.join(self.dir.name, "big.root")
        # Single pixels: the check of one file stays well inside the limit, the
        # sanitizers' build included.
        r = telo("simulate", "--out", big, "--tracks", "10000", "--single-pixel")
        self.assertEqual(r.returncode, 0, r.stderr)
        files = []
        for i in range(30):
            files.append(os.path.join(self.dir.name, f"big{i}.root"))
            shutil.copy(big, files[-1])
        r = subprocess.run(["taskset", "-c", "0", TELO, "check", *files, "--jobs", "30",
                            "--timeout", "0.3"], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines(),
                         [f"{f}: ok, 10000 tracks, sensors 1, 2, 3, 4" for f in files])
        # A reader that loops is ended by its processor time: with four jobs on
        # one processor the clock would allow it 4 s.
        start = time.monotonic()
        r = subprocess.run(["taskset", "-c", "0", TELO, "check", HANGING, *files[:3], "--jobs",
                            "4", "--timeout", "1"], capture_output=True, text=True, timeout=120)
        self.assertLess(time.monotonic() - start, 3.5)
        self.assertEqual(r.stdout.splitlines()[0], f"{HANGING}: timed out after 1 s")

    def test_progress_counts_files_and_tracks_on_a_terminal_beside_the_lines(self):
        run, terminal = run_on_terminal([TELO, "check", self.good, self.good, "--jobs", "1"])
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout.splitlines(),
                         [f"{self.good}: ok, 6 tracks, sensors 1, 2, 3, 4"] * 2)
        self.assertRegex(terminal, rb"checking \[#{40}\] 100% \(2/2\) tracks 12 \S+/s \S+ left")

    def test_only_good_files_exit_with_zero(self):
        r = telo("check", self.good, self.good, "--jobs", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 2)

    def test_an_rntuple_in_place_of_the_tree_is_refused_by_every_reader(self):
        # ROOT hands such an object out as a TObject pointer that no cast can
        # check: the readers look at the key's class first.
        import numpy as np
        import uproot
        path = os.path.join(self.dir.name, "rntuple.root")
        with uproot.recreate(path) as f:
            f["teloTracks"] = {"bx": np.arange(10, dtype=np.uint32)}
        self.assertEqual(uproot.open(path).classnames()["teloTracks;1"], "ROOT::RNTuple")
        reason = f"track file '{path}': \"teloTracks\" is a ROOT::RNTuple, not a tree; nothing imported."
        check = telo("check", path)
        self.assertEqual((check.returncode, check.stdout), (1, f"{path}: refused: {reason}\n"))
        geometry = os.path.join(SOURCE_DIR, "examples", "telescope.toml")
        for command in (["analyse", path, "--out", os.path.join(self.dir.name, "a")],
                        ["align", path, "--geometry", geometry, "--out",
                         os.path.join(self.dir.name, "a.toml")]):
            with self.subTest(command=command[0]):
                run = telo(*command)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr, f"telo {command[0]}: error: {reason}\n")

    def test_usage_errors_are_one_line_and_exit_code_2(self):
        for args, words in [((), "FILE is required"), ((self.good, "--jobs", "0"), "--jobs"),
                            ((self.good, "--timeout", "0"), "--timeout"),
                            ((self.good, "--timeout", "nan"), "--timeout"),
                            ((self.good, "--frobnicate"), "unknown option --frobnicate")]:
            with self.subTest(args=args):
                r = telo("check", *args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(words, r.stderr)
                self.assertTrue(r.stderr.startswith("telo check: error: "), r.stderr)


if __name__ == "__main__":
    unittest.main()
