// The DOSBox models' timing in one place: an emulator at `cycles=fixed C`
// runs C instructions an emulated millisecond, one cycle each, in time slices
// that end at every millisecond and at its devices' events; port I/O adds a
// delay that depends on where in its slice the access falls; and the
// program's own code that runs on the host here (the player's loops, its
// printing, its far writes) is priced as the emulator runs it.
//
// A second emulator whose timing differs only in detail is a variant of the
// same parameters (see NearSliceEnd), not a model of its own.
#pragma once

#include <cstdint>

namespace sim {

struct DosboxTiming {
    // What the emulator does with an I/O delay that would overrun its slice.
    enum class NearSliceEnd : uint8_t {
        // DOSBox 0.74 (iohandler.cpp): none at all where fewer than three
        // delays' worth of cycles are left.
        Skip,
        // DOSBox Staging: the delay cut to the cycles left; an OUT that is
        // the last instruction of its slice has none left, and no delay.
        Clamp,
    };

    // C: cycles an emulated millisecond, and so the slice's length.
    uint32_t cycles = 0;
    NearSliceEnd nearSliceEnd = NearSliceEnd::Skip;
    // The device events that end slices between the milliseconds (the video
    // card's several a frame, the timer's), taken as one more end every this
    // many cycles on average, spaced at random around it: the spacing that
    // gives the playback rate measured in the emulator (a fixed spacing
    // would beat with the sample period and give a rate that jumps with the
    // step count).
    uint32_t eventCycles = 0;
    // DOSBox Staging: its slices end at every scanline of its VGA, a steady
    // rate (31,469 a second in text mode): one more end every this many
    // cycles, a fraction of a cycle more than whole, the ends rounded down,
    // so that they meet every phase of the player's steps in turn. In place
    // of eventCycles; 0 for none.
    double sliceSpacing = 0;
    // Of every `frameLines` scanlines, the first `endingLines` end a slice
    // (0: all): Staging draws the 400 lines of a text frame one by one and
    // none in the 49 of its vertical blanking, and its other events (the
    // retrace, the latches, the timer) end a few more.
    uint32_t frameLines = 0, endingLines = 0;
    // The cycles the emulator has run since its timer started when it starts
    // the first program after boot: where in a BIOS tick the program starts
    // (measured with the timer's counter). The calibration's readings are
    // whole ticks, so that phase decides which of two counts a step apart it
    // finds.
    uint32_t startCycles = 0;
    // The count that files for this setting are made and played at, the one
    // that sounds best there (bench/dosbox_counts.sh); the emulator's own
    // calibration lands a few steps away from it.
    uint32_t playSteps = 0;

    // The prices, in instructions, of VOXBEEP.COM's own code, which the
    // emulator runs and which runs on the host here:
    // one pass of the playback loop around a far call (the routine's RETF
    // is charged when it runs);
    uint32_t callerLoop = 0;
    // one pass of the calibration's loop, the one loop that calls with
    // interrupts enabled;
    uint32_t calibrationLoop = 0;
    // the BIOS timer interrupt's stub (the write to the interrupt
    // controller's port comes on top, see timerInterruptCycles);
    uint32_t timerInterrupt = 0;
    // a writeFarBytes call: this plus one a byte;
    uint32_t farWrite = 0;
    // a printed line: this plus printCharacter a character.
    uint32_t print = 0, printCharacter = 0;

    // The delay of a read or a write with the whole slice ahead of it: C over
    // 1024 for a read (a microsecond's cycles), over 1365 for a write (three
    // quarters of one), integer division.
    uint32_t fullIoDelay(bool write) const { return cycles / (write ? 1365u : 1024u); }
    // The delay with `remaining` cycles left before the slice ends.
    uint32_t ioDelay(bool write, uint64_t remaining) const {
        const uint32_t delay = fullIoDelay(write);
        if (nearSliceEnd == NearSliceEnd::Clamp) return remaining < delay ? uint32_t(remaining) : delay;
        return remaining < 3 * uint64_t(delay) ? 0 : delay;
    }
    // Cycles left in the slice from which an access has its full delay in
    // either variant.
    uint64_t fullDelayRoom(bool write) const { return 3 * uint64_t(fullIoDelay(write)); }
    // The timer interrupt whole: its stub and the write that ends it.
    uint32_t timerInterruptCycles() const { return timerInterrupt + fullIoDelay(true); }
};

// DOSBox 0.74's normal core at `cycles=fixed C` with the spacing of its
// device events, its files' count and where it starts the program.
DosboxTiming dosbox074Timing(uint32_t cycles, uint32_t eventCycles, uint32_t playSteps, uint32_t startCycles);

// DOSBox Staging 0.82's normal core at `cpu_cycles=C`: 0.74's with the delay
// clamped near a slice's end, its slices ending at `endingLines` of every 449
// scanlines `sliceSpacing` cycles apart besides the milliseconds, and
// VOXBEEP.COM's loop around a call priced `callerLoop`.
DosboxTiming stagingTiming(uint32_t cycles, double sliceSpacing, uint32_t endingLines, uint32_t callerLoop,
                           uint32_t playSteps, uint32_t startCycles);

// Where one run's slices end, and the delays they give: the ends are the
// same on every run (the event spacing comes from a fixed sequence). The
// cycles asked about never go back.
class DosboxSlices {
public:
    explicit DosboxSlices(const DosboxTiming& timing) : timing_(timing) {}

    // The first slice end after `cycle`.
    uint64_t endAfter(uint64_t cycle) {
        if (cycle >= end_) findEnd(cycle);
        return end_;
    }
    // The delay of an access at `cycle` (the cycle after its instruction's
    // own). With Staging's rule a slice that ends right there leaves it no
    // cycles: that end counts, where 0.74's rule looks past it.
    uint32_t ioDelay(uint64_t cycle, bool write) {
        const bool endHere = timing_.nearSliceEnd == DosboxTiming::NearSliceEnd::Clamp && cycle > 0;
        return timing_.ioDelay(write, endAfter(endHere ? cycle - 1 : cycle) - cycle);
    }
    // From now on no slice ends: every access has its full delay, as in the
    // middle of a slice, so that every sample of a value takes the same time
    // (the waveforms voxmake measures; the ends' shorter delays are noise).
    void withoutEnds() { end_ = UINT64_MAX; }
    const DosboxTiming& timing() const { return timing_; }

private:
    void findEnd(uint64_t cycle);

    const DosboxTiming& timing_;
    uint64_t end_ = 0;                     // the first end after the last cycle asked about
    uint64_t nextEvent_ = 0;               // the first device event not yet passed
    uint64_t random_ = 0x9E3779B97F4A7C15;  // where the events' spacing comes from
    uint64_t spacedEnds_ = 0;              // with sliceSpacing: the ends passed so far
};

}  // namespace sim
