/*
 * Turns host input into timed controller samples for the guest, and supplies that input from live
 * devices, replay files or autoplay. NativeControls::update queues one sample per elapsed period
 * from its pad source, and read copies the newest ones to guest memory and empties the queue.
 * host_pad_source can act as such a source: without an input replay it reads the live pad,
 * otherwise it combines the replay, an anchored replay and the autoplay presses. PadSourceState
 * carries what must last between readings, such as the chart's starting count and the last note
 * pressed.
 */
#include "host/shell/controls.hpp"

#include "host/shell/line_file.hpp"
#include "host/shell/settings.hpp"

#include "strata/guest_memory"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace orv {

namespace {

// Packs lx in the low byte and ly in the high byte, so a centred stick (128, 128) is 0x8080; read
// unpacks it in the same order.
std::uint16_t stick_word(std::uint8_t lx, std::uint8_t ly) { return static_cast<std::uint16_t>(lx | (ly << 8)); }

// Succeeds only if the number uses up the whole text: "12x", " 12" and "+12" are refused, as is a
// value too large for T. Numbers are decimal, so "0x10" fails too.
template <typename T>
bool parse_whole(std::string_view text, T &value) {
    if (text.empty()) return false;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// Automatic base as C's strtoul: 0x hexadecimal, a leading 0 octal, else
// decimal; with 32-bit meaning (no minus, nothing above 0xFFFFFFFF).
bool parse_address(const std::string &text, std::uint32_t &value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ' || text[0] == '\t') return false;
    // strtoull sets errno on overflow but does not reset it on success, so an older error would
    // otherwise refuse a good address.
    errno = 0;
    char *end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end != text.c_str() + text.size() || parsed > 0xFFFFFFFFull) return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

std::uint64_t steady_microseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Stamps the time at which a reading was completed, using the state's own clock when one is set
// and the steady clock otherwise.
void finish(PadSourceState &state) {
    const std::uint64_t now = state.steady_now_us ? state.steady_now_us() : steady_microseconds();
    if (state.stamp_input_time) state.stamp_input_time(now);
}

// Host devices count as active only with a window that has focus, no open settings menu and no
// modal state. A missing focus or modal flag does not hold input back.
HostPad live_reading(PadSourceState &state) {
    const bool menu = EncorePreferences::menu_open.load();
    const bool active =
        state.window && (!state.focused || state.focused->load()) && !menu && !(state.modal && state.modal->load());
    HostPad reading = read_host_pad(active);
    if (state.window) {
        // Comes before bits() below, which is merged whether or not input is active.
        if (!active) state.window->take();
        reading.buttons |= state.window->bits();
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return reading;
}

// Presses chart buttons by a counter in guest memory. The first reading that gets past the checks
// fixes the starting count, so chart times are relative to that moment and not to the counter's
// own zero.
void chart_presses(PadSourceState &state, HostPad &reading) {
    if (state.chart_events.empty() || state.chart_clock_address == 0 || !state.anchored || !state.memory) return;
    if (!state.memory->contains(state.chart_clock_address, 4)) return;
    const std::uint32_t counter = state.memory->load32(state.chart_clock_address);
    if (!state.chart_started) {
        state.chart_start_count = counter;
        state.chart_started = true;
        if (state.log) state.log("ChartAutoplayStart counter=" + std::to_string(counter));
    }
    // The unsigned 32-bit subtraction survives a counter wrap: start 0xFFFFFFFE and counter 3 give
    // 5, and an offset of 2 leaves 3. Widening comes afterwards so that a positive offset can make
    // the result negative before the chart begins.
    const std::int64_t elapsed =
        static_cast<std::int64_t>(static_cast<std::uint32_t>(counter - state.chart_start_count)) - state.chart_offset;
    for (const auto &[time, buttons] : state.chart_events) {
        // Each event is held for three counts: one at time 10 is pressed at 10, 11 and 12.
        // Overlapping events combine.
        if (time <= elapsed && elapsed < time + 3) reading.buttons |= buttons;
    }
}

// The note record's type (at +1112) picks the face button; the press is due
// while the note's time left (at +1132) is within -0.05 .. 0.02 seconds.
void diagnostic_presses(PadSourceState &state, HostPad &reading) {
    if (!state.diagnostic_autoplay || state.diagnostic_base == 0 || !state.memory) return;
    strata::GuestMemory &memory = *state.memory;
    // 56 bytes just cover the note pointer at +52, and 1136 below just cover the float at +1132.
    if (!memory.contains(state.diagnostic_base, 56)) return;
    const std::uint32_t note = memory.load32(state.diagnostic_base + 52);
    if (note == 0 || !memory.contains(note, 1136)) return;
    const std::uint32_t type = memory.load32(note + 1112);
    const float left = std::bit_cast<float>(memory.load32(note + 1132));
    static constexpr std::uint32_t kTypeButtons[] = {psp::kTriangle, psp::kCircle, psp::kCross, psp::kSquare};
    // The finite test is needed because a NaN would pass both range comparisons, which are false
    // for it. The type bounds keep the table index within 0 to 3.
    if (type < 6 || type > 9 || !std::isfinite(left) || left < -0.05f || left > 0.02f) return;
    // Counts and logs a note once, while the button stays pressed on each reading that finds the
    // note still due.
    if (note != state.last_diagnostic_note) {
        state.last_diagnostic_note = note;
        ++state.diagnostic_presses;
        if (state.log) {
            char text[64];
            std::snprintf(text, sizeof text, "%.6f", static_cast<double>(left));
            state.log("EncoreDiagnosticPress count=" + std::to_string(state.diagnostic_presses) +
                      " type=" + std::to_string(type) + " left=" + text);
        }
    }
    reading.buttons |= kTypeButtons[type - 6];
}

} // namespace

// Lays out a 16-byte little-endian record: time at 0, buttons at 4, lx at 8, ly at 9 and zeros
// after that. Buttons 0x4000 become the bytes 00 40 00 00. Callers check the destination range
// first.
void write_control_record(strata::GuestMemory &memory, std::uint32_t address, std::uint32_t time, std::uint32_t buttons,
                          std::uint8_t lx, std::uint8_t ly) {
    std::uint8_t record[16] = {};
    for (int i = 0; i < 4; ++i) {
        record[i] = static_cast<std::uint8_t>(time >> (8 * i));
        record[4 + i] = static_cast<std::uint8_t>(buttons >> (8 * i));
    }
    record[8] = lx;
    record[9] = ly;
    memory.copy_in(address, record);
}

// The override wins over the guest's cycle, and the default serves a cycle of 0. The result must
// not be zero, because update divides by it and steps by it.
std::uint64_t NativeControls::period() const {
    if (period_override != 0) return period_override;
    if (cycle != 0) return cycle;
    return kDefaultSamplingPeriod;
}

// Queues one sample for each period that has ended by now and leaves next_time later than now. A
// next_time of 0 means not started, so the first call samples at once.
void NativeControls::update(std::uint64_t now) {
    if (next_time == 0) next_time = now;
    if (now < next_time) return;
    const HostPad plain = pad_source ? pad_source() : HostPad{};
    const std::uint64_t step = period();
    const std::uint64_t due = (now - next_time) / step;
    // After a long gap, skips whole periods so that the loop makes exactly kMaxQueuedSamples
    // samples, the latest ones. Moving by multiples of step keeps the sampling phase.
    if (due >= kMaxQueuedSamples) next_time += step * (due - (kMaxQueuedSamples - 1));
    while (next_time <= now) {
        // A timed source is asked for each sample's own moment; without one, all samples caught up
        // in this call share the single reading taken above.
        const HostPad reading = timed_pad_source ? timed_pad_source(next_time) : plain;
        ControlSample sample;
        sample.full_time = next_time - input_offset;
        sample.time = static_cast<std::uint32_t>(sample.full_time);
        sample.buttons = reading.buttons;
        sample.stick = analog ? stick_word(reading.lx, reading.ly) : stick_word(128, 128);
        queue.push_back(sample);
        if (queue.size() > kMaxQueuedSamples) queue.pop_front();
        next_time += step;
    }
}

// Delivers the newest samples, oldest of them first, and returns how many. With five queued and a
// count of 2, entries 3 and 4 are written and the other three are dropped with the rest of the
// queue. The caller has checked the guest range.
std::uint32_t NativeControls::read(strata::GuestMemory &memory, std::uint32_t address, std::uint32_t count) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, queue.size()));
    last_delivery = {};
    if (n == 0) return 0;
    // Reads the pad again for the newest sample just before delivery, so the guest gets current
    // input instead of the state at queueing time; its timestamp stays.
    if (timed_pad_source || pad_source) {
        ControlSample &newest = queue.back();
        const HostPad reading = timed_pad_source ? timed_pad_source(newest.full_time) : pad_source();
        newest.buttons = reading.buttons;
        newest.stick = analog ? stick_word(reading.lx, reading.ly) : stick_word(128, 128);
    }
    last_delivery.count = n;
    // Starts with all bits set because each record is ANDed in: 0x4001 followed by 0x4000 leaves
    // 0x4000, the buttons held throughout the delivery.
    last_delivery.common_buttons = 0xFFFFFFFFu;
    const std::size_t first = queue.size() - n;
    for (std::uint32_t i = 0; i < n; ++i) {
        const ControlSample &sample = queue[first + i];
        write_control_record(memory, address + 16 * i, sample.time, sample.buttons,
                             static_cast<std::uint8_t>(sample.stick & 0xFF),
                             static_cast<std::uint8_t>(sample.stick >> 8));
        last_delivery.common_buttons &= sample.buttons;
        last_delivery.last_time = sample.time;
        last_delivery.last_buttons = sample.buttons;
    }
    queue.clear();
    return n;
}

