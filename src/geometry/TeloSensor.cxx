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

// One counter for all sensors of the process: a change to one of them gives a new value for all,
// so an unchanged value means that none has changed.
std::atomic<std::uint64_t> theGeometryGeneration{0};

// Relaxed order keeps the count itself exact but orders no other memory: a thread that sees the
// new number is not thereby guaranteed to see the sensor's new fields.
void markGeometryChanged() { theGeometryGeneration.fetch_add(1, std::memory_order_relaxed); }

[[noreturn]] __attribute__((noinline)) void throwNotFinite(const char* operation, const char* what,
                                                           double value) {
  throw TeloException(std::string(operation) + ": " + what + " " + toString(value) +
                      " is not finite.");
}

// Inline, its refusal out of line: the conversions check every value.
inline void requireFinite(const char* operation, const char* what, double value) {
  if (__builtin_expect(!std::isfinite(value), false)) throwNotFinite(operation, what, value);
}

// Checks x before y, so when neither is finite the message names x.
void requireFinite(const char* operation, const std::pair<double, double>& alignment) {
  requireFinite(operation, "x alignment", alignment.first);
  requireFinite(operation, "y alignment", alignment.second);
}

}  // namespace

void teloPixelMatrix::throwPixelOutOfRange(const char* operation, const TeloPixelHit& c,
                                           const TeloPixelMatrix& m) {
  throw TeloException(std::string(operation) + ": pixel " + toString(c) + outsideMatrixText(m));
}

TeloSensor::TeloSensor(unsigned int id, double zpos, double phi)
    : TeloSensor(id, zpos, std::pair<double, double>(0.0, 0.0), phi) {}

TeloSensor::TeloSensor(unsigned int id, double zpos, std::pair<double, double> alignment,
                       double phi)
    : TeloSensor(id, zpos, alignment, phi, TeloSensorType::builtIn()) {}

// Members are initialised in the order of their declaration, so myBuiltInType must be declared
// before myGeneral, which is computed from it. The rotation starts as all zeros, which is no
// rotation at all; it is read only while myTilted is set, and setTilt fills it whenever it sets
// that flag.
TeloSensor::TeloSensor(unsigned int id, double zpos, std::pair<double, double> alignment,
                       double phi, const TeloSensorType& type)
    : myId(id),
      myPosition(zpos),
      myPhi(phi),
      mySinPhi(std::sin(phi)),
      myCosPhi(std::cos(phi)),
      myTilt(0.0, 0.0),
      myTilted(false),
      myRotation{},
      myType(type),
      myBuiltInType(type.isBuiltIn()),
      myGeneral(!myBuiltInType),
      myAlignment(alignment) {
  // The sine and cosine of an infinite angle are already computed here as NaN, but the throw ends
  // the construction, so no sensor ever holds them.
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

// The check comes before the assignment, so a refused value leaves both the sensor and the
// generation as they were. The other setters keep the same order.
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
  // Must follow the assignment of myPhi, which updateRotation reads. The limit on the normal needs
  // no new test: a turn about the beam axis leaves the matrix's third column, and so the normal,
  // unchanged.
  if (myTilted) updateRotation();
  markGeometryChanged();
}

// The tilt and its matrix do not depend on the type and stay. A tilted sensor remains on the
// general path even when it gets the built-in type.
void TeloSensor::setType(const TeloSensorType& type) {
  myType = type;
  myBuiltInType = type.isBuiltIn();
  myGeneral = !myBuiltInType || myTilted;
  markGeometryChanged();
}

// The reference is to the sensor's own member: it ends with the sensor, and a later setType
// changes what it refers to.
const TeloSensorType& TeloSensor::type() const { return myType; }

