// A replayed far call's writes as the speaker takes them: the cone's moves
// worked out once per kept call (cpu/call_replay.h) and handed over at once,
// the way voxbeep's routines, which write port 61h alone, are replayed fast.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/cpu.h"
#include "devices/speaker.h"

namespace sim {

// The cone's moves from either position it may start in, held in the same
// allocation as the rest (a replay touches one block).
struct SpeakerMoves : CallMemo {
    bool onlySpeaker = true;  // no port but 61h written
    bool anyWrite = false;
    uint8_t lastValue = 0;    // the last value written to port 61h
    bool levelAfter[2] = {false, true};
    uint32_t lastWrite = 0;
    uint32_t count[2] = {0, 0};  // moves from the cone in, from the cone out
    uint64_t key[2] = {0, 0};    // each list's, for the renderer (never 0)

    // The moves, to `speaker` as if each write were made at entry + its
    // cycle; for a call that wrote only port 61h.
    void playOn(Speaker& speaker, uint64_t entry) const {
        const int start = speaker.coneOut() ? 1 : 0;
        speaker.port61Moves(entry, from(start), count[start], levelAfter[start], lastWrite, key[start]);
    }

    // The same for the writes first to last - 1 (first < last) of `call`,
    // the call these moves are of, at entry + their cycle. Past the first
    // write the cone stands where that write put it whatever it started at,
    // so the moves from there on are the same in either list.
    void playRunOn(Speaker& speaker, const ReplayedCall& call, uint64_t entry, size_t first, size_t last) const;

    // Just after the object: count[0] moves, then count[1].
    uint32_t* edges() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* from(int start) const {
        return reinterpret_cast<const uint32_t*>(this + 1) + (start != 0 ? count[0] : 0);
    }
    static void* operator new(size_t size, size_t moves) { return ::operator new(size + moves * sizeof(uint32_t)); }
    static void operator delete(void* p) { ::operator delete(p); }
};

// The call's moves, made at its first replay and kept as its memo (found
// inline: every replayed call asks).
const SpeakerMoves& makeSpeakerMovesOf(const ReplayedCall& call);
inline const SpeakerMoves& speakerMovesOf(const ReplayedCall& call) {
    return call.memo ? static_cast<const SpeakerMoves&>(*call.memo) : makeSpeakerMovesOf(call);
}



}  // namespace sim
