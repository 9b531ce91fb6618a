// The BIOS tick count: its rate, and what a stretch with interrupts disabled
// does to it.
#include <gtest/gtest.h>

#include "devices/bios_clock.h"

namespace {

const uint64_t Hz = 4772727;  // the IBM PC's 8088

uint64_t cyclesForSeconds(double seconds) { return uint64_t(seconds * Hz); }

TEST(BiosClock, AdvancesAbout18Point2TimesASecondWhileInterruptsAreEnabled) {
    sim::BiosClock clock(Hz, 1000);
    EXPECT_EQ(clock.readCount(0), 1000u);
    // 65536 / 1193182 s a tick: 18 ticks take 0.98866 s, 19 take 1.04359 s.
    EXPECT_EQ(clock.readCount(cyclesForSeconds(0.988)), 1017u);
    EXPECT_EQ(clock.readCount(cyclesForSeconds(0.989)), 1018u);
    EXPECT_EQ(clock.readCount(cyclesForSeconds(60.0)), 1000u + 1092u);  // 60 s hold 1092.4 ticks
}

TEST(BiosClock, TicksInsideADisabledStretchAreLostButOneThatThePicHolds) {
    sim::BiosClock clock(Hz, 0);
    clock.interruptFlagChanged(false, cyclesForSeconds(0.5));                // 9 ticks so far
    EXPECT_EQ(clock.readCount(cyclesForSeconds(5.0)), 9u);                   // nothing while disabled
    EXPECT_EQ(clock.interruptFlagChanged(true, cyclesForSeconds(5.0)), 1u);  // the held request
    EXPECT_EQ(clock.count(), 10u);
    EXPECT_EQ(clock.ticksLost(), 91u - 9u - 1u);
    EXPECT_EQ(clock.readCount(cyclesForSeconds(10.0)), 10u + (182u - 91u));
}

TEST(BiosClock, ADisabledStretchWithoutATimerRequestChangesNothing) {
    sim::BiosClock clock(Hz, 0);
    clock.interruptFlagChanged(false, 100);
    EXPECT_EQ(clock.interruptFlagChanged(true, 200), 0u);
    EXPECT_EQ(clock.readCount(cyclesForSeconds(1.0)), 18u);
    EXPECT_EQ(clock.ticksLost(), 0u);
}

TEST(BiosClock, CountRestartsAtMidnight) {
    sim::BiosClock clock(Hz, sim::BiosClock::TicksPerDay - 2);
    EXPECT_EQ(clock.readCount(cyclesForSeconds(0.2)), 1u);
}

TEST(BiosClock, NextRequestCycleIsExact) {
    // 65536 counts of 1193182 Hz are 262143.945 cycles of 4772727 Hz: the
    // first request falls in cycle 262144, the second in 524288 (524287.89).
    sim::BiosClock clock(Hz, 0);
    EXPECT_EQ(clock.nextRequestCycle(), 262144u);
    EXPECT_EQ(clock.advance(262143), 0u);
    EXPECT_EQ(clock.advance(262144), 1u);
    EXPECT_EQ(clock.nextRequestCycle(), 524288u);
    EXPECT_EQ(clock.advance(524287), 0u);
    EXPECT_EQ(clock.advance(524288), 1u);
}

}  // namespace
