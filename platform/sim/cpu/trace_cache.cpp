#include <memory>

#include "cpu/trace.h"

namespace sim {

// The trace at this key from the map behind the recent slots, decoded when new.
Cpu::Trace& Cpu::storedTrace(uint32_t key) {
    std::unique_ptr<Trace>& stored = traces_[key];
    if (!stored) {
        stored.reset(new Trace);
        stored->cs = uint16_t(key >> 16);
        stored->ip = uint16_t(key);
        decode(*stored);
    }
    return *stored;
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

// Prices a trace's ops entered at this refresh phase: every decoded run
// starts just after a transfer of control.
void Cpu::price(Trace& trace, uint32_t phase) {
    std::vector<OpCost>& costs = trace.costs[phase == NoRefresh ? model_.refreshPeriod : phase];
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
}

}  // namespace sim
