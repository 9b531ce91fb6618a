#include <algorithm>
#include <cstring>

#include "cpu/call_replay.h"

namespace sim {

void Cpu::setCallReplay(bool enabled) {
    replayCalls_ = enabled;
    if (!enabled) {
        calls_.clear();
        keptWrites_ = 0;
    }
}

void Cpu::farCall(uint16_t segment, uint16_t offset) {
    Registers& r = registers;
    auto push = [&](uint16_t value) {
        r.sp = uint16_t(r.sp - 2);
        memory_.write(Memory::linear(r.ss, r.sp), uint8_t(value));
        memory_.write(Memory::linear(r.ss, uint16_t(r.sp + 1)), uint8_t(value >> 8));
    };
    push(ReturnSegment);
    push(ReturnOffset);
    const uint16_t frameSp = r.sp;
    r.cs = segment;
    r.ip = offset;
    if (!replayCalls_ || recording_ != nullptr) {
        interpretCall(segment, offset, frameSp);
        return;
    }
    // Everything of the clock that a call's timing follows.
    const uint64_t phase = refreshPhaseAt(cycles_);
    if (CallRecord* call = findCall(phase)) {
        if (replay(*call)) return;
    }
    Recording recording;
    recording.entryCycle = cycles_;
    const uint64_t cyclesAtEntry = cycles_, instructionsAtEntry = instructions_, writesAtEntry = memory_.writes();
    const Registers entry = r;
    recording_ = &recording;
    try {
        interpretCall(segment, offset, frameSp);
    } catch (...) {
        recording_ = nullptr;
        throw;
    }
    recording_ = nullptr;
    if (recording.keepable && recording.returns == 1 && memory_.writes() == writesAtEntry &&
        keptWrites_ + recording.writes.size() <= ReplayWriteLimit)
        keepCall(recording, entry, phase, cyclesAtEntry, instructionsAtEntry);
}

namespace {

bool sameRegisters(const Registers& a, const Registers& b) {
    static_assert(sizeof(Registers) == 12 * sizeof(uint16_t), "no padding between the registers");
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Slots for kept calls: room for every routine of the player from both
// speaker levels at every refresh phase, a few times over.
const unsigned CallSlotBits = 17;

}  // namespace

size_t Cpu::callSlot(const Registers& state, uint64_t phase) {
    uint64_t words[3];
    std::memcpy(words, &state, sizeof words);
    uint64_t h = phase * 0x9E3779B97F4A7C15ull;
    for (uint64_t w : words) h = (h ^ w) * 0xC2B2AE3D27D4EB4Full;
    return size_t(h >> (64 - CallSlotBits));
}

Cpu::CallRecord* Cpu::findCall(uint64_t phase) {
    if (calls_.empty()) return nullptr;
    CallRecord* call = calls_[callSlot(registers, phase)].get();
    return call != nullptr && call->phase == phase && sameRegisters(call->entry, registers) ? call : nullptr;
}

bool Cpu::replay(const CallRecord& call) {
    if (call.instructions > budget_) return false;
    for (size_t i = 0; i < call.pageCount; ++i)
        if (memory_.pageWrites(call.page(i).first) != call.page(i).second) return false;
    const uint64_t entry = cycles_;
    const std::vector<ReplayedWrite>& writes = call.call.writes;
    // The record holds when the last write's access, and so every one
    // before it, has the room for its full delay before the slice ends.
    if (slices_ && !writes.empty() &&
        entry + writes.back().cycle - writeDelay_ + slices_->timing().fullDelayRoom(true) > slices_->endAfter(entry)) {
        replayAcrossSliceEnd(call);
    } else {
        if (!writes.empty()) bus_.portWrites(call.call, entry);
        cycles_ = entry + call.cycles;
    }
    registers = call.exit;
    instructions_ += call.instructions;
    return true;
}

// A slice end falls in the call: each write's delay as its access finds it
// where it is near an end, the full one elsewhere. The writes come in runs
// that a delay short of full has moved alike, each handed to the bus whole.
void Cpu::replayAcrossSliceEnd(const CallRecord& call) {
    const std::vector<ReplayedWrite>& writes = call.call.writes;
    const uint64_t entry = cycles_;
    const uint64_t room = slices_->timing().fullDelayRoom(true);
    uint64_t end = slices_->endAfter(entry);
    uint64_t shortfall = 0;  // of the run so far
    size_t run = 0;
    for (auto w = writes.begin(); w != writes.end(); ++w) {
        // Past the writes whose access leaves room for the full delay before
        // the end: those with entry + cycle - delay - shortfall + room <= end.
        const int64_t last = int64_t(end - entry) + writeDelay_ + int64_t(shortfall) - int64_t(room);
        if (last >= 0)
            w = std::upper_bound(w, writes.end(), uint64_t(last),
                                 [](uint64_t cycle, const ReplayedWrite& x) { return cycle < x.cycle; });
        if (w == writes.end()) break;
        const uint64_t access = entry + w->cycle - writeDelay_ - shortfall;
        const uint32_t delay = slices_->ioDelay(access, true);
        end = slices_->endAfter(access);
        if (delay == writeDelay_) continue;
        // This write and the ones after it fall earlier than their record.
        const size_t i = size_t(w - writes.begin());
        bus_.portWriteRun(call.call, entry - shortfall, run, i);
        shortfall += writeDelay_ - delay;
        run = i;
    }
    bus_.portWriteRun(call.call, entry - shortfall, run, writes.size());
    cycles_ = entry + call.cycles - shortfall;
}

// A record takes its slot from whatever held it (another state's, or its own
// state's from before its code was written).
void Cpu::keepCall(Recording& recording, const Registers& entry, uint64_t phase, uint64_t cyclesAtEntry,
                   uint64_t instructionsAtEntry) {
    if (calls_.empty()) calls_.resize(size_t(1) << CallSlotBits);
    std::unique_ptr<CallRecord> call(new CallRecord);
    call->entry = entry;
    call->phase = phase;
    call->pageCount = recording.pages.size();
    for (size_t i = 0; i < recording.pages.size(); ++i) {
        if (i < CallRecord::InlinePages) call->inlinePages[i] = recording.pages[i];
        else call->morePages.push_back(recording.pages[i]);
    }
    call->call.writes = std::move(recording.writes);
    call->call.writes.shrink_to_fit();
    call->exit = registers;
    call->cycles = cycles_ - cyclesAtEntry + recording.shortfall;
    call->instructions = instructions_ - instructionsAtEntry;
    std::unique_ptr<CallRecord>& slot = calls_[callSlot(entry, phase)];
    if (slot) keptWrites_ -= slot->call.writes.size();
    keptWrites_ += call->call.writes.size();
    slot = std::move(call);
}

}  // namespace sim
