#include "launcher/script_lines.hpp"

#include <cctype>
#include <limits>

namespace orv::launcher {

LauncherState::Snapshot LauncherState::snapshot() {
    std::lock_guard lock(mutex);
    return {progress, status};
}

void LauncherState::set_progress(int percent, std::string text) {
    std::lock_guard lock(mutex);
    progress = percent;
    status = std::move(text);
}

void LauncherState::fail(std::string text) {
    std::lock_guard lock(mutex);
    failure = std::move(text);
}

std::string LauncherState::failure_text() {
    std::lock_guard lock(mutex);
    return failure;
}

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        unsigned char lead = static_cast<unsigned char>(bytes[at]);
        std::size_t length = lead < 0x80             ? 1
                             : (lead & 0xE0) == 0xC0 ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
        bool valid = length != 0 && at + length <= bytes.size();
        std::uint32_t code = length == 1   ? lead
                             : length == 2 ? lead & 0x1Fu
                             : length == 3 ? lead & 0x0Fu
                                           : lead & 0x07u;
        for (std::size_t k = 1; valid && k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(bytes[at + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed too.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (code < smallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)) {
            valid = false;
        }
        if (valid) {
            out.append(bytes.substr(at, length));
            at += length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++at;
        }
    }
    return out;
}

std::optional<std::int32_t> parse_percent(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    std::int64_t value = 0;
    bool digits = false;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        digits = true;
        value = value * 10 + (text[at] - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
            return std::nullopt;
        }
    }
    if (!digits) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

ScriptLines::ScriptLines(std::function<void(int, std::string)> on_progress) : on_progress_(std::move(on_progress)) {}

void ScriptLines::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        line(std::string_view(pending_).substr(start, end - start));
    }
    pending_.erase(0, start);
}

void ScriptLines::finish() {
    if (!pending_.empty()) {
        std::string last;
        last.swap(pending_);
        line(last);
    }
}

void ScriptLines::line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    constexpr std::string_view progress_prefix = "PROGRESS|";
    constexpr std::string_view ready_prefix = "READY|";
    constexpr std::string_view error_prefix = "ERROR|";
    if (text.starts_with(progress_prefix)) {
        std::string_view rest = text.substr(progress_prefix.size());
        std::size_t bar = rest.find('|');
        if (bar == std::string_view::npos) {
            return;
        }
        std::optional<std::int32_t> percent = parse_percent(rest.substr(0, bar));
        if (!percent) {
            return;
        }
        int clamped = *percent < 0 ? 0 : *percent > 100 ? 100 : static_cast<int>(*percent);
        on_progress_(clamped, valid_utf8(rest.substr(bar + 1)));
    } else if (text.starts_with(ready_prefix)) {
        std::string_view rest = text.substr(ready_prefix.size());
        std::size_t bar = rest.find('|');
        game_folder_ = std::string(rest.substr(0, bar));
        if (bar != std::string_view::npos) {
            std::string_view language = rest.substr(bar + 1);
            if (language == "en" || language == "ja") {
                language_ = std::string(language);
            }
        }
    } else if (text.starts_with(error_prefix)) {
        error_text_ = std::string(text.substr(error_prefix.size()));
    }
}

} // namespace orv::launcher
