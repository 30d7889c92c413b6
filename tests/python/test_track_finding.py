"""Track finding end to end: `telo simulate --hits` and `telo reconstruct`,
measured against the simulation's truth (which particle made each hit)."""

import os
import subprocess
import tempfile
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")

DUT = 3
TELESCOPE = (1, 2, 4)
MATCH_RADIUS = 0.2  # mm, telo analyse's default


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=120)


def first_values(leaf):
    """The value of each entry of a leaf of at most one value (infinite where
    the entry has none: the fourth-hit values of a three-hit track)."""
    return np.array([values[0] if len(values) else np.inf for values in leaf])


def clopper_pearson(passed, total, level=0.68):
    import ROOT  # only here: PyROOT takes a while to load
    return (ROOT.TEfficiency.ClopperPearson(total, passed, level, False),
            ROOT.TEfficiency.ClopperPearson(total, passed, level, True))


def simulate_and_reconstruct(directory, particles, noise, crossings, seed):
    """Simulates an aligned telescope (the reconstruction's geometry is the true
    one) into hits, reconstructs them; returns (hits, tracks) as numpy arrays."""
    hits = os.path.join(directory, "hits.root")
    geometry = os.path.join(directory, "telescope.toml")
    tracks = os.path.join(directory, "tracks.root")
    run = telo("simulate", "--hits", hits, "--crossings", str(crossings), "--seed", str(seed),
               "--particles-per-crossing", str(particles), "--noise", str(noise),
               "--misalign", "0,0,0,0,0,0,0,0", "--thresholds", "50", "--write-geometry", geometry)
    assert run.returncode == 0, run.stderr
    run = telo("reconstruct", hits, "--geometry", geometry, "--out", tracks)
    assert run.returncode == 0, run.stderr
    return (uproot.open(hits)["teloHits"].arrays(library="np"),
            uproot.open(tracks)["teloTracks"].arrays(
                ["bx", "nHits", "sensorHit", "xHit", "yHit", "residFourthX", "residFourthY",
                 "fourthSensorThresh"], library="np"),
            run.stdout)


class Truth:
    """Which particle made each hit, and which particles left a hit of their own
    on every telescope plane (those a track finder can find)."""

    def __init__(self, hits):
        self.particle = {}
        planes = {}
        self.dut_fired = set()
        for bx, sensor, column, row, particle in zip(
                hits["bx"], hits["sensor"], hits["column"], hits["row"], hits["particle"]):
            self.particle[(int(bx), int(sensor), int(column), int(row))] = int(particle)
            if particle < 0:
                continue
            if sensor == DUT:
                self.dut_fired.add(int(particle))
            else:
                planes.setdefault(int(particle), set()).add(int(sensor))
        self.reconstructible = {p for p, s in planes.items() if s == set(TELESCOPE)}

    def particle_of(self, tracks, i):
        """The particle of track i's telescope hits, or None when they are not
        all of one particle (a fake track)."""
        owners = {self.particle[(int(tracks["bx"][i]), int(tracks["sensorHit"][i][k]),
                                 int(tracks["xHit"][i][k]), int(tracks["yHit"][i][k]))]
                  for k in range(int(tracks["nHits"][i])) if tracks["sensorHit"][i][k] != DUT}
        return owners.pop() if len(owners) == 1 and -1 not in owners else None


class TrackFindingAgainstTruth(unittest.TestCase):
    CASES = [  # particles per crossing, noise per pixel and crossing, crossings
        (1, 1e-5, 2000), (1, 1e-4, 2000), (3, 1e-5, 800), (3, 1e-4, 800)]

    def test_efficiency_fakes_and_the_sensor_under_test(self):
        for particles, noise, crossings in self.CASES:
            with self.subTest(particles=particles, noise=noise), \
                    tempfile.TemporaryDirectory() as d:
                hits, tracks, summary = simulate_and_reconstruct(d, particles, noise, crossings,
                                                                 seed=21)
                truth = Truth(hits)
                n = len(tracks["bx"])
                owners = [truth.particle_of(tracks, i) for i in range(n)]
                found = {p for p in owners if p is not None} & truth.reconstructible
                fakes = sum(p is None for p in owners)
                efficiency = len(found) / len(truth.reconstructible)
                self.assertGreater(len(truth.reconstructible), 1000)
                self.assertGreaterEqual(efficiency, 0.995)
                self.assertLessEqual(fakes / n, 0.005)
                self.assertEqual(set(tracks["fourthSensorThresh"]), {50})
                self.assertIn(f"Tracks:\t{n} (with a hit of sensor 3: ", summary)

                # The sensor under test measured on the tracks (confirmed by a
                # fourth hit within the match radius) against the truth of the
                # particles that the tracks can find.
                residual = np.hypot(first_values(tracks["residFourthX"]),
                                    first_values(tracks["residFourthY"]))
                confirmed = int(np.sum((tracks["nHits"] == 4) & (residual <= MATCH_RADIUS)))
                low, high = clopper_pearson(confirmed, n)
                true = len(truth.dut_fired & truth.reconstructible) / len(truth.reconstructible)
                self.assertTrue(low <= true <= high, f"{true} outside [{low}, {high}]")


if __name__ == "__main__":
    unittest.main()
