// The sensor's construction, geometry and frames, conversions and text
// form. Its confirm-and-miss bookkeeping is in TeloSensorCrossings.cxx, its
// histogram fillers in TeloSensorHistograms.cxx.
#include "TeloSensor.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <ostream>
#include <string>

#include "Operators.h"
#include "TeloException.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"

using teloPixelMatrix::columnOf;
using teloPixelMatrix::isDeadLocal;
using teloPixelMatrix::isPixelInRange;
using teloPixelMatrix::kPi;
using teloPixelMatrix::localCentreOf;
using teloPixelMatrix::regionOfColumn;
using teloPixelMatrix::requirePixelInRange;
using teloPixelMatrix::rowOf;

namespace {

std::atomic<std::uint64_t> theGeometryGeneration{0};

void markGeometryChanged() { theGeometryGeneration.fetch_add(1, std::memory_order_relaxed); }

void requireFinite(const char* operation, const char* what, double value) {
  if (!std::isfinite(value))
    throw TeloException(std::string(operation) + ": " + what + " " + toString(value) +
                        " is not finite.");
}

void requireFinite(const char* operation, const std::pair<double, double>& alignment) {
  requireFinite(operation, "x alignment", alignment.first);
  requireFinite(operation, "y alignment", alignment.second);
}

}  // namespace

void teloPixelMatrix::throwPixelOutOfRange(const char* operation, const TeloPixelHit& c) {
  throw TeloException(std::string(operation) + ": pixel " + toString(c) + outsideMatrixText());
}

TeloSensor::TeloSensor(unsigned int id, double zpos, double phi)
    : TeloSensor(id, zpos, std::pair<double, double>(0.0, 0.0), phi) {}

TeloSensor::TeloSensor(unsigned int id, double zpos, std::pair<double, double> alignment,
                       double phi)
    : myId(id),
      myPosition(zpos),
      myPhi(phi),
      mySinPhi(std::sin(phi)),
      myCosPhi(std::cos(phi)),
      myAlignment(alignment) {
  const char* operation = "TeloSensor::TeloSensor";
  requireFinite(operation, "z position", zpos);
  requireFinite(operation, "angle", phi);
  requireFinite(operation, alignment);
  markGeometryChanged();
}

// A sensor built later at the same address must not be taken for this one.
TeloSensor::~TeloSensor() { markGeometryChanged(); }

std::uint64_t TeloSensor::geometryGeneration() {
  return theGeometryGeneration.load(std::memory_order_relaxed);
}

std::pair<double, double> TeloSensor::getAlignment() const { return myAlignment; }

void TeloSensor::setAlignment(std::pair<double, double> alignment) {
  requireFinite("void TeloSensor::setAlignment(std::pair<double, double>)", alignment);
  myAlignment = alignment;
  markGeometryChanged();
}

void TeloSensor::setPhi(double phi) {
  requireFinite("void TeloSensor::setPhi(double)", "angle", phi);
  myPhi = phi;
  mySinPhi = std::sin(phi);
  myCosPhi = std::cos(phi);
  markGeometryChanged();
}

void TeloSensor::setZPosition(double z) {
  requireFinite("void TeloSensor::setZPosition(double)", "z position", z);
  myPosition = z;
  markGeometryChanged();
}

unsigned int TeloSensor::id() const { return myId; }
double TeloSensor::zPosition() const { return myPosition; }
double TeloSensor::phi() const { return myPhi; }

void TeloSensor::rotateLocalToGlobal(TeloPoint& local) const {
#ifndef NDEBUG
  const TeloPoint localCpy = local;
#endif
  const double x = local.first;
  const double y = local.second;
  local.first = x * myCosPhi + y * mySinPhi;
  local.second = -x * mySinPhi + y * myCosPhi;
  assert(fabs(pow(localCpy.first, 2) + pow(localCpy.second, 2) - pow(local.first, 2) -
              pow(local.second, 2)) < 0.01);
}

