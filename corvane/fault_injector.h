#pragma once
// Faults, counters and the request log of the test interface, keyed by the
// device name as passed to CVN_OpenDev and shared by every handle on it.
#include <array>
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

    // See CVNT_ArmFault; CVN_E_INVALID_ARG for an unknown kind or nth 0.
    [[nodiscard]] std::uint32_t Arm(const std::string& name, std::uint32_t kind, std::uint32_t nth,
                                    std::uint32_t code, bool sticky);
    void Clear(const std::string& name);
    [[nodiscard]] std::uint32_t Hits(const std::string& name) const;

    // A request of kind (CVNT_FAULT_*) on name is made: counts it against the
    // armed fault of its kind and gives the code that fault answers it with.
    // A media test is counted here; reads and writes are counted by Record.
    [[nodiscard]] std::optional<std::uint32_t> Consult(const std::string& name, std::uint32_t kind);
    // Counts and logs a read or write with its answer and the sectors it moved.
    void Record(const std::string& name, std::uint32_t kind, std::uint32_t firstSector, std::uint32_t count,
                std::uint32_t result, std::uint32_t sectorsMoved);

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
    struct Book {
        std::array<Fault, 3> faults{};  // by kind - 1
        CvntCounters counters{};
        std::deque<CvntRequest> log;
        std::uint32_t logged = 0;
    };

    [[nodiscard]] static bool ValidKind(std::uint32_t kind) {
        return kind == CVNT_FAULT_READ || kind == CVNT_FAULT_WRITE || kind == CVNT_FAULT_READY;
    }
    [[nodiscard]] const Book* Find(const std::string& name) const;

    mutable std::mutex mutex_;
    std::map<std::string, Book> books_;
};

}  // namespace corvane
