#include "cpu/cpu.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "register bytes are addressed as on a little-endian host");

namespace sim {

// ---------------------------------------------------------------------------
// Decoded instructions

namespace {

// One decoded instruction, or two: a register move into AL followed by
// OUT DX,AL (every step of the player's routines) runs as one OUT DX,AL that
// loads AL first, with the cost and the count of both.
struct Op {
    Instruction instruction = Instruction::Nop;
    uint8_t dst = 0, src = 0;  // byte offsets into Registers; for OUT DX,AL, src is what AL is loaded from
    uint8_t length = 0;        // bytes, of both instructions when fused
    uint16_t imm = 0;          // immediate, port, stack release, or jump target
    uint16_t ip = 0;           // offset of the (first) instruction
    uint32_t through = 0;      // instructions of the trace run once this operation has run
    uint16_t next() const { return uint16_t(ip + length); }
};

const uint8_t wordOffsets[8] = {
    offsetof(Registers, ax), offsetof(Registers, cx), offsetof(Registers, dx), offsetof(Registers, bx),
    offsetof(Registers, sp), offsetof(Registers, bp), offsetof(Registers, si), offsetof(Registers, di),
};
uint8_t reg8Offset(unsigned index) { return uint8_t(wordOffsets[index & 3] + (index >= 4 ? 1 : 0)); }
uint8_t reg16Offset(unsigned index) { return wordOffsets[index & 7]; }
const uint8_t AlOffset = offsetof(Registers, ax);

// The far address that the caller's side of a far call returns to: never
// executed, it only marks the caller's frame.
const uint16_t ReturnSegment = 0xFFFF, ReturnOffset = 0x0000;

// The longest trace: one segment's worth of code bytes.
const uint32_t MaxTraceBytes = 0x10000;

// Decodes the instruction at cs:ip into `op` (all but its cost); false, with
// `fault` naming the opcode and its address, for one the interpreter does not
// implement.
bool decodeInstruction(const uint8_t* memory, uint16_t cs, uint16_t ip, Op* op, std::string* fault) {
    auto byteAt = [&](unsigned k) { return memory[Memory::linear(cs, uint16_t(ip + k))]; };
    auto wordAt = [&](unsigned k) { return uint16_t(byteAt(k) | byteAt(k + 1) << 8); };
    char message[96];
    const uint8_t opcode = byteAt(0);
    op->ip = ip;
    op->length = 1;
    switch (opcode) {
    case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:
        op->instruction = Instruction::MovReg8Imm;
        op->dst = reg8Offset(opcode & 7);
        op->imm = byteAt(1);
        op->length = 2;
        return true;
    case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
        op->instruction = Instruction::MovReg16Imm;
        op->dst = reg16Offset(opcode & 7);
        op->imm = wordAt(1);
        op->length = 3;
        return true;
    case 0x88: case 0x89: case 0x8A: case 0x8B: {
        // MOV r/m,reg (88, 89) and MOV reg,r/m (8A, 8B); odd opcodes move words.
        const uint8_t modrm = byteAt(1);
        if ((modrm & 0xC0) != 0xC0) {
            std::snprintf(message, sizeof message, "unimplemented opcode %02Xh at %04X:%04X (ModR/M %02Xh)", opcode,
                          cs, ip, modrm);
            *fault = message;
            return false;
        }
        const bool wide = opcode & 1, toReg = opcode & 2;
        const unsigned reg = (modrm >> 3) & 7, rm = modrm & 7;
        const unsigned to = toReg ? reg : rm, from = toReg ? rm : reg;
        op->instruction = wide ? Instruction::MovReg16Reg16 : Instruction::MovReg8Reg8;
        op->dst = wide ? reg16Offset(to) : reg8Offset(to);
        op->src = wide ? reg16Offset(from) : reg8Offset(from);
        op->length = 2;
        return true;
    }
    case 0x90:
        op->instruction = Instruction::Nop;
        return true;
    case 0xE6:
        op->instruction = Instruction::OutImm;
        op->imm = byteAt(1);
        op->length = 2;
        return true;
    case 0xEE:
        op->instruction = Instruction::OutDx;
        op->src = AlOffset;  // AL as it is, until a MOV AL,r8 is fused in
        return true;
    case 0xE4:
        op->instruction = Instruction::InImm;
        op->imm = byteAt(1);
        op->length = 2;
        return true;
    case 0xEC:
        op->instruction = Instruction::InDx;
        return true;
    case 0xFA:
        op->instruction = Instruction::Cli;
        return true;
    case 0xFB:
        op->instruction = Instruction::Sti;
        return true;
    case 0xCB:
        op->instruction = Instruction::Retf;
        return true;
    case 0xCA:
        op->instruction = Instruction::RetfImm;
        op->imm = wordAt(1);
        op->length = 3;
        return true;
    case 0xEB:
        op->instruction = Instruction::JmpShort;
        op->imm = uint16_t(ip + 2 + int8_t(byteAt(1)));
        op->length = 2;
        return true;
    default:
        std::snprintf(message, sizeof message, "unimplemented opcode %02Xh at %04X:%04X", opcode, cs, ip);
        *fault = message;
        return false;
    }
}

}  // namespace

// A register move into AL followed by OUT DX,AL runs as one operation.
static bool fusesWithNext(const std::vector<Op>& ops, size_t i) {
    return ops[i].instruction == Instruction::MovReg8Reg8 && ops[i].dst == AlOffset && i + 1 < ops.size() &&
           ops[i + 1].instruction == Instruction::OutDx;
}

// What an operation costs where it runs.
struct Cpu::OpCost {
    uint32_t cycles = 0;
    uint32_t ioAt = 0;  // cycles from the operation's start to its I/O access
};

struct Cpu::Trace {
    uint16_t cs = 0, ip = 0;
    std::vector<Op> ops;
    // The costs of the ops; on a model with DRAM refresh one list per refresh
    // phase at the entry, each priced when first run.
    std::vector<PricedInstruction> run;  // the instructions, before fusing
    std::vector<std::vector<OpCost>> costs;
    std::vector<std::pair<uint32_t, uint64_t>> pages;  // page, its write count when decoded
    // Where a run that ends in no transfer of control stops: at a byte the
    // interpreter cannot run (then `fault` says which), or at the length
    // limit, where the next trace goes on.
    uint16_t end = 0;
    std::string fault;
    uint32_t instructions = 0;  // all of its instructions
};

// A far call kept whole, and the state it was entered from. What every
// replay reads comes first, the code pages inline where there are few: a
// replay touches as few cache lines as it can (the records of thousands of
// entry states are far more than a cache holds).
struct Cpu::CallRecord {
    Registers entry;
    uint64_t phase = 0;
    uint64_t cycles = 0, instructions = 0;
    static constexpr size_t InlinePages = 2;
    size_t pageCount = 0;
    std::pair<uint32_t, uint64_t> inlinePages[InlinePages];  // the code pages run, and their write counts
    Registers exit;
    ReplayedCall call;
    std::vector<std::pair<uint32_t, uint64_t>> morePages;  // the pages past InlinePages

