// The processor models against instruction tests captured from real chips:
// the public SingleStepTests suites for the 8086 (gzipped JSON) and the 80286
// (gzipped MOO), a subset of which lies beside the project in
// ../shared/hardware-tests/ (HARDWARE_TESTS_DIR names another place). Only the
// instructions this system runs are checked: those of the generated routines
// (which the interpreter runs, so their registers are checked too), of the
// priced caller's loop and of the priced timer interrupt. Where the folder is
// absent every test here skips, saying so.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cpu/cpu.h"
#include "memory/memory.h"

namespace {

using sim::Instruction;
using Json = nlohmann::json;

std::string suiteDirectory() {
    const char* named = std::getenv("HARDWARE_TESTS_DIR");
    return named != nullptr && *named != '\0' ? named : HARDWARE_TESTS_DEFAULT_DIR;
}

bool suitePresent() {
    struct stat info;
    return stat((suiteDirectory() + "/8086").c_str(), &info) == 0 && stat((suiteDirectory() + "/80286").c_str(), &info) == 0;
}

#define SKIP_WITHOUT_SUITE()                                                                                   \
    if (!suitePresent())                                                                                      \
    GTEST_SKIP() << "no captured instruction tests at " << suiteDirectory()                                  \
                 << " (the SingleStepTests subset beside the project; HARDWARE_TESTS_DIR names another place)"

std::string gunzip(const std::string& path) {
    std::string text;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    char buffer[1 << 16];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    gzclose(file);
    return text;
}

// ---------------------------------------------------------------------------
// The 8086 suite: one JSON list of tests a file. A test's `cycles` list has
// one entry a clock, from the clock at which the instruction's first byte is
// taken from the queue (queue operation "F") to the clock before the next
// instruction's is: its length is the instruction's count. The queue starts
// full (the `queue` bytes), the bus idle.

const std::map<std::string, Json>& suite8086() {
    static std::map<std::string, Json> files;
    return files;
}

const Json& tests8086(const std::string& name) {
    auto& files = const_cast<std::map<std::string, Json>&>(suite8086());
    auto found = files.find(name);
    if (found == files.end())
        found = files.emplace(name, Json::parse(gunzip(suiteDirectory() + "/8086/" + name + ".json.gz"))).first;
    return found->second;
}

bool isPrefix(uint8_t byte) { return byte == 0x26 || byte == 0x2E || byte == 0x36 || byte == 0x3E || byte == 0xF0; }

// Entries of a test's cycles: [ALE, address, segment, memory, I/O, BHE, data,
// bus status, T-state, queue operation, queue byte].
struct BusCycle {
    size_t t1;  // the clock of its T1
    std::string status;
    uint32_t address;
    uint16_t data;  // as the bus carried it at T3
};

std::vector<BusCycle> busCycles(const Json& test) {
    std::vector<BusCycle> cycles;
    const Json& clocks = test["cycles"];
    for (size_t k = 0; k < clocks.size(); ++k) {
        if (clocks[k][8] != "T1") continue;
        BusCycle c{k, clocks[k][7].get<std::string>(), clocks[k][1].get<uint32_t>(), 0};
        if (k + 2 < clocks.size()) c.data = clocks[k + 2][6].get<uint16_t>();
        cycles.push_back(c);
    }
    return cycles;
}

// ---------------------------------------------------------------------------
// Registers: the interpreter runs each test of the instructions it decodes.

struct SuiteBus : sim::CpuBus {
    std::vector<BusCycle> expected;  // the test's I/O cycles, in order
    size_t next = 0;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    uint8_t portRead(uint16_t port, uint64_t) override {
        // The byte the chip read, from the half of the bus the port's parity selects.
        for (; next < expected.size(); ++next)
            if (expected[next].status == "IOR") return uint8_t(expected[next++].data >> (port & 1 ? 8 : 0));
        return 0xFF;
    }
    void portWrite(uint16_t port, uint8_t value, uint64_t) override { writes.push_back({port, value}); }
    void interruptFlagChanged(bool, uint64_t) override {}
};

const char* const RegisterNames[] = {"ax", "bx", "cx", "dx", "cs", "ss", "ds", "es", "sp", "bp", "si", "di", "ip", "flags"};

uint16_t* registerNamed(sim::Registers& r, const std::string& name) {
    std::map<std::string, uint16_t*> by = {{"ax", &r.ax}, {"bx", &r.bx}, {"cx", &r.cx}, {"dx", &r.dx}, {"cs", &r.cs},
                                           {"ss", &r.ss}, {"sp", &r.sp}, {"bp", &r.bp}, {"si", &r.si}, {"di", &r.di},
                                           {"ip", &r.ip}, {"flags", &r.flags}};
    auto found = by.find(name);
    return found == by.end() ? nullptr : found->second;
}

// One megabyte of memory for every test, handed out zeroed: what a test
// wrote is cleared after it, page by page as the memory counts its writes
// (anyone's, the interpreter's too), which costs a few pages a test where a
// new megabyte each time cost most of the run (under AddressSanitizer
// on two cores, a minute and a half).
class ZeroedMemory {
public:
    ZeroedMemory() : memory_(shared()) {
        for (uint32_t page = 0; page < sim::Memory::PageCount; ++page) writes_[page] = memory_.pageWrites(page);
    }
    ~ZeroedMemory() {
        for (uint32_t page = 0; page < sim::Memory::PageCount; ++page)
            if (memory_.pageWrites(page) != writes_[page])
                memory_.fill(page << sim::Memory::PageBits, 0, 1u << sim::Memory::PageBits);
    }
    sim::Memory& memory() { return memory_; }

private:
    static sim::Memory& shared() {
        static sim::Memory memory;
        return memory;
    }
    sim::Memory& memory_;
    uint64_t writes_[sim::Memory::PageCount];
};

// Runs the test's instruction on the interpreter, which enters code only by
// a far call and leaves it by the far return through the caller's frame: a
// RETF is put where the instruction leads (after it, or at its jump's target),
// and for a far return under test a MOV SP,imm16 and a JMP short just before
// it point SP at the test's stack, the call's frame lying above what it pops.
// Returns false (and says why) where those bytes would overlap the test's.
bool runOnInterpreter(const Json& test, sim::Registers* after, SuiteBus* bus, std::string* why) {
    const Json& initial = test["initial"];
    const Json& final = test["final"];
    const std::vector<uint8_t> bytes = test["bytes"].get<std::vector<uint8_t>>();
    ZeroedMemory zeroed;
    sim::Memory& memory = zeroed.memory();
    // The cells the instruction reads or writes as data: all the test's but
    // those of its code and the queue's filler after it.
    std::map<uint32_t, bool> used;
    const uint16_t codeCs = initial["regs"]["cs"].get<uint16_t>(), codeIp = initial["regs"]["ip"].get<uint16_t>();
    std::map<uint32_t, bool> code;
    for (uint16_t k = 0; k < 8; ++k) code[sim::Memory::linear(codeCs, uint16_t(codeIp + k))] = true;
    for (const Json& cell : initial["ram"]) {
        memory.write(cell[0].get<uint32_t>(), cell[1].get<uint8_t>());
        if (!code.count(cell[0].get<uint32_t>())) used[cell[0].get<uint32_t>()] = true;
    }
    for (const Json& cell : final["ram"])
        if (!code.count(cell[0].get<uint32_t>())) used[cell[0].get<uint32_t>()] = true;
    sim::Registers r;
    for (const char* name : RegisterNames)
        if (uint16_t* reg = registerNamed(r, name)) *reg = initial["regs"][name].get<uint16_t>();
    const uint16_t cs = r.cs, ip = r.ip;
    auto place = [&](uint16_t offset, std::vector<uint8_t> code) {
        for (size_t k = 0; k < code.size(); ++k) {
            uint32_t at = sim::Memory::linear(cs, uint16_t(offset + k));
            if (used.count(at)) return false;
            memory.write(at, code[k]);
            used[at] = true;
        }
        return true;
    };
    const uint16_t finalCs = final["regs"].value("cs", cs), finalIp = final["regs"].value("ip", ip);
    const bool farReturn = bytes[0] == 0xCB || bytes[0] == 0xCA;
    const uint16_t released = farReturn ? uint16_t(4 + (bytes[0] == 0xCA ? bytes[1] | bytes[2] << 8 : 0)) : 0;
    // The call's frame: below SP, or for a far return just above what it pops.
    const uint16_t callSp = uint16_t(r.sp + released + (farReturn ? 4 : 0));
    for (uint16_t k = 1; k <= 4; ++k)
        if (used.count(sim::Memory::linear(r.ss, uint16_t(callSp - k)))) return *why = "frame overlaps", false;
    uint16_t entry = ip;
    if (farReturn) {
        entry = uint16_t(ip - 5);
        if (!place(entry, {0xBC, uint8_t(r.sp), uint8_t(r.sp >> 8), 0xEB, 0x00})) return *why = "stub overlaps", false;
    }
    // The RETF where the instruction leads, in the segment it leads to.
    const uint32_t landing = sim::Memory::linear(finalCs, finalIp);
    if (used.count(landing)) return *why = "landing overlaps", false;
    memory.write(landing, 0xCB);

    bus->expected.clear();
    for (const BusCycle& c : busCycles(test))
        if (c.status == "IOR" || c.status == "IOW") bus->expected.push_back(c);
    sim::Cpu cpu(memory, *bus, *sim::findCpuModel("8088"));
    cpu.registers = r;
    cpu.registers.sp = callSp;
    try {
        cpu.farCall(cs, entry);
    } catch (const sim::CpuFault& fault) {
        *why = fault.what();
        return false;
    }
    // Our RETF left CS:IP at FFFF:0000 and SP past the frame: what the
    // instruction under test left is what there was before it.
    *after = cpu.registers;
    after->cs = finalCs;
    after->ip = finalIp;
    after->sp = uint16_t(cpu.registers.sp - (farReturn ? 4 : 0));
    return true;
}

// Inside the far call SP is 4 less than the test's (the frame is pushed), so
// the moves that read or set SP are left out.
bool movesSp(const std::vector<uint8_t>& b) {
    const unsigned SpIndex = 4;
    if (b[0] == 0xBC) return true;
    if (b[0] == 0x89 || b[0] == 0x8B) return ((b[1] >> 3) & 7) == SpIndex || (b[1] & 7) == SpIndex;
    return false;
}

struct InterpretedFile {
    const char* file;
    std::function<bool(const std::vector<uint8_t>&)> runs;  // the forms the interpreter decodes
};

const InterpretedFile interpretedFiles[] = {
    {"B0", nullptr}, {"B1", nullptr}, {"B2", nullptr}, {"B3", nullptr}, {"B4", nullptr}, {"B5", nullptr},
    {"B6", nullptr}, {"B7", nullptr}, {"B8", nullptr}, {"B9", nullptr}, {"BA", nullptr}, {"BB", nullptr},
    {"BD", nullptr}, {"BE", nullptr}, {"BF", nullptr},  // BC, MOV SP,imm16: see movesSp
    {"88", [](const std::vector<uint8_t>& b) { return b[1] >= 0xC0; }},
    {"89", [](const std::vector<uint8_t>& b) { return b[1] >= 0xC0; }},
    {"8A", [](const std::vector<uint8_t>& b) { return b[1] >= 0xC0; }},
    {"8B", [](const std::vector<uint8_t>& b) { return b[1] >= 0xC0; }},
    {"90", nullptr}, {"FA", nullptr}, {"FB", nullptr}, {"E4", nullptr}, {"E6", nullptr}, {"EC", nullptr},
    {"EE", nullptr}, {"EB", nullptr}, {"CB", nullptr}, {"CA", nullptr},
};

TEST(Captured8086Tests, TheInterpreterLeavesTheRegistersTheChipLeft) {
    SKIP_WITHOUT_SUITE();
    for (const InterpretedFile& f : interpretedFiles) {
        size_t run = 0, compared = 0;
        for (const Json& test : tests8086(f.file)) {
            const std::vector<uint8_t> bytes = test["bytes"].get<std::vector<uint8_t>>();
            if (isPrefix(bytes[0]) || (f.runs && !f.runs(bytes)) || movesSp(bytes)) continue;
            ++run;
            sim::Registers after;
            SuiteBus bus;
            std::string why;
            if (!runOnInterpreter(test, &after, &bus, &why)) continue;
            ++compared;
            const Json& initial = test["initial"]["regs"];
            const Json& final = test["final"]["regs"];
            for (const char* name : RegisterNames) {
                uint16_t* reg = registerNamed(after, name);
                if (reg == nullptr) continue;  // DS and ES: nothing the interpreter runs touches them
                uint16_t expected = final.value(name, initial[name].get<uint16_t>());
                if (std::string(name) == "flags") {
                    // The interpreter keeps only IF (and bit 1); the chip's other
                    // flags are left as they were by these instructions.
                    EXPECT_EQ(*reg & 0x0200, expected & 0x0200) << f.file << " " << test["name"] << " IF";
                    continue;
                }
                EXPECT_EQ(*reg, expected) << f.file << " " << test["name"] << " " << name;
            }
            // The port writes, as the chip's I/O write cycles carried them.
            std::vector<std::pair<uint16_t, uint8_t>> writes;
            for (const BusCycle& c : bus.expected)
                if (c.status == "IOW")
                    writes.push_back({uint16_t(c.address), uint8_t(c.data >> (c.address & 1 ? 8 : 0))});
            EXPECT_EQ(bus.writes, writes) << f.file << " " << test["name"];
        }
        // Nearly every test can be set up; a handful overlap the stub or the frame.
        EXPECT_GT(run, 0u) << f.file;
        EXPECT_GE(compared * 10, run * 9) << f.file << ": " << compared << " of " << run;
    }
}

// ---------------------------------------------------------------------------
// The 8088's bus model against the 8086's tests, clock by clock.
//
// There is no 8088 suite here. The 8086 has the same execution unit (the same
// microcode, so the same clocks between its bus requests); its bus moves a
// word at an odd address as two byte cycles, as the 8088 moves every word, so
// the tests whose every data word went as two byte cycles are the 8088's
// execution as nearly as this data shows it. Its code fetches differ: a word
// at an even address into a 6-byte queue. The model's bus interface takes
// that shape for these tests (RunConditions::bus8086; every rule else is the
// 8088's) and starts as they do: the queue holding the 6 bytes from IP (5
// where IP is odd, so that the next fetch is a word at an even address), the
// bus idle, no wait states, no refresh. Both parities are compared: an odd
// IP's fetch at clock 2 is the one that meets the instructions' requests, and
// shows the abort of a fetch asked off in its T3 or T4 and the suspended
// prefetch of a jump; CALL FAR's, the fetch put off by a filling queue. The chip's clocks and the model's line up at the clock
// the instruction takes its first byte (queue operation F), clock 0 of both.
//
// Per clock, the use and the T-state of the bus cycle under way ("c1" a code
// fetch's T1, "m3" a memory cycle's T3, "i4" an I/O cycle's T4, ".." none),
// up to the clock before the next instruction takes its first byte: the
// instruction's count is the length of the line.

struct PricedForm {
    const char* file;
    std::function<bool(const std::vector<uint8_t>&)> form;
    Instruction instruction;
    unsigned bytes;
};

bool registerOperand(const std::vector<uint8_t>& b) { return b[1] >= 0xC0; }

const PricedForm pricedForms[] = {
    // The routines
    {"B5", nullptr, Instruction::MovReg8Imm, 2},
    {"BA", nullptr, Instruction::MovReg16Imm, 3},
    {"8A", registerOperand, Instruction::MovReg8Reg8, 2},
    {"8B", registerOperand, Instruction::MovReg16Reg16, 2},
    {"EE", nullptr, Instruction::OutDx, 1},
    {"E6", nullptr, Instruction::OutImm, 2},
    {"EC", nullptr, Instruction::InDx, 1},
    {"E4", nullptr, Instruction::InImm, 2},
    {"90", nullptr, Instruction::Nop, 1},
    {"FA", nullptr, Instruction::Cli, 1},
    {"FB", nullptr, Instruction::Sti, 1},
    {"CB", nullptr, Instruction::Retf, 1},
    {"CA", nullptr, Instruction::RetfImm, 3},
    {"EB", nullptr, Instruction::JmpShort, 2},
    // The caller's loop
    {"46", nullptr, Instruction::IncReg16, 1},
    {"49", nullptr, Instruction::DecReg16, 1},
    {"75", nullptr, Instruction::JccTaken, 2},
    {"8A", [](const std::vector<uint8_t>& b) { return (b[1] & 0xC7) == 0x04; }, Instruction::MovReg8MemSi, 2},
    {"D1.4", registerOperand, Instruction::ShlReg16By1, 2},
    {"FF.3", [](const std::vector<uint8_t>& b) { return (b[1] & 0xC7) == 0x87; }, Instruction::CallFarMemBx, 4},
    // The timer interrupt
    {"50", nullptr, Instruction::PushReg16, 1},
    {"52", nullptr, Instruction::PushReg16, 1},
    {"1E", nullptr, Instruction::PushSegment, 1},
    {"58", nullptr, Instruction::PopReg16, 1},
    {"5A", nullptr, Instruction::PopReg16, 1},
    {"1F", nullptr, Instruction::PopSegment, 1},
    {"8E", registerOperand, Instruction::MovSegmentReg16, 2},
    {"FF.0", [](const std::vector<uint8_t>& b) { return (b[1] & 0xC7) == 0x06; }, Instruction::IncMem16, 4},
    {"83.7", [](const std::vector<uint8_t>& b) { return (b[1] & 0xC7) == 0x06; }, Instruction::CmpMem16Imm8, 5},
    {"FE.1", [](const std::vector<uint8_t>& b) { return (b[1] & 0xC7) == 0x06; }, Instruction::DecMem8, 4},
    {"CF", nullptr, Instruction::Iret, 1},
};

char useLetter(const std::string& status) { return status == "CODE" ? 'c' : status[0] == 'I' ? 'i' : 'm'; }

// The chip's line: each clock's T-state, with the status its cycle had at T1.
std::string chipLine(const Json& test) {
    std::string line;
    char use = '.';
    for (const Json& clock : test["cycles"]) {
        const std::string t = clock[8].get<std::string>();
        if (t == "T1") use = useLetter(clock[7].get<std::string>());
        const bool inCycle = t.size() == 2 && t[0] == 'T' && t[1] >= '1' && t[1] <= '4';
        line += inCycle ? std::string{use, t[1]} : "..";
        line += ' ';
    }
    return line;
}

std::string modelLine(const std::vector<sim::BusCycle8088>& cycles, size_t clocks) {
    std::vector<std::string> at(clocks, "..");
    for (const sim::BusCycle8088& c : cycles) {
        const char use = c.use == sim::BusCycle8088::Code ? 'c' : c.use == sim::BusCycle8088::Io ? 'i' : 'm';
        for (int64_t k = c.t1; k <= c.t4; ++k) {
            if (k < 0 || k >= int64_t(clocks)) continue;
            // No wait states on the tests' rig: T1 T2 T3 T4.
            at[size_t(k)] = std::string{use, char('1' + std::min<int64_t>(k - c.t1, 3))};
        }
    }
    std::string line;
    for (const std::string& s : at) line += s + ' ';
    return line;
}

TEST(Captured8086Tests, The8088ModelRunsTheChipsBusCyclesWithByteWideData) {
    SKIP_WITHOUT_SUITE();
    const sim::CpuModel& model = *sim::findCpuModel("8088");
    for (const PricedForm& f : pricedForms) {
        size_t compared[2] = {0, 0};
        for (const Json& test : tests8086(f.file)) {
            const std::vector<uint8_t> bytes = test["bytes"].get<std::vector<uint8_t>>();
            if (isPrefix(bytes[0]) || (f.form && !f.form(bytes))) continue;
            // Jcc: the taken jumps only (the target's fetch is in the count).
            const size_t count = test["cycles"].size();
            if (f.instruction == Instruction::JccTaken && count < 8) continue;
            // Words moved as two byte cycles, as on the 8088.
            size_t data = 0, ioT1 = 0;
            for (const BusCycle& c : busCycles(test)) {
                if (c.status == "CODE") continue;
                ++data;
                if (c.status == "IOR" || c.status == "IOW") ioT1 = c.t1;
            }
            if (data != sim::dataTransfers8088(f.instruction)) continue;
            const bool odd = test["initial"]["regs"]["ip"].get<uint16_t>() & 1;
            ++compared[odd];
            std::vector<sim::BusCycle8088> cycles;
            sim::RunConditions chip;
            chip.queueFull = true;
            chip.bus8086 = true;
            chip.oddIp = odd;
            chip.bareChip = true;
            chip.cycles = &cycles;
            const sim::InstructionCost cost = sim::priceRun(model, {{f.instruction, f.bytes}}, chip).front();
            const std::string name = std::string(f.file) + " " + test["name"].get<std::string>() + (odd ? " (odd IP)" : "");
            EXPECT_EQ(cost.cycles, count) << name;
            EXPECT_EQ(modelLine(cycles, count), chipLine(test)) << name;
            // The model stamps the access at T4.
            if (ioT1 != 0) {
                EXPECT_EQ(cost.ioAt, ioT1 + 3) << name;
            }
        }
        EXPECT_GT(compared[0], 0u) << f.file << ": no test with byte-wide data and an even IP";
        EXPECT_GT(compared[1], 0u) << f.file << ": no test with byte-wide data and an odd IP";
    }
}

// ---------------------------------------------------------------------------
// The 80286 suite: MOO files, chunks of a four-letter type and a 32-bit
// length. Each test is entered by a jump (the queue empty) and is followed
// by a HLT; the cycles run from the first code fetch to the HLT's bus cycle.
// The count of an instruction of L bytes is the clock of that HLT cycle less
// what the jump's fill and the HLT take (8 clocks, as NOP's test, 11, less its
// published 3, shows) and less one clock for each byte beyond the first,
// which the decoder waits for as the queue fills after the jump (MOV r8,imm8
// and MOV r16,imm16 then read their published 2).

struct MooTest {
    std::string name;
    std::vector<uint8_t> bytes;
    size_t haltAt = 0;  // the clock of the HLT's bus cycle
};

uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

std::vector<MooTest> tests286(const std::string& file) {
    const std::string data = gunzip(suiteDirectory() + "/80286/" + file + ".MOO.gz");
    std::vector<MooTest> tests;
    for (size_t at = 0; at + 8 <= data.size();) {
        const std::string type = data.substr(at, 4);
        const size_t length = le32(data, at + 4), body = at + 8;
        at = body + length;
        if (type != "TEST" || at > data.size()) continue;
        MooTest test;
        for (size_t sub = body + 4; sub + 8 <= body + length;) {
            const std::string kind = data.substr(sub, 4);
            const size_t size = le32(data, sub + 4), payload = sub + 8;
            if (kind == "NAME") test.name = data.substr(payload + 4, le32(data, payload));
            if (kind == "BYTS") {
                for (size_t k = 0; k < le32(data, payload); ++k) test.bytes.push_back(uint8_t(data[payload + 4 + k]));
            }
            if (kind == "CYCL") {
                // 15 bytes a clock; the bus status is the 13th (4: HALT).
                const size_t clocks = le32(data, payload);
                for (size_t k = 0; k < clocks; ++k)
                    if (uint8_t(data[payload + 4 + 15 * k + 11]) == 4) test.haltAt = k;
            }
            sub = payload + size;
        }
        tests.push_back(test);
    }
    return tests;
}

struct Form286 {
    const char* file;
    std::function<bool(const std::vector<uint8_t>&)> form;
    Instruction instruction;
    unsigned bytes;
    // For a count published as "+m": the m of the code that follows in this
    // system, which the model's row has, against the test's HLT (m = 1).
    unsigned modelM;
};

const Form286 forms286[] = {
    {"B5", nullptr, Instruction::MovReg8Imm, 2, 0},
    {"BA", nullptr, Instruction::MovReg16Imm, 3, 0},
    {"8A", registerOperand, Instruction::MovReg8Reg8, 2, 0},
    {"8B", registerOperand, Instruction::MovReg16Reg16, 2, 0},
    {"EE", nullptr, Instruction::OutDx, 1, 0},
    {"E6", nullptr, Instruction::OutImm, 2, 0},
    {"EC", nullptr, Instruction::InDx, 1, 0},
    {"E4", nullptr, Instruction::InImm, 2, 0},
    {"90", nullptr, Instruction::Nop, 1, 0},
    {"FA", nullptr, Instruction::Cli, 1, 0},
    {"FB", nullptr, Instruction::Sti, 1, 0},
    {"CB", nullptr, Instruction::Retf, 1, 1},
    {"CA", nullptr, Instruction::RetfImm, 3, 1},
    {"EB", nullptr, Instruction::JmpShort, 2, 1},
    {"46", nullptr, Instruction::IncReg16, 1, 0},
    {"49", nullptr, Instruction::DecReg16, 1, 0},
    {"75", nullptr, Instruction::JccTaken, 2, 3},
    {"D1.4", registerOperand, Instruction::ShlReg16By1, 2, 0},
    {"50", nullptr, Instruction::PushReg16, 1, 0},
    {"1E", nullptr, Instruction::PushSegment, 1, 0},
    {"58", nullptr, Instruction::PopReg16, 1, 0},
    {"1F", nullptr, Instruction::PopSegment, 1, 0},
    {"8E", registerOperand, Instruction::MovSegmentReg16, 2, 0},
    {"CD", nullptr, Instruction::IntImm, 2, 1},
    {"CF", nullptr, Instruction::Iret, 1, 2},
};

TEST(Captured80286Tests, The286ModelTakesItsPublishedCountsWithinAClock) {
    SKIP_WITHOUT_SUITE();
    const sim::CpuModel& model = *sim::findCpuModel("286");
    sim::RunConditions chip;
    chip.bareChip = true;
    for (const Form286& f : forms286) {
        const uint32_t published = sim::priceRun(model, {{f.instruction, f.bytes}}, chip).front().cycles;
        const int expected = int(published) - int(f.modelM) + (f.modelM != 0 ? 1 : 0);
        std::map<int, size_t> counts;
        for (const MooTest& test : tests286(f.file)) {
            if (test.bytes.empty() || isPrefix(test.bytes[0]) || (f.form && !f.form(test.bytes))) continue;
            const int count = int(test.haltAt) - 8 - int(f.bytes - 1);
            if (f.instruction == Instruction::JccTaken && count < 6) continue;  // not taken
            ++counts[count];
        }
        ASSERT_FALSE(counts.empty()) << f.file;
        // Most tests of a form take one count; the rest are the odd stack
        // pointer's or operand's extra cycle, or a page of the chip's fill.
        auto most = counts.begin();
        for (auto c = counts.begin(); c != counts.end(); ++c)
            if (c->second > most->second) most = c;
        EXPECT_LE(std::abs(most->first - expected), 1) << f.file << ": the chip's " << most->first << ", the model's "
                                                        << expected;
    }
}

}  // namespace

