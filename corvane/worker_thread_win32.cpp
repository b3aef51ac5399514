// Worker threads on Windows: a thread of the system's own, which takes a
// reference to the module that holds its code before it starts and gives it
// back as it exits (FreeLibraryAndExitThread), so that a FreeLibrary while it
// runs leaves the module loaded until the thread is gone.  The owner waits
// for an event the thread sets once its task is done and nothing of the
// owner is touched any more; it never waits for the thread's end, which
// takes the loader lock that a DLL's detach holds.
#include <windows.h>

#include <system_error>
#include <utility>

#include "worker_thread.h"

namespace corvane {

struct WorkerThread::State {
    std::function<void()> task;
    HMODULE module = nullptr;  // the reference the thread gives back at its end
    HANDLE started = nullptr;  // set when the thread runs (past the loader's thread attach)
    HANDLE done = nullptr;     // set when the task has returned
};

namespace {

DWORD WINAPI RunWorker(LPVOID parameter) {
    auto* state = static_cast<WorkerThread::State*>(parameter);
    const HMODULE module = state->module;
    ::SetEvent(state->started);
    try {
        state->task();
    } catch (...) {  // a task answers through its own state, never by throwing
    }
    // The owner may be gone as soon as this is set: nothing of it after it.
    ::SetEvent(state->done);
    ::FreeLibraryAndExitThread(module, 0);
}

void CloseEvents(WorkerThread::State& state) noexcept {
    if (state.started != nullptr) ::CloseHandle(state.started);
    if (state.done != nullptr) ::CloseHandle(state.done);
}

[[noreturn]] void Fail(WorkerThread::State& state, DWORD error) {
    CloseEvents(state);
    throw std::system_error(static_cast<int>(error), std::system_category(), "worker thread");
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> task) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.task = std::move(task);
    state.started = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    state.done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (state.started == nullptr || state.done == nullptr) Fail(state, ::GetLastError());
    // The module of this very code, one reference more.
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&RunWorker),
                             &state.module) == FALSE)
        Fail(state, ::GetLastError());
    const HANDLE thread = ::CreateThread(nullptr, 0, RunWorker, &state, 0, nullptr);
    if (thread == nullptr) {
        const DWORD error = ::GetLastError();
        ::FreeLibrary(state.module);
        Fail(state, error);
    }
    ::CloseHandle(thread);
    // Once the thread runs, waiting for its task never waits for the loader.
    ::WaitForSingleObject(state.started, INFINITE);
}

WorkerThread::~WorkerThread() {
    ::WaitForSingleObject(state_->done, INFINITE);
    CloseEvents(*state_);
}

}  // namespace corvane
