/*
 * Fills closed standard descriptors with /dev/null and records in two flags whether input or
 * output was missing; the queries answer false until prepareHostProcess() has run.
 */
#include "host_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace hostfiles {

namespace {
bool outputClosedAtStart = false, inputClosedAtStart = false;
}  // namespace

bool prepareHostProcess() {
    // Going upwards keeps the lower descriptors occupied, so with 0 and 2 closed, open() returns 0
    // and then 2.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) outputClosedAtStart = true;
        if (fd == STDIN_FILENO) inputClosedAtStart = true;
        // open() returns the lowest free descriptor: this one.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            // A failed open gives -1, which leaves nothing to close.
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    std::signal(SIGXFSZ, SIG_IGN);
    return true;
}

bool standardOutputWasClosed() { return outputClosedAtStart; }

bool standardInputWasClosed() { return inputClosedAtStart; }

const char* closedStandardOutputMessage() {
    return "standard output is closed (started with >&-): what was to go there would be lost; "
           "open it (> FILE or | PROGRAM) or name a file";
}

}  // namespace hostfiles
