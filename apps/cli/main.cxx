// The telo program: simulate, reconstruct, analyse, align, demo, campaign and
// check (cli/TeloApp.cxx lists the commands).
#include "cli/TeloApp.h"

int main(int argc, char** argv) { return TeloApp(argc, argv).run(); }
