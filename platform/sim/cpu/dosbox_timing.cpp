#include "cpu/dosbox_timing.h"

namespace sim {

namespace {

// VOXBEEP.COM's playback loop as g++ -m16 builds it (platform/dos): PUSH
// position, PUSH InputBuffer, CALL readFarByte (11 instructions there: PUSH
// EBP ... MOV AL,FS:[EDX] ... RETL), MOVZX, PUSH the table entry, CALL farCall
// (PUSH EBP, MOV EBP,ESP, CALL FAR, and after the routine POP EBP, RETL), INC,
// ADD ESP, CMP, JB: 26 instructions.
const uint32_t CallerLoopInstructions = 26;
// VOXBEEP.COM's calibration loop: PUSH the routine's address, CALL farCall
// (PUSH EBP, MOV EBP,ESP, CALL FAR, then POP EBP, RETL), POP, DEC, JNZ.
const uint32_t CalibrationLoopInstructions = 10;
// DOSBox's INT 8: its BIOS stub (the callback, INT 1Ch to an IRET, the EOI
// OUT, IRET) in a few instructions; it runs only while the calibration waits.
const uint32_t TimerInterruptInstructions = 8;
// VOXBEEP.COM's code between two measurements, timed in DOSBox with the
// timer's counter (the same at 3000 and 6000 cycles, as it is instructions):
// a step's writeFarBytes call with the loop around it 33 cycles, the printed
// line with the tick readings around it 1,230 to 1,340, the announcement 1,530.
const uint32_t FarWriteInstructions = 30;
const uint32_t PrintInstructions = 960, PrintCharacterInstructions = 15;
// A VGA text frame: 449 scanlines, 400 of them drawn (720x400 at 70 Hz).
const uint32_t VgaTextFrameLines = 449;

}  // namespace

DosboxTiming dosbox074Timing(uint32_t cycles, uint32_t eventCycles, uint32_t playSteps, uint32_t startCycles) {
    DosboxTiming timing;
    timing.cycles = cycles;
    timing.nearSliceEnd = DosboxTiming::NearSliceEnd::Skip;
    timing.eventCycles = eventCycles;
    timing.startCycles = startCycles;
    timing.playSteps = playSteps;
    timing.callerLoop = CallerLoopInstructions;
    timing.calibrationLoop = CalibrationLoopInstructions;
    timing.timerInterrupt = TimerInterruptInstructions;
    timing.farWrite = FarWriteInstructions;
    timing.print = PrintInstructions;
    timing.printCharacter = PrintCharacterInstructions;
    return timing;
}

DosboxTiming stagingTiming(uint32_t cycles, double sliceSpacing, uint32_t endingLines, uint32_t callerLoop,
                           uint32_t playSteps, uint32_t startCycles) {
    DosboxTiming timing = dosbox074Timing(cycles, 0, playSteps, startCycles);
    timing.nearSliceEnd = DosboxTiming::NearSliceEnd::Clamp;
    timing.sliceSpacing = sliceSpacing;
    timing.frameLines = VgaTextFrameLines;
    timing.endingLines = endingLines;
    timing.callerLoop = callerLoop;
    return timing;
}

void DosboxSlices::findEnd(uint64_t cycle) {
    const uint64_t slice = timing_.cycles;
    end_ = (cycle / slice + 1) * slice;
    if (timing_.sliceSpacing != 0) {
        while (nextEvent_ <= cycle) {
            ++spacedEnds_;
            if (timing_.endingLines != 0)
                while (spacedEnds_ % timing_.frameLines >= timing_.endingLines) ++spacedEnds_;
            nextEvent_ = uint64_t(double(spacedEnds_) * timing_.sliceSpacing);
        }
        if (nextEvent_ < end_) end_ = nextEvent_;
        return;
    }
    if (timing_.eventCycles == 0) return;
    while (nextEvent_ <= cycle) {
        // xorshift64: the same ends on every run.
        random_ ^= random_ << 13, random_ ^= random_ >> 7, random_ ^= random_ << 17;
        nextEvent_ += timing_.eventCycles / 2 + random_ % timing_.eventCycles + 1;
    }
    if (nextEvent_ < end_) end_ = nextEvent_;
}

}  // namespace sim
