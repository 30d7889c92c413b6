// Track finding on telescopes of three to ten fine-pitch planes with one or
// two sensors under test, one of them tilted, against a generator of this
// file's own: straight particles, a charge cloud drifting along each
// particle's path through the sensor with Gaussian diffusion, a threshold
// per pixel and noise pixels. Its geometry (the planes' frames, the pixel of
// a local point) is worked out here, not by the library.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "TeloHitTable.h"
#include "TeloTelescope.h"
#include "TeloTestSupport.h"
#include "TeloTrackFinder.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kResolution = 0.02 / 3.4641016151377544;  // binary 20 um pixel: pitch / sqrt(12)

double radians(double degrees) { return degrees * kPi / 180; }

// One sensor of a generated telescope.
struct Plane {
  unsigned int id;
  double z;  // mm
  double angleDeg;
  bool underTest;
  double tiltYDeg;  // about the global y axis
};

using Vector = std::array<double, 3>;

double dot(const Vector& a, const Vector& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A plane in space: its centre, its local axes and its normal. The sensor
// is turned by phi about the beam (a local point (x, y) lies at global
// (x cos phi + y sin phi, -x sin phi + y cos phi)) and then by ty about the
// global y axis, right-handed.
struct Frame {
  Vector origin, ex, ey, normal;
};

Frame frameOf(const Plane& p) {
  const double c = std::cos(radians(p.angleDeg)), s = std::sin(radians(p.angleDeg));
  const double ct = std::cos(radians(p.tiltYDeg)), st = std::sin(radians(p.tiltYDeg));
  // Ry (x, y, z) = (x ct + z st, y, -x st + z ct), of the turned axes.
  const auto turnY = [ct, st](const Vector& v) {
    return Vector{v[0] * ct + v[2] * st, v[1], -v[0] * st + v[2] * ct};
  };
  return Frame{{0, 0, p.z}, turnY({c, -s, 0}), turnY({s, c, 0}), turnY({0, 0, 1})};
}

// A particle: x = x0 + sx z, y = y0 + sy z (mm).
struct Particle {
  double x0, y0, sx, sy;
};

// Hits of crossings of particles through the planes, with their truth.
class Generator {
 public:
  Generator(std::vector<Plane> planes, unsigned int seed)
      : myPlanes(std::move(planes)), myRandom(seed) {
    for (const Plane& p : myPlanes) myFrames.push_back(frameOf(p));
  }

  // One crossing of count particles (and noise) into table.
  void crossing(unsigned int bx, std::size_t count, TeloHitTable& table) {
    std::uniform_real_distribution<double> across(-4.0, 4.0);
    std::normal_distribution<double> divergence(0.0, 0.0005);
    for (std::size_t i = 0; i < count; ++i) {
      const Particle particle{across(myRandom), across(myRandom), divergence(myRandom),
                              divergence(myRandom)};
      const int id = static_cast<int>(myParticles++);
      for (std::size_t k = 0; k < myPlanes.size(); ++k) fire(bx, k, particle, id, table);
    }
    std::poisson_distribution<int> noise(0.3);
    std::uniform_int_distribution<int> column(0, kColumns - 1), row(0, kRows - 1);
    for (const Plane& p : myPlanes)
      for (int n = noise(myRandom); n > 0; --n)
        add(bx, p.id, column(myRandom), row(myRandom), -1, 800.0, table);
  }

  std::size_t particles() const { return myParticles; }
  // The particle that fired a pixel first in a crossing, -1 for noise or none.
  int ownerOf(unsigned int bx, unsigned int sensor, const TeloPixelHit& pixel) const {
    const auto found = myOwner.find(std::make_tuple(bx, sensor, pixel.first, pixel.second));
    return found == myOwner.end() ? -1 : found->second;
  }

 private:
  static constexpr int kColumns = 1024, kRows = 512;
  static constexpr double kPitch = 0.02, kThickness = 0.05;

  // The pixels the particle fires on plane k: 20 charges along its path
  // through the sensor's depth, each diffused by 3 um, summed per pixel; a
  // pixel above 600 electrons fires.
  void fire(unsigned int bx, std::size_t k, const Particle& particle, int id, TeloHitTable& table) {
    const Frame& f = myFrames[k];
    const Vector direction{particle.sx, particle.sy, 1.0};
    const Vector start{particle.x0, particle.y0, 0.0};
    const Vector toOrigin{f.origin[0] - start[0], f.origin[1] - start[1], f.origin[2] - start[2]};
    const double s = dot(toOrigin, f.normal) / dot(direction, f.normal);
    const Vector offset{start[0] + s * direction[0] - f.origin[0],
                        start[1] + s * direction[1] - f.origin[1],
                        start[2] + s * direction[2] - f.origin[2]};
    const double u = dot(offset, f.ex), v = dot(offset, f.ey);
    const double du = dot(direction, f.ex) / dot(direction, f.normal);
    const double dv = dot(direction, f.ey) / dot(direction, f.normal);
    std::normal_distribution<double> diffusion(0.0, 0.003);
    std::normal_distribution<double> deposit(4000.0, 600.0);
    const double total = std::max(2000.0, deposit(myRandom));
    constexpr int kSteps = 20;
    std::map<std::pair<int, int>, double> charges;
    for (int step = 0; step < kSteps; ++step) {
      const double depth = kThickness * ((step + 0.5) / kSteps - 0.5);
      const double x = u + depth * du + diffusion(myRandom);
      const double y = v + depth * dv + diffusion(myRandom);
      const int column = static_cast<int>(std::floor((x + kColumns * kPitch / 2) / kPitch));
      const int row = static_cast<int>(std::floor((y + kRows * kPitch / 2) / kPitch));
      if (column < 0 || column >= kColumns || row < 0 || row >= kRows) continue;
      charges[{column, row}] += total / kSteps;
    }
    for (const auto& pixel : charges)
      if (pixel.second > 600.0)
        add(bx, myPlanes[k].id, pixel.first.first, pixel.first.second, id, pixel.second, table);
  }

  void add(unsigned int bx, unsigned int sensor, int column, int row, int particle, double charge,
           TeloHitTable& table) {
    table.add({bx, sensor, column, row, 0, particle, charge}, myType);
    myOwner.emplace(std::make_tuple(bx, sensor, column, row), particle);
  }

  std::vector<Plane> myPlanes;
  std::vector<Frame> myFrames;
  std::mt19937 myRandom;
  TeloSensorType myType{fineSensorType()};
  std::size_t myParticles = 0;
  std::map<std::tuple<unsigned int, unsigned int, int, int>, int> myOwner;
};

TeloTelescope telescopeOf(const std::vector<Plane>& planes) {
  std::vector<TeloSensorDescription> sensors;
  for (const Plane& p : planes)
    sensors.push_back(TeloSensorDescription{
        p.id, p.z, p.angleDeg, TeloPoint(0, 0),
        p.underTest ? TeloSensorRole::kUnderTest : TeloSensorRole::kTelescope,
        TeloPoint(kResolution, kResolution), "fine", TeloPoint(0.0, p.tiltYDeg)});
  return TeloTelescope(sensors, {}, {fineSensorType()});
}

// Telescope planes at the given z, every other one turned by 90 degrees,
// and sensors under test (ids from 100) at dutZ, the second tilted by dutTiltDeg.
std::vector<Plane> planesAt(const std::vector<double>& telescopeZ, const std::vector<double>& dutZ,
                            double dutTiltDeg) {
  std::vector<Plane> planes;
  for (std::size_t i = 0; i < telescopeZ.size(); ++i)
    planes.push_back(
        {static_cast<unsigned int>(i + 1), telescopeZ[i], i % 2 ? 90.0 : 0.0, false, 0.0});
  for (std::size_t i = 0; i < dutZ.size(); ++i)
    planes.push_back(
        {static_cast<unsigned int>(100 + i), dutZ[i], 0.0, true, i == 1 ? dutTiltDeg : 0.0});
  return planes;
}

// How the found tracks compare with the generator's truth. A track finds a
// particle when every telescope hit it keeps is a pixel that particle fired
// (first in its crossing); the efficiency is the particles found over those
// generated (each crosses every plane inside its matrix). A track that finds
// no particle, or one already found, is a fake; the fake rate is the fakes
// over the tracks. Per sensor under test, a found particle's track carries
// the right hit (one its particle fired), a wrong one, or none.
struct Score {
  std::size_t particles = 0, tracks = 0, found = 0, fakes = 0;
  std::vector<std::size_t> right, wrong, none;
  double efficiency() const { return static_cast<double>(found) / particles; }
  double fakeRate() const { return tracks ? static_cast<double>(fakes) / tracks : 0.0; }
};

Score scoreOf(const std::vector<std::unique_ptr<TeloTrack>>& tracks, const Generator& truth,
              const std::vector<Plane>& planes) {
  Score score;
  score.particles = truth.particles();
  score.tracks = tracks.size();
  std::vector<unsigned int> duts;
  for (const Plane& p : planes)
    if (p.underTest) duts.push_back(p.id);
  score.right.assign(duts.size(), 0);
  score.wrong.assign(duts.size(), 0);
  score.none.assign(duts.size(), 0);
  std::set<int> found;
  for (const auto& track : tracks) {
    std::set<int> owners;
    std::map<unsigned int, int> dutOwner;
    for (const auto& hit : track->getHits()) {
      const int owner = truth.ownerOf(track->timeStamp(), hit.first->id(), hit.second);
      if (hit.first->id() >= 100)
        dutOwner[hit.first->id()] = owner;
      else
        owners.insert(owner);
    }
    const int particle = *owners.begin();
    if (owners.size() != 1 || particle < 0 || !found.insert(particle).second) {
      ++score.fakes;
      continue;
    }
    ++score.found;
    for (std::size_t k = 0; k < duts.size(); ++k) {
      const auto hit = dutOwner.find(duts[k]);
      if (hit == dutOwner.end())
        ++score.none[k];
      else if (hit->second == particle)
        ++score.right[k];
      else
        ++score.wrong[k];
    }
  }
  return score;
}

struct FindingRun {
  Score score;
  double secondsPerParticle;
  TeloTrackFinderSummary summary;
};

// Finds the tracks of crossings of perCrossing particles each.
FindingRun runOf(const std::vector<Plane>& planes, std::size_t crossings, std::size_t perCrossing,
                 unsigned int seed) {
  Generator generator(planes, seed);
  TeloHitTable table(false, true, true);
  for (std::size_t bx = 0; bx < crossings; ++bx)
    generator.crossing(static_cast<unsigned int>(bx), perCrossing, table);
  const TeloTelescope telescope = telescopeOf(planes);
  const std::vector<std::unique_ptr<TeloSensor>> owned = telescope.makeSensors();
  std::vector<TeloSensor*> sensors;
  for (const auto& s : owned) sensors.push_back(s.get());
  TeloTrackFinder finder(sensors, telescope);
  const auto start = std::chrono::steady_clock::now();
  const auto tracks = finder.find(table);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return FindingRun{scoreOf(tracks, generator, planes), seconds / generator.particles(),
                    finder.summary()};
}

std::string describe(const Score& s) {
  std::string text = "efficiency " + std::to_string(s.efficiency()) + ", fakes " +
                     std::to_string(s.fakeRate()) + " of " + std::to_string(s.tracks);
  for (std::size_t k = 0; k < s.right.size(); ++k)
    text += "; sensor under test " + std::to_string(k) + ": right " + std::to_string(s.right[k]) +
            ", wrong " + std::to_string(s.wrong[k]) + ", none " + std::to_string(s.none[k]);
  return text;
}

}  // namespace

