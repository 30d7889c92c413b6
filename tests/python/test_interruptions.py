"""Every command stopped by SIGINT or SIGTERM in the middle of its writing:
exit code 128 + the signal, one line saying so, the previous outputs as they
were and nothing else left behind (no temporary, partial or hidden staging
file, no folder the command made, no child process, no plan of a Dask
campaign). The program pauses at a named point through its test hook
TELO_TEST_PAUSE_AT, so that the signal always arrives there."""

import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
# An input on which ROOT's reader loops for long (see tests/TeloTrackFileCheckTest.cxx).
HANGING = os.path.join(SOURCE_DIR, "tests", "fuzz", "crashes",
                       "timeout-03acf15297885d6813e90dbf52b99e38f143e921")
# Nothing listens there: the Python side of a Dask campaign keeps trying to connect.
NO_SCHEDULER = "tcp://127.0.0.1:9"
SIGNALS = (signal.SIGINT, signal.SIGTERM)
# What the children run: the readers of telo check are the program itself,
# the Python side of a Dask campaign its launcher.
READER = "telo"
PYTHON_SIDE = "run-telo-campaign.py"


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo_ok(*args, codes=(0,)):
    r = subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300)
    if r.returncode not in codes:
        raise RuntimeError(f"telo {' '.join(args)}: {r.stderr}")


