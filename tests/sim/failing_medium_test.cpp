// Writes that the medium does not take: a loop device over a file in a tmpfs
// too small for it fails its write-back once the tmpfs is full, as a worn
// diskette or a full file system under an image does. The simulated PC must
// turn that into a failure the program sees, never a success.
//
// Each test runs in a child process with a mount namespace of its own (the
// tmpfs and any file system on the device vanish with it); the loop device
// detaches itself when its last descriptor closes. It needs root and
// /dev/loop-control, and is skipped with the reason where they are missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dos/dos_files.h"
#include "file_safety_support.h"
#include "trackcopy.h"

namespace {

using namespace safety_test;

const int Skipped = 77;  // a child's exit status: the set-up cannot be made here

// Attaches `file` to a free loop device (detached when its last descriptor
// closes). Returns the device's descriptor and its path, or -1 with the
// reason. Another process may take the free device first (EBUSY): then it
// asks for the next one, as losetup does.
int attachLoopDevice(int file, std::string* device, std::string* why) {
    auto fail = [&](const char* what) {
        *why = std::string(what) + ": " + std::strerror(errno);
        return -1;
    };
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return fail("no /dev/loop-control");
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        *device = "/dev/loop" + std::to_string(number);
        const int loop = ::open(device->c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) break;
        struct loop_config config = {};
        config.fd = uint32_t(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            ::close(control);
            return loop;
        }
        const int error = errno;
        ::close(loop);
        if (error != EBUSY) {
            errno = error;
            break;
        }
    }
    const int error = errno;
    ::close(control);
    errno = error;
    return fail("no loop device could be attached");
}

// A loop device of `deviceSize` bytes over a sparse file in a tmpfs of
// `tmpfsSize` mounted at `mountPoint`. Returns the device's descriptor (the
// device lasts while it is open) and its path, or -1 with the reason.
int makeFailingDevice(const fs::path& mountPoint, const char* tmpfsSize, int64_t deviceSize, std::string* device,
                      std::string* why) {
    fs::create_directories(mountPoint);
    if (!testsupport::mountTmpfs(mountPoint, 0, (std::string("size=") + tmpfsSize).c_str())) {
        *why = std::string("no tmpfs in a mount namespace of the test's own: ") + std::strerror(errno);
        return -1;
    }
    const std::string backing = (mountPoint / "backing.img").string();
    const int file = ::open(backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0 || ftruncate(file, deviceSize) != 0) {
        *why = std::string("no backing file: ") + std::strerror(errno);
        return -1;
    }
    const int loop = attachLoopDevice(file, device, why);
    ::close(file);
    return loop;
}

// Runs `body` in a child; its exit status: 0 passed, Skipped, or a failure
// (the child says which on the error stream).
void runInChild(const std::function<int()>& body) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs and a loop device";
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(body());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == Skipped) GTEST_SKIP() << "no failing device can be made here (reason above)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

