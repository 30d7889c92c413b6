"""What every command writes: never over one of its inputs or over another
of its outputs, however the file is spelled; every output path checked
before the work; files with the mode a plain open gives (a replaced file
keeping its own); and a set of outputs replaced as a whole, older pictures
of the set included."""

import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
GEOMETRY = os.path.join(SOURCE_DIR, "examples", "telescope.toml")


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args, cwd=None, umask=None):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300, cwd=cwd,
                          preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)


def tree(top):
    """Every entry under top with its kind, mode, size and content digest."""
    entries = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            digest = ""
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            entries[os.path.relpath(path, top)] = (stat.S_IFMT(info.st_mode), info.st_mode & 0o7777,
                                                   info.st_size, digest)
    return entries


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class OutputOverAnInput(unittest.TestCase):
    """An output that is an input or another output, in any spelling, is
    refused with one line naming both, exit code 2, and nothing changes."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.tmp = cls.dir.name
        os.mkfifo(os.path.join(cls.tmp, "fifo"))
        run = telo("simulate", "--out", "tr.root", "--tracks", "2000", cwd=cls.tmp)
        assert run.returncode == 0, run.stderr
        run = telo("simulate", "--hits", "h.root", "--crossings", "100", cwd=cls.tmp)
        assert run.returncode == 0, run.stderr
        shutil.copy(GEOMETRY, os.path.join(cls.tmp, "g.toml"))
        os.makedirs(os.path.join(cls.tmp, "d"))
        shutil.copy(os.path.join(cls.tmp, "tr.root"), os.path.join(cls.tmp, "d", "analysis.root"))
        os.makedirs(os.path.join(cls.tmp, "c"))
        shutil.copy(os.path.join(cls.tmp, "tr.root"), os.path.join(cls.tmp, "c", "campaign.root"))
        with open(os.path.join(cls.tmp, "c", "summary.json"), "w") as f:
            f.write("file bias\n../tr.root 10\n")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def spellings(self, name):
        """name as given, from ./, absolute, through a symbolic link and
        (for a file) through a hard link, the links made for the case."""
        path = os.path.join(self.tmp, name)
        link = name + ".link"
        os.symlink(os.path.basename(name), os.path.join(self.tmp, link))
        spelled = [name, "./" + name, path, link]
        if os.path.isfile(path):
            os.link(path, os.path.join(self.tmp, name + ".hard"))
            spelled.append(name + ".hard")
        try:
            yield from spelled
        finally:
            for made in spelled[3:]:
                os.remove(os.path.join(self.tmp, made))

    def test_every_command_refuses_every_spelling_of_an_input_as_output(self):
        cases = [
            # (the file spelled, the command with s in its place, the words)
            ("g.toml", lambda s: ["simulate", "--out", s, "--geometry", "g.toml"], "would replace"),
            ("g.toml", lambda s: ["simulate", "--out", s, "--misalignment", "g.toml"],
             "would replace"),
            ("g.toml", lambda s: ["simulate", "--write-geometry", s, "--geometry", "g.toml"],
             "would replace"),
            ("h.root", lambda s: ["simulate", "--hits", "h.root", "--write-geometry", s],
             "are the same file"),
            ("tr.root", lambda s: ["simulate", "--out", "tr.root", "--write-geometry", s],
             "are the same file"),
            ("h.root", lambda s: ["reconstruct", "h.root", "--geometry", "g.toml", "--out", s],
             "would replace"),
            ("g.toml", lambda s: ["reconstruct", "h.root", "--geometry", "g.toml", "--out", s],
             "would replace"),
            ("tr.root", lambda s: ["align", "tr.root", "--geometry", "g.toml", "--out", s],
             "would replace"),
            ("g.toml", lambda s: ["align", "tr.root", "--geometry", "g.toml", "--out", s],
             "would replace"),
            ("d", lambda s: ["analyse", "d/analysis.root", "--out", s], "would replace"),
            ("d/analysis.root", lambda s: ["analyse", s, "--out", "d"], "would replace"),
            ("c", lambda s: ["campaign", "c/campaign.root", "--out", s], "would replace"),
            ("c", lambda s: ["campaign", "c/summary.json", "--out", s], "would replace"),
        ]
        for name, command, words in cases:
            for spelled in self.spellings(name):
                args = command(spelled)
                with self.subTest(args=args):
                    before = tree(self.tmp)
                    run = telo(*args, cwd=self.tmp)
                    self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                    lines = run.stderr.splitlines()
                    self.assertEqual(len(lines), 1, run.stderr)
                    self.assertIn(words, lines[0])
                    self.assertIn("nothing was written", lines[0])
                    self.assertEqual(tree(self.tmp), before)

    def test_outputs_that_cannot_be_written_are_refused_before_the_work(self):
        cases = [
            (["align", "tr.root", "--geometry", "g.toml", "--out", "d"],
             "cannot write the aligned description d: it is a directory"),
            (["align", "tr.root", "--geometry", "g.toml", "--out", "new.toml", "--plots", "g.toml"],
             "cannot use the output directory g.toml: it exists and is not a directory"),
            (["align", "tr.root", "--geometry", "g.toml", "--out", "g.toml/new.toml"],
             "cannot use the output directory g.toml: it exists and is not a directory"),
            (["campaign", "tr.root", "--out", "g.toml"],
             "cannot use the output directory g.toml: it exists and is not a directory"),
            (["simulate", "--out", "d"], "cannot write the track file d: it is a directory"),
            (["simulate", "--hits", "new.csv", "--write-geometry", "fifo"],
             "cannot write the written description fifo: it exists and is not a regular file"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                before = tree(self.tmp)
                run = telo(*args, cwd=self.tmp)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertIn(message, lines[0])
                self.assertEqual(run.stdout, "")  # no alignment, no campaign table
                self.assertEqual(tree(self.tmp), before)


class FileModes(unittest.TestCase):
    """New files get the mode of a plain open(..., 0666) under the umask;
    a file written over an older one keeps the older one's mode."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.tmp = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def test_new_files_honour_the_umask(self):
        for umask, expected in [(0o022, 0o644), (0o077, 0o600)]:
            with self.subTest(umask=oct(umask)):
                out = os.path.join(self.tmp, oct(umask))
                os.makedirs(out)
                for args in (["simulate", "--out", "t.root", "--tracks", "500",
                              "--write-geometry", "g.toml"],
                             ["simulate", "--hits", "h.csv", "--crossings", "50"],
                             ["demo", "--tracks", "2000", "--out", "demo"]):
                    run = telo(*args, cwd=out, umask=umask)
                    self.assertEqual(run.returncode, 0, run.stderr)
                written = [os.path.join(folder, name) for folder, _, names in os.walk(out)
                           for name in names]
                self.assertGreater(len(written), 20)
                for path in written:
                    self.assertEqual(oct(mode(path)), oct(expected), path)
                self.assertEqual(oct(mode(os.path.join(out, "demo"))), oct(0o777 & ~umask))

    def test_a_replaced_file_keeps_its_mode(self):
        run = telo("simulate", "--out", "t.root", "--tracks", "2000", cwd=self.tmp)
        self.assertEqual(run.returncode, 0, run.stderr)
        run = telo("analyse", "t.root", "--out", "a", cwd=self.tmp)
        self.assertEqual(run.returncode, 0, run.stderr)
        kept = ["t.root", "t.root.truth.json", "g.toml", "h.csv", "a/summary.json", "a/efficiency.png"]
        for name in ("g.toml", "h.csv"):
            with open(os.path.join(self.tmp, name), "w") as f:
                f.write("older\n")
        for name in kept:
            os.chmod(os.path.join(self.tmp, name), 0o640)
        for args in (["simulate", "--out", "t.root", "--tracks", "500", "--write-geometry", "g.toml"],
                     ["simulate", "--hits", "h.csv", "--crossings", "50"],
                     ["analyse", "t.root", "--out", "a"]):
            run = telo(*args, cwd=self.tmp, umask=0o022)
            self.assertEqual(run.returncode, 0, run.stderr)
        for name in kept:
            self.assertEqual(oct(mode(os.path.join(self.tmp, name))), oct(0o640), name)
        self.assertEqual(oct(mode(os.path.join(self.tmp, "a", "efficiency.csv"))), oct(0o644))