// Takes a reading without touching the queue. A timed source is asked for the next due sample's
// time, and a digital mode centres the stick.
HostPad NativeControls::fresh_reading() {
    HostPad reading;
    if (timed_pad_source) {
        reading = timed_pad_source(next_time);
    } else if (pad_source) {
        reading = pad_source();
    }
    if (!analog) reading.lx = reading.ly = 128;
    return reading;
}

// Parses into a local list and replaces events only after the last line passes, so a failed load
// keeps the earlier replay. Each event is four decimal fields: time, buttons, lx and ly, as in
// "20000 16384 128 128". Empty lines and those starting with # are skipped but still count in the
// reported line number.
void ControlReplay::load(const std::filesystem::path &file) {
    const LineFile content = read_line_file(file);
    if (content.state != LineFileState::read) throw std::runtime_error("Cannot read controller replay");
    std::vector<Event> loaded;
    for (std::size_t i = 0; i < content.lines.size(); ++i) {
        const std::string &line = content.lines[i];
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string_view> tokens = split_blanks(line);
        Event event;
        unsigned lx = 0, ly = 0;
        const bool ok = tokens.size() == 4 && parse_whole(tokens[0], event.time) &&
                        parse_whole(tokens[1], event.buttons) && parse_whole(tokens[2], lx) &&
                        parse_whole(tokens[3], ly) && lx <= 255 && ly <= 255 &&
                        (loaded.empty() || event.time > loaded.back().time) && loaded.size() < kMaxEvents;
        if (!ok) throw std::runtime_error("Invalid controller replay event (line " + std::to_string(i + 1) + ")");
        event.lx = static_cast<std::uint8_t>(lx);
        event.ly = static_cast<std::uint8_t>(ly);
        loaded.push_back(event);
    }
    if (loaded.empty()) throw std::runtime_error("Empty controller replay");
    events = std::move(loaded);
}