void TeloSensor::rotateGlobalToLocal(TeloPoint& glob) const {
#ifndef NDEBUG
  const TeloPoint globCpy = glob;
#endif
  const double x = glob.first;
  const double y = glob.second;
  glob.first = x * myCosPhi - y * mySinPhi;
  glob.second = x * mySinPhi + y * myCosPhi;
  assert(fabs(pow(globCpy.first, 2) + pow(globCpy.second, 2) - pow(glob.first, 2) -
              pow(glob.second, 2)) < 0.01);
}

void TeloSensor::align(TeloPoint& maligned) const {
  maligned.first += myAlignment.first;
  maligned.second += myAlignment.second;
}

void TeloSensor::malign(TeloPoint& aligned) const {
  aligned.first -= myAlignment.first;
  aligned.second -= myAlignment.second;
}

bool TeloSensor::globalToLiveLocal(TeloPoint& point) const {
  malign(point);
  // A point that is not finite or far outside the sensor lies on no pixel;
  // it never reaches the turn, whose precision check it would fail.
  const double radiusSq = point.first * point.first + point.second * point.second;
  if (!(radiusSq <= kFarAwayMm * kFarAwayMm)) return false;
  rotateGlobalToLocal(point);
  return !isDeadLocal(point.first, point.second);
}

bool TeloSensor::isDeadArea(TeloPoint xyTest) const { return !globalToLiveLocal(xyTest); }

void TeloSensor::convertHitToPhysical(const TeloPixelHit& c, TeloPoint& xy) const {
  requirePixelInRange(
      "void TeloSensor::convertHitToPhysical(const std::pair<int, int>&, std::pair<double, "
      "double>&) const",
      c);
  TeloPoint centre = localCentreOf(c);
  rotateLocalToGlobal(centre);
  align(centre);
  assert(!isDeadArea(centre));
  xy = centre;
}

void TeloSensor::convertLocalToPhysical(const TeloPoint& local, TeloPoint& xy) const {
  if (!std::isfinite(local.first) || !std::isfinite(local.second))
    throw TeloException("TeloSensor::convertLocalToPhysical: the local point " + toString(local) +
                        " is not finite.");
  TeloPoint point = local;
  rotateLocalToGlobal(point);
  align(point);
  xy = point;
}

void TeloSensor::convertHitToLocal(const TeloPixelHit& c, TeloPoint& xy) const {
  requirePixelInRange(
      "void TeloSensor::convertHitToLocal(const std::pair<int, int>&, std::pair<double, "
      "double>&) const",
      c);
  xy = localCentreOf(c);
}

void TeloSensor::convertPhysicalToHit(const TeloPoint& xyIn, TeloPixelHit& c) const {
  TeloPoint local = xyIn;
  if (!globalToLiveLocal(local))
    throw TeloException("Physical xy " + toString(xyIn) + " falls in dead area.");
  c = TeloPixelHit(columnOf(local.first), rowOf(local.second));
}

bool TeloSensor::findPixel(const TeloPoint& xy, TeloPixelHit& c, TeloPoint& offset) const {
  TeloPoint local = xy;
  if (!globalToLiveLocal(local)) return false;
  const TeloPixelHit pixel(columnOf(local.first), rowOf(local.second));
  if (!isPixelInRange(pixel)) return false;
  TeloPoint centre;
  convertHitToPhysical(pixel, centre);
  // The offset in the global frame, turned into the local one.
  TeloPoint inPixel(xy.first - centre.first, xy.second - centre.second);
  rotateGlobalToLocal(inPixel);
  c = pixel;
  offset = inPixel;
  return true;
}

unsigned int TeloSensor::decodeRegion(const TeloPixelHit& input) const {
  return static_cast<unsigned int>(regionOfColumn(input.first));
}

unsigned int TeloSensor::decodeRegion(const TeloPoint& input) const {
  TeloPixelHit pixel(0, 0);
  convertPhysicalToHit(input, pixel);
  return decodeRegion(pixel);
}

std::ostream& operator<<(std::ostream& s, const TeloSensor& ms) {
  s << "Sensor id " << ms.id() << " [z=" << ms.zPosition() << "\tphi_d=" << ms.phi() / kPi * 180
    << ",\tal=" << ms.getAlignment() << "]";
  return s;
}