class OutputSets(unittest.TestCase):
    """A set of outputs replaces the older one as a whole: the older
    pictures it no longer has go with it, and no staging folder stays."""

    def test_a_campaign_run_again_leaves_no_picture_of_a_setting_it_no_longer_has(self):
        with tempfile.TemporaryDirectory() as tmp:
            for seed in ("1", "2"):
                run = telo("simulate", "--out", f"r{seed}.root", "--tracks", "2000", "--seed", seed,
                           cwd=tmp)
                self.assertEqual(run.returncode, 0, run.stderr)
            for setting in ("bias", "angle"):
                with open(os.path.join(tmp, "runs.txt"), "w") as f:
                    f.write(f"file {setting}\nr1.root 10\nr2.root 20\n")
                run = telo("campaign", "runs.txt", "--out", "out", "--threads", "2", cwd=tmp)
                self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(sorted(os.listdir(os.path.join(tmp, "out"))),
                             ["campaign.csv", "campaign.root", "efficiency.png",
                              "efficiency_vs_angle.png", "summary.json"])

    def test_an_alignment_run_again_leaves_only_the_pictures_of_its_sensors(self):
        with tempfile.TemporaryDirectory() as tmp:
            run = telo("simulate", "--out", "t.root", "--tracks", "2000", cwd=tmp)
            self.assertEqual(run.returncode, 0, run.stderr)
            os.makedirs(os.path.join(tmp, "p"))
            with open(os.path.join(tmp, "p", "alignment_sensor9.png"), "w") as f:
                f.write("an older sensor's picture\n")
            with open(os.path.join(tmp, "p", "notes.txt"), "w") as f:
                f.write("not the alignment's\n")
            run = telo("align", "t.root", "--geometry", GEOMETRY, "--out", "p/t.toml", "--plots", "p",
                       cwd=tmp)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(sorted(os.listdir(os.path.join(tmp, "p"))),
                             ["alignment_sensor1.png", "alignment_sensor2.png",
                              "alignment_sensor3.png", "alignment_sensor4.png", "notes.txt",
                              "t.toml"])

    def test_a_demo_killed_while_writing_leaves_the_older_one_whole(self):
        with tempfile.TemporaryDirectory() as tmp:
            run = telo("demo", "--tracks", "2000", "--out", "demo", cwd=tmp)
            self.assertEqual(run.returncode, 0, run.stderr)
            before = tree(tmp)
            demo = subprocess.Popen([TELO, "demo", "--tracks", "20000", "--seed", "5", "--out", "demo"],
                                    cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            staged = os.path.join(tmp, "demo", f".telo-staging-{demo.pid:010d}", "telescope.toml")
            deadline = time.monotonic() + 60
            while not os.path.exists(staged) and demo.poll() is None and time.monotonic() < deadline:
                time.sleep(0.001)
            demo.kill()
            demo.wait()
            self.assertTrue(os.path.exists(staged), "the demo ended before its staging was seen")
            shutil.rmtree(os.path.dirname(staged))  # what a killed run cannot remove itself
            self.assertEqual(tree(tmp), before)
            # the folder, five files of the run, four alignment pictures, the analysis's 15
            self.assertEqual(len(before), 1 + 5 + 4 + 15, sorted(before))


if __name__ == "__main__":
    unittest.main()
