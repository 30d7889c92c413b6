// The telo program: simulate, reconstruct, analyse, align, demo, campaign and
// check (cli/TeloApp.cxx lists the commands).
#include "cli/TeloApp.h"
#include "support/TeloInterruption.h"

int main(int argc, char** argv) {
  // First, while this is the only thread: SIGINT and SIGTERM end every
  // command through the interruption's own thread.
  teloInterruption::install();
  const int code = TeloApp(argc, argv).run();
  teloInterruption::finish();
  return code;
}
