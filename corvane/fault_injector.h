#pragma once
// Faults, counters and the request log of the test interface, keyed by the
// device name as passed to CVN_OpenDev and shared by every handle on it.
//
// A device looks up its name's book once, at open, and then counts media
// tests and asks for faults without taking the injector's mutex while no
// fault is armed: the media test runs before every file call.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "corvane_test.h"

namespace corvane {

class FaultInjector {
public:
    static constexpr std::size_t kLogCapacity = 65536;

    // The faults, counters and log of one device name.  A book, once made,
    // lives as long as the injector (Reset empties it), so a device may keep
    // a reference to it.
    class Book;
    [[nodiscard]] Book& BookOf(const std::string& name);

    // See CVNT_ArmFault; CVN_E_INVALID_ARG for an unknown kind or nth 0.
    [[nodiscard]] std::uint32_t Arm(const std::string& name, std::uint32_t kind, std::uint32_t nth, std::uint32_t code,
                                    bool sticky);
    void Clear(const std::string& name);
    [[nodiscard]] std::uint32_t Hits(const std::string& name) const;

    // A request of kind (CVNT_FAULT_*) on the book's name is made: counts it
    // against the armed fault of its kind and gives the code that fault
    // answers it with.  A media test is counted here; reads and writes are
    // counted by Record.
    [[nodiscard]] std::optional<std::uint32_t> Consult(Book& book, std::uint32_t kind);
    // Counts and logs a read or write with its answer and the sectors it moved.
    void Record(Book& book, std::uint32_t kind, std::uint32_t firstSector, std::uint32_t count, std::uint32_t result,
                std::uint32_t sectorsMoved);

    [[nodiscard]] CvntCounters Counters(const std::string& name) const;
    // Copies up to capacity of the logged requests, oldest first, and gives
    // the number logged since the last reset.
    [[nodiscard]] std::uint32_t Requests(const std::string& name, CvntRequest* requests, std::uint32_t capacity) const;
    void ResetCounters(const std::string& name);
    void Reset();

private:
    struct Fault {
        bool armed = false;
        std::uint32_t nth = 0;
        std::uint32_t code = 0;
        bool sticky = false;
        std::uint32_t seen = 0;  // requests of the kind since arming
        std::uint32_t hits = 0;
    };

public:
    class Book {
        friend class FaultInjector;

        std::array<Fault, 3> faults{};  // by kind - 1; under the mutex
        // Whether faults[kind - 1] is armed, read without the mutex; written
        // under it together with the fault.
        std::array<std::atomic<bool>, 3> armed{};
        std::atomic<std::uint32_t> readyTests{0};  // counters.readyTests lives here
        CvntCounters counters{};                   // under the mutex
        std::deque<CvntRequest> log;
        std::uint32_t logged = 0;
    };

private:
    [[nodiscard]] static bool ValidKind(std::uint32_t kind) {
        return kind == CVNT_FAULT_READ || kind == CVNT_FAULT_WRITE || kind == CVNT_FAULT_READY;
    }
    [[nodiscard]] const Book* Find(const std::string& name) const;
    void ClearFaults(Book& book);

    mutable std::mutex mutex_;
    std::map<std::string, Book> books_;  // under the mutex; no book is ever erased
};

}  // namespace corvane
