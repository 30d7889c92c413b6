#ifndef TELO_EXCEPTION_H
#define TELO_EXCEPTION_H

#include <exception>
#include <string>

// The one error type of the library. Every error that a caller can provoke
// reaches it as a TeloException thrown by value, except
// TeloSensor::getEfficiency, which throws a TeloException* created with new
// (the catcher deletes it).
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