namespace {

// R = Ry(ty) Rx(tx) Rz of a sensor turned by phi about the beam axis (as
// rotateLocalToGlobal turns) and tilted by (tx, ty).
void rotationOf(double phi, std::pair<double, double> tilt, double r[3][3]) {
  // At phi = 90 degrees c = 0 and s = 1, so rz takes the local point (1, 0) to (0, -1), as
  // rotateLocalToGlobal does.
  const double c = std::cos(phi), s = std::sin(phi);
  const double cx = std::cos(tilt.first), sx = std::sin(tilt.first);
  const double cy = std::cos(tilt.second), sy = std::sin(tilt.second);
  const double rz[3][3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}};
  const double rx[3][3] = {{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}};
  const double ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
  // The product is built from the right: the turn about the beam acts on a local point first, then
  // the x tilt, then the y tilt. The order matters, since rotations about different axes do not
  // commute.
  double rxz[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      rxz[i][j] = 0;
      for (int k = 0; k < 3; ++k) rxz[i][j] += rx[i][k] * rz[k][j];
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      r[i][j] = 0;
      for (int k = 0; k < 3; ++k) r[i][j] += ry[i][k] * rxz[k][j];
    }
}

// The smallest beam-axis part of a plane's normal: a plane more nearly
// along the beam has no single point at a global (x, y).
const double kMinNormalZ = 1e-3;

}  // namespace

void TeloSensor::updateRotation() { rotationOf(myPhi, myTilt, myRotation); }

// The matrix is built in a local array and judged before a member is touched, so a refused tilt
// leaves the sensor unchanged.
void TeloSensor::setTilt(std::pair<double, double> tilt) {
  const char* operation = "void TeloSensor::setTilt(std::pair<double, double>)";
  requireFinite(operation, "x tilt", tilt.first);
  requireFinite(operation, "y tilt", tilt.second);
  double r[3][3];
  rotationOf(myPhi, tilt, r);
  // r[2][2] is cos(tx) cos(ty): an x tilt of 60 degrees gives 0.5 and passes, one of 90 degrees
  // gives almost 0 and is refused. The absolute value lets a plane tilted beyond 90 degrees
  // through.
  if (!(std::fabs(r[2][2]) >= kMinNormalZ))
    throw TeloException(std::string(operation) + ": tilts " + toString(tilt) +
                        " lay the plane along the beam.");
  myTilt = tilt;
  // An exact comparison: tilts (0, 0) put the sensor back on the untilted formulas, and any other
  // value, however small, selects the matrix.
  myTilted = tilt.first != 0.0 || tilt.second != 0.0;
  myGeneral = !myBuiltInType || myTilted;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) myRotation[i][j] = r[i][j];
  markGeometryChanged();
}

std::pair<double, double> TeloSensor::tilt() const { return myTilt; }

// The third column of the matrix is the image of the local z axis. It has unit length, as the
// matrix is a rotation.
TeloPoint3 TeloSensor::normal() const {
  if (!myTilted) return TeloPoint3{0.0, 0.0, 1.0};
  return TeloPoint3{myRotation[0][2], myRotation[1][2], myRotation[2][2]};
}

TeloPoint3 TeloSensor::localToGlobal(const TeloPoint& local) const {
  if (!std::isfinite(local.first) || !std::isfinite(local.second))
    throw TeloException("TeloSensor::localToGlobal: the local point " + toString(local) +
                        " is not finite.");
  // Turn first, then shift: the alignment is an offset in the global frame, so the reverse order
  // would turn it as well.
  if (!myTilted) {
    TeloPoint point = local;
    rotateLocalToGlobal(point);
    align(point);
    return TeloPoint3{point.first, point.second, myPosition};
  }
  // The local z is 0 on the sensor's plane, so the third column of the matrix drops out.
  const double x = local.first, y = local.second;
  return TeloPoint3{myRotation[0][0] * x + myRotation[0][1] * y + myAlignment.first,
                    myRotation[1][0] * x + myRotation[1][1] * y + myAlignment.second,
                    myRotation[2][0] * x + myRotation[2][1] * y + myPosition};
}

