/*
 * Answers the guest's controller calls by checking arguments, bringing the sample queue up to date
 * and copying records into guest memory. A read first runs NativeControls::update, then takes what
 * is queued; with nothing queued it asks for a blocking wait, which deliver later ends from the
 * same queue. The setters write each accepted value twice, to the guest-visible variable and to
 * the sampler. Reads and peeks also clear delivered buttons from the window's key latch.
 */
#include "host/shell/controller_calls.hpp"

#include "strata/guest_memory"
#include "strata/hex.hpp"

namespace orv {

ControllerCalls::ControllerCalls(NativeControls &controls, std::uint32_t &cycle, std::uint32_t &mode,
                                 std::function<void(const std::string &)> log)
    : controls_(controls), visible_cycle_(cycle), visible_mode_(mode), log_(std::move(log)) {}

void ControllerCalls::log(const std::string &line) const {
    if (log_) log_(line);
}

// Accepts 0 or 5555 to 20000 and returns the previous guest-visible value; a refused cycle changes
// nothing.
std::uint32_t ControllerCalls::set_sampling_cycle(std::uint32_t cycle, std::uint64_t now) {
    if (cycle != 0 && (cycle < 5555 || cycle > 20000)) return kCtrlErrorInvalidCycle;
    const std::uint32_t previous = visible_cycle_;
    visible_cycle_ = cycle;
    controls_.cycle = cycle;
    // Must follow the assignment of the cycle, because period() reads it: the next sample falls
    // one full new period from now.
    controls_.next_time = now + controls_.period();
    log("CtrlSetSamplingCycle=" + std::to_string(cycle));
    return previous;
}

std::uint32_t ControllerCalls::set_sampling_mode(std::uint32_t mode) {
    if (mode > 1) return kCtrlErrorInvalidMode;
    const std::uint32_t previous = visible_mode_;
    visible_mode_ = mode;
    controls_.analog = static_cast<std::uint8_t>(mode);
    log("CtrlSetSamplingMode=" + std::to_string(mode));
    return previous;
}

CtrlOutcome ControllerCalls::read_buffer_positive(strata::GuestMemory &memory, std::uint32_t destination,
                                                  std::uint32_t count, std::uint64_t now) {
    CtrlOutcome outcome;
    if (count >= 64) {
        outcome.value = kCtrlErrorInvalidCount;
        return outcome;
    }
    if (count == 0) {
        outcome.kind = CtrlOutcome::Kind::stop;
        outcome.stop_reason = "CtrlReadBufferPositive zero count requires firmware contract verification";
        return outcome;
    }
    // Checked before update and read, since read writes up to 63 records of 16 bytes (1008)
    // without a range check of its own.
    if (!memory.contains(destination, std::uint64_t{count} * 16)) {
        outcome.kind = CtrlOutcome::Kind::stop;
        outcome.stop_reason = "CtrlReadBufferPositive invalid sample destination";
        return outcome;
    }
    controls_.update(now);
    const std::uint32_t n = controls_.read(memory, destination, count);
    if (n == 0) {
        outcome.kind = CtrlOutcome::Kind::block;
        // The wait lasts until the next sample is due, for example 1667 us when next_time is 21667
        // and now is 20000, and is at least 1 us.
        outcome.timeout_us = controls_.next_time > now ? controls_.next_time - now : 1;
        return outcome;
    }
    const NativeControls::Delivery &delivery = controls_.last_delivery;
    if (window) window->clear(delivery.common_buttons);
    log("CtrlReadBufferPositive samples=" + std::to_string(n) + " destination=" + strata::hex32(destination) +
        " last_timestamp=" + std::to_string(delivery.last_time) +
        " last_buttons=" + strata::hex32(delivery.last_buttons));
    outcome.value = n;
    return outcome;
}

// Writes one fresh record whatever the count, though the whole requested range must lie in guest
// memory. Queued samples are not consumed, so a later read still gets them.
std::uint32_t ControllerCalls::peek_buffer_positive(strata::GuestMemory &memory, std::uint32_t destination,
                                                    std::uint32_t count, std::uint64_t now) {
    if (count > 63) return kCtrlErrorInvalidCount;
    if (count == 0 || !memory.contains(destination, std::uint64_t{count} * 16)) return kCtrlErrorInvalidPointer;
    controls_.update(now);
    const HostPad reading = controls_.fresh_reading();
    write_control_record(memory, destination, static_cast<std::uint32_t>(now), reading.buttons, reading.lx, reading.ly);
    if (window) window->clear(reading.buttons);
    log("CtrlPeekBufferPositive destination=" + strata::hex32(destination) +
        " last_buttons=" + strata::hex32(reading.buttons));
    return 1;
}

// Relies on the destination check made by read_buffer_positive before the wait began, and does not
// sample by itself.
std::uint32_t ControllerCalls::deliver(strata::GuestMemory &memory, std::uint32_t destination, std::uint32_t count) {
    if (controls_.queue.empty()) return 0;
    const std::uint32_t n = controls_.read(memory, destination, count);
    if (window) window->clear(controls_.last_delivery.common_buttons);
    log("CtrlReadBufferPositive resumed_samples=" + std::to_string(n));
    return n;
}

} // namespace orv
