// Drive A:'s read sectors call (INT 13h AH=02h): a run of sectors comes in one
// read of the image, and a fault or the end of the side cuts it where the
// sector-by-sector reading would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/floppy.h"
#include "support/test_support.h"

namespace {

using sim::DiskFault;
using sim::FloppyDrive;
using sim::Memory;
using testsupport::Bytes;
using testsupport::TempDirectory;
namespace Geometry = sim::DiskGeometry;

const uint16_t BufferSegment = 0x3000;

struct ReadCase {
    const char* name;
    int sector, count;
    int faultySector;  // 0: none; else a CRC error there
    uint8_t status;
    int transferred;
    int damagedSlot;   // the slot that holds the damaged sector, -1: none
};

const ReadCase readCases[] = {
    {"WholeSide", 1, 15, 0, sim::DiskStatus::Ok, 15, -1},
    {"MiddleRun", 4, 6, 0, sim::DiskStatus::Ok, 6, -1},
    {"PastTheLastSector", 12, 6, 0, sim::DiskStatus::SectorNotFound, 4, -1},
    {"SectorZero", 0, 3, 0, sim::DiskStatus::SectorNotFound, 0, -1},
    // The sectors before the faulty one whole, the faulty one damaged.
    {"CrcErrorInTheRun", 2, 10, 7, sim::DiskStatus::CrcError, 5, 5},
    {"CrcErrorFirst", 7, 4, 7, sim::DiskStatus::CrcError, 0, 0},
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FloppyRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FloppyRead, DeliversTheSectorsTheBiosWould) {
    const ReadCase& c = GetParam();
    TempDirectory dir;
    Bytes image(static_cast<size_t>(Geometry::ImageSize));
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + i / 512);
    const std::string path = testsupport::writeFile(dir / "disk.img", image);
    std::vector<DiskFault> faults;
    if (c.faultySector != 0) {
        DiskFault fault{DiskFault::Kind::SectorRead};
        fault.track = 9, fault.head = 1, fault.sector = c.faultySector, fault.status = sim::DiskStatus::CrcError;
        faults.push_back(fault);
    }
    FloppyDrive drive({path}, faults);
    drive.insertNextDisk();
    Memory memory;
    const Bytes untouched(size_t(16 * Geometry::SectorSize), 0xEE);
    memory.writeBytes(Memory::linear(BufferSegment, 0), untouched.data(), uint32_t(untouched.size()));

    InterruptRegisters r{};
    r.ax = uint16_t(0x0200 | c.count);
    r.cx = uint16_t(9 << 8 | c.sector);
    r.dx = 0x0100;  // head 1, drive 0
    r.es = BufferSegment;
    drive.service(&r, memory);

    EXPECT_EQ(r.ax >> 8, c.status);
    EXPECT_EQ(r.ax & 0xFF, c.transferred);
    Bytes buffer(untouched.size());
    memory.readBytes(Memory::linear(BufferSegment, 0), buffer.data(), uint32_t(buffer.size()));
    const size_t sideStart = size_t((9 * 2 + 1) * Geometry::Sectors) * Geometry::SectorSize;
    for (int slot = 0; slot < 16; ++slot) {
        const Bytes got(buffer.begin() + slot * Geometry::SectorSize, buffer.begin() + (slot + 1) * Geometry::SectorSize);
        const size_t at = sideStart + size_t(c.sector - 1 + slot) * Geometry::SectorSize;
        if (slot < c.transferred) {
            EXPECT_TRUE(got == Bytes(image.begin() + long(at), image.begin() + long(at) + Geometry::SectorSize))
                << "slot " << slot;
        } else if (slot == c.damagedSlot) {
            EXPECT_FALSE(got == Bytes(image.begin() + long(at), image.begin() + long(at) + Geometry::SectorSize));
            EXPECT_FALSE(got == Bytes(untouched.begin(), untouched.begin() + Geometry::SectorSize));
        } else {
            EXPECT_TRUE(got == Bytes(untouched.begin(), untouched.begin() + Geometry::SectorSize)) << "slot " << slot;
        }
    }
}

// The DMA controller counts within one 64 KiB page: a transfer area that
// runs past a page's end fails the read and the write with status 09h, AL 0,
// nothing moved either way; one that ends on the boundary is fine.
TEST(FloppyDmaBoundary, ATransferAcrossA64KiBPageFailsWith09hAndMovesNothing) {
    TempDirectory dir;
    Bytes image(static_cast<size_t>(Geometry::ImageSize));
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + i / 512);
    const std::string path = testsupport::writeFile(dir / "disk.img", image);
    struct Case {
        uint8_t function;
        uint16_t es, bx;
        uint8_t status;
    } cases[] = {
        {0x02, 0x3F00, 0x0000, sim::DiskStatus::DmaBoundary},  // 0x3F000 + 7680 passes 0x40000
        {0x03, 0x3F00, 0x0000, sim::DiskStatus::DmaBoundary},
        {0x02, 0x3E20, 0x0000, sim::DiskStatus::Ok},  // ends at 0x40000 exactly
        {0x03, 0x3E00, 0x0200, sim::DiskStatus::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.function) + " at " + std::to_string(c.es) + ":" + std::to_string(c.bx));
        FloppyDrive drive({path}, {});
        drive.insertNextDisk();
        Memory memory;
        const uint32_t at = Memory::linear(c.es, c.bx);
        const Bytes filler(15 * size_t(Geometry::SectorSize), 0xEE);
        memory.writeBytes(at, filler.data(), uint32_t(filler.size()));
        InterruptRegisters r{};
        r.ax = uint16_t(c.function << 8 | 15);
        r.cx = 0x0301;  // track 3, sector 1
        r.dx = 0x0000;
        r.es = c.es;
        r.bx = c.bx;
        drive.service(&r, memory);
        EXPECT_EQ(r.ax >> 8, c.status);
        EXPECT_EQ(r.ax & 0xFF, c.status == sim::DiskStatus::Ok ? 15 : 0);
        Bytes area(filler.size());
        memory.readBytes(at, area.data(), uint32_t(area.size()));
        const Bytes side(image.begin() + 6 * 15 * Geometry::SectorSize, image.begin() + 7 * 15 * Geometry::SectorSize);
        const Bytes onDisk = testsupport::readFile(path);
        const Bytes sideOnDisk(onDisk.begin() + 6 * 15 * Geometry::SectorSize,
                               onDisk.begin() + 7 * 15 * Geometry::SectorSize);
        const bool moved = c.status == sim::DiskStatus::Ok;
        if (c.function == 0x02) {
            EXPECT_TRUE(area == (moved ? side : filler));
        } else {
            EXPECT_TRUE(sideOnDisk == (moved ? filler : side));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FloppyRead, ::testing::ValuesIn(readCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