def wait_until(condition, seconds, what):
    """Waits for condition to hold, at most seconds."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {seconds} s")
        time.sleep(0.02)


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def descendants(root):
    """The pids of every living process below root."""
    parents = {int(e): parent_of(e) for e in os.listdir("/proc") if e.isdigit()}
    found, grown = {root}, True
    while grown:
        grown = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.add(pid)
                grown = True
    return {pid for pid in found - {root} if alive(pid)}


def children_of(pid, running):
    """The pids of the living children of pid (not their own children) that
    run the program whose path ends with running, as the command or its
    first argument (ROOT may start helpers of its own for a moment)."""
    def runs(child):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                return any(a.endswith(running.encode()) for a in f.read().split(b"\0")[:2])
        except OSError:
            return False
    return {p for p in descendants(pid) if parent_of(p) == pid and runs(p)}


def alive(pid):
    """True while pid is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def catches(pid, signum):
    """True once the process has a handler for the signal."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
    except OSError:
        pass
    return False


def snapshot(folder):
    """Every file and folder below folder, with each file's content digest."""
    found = {}
    for where, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.relpath(os.path.join(where, d), folder) + "/"] = None
        for name in files:
            path = os.path.join(where, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


def snapshot_of_run(args):
    """Runs telo with args, its last two the output folder, and gives the snapshot of that folder."""
    telo_ok(*args)
    return snapshot(args[-1])


class Interruptions(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="telo-interruption-test-")
        cls.inputs = os.path.join(cls.tmp, "inputs")
        os.mkdir(cls.inputs)
        cls.geometry = cls.input("geometry.toml")
        telo_ok("simulate", "--write-geometry", cls.geometry)
        cls.runs = [cls.input(f"run{i}.root") for i in range(2)]
        for i, run in enumerate(cls.runs):
            telo_ok("simulate", "--out", run, "--tracks", "3000", "--seed", str(i + 1))
        cls.hits = cls.input("hits.csv")
        telo_ok("simulate", "--hits", cls.hits, "--crossings", "2000", "--geometry", cls.geometry)
        cls.run_list = cls.input("runs.txt")
        with open(cls.run_list, "w", encoding="utf-8") as f:
            f.write("file bias\nrun0.root 10\nrun1.root 20\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def input(cls, name):
        return os.path.join(cls.inputs, name)

    def setUp(self):
        self.out = tempfile.mkdtemp(dir=self.tmp)
        self.private_tmp = tempfile.mkdtemp(dir=self.tmp)  # TMPDIR of the program

    def path(self, name):
        return os.path.join(self.out, name)

    def start(self, args, pause_at=None):
        env = dict(os.environ, TMPDIR=self.private_tmp)
        if pause_at:
            env["TELO_TEST_PAUSE_AT"] = pause_at
        job = subprocess.Popen([TELO, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True, env=env)
        self.addCleanup(lambda: job.poll() is None and job.kill())
        if pause_at:
            self.assertEqual(job.stderr.readline(), f"telo: paused at {pause_at}\n")
        return job

    def interrupt(self, job, command, signum, children=()):
        """Sends the signal and checks the exit: its code, its one line and
        no child left alive."""
        job.send_signal(signum)
        _, err = job.communicate(timeout=60)
        self.assertEqual(job.returncode, 128 + signum, err)
        self.assertEqual(err, f"telo {command}: interrupted by {signal.Signals(signum).name}; "
                              "what the run had begun is removed\n")
        wait_until(lambda: not any(alive(pid) for pid in children), 10, "end of the children")
        self.assertEqual(os.listdir(self.private_tmp), [])

    def test_a_signal_at_a_write_leaves_the_previous_outputs_and_nothing_else(self):
        previous_analysis = self.path("previous-analysis")
        telo_ok("analyse", self.runs[0], "--out", previous_analysis)
        previous_campaign = self.path("previous-campaign")
        telo_ok("campaign", self.run_list, "--out", previous_campaign)
        previous_tracks = self.path("previous.root")
        shutil.copy(self.runs[1], previous_tracks)
        previous_geometry = self.path("previous.toml")
        previous_plots = self.path("previous-plots")
        # One step need not converge: exit code 3, its description written all the same.
        telo_ok("align", self.runs[0], "--geometry", self.geometry, "--out", previous_geometry,
                "--plots", previous_plots, "--iterations", "1", codes=(0, 3))
        new = self.path("new")
        cases = [
            # command line, where it pauses
            (["simulate", "--out", previous_tracks, "--tracks", "3000"], "library-file"),
            (["simulate", "--out", self.path("new.root"), "--tracks", "3000"], "library-file"),
            (["simulate", "--hits", self.path("hits.root"), "--crossings", "500"], "library-file"),
            # At the truth, the last file: the tracks or hits written before it go too.
            (["simulate", "--out", previous_tracks, "--tracks", "3000"], "output-written"),
            (["simulate", "--hits", self.path("hits.root"), "--crossings", "500"], "output-written"),
            (["reconstruct", self.hits, "--geometry", self.geometry, "--out", previous_tracks],
             "library-file"),
            (["analyse", self.runs[0], "--out", previous_analysis], "output-written"),
            (["analyse", self.runs[0], "--out", os.path.join(new, "analysis")], "output-written"),
            (["align", self.runs[0], "--geometry", self.geometry, "--out", previous_geometry,
              "--plots", os.path.join(new, "plots"), "--iterations", "1"], "library-file"),
            (["align", self.runs[1], "--geometry", self.geometry, "--out", previous_geometry,
              "--plots", previous_plots, "--iterations", "1"], "picture-written"),
            (["campaign", self.run_list, "--out", previous_campaign], "output-written"),
            (["campaign", self.run_list, "--out", os.path.join(new, "campaign")], "output-written"),
            (["demo", "--tracks", "2000", "--out", os.path.join(new, "demo")], "library-file"),
        ]
        before = snapshot(self.out)
        for args, point in cases:
            for signum in SIGNALS:
                with self.subTest(args=args, signal=signum.name):
                    job = self.start(args, point)
                    children = descendants(job.pid)
                    self.interrupt(job, args[0], signum, children)
                    self.assertEqual(snapshot(self.out), before)

    def test_a_signal_during_the_final_moves_leaves_the_complete_new_set(self):
        # The signal arrives after the first file of the set is in place: the
        # run moves the others before it cleans up, so that no mix of old and
        # new files remains (every file that a complete new run changes is
        # changed).
        reference = snapshot_of_run(["analyse", self.runs[1], "--out", self.path("reference")])
        for signum in SIGNALS:
            with self.subTest(signal=signum.name):
                out = self.path(f"moving-{signum.name}")
                telo_ok("analyse", self.runs[0], "--out", out)
                before = snapshot(out)
                self.assertEqual(sorted(reference), sorted(before))
                changing = [name for name in before if reference[name] != before[name]]
                self.assertIn("efficiency.csv", changing)
                job = self.start(["analyse", self.runs[1], "--out", out], "output-set-moving")
                self.interrupt(job, "analyse", signum)
                after = snapshot(out)
                self.assertEqual(sorted(after), sorted(before))
                self.assertEqual([name for name in changing if after[name] == before[name]], [])

    def test_a_dask_campaign_stops_its_python_side_and_removes_its_plan(self):
        for signum in SIGNALS:
            with self.subTest(signal=signum.name):
                job = self.start(["campaign", self.run_list, "--out", self.path("dask"),
                                  "--dask", NO_SCHEDULER], "dask-started")
                python_side = children_of(job.pid, PYTHON_SIDE)
                self.assertEqual(len(python_side), 1)
                self.assertEqual(len(os.listdir(self.private_tmp)), 1)  # telo-dask-XXXXXX/
                self.interrupt(job, "campaign", signum, python_side)
                self.assertEqual(os.listdir(self.out), [])

    def test_the_python_side_of_a_killed_campaign_ends_quietly_and_removes_its_plan(self):
        job = self.start(["campaign", self.run_list, "--out", self.path("dask"), "--dask",
                          NO_SCHEDULER], "dask-started")
        (python_side,) = children_of(job.pid, PYTHON_SIDE)
        wait_until(lambda: catches(python_side, signal.SIGHUP), 60, "handler of the Python side")
        [plan_folder] = os.listdir(self.private_tmp)
        self.assertTrue(plan_folder.startswith("telo-dask-"), plan_folder)
        job.kill()
        _, err = job.communicate(timeout=60)  # the end of the Python side closes the pipe too
        self.assertEqual(job.returncode, -signal.SIGKILL)
        self.assertEqual(err, "")
        wait_until(lambda: not alive(python_side), 10, "end of the Python side")
        self.assertEqual(os.listdir(self.private_tmp), [])

    def test_check_stops_its_children(self):
        for signum in SIGNALS:
            with self.subTest(signal=signum.name):
                job = self.start(["check", HANGING, HANGING, "--jobs", "2", "--timeout", "100"])
                wait_until(lambda: len(children_of(job.pid, READER)) == 2, 30,
                           "two checking children")
                children = children_of(job.pid, READER)
                self.interrupt(job, "check", signum, children)

    def test_a_killed_check_takes_its_children_with_it(self):
        job = self.start(["check", HANGING, "--timeout", "100"])
        wait_until(lambda: len(children_of(job.pid, READER)) == 1, 30, "a checking child")
        (child,) = children_of(job.pid, READER)
        job.kill()
        job.communicate(timeout=60)
        wait_until(lambda: not alive(child), 10, "end of the checking child")


if __name__ == "__main__":
    unittest.main()
