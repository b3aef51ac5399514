// Worker threads on POSIX systems: a std::thread, joined by its owner.
#include "worker_thread.h"

#include <thread>
#include <utility>

namespace corvane {

struct WorkerThread::State {
    std::thread thread;
};

WorkerThread::WorkerThread(std::function<void()> task) : state_(std::make_unique<State>()) {
    state_->thread = std::thread(std::move(task));
}

WorkerThread::~WorkerThread() { state_->thread.join(); }

}  // namespace corvane