TeloPoint3 TeloSensor::globalToLocal(const TeloPoint3& global) const {
  if (!std::isfinite(global.x) || !std::isfinite(global.y) || !std::isfinite(global.z))
    throw TeloException("TeloSensor::globalToLocal: the global point (" + toString(global.x) +
                        ", " + toString(global.y) + ", " + toString(global.z) + ") is not finite.");
  // Undoes localToGlobal step by step in reverse order: the shift is removed before the turn.
  if (!myTilted) {
    TeloPoint point(global.x, global.y);
    malign(point);
    rotateGlobalToLocal(point);
    return TeloPoint3{point.first, point.second, global.z - myPosition};
  }
  const double d[3] = {global.x - myAlignment.first, global.y - myAlignment.second,
                       global.z - myPosition};
  double local[3];
  // The inverse of a rotation is its transpose, so column j of the matrix gives local coordinate
  // j. The third one is the signed distance from the sensor's plane along its normal.
  for (int j = 0; j < 3; ++j)
    local[j] = myRotation[0][j] * d[0] + myRotation[1][j] * d[1] + myRotation[2][j] * d[2];
  return TeloPoint3{local[0], local[1], local[2]};
}

// convertHitToLocal picks the layout by type and localToGlobal the formula by tilt, so this serves
// every sensor without testing myGeneral.
TeloPoint3 TeloSensor::convertHitToGlobal(const TeloPixelHit& c) const {
  TeloPoint local;
  convertHitToLocal(c, local);
  return localToGlobal(local);
}

TeloPoint3 TeloSensor::crossing(double a, double b, double c, double d) const {
  const char* operation = "TeloSensor::crossing";
  requireFinite(operation, "a", a);
  requireFinite(operation, "b", b);
  requireFinite(operation, "c", c);
  requireFinite(operation, "d", d);
  // The untilted plane is z = myPosition, so the line is simply evaluated there: a = 1, b = 0.1
  // and a position of 20 give x = 3.
  if (!myTilted) return TeloPoint3{a + b * myPosition, c + d * myPosition, myPosition};
  // The line is (a, c, 0) + t (b, d, 1); the plane holds the points p with
  // (p - o) . n = 0, o = (ax, ay, z0).
  const TeloPoint3 n = normal();
  // The line's direction projected on the normal; it is near 0 when the line runs along the plane.
  const double along = b * n.x + d * n.y + n.z;
  const double reach =
      (myAlignment.first - a) * n.x + (myAlignment.second - c) * n.y + myPosition * n.z;
  // Divided before the test: along = 0 gives an infinity or NaN, which the next line refuses
  // together with a merely tiny divisor.
  const double t = reach / along;
  if (!std::isfinite(t) || std::fabs(along) < 1e-12)
    throw TeloException(std::string(operation) + ": the line x = " + toString(a) + " + " +
                        toString(b) + " z, y = " + toString(c) + " + " + toString(d) +
                        " z runs along the plane of sensor " + toString(myId) + ".");
  // The direction has a z part of 1 and starts at z = 0, so t is itself the z of the crossing.
  return TeloPoint3{a + b * t, c + d * t, t};
}

TeloPoint TeloSensor::tiltedLocalOf(const TeloPoint& global) const {
  // The plane's point at global (X, Y): the crossing of the line parallel
  // to the beam through (X, Y), normal.z being at least kMinNormalZ.
  const TeloPoint3 n = normal();
  const double dx = global.first - myAlignment.first, dy = global.second - myAlignment.second;
  // Solves (dx, dy, dz) . n = 0 for dz. With phi = 0, an x tilt of 60 degrees and dy = 1, n = (0,
  // -0.866, 0.5) gives dz = 1.732, and the local y below becomes 0.5 + 1.5 = 2: the tilted plane
  // looks half as high along the beam.
  const double dz = -(dx * n.x + dy * n.y) / n.z;
  return TeloPoint(myRotation[0][0] * dx + myRotation[1][0] * dy + myRotation[2][0] * dz,
                   myRotation[0][1] * dx + myRotation[1][1] * dy + myRotation[2][1] * dz);
}

