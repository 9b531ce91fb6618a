// voxmake's one way of running work side by side in its process: jobs run on
// a few worker threads, their results taken back in the order the jobs were
// queued (voxmake's blocks are encoded side by side and written one after
// the other; the encoder's step counts are prepared side by side). A job
// depends on its own input alone, so its result is the same whatever the
// number of threads. (The simulated PC's runs go side by side in child
// processes instead, player_waveforms.cpp: a run's machine is not made to
// share a process.)
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vox {

// The processors this process may run on (its CPU affinity, which taskset
// and container limits narrow), at least 1.
unsigned availableThreads();

// The most threads voxmake takes: each encodes a block with a few MB of
// work buffers, so the memory grows with them.
const unsigned MaxThreads = 256;

template <typename Result>
class OrderedWork {
public:
    // A job is told where to leave the share of it done (0 to 1), read by
    // the thread that takes the results.
    typedef std::function<Result(std::atomic<double>* share)> Job;

    // Starts up to `threads` workers (fewer where the system refuses more).
    // With one thread, or where none can be started, the jobs run on the
    // caller's, one by one as their results are taken: one thread needs no
    // thread more.
    explicit OrderedWork(unsigned threads) {
        for (unsigned i = 0; threads > 1 && i < threads; ++i) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    // Jobs not started are dropped; running ones are waited for.

    ~OrderedWork() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    // Jobs queued, running or done and not yet taken. The caller keeps it
    // bounded (twice the threads keeps every worker busy while the oldest
    // job runs on), and with it the memory their inputs hold.
    size_t pending() const {
        std::lock_guard<std::mutex> hold(lock_);
        return slots_.size();
    }
    unsigned threads() const { return std::max(1u, unsigned(workers_.size())); }

    // Queues a job of `weight` (its share of the work, for the progress).
    void add(Job job, double weight) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            slots_.push_back(std::unique_ptr<Slot>(new Slot(std::move(job), weight)));
            waiting_.push_back(slots_.back().get());
        }
        wake_.notify_all();
    }

    // The oldest job's result, waiting for it; meanwhile `progress` is told
    // now and then the weight of the pending jobs' work done. What the job
    // threw is thrown here. There must be a job pending.
    Result takeOldest(const std::function<void(double)>& progress = std::function<void(double)>()) {
        if (workers_.empty()) runHere(slots_.front().get());
        std::unique_lock<std::mutex> hold(lock_);
        while (!slots_.front()->finished) {
            if (wake_.wait_for(hold, std::chrono::milliseconds(100)) == std::cv_status::timeout && progress) {
                double done = 0;
                for (const std::unique_ptr<Slot>& slot : slots_) done += slot->share.load() * slot->weight;
                hold.unlock();
                progress(done);
                hold.lock();
            }
        }
        std::unique_ptr<Slot> oldest = std::move(slots_.front());
        slots_.pop_front();
        hold.unlock();
        if (oldest->failure) std::rethrow_exception(oldest->failure);
        return std::move(oldest->result);
    }

private:
    struct Slot {
        Slot(Job j, double w) : job(std::move(j)), weight(w) {}
        Job job;
        double weight;
        std::atomic<double> share{0};
        bool finished = false;
        Result result{};
        std::exception_ptr failure;
    };

    void work() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            Slot* slot = waiting_.front();
            waiting_.pop_front();
            hold.unlock();
            runJob(slot);
            hold.lock();
            slot->finished = true;
            wake_.notify_all();
        }
    }

    void runJob(Slot* slot) {
        try {
            slot->result = slot->job(&slot->share);
        } catch (...) {
            slot->failure = std::current_exception();
        }
        slot->job = Job();  // what it captured is not needed again
        slot->share = 1.0;
    }

    // Without workers: the oldest job, on the caller's thread.
    void runHere(Slot* slot) {
        if (slot->finished) return;
        waiting_.pop_front();  // the oldest is the first waiting
        runJob(slot);
        slot->finished = true;
    }

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Slot>> slots_;  // in the order queued
    std::deque<Slot*> waiting_;                // not started yet
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Runs job(0) to job(count - 1) on up to `threads` worker threads and waits
// for them all; what a job throws is thrown here (the first in the jobs'
// order). With one thread, or where no thread can be started, the jobs run
// here in order.
void sideBySide(size_t count, unsigned threads, const std::function<void(size_t)>& job);

}  // namespace vox
