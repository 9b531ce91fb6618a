#include "devices/speaker_calls.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace sim {

namespace {

std::unique_ptr<SpeakerMoves> makeSpeakerMoves(const ReplayedCall& call) {
    // The moves from either start, counted first.
    uint32_t count[2] = {0, 0};
    bool levelAfter[2] = {false, true};
    for (int start = 0; start < 2; ++start) {
        bool level = start != 0;
        for (const ReplayedWrite& w : call.writes) {
            if (w.port != Port61::Address) continue;
            const bool next = Speaker::coneLevel(w.value);
            count[start] += next != level;
            level = next;
        }
        levelAfter[start] = level;
    }
    std::unique_ptr<SpeakerMoves> moves(new (size_t(count[0]) + count[1]) SpeakerMoves);
    moves->count[0] = count[0];
    moves->count[1] = count[1];
    moves->levelAfter[0] = levelAfter[0];
    moves->levelAfter[1] = levelAfter[1];
    // Keys never given before, in any machine of the process.
    static std::atomic<uint64_t> keys{0};
    const uint64_t first = keys.fetch_add(2, std::memory_order_relaxed) + 1;
    moves->key[0] = first;
    moves->key[1] = first + 1;
    uint32_t* edges = moves->edges();
    for (int start = 0; start < 2; ++start) {
        bool level = start != 0;
        for (const ReplayedWrite& w : call.writes) {
            if (w.port != Port61::Address) {
                moves->onlySpeaker = false;
                continue;
            }
            moves->anyWrite = true;
            moves->lastValue = w.value;
            moves->lastWrite = w.cycle;
            const bool next = Speaker::coneLevel(w.value);
            if (next != level) *edges++ = w.cycle;
            level = next;
        }
    }
    return moves;
}

}  // namespace

void SpeakerMoves::playRunOn(Speaker& speaker, const ReplayedCall& call, uint64_t entry, size_t first,
                             size_t last) const {
    const int start = speaker.coneOut() ? 1 : 0;
    const uint32_t* const moves = from(start);
    const uint32_t* const end = moves + count[start];
    // The moves the run's writes make, found by their cycles.
    const uint32_t* const begin = first == 0 ? moves : std::lower_bound(moves, end, call.writes[first].cycle);
    const uint32_t* const stop = last == call.writes.size() ? end : std::lower_bound(begin, end, call.writes[last].cycle);
    const ReplayedWrite& lastWrite = call.writes[last - 1];
    // A part of the list is none that has a key.
    const bool whole = begin == moves && stop == end;
    speaker.port61Moves(entry, begin, size_t(stop - begin), Speaker::coneLevel(lastWrite.value), lastWrite.cycle,
                        whole ? key[start] : 0);
}

const SpeakerMoves& makeSpeakerMovesOf(const ReplayedCall& call) {
    call.memo = makeSpeakerMoves(call);
    return static_cast<const SpeakerMoves&>(*call.memo);
}

}  // namespace sim