// Drops the z of the global point; tiltedLocalOf recovers it from the plane's equation, which
// makes the two inverse to each other.
TeloPoint TeloSensor::tiltedGlobalOf(const TeloPoint& local) const {
  const TeloPoint3 p = localToGlobal(local);
  return TeloPoint(p.x, p.y);
}

bool TeloSensor::tiltedGlobalToLiveLocal(TeloPoint& point) const {
  const double dx = point.first - myAlignment.first, dy = point.second - myAlignment.second;
  // Written as a negated <= so that NaN, for which each comparison is false, is refused too. The
  // point is still unchanged at this return, but holds local coordinates after the next step, even
  // when the answer is false.
  if (!(dx * dx + dy * dy <= kFarAwayMm * kFarAwayMm)) return false;
  point = tiltedLocalOf(point);
  return !isDeadLocal(point.first, point.second, myType.layout());
}

void TeloSensor::setZPosition(double z) {
  requireFinite("void TeloSensor::setZPosition(double)", "z position", z);
  myPosition = z;
  markGeometryChanged();
}

unsigned int TeloSensor::id() const { return myId; }
double TeloSensor::zPosition() const { return myPosition; }
double TeloSensor::phi() const { return myPhi; }

// Turns the point in place, clockwise for a positive phi. Both coordinates are copied first
// because the second formula needs the old x. The assert compares squared lengths with an absolute
// tolerance, so in debug builds very large coordinates can fail it through rounding alone.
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

// The transpose of the turn above: at 90 degrees (0, -1) goes back to (1, 0).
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

// The exact counterpart of align. Going to the local frame it comes before the turn, going to the
// global frame align comes after it.
void TeloSensor::malign(TeloPoint& aligned) const {
  aligned.first -= myAlignment.first;
  aligned.second -= myAlignment.second;
}

// The conversions of an untilted sensor of the built-in type run on the
// constant layout, as they always have; a sensor of another type or a
// tilted one takes the general path, kept out of line so that the common
// one stays as short as it was.

namespace {

// These texts open the message about a pixel out of range; the built-in and the general path share
// them, so that both refuse with the same words.
const char* const kHitToPhysical =
    "void TeloSensor::convertHitToPhysical(const std::pair<int, int>&, std::pair<double, "
    "double>&) const";
const char* const kHitToLocal =
    "void TeloSensor::convertHitToLocal(const std::pair<int, int>&, std::pair<double, "
    "double>&) const";

}  // namespace

// Overwrites the point even when it returns false, so callers pass a copy. On true it holds the
// local point, ready for columnOf and rowOf.
__attribute__((always_inline)) inline bool TeloSensor::globalToLiveLocal(TeloPoint& point) const {
  malign(point);
  // A point that is not finite or far outside the sensor lies on no pixel;
  // it never reaches the turn, whose precision check it would fail.
  const double radiusSq = point.first * point.first + point.second * point.second;
  if (!(radiusSq <= kFarAwayMm * kFarAwayMm)) return false;
  rotateGlobalToLocal(point);
  return !isDeadLocal(point.first, point.second);
}

__attribute__((noinline)) bool TeloSensor::generalGlobalToLiveLocal(TeloPoint& point) const {
  // Must come before malign: the tilted form subtracts the alignment itself, and would otherwise
  // do so twice.
  if (myTilted) return tiltedGlobalToLiveLocal(point);
  malign(point);
  const double radiusSq = point.first * point.first + point.second * point.second;
  if (!(radiusSq <= kFarAwayMm * kFarAwayMm)) return false;
  rotateGlobalToLocal(point);
  return !isDeadLocal(point.first, point.second, myType.layout());
}

// The point is taken by value because the test turns it into local coordinates.
bool TeloSensor::isDeadArea(TeloPoint xyTest) const {
  if (__builtin_expect(myGeneral, false)) return generalIsDeadArea(xyTest);
  return !globalToLiveLocal(xyTest);
}

