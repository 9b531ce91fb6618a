// voxinfo: describes voice files and what voxbeep will do with them.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "host_process.h"
#include "replacing_file.h"
#include "run_files.h"
#include "voice_layout.h"

namespace {

// A stream with no length of its own (a FIFO, a character device such as
// /dev/zero) is read this far at most: 4 GiB, 149 hours at 8000 samples/s.
const uint64_t StreamLimit = uint64_t(1) << 32;

const size_t ChunkBytes = 1 << 20;

// Whether a regular file's size is the kernel's guess rather than its
// length: 0 (most of /proc), or a file of /proc or /sys (4096 whatever they
// hold).
bool sizeIsAGuess(int descriptor, const struct stat& file) {
    if (file.st_size == 0) return true;
    struct statfs system;
    return fstatfs(descriptor, &system) == 0 && (system.f_type == PROC_SUPER_MAGIC || system.f_type == SYSFS_MAGIC);
}

// The layout of the file open on `descriptor` (`name` in messages), read in
// chunks. A regular file or a block device is read only up to its samples,
// which its length then counts, and past it if more comes. False with a
// message for the error stream. `head` gets the first bytes, up to 12.
bool scanFile(int descriptor, const std::string& name, vox::VoiceLayout* layout, std::string* head,
              std::string* error) {
    struct stat file;
    if (fstat(descriptor, &file) != 0) {
        *error = "cannot read '" + name + "': " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(file.st_mode)) {
        *error = "cannot read '" + name + "': it is a directory";
        return false;
    }
    uint64_t length = 0;
    bool lengthKnown = S_ISREG(file.st_mode) && !sizeIsAGuess(descriptor, file);
    if (lengthKnown) length = uint64_t(file.st_size);
    if (S_ISBLK(file.st_mode)) {
        off_t end = lseek(descriptor, 0, SEEK_END);
        lengthKnown = end >= 0 && lseek(descriptor, 0, SEEK_SET) == 0;
        length = lengthKnown ? uint64_t(end) : 0;
    }
    static std::vector<uint8_t> chunk(ChunkBytes);
    vox::VoiceScan scan;
    // Where reading as a stream began: the stream limit counts from there,
    // never a regular file's own length.
    uint64_t streamStart = 0;
    head->clear();
    for (;;) {
        if (scan.inData && lengthKnown) {
            // The samples are only counted: the length tells how many; a
            // file that grew since, or holds more than its size says, is
            // read on from there as a stream.
            if (length > scan.layout.fileBytes) vox::skipVoiceData(&scan, length - scan.layout.fileBytes);
            if (lseek(descriptor, off_t(scan.layout.fileBytes), SEEK_SET) < 0) break;
            lengthKnown = false;
            streamStart = scan.layout.fileBytes;
        }
        if (!lengthKnown && scan.layout.fileBytes - streamStart >= StreamLimit) {
            *error = "'" + name + "' goes on past " + std::to_string(StreamLimit) +
                     " bytes without ending (voxbeep would play it until stopped): not described";
            return false;
        }
        // Only the header is read of a file whose length is known.
        size_t want = lengthKnown ? 4096 : ChunkBytes;
        long got = hostfiles::readFully(descriptor, chunk.data(), want);
        if (got < 0) {
            *error = "cannot read '" + name + "': " + std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        if (head->size() < 12) head->append(chunk.begin(), chunk.begin() + std::min<long>(got, long(12 - head->size())));
        vox::scanVoiceBytes(&scan, chunk.data(), size_t(got));
    }
    *layout = vox::finishVoiceScan(&scan);
    return true;
}

// --help or --version shown: 0, or 1 when the text could not be written, said.
int shownOnStandardOutput() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "voxinfo: cannot write to standard output: %s\n", std::strerror(errno));
    return 1;
}

// A bad command line: one line and where to learn more, status 2.
int usageError(const std::string& message) {
    std::fprintf(stderr, "voxinfo: %s\nTry 'voxinfo --help' for more information.\n", message.c_str());
    return 2;
}

int runVoxinfo(int argc, char** argv) {
    std::vector<std::string> names;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!optionsEnd && (argument == "-h" || argument == "--help")) {
            std::fputs("usage: voxinfo FILE...\n"
                       "Describes each voice file: its form, block sizes, samples, duration at 8000 samples/s and what\n"
                       "voxbeep will play of it. FILE '-' is standard input.\n"
                       "  -h, --help     show this text\n"
                       "      --version  show the version\n",
                       stdout);
            return shownOnStandardOutput();
        }
        if (!optionsEnd && argument == "--version") {
            std::puts("voxinfo (voxbeep-trackcopy) " PACKAGE_VERSION);
            return shownOnStandardOutput();
        }
        if (!optionsEnd && argument == "--") {
            optionsEnd = true;
            continue;
        }
        if (!optionsEnd && argument.size() > 1 && argument[0] == '-')
            return usageError("unknown option '" + argument + "'");
        names.push_back(argument);
    }
    if (names.empty()) return usageError("give one or more voice files (FILE...)");
    // The report appended to a file it describes (voxinfo a.vxb >> a.vxb)
    // would become samples that voxbeep plays: refused, as cat refuses it.
    hostfiles::RunFiles run;
    for (const std::string& name : names) {
        struct stat input;
        if (name != "-") run.addInputPath(name);
        else if (fstat(STDIN_FILENO, &input) == 0) run.addOpenedInput(input, "standard input");
    }
    std::string outputError;
    if (!run.checkStandardOutput("the report", &outputError)) {
        std::fprintf(stderr, "voxinfo: %s\n", outputError.c_str());
        return 1;
    }
    int status = 0;
    bool described = false;
    for (const std::string& name : names) {
        const bool standardInput = name == "-";
        const std::string shown = standardInput ? "standard input" : name;
        vox::VoiceLayout layout;
        std::string head, error;
        const int descriptor = standardInput ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
        bool scanned = false;
        if (descriptor < 0) {
            error = "cannot read '" + name + "': " + std::strerror(errno);
        } else {
            scanned = scanFile(descriptor, shown, &layout, &head, &error);
            if (!standardInput) close(descriptor);
        }
        if (!scanned) {
            std::fflush(stdout);
            std::fprintf(stderr, "voxinfo: %s\n", error.c_str());
            status = 1;
            continue;
        }
        // voxbeep plays a WAV file too, its header as samples: say what it is.
        if (head.size() == 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WAVE") == 0) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "voxinfo: '%s' is a RIFF WAVE file, not a voice file: voxbeep plays its bytes as raw "
                         "samples; make a voice file of it with voxmake '%s' OUT.vxb\n",
                         shown.c_str(), standardInput ? "-" : name.c_str());
        }
        if (described) std::fputs("\n", stdout);
        std::fputs(vox::describeVoiceFile(shown, layout).c_str(), stdout);
        described = true;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "voxinfo: cannot write the report: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (!hostfiles::prepareHostProcess()) return 125;  // no standard stream to say it on
    // Its description is all it makes, and it goes to standard output.
    if (hostfiles::standardOutputWasClosed()) {
        std::fprintf(stderr, "voxinfo: %s\n", hostfiles::closedStandardOutputMessage());
        return 1;
    }
    try {
        return runVoxinfo(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("voxinfo: out of memory\n", stderr);
    } catch (const std::exception& unexpected) {
        std::fprintf(stderr, "voxinfo: unexpected failure: %s\n", unexpected.what());
    }
    return 1;
}
