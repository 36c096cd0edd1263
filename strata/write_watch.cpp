// The write watch: reports guest stores to chosen addresses, chosen either by
// the environment (STRATA_WATCH_WRITE, STRATA_WATCH_WRITE_SIZE) or, once set,
// by a runtime list of words.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "strata/guest_memory"
#include "strata/number_text.hpp"
#include "strata/thread_identity.hpp"

namespace strata {
namespace {

// Filters guest stores by address and reports the matches, either to an installed observer or as
// one line on stderr. The addresses come from one of two sources. The environment is parsed once,
// at the first check that needs it, and describes byte ranges; the runtime list describes whole
// words and, once set, replaces the environment completely. GuestMemory::log_write_watch is the
// entry point: it asks watched() first, so a store that misses costs only that lookup.
struct WriteWatch {
    bool enabled = false;
    std::uint32_t address = 0;
    std::uint32_t size = 4;
    std::vector<std::uint32_t> extra_addresses;
};

WriteWatchObserver write_watch_observer = nullptr;
// An empty optional means the environment decides; an optional holding an empty vector means
// nothing is watched.
std::optional<std::vector<std::uint32_t>> runtime_watch_words;

// Any syntax error disables the whole watch, because enabled is set only at the end: "16;32" stops
// at the semicolon and returns the default.
WriteWatch parse_environment_watch() {
    WriteWatch watch;
    const char *text = std::getenv("STRATA_WATCH_WRITE");
    if (text == nullptr || *text == '\0') {
        return watch;
    }
    std::vector<std::uint32_t> numbers;
    const char *p = text;
    for (;;) {
        const std::optional<ParsedU32> number = parse_unsigned_auto_prefix(p);
        if (!number) {
            return watch;
        }
        numbers.push_back(number->value);
        p += number->length;
        if (*p == '\0') {
            break;
        }
        if (*p != ',') {
            return watch;
        }
        ++p;
    }
    watch.address = numbers.front();
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        watch.extra_addresses.push_back(numbers[i] & GuestMemory::kAddressMask);
    }
    // One size serves every listed address. Zero, or a number with trailing text, leaves the
    // default of 4 and the watch still starts.
    if (const char *size_text = std::getenv("STRATA_WATCH_WRITE_SIZE")) {
        const std::optional<ParsedU32> size = parse_unsigned_auto_prefix(size_text);
        if (size && size_text[size->length] == '\0' && size->value != 0) {
            watch.size = size->value;
        }
    }
    watch.enabled = true;
    return watch;
}

const WriteWatch &environment_watch() {
    static const WriteWatch watch = parse_environment_watch();
    return watch;
}

// Half-open ranges, summed in 64 bits so that an end near the top of the 32-bit space cannot wrap.
// A store of 4 at 0x100 does not touch a range starting at 0x104.
bool overlaps(std::uint64_t a, std::uint64_t a_size, std::uint64_t b, std::uint64_t b_size) {
    return b < a + a_size && a < b + b_size;
}

bool watched(std::uint32_t address, std::uint64_t size) {
    if (runtime_watch_words) {
        // Both ends are rounded down to their words: 8 bytes at 0x1002 end at 0x1009, so first is
        // 0x1000 and last is 0x1008, which covers three words.
        const std::uint32_t first = address & GuestMemory::kAddressMask & ~3u;
        const std::uint32_t last =
            ((address & GuestMemory::kAddressMask) + static_cast<std::uint32_t>(size) - 1u) & ~3u;
        const std::vector<std::uint32_t> &words = *runtime_watch_words;
        if (first > last || words.empty()) {
            return false;
        }
        // One bisection finds the lowest watched word at or above `first`; the
        // range is hit when that word is not past `last`.
        const auto hit = std::lower_bound(words.begin(), words.end(), first);
        return hit != words.end() && *hit <= last;
    }
    const WriteWatch &watch = environment_watch();
    if (!watch.enabled || size == 0) {
        return false;
    }
    const std::uint64_t a = address & GuestMemory::kAddressMask;
    if (overlaps(a, size, watch.address & GuestMemory::kAddressMask, watch.size)) {
        return true;
    }
    return std::any_of(watch.extra_addresses.begin(), watch.extra_addresses.end(),
                       [&](std::uint32_t x) { return overlaps(a, size, x, watch.size); });
}

} // namespace

void GuestMemory::log_write_watch(std::uint32_t address, std::uint64_t size, const char *operation,
                                  std::uint64_t old_value, std::uint64_t new_value) {
    if (!watched(address, size)) {
        return;
    }
    // An observer replaces the stderr line. It receives the address as passed in, before masking,
    // and no operation name.
    if (write_watch_observer != nullptr) {
        write_watch_observer(address, size, old_value, new_value);
        return;
    }
    std::fprintf(
        stderr, "[watch-write] uid=%d name=%s pc=0x%08X op=%s address=0x%08X size=%llu old=0x%llx new=0x%llx\n",
        static_cast<int>(runtime_thread_uid()), runtime_thread_name(), static_cast<unsigned>(runtime_dispatch_pc()),
        operation, static_cast<unsigned>(address), static_cast<unsigned long long>(size),
        static_cast<unsigned long long>(old_value), static_cast<unsigned long long>(new_value));
}

void set_write_watch_observer(WriteWatchObserver observer) { write_watch_observer = observer; }

void set_write_watch_words(std::vector<std::uint32_t> words) {
    // watched() compares against masked, word-aligned values and bisects, so the list must be
    // aligned and sorted here. Duplicates do no harm.
    for (std::uint32_t &word : words) {
        word &= GuestMemory::kAddressMask & ~3u;
    }
    std::sort(words.begin(), words.end());
    runtime_watch_words = std::move(words);
}

} // namespace strata
