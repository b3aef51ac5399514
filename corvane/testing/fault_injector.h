#pragma once
// Faults, counters and the request log of the test interface, keyed by the
// device name as passed to CVN_OpenDev and shared by every handle on it.
//
// A device looks up its name's book once, at open, and then counts media
// tests and asks for faults without taking a mutex while no fault is armed:
// the media test runs before every file call.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "corvane_test.h"

namespace corvane {

class FaultInjector {
public:
    static constexpr std::size_t kLogCapacity = 65536;

    // The faults, counters and log of one device name.  A book, once made,
    // lives as long as the injector (Reset empties it), so a device may keep
    // a reference to it.
    class Book;
    [[nodiscard]] Book& BookOf(const std::string& name) EXCLUDES(mutex_);

    // See CVNT_ArmFault; CVN_E_INVALID_ARG for an unknown kind or nth 0.
    [[nodiscard]] std::uint32_t Arm(const std::string& name, std::uint32_t kind, std::uint32_t nth, std::uint32_t code,
                                    bool sticky);
    void Clear(const std::string& name);
    [[nodiscard]] std::uint32_t Hits(const std::string& name) const;

    // A request of kind (CVNT_FAULT_*) on the book's name is made: counts it
    // against the armed fault of its kind and gives the code that fault
    // answers it with.  A media test is counted here; reads and writes are
    // counted by Record.
    [[nodiscard]] static std::optional<std::uint32_t> Consult(Book& book, std::uint32_t kind);
    // Counts and logs a read or write with its answer and the sectors it moved.
    static void Record(Book& book, std::uint32_t kind, std::uint32_t firstSector, std::uint32_t count,
                       std::uint32_t result, std::uint32_t sectorsMoved);

    [[nodiscard]] CvntCounters Counters(const std::string& name) const;
    // Copies up to capacity of the logged requests, oldest first, and gives
    // the number logged since the last reset.
    [[nodiscard]] std::uint32_t Requests(const std::string& name, CvntRequest* requests, std::uint32_t capacity) const;
    void ResetCounters(const std::string& name);
    void Reset() EXCLUDES(mutex_);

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

        mutable base::Mutex mutex;
        std::array<Fault, 3> faults GUARDED_BY(mutex) = {};  // by kind - 1
        // Whether faults[kind - 1] is armed, read without the mutex; written
        // under it together with the fault.
        std::array<std::atomic<bool>, 3> armed{};
        std::atomic<std::uint32_t> readyTests{0};  // counters.readyTests lives here
        CvntCounters counters GUARDED_BY(mutex) = {};
        std::deque<CvntRequest> log GUARDED_BY(mutex);
        std::uint32_t logged GUARDED_BY(mutex) = 0;
    };

private:
    [[nodiscard]] static bool ValidKind(std::uint32_t kind) {
        return kind == CVNT_FAULT_READ || kind == CVNT_FAULT_WRITE || kind == CVNT_FAULT_READY;
    }
    // The book of name, or null.
    [[nodiscard]] Book* Find(const std::string& name) EXCLUDES(mutex_);
    [[nodiscard]] const Book* Find(const std::string& name) const EXCLUDES(mutex_);
    static void ClearFaults(Book& book) REQUIRES(book.mutex);
    static void ClearCounters(Book& book) REQUIRES(book.mutex);

    mutable base::Mutex mutex_;
    std::map<std::string, Book> books_ GUARDED_BY(mutex_);  // no book is ever erased
};

}  // namespace corvane