// Finds the last event at or before the time, so a state holds until the next one. With events at
// 100 and 300, time 250 gives the first, 300 the second and 99 null. The pointer refers into
// events and is invalid after a new load.
const ControlReplay::Event *ControlReplay::at(std::uint64_t time) const {
    const auto after = std::upper_bound(events.begin(), events.end(), time,
                                        [](std::uint64_t t, const Event &e) { return t < e.time; });
    return after == events.begin() ? nullptr : &*(after - 1);
}

// Reads pairs of decimal time and buttons, and ends quietly at the first pair that does not parse,
// keeping those before it. A file that cannot be opened gives an empty list, which leaves chart
// presses off.
std::vector<std::pair<std::int64_t, std::uint32_t>> read_chart_file(const std::filesystem::path &file) {
    std::vector<std::pair<std::int64_t, std::uint32_t>> events;
    std::ifstream in(file);
    std::string time_text, buttons_text;
    while (in >> time_text >> buttons_text) {
        std::int64_t time = 0;
        std::uint32_t buttons = 0;
        if (!parse_whole(time_text, time) || !parse_whole(buttons_text, buttons)) break;
        events.emplace_back(time, buttons);
    }
    return events;
}

// Clock and offset are looked at only when a chart is named. Malformed values throw here, at load
// time, instead of going unnoticed during play.
void load_autoplay_environment(PadSourceState &state) {
    if (const char *chart = std::getenv("ORV_CHART_AUTOPLAY")) {
        state.chart_events = read_chart_file(chart);
        if (const char *clock = std::getenv("ORV_CHART_CLOCK")) {
            if (!parse_address(clock, state.chart_clock_address)) {
                throw std::invalid_argument(std::string("ORV_CHART_CLOCK is not an address: ") + clock);
            }
        }
        if (const char *offset = std::getenv("ORV_CHART_OFFSET")) {
            if (!parse_whole(std::string_view(offset), state.chart_offset)) {
                throw std::invalid_argument(std::string("ORV_CHART_OFFSET is not a whole number: ") + offset);
            }
        }
    }
    // Only the variable's presence counts, so even a value of 0 turns it on.
    state.diagnostic_autoplay = std::getenv("ENCORE_DIAGNOSTIC_AUTOPLAY") != nullptr;
}

// Replay input excludes the live pad, and the anchored replay, chart and diagnostic presses take
// part only when an input replay is loaded. Both paths end in finish, so each reading gets its
// time stamp.
HostPad host_pad_source(PadSourceState &state, std::uint64_t time) {
    if (state.input_replay.empty()) {
        const HostPad reading = live_reading(state);
        finish(state);
        return reading;
    }
    HostPad reading;
    if (const ControlReplay::Event *event = state.input_replay.at(time)) {
        reading = {event->buttons, event->lx, event->ly};
    }
    // The anchored replay runs on its own clock, starting at 0 at the anchor: with an anchor of
    // 5000, time 5200 looks up 200. Only its buttons are added; the stick stays with the main
    // replay.
    if (state.anchored && time >= state.anchor_time) {
        if (const ControlReplay::Event *event = state.anchored_replay.at(time - state.anchor_time)) {
            reading.buttons |= event->buttons;
        }
    }
    chart_presses(state, reading);
    diagnostic_presses(state, reading);
    finish(state);
    return reading;
}

} // namespace orv
