// The instructions the interpreter runs, decoded from memory's bytes into
// operations that carry what running them needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu/cpu.h"

namespace sim {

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

inline constexpr uint8_t wordOffsets[8] = {
    offsetof(Registers, ax), offsetof(Registers, cx), offsetof(Registers, dx), offsetof(Registers, bx),
    offsetof(Registers, sp), offsetof(Registers, bp), offsetof(Registers, si), offsetof(Registers, di),
};
inline uint8_t reg8Offset(unsigned index) { return uint8_t(wordOffsets[index & 3] + (index >= 4 ? 1 : 0)); }
inline uint8_t reg16Offset(unsigned index) { return wordOffsets[index & 7]; }
inline constexpr uint8_t AlOffset = offsetof(Registers, ax);

// The longest trace: one segment's worth of code bytes.
inline constexpr uint32_t MaxTraceBytes = 0x10000;

// Decodes the instruction at cs:ip into `op` (all but its cost); false, with
// `fault` naming the opcode and its address, for one the interpreter does not
// implement.
bool decodeInstruction(const uint8_t* memory, uint16_t cs, uint16_t ip, Op* op, std::string* fault);

// Whether ops[i] is a register move into AL that runs fused with the
// OUT DX,AL after it.
bool fusesWithNext(const std::vector<Op>& ops, size_t i);

}  // namespace sim
