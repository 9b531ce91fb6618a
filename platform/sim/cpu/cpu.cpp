#include "cpu/cpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/call_replay.h"
#include "cpu/decoder.h"
#include "cpu/trace.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "register bytes are addressed as on a little-endian host");

namespace sim {

Cpu::Cpu(Memory& memory, CpuBus& bus, const CpuModel& model)
    : memory_(memory), bus_(bus), model_(model), recent_(size_t(1) << RecentBits) {
    if (model.isDosbox()) {
        slices_.reset(new DosboxSlices(model.dosbox));
        writeDelay_ = model.dosbox.fullIoDelay(true);
    }
}

Cpu::~Cpu() = default;

void Cpu::setInterruptsEnabled(bool enabled) {
    if (enabled == interruptsEnabled()) return;
    if (enabled) registers.flags |= InterruptFlag;
    else registers.flags &= ~InterruptFlag;
    bus_.interruptFlagChanged(enabled, cycles_);
}

namespace {

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

// Runs one trace; true when its RETF returned through the frame at frameSp.
// The cycle and instruction counts are kept in locals and stored before every
// bus access (whatever answers may read them, or add the cycles of an
// interrupt) and on the way out.
bool Cpu::run(Trace& trace, uint16_t frameSp) {
    Registers& r = registers;
    uint8_t* regs = reinterpret_cast<uint8_t*>(&r);
    const uint64_t writesAtEntry = memory_.writes();
    const uint64_t instructionsAtEntry = instructions_;
    uint64_t cycles = cycles_;
    // The counts as they stand once `done` has run.
    auto store = [&](const Op* done) {
        cycles_ = cycles;
        instructions_ = instructionsAtEntry + done->through;
    };
    const Op* const begin = trace.ops.data();
    const Op* const end = begin + trace.ops.size();
    const OpCost* const costs = costsOf(trace, refreshPhaseAt(cycles)).data();
    for (const Op* op = begin; op != end; ++op) {
        const uint64_t start = cycles;
        const OpCost& cost = costs[op - begin];
        cycles += cost.cycles;
        switch (op->instruction) {
        case Instruction::MovReg8Imm:
            regs[op->dst] = uint8_t(op->imm);
            continue;
        case Instruction::MovReg16Imm:
            store16(regs + op->dst, op->imm);
            continue;
        case Instruction::MovReg8Reg8:
            regs[op->dst] = regs[op->src];
            continue;
        case Instruction::MovReg16Reg16:
            store16(regs + op->dst, load16(regs + op->src));
            continue;
        case Instruction::Nop:
            continue;
        case Instruction::OutDx:
        case Instruction::OutImm: {
            if (op->instruction == Instruction::OutDx) regs[AlOffset] = regs[op->src];
            const uint16_t port = op->instruction == Instruction::OutDx ? r.dx : op->imm;
            // The write takes effect once its I/O delay has passed.
            uint64_t at = start + cost.ioAt;
            const uint32_t delay = slices_ ? slices_->ioDelay(at, true) : 0;
            at += delay;
            cycles += delay;
            r.ip = op->next();
            store(op);
            if (recording_) recording_->noteWrite(port, regs[AlOffset], at, writeDelay_ - delay);
            bus_.portWrite(port, regs[AlOffset], at);
            break;
        }
        case Instruction::InDx:
        case Instruction::InImm: {
            uint64_t at = start + cost.ioAt;
            const uint32_t delay = slices_ ? slices_->ioDelay(at, false) : 0;
            at += delay;
            cycles += delay;
            r.ip = op->next();
            store(op);
            if (recording_) recording_->keepable = false;
            regs[AlOffset] = bus_.portRead(op->instruction == Instruction::InDx ? r.dx : op->imm, at);
            break;
        }
        case Instruction::Cli:
        case Instruction::Sti: {
            bool enable = op->instruction == Instruction::Sti;
            if (enable == interruptsEnabled()) continue;
            if (enable) r.flags |= InterruptFlag;
            else r.flags &= ~InterruptFlag;
            r.ip = op->next();
            store(op);
            if (recording_) recording_->keepable = false;
            bus_.interruptFlagChanged(enable, cycles);
            break;
        }
        case Instruction::Retf:
        case Instruction::RetfImm: {
            store(op);
            if (recording_) ++recording_->returns;
            uint16_t poppedAt = r.sp;
            auto stackWord = [&](uint16_t offset) {
                return uint16_t(memory_.read(Memory::linear(r.ss, offset)) |
                                (memory_.read(Memory::linear(r.ss, uint16_t(offset + 1))) << 8));
            };
            r.ip = stackWord(r.sp);
            r.cs = stackWord(uint16_t(r.sp + 2));
            r.sp = uint16_t(r.sp + 4 + op->imm);
            return poppedAt == frameSp && r.cs == ReturnSegment && r.ip == ReturnOffset;
        }
        case Instruction::JmpShort:
            store(op);
            r.ip = op->imm;
            return false;
        default:  // priced only: never decoded
            std::abort();
        }
        // After a bus access: whatever answered may have added cycles, or
        // written memory; if it changed this trace's code, go on from the
        // bytes now there.
        if (recording_ && cycles_ != cycles) recording_->keepable = false;
        cycles = cycles_;
        if (memory_.writes() != writesAtEntry && !current(trace)) return false;
    }
    // The run stopped short of a transfer of control.
    cycles_ = cycles;
    instructions_ = instructionsAtEntry + trace.instructions;
    r.ip = trace.end;
    if (!trace.fault.empty()) throw CpuFault(trace.fault);
    return false;
}

void Cpu::interpretCall(uint16_t segment, uint16_t offset, uint16_t frameSp) {
    Registers& r = registers;
    const uint64_t limit = instructions_ + budget_;
    for (;;) {
        if (instructions_ >= limit) {
            char message[128];
            std::snprintf(message, sizeof message,
                          "no far return after %llu instructions (called %04X:%04X, now at %04X:%04X)",
                          (unsigned long long)budget_, segment, offset, r.cs, r.ip);
            throw CpuFault(message);
        }
        Trace& trace = traceAt(r.cs, r.ip);
        if (recording_) recording_->notePages(trace);
        if (run(trace, frameSp)) return;
    }
}

}  // namespace sim