    const std::pair<uint32_t, uint64_t>& page(size_t i) const {
        return i < InlinePages ? inlinePages[i] : morePages[i - InlinePages];
    }
};

// What an interpreted call has done so far that a replay must know.
struct Cpu::Recording {
    bool keepable = true;
    unsigned returns = 0;
    std::vector<std::pair<uint32_t, uint64_t>> pages;
    std::vector<ReplayedWrite> writes;
    uint64_t entryCycle = 0;
    // I/O delay cycles short of the full delays so far, which a slice end
    // took (DOSBox models).
    uint64_t shortfall = 0;

    void notePages(const Trace& trace) {
        for (const auto& page : trace.pages) {
            bool known = false;
            for (const auto& p : pages) known = known || p.first == page.first;
            if (!known) pages.push_back(page);
        }
    }
    // A write taking effect at `at`, its delay `short` of the full one.
    void noteWrite(uint16_t port, uint8_t value, uint64_t at, uint32_t shortOfFull) {
        shortfall += shortOfFull;
        const uint64_t cycle = at - entryCycle + shortfall;
        if (cycle > UINT32_MAX) keepable = false;
        else writes.push_back({uint32_t(cycle), port, value});
    }
};

Cpu::Cpu(Memory& memory, CpuBus& bus, const CpuModel& model)
    : memory_(memory), bus_(bus), model_(model), recent_(size_t(1) << RecentBits) {
    if (model.isDosbox()) {
        slices_.reset(new DosboxSlices(model.dosbox));
        writeDelay_ = model.dosbox.fullIoDelay(true);
    }
}

Cpu::~Cpu() = default;

void Cpu::setCallReplay(bool enabled) {
    replayCalls_ = enabled;
    if (!enabled) {
        calls_.clear();
        keptWrites_ = 0;
    }
}

void Cpu::setInterruptsEnabled(bool enabled) {
    if (enabled == interruptsEnabled()) return;
    if (enabled) registers.flags |= InterruptFlag;
    else registers.flags &= ~InterruptFlag;
    bus_.interruptFlagChanged(enabled, cycles_);
}

bool Cpu::current(const Trace& trace) const {
    for (const auto& page : trace.pages)
        if (memory_.pageWrites(page.first) != page.second) return false;
    return true;
}

Cpu::Trace& Cpu::traceAt(uint16_t segment, uint16_t offset) {
    uint32_t key = (uint32_t(segment) << 16) | offset;
    Recent& slot = recent_[(key * 2654435761u) >> (32 - RecentBits)];
    Trace* trace = slot.key == key ? slot.trace : nullptr;
    if (trace == nullptr) {
        std::unique_ptr<Trace>& stored = traces_[key];
        if (!stored) {
            stored.reset(new Trace);
            stored->cs = segment;
            stored->ip = offset;
            decode(*stored);
        }
        trace = stored.get();
        slot.key = key;
        slot.trace = trace;
    }
    if (!current(*trace)) decode(*trace);
    return *trace;
}

void Cpu::decode(Trace& trace) {
    trace.ops.clear();
    trace.pages.clear();
    trace.fault.clear();
    const uint8_t* bytes = static_cast<const Memory&>(memory_).data();
    auto notePage = [&](uint16_t offset) {
        uint32_t page = Memory::linear(trace.cs, offset) >> Memory::PageBits;
        for (const auto& p : trace.pages)
            if (p.first == page) return;
        trace.pages.push_back({page, memory_.pageWrites(page)});
    };

    std::vector<Op> ops;
    std::vector<PricedInstruction> run;
    uint16_t ip = trace.ip;
    for (uint32_t decoded = 0; decoded < MaxTraceBytes;) {
        Op op{};
        if (!decodeInstruction(bytes, trace.cs, ip, &op, &trace.fault)) {
            notePage(ip);
            break;
        }
        for (uint8_t k = 0; k < op.length; ++k) notePage(uint16_t(ip + k));
        ops.push_back(op);
        run.push_back({op.instruction, op.length});
        ip = op.next();
        decoded += op.length;
        if (transfersControl(op.instruction)) break;
    }
    trace.end = ip;
    trace.run = run;

    // Fuse each MOV AL,r8 into the OUT DX,AL that follows it.
    trace.ops.reserve(ops.size());
    uint32_t instructions = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        Op op = ops[i];
        if (fusesWithNext(ops, i)) {
            const Op& out = ops[++i];
            op.instruction = Instruction::OutDx;
            op.length = uint8_t(op.length + out.length);
            instructions += 1;
        }
        instructions += 1;
        op.through = instructions;
        trace.ops.push_back(op);
    }
    trace.instructions = instructions;
    // One list per refresh phase and one for none.
    trace.costs.assign(model_.refreshPeriod + 1, std::vector<OpCost>());
}