__attribute__((noinline)) bool TeloSensor::generalIsDeadArea(TeloPoint xyTest) const {
  return !generalGlobalToLiveLocal(xyTest);
}

void TeloSensor::convertHitToPhysical(const TeloPixelHit& c, TeloPoint& xy) const {
  if (__builtin_expect(myGeneral, false)) {
    generalHitToPhysical(c, xy);
    return;
  }
  // Comes before localCentreOf, which computes a position for any pair of integers without
  // checking it.
  requirePixelInRange(kHitToPhysical, c);
  TeloPoint centre = localCentreOf(c);
  rotateLocalToGlobal(centre);
  align(centre);
  assert(!isDeadArea(centre));
  // Written last, so a refused pixel leaves the caller's point unchanged.
  xy = centre;
}

__attribute__((noinline)) void TeloSensor::generalHitToPhysical(const TeloPixelHit& c,
                                                                TeloPoint& xy) const {
  const teloPixelMatrix::TeloPixelMatrix& m = myType.layout();
  requirePixelInRange(kHitToPhysical, c, m);
  TeloPoint centre = localCentreOf(c, m);
  // tiltedGlobalOf already includes the turn and the alignment, hence the return before the steps
  // of the untilted case.
  if (myTilted) {
    xy = tiltedGlobalOf(centre);
    return;
  }
  rotateLocalToGlobal(centre);
  align(centre);
  xy = centre;
}

void TeloSensor::convertLocalToPhysical(const TeloPoint& local, TeloPoint& xy) const {
  if (!std::isfinite(local.first) || !std::isfinite(local.second))
    throw TeloException("TeloSensor::convertLocalToPhysical: the local point " + toString(local) +
                        " is not finite.");
  if (__builtin_expect(myTilted, false)) {
    xy = tiltedGlobalOf(local);
    return;
  }
  // Works on a copy, so local and xy may be the same object.
  TeloPoint point = local;
  rotateLocalToGlobal(point);
  align(point);
  xy = point;
}

void TeloSensor::convertHitToLocal(const TeloPixelHit& c, TeloPoint& xy) const {
  // Tests the type and not myGeneral: a pixel's local centre depends on the layout alone, so a
  // tilted sensor of the built-in type still takes the short form.
  if (__builtin_expect(!myBuiltInType, false)) {
    const teloPixelMatrix::TeloPixelMatrix& m = myType.layout();
    requirePixelInRange(kHitToLocal, c, m);
    xy = localCentreOf(c, m);
    return;
  }
  requirePixelInRange(kHitToLocal, c);
  xy = localCentreOf(c);
}

void TeloSensor::convertPhysicalToHit(const TeloPoint& xyIn, TeloPixelHit& c) const {
  if (__builtin_expect(myGeneral, false)) {
    generalPhysicalToHit(xyIn, c);
    return;
  }
  // A copy, so that the message can still quote the global point after the conversion.
  TeloPoint local = xyIn;
  if (!globalToLiveLocal(local))
    throw TeloException("Physical xy " + toString(xyIn) + " falls in dead area.");
  // Both functions expect a live point, which the test above ensures. Local x = 0, the right edge
  // of region 1, falls in the cell of region 2 at a negative column, and columnOf then gives the
  // last column of region 1.
  c = TeloPixelHit(columnOf(local.first), rowOf(local.second));
}

__attribute__((noinline)) void TeloSensor::generalPhysicalToHit(const TeloPoint& xyIn,
                                                                TeloPixelHit& c) const {
  TeloPoint local = xyIn;
  if (!generalGlobalToLiveLocal(local))
    throw TeloException("Physical xy " + toString(xyIn) + " falls in dead area.");
  const teloPixelMatrix::TeloPixelMatrix& m = myType.layout();
  // The same layout must serve the dead-area test and these two, or a point live in one could land
  // on a wrong pixel in the other.
  c = TeloPixelHit(columnOf(local.first, m), rowOf(local.second, m));
}

