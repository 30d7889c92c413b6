// The hits simulation of a described telescope: six fine-pitch planes and
// two sensors under test of the built-in type, one tilted about y, all of
// them misaligned. The hits and the truth are checked against the test's
// own geometry: rotations, the line's crossing with each plane and the
// pixel centres written out here, not taken from the library.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TeloTelescope.h"
#include "TeloTestSupport.h"
#include "simulation/TeloBeamSimulation.h"
#include "simulation/TeloHitSimulation.h"

namespace {

constexpr double kDegree = M_PI / 180.0;
constexpr double kBuiltInThicknessMm = 0.2;
constexpr unsigned int kTilted = 10;    // the sensor under test tilted by 30 degrees about y
constexpr unsigned int kUntilted = 11;  // the other one
const std::vector<unsigned int> kPlanes{1, 2, 3, 4, 5, 6};

struct Vec {
  double x, y, z;
};

Vec operator-(const Vec& a, const Vec& b) { return Vec{a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Rotation matrix, local to global: Ry(ty) Rx(tx) Rz, where Rz turns the
// local frame through -phi about the beam axis (X = x cos + y sin).
struct Rotation {
  double m[3][3];
  Vec apply(const Vec& v) const {
    return Vec{m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
               m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
               m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
  Vec applyInverse(const Vec& v) const {
    return Vec{m[0][0] * v.x + m[1][0] * v.y + m[2][0] * v.z,
               m[0][1] * v.x + m[1][1] * v.y + m[2][1] * v.z,
               m[0][2] * v.x + m[1][2] * v.y + m[2][2] * v.z};
  }
};

Rotation product(const Rotation& a, const Rotation& b) {
  Rotation r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
  return r;
}

Rotation rotationOf(double phiDeg, double txDeg, double tyDeg) {
  const double p = phiDeg * kDegree, a = txDeg * kDegree, b = tyDeg * kDegree;
  const Rotation z{{{std::cos(p), std::sin(p), 0}, {-std::sin(p), std::cos(p), 0}, {0, 0, 1}}};
  const Rotation x{{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}}};
  const Rotation y{{{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}}};
  return product(y, product(x, z));
}

// A sensor's true place, as the test works it out from the description and
// its misalignment.
struct TruePlane {
  Rotation rotation;
  Vec origin;  // global point of the local origin
  std::pair<double, double> pitch;
  double thickness;
  double sigma;  // of the charge cloud, mm
  bool fine;
};

// Local centre (mm) of a pixel: the fine type's matrix is centred on the
// origin; the built-in one has four regions and a band at y = 0.
std::pair<double, double> centreOf(bool fine, int column, int row) {
  if (fine) return {(column + 0.5) * 0.02 - 10.24, (row + 0.5) * 0.02 - 5.12};
  const int region = column / 42;
  const double x0 = (region - 2) * 2.35 + 0.25;
  double y = (row - 84) * 0.05;
  if (row >= 84) y += 0.05;
  return {x0 + (column % 42 + 0.5) * 0.05, y};
}

// The telescope of the tests: six planes of the fine type at z = 0, 20, 40
// and 180, 200, 220 mm, sensors under test 10 (tilted by 30 degrees about
// y) at 100 mm and 11 at 120 mm, of dutType (empty: the built-in type).
TeloTelescope telescopeOf(const std::string& dutType) {
  std::vector<TeloSensorDescription> sensors;
  const double z[] = {0, 20, 40, 180, 200, 220};
  for (std::size_t i = 0; i < kPlanes.size(); ++i) {
    TeloSensorDescription d{
        kPlanes[i],      z[i], i == 1 ? 90.0 : 0.0, {0.0, 0.0}, TeloSensorRole::kTelescope,
        {0.0058, 0.0058}};
    d.type = "fine";
    sensors.push_back(d);
  }
  TeloSensorDescription tilted{kTilted,         100.0, 0.0, {0.0, 0.0}, TeloSensorRole::kUnderTest,
                               {0.0144, 0.0144}};
  tilted.tiltDeg = {0.0, 30.0};
  tilted.type = dutType;
  TeloSensorDescription untilted{
      kUntilted, 120.0, 0.0, {0.0, 0.0}, TeloSensorRole::kUnderTest, {0.0144, 0.0144}};
  untilted.type = dutType;
  sensors.insert(sensors.begin() + 3, {tilted, untilted});
  return TeloTelescope(sensors, {}, {fineSensorType()});
}

const std::vector<TeloSensorMisalignment> kMisalignments{
    {2, {-0.01, 0.02}, 0.2},
    {kTilted, {0.03, -0.02}, 0.4, {0.5, 0.0}, 0.3},
    {kUntilted, {0.01, 0.01}, -0.3, {0.0, 0.0}, -0.2},
};

// quiet: a point-like charge cloud and a low threshold without spread or
// noise, so that a pixel fires for nearly any share of the path.
TeloHitSimulationSettings settingsOf(const std::string& dutType, unsigned long crossings,
                                     bool quiet = false) {
  TeloSimulationSettings beam{crossings,
                              7,
                              {0, 50, 100, 150},
                              {0, 90, 180, 0},
                              std::vector<TeloPoint>(4, TeloPoint(0.0, 0.0)),
                              3,
                              {20, 40, 60},
                              TeloSCurve(0.99, 60, 10),
                              TeloSCurve(0.97, 45, 12),
                              0.0,
                              0.0,
                              1.5,
                              1.0,
                              0.98};
  TeloBeamSimulation::takeGeometry(beam, telescopeOf(dutType), kMisalignments);
  if (quiet) {
    beam.response.diffusionUm = 0.0;
    beam.response.thresholdElectrons = 100.0;
    beam.response.thresholdDispersionElectrons = 0.0;
    beam.response.noiseElectrons = 0.0;
  }
  return TeloHitSimulationSettings{beam, crossings, 1.0, 0.0};
}

std::map<unsigned int, TruePlane> truePlanesOf(const TeloHitSimulationSettings& settings) {
  const TeloTelescope telescope = telescopeOf(settings.beam.sensorTypes[3]);
  const double sigma200 = settings.beam.response.diffusionUm * 1e-3;
  std::map<unsigned int, TruePlane> planes;
  for (const TeloSensorDescription& d : telescope.sensors()) {
    TeloSensorMisalignment m{d.id, {0.0, 0.0}, 0.0};
    for (const TeloSensorMisalignment& k : kMisalignments)
      if (k.id == d.id) m = k;
    const bool fine = d.type == "fine";
    const double thickness = fine ? 0.05 : kBuiltInThicknessMm;
    planes[d.id] =
        TruePlane{rotationOf(d.angleDeg + m.angleDeg, d.tiltDeg.first + m.tiltDeg.first,
                             d.tiltDeg.second + m.tiltDeg.second),
                  Vec{d.shift.first + m.shift.first, d.shift.second + m.shift.second, d.z + m.z},
                  fine ? std::make_pair(0.02, 0.02) : std::make_pair(0.05, 0.05),
                  thickness,
                  sigma200 * thickness / kBuiltInThicknessMm,
                  fine};
  }
  return planes;
}

// A straight line x = a + b z, y = c + d z, mm.
struct Line {
  double a, b, c, d;
};

// The least-squares line through points (x, y, z).
Line lineThrough(const std::vector<Vec>& points) {
  double n = 0, sz = 0, szz = 0, sx = 0, sxz = 0, sy = 0, syz = 0;
  for (const Vec& p : points) {
    n += 1;
    sz += p.z;
    szz += p.z * p.z;
    sx += p.x;
    sxz += p.x * p.z;
    sy += p.y;
    syz += p.y * p.z;
  }
  const double det = n * szz - sz * sz;
  const double b = (n * sxz - sz * sx) / det, d = (n * syz - sz * sy) / det;
  return Line{(sx - b * sz) / n, b, (sy - d * sz) / n, d};
}

// Where the line meets the plane, in space.
Vec meet(const Line& l, const TruePlane& plane) {
  const Vec n = plane.rotation.apply(Vec{0, 0, 1});
  const double t = (dot(n, plane.origin) - n.x * l.a - n.y * l.c) / (n.x * l.b + n.y * l.d + n.z);
  return Vec{l.a + l.b * t, l.c + l.d * t, t};
}

struct SimulatedRun {
  TeloHitSimulationSettings settings;
  std::map<unsigned int, TruePlane> planes;
  std::vector<TeloHitRecord> hits;
  std::vector<TeloSimulationTruth::CrossingPoint> points;
  TeloSimulationTruth truth;
};

SimulatedRun runOf(const std::string& dutType, unsigned long crossings, bool quiet = false) {
  const TeloHitSimulationSettings settings = settingsOf(dutType, crossings, quiet);
  TeloHitSimulation simulation(settings);
  simulation.run();
  return SimulatedRun{settings, truePlanesOf(settings), simulation.hits().hits(),
                      simulation.truth().crossingPoints(), simulation.truth()};
}

// Each particle's own hits per sensor.
std::map<std::pair<int, unsigned int>, std::vector<TeloHitRecord>> hitsByParticle(
    const SimulatedRun& run) {
  std::map<std::pair<int, unsigned int>, std::vector<TeloHitRecord>> own;
  for (const TeloHitRecord& h : run.hits)
    if (h.particle >= 0) own[{h.particle, h.sensorId}].push_back(h);
  return own;
}

}  // namespace

TEST(TeloHitSimulation, HitsLandWhereTheParticlesLineMeetsEachTruePlane) {
  const SimulatedRun run = runOf("", 1500);
  std::map<unsigned long, std::map<unsigned int, TeloSimulationTruth::CrossingPoint>> byParticle;
  for (const auto& p : run.points) byParticle[p.particle][p.sensorId] = p;
  const auto own = hitsByParticle(run);
  std::size_t checkedHits = 0, checkedTilted = 0;
  for (const auto& [particle, points] : byParticle) {
    ASSERT_EQ(points.size(), 8u) << "particle " << particle;
    // The line through the truth on the untilted planes, each at its true z.
    std::vector<Vec> onPlanes;
    for (unsigned int id : kPlanes)
      onPlanes.push_back(
          Vec{points.at(id).global.first, points.at(id).global.second, run.planes.at(id).origin.z});
    const Line line = lineThrough(onPlanes);
    for (const auto& [id, truth] : points) {
      const TruePlane& plane = run.planes.at(id);
      const Vec crossing = meet(line, plane);
      EXPECT_NEAR(truth.global.first, crossing.x, 1e-6) << "sensor " << id;
      EXPECT_NEAR(truth.global.second, crossing.y, 1e-6) << "sensor " << id;
      const Vec local = plane.rotation.applyInverse(crossing - plane.origin);
      EXPECT_NEAR(truth.local.first, local.x, 1e-6) << "sensor " << id;
      EXPECT_NEAR(truth.local.second, local.y, 1e-6) << "sensor " << id;
      // The path through the thickness, seen in the plane: half of it on
      // each side of the crossing.
      const Vec along = plane.rotation.applyInverse(Vec{line.b, line.d, 1.0});
      const double halfX = 0.5 * plane.thickness * std::fabs(along.x / along.z);
      const double halfY = 0.5 * plane.thickness * std::fabs(along.y / along.z);
      const auto hits = own.find({static_cast<int>(particle), id});
      if (hits == own.end()) continue;
      for (const TeloHitRecord& h : hits->second) {
        const auto centre = centreOf(plane.fine, h.column, h.row);
        EXPECT_LE(std::fabs(centre.first - local.x),
                  plane.pitch.first / 2 + 5 * plane.sigma + halfX + 1e-9)
            << "sensor " << id << " pixel " << h.column << ", " << h.row;
        EXPECT_LE(std::fabs(centre.second - local.y),
                  plane.pitch.second / 2 + 5 * plane.sigma + halfY + 1e-9)
            << "sensor " << id << " pixel " << h.column << ", " << h.row;
        ++checkedHits;
        if (id == kTilted) ++checkedTilted;
      }
    }
  }
  EXPECT_GT(byParticle.size(), 1000u);
  EXPECT_GT(checkedTilted, 1000u);
  EXPECT_GT(checkedHits, 8000u);
}

// With single pixels every crossing fires the pixel that holds its point on
// the mid-plane. A beam without spread or divergence runs along the line
// X = 0.31, Y = 0.17 mm, so the test knows every crossing.
TEST(TeloHitSimulation, SinglePixelsFireThePixelOfTheCrossingWithTheMidPlane) {
  TeloHitSimulationSettings settings = settingsOf("", 500);
  settings.beam.singlePixel = true;
  settings.beam.beamX = 0.31;
  settings.beam.beamY = 0.17;
  settings.beam.beamSigma = 0.0;
  settings.beam.divergenceMrad = 0.0;
  TeloHitSimulation simulation(settings);
  simulation.run();
  const std::map<unsigned int, TruePlane> planes = truePlanesOf(settings);
  std::map<unsigned int, std::pair<int, int>> expected;
  for (const auto& [id, plane] : planes) {
    const Vec local =
        plane.rotation.applyInverse(meet(Line{0.31, 0.0, 0.17, 0.0}, plane) - plane.origin);
    if (plane.fine)
      expected[id] = {static_cast<int>(std::floor((local.x + 10.24) / 0.02)),
                      static_cast<int>(std::floor((local.y + 5.12) / 0.02))};
    else  // the central region from x = 0.25 mm, the upper rows from y = 0.025 mm
      expected[id] = {84 + static_cast<int>(std::floor((local.x - 0.25) / 0.05)),
                      84 + static_cast<int>(std::floor((local.y - 0.025) / 0.05))};
  }
  // Tilted by 30 degrees, sensor 10 sees the line's x a factor 1/cos(30) out.
  EXPECT_EQ(expected[kTilted].first,
            84 + static_cast<int>((0.28 / std::cos(30 * kDegree) - 0.25) / 0.05));
  std::map<unsigned int, std::size_t> fired;
  for (const TeloHitRecord& h : simulation.hits().hits()) {
    ASSERT_GE(h.particle, 0);
    EXPECT_EQ(std::make_pair(h.column, h.row), expected.at(h.sensorId)) << "sensor " << h.sensorId;
    ++fired[h.sensorId];
  }
  for (const auto& [id, plane] : planes) EXPECT_GT(fired[id], 100u) << "sensor " << id;
}

// Along the tilt a particle crosses thickness * tan(30 degrees) of the
// sensor's plane: so many pitches more columns than the untilted twin's.
// With a point-like cloud and a threshold of 100 e the pieces at the path's
// ends that stay below it are short (100 e of some 10^4 e along 2.3 pitches
// of the built-in type, 1.4 of the fine one), and a tenth of a column
// covers them. With the default response a pixel needs 1000 e: the growth
// is smaller, as in real sensors, but still more than half of it.
TEST(TeloHitSimulation, ClustersGrowAlongTheTiltByThePathThroughTheThickness) {
  struct Case {
    std::string dutType;
    double thickness, pitch;
    bool quiet;
  };
  for (const Case& c : {Case{"", 0.2, 0.05, true}, Case{"fine", 0.05, 0.02, true},
                        Case{"", 0.2, 0.05, false}, Case{"fine", 0.05, 0.02, false}}) {
    SCOPED_TRACE((c.dutType.empty() ? "built-in" : c.dutType) +
                 (c.quiet ? " quiet" : " default response"));
    const SimulatedRun run = runOf(c.dutType, 3000, c.quiet);
    std::map<unsigned int, std::pair<double, double>> columns;  // sum, clusters
    for (const auto& [key, hits] : hitsByParticle(run)) {
      std::set<int> distinct;
      for (const TeloHitRecord& h : hits) distinct.insert(h.column);
      columns[key.second].first += static_cast<double>(distinct.size());
      columns[key.second].second += 1;
    }
    const double tilted = columns[kTilted].first / columns[kTilted].second;
    const double untilted = columns[kUntilted].first / columns[kUntilted].second;
    const double expected = c.thickness * std::tan(30 * kDegree) / c.pitch;
    if (c.quiet) {
      EXPECT_NEAR(tilted - untilted, expected, 0.1)
          << "tilted " << tilted << ", untilted " << untilted;
    } else {
      EXPECT_GT(tilted - untilted, 0.4 * expected)
          << "tilted " << tilted << ", untilted " << untilted;
      EXPECT_LT(tilted - untilted, expected) << "tilted " << tilted << ", untilted " << untilted;
    }
    EXPECT_GT(columns[kTilted].second, 2000);
  }
}

TEST(TeloHitSimulation, EachSensorUnderTestHasItsTruthEfficiency) {
  const SimulatedRun run = runOf("", 8192);
  const auto own = hitsByParticle(run);
  // The particles with a hit of their own on every telescope plane, and
  // which of the sensors under test they fired, per threshold block.
  std::map<int, unsigned int> bxOf;
  for (const TeloHitRecord& h : run.hits)
    if (h.particle >= 0) bxOf[h.particle] = h.bx;
  std::map<unsigned int, std::vector<unsigned long>> firedPerBlock{{kTilted, {0, 0, 0}},
                                                                   {kUntilted, {0, 0, 0}}};
  for (const auto& [particle, bx] : bxOf) {
    bool onEveryPlane = true;
    for (unsigned int id : kPlanes) onEveryPlane = onEveryPlane && own.count({particle, id});
    if (!onEveryPlane) continue;
    for (unsigned int id : {kTilted, kUntilted})
      if (own.count({particle, id})) ++firedPerBlock[id][run.truth.blockOf(bx)];
  }
  const std::vector<unsigned int> underTest{kTilted, kUntilted};
  ASSERT_EQ(underTestIdsOf(run.settings.beam), underTest);
  for (std::size_t k = 0; k < underTest.size(); ++k) {
    const std::vector<TeloSimulationTruth::Block>& blocks = run.truth.blocks(k);
    ASSERT_EQ(blocks.size(), 3u);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      SCOPED_TRACE("sensor " + std::to_string(underTest[k]) + ", threshold " +
                   std::to_string(blocks[b].threshold));
      const TeloSimulationTruth::Block& block = blocks[b];
      EXPECT_EQ(block.shaperFired + block.samplerFired, firedPerBlock[underTest[k]][b]);
      for (const auto& [crossings, fired, efficiency] :
           {std::make_tuple(block.shaperCrossings, block.shaperFired, block.shaperEfficiency),
            std::make_tuple(block.samplerCrossings, block.samplerFired, block.samplerEfficiency)}) {
        ASSERT_GT(crossings, 300u);
        const double n = static_cast<double>(crossings);
        EXPECT_NEAR(fired / n, efficiency, 4 * std::sqrt(efficiency * (1 - efficiency) / n) + 1e-3);
      }
    }
  }
  // The two sensors count apart: the first's blocks are blocks().
  EXPECT_EQ(run.truth.blocks().front().shaperCrossings,
            run.truth.blocks(0).front().shaperCrossings);
  EXPECT_NE(run.truth.blocks(0).front().shaperCrossings,
            run.truth.blocks(1).front().shaperCrossings);
}

TEST(TeloHitSimulation, RefusesTelescopesItCannotSimulateAndTrackFilesThatCannotHoldThem) {
  const auto planesRefusal = [](std::size_t planes) {
    std::vector<TeloSensorDescription> sensors;
    for (unsigned int i = 0; i <= planes; ++i)
      sensors.push_back(
          TeloSensorDescription{i + 1,
                                10.0 * i,
                                0.0,
                                {0.0, 0.0},
                                i == 1 ? TeloSensorRole::kUnderTest : TeloSensorRole::kTelescope,
                                {0.0144, 0.0144}});
    TeloSimulationSettings g = settingsOf("", 1).beam;
    try {
      TeloBeamSimulation::takeGeometry(g, TeloTelescope(sensors), {});
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(planesRefusal(2),
            "the simulated telescope has 3 to 10 telescope planes, the description 2");
  EXPECT_EQ(planesRefusal(11),
            "the simulated telescope has 3 to 10 telescope planes, the description 11");
  EXPECT_EQ(planesRefusal(3), "accepted");
  EXPECT_EQ(planesRefusal(10), "accepted");

  const std::string hint =
      "; a track file of this telescope is made by telo reconstruct from its hits (telo "
      "simulate --hits)";
  TeloSimulationSettings six = settingsOf("", 1).beam;
  TeloSimulationSettings typed = settingsOf("", 1).beam;
  TeloSimulationSettings tilted = settingsOf("", 1).beam;
  TeloSimulationSettings builtIn = settingsOf("", 1).beam;
  builtIn.sensorIds = {1, 2, 3, 4};
  builtIn.sensorUnderTest = 3;
  builtIn.secondSensorUnderTest.clear();
  for (TeloSimulationSettings* g : {&typed, &tilted, &builtIn}) {
    g->sensorIds = {1, 2, 3, 4};
    g->sensorUnderTest = 3;
    g->secondSensorUnderTest.clear();
    g->sensorTypes.assign(4, "");
    g->tiltsDeg.assign(4, TeloPoint(0.0, 0.0));
  }
  typed.sensorTypes[1] = "fine";
  tilted.tiltsDeg[3] = TeloPoint(0.0, 30.0);
  TeloSimulationSettings twoUnderTest = builtIn;
  twoUnderTest.secondSensorUnderTest = {4};
  const std::vector<std::pair<const TeloSimulationSettings*, std::string>> cases{
      {&six, "the telescope has 8 sensors and a track file of telo simulate holds 4" + hint},
      {&twoUnderTest,
       "the telescope has two sensors under test (3 and 4) and a track file of telo simulate "
       "holds one" +
           hint},
      {&typed,
       "sensor 2 is of type \"fine\" and a track file stores sensors of the built-in type only" +
           hint},
      {&tilted, "sensor 4 is tilted and a track file stores untilted sensors only" + hint},
      {&builtIn, ""},
  };
  for (const auto& [settings, refusal] : cases)
    EXPECT_EQ(TeloBeamSimulation::trackFileRefusal(*settings), refusal);
  six.tracks = 10;
  try {
    TeloBeamSimulation refused(six);
    ADD_FAILURE() << "a beam simulation of eight sensors was made";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), TeloBeamSimulation::trackFileRefusal(six));
  }
}
