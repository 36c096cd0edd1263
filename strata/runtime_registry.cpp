// The runtime object and its function registry: the PC map, the two dense
// tables that make the common lookup an index, and the generated-unit table.

#include <bit>

#include "strata/internal/runtime_internal.hpp"

namespace strata {

namespace {

constexpr std::uint32_t kDenseWindowMask = 0x1FF00000u;
// One 1 MiB window of guest address in 4-byte slots.
constexpr std::size_t kDenseWindowSlots = 0x40000;

bool is_unit_name(const std::string &name) { return name.starts_with(Runtime::kUnitNamePrefix); }

} // namespace

Runtime::Runtime(std::uint32_t ram_size) : memory_(ram_size), nids_(), cpu_{}, import_cache_(256, nullptr) {
    hle_histogram_enabled_ = detail::env_present("STRATA_HLE_HISTOGRAM");
    count_dispatch_work_ = detail::env_present("STRATA_REPORT_DISPATCH_COUNT") ||
                           detail::env_present("STRATA_PROFILE_DISPATCH") || detail::env_present("STRATA_COUNT_PC");
    chain_depth_limit_ = detail::configured_chain_depth_limit();
}

Runtime::~Runtime() = default;

void Runtime::register_function(std::uint32_t pc, RecompiledFunction function, std::string name) {
    if (function == nullptr) {
        throw Error("Attempted to register a null recompiled function");
    }
    const bool chainable = is_unit_name(name);
    FunctionEntry &entry = functions_[pc];
    entry.function = function;
    entry.name = std::move(name);

    const std::uint32_t m = pc & GuestMemory::kAddressMask;
    if ((pc & 3u) != 0 || m < GuestMemory::kRamBase) {
        return;
    }
    // Only RAM PCs get dense slots: anything else would size the tables by
    // address and not by code (a PC near 0x1FFFFFFF would cost gigabytes).
    // Such a PC still overrides a unit whose window reaches it.
    if (m - GuestMemory::kRamBase >= memory_.size()) {
        if (!chainable) {
            mark_unit_overridden(m);
        }
        return;
    }

    if (dense_functions_.empty()) {
        dense_base_ = m & kDenseWindowMask;
        dense_functions_.assign(kDenseWindowSlots, nullptr);
        dense_chainable_.assign(kDenseWindowSlots, nullptr);
    } else if (m < dense_base_) {
        const std::uint32_t new_base = m & kDenseWindowMask;
        const std::size_t prepend = (dense_base_ - new_base) / 4;
        dense_functions_.insert(dense_functions_.begin(), prepend, nullptr);
        dense_chainable_.insert(dense_chainable_.begin(), prepend, nullptr);
        dense_base_ = new_base;
    }
    const std::size_t i = (m - dense_base_) / 4;
    if (i >= dense_functions_.size()) {
        const std::size_t length = (i / kDenseWindowSlots) * kDenseWindowSlots + kDenseWindowSlots;
        dense_functions_.resize(length, nullptr);
        dense_chainable_.resize(length, nullptr);
    }
    dense_functions_[i] = function;
    if (chainable) {
        dense_chainable_[i] = function;
        return;
    }
    dense_chainable_[i] = nullptr;
    mark_unit_overridden(m);
}

// A PC registered under a name that is not a unit's takes its unit out of the
// unit table for good: dispatch and chains find it through the registry.
void Runtime::mark_unit_overridden(std::uint32_t masked) {
    if (unit_span_ != 0 && masked >= unit_base_) {
        const std::uint64_t u = (masked - unit_base_) / unit_span_;
        if (u < kUnitCount) {
            unit_overridden_[u] = 1;
            unit_direct_blocked_[u] = 1;
            unit_wrappers_[u] = nullptr;
        }
    }
}

void Runtime::register_generated_unit(std::uint32_t unit, std::uint32_t base, std::uint32_t span,
                                      RecompiledFunction wrapper, UnitEntryFunction entry) {
    if (span == 0 || wrapper == nullptr || unit >= kUnitCount || !units_enabled_ ||
        static_cast<std::uint64_t>(unit) * span > (base & GuestMemory::kAddressMask)) {
        return;
    }
    const std::uint32_t implied_base = (base & GuestMemory::kAddressMask) - unit * span;
    if (unit_span_ == 0) {
        unit_base_ = implied_base;
        unit_span_ = span;
        unit_span_pow2_ = std::has_single_bit(span);
        unit_span_shift_ = static_cast<std::uint32_t>(std::countr_zero(span));
        unit_table_active_ = true;
    } else if (span != unit_span_ || implied_base != unit_base_) {
        disable_units();
        return;
    }
    if (unit_overridden_[unit] == 0) {
        unit_wrappers_[unit] = wrapper;
    }
    unit_entries_[unit] = entry;
}

// Conflicting unit geometry: the unit table is gone for good and everything
// falls back to the dense tables and the map.
void Runtime::disable_units() {
    unit_wrappers_.fill(nullptr);
    unit_overridden_.fill(0);
    unit_direct_blocked_.fill(1);
    unit_base_ = 0;
    unit_span_ = 0;
    units_enabled_ = false;
    unit_table_active_ = false;
    unit_span_pow2_ = false;
    unit_span_shift_ = 0;
}

RecompiledFunction Runtime::lookup_mapped_function(std::uint32_t pc) const {
    const auto it = functions_.find(pc);
    return it == functions_.end() ? nullptr : it->second.function;
}

RecompiledFunction Runtime::lookup_chainable(std::uint32_t masked) const {
    const std::uint32_t e = masked - dense_base_;
    if ((e & 3u) != 0 || e / 4 >= dense_chainable_.size()) {
        return nullptr;
    }
    return dense_chainable_[e / 4];
}

const Runtime::FunctionEntry *Runtime::lookup_entry(std::uint32_t pc) const {
    const auto it = functions_.find(pc);
    return it == functions_.end() ? nullptr : &it->second;
}

RecompiledFunction Runtime::lookup_generated_unit(std::uint32_t pc) const {
    const std::uint32_t k = unit_of(pc & GuestMemory::kAddressMask);
    return k == kNoUnit ? nullptr : unit_wrappers_[k];
}

void Runtime::set_game_root(const std::filesystem::path &root) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(root, error);
    if (error) {
        throw file_error("Cannot resolve game root", root, error);
    }
    game_root_ = std::move(canonical);
}

std::filesystem::path Runtime::translate_path(const std::string &guest_path) const {
    std::string path = guest_path;
    if (const auto colon = path.find(':'); colon != std::string::npos) {
        path.erase(0, colon + 1);
    }
    std::size_t lead = 0;
    while (lead < path.size() && (path[lead] == '/' || path[lead] == '\\')) {
        ++lead;
    }
    path.erase(0, lead);
    for (char &c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    std::filesystem::path relative;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string_view component(path.data() + start, end - start);
        if (component == "..") {
            throw Error("Rejected PSP path traversal: " + guest_path);
        }
        if (!component.empty() && component != ".") {
            relative /= std::filesystem::path(std::string(component));
        }
        start = end + 1;
    }
    return relative.empty() ? game_root_ : game_root_ / relative;
}

} // namespace strata