// The costs of a trace's ops entered at this refresh phase: every decoded run
// starts just after a transfer of control.
const std::vector<Cpu::OpCost>& Cpu::costsOf(Trace& trace, uint32_t phase) {
    std::vector<OpCost>& costs = trace.costs[phase == NoRefresh ? model_.refreshPeriod : phase];
    if (!costs.empty() || trace.ops.empty()) return costs;
    RunConditions at;
    at.refreshPhase = phase;
    const std::vector<InstructionCost> priced = priceRun(model_, trace.run, at);
    costs.reserve(trace.ops.size());
    for (size_t i = 0, k = 0; i < trace.ops.size(); ++i, ++k) {
        OpCost cost{priced[k].cycles, priced[k].ioAt};
        if (trace.ops[i].length != trace.run[k].bytes) {
            // A MOV AL,r8 fused with its OUT DX,AL: both costs, the write at the OUT's.
            ++k;
            cost.ioAt = cost.cycles + priced[k].ioAt;
            cost.cycles += priced[k].cycles;
        }
        costs.push_back(cost);
    }
    return costs;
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

// A slice end falls in the call: each write's delay as its access finds it,
// the later writes moved by the delays short of full before them.
void Cpu::replayAcrossSliceEnd(const CallRecord& call) {
    const uint64_t entry = cycles_;
    uint64_t shortfall = 0;
    for (const ReplayedWrite& w : call.call.writes) {
        const uint64_t access = entry + w.cycle - writeDelay_ - shortfall;
        const uint32_t delay = slices_->ioDelay(access, true);
        shortfall += writeDelay_ - delay;
        bus_.portWrite(w.port, w.value, access + delay);
    }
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