// Reports a miss by returning false where convertPhysicalToHit throws. c and offset are written
// together at the end, so a miss leaves both unchanged.
bool TeloSensor::findPixel(const TeloPoint& xy, TeloPixelHit& c, TeloPoint& offset) const {
  if (__builtin_expect(myGeneral, false)) return generalFindPixel(xy, c, offset);
  TeloPoint local = xy;
  if (!globalToLiveLocal(local)) return false;
  const TeloPixelHit pixel(columnOf(local.first), rowOf(local.second));
  if (!isPixelInRange(pixel)) return false;
  // The pixel's global centre, as convertHitToPhysical gives it.
  TeloPoint centre = localCentreOf(pixel);
  rotateLocalToGlobal(centre);
  align(centre);
  // The offset in the global frame, turned into the local one.
  TeloPoint inPixel(xy.first - centre.first, xy.second - centre.second);
  // Only the turn is needed, as the alignment cancels in the difference. At phi = 90 degrees a
  // point 0.01 mm below the centre, (0, -0.01), gives the local offset (0.01, 0).
  rotateGlobalToLocal(inPixel);
  c = pixel;
  offset = inPixel;
  return true;
}

__attribute__((noinline)) bool TeloSensor::generalFindPixel(const TeloPoint& xy, TeloPixelHit& c,
                                                            TeloPoint& offset) const {
  const teloPixelMatrix::TeloPixelMatrix& m = myType.layout();
  TeloPoint local = xy;
  if (!generalGlobalToLiveLocal(local)) return false;
  const TeloPixelHit pixel(columnOf(local.first, m), rowOf(local.second, m));
  if (!isPixelInRange(pixel, m)) return false;
  // On a tilted plane a difference of global x and y is shortened by the projection and a turn
  // about the beam cannot restore it, so the offset is taken between local points.
  if (myTilted) {
    // The offset in the plane's own frame.
    const TeloPoint centre = localCentreOf(pixel, m);
    c = pixel;
    offset = TeloPoint(local.first - centre.first, local.second - centre.second);
    return true;
  }
  TeloPoint centre;
  // Checks the pixel's range again, but cannot throw here, since the test above has passed on the
  // same layout.
  generalHitToPhysical(pixel, centre);
  TeloPoint inPixel(xy.first - centre.first, xy.second - centre.second);
  rotateGlobalToLocal(inPixel);
  c = pixel;
  offset = inPixel;
  return true;
}

unsigned int TeloSensor::decodeRegion(const TeloPixelHit& input) const {
  // A plain division of the column by the columns per region; the pixel's range is not checked, so
  // the caller must pass one inside the matrix.
  return static_cast<unsigned int>(regionOfColumn(input.first, myType.layout()));
}

unsigned int TeloSensor::decodeRegion(const TeloPoint& input) const {
  // The starting value is a placeholder: the conversion either sets the pixel or throws for a
  // point in a dead area.
  TeloPixelHit pixel(0, 0);
  convertPhysicalToHit(input, pixel);
  return decodeRegion(pixel);
}

std::ostream& operator<<(std::ostream& s, const TeloSensor& ms) {
  // Angles are held in radians and written in degrees: pi / 2 appears as 90.
  s << "Sensor id " << ms.id() << " [z=" << ms.zPosition() << "\tphi_d=" << ms.phi() / kPi * 180
    << ",\tal=" << ms.getAlignment();
  // Tilt and type are written only where they differ from the default, so an untilted sensor of
  // the built-in type shows neither.
  if (ms.isTilted())
    s << ",\ttilt_d=(" << ms.tilt().first / kPi * 180 << ", " << ms.tilt().second / kPi * 180
      << ")";
  if (!ms.type().isBuiltIn()) s << ",\ttype=" << ms.type().name();
  s << "]";
  return s;
}
