/*
 * Turns guest paths into host paths and checks where they lead. join_guest_components cleans and
 * refuses by text alone, join_ignoring_case looks at the disk to find the real spelling, and
 * weakly_canonical_or_self prepares a path for the purely textual test in inside_or_equal.
 */
#include "host/content/path_lookup.hpp"

#include <optional>
#include <string>
#include <system_error>

namespace orv {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Taking the smallest name makes the result independent of listing order: "SAVE" beats "Save".
std::optional<std::string> match_in(const std::filesystem::path &folder, std::string_view name) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::optional<std::string> best;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string entry = it->path().filename().string();
        if (equal_ignoring_case(entry, name) && (!best || entry < *best)) best = std::move(entry);
    }
    return best;
}

} // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// `out` may already hold components, and after a fault it keeps those added so far. "a//./b" adds
// "a/b"; "a/../b" adds "a" and returns unsafe.
ComponentFault join_guest_components(std::string_view rest, std::size_t max_length, std::string &out) {
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t next = rest.find('/', pos);
        if (next == std::string_view::npos) next = rest.size();
        const std::string_view part = rest.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find(':') != std::string_view::npos || part.find('\0') != std::string_view::npos)
            return ComponentFault::unsafe;
        if (part.size() > max_length) return ComponentFault::too_long;
        if (!out.empty()) out += '/';
        out += part;
    }
    return ComponentFault::none;
}

bool inside_or_equal(const std::filesystem::path &canonical, const std::filesystem::path &root) {
    const std::filesystem::path rel = canonical.lexically_relative(root);
    // Equal paths give ".", which passes. For root /a/b, /a/bc gives "../bc" and fails where a
    // plain prefix test would accept it. An empty result means no relative path exists.
    return !rel.empty() && *rel.begin() != "..";
}

std::filesystem::path weakly_canonical_or_self(const std::filesystem::path &path) {
    std::error_code ec;
    std::filesystem::path out = std::filesystem::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

std::filesystem::path join_ignoring_case(const std::filesystem::path &base, std::string_view relative) {
    std::filesystem::path out = base;
    bool matching = true; // once a component is missing, nothing below it exists
    std::size_t pos = 0;
    // The <= allows one more round after a trailing '/', where the empty last part adds the
    // closing separator.
    while (pos <= relative.size()) {
        std::size_t next = relative.find('/', pos);
        if (next == std::string_view::npos) next = relative.size();
        const std::string_view part = relative.substr(pos, next - pos);
        const bool last = next == relative.size();
        if (part.empty()) {
            if (last && !relative.empty() && relative.back() == '/') out /= "";
        } else if (!matching || part == "." || part == "..") {
            out /= std::string(part);
        } else {
            std::error_code ec;
            std::filesystem::path exact = out / std::string(part);
            // The exact spelling wins over other matches. With PSP on disk, "psp/NEW/x" becomes
            // "PSP/NEW/x": NEW is missing, so x is appended without a lookup.
            if (std::filesystem::symlink_status(exact, ec).type() != std::filesystem::file_type::not_found && !ec) {
                out = std::move(exact);
            } else if (auto found = match_in(out, part)) {
                out /= *found;
            } else {
                out = std::move(exact);
                matching = false;
            }
        }
        pos = next + 1;
    }
    return out;
}

} // namespace orv
