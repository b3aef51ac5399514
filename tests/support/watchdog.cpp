#include "support/watchdog.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The sanitizers' death callback names the case in their reports; it exists
// only in a sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
#define NUVRA_HAVE_SANITIZER_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUVRA_HAVE_SANITIZER_CALLBACK 1
#endif
#endif
#ifdef NUVRA_HAVE_SANITIZER_CALLBACK
#include <sanitizer/common_interface_defs.h>
#endif

namespace nuvra::test {
namespace {

// What the running iteration is, kept where a signal handler or the
// sanitizer's death callback can print it without taking a lock.
char g_caseText[2048] = "";

void PrintCase() {
    const char prefix[] = "\ntest case: ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, g_caseText, std::strlen(g_caseText));
    (void)!::write(2, "\n", 1);
}

extern "C" void OnFatalSignal(int signal) {
    PrintCase();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

Watchdog::Watchdog(std::chrono::seconds budget) : budget_(budget), thread_([this] { Watch(); }) {
    // An assert aborts; a sanitizer reports a bad access itself (its own
    // handler stays), elsewhere the signal names the case.
    std::signal(SIGABRT, OnFatalSignal);
#ifdef NUVRA_HAVE_SANITIZER_CALLBACK
    __sanitizer_set_death_callback(PrintCase);
#else
    std::signal(SIGSEGV, OnFatalSignal);
#endif
}

Watchdog::~Watchdog() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::signal(SIGABRT, SIG_DFL);
#ifdef NUVRA_HAVE_SANITIZER_CALLBACK
    __sanitizer_set_death_callback(nullptr);
#else
    std::signal(SIGSEGV, SIG_DFL);
#endif
}

void Watchdog::Begin(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::snprintf(g_caseText, sizeof g_caseText, "%s", text.c_str());
    started_ = std::chrono::steady_clock::now();
}

void Watchdog::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::milliseconds(200));
        if (!stop_ && std::chrono::steady_clock::now() - started_ > budget_) {
            const char text[] = "\nwatchdog: an iteration ran past its budget (a hang?)";
            (void)!::write(2, text, sizeof text - 1);
            PrintCase();
            std::_Exit(3);
        }
    }
}

}  // namespace nuvra::test
