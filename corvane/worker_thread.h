#pragma once
// A thread that runs one task.  Its owner waits for the task to return, not
// for the thread to end: on Windows a thread's end takes the loader lock, so
// a wait for it from a DLL's detach would never return.  There the thread
// holds its module loaded until its last instruction, so that the module is
// never unmapped under it.
#include <functional>
#include <memory>

namespace corvane {

class WorkerThread {
public:
    // Starts task on a thread of its own; returns once the thread runs.
    // Throws std::system_error when no thread can be had.
    explicit WorkerThread(std::function<void()> task);
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // Waits until the task has returned.
    ~WorkerThread();

    struct State;  // the system's thread and what it shares with its owner

private:
    std::unique_ptr<State> state_;
};

}  // namespace corvane