int childFailure(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

// The new disk is the failing device: the copy must end with the write
// errors' report, status 1 and the old disk's image kept.
TEST(FailingMediumTest, ACopyOntoADeviceThatCannotStoreItEndsWithWriteErrors) {
    ScratchDir dir;
    runInChild([&] {
        std::string device, why;
        const int loop = makeFailingDevice(dir / "small", "256k", sim::DiskGeometry::ImageSize, &device, &why);
        if (loop < 0) return std::fprintf(stderr, "%s\n", why.c_str()), Skipped;
        fs::create_directory(dir / "c");
        const std::vector<uint8_t> old = diskImage(3);
        writeFile(dir / "old.img", old);
        sim::Settings settings;
        settings.driveA = {(dir / "old.img").string(), device};
        settings.driveC = (dir / "c").string();
        settings.speaker = "none";
        int status;
        std::string screen;
        std::vector<sim::DiskCall> failedWrites;
        {
            std::unique_ptr<sim::Machine> pc = recordingMachine(settings);
            pc->script().typeAt(0, "\r\r");
            status = pc->run(trackcopyMain, {"trackcopy"});
            for (size_t line = 0; line < pc->screen().lineCount(); ++line) screen += pc->screen().lineText(line) + "\n";
            for (const sim::DiskCall& call : pc->driveObserved().calls)
                if (call.function() == sim::DiskFunction::WriteSectors && call.status != 0) failedWrites.push_back(call);
        }
        ::close(loop);
        if (status != 1) return childFailure("status " + std::to_string(status) + "\n" + screen);
        if (screen.find("***WRITE ERRORS! OLD DISK IMAGE KEPT IN C:TRANSFER.$$$") == std::string::npos)
            return childFailure("no write errors reported:\n" + screen);
        if (failedWrites.empty()) return childFailure("no failed write call");
        for (const sim::DiskCall& call : failedWrites)
            if (call.status != sim::DiskStatus::SectorNotFound)
                return childFailure("a failed write with status " + std::to_string(call.status));
        if (readFile(dir / "c" / "TRANSFER.$$$") != old) return childFailure("the kept image is not the old disk");
        return 0;
    });
}

// The image kept after write errors, attached to a loop device and given as
// the old disk: the device is that file under another name, and the copy must
// not create over it (it would truncate its own old disk, then delete it).
TEST(FailingMediumTest, ALoopDeviceOverTheKeptImageIsNeverTruncated) {
    ScratchDir dir;
    runInChild([&] {
        fs::create_directory(dir / "c");
        const fs::path kept = dir / "c" / "TRANSFER.$$$";
        const std::vector<uint8_t> image = diskImage(5);
        writeFile(kept, image);
        writeFile(dir / "new.img", std::vector<uint8_t>(size_t(sim::DiskGeometry::ImageSize)));
        const int file = ::open(kept.c_str(), O_RDWR | O_CLOEXEC);
        if (file < 0) return childFailure("cannot open the kept image");
        std::string device, why;
        const int loop = attachLoopDevice(file, &device, &why);
        ::close(file);
        if (loop < 0) return std::fprintf(stderr, "%s\n", why.c_str()), Skipped;
        sim::Settings settings;
        settings.driveA = {device, (dir / "new.img").string()};
        settings.driveC = (dir / "c").string();
        settings.speaker = "none";
        int status;
        std::string said;
        {
            std::unique_ptr<sim::Machine> pc = recordingMachine(settings);
            pc->script().typeAt(0, "\r\r");
            status = pc->run(trackcopyMain, {"trackcopy"});
            said = pc->observed().standardOutput + pc->observed().standardError;
        }
        ::close(loop);
        if (status != 5) return childFailure("status " + std::to_string(status) + "\n" + said);
        if (said.find(device) == std::string::npos) return childFailure("the device is not named:\n" + said);
        if (readFile(kept) != image) return childFailure("the kept image changed");
        return 0;
    });
}

// Drive C: on a file system whose device fails its write-back: the writes
// go to the host's cache, the data is lost at the sync, and the write whose
// data cannot be stored must say so, never succeed.
TEST(FailingMediumTest, AWriteWhoseDataCannotBeStoredFails) {
    ScratchDir dir;
    runInChild([&] {
        std::string device, why;
        const int loop = makeFailingDevice(dir / "small", "1m", 16 << 20, &device, &why);
        if (loop < 0) return std::fprintf(stderr, "%s\n", why.c_str()), Skipped;
        const std::string format = "mke2fs -q -F -b 1024 -N 16 -m 0 -E nodiscard " + device + " >/dev/null 2>&1";
        if (std::system(format.c_str()) != 0) return std::fprintf(stderr, "no mke2fs\n"), Skipped;
        fs::create_directory(dir / "fs");
        if (mount(device.c_str(), (dir / "fs").c_str(), "ext2", 0, nullptr) != 0)
            return std::fprintf(stderr, "cannot mount ext2: %s\n", std::strerror(errno)), Skipped;
        ::close(loop);  // the mount holds the device now

        sim::DosFiles files((dir / "fs").string());
        sim::Memory memory;
        const uint16_t chunk = 60000;
        memory.fill(0x10000, 0xA5, chunk);
        uint16_t handle = 0, put = 0, failed = 0;
        if (files.create("C:BIG.DAT", &handle) != 0) return childFailure("cannot create");
        int written = 0;
        for (; written < 64 && failed == 0; ++written)  // 3.8 MB, more than the tmpfs holds
            failed = files.write(handle, memory, 0x10000, chunk, &put);
        files.close(handle);
        umount2((dir / "fs").c_str(), MNT_DETACH);
        if (failed != (CriticalErrorFlag | sim::CriticalError::WriteFault))
            return childFailure("the writes returned " + std::to_string(failed));
        if (written * chunk > 2 << 20) return childFailure("writes beyond the device's size succeeded");
        return 0;
    });
}

}  // namespace
