#pragma once
// Controller sampling and replays, all on the guest thread.
//
// NativeControls turns the guest time into a stream of 16-byte controller
// records: update() appends one sample per elapsed sampling period (at most
// 63 per call, the oldest due ones skipped; the queue never holds more than
// 63), read() hands the newest of them to the guest and empties the queue.
// Samples come from the timed pad source when one is set, else from the plain
// one, else neutral; digital mode writes centred sticks.
//
// host_pad_source decides what the guest sees: the live pad (read_host_pad
// plus the game window's key latch) or a controller replay, the replay
// optionally overlaid with an audio-anchored replay, chart autoplay presses
// timed from a guest counter and diagnostic presses read from the game's note
// records. Every call stamps the host's steady clock into the display's input
// time. The environment it depends on is read once, at start, by
// load_autoplay_environment, which refuses malformed numbers there rather than
// in the middle of a run.

#include "host/shell/host_pad.hpp"
#include "host/shell/input.hpp"
#include "host/shell/settings.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace strata {
class GuestMemory;
}

namespace orv {

inline constexpr std::uint64_t kDefaultSamplingPeriod = 16683; // one PSP vblank, in microseconds
inline constexpr std::size_t kMaxQueuedSamples = 63;

struct ControlSample {
    std::uint32_t time = 0;
    std::uint32_t buttons = 0;
    std::uint16_t stick = 0x8080; // lx low byte, ly high byte
    std::uint64_t full_time = 0;
};

// One 16-byte guest controller record: time stamp, buttons, lx, ly, six zeros.
void write_control_record(strata::GuestMemory &memory, std::uint32_t address, std::uint32_t time, std::uint32_t buttons,
                          std::uint8_t lx, std::uint8_t ly);

class NativeControls {
public:
    std::uint32_t cycle = 0;
    std::uint8_t analog = 0;
    std::uint64_t next_time = 0;
    std::uint64_t period_override = 0;
    std::uint64_t input_offset = 0; // two's complement: may hold a negative offset
    std::function<HostPad()> pad_source;
    std::function<HostPad(std::uint64_t)> timed_pad_source;
    std::deque<ControlSample> queue;

    // What the last read() wrote: the AND of the button words of its records
    // and the newest record's time stamp and buttons.
    struct Delivery {
        std::uint32_t count = 0;
        std::uint32_t common_buttons = 0;
        std::uint32_t last_time = 0;
        std::uint32_t last_buttons = 0;
    };
    Delivery last_delivery;

    std::uint64_t period() const;
    void update(std::uint64_t now);
    // The caller guarantees count < 64 and room for count records.
    std::uint32_t read(strata::GuestMemory &memory, std::uint32_t address, std::uint32_t count);
    // A reading for the next due time, without touching the queue.
    HostPad fresh_reading();
};

class ControlReplay {
public:
    struct Event {
        std::uint64_t time = 0;
        std::uint32_t buttons = 0;
        std::uint8_t lx = 128;
        std::uint8_t ly = 128;
    };
    static constexpr std::size_t kMaxEvents = 10001;

    std::vector<Event> events;

    bool empty() const { return events.empty(); }
    // Replaces the events with the file's; throws std::runtime_error with
    // "Cannot read controller replay", "Invalid controller replay event
    // (line N)" or "Empty controller replay".
    void load(const std::filesystem::path &file);
    // The last event at or before `time`; none before the first.
    const Event *at(std::uint64_t time) const;
};

// The state of the game host's pad source; owned by the service object.
struct PadSourceState {
    ControlReplay input_replay;
    ControlReplay anchored_replay;
    std::uint32_t anchor_channel = 3;
    std::uint64_t anchor_time = 0;
    bool anchored = false;

    std::vector<std::pair<std::int64_t, std::uint32_t>> chart_events;
    std::uint32_t chart_clock_address = 0;
    std::int64_t chart_offset = 0;
    std::uint32_t chart_start_count = 0;
    bool chart_started = false;

    bool diagnostic_autoplay = false;
    std::uint32_t diagnostic_base = 0;
    std::uint32_t last_diagnostic_note = 0;
    std::uint64_t diagnostic_presses = 0;

    // Seams to the rest of the host. `window` is the game window's key latch,
    // null while there is no game window; the live pad is read only while
    // `focused` holds and `modal` (a dialog over the window) does not; `log`
    // is the system-call log; `stamp_input_time` stores the steady-clock time
    // into the display.
    strata::GuestMemory *memory = nullptr;
    NativeKeyboard *window = nullptr;
    // The latch the game window will feed, set by the shell when the run has
    // a game window; `window` takes it once the window exists.
    NativeKeyboard *window_keys = nullptr;
    const std::atomic<bool> *focused = &EncorePreferences::focused;
    const std::atomic<bool> *modal = nullptr;
    std::function<void(const std::string &)> log;
    std::function<void(std::uint64_t)> stamp_input_time;
    std::function<std::uint64_t()> steady_now_us;
};

// Reads ORV_CHART_AUTOPLAY (and then ORV_CHART_CLOCK, ORV_CHART_OFFSET) and
// ENCORE_DIAGNOSTIC_AUTOPLAY into the state. A clock or offset that is not a
// whole number throws std::invalid_argument naming the variable.
void load_autoplay_environment(PadSourceState &state);

// Pairs of chart time and buttons separated by white space; reading stops at
// the first token that does not parse. A missing file gives none.
std::vector<std::pair<std::int64_t, std::uint32_t>> read_chart_file(const std::filesystem::path &file);

HostPad host_pad_source(PadSourceState &state, std::uint64_t time);

} // namespace orv
