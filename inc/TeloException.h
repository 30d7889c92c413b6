#ifndef TELO_EXCEPTION_H
#define TELO_EXCEPTION_H

#include <exception>
#include <string>

// The library's error type: an error that a caller can provoke reaches it
// as a TeloException thrown by value, with three exceptions.
// TeloSensor::getEfficiency, and getEfficiencyCurve through it, throw a
// TeloException* created with new (the catcher deletes it);
// TeloTrack::fitParameters, chiSq and chiSqProb throw the int 0 for a plane
// dimension other than 0 or 1 on a track with hits;
// TeloTrack::getFourthHitResidual throws std::out_of_range when the fourth
// sensor has no point in the track. Beyond these only the standard
// library's own (std::bad_alloc) and what a caller's callback throws (the
// visitor of TeloTrackFileEntries::read, the callbacks of checkTrackFiles)
// leave the library.
class TeloException : public std::exception {
 public:
  // Stores a copy of the message text.
  explicit TeloException(const std::string& aErrorDescription);

  // Releases the text.
  virtual ~TeloException() noexcept;

  // The message text, valid as long as the exception lives.
  virtual const char* what() const noexcept;

 protected:
  std::string myDescription;
};

#endif
