#include "ordered_work.h"

#include <sched.h>

namespace vox {

unsigned availableThreads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return unsigned(CPU_COUNT(&allowed));
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

void sideBySide(size_t count, unsigned threads, const std::function<void(size_t)>& job) {
    if (threads > 1 && count > 1) {
        std::unique_ptr<OrderedWork<bool>> work;
        try {
            work.reset(new OrderedWork<bool>(unsigned(std::min<size_t>(threads, count))));
        } catch (const std::system_error&) {
        }
        if (work) {
            for (size_t i = 0; i < count; ++i)
                work->add([&job, i](std::atomic<double>*) {
                    job(i);
                    return true;
                }, 1.0);
            for (size_t i = 0; i < count; ++i) work->takeOldest();
            return;
        }
    }
    for (size_t i = 0; i < count; ++i) job(i);
}

}  // namespace vox
