// The prealignment: shifts and turns of an unaligned telescope found again
// from the correlations of its hits, without tracks.
#include <gtest/gtest.h>

#include <TRandom3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "TeloException.h"
#include "TeloHitTable.h"
#include "TeloPrealignment.h"
#include "TeloTelescope.h"
#include "TeloTrackFinder.h"

namespace {

constexpr double kDegreesPerRad = 180.0 / 3.141592653589793;

// Six planes over 610 mm, turned every way, the fourth under test. Sensor 2
// (smallest z) is the reference.
TeloTelescope nominalTelescope() {
  const unsigned int ids[6] = {2, 3, 5, 7, 8, 9};
  const double z[6] = {0, 140, 290, 330, 470, 610};
  const double angle[6] = {0, 180, 90, 0, 270, 0};
  const double r = TeloTelescope::defaultResolution();
  std::vector<TeloSensorDescription> s;
  for (int i = 0; i < 6; ++i)
    s.push_back({ids[i], z[i], angle[i], {0.0, 0.0}, TeloSensorRole::kTelescope, {r, r}});
  s[3].role = TeloSensorRole::kUnderTest;
  return TeloTelescope(s);
}

// The beam's centre at z = 0 in the generator, on pixels of every sensor
// (clear of the gaps between regions and of the dead band).
const TeloPoint kBeamCentre(1.1, 1.3);

// How the generator's run looks.
struct Beam {
  int minParticles = 1, maxParticles = 1;  // per crossing, evenly
  double noise = 0;                        // probability of a pixel to fire at random
  double spot = 1.8;                       // mm, Gaussian spread of the beam at z = 0
  double divergence = 3e-4;                // rad, Gaussian spread of the slopes
  unsigned int crossings = 3000;
};

// Straight tracks from a beam spot through the sensors placed as truth says,
// one pixel per crossing (and its neighbour when the particle passes within
// 8 um of their border: charge sharing), 98 % efficient; noise pixels
// uniformly over every sensor. Sensors listed in silent record nothing from
// particles.
TeloHitTable generate(const TeloTelescope& truth, const Beam& beam, unsigned int seed,
                      const std::vector<unsigned int>& silent = {}) {
  TeloHitTable table(false, true);
  const std::vector<std::unique_ptr<TeloSensor>> sensors = truth.makeSensors();
  TRandom3 random(seed);
  const double pixels = TeloSensor::kColumns * TeloSensor::kRows;
  for (unsigned int bx = 0; bx < beam.crossings; ++bx) {
    const int particles = beam.minParticles + static_cast<int>(random.Integer(static_cast<unsigned>(
                                                  beam.maxParticles - beam.minParticles + 1)));
    for (int particle = 0; particle < particles; ++particle) {
      const double x0 = random.Gaus(kBeamCentre.first, beam.spot),
                   y0 = random.Gaus(kBeamCentre.second, beam.spot);
      const double sx = random.Gaus(0, beam.divergence), sy = random.Gaus(0, beam.divergence);
      for (const auto& s : sensors) {
        if (std::find(silent.begin(), silent.end(), s->id()) != silent.end()) continue;
        // Where the line meets the sensor's plane, tilted or not.
        const TeloPoint3 crossing = s->crossing(x0, sx, y0, sy);
        TeloPixelHit pixel;
        TeloPoint offset;
        if (!s->findPixel(TeloPoint(crossing.x, crossing.y), pixel, offset)) continue;
        if (random.Uniform() > 0.98) continue;
        table.add({bx, s->id(), pixel.first, pixel.second, 0, particle});
        const double half = TeloSensor::kPitchMm / 2, band = 0.008;
        const int column = pixel.first + (offset.first > 0 ? 1 : -1);
        if (std::fabs(offset.first) > half - band && column >= 0 && column < TeloSensor::kColumns &&
            column / TeloSensor::kColumnsPerRegion == pixel.first / TeloSensor::kColumnsPerRegion)
          table.add({bx, s->id(), column, pixel.second, 0, particle});
        const int row = pixel.second + (offset.second > 0 ? 1 : -1);
        if (std::fabs(offset.second) > half - band && row >= 0 && row < TeloSensor::kRows &&
            (row >= TeloSensor::kFirstUpperRow) == (pixel.second >= TeloSensor::kFirstUpperRow))
          table.add({bx, s->id(), pixel.first, row, 0, particle});
      }
    }
    if (beam.noise > 0)
      for (const auto& s : sensors) {
        const int count = static_cast<int>(random.Poisson(beam.noise * pixels));
        for (int k = 0; k < count; ++k)
          table.add({bx, s->id(), static_cast<int>(random.Integer(TeloSensor::kColumns)),
                     static_cast<int>(random.Integer(TeloSensor::kRows)), 0, -1});
      }
  }
  return table;
}

// Misalignments of every sensor but the reference: shifts evenly within
// +-shift (or exactly +-shift, signs at random, when atEdge), turns evenly
// within +-turn (rad).
std::vector<TeloSensorMisalignment> misalignments(const TeloTelescope& nominal, double shift,
                                                  double turn, bool atEdge, unsigned int seed) {
  TRandom3 random(seed);
  std::vector<TeloSensorMisalignment> m;
  for (const TeloSensorDescription& s : nominal.sensors()) {
    if (s.id == 2) continue;
    const auto draw = [&] {
      return atEdge ? (random.Uniform() < 0.5 ? -shift : shift) : random.Uniform(-shift, shift);
    };
    const double x = draw(), y = draw();
    m.push_back({s.id, {x, y}, random.Uniform(-turn, turn) * kDegreesPerRad});
  }
  return m;
}

// Global point of the local point (mm) on a sensor so described, and back.
TeloPoint globalOf(const TeloSensorDescription& s, const TeloPoint& local) {
  const TeloSensor sensor(s.id, s.z, s.shift, s.angleDeg / kDegreesPerRad);
  TeloPoint global;
  sensor.convertLocalToPhysical(local, global);
  return global;
}

TeloPoint localOf(const TeloSensorDescription& s, const TeloPoint& global) {
  const double phi = s.angleDeg / kDegreesPerRad;
  const double x = global.first - s.shift.first, y = global.second - s.shift.second;
  return TeloPoint(x * std::cos(phi) - y * std::sin(phi), x * std::sin(phi) + y * std::cos(phi));
}

// Which turns the run lets the prealignment measure.
enum class Turns { kAll, kNone, kSome };

struct RunCase {
  const char* name;
  Beam beam;
  double shift;  // mm
  double turn;   // rad
  bool atEdge;   // every shift at the edge of the search range
  Turns turns;
  double angleTolerance;  // rad
  unsigned int seed;
};

class PrealignmentRunTest : public ::testing::TestWithParam<RunCase> {};

// Every sensor placed within 20 um of the truth where the beam crosses it
// (the track finding's road is 200 um, a pixel 50 um); where the turn is
// measured, the shift within 20 um and the turn within 4 mrad (6 with the
// wider divergence) too. A peak's centre is found to about its width over
// the root of its pairs, widened by the background's share: with 0.3 mrad
// of divergence the farthest plane's peak is 0.3 mrad * 610 mm = 0.18 mm
// wide and 3000 crossings put its centre within about 5 um (over 150 planes
// of 30 runs the largest miss was 14 um). A turn's error is that width over
// the root of the pairs times the spread of the hits (1.8 mm): 1-1.5 mrad,
// so 4 mrad is about three of them (the pulls of those 150 planes have
// mean 0 and width 1). With 0.6 mrad (0.37 mm wide peaks) the same takes
// 12000 crossings, and the farthest planes' turns stay unmeasured; an
// unmeasured turn leaves the shift that places the sensor right where the
// beam crosses it, not at its own centre.
TEST_P(PrealignmentRunTest, FindsEveryShiftAndTurn) {
  const RunCase& c = GetParam();
  const TeloTelescope nominal = nominalTelescope();
  const std::vector<TeloSensorMisalignment> misaligned =
      misalignments(nominal, c.shift, c.turn, c.atEdge, c.seed);
  const TeloTelescope truth = nominal.misalignedBy(misaligned);
  const TeloHitTable hits = generate(truth, c.beam, c.seed + 100);
  TeloPrealignment prealignment(nominal, hits);
  EXPECT_EQ(prealignment.referenceId(), 2u);
  // Crossings are runs of hits with one bx: those without hits are not seen.
  std::size_t runs = 0;
  for (std::size_t i = 0; i < hits.size(); ++i)
    runs += i == 0 || hits.hits()[i].bx != hits.hits()[i - 1].bx;
  EXPECT_EQ(prealignment.crossings(), runs);
  EXPECT_GE(prealignment.crossings(), prealignment.referenceCrossings());
  prealignment.run();
  ASSERT_EQ(prealignment.results().size(), 6u);
  EXPECT_EQ(prealignment.result(2).quality, TeloPrealignmentQuality::kReference);
  std::size_t measured = 0;
  for (const TeloSensorMisalignment& m : misaligned) {
    SCOPED_TRACE("sensor " + std::to_string(m.id));
    const TeloPrealignmentResult& r = prealignment.result(m.id);
    ASSERT_EQ(toString(r.quality), "good");
    EXPECT_GT(r.pairs, 1000u);
    const TeloSensorDescription& found = prealignment.geometry().sensor(m.id);
    const TeloSensorDescription& real = truth.sensor(m.id);
    const double z = real.z;
    const TeloPoint beam(kBeamCentre.first, kBeamCentre.second);
    const TeloPoint at = globalOf(found, localOf(real, beam));
    EXPECT_NEAR(at.first, beam.first, 0.020) << "at z = " << z;
    EXPECT_NEAR(at.second, beam.second, 0.020) << "at z = " << z;
    if (c.turns == Turns::kAll) {
      EXPECT_TRUE(r.rotationMeasured);
    } else if (c.turns == Turns::kNone) {
      EXPECT_FALSE(r.rotationMeasured);
    }
    if (r.rotationMeasured) {
      ++measured;
      EXPECT_NEAR(r.shift.first, m.shift.first, 0.020);
      EXPECT_NEAR(r.shift.second, m.shift.second, 0.020);
      EXPECT_NEAR(r.angle, m.angleDeg / kDegreesPerRad, c.angleTolerance);
      EXPECT_GT(r.angleError, 0.0);
      EXPECT_LT(r.angleError, 2e-3);
    } else {
      EXPECT_EQ(r.angle, 0.0);
      EXPECT_EQ(r.angleError, 0.0);
    }
    EXPECT_GT(r.shiftError.first, 0.0);
    EXPECT_LT(r.shiftError.first, 0.015);
    // The prealigned geometry carries what was found.
    EXPECT_DOUBLE_EQ(found.shift.first, r.shift.first);
    EXPECT_DOUBLE_EQ(found.shift.second, r.shift.second);
    EXPECT_NEAR(found.angleDeg, nominal.sensor(m.id).angleDeg + r.angle * kDegreesPerRad, 1e-9);
  }
  if (c.turns == Turns::kSome) {
    EXPECT_GT(measured, 0u);
    EXPECT_LT(measured, misaligned.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrealignmentRunTest,
    ::testing::Values(RunCase{"OneParticle", Beam{1, 1, 0, 1.8, 3e-4, 6000}, 1.0, 0.05, false,
                              Turns::kAll, 4e-3, 11},
                      RunCase{"ThreeParticles", Beam{3, 3, 0, 1.8, 3e-4, 3000}, 1.0, 0.05, false,
                              Turns::kAll, 4e-3, 12},
                      RunCase{"OneToThreeWithNoise", Beam{1, 3, 1e-4, 1.8, 3e-4, 3000}, 1.0, 0.05,
                              false, Turns::kAll, 4e-3, 13},
                      RunCase{"ShiftsAtTheRangesEdge", Beam{1, 3, 1e-4, 1.8, 3e-4, 3000}, 1.0, 0.05,
                              true, Turns::kAll, 4e-3, 14},
                      RunCase{"WideDivergence", Beam{1, 2, 1e-4, 1.8, 6e-4, 12000}, 0.8, 0.03,
                              false, Turns::kSome, 6e-3, 15},
                      // A narrow beam gives the turn no lever: shifts only.
                      RunCase{"NarrowBeam", Beam{1, 2, 1e-4, 0.25, 3e-4, 3000}, 1.0, 0.05, false,
                              Turns::kNone, 0.0, 16}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// After the prealignment the track finding finds the tracks; in the
// nominal description it finds hardly any.
TEST(PrealignmentTest, LetsTheTrackFindingFindTracks) {
  const TeloTelescope nominal = nominalTelescope();
  const TeloTelescope truth = nominal.misalignedBy(misalignments(nominal, 1.0, 0.05, false, 21));
  Beam beam;
  beam.crossings = 2000;
  const TeloHitTable hits = generate(truth, beam, 22);
  TeloPrealignment prealignment(nominal, hits);
  prealignment.run();
  const auto tracksIn = [&](const TeloTelescope& geometry, bool byApplying) {
    std::vector<std::unique_ptr<TeloSensor>> owned = nominal.makeSensors();
    std::vector<TeloSensor*> sensors;
    for (const auto& s : owned) sensors.push_back(s.get());
    if (byApplying)
      prealignment.applyTo(sensors);
    else
      geometry.applyTo(sensors);
    TeloTrackFinder finder(sensors, geometry);
    return finder.find(hits).size();
  };
  const std::size_t inTruth = tracksIn(truth, false);
  EXPECT_GT(inTruth, 600u);
  EXPECT_LT(tracksIn(nominal, false), inTruth / 50);
  EXPECT_GT(tracksIn(prealignment.geometry(), true), inTruth * 98 / 100);
}

// Hits of sensor id only from noise: no peak stands out.
// A sensor tilted by 40 degrees about y shows its local x shortened by cos
// 40 along the beam: placed so, its correlation peak is as narrow in x as
// in y, and its shift and turn are found as an untilted sensor's.
TEST(PrealignmentTest, PlacesATiltedSensorAsTheBeamSeesIt) {
  std::vector<TeloSensorDescription> sensors = nominalTelescope().sensors();
  sensors[3].tiltDeg = {0.0, 40.0};
  const TeloTelescope nominal(sensors);
  const TeloTelescope truth = nominal.misalignedBy({{7, {0.4, -0.3}, 0.02 * kDegreesPerRad}});
  Beam beam;
  beam.crossings = 6000;
  TeloPrealignment prealignment(nominal, generate(truth, beam, 31));
  prealignment.run();
  const TeloPrealignmentResult& r = prealignment.result(7);
  ASSERT_EQ(toString(r.quality), "good");
  EXPECT_TRUE(r.rotationMeasured);
  EXPECT_LT(r.peakWidth.first, 1.5 * r.peakWidth.second);
  EXPECT_NEAR(r.shift.first, 0.4, 0.020);
  EXPECT_NEAR(r.shift.second, -0.3, 0.020);
  EXPECT_NEAR(r.angle, 0.02, 4e-3);
}

TEST(PrealignmentTest, FlagsPlanesWithoutCorrelation) {
  const TeloTelescope nominal = nominalTelescope();
  Beam beam;
  beam.noise = 1e-4;
  const TeloHitTable hits = generate(nominal, beam, 31, {5});
  TeloPrealignment prealignment(nominal, hits);
  prealignment.run();
  EXPECT_EQ(prealignment.result(5).quality, TeloPrealignmentQuality::kNoPeak);
  EXPECT_EQ(prealignment.result(3).quality, TeloPrealignmentQuality::kGood);
  EXPECT_EQ(prealignment.geometry().sensor(5).shift, TeloPoint(0.0, 0.0));
  EXPECT_EQ(prealignment.geometry().sensor(5).angleDeg, 90.0);
}

// A sensor without any hits is reported, and keeps its description.
TEST(PrealignmentTest, FlagsPlanesWithoutHits) {
  const TeloTelescope nominal = nominalTelescope();
  const TeloTelescope truth = nominal.misalignedBy(misalignments(nominal, 0.5, 0.0, false, 41));
  const TeloHitTable hits = generate(truth, Beam{}, 42, {8});
  TeloPrealignment prealignment(nominal, hits);
  prealignment.run();
  const TeloPrealignmentResult& r = prealignment.result(8);
  EXPECT_EQ(toString(r.quality), "no hits");
  EXPECT_EQ(r.pairs, 0u);
  EXPECT_EQ(r.shift, TeloPoint(0.0, 0.0));
  EXPECT_EQ(prealignment.geometry().sensor(8).shift, TeloPoint(0.0, 0.0));
  EXPECT_EQ(prealignment.result(9).quality, TeloPrealignmentQuality::kGood);
}

// A shift beyond the search range is not looked for: no peak lies within it.
TEST(PrealignmentTest, FlagsPeaksBeyondTheSearchRange) {
  const TeloTelescope nominal = nominalTelescope();
  const TeloTelescope truth = nominal.misalignedBy({{3, {1.5, 0.0}, 0.0}});
  const TeloHitTable hits = generate(truth, Beam{}, 51);
  TeloPrealignmentSettings settings;
  settings.searchRange = 0.4;
  TeloPrealignment prealignment(nominal, hits, settings);
  prealignment.run();
  EXPECT_EQ(toString(prealignment.result(3).quality), "no peak");
  EXPECT_EQ(prealignment.geometry().sensor(3).shift, TeloPoint(0.0, 0.0));
  EXPECT_EQ(prealignment.result(5).quality, TeloPrealignmentQuality::kGood);
}

// The reference may be chosen; the results come in description order.
TEST(PrealignmentTest, TakesTheChosenReference) {
  const TeloTelescope nominal = nominalTelescope();
  const TeloTelescope truth = nominal.misalignedBy({{5, {0.3, -0.2}, 0.0}});
  const TeloHitTable hits = generate(truth, Beam{}, 61);
  TeloPrealignmentSettings settings;
  settings.referenceId = 5;
  TeloPrealignment prealignment(nominal, hits, settings);
  prealignment.run();
  EXPECT_EQ(prealignment.referenceId(), 5u);
  ASSERT_EQ(prealignment.results().size(), 6u);
  EXPECT_EQ(prealignment.results()[2].quality, TeloPrealignmentQuality::kReference);
  // Every other sensor now seems shifted against the reference by minus its shift.
  for (unsigned int id : {2u, 3u, 7u, 8u, 9u}) {
    SCOPED_TRACE("sensor " + std::to_string(id));
    EXPECT_NEAR(prealignment.result(id).shift.first, -0.3, 0.02);
    EXPECT_NEAR(prealignment.result(id).shift.second, 0.2, 0.02);
  }
}

struct RefusalCase {
  const char* name;
  TeloPrealignmentSettings settings;
  std::vector<TeloHitRecord> hits;
  const char* message;
};

TeloPrealignmentSettings withRange(double range) {
  TeloPrealignmentSettings s;
  s.searchRange = range;
  return s;
}

TeloPrealignmentSettings withReference(unsigned int id) {
  TeloPrealignmentSettings s;
  s.referenceId = id;
  return s;
}

TEST(PrealignmentTest, RefusesBadInput) {
  const TeloHitRecord onReference{0, 2, 10, 10, 0, -1}, onOther{0, 3, 10, 10, 0, -1};
  const RefusalCase cases[] = {
      {"zero range",
       withRange(0.0),
       {onReference},
       "prealignment: the search range must lie above 0 and at most 100.000000 mm, not 0.000000"},
      {"NaN range",
       withRange(std::nan("")),
       {onReference},
       "prealignment: the search range must lie above 0 and at most 100.000000 mm, not nan"},
      {"unknown reference",
       withReference(4),
       {onReference},
       "prealignment: reference sensor 4 is not in the telescope description"},
      {"hit on an unknown sensor",
       {},
       {onReference, {1, 6, 3, 3, 0, -1}},
       "prealignment: hit 1 lies on sensor 6, which is not in the telescope description"},
      {"no hits of the reference",
       {},
       {onOther},
       "prealignment: reference sensor 2 has no clusters"},
      {"empty table", {}, {}, "prealignment: reference sensor 2 has no clusters"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TeloHitTable table;
    for (const TeloHitRecord& h : c.hits) table.add(h);
    try {
      TeloPrealignment prealignment(nominalTelescope(), table, c.settings);
      ADD_FAILURE() << "not refused";
    } catch (const TeloException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Results are asked for only once there are some.
  TeloHitTable table;
  table.add(onReference);
  TeloPrealignment prealignment(nominalTelescope(), table);
  EXPECT_THROW(prealignment.result(3), TeloException);
  prealignment.run();
  EXPECT_EQ(prealignment.result(3).quality, TeloPrealignmentQuality::kNoHits);
  EXPECT_THROW(prealignment.result(4), TeloException);
}

}  // namespace