// At one particle per crossing, telescopes of three to ten planes find
// nearly every particle, make nearly no fakes, and give each track the hits
// of its own particle on every sensor under test, the tilted one too.
TEST(TrackFinderTelescopes, FindsEveryParticleAtOnePerCrossingOnThreeToTenPlanes) {
  struct Case {
    const char* name;
    std::vector<Plane> planes;
  };
  const std::vector<Case> cases = {
      {"three planes, one under test", planesAt({0, 60, 160}, {100}, 0)},
      {"four planes, one under test", planesAt({0, 50, 150, 200}, {100}, 0)},
      {"six planes, two under test, the second tilted by 30 degrees",
       planesAt({0, 40, 80, 220, 260, 300}, {140, 170}, 30)},
      {"ten planes, two under test, the second tilted by 30 degrees",
       planesAt({0, 25, 50, 75, 100, 220, 245, 270, 295, 320}, {150, 180}, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FindingRun run = runOf(c.planes, 2000, 1, 17);
    const Score& s = run.score;
    SCOPED_TRACE(describe(s));
    EXPECT_EQ(s.particles, 2000u);
    EXPECT_GE(s.efficiency(), 0.995);
    EXPECT_LE(s.fakeRate(), 0.005);
    for (std::size_t k = 0; k < s.right.size(); ++k) {
      EXPECT_EQ(s.wrong[k], 0u) << k;
      EXPECT_GE(s.right[k], s.found * 995 / 1000) << k;
    }
    ASSERT_EQ(run.summary.underTestHitTracks.size(), s.right.size());
    EXPECT_EQ(run.summary.underTestHitTracks[0], run.summary.fourHitTracks);
  }
}

// At ten particles per crossing on six planes (measured: efficiency 99.73 %,
// fakes 0.10 %, 4 wrong hits of the sensors under test in 59 800) nearly all
// the particles lost are those whose pixels touch another particle's (or a
// noise pixel) on a telescope plane: the two form one cluster, whose
// position lies between them.
TEST(TrackFinderTelescopes, TenParticlesPerCrossingOnSixPlanes) {
  const std::vector<Plane> planes = planesAt({0, 40, 80, 220, 260, 300}, {140, 170}, 30);
  const FindingRun run = runOf(planes, 3000, 10, 23);
  const Score& s = run.score;
  SCOPED_TRACE(describe(s));
  EXPECT_EQ(s.particles, 30000u);
  EXPECT_GE(s.efficiency(), 0.995);
  EXPECT_LE(s.fakeRate(), 0.003);
  for (std::size_t k = 0; k < s.right.size(); ++k) {
    EXPECT_LE(s.wrong[k], s.found / 1000) << k;
    EXPECT_GE(s.right[k], s.found * 995 / 1000) << k;
  }
}

namespace {

// A line x = x0 + sx z, y = y0 + sy z (mm).
struct Line {
  double x0, y0, sx, sy;
  TeloPoint at(double z) const { return {x0 + sx * z, y0 + sy * z}; }
};

TeloPixelHit pixelAt(const TeloSensor& s, const TeloPoint& global) {
  TeloPixelHit pixel;
  s.convertPhysicalToHit(global, pixel);
  return pixel;
}

}  // namespace

// A tilted sensor under test is predicted where the line crosses its plane,
// and its hit's distance is measured along the plane: seen along the beam
// (at the sensor's z, or as the global x and y of the crossing) the hits of
// these cases lie on the other side of the 0.1 mm window.
TEST(TrackFinderTelescopes, ATiltedSensorUnderTestIsMatchedAlongItsPlane) {
  TeloSensor t1{1, 0.0, {0.0, 0.0}, 0.0};
  TeloSensor t2{2, 20.0, {0.0, 0.0}, 0.0};
  TeloSensor t3{3, 40.0, {0.0, 0.0}, 0.0};
  TeloSensor dut{4, 30.0, {0.0, 0.0}, 0.0};
  dut.setTilt({0.0, radians(60.0)});
  // Both lines run through pixel centres of the telescope planes.
  const Line flat{1.025, 1.05, 0.0, 0.0};
  const Line steep{0.275, 1.05, 0.05, 0.0};  // crosses the sensor 3 mm from its z
  struct Case {
    const char* name;
    Line line;
    int pixelsOff;  // the hit's pixel, this many pitches from the crossing in local x
    bool joined;
  };
  const Case cases[] = {
      {"along the beam, 3 pixels off: 0.15 mm along the plane, 0.075 mm seen along the beam", flat,
       3, false},
      {"along the beam, 1 pixel off", flat, 1, true},
      {"50 mrad steep, on the crossing: 0.15 mm off the line at the sensor's z", steep, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeloHitTable table(true, true);
    for (TeloSensor* s : {&t1, &t2, &t3}) {
      const TeloPixelHit p = pixelAt(*s, c.line.at(s->zPosition()));
      table.add({1, s->id(), p.first, p.second, 40, 0});
    }
    const TeloPoint3 crossing = dut.crossing(c.line.x0, c.line.sx, c.line.y0, c.line.sy);
    const TeloPoint3 local = dut.globalToLocal(crossing);
    const TeloPoint3 hit = dut.localToGlobal({local.x + c.pixelsOff * 0.05, local.y});
    const TeloPixelHit onDut = pixelAt(dut, {hit.x, hit.y});
    table.add({1, 4, onDut.first, onDut.second, 40, 0});
    TeloTrackFinderSettings settings;
    settings.searchWindowMm = 0.1;
    settings.maxSlopeMrad = 60;
    TeloTrackFinder finder({&t1, &t2, &t3, &dut}, 4, {0.015, 0.015}, {0.015, 0.015}, settings);
    const auto tracks = finder.find(table);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]->getHits().count(&dut), c.joined ? 1u : 0u);
  }
}

// Each sensor under test gives the tracks its own hits; the first is the
// tracks' fourth sensor, the other's hit is in the hit map, and each track's
// error is the description's for the sensors it has hits of.
TEST(TrackFinderTelescopes, EachSensorUnderTestGivesItsHitsAndTheTrackItsError) {
  std::vector<TeloSensorDescription> described;
  const double zs[] = {0, 10, 40, 20, 30};  // ids 1-3 the telescope, 4 and 5 under test
  for (unsigned int id = 1; id <= 5; ++id)
    described.push_back(
        TeloSensorDescription{id, zs[id - 1], 0.0, TeloPoint(0, 0),
                              id >= 4 ? TeloSensorRole::kUnderTest : TeloSensorRole::kTelescope,
                              TeloPoint(0.01 + 0.002 * id, 0.015)});
  const TeloTelescope description(described);
  const auto owned = description.makeSensors();
  std::vector<TeloSensor*> sensors;
  for (const auto& s : owned) sensors.push_back(s.get());
  TeloSensor* a = sensors[3];
  TeloSensor* b = sensors[4];
  struct Case {
    const char* name;
    std::vector<unsigned int> fired;  // sensors under test that the particle fires
    std::vector<unsigned int> errorIds;
  };
  const std::vector<Case> cases = {{"both", {4, 5}, {1, 2, 3, 4, 5}},
                                   {"the first only", {4}, {1, 2, 3, 4}},
                                   {"the second only", {5}, {1, 2, 3, 5}},
                                   {"neither", {}, {1, 2, 3}}};
  TeloHitTable table(true, true);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Line line{-3.0 + 2.0 * i, 1.0, 0.0, 0.0};
    for (TeloSensor* s : sensors) {
      const bool underTest = s->id() >= 4;
      const auto& fired = cases[i].fired;
      if (underTest && std::find(fired.begin(), fired.end(), s->id()) == fired.end()) continue;
      const TeloPixelHit p = pixelAt(*s, line.at(s->zPosition()));
      table.add({7, s->id(), p.first, p.second, 40, static_cast<int>(i)});
    }
  }
  TeloTrackFinder finder(sensors, description);
  EXPECT_EQ(finder.sensorUnderTestIds(), (std::vector<unsigned int>{4, 5}));
  const auto tracks = finder.find(table);
  ASSERT_EQ(tracks.size(), cases.size());
  for (const auto& t : tracks) {
    // The lines lie 2 mm apart in x: a track's first hit tells its case.
    const double x = t->getGlobalHits().at(sensors[0]).first;
    const Case& c = cases[static_cast<std::size_t>(std::lround((x + 3.0) / 2.0))];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t->fourthSensor(), a);
    EXPECT_EQ(t->getHits().count(a), std::count(c.fired.begin(), c.fired.end(), 4u));
    EXPECT_EQ(t->getHits().count(b), std::count(c.fired.begin(), c.fired.end(), 5u));
    EXPECT_EQ(t->trackError(), description.trackError(c.errorIds));
  }
  EXPECT_EQ(finder.summary().fourHitTracks, 2u);
  EXPECT_EQ(finder.summary().underTestHitTracks, (std::vector<unsigned long long>{2, 2}));
}

