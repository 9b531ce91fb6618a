// main() of a program on the simulated PC: the host process made safe, the
// PC_* settings from the environment, then one run of the program. Built
// once per program with PROGRAM_ENTRY and PROGRAM_NAME defined.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine.h"

void PROGRAM_ENTRY(int argc, char** argv);

namespace {

// Descriptors 0, 1 and 2 are the standard streams whatever happens: one
// that the program was started without is opened on /dev/null before
// anything else is opened, so no file (a disk image, the voice file) can
// take its number and be read as the keyboard or written as the screen.
bool openStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!openStandardDescriptors()) return 1;
    // Past a file size limit a write fails with EFBIG, which the DOS file
    // service reports as the disk being full, instead of the signal ending
    // the program with nothing said and the terminal left raw.
    std::signal(SIGXFSZ, SIG_IGN);

    sim::Settings settings;
    std::string error;
    if (!sim::Settings::fromEnvironment(&settings, &error)) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, error.c_str());
        return 1;
    }
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty()) args.push_back(PROGRAM_NAME);
    args[0] = PROGRAM_NAME;
    try {
        sim::Machine machine(settings);
        return machine.run(PROGRAM_ENTRY, args);
    } catch (const std::invalid_argument& refused) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, refused.what());
        return 1;
    }
}
