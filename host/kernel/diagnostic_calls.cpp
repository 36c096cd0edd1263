/*
 * Each line is matched against the sampled prefixes, counted under the first that fits, and either
 * dropped there or passed on to the stream or the kept list, and then to the ring. The running
 * total doubles as the ring's write position, which lets recent rebuild the order without a
 * separate index.
 */
#include "host/kernel/diagnostic_calls.hpp"

#include <algorithm>
#include <ostream>

namespace orv {

// The position of a prefix is also its index in observed_ and omitted_, so reordering changes what
// those counters mean.
const std::array<std::string_view, 15> DiagnosticCalls::sampled_prefixes = {
    "Schedule uid=",
    "Wait uid=",
    "AudioOutput channel=",
    "AtracService nid=",
    "CtrlReadBufferPositive ",
    "GeListFinished ",
    "GeFinishCallback ",
    "DisplaySetFrameBuffer ",
    "GeListArgs ",
    "GeEnqueue ",
    "DcacheWritebackRange ",
    "DcacheWritebackInvalidateRange ",
    "ReferSemaStatus ",
    "CtrlPeekBufferPositive ",
    "DisplayWaitVblankStartMultiCB ",
};

namespace {

bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

} // namespace

void DiagnosticCalls::push_back(std::string line) {
    for (std::size_t i = 0; i < sampled_prefixes.size(); ++i) {
        if (!std::string_view(line).starts_with(sampled_prefixes[i])) {
            continue;
        }
        const std::uint64_t n = ++observed_[i];
        if (!trace_ && n > kAlwaysPrinted && !is_power_of_two(n) && line.find("result=0x8") == std::string::npos) {
            ++omitted_[i];
            return;
        }
        break;
    }
    if (output_ != nullptr) {
        *output_ << "HLE: " << line << '\n';
    } else {
        if (kept_.size() == kKeptLimit) {
            kept_.pop_front();
            ++dropped_;
        }
        kept_.push_back(line);
    }
    ring_[total_ % kRingSize] = std::move(line);
    ++total_;
}

std::vector<std::string> DiagnosticCalls::recent(std::size_t count) const {
    const std::uint64_t n = std::min<std::uint64_t>({count, total_, kRingSize});
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t k = total_ - n; k < total_; ++k) {
        lines.push_back(ring_[k % kRingSize]);
    }
    return lines;
}

} // namespace orv