TEST(TrackFinderTelescopes, RefusesWhatItCannotSearch) {
  TeloFixtureTelescope t;
  const TeloPoint error(0.015, 0.015);
  struct Case {
    std::vector<unsigned int> underTest;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {{}, "there is no sensor under test."},
      {{4, 4}, "the sensor under test 4 is named twice."},
      {{4, 7}, "the sensor under test, id 7, is not among the sensors."},
      {{3, 4}, "the telescope needs at least three planes besides the sensors under test, not 2."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(teloErrorOf([&] { TeloTrackFinder(t.sensors(), c.underTest, error, error); }),
              std::string("TeloTrackFinder::TeloTrackFinder: ") + c.problem);

  // A tilted telescope plane, when the finder is made and when it finds.
  const std::string tilted =
      ": the telescope plane 2 is tilted by (0, 0.1) rad about the x and y axes; the tracks' "
      "lines are fitted to the telescope planes' hits at their z, so only a sensor under test "
      "may be tilted.";
  t.s2.setTilt({0.0, 0.1});
  EXPECT_EQ(teloErrorOf([&] { TeloTrackFinder(t.sensors(), 4, error, error); }),
            "TeloTrackFinder::TeloTrackFinder" + tilted);
  t.s2.setTilt({0.0, 0.0});
  TeloTrackFinder finder(t.sensors(), 4, error, error);
  TeloHitTable table;
  table.add({1, 1, 3, 3, 0, -1});
  t.s2.setTilt({0.0, 0.1});
  EXPECT_EQ(teloErrorOf([&] { finder.find(table); }), "TeloTrackFinder::find" + tilted);
  t.s2.setTilt({0.0, 0.0});

  // A pixel beyond its sensor's matrix (a table takes it for a larger type).
  table.add({1, 2, 200, 3, 0, -1}, TeloSensorType(fineSensorType()));
  EXPECT_EQ(teloErrorOf([&] { finder.find(table); }),
            "TeloTrackFinder::find: hit 1, pixel (200, 3) of sensor id 2 is outside the 168 x 168 "
            "pixel matrix.");
}
