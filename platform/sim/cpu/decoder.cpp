#include "cpu/decoder.h"

#include <cstdio>

namespace sim {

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

bool fusesWithNext(const std::vector<Op>& ops, size_t i) {
    return ops[i].instruction == Instruction::MovReg8Reg8 && ops[i].dst == AlOffset && i + 1 < ops.size() &&
           ops[i + 1].instruction == Instruction::OutDx;
}

}  // namespace sim
