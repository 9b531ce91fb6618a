#include "cpu/bus8088.h"

#include <algorithm>

#include "cpu/timing_table.h"

namespace sim {

Bus8088::Bus8088(uint32_t ioWaitStates, uint32_t refreshPeriod, const RunConditions& at)
    : ioWaitStates_(ioWaitStates), refreshPeriod_(at.refreshPhase == NoRefresh ? 0 : refreshPeriod) {
    if (at.queueFull) {
        // The queue holds the run's first instruction (the 8086's holds
        // 6 bytes) and the bus is idle; the fetcher is quiet until a
        // transfer of control (the tests' start).
        arrivals_.assign(SuiteQueueBytes, 0);
        fetched_ = SuiteQueueBytes;
        quiet_ = true;
    } else {
        // Entered by a transfer of control, whose fetch of the byte at
        // the target (T1 5 clocks before the entry) is the last bus cycle.
        arrivals_.assign(1, 0);
        fetched_ = 1;
        busFree_ = -1;
        streamStart_ = -FirstByteLatency;
    }
    if (refreshPeriod_ != 0) {
        // A request since that fetch began is still to be served.
        uint32_t phase = at.refreshPhase % refreshPeriod_;
        nextRefresh_ = phase < FirstByteLatency ? -int64_t(phase) : int64_t(refreshPeriod_ - phase);
    }
}
Bus8088::Result Bus8088::execute(unsigned bytes, Instruction instruction) {
    const InstructionTiming& row = timingOf(instruction);
    const bool io = isIo(instruction);
    // It starts with its first byte and takes the others at their own
    // clocks; a byte not yet there makes the rest of it late.
    int64_t start = euFree_, late = 0, ioAt = 0;
    for (unsigned k = 0; k < bytes; ++k) {
        int64_t arrival = byteArrival(consumed_);
        if (k == 0) start = std::max(start, arrival);
        int64_t wanted = start + late + row.byteAt[std::min(k, 4u)] + (k > 4 ? k - 4 : 0);
        late += std::max<int64_t>(0, arrival - wanted);
        consume(std::max(arrival, wanted));
    }
    const int64_t targetAt = row.targetFetchAt ? row.targetFetchAt : int64_t(row.clocks8088) - FirstByteLatency;
    bool fetchedTarget = !row.transfersControl;
    for (unsigned i = 0; i <= row.transfers8088; ++i) {
        if (!fetchedTarget && (i == row.transfers8088 || row.transferAt[i] > targetAt)) {
            int64_t wanted = start + targetAt + late;
            prefetchBefore(wanted - RequestNotice);
            int64_t t1 = busCycle(wanted, 4);
            late += t1 - wanted;
            // The queue now holds only the byte at the target.
            quiet_ = false;
            fetched_ = streamBase_ = consumed_;
            arrivals_.resize(std::max(arrivals_.size(), fetched_ + 1));
            arrivals_[fetched_++] = t1 + FirstByteLatency;
            streamStart_ = t1;
            fetchedTarget = true;
        }
        if (i == row.transfers8088) break;
        int64_t wanted = start + row.transferAt[i] + late;
        prefetchBefore(wanted - RequestNotice);
        int64_t t1 = busCycle(wanted, 4 + (io ? ioWaitStates_ : 0));
        late += t1 - wanted;
        if (io) {
            late += ioWaitStates_;
            ioAt = t1 + 3 + ioWaitStates_;
        }
    }
    const int64_t done = start + row.clocks8088 + late;
    euFree_ = done;
    return {done, ioAt, io};
}
void Bus8088::consume(int64_t at) {
    if (consumeTimes_.size() <= consumed_) consumeTimes_.resize(consumed_ + 1);
    consumeTimes_[consumed_++] = at;
}

int64_t Bus8088::busCycle(int64_t wanted, int64_t clocks) {
    int64_t t1 = std::max(wanted, busFree_);
    while (refreshPeriod_ != 0 && nextRefresh_ <= t1) {
        busFree_ = std::max(nextRefresh_, busFree_) + RefreshClocks;
        nextRefresh_ += refreshPeriod_;
        t1 = std::max(t1, busFree_);
    }
    busFree_ = t1 + clocks;
    return t1;
}

bool Bus8088::fetchOne(int64_t limit) {
    if (quiet_) return false;
    int64_t slotFree = streamStart_;
    if (fetched_ >= streamBase_ + QueueBytes) {
        size_t freed = fetched_ - QueueBytes;
        if (freed >= consumed_) return false;  // the queue is full
        slotFree = std::max(slotFree, consumeTimes_[freed] + SlotNotice);
    }
    int64_t begin = std::max(busFree_, slotFree);
    if (begin >= limit) return false;
    int64_t t1 = busCycle(begin, 4);
    if (arrivals_.size() <= fetched_) arrivals_.resize(fetched_ + 1);
    arrivals_[fetched_++] = t1 + 4;
    return true;
}
void Bus8088::prefetchBefore(int64_t limit) {
    while (fetchOne(limit)) {
    }
}
int64_t Bus8088::byteArrival(size_t index) {
    quiet_ = quiet_ && index < fetched_;
    while (fetched_ <= index) fetchOne(INT64_MAX);
    return arrivals_[index];
}

}  // namespace sim
