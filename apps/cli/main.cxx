// The telo program: simulate a beam test, analyse a track file, run the demo.
#include "cli/TeloApp.h"

int main(int argc, char** argv) { return TeloApp(argc, argv).run(); }
