// Serial dispatch queues and the uptime clock for builds without libdispatch (the Linux backends).

#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "AudioHardware.h"
#include "PlatformThread.h"

namespace zentavo::hw {

// The queue's work list, shared by its worker thread and every copy of the queue handle.
struct DispatchQueue::Platform {
    struct Work {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> items;
        bool abandoned = false;
    };

    explicit Platform(std::string label) : label(std::move(label)), work(std::make_shared<Work>()) {
        // The worker owns the work list, so it may outlive every handle: it drains what is queued
        // and ends once the last handle is gone. It is detached because a process may end while
        // it waits, and nothing must wait for it then.
        std::thread([work = work] {
            platform::leaveStopSignalsToProgramThreads();
            std::unique_lock lock(work->mutex);
            for (;;) {
                work->ready.wait(lock, [&] { return !work->items.empty() || work->abandoned; });
                if (work->items.empty()) return;
                std::function<void()> item = std::move(work->items.front());
                work->items.pop_front();
                lock.unlock();
                item();
                item = nullptr;
                lock.lock();
            }
        }).detach();
    }

    ~Platform() {
        {
            std::lock_guard lock(work->mutex);
            work->abandoned = true;
        }
        work->ready.notify_one();
    }

    std::string label;
    std::shared_ptr<Work> work;
};

DispatchQueue::DispatchQueue(std::string label) : object(std::make_shared<Platform>(std::move(label))) {}

const std::string& DispatchQueue::label() const { return object->label; }

void DispatchQueue::async(std::function<void()> work) const {
    {
        std::lock_guard lock(object->work->mutex);
        object->work->items.push_back(std::move(work));
    }
    object->work->ready.notify_one();
}

std::uint64_t hostTimeToNanoseconds(std::uint64_t hostTime) { return hostTime; }

std::uint64_t uptimeNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace zentavo::hw
