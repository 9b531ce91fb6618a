#include "host/run_outputs.h"

#include <sys/stat.h>

#include "devices/floppy.h"
#include "devices/speaker.h"
#include "dos/dos_files.h"
#include "replacing_file.h"

namespace sim {

void collectRunFiles(const Settings& settings, hostfiles::RunFiles* run) {
    for (const std::string& disk : settings.driveA) run->addInputPath(disk);
    run->addInputPath(settings.driveAFaults);
    if (Speaker::isWavFile(settings.speaker) && settings.speaker != StandardOutputName)
        run->addOutputPath(settings.speaker, "the sound output", RunOutput::Sound);
    run->addOutputPath(settings.driveAMap, "the map of drive A:", RunOutput::DriveAMap);
}

bool checkRunOutputs(const Settings& settings, const hostfiles::RunFiles& run, const std::string& programFile,
                     std::string* error) {
    const bool wavFile = Speaker::isWavFile(settings.speaker) && settings.speaker != StandardOutputName;
    struct Named {
        const char* variable;
        std::string path;
    } outputs[] = {{"PC_SPEAKER", wavFile ? settings.speaker : ""}, {"PC_DRIVE_A_MAP", settings.driveAMap}};
    for (const Named& output : outputs) {
        struct stat file;
        std::string input;
        if (!output.path.empty() && stat(output.path.c_str(), &file) == 0 && run.isInput(file, &input)) {
            *error = std::string(output.variable) + ": " + output.path + " is also " + input + ", an input of this run";
            return false;
        }
    }
    if (wavFile && !settings.driveAMap.empty() && hostfiles::sameFileOrName(settings.speaker, settings.driveAMap)) {
        *error = "PC_SPEAKER and PC_DRIVE_A_MAP name one file (" + settings.speaker + ", " + settings.driveAMap +
                 "): the WAV file would replace the map; give each a file of its own";
        return false;
    }
    if (settings.speaker == StandardOutputName && !run.checkStandardOutput("the WAV file of PC_SPEAKER=-", error)) {
        *error = "PC_SPEAKER=-: " + *error;
        return false;
    }
    // The program's own messages, or the screen without a terminal, go there.
    std::string input;
    if (run.standardOutputIsInput(&input)) {
        *error = "standard output is " + input + ", an input of this run: what the program writes there would land "
                 "in it; give it another place";
        return false;
    }
    if (settings.driveAMap.empty() || programFile.empty()) return true;
    // The program's file may not be there yet: then the same name in the
    // same directory is the same file.
    const std::string image = DosFiles(settings.driveC).hostPath(programFile);
    if (hostfiles::sameFileOrName(settings.driveAMap, image)) {
        *error = "PC_DRIVE_A_MAP: " + settings.driveAMap + " is drive C:'s " + programFile.substr(2) + " (" + image +
                 "), the file the program writes";
        return false;
    }
    // A map that could never be made (its folder missing or read-only, the
    // name a directory or a link) would be found so only after the whole
    // copy of a failing disk: the file is made beside it now, and given up.
    hostfiles::ReplacingFile probe;
    if (!probe.open(settings.driveAMap, hostfiles::ReplacingFile::Options(), error)) {
        *error = "PC_DRIVE_A_MAP: " + settings.driveAMap + " cannot be written: " + *error;
        return false;
    }
    return true;
}

bool checkDriveAMap(const Settings& settings, const std::string& programFile, std::string* error) {
    hostfiles::RunFiles run;
    collectRunFiles(settings, &run);
    return checkRunOutputs(settings, run, programFile, error);
}

bool writeDriveAMap(const Settings& settings, const FloppyDrive& drive, const DosFiles& files, std::string* error,
                    std::string* note) {
    if (settings.driveAMap.empty()) return true;
    // Never over a file of the run: one it was refused because it is the
    // map, one it holds on drive C: (the kept image of the old disk), an
    // input (a file it read, the voice file included).
    if (!files.mapWanted().empty()) {
        *error = "it is also " + files.mapWanted() + ", a file of the program on drive C:";
        return false;
    }
    int disk = 0;
    const std::string map = drive.rescueMap(&disk);
    // A map of no disk read would only replace an older one with nothing.
    if (disk == 0) {
        *note = "no map of drive A: written to " + settings.driveAMap + ": the run read no disk";
        return true;
    }
    struct stat existing;
    if (lstat(settings.driveAMap.c_str(), &existing) == 0 &&
        (files.isRunFile(existing, error) || files.isRunInput(existing, error))) {
        *error = "it is also " + *error;
        return false;
    }
    hostfiles::ReplacingFile file;
    hostfiles::ReplacingFile::Options options;
    options.isInput = [&files](const struct stat& f, std::string* name) {
        return files.isRunFile(f, name) || files.isRunInput(f, name);
    };
    struct stat source;
    const std::string diskPath = size_t(disk) <= settings.driveA.size() ? settings.driveA[size_t(disk - 1)] : "";
    if (!diskPath.empty() && stat(diskPath.c_str(), &source) == 0) options.sourceMode = int(source.st_mode & 0777);
    return file.open(settings.driveAMap, options, error) && file.write(map.data(), map.size(), error) &&
           file.commit(error);
}

}  // namespace sim
