#ifndef TELO_APPS_ROOT_QUIET_H
#define TELO_APPS_ROOT_QUIET_H

// Silences ROOT's own messages while it lives, for calls whose failures
// reach the program as exceptions anyway: ROOT's lines on standard error
// would only bury the one line that says what went wrong. The previous
// level comes back on destruction.
class TeloRootQuiet {
 public:
  TeloRootQuiet();
  ~TeloRootQuiet();

  TeloRootQuiet(const TeloRootQuiet&) = delete;
  TeloRootQuiet& operator=(const TeloRootQuiet&) = delete;

 private:
  int myPreviousLevel;
};

#endif
