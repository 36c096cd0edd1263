#pragma once
// The controller library's system calls (sceCtrl) over NativeControls.
//
// The service object reads the guest's registers, calls these, and carries
// out the outcome: a result for register 2, a stop of the run with a reason,
// or a blocking wait of the calling thread (controller-read kind, object 0,
// value count, out destination) that only deliver() ends, from the scheduler
// heartbeat after its own NativeControls::update. The game window's key
// latch loses only the bits present in every record a read delivered, so a
// short press stays until the guest has seen it in each record it took.

#include "host/shell/controls.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace strata {
class GuestMemory;
}

namespace orv {

inline constexpr std::uint32_t kCtrlErrorInvalidCycle = 0x800001FE;
inline constexpr std::uint32_t kCtrlErrorInvalidMode = 0x80000107;
inline constexpr std::uint32_t kCtrlErrorInvalidCount = 0x80000104;
inline constexpr std::uint32_t kCtrlErrorInvalidPointer = 0x80000103;

struct CtrlOutcome {
    enum class Kind { result, stop, block };
    Kind kind = Kind::result;
    std::uint32_t value = 0;      // result
    std::string stop_reason;      // stop
    std::uint64_t timeout_us = 0; // block: until the next sample is due
};

class ControllerCalls {
public:
    // `cycle` and `mode` are the guest-visible sampling cycle and mode the
    // setters answer with; they live with the caller, across calls.
    ControllerCalls(NativeControls &controls, std::uint32_t &cycle, std::uint32_t &mode,
                    std::function<void(const std::string &)> log);

    NativeKeyboard *window = nullptr; // the game window's key latch, while the window exists

    std::uint32_t set_sampling_cycle(std::uint32_t cycle, std::uint64_t now);
    std::uint32_t set_sampling_mode(std::uint32_t mode);
    CtrlOutcome read_buffer_positive(strata::GuestMemory &memory, std::uint32_t destination, std::uint32_t count,
                                     std::uint64_t now);
    std::uint32_t peek_buffer_positive(strata::GuestMemory &memory, std::uint32_t destination, std::uint32_t count,
                                       std::uint64_t now);
    // Serves one blocked reader when samples are queued: the number delivered
    // (its wake result), 0 when nothing is queued and the reader stays blocked.
    std::uint32_t deliver(strata::GuestMemory &memory, std::uint32_t destination, std::uint32_t count);

private:
    void log(const std::string &line) const;

    NativeControls &controls_;
    std::uint32_t &visible_cycle_;
    std::uint32_t &visible_mode_;
    std::function<void(const std::string &)> log_;
};

} // namespace orv
