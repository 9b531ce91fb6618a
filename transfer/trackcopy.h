// trackcopy: copies a 1.2 MB diskette in drive A: to another one in the same
// drive through the temporary file C:TRANSFER.$$$. The program's driver: the
// dialogue, the read and write passes, the progress grid and the failure
// report.
#pragma once

#include <stdint.h>

#include "platform.h"

[[noreturn]] void trackcopyMain(int argc, char** argv);
