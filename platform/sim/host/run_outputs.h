// The run's own files as the settings name them, the checks made on its
// outputs before the program starts, and drive A:'s map written at its end.
// Which file is an input, and which output is which, is hostfiles::RunFiles'
// affair alone.
#pragma once

#include <string>

#include "host/settings.h"
#include "run_files.h"

namespace sim {

class DosFiles;
class FloppyDrive;

// The inputs the settings name (the disks of drive A:, the fault
// description) and the outputs (PC_SPEAKER's WAV file, PC_DRIVE_A_MAP),
// added to `run`.
void collectRunFiles(const Settings& settings, hostfiles::RunFiles* run);

// Whether the outputs the settings name may be written, as far as is known
// before the program starts: none over an input of `run`, no two on one
// file, standard output not onto an input (nor, for PC_SPEAKER=-, closed at
// start), and the map not over `programFile` ("C:TRANSFER.$$$"; empty for
// none), the file on drive C: that the program writes. False with a message.
bool checkRunOutputs(const Settings& settings, const hostfiles::RunFiles& run, const std::string& programFile,
                     std::string* error);
// The same, with the run's files as the settings alone name them.
bool checkDriveAMap(const Settings& settings, const std::string& programFile, std::string* error);

// Writes PC_DRIVE_A_MAP, where it is set, for a run that read a disk of
// drive A:, and never over a file the run read or holds (`files`). True
// when it was written or none was due; false with a message when a map due
// was not written. `note` gets what is worth saying otherwise.
bool writeDriveAMap(const Settings& settings, const FloppyDrive& drive, const DosFiles& files, std::string* error,
                    std::string* note);

}  // namespace sim
