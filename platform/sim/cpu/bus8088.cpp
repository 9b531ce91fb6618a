#include "cpu/bus8088.h"

#include <algorithm>

#include "cpu/timing_table.h"

namespace sim {

Bus8088::Bus8088(uint32_t ioWaitStates, uint32_t refreshPeriod, const RunConditions& at)
    : ioWaitStates_(ioWaitStates),
      refreshPeriod_(at.refreshPhase == NoRefresh ? 0 : refreshPeriod),
      queueBytes_(at.queueFull && at.bus8086 ? 6 : 4),
      wordFetch_(at.queueFull && at.bus8086),
      log_(at.cycles) {
    if (at.queueFull) {
        // The queue holds the run's first bytes and the bus is idle; on the
        // 8086 the next fetch is at an even address.
        const size_t queued = wordFetch_ && at.oddIp ? 5 : queueBytes_;
        arrivals_.assign(queued, 0);
        fetched_ = queued;
    } else {
        // Entered by a transfer of control, whose fetch of the byte at the
        // target (its T1 FetchToEu clocks before the entry) is the last
        // bus cycle.
        arrivals_.assign(1, 0);
        fetched_ = 1;
        lastT1_ = streamStart_ = -FetchToEu;
        lastUse_ = BusCycle8088::Code;
        busFree_ = lastT1_ + CycleClocks;
    }
    if (refreshPeriod_ != 0) {
        const uint32_t phase = at.refreshPhase % refreshPeriod_;
        nextRequest_ = !at.queueFull && phase <= PendingPhases ? -int64_t(phase) : int64_t(refreshPeriod_ - phase);
    }
}

int64_t Bus8088::placeCycle(int64_t t1, int64_t waits, BusCycle8088::Use use) {
    // The refreshes granted before this cycle's T3: not in a T1 or T2.
    while (refreshPeriod_ != 0 && nextRequest_ + RequestToHold <= t1 + 1) {
        int64_t hold = nextRequest_ + RequestToHold;
        if (hold >= lastT1_ && hold <= lastT1_ + 1) hold = lastT1_ + 2;
        if (hold >= t1) hold = t1 + 2;
        readyLowFrom_ = hold + HoldToReadyLow;
        readyLowTo_ = readyLowFrom_ + ReadyLowClocks - 1;
        nextRequest_ += refreshPeriod_;
    }
    // READY is sampled at T3 and at each wait state.
    const int64_t t3 = t1 + 2;
    int64_t t4 = t3 + 1 + waits;
    if (t3 <= readyLowTo_ && t3 + waits >= readyLowFrom_) t4 = std::max(t4, readyLowTo_ + 2);
    busFree_ = t4 + 1;
    lastT1_ = t1;
    lastUse_ = use;
    if (log_ != nullptr) log_->push_back({t1, t4, use});
    return t4;
}

int64_t Bus8088::euCycleStart(int64_t wanted) {
    const int64_t request = wanted - IdleToT1;
    prefetchThrough(request);
    if (busFree_ <= request) {
        // An idle bus, unless a fetch is put off by a filling queue: then it
        // is aborted at the clock it was put off to.
        if (nextFetchDelayed())
            return std::max(wanted, busFree_ + FullFetchDelay + AbortClocks);
        return wanted;
    }
    // A cycle under way: it finishes; a fetch asked off in its T3 or T4
    // aborts the one decided at its T2.
    const bool abort = lastUse_ == BusCycle8088::Code && request - lastT1_ >= 2;
    return std::max(wanted, busFree_ + (abort ? AbortClocks : 0));
}

bool Bus8088::fetchOne(int64_t limit) {
    if (suspended_) return false;
    const size_t width = fetchWidth();
    int64_t slotFree = streamStart_;
    if (fetched_ + width > streamBase_ + queueBytes_) {
        // The byte whose taking makes room.
        const size_t freed = fetched_ + width - queueBytes_ - 1;
        if (freed >= consumed_) return false;  // the queue is full
        slotFree = std::max(slotFree, consumeTimes_[freed] + SlotNotice);
    }
    int64_t t1 = std::max(busFree_, slotFree);
    if (nextFetchDelayed()) t1 = std::max(t1, busFree_ + FullFetchDelay);
    if (t1 > limit) return false;
    lastFetchFrom_ = int64_t(fetched_);
    const int64_t t4 = placeCycle(t1, 0, BusCycle8088::Code);
    if (arrivals_.size() < fetched_ + width) arrivals_.resize(fetched_ + width);
    for (size_t k = 0; k < width; ++k) arrivals_[fetched_++] = t4 + FetchToEu - 3;
    if (width == 1) fetchAddressOdd_ = !fetchAddressOdd_;
    return true;
}

bool Bus8088::nextFetchDelayed() const {
    if (lastUse_ != BusCycle8088::Code || lastFetchFrom_ < 0) return false;
    const size_t width = fetchWidth();
    // The bytes in the queue at the last fetch's T3: those fetched before
    // it, less those the EU had taken by the end of that clock.
    const int64_t t3 = lastT1_ + 2;
    size_t taken = consumed_;
    while (taken > 0 && consumeTimes_[taken - 1] > t3) --taken;
    const size_t before = size_t(lastFetchFrom_);
    const size_t held = before - std::min(before, taken);
    return held + 2 * width > queueBytes_;
}

int64_t Bus8088::byteArrival(size_t index) {
    while (fetched_ <= index) fetchOne(INT64_MAX);
    return arrivals_[index];
}

void Bus8088::consume(int64_t at) {
    if (consumeTimes_.size() <= consumed_) consumeTimes_.resize(consumed_ + 1);
    consumeTimes_[consumed_++] = at;
}

Bus8088::Result Bus8088::execute(unsigned bytes, Instruction instruction) {
    const InstructionTiming& row = timingOf(instruction);
    const bool io = isIo(instruction);
    // It starts with its first byte and takes the others at their own
    // clocks; a byte not yet there makes the rest of it late.
    int64_t start = euFree_, late = 0, ioAt = 0;
    for (unsigned k = 0; k < bytes; ++k) {
        const int64_t arrival = byteArrival(consumed_);
        if (k == 0) start = std::max(start, arrival);
        const int64_t wanted = start + late + row.byteAt[std::min(k, 4u)] + (k > 4 ? k - 4 : 0);
        late += std::max<int64_t>(0, arrival - wanted);
        consume(std::max(arrival, wanted));
    }
    // Its transfers in order, and for a transfer of control the fetch at
    // its target among them; what the bus makes late makes the rest late.
    const int64_t targetAt = row.targetFetchAt ? row.targetFetchAt : int64_t(row.clocks8088) - FetchToEu;
    bool fetchedTarget = !row.transfersControl, suspend = row.suspendAt != 0;
    int64_t targetArrival = 0;
    // The prefetch suspended (the queue is to be flushed): a fetch under way
    // finishes first, and holds the EU until it has.
    auto suspendBefore = [&](int64_t request) {
        const int64_t at = start + row.suspendAt + late;
        if (!suspend || at > request) return;
        prefetchThrough(at - 1);
        if (lastUse_ == BusCycle8088::Code && busFree_ > at) late += busFree_ - at;
        suspended_ = true;
        suspend = false;
    };
    for (unsigned i = 0; i <= row.transfers8088; ++i) {
        if (!fetchedTarget && (i == row.transfers8088 || row.transferAt[i] > targetAt)) {
            suspendBefore(start + targetAt + late - IdleToT1);
            const int64_t wanted = start + targetAt + late;
            const int64_t t1 = euCycleStart(wanted);
            late += t1 - wanted;
            const int64_t t4 = placeCycle(t1, 0, BusCycle8088::Code);
            lastFetchFrom_ = -1;
            // The queue now holds only the byte at the target.
            fetched_ = streamBase_ = consumed_;
            arrivals_.resize(std::max(arrivals_.size(), fetched_ + 1));
            targetArrival = arrivals_[fetched_++] = t4 + FetchToEu - 3;
            streamStart_ = t1;
            fetchAddressOdd_ = false;
            suspended_ = false;
            fetchedTarget = true;
        }
        if (i == row.transfers8088) break;
        suspendBefore(start + row.transferAt[i] + late - IdleToT1);
        const int64_t wanted = start + row.transferAt[i] + late;
        const int64_t t1 = euCycleStart(wanted);
        const int64_t waits = io ? ioWaitStates_ : 0;
        const int64_t t4 = placeCycle(t1, waits, io ? BusCycle8088::Io : BusCycle8088::Memory);
        late += t4 - (wanted + 3);
        if (io) ioAt = t4;
    }
    // A transfer of control ends when the byte at its target can be taken.
    const int64_t done = std::max(start + row.clocks8088 + late, row.transfersControl ? targetArrival : 0);
    euFree_ = done;
    return {done, ioAt, io};
}

}  // namespace sim
