// System-function binding: handlers by library and NID, the per-slot cache the
// import wrappers go through, the call histogram and native fast paths.

#include <algorithm>
#include <cstdio>

#include "strata/hex.hpp"
#include "strata/internal/runtime_internal.hpp"

namespace strata {

namespace {

// Slots are import indices (a few hundred); a slot beyond this is still served,
// just without a cache entry, so a bad slot number cannot grow the cache to
// gigabytes.
constexpr std::uint32_t kMaxCachedSlot = 0x10000;

} // namespace

void Runtime::register_hle(std::string library, std::uint32_t nid, HleHandler handler) {
    // Assigning into the existing node keeps every cached pointer to it valid.
    hle_[std::move(library)][nid] = std::move(handler);
}

// The colon is what report_hle_histogram splits on to get the library and NID back, so the two
// must change together.
std::string Runtime::hle_key(std::string_view library, std::uint32_t nid) {
    std::string key(library);
    key += ':';
    key += hex32(nid);
    return key;
}

void Runtime::count_import(std::string_view library, std::uint32_t nid) { ++hle_counts_[hle_key(library, nid)]; }

// Looks up without adding entries. The pointer refers to the handler stored in the map, which is
// why the import cache can hold on to it; an unknown library or NID gives null.
HleHandler *Runtime::find_hle(std::string_view library, std::uint32_t nid) {
    const auto lib = hle_.find(library);
    if (lib == hle_.end()) {
        return nullptr;
    }
    const auto it = lib->second.find(nid);
    return it == lib->second.end() ? nullptr : &it->second;
}

void Runtime::call_import_handler(HleHandler &handler, AllegrexContext &ctx) {
    handler(*this, ctx);
    // The hook is skipped when the handler stopped the runtime, so it does not act on a run that
    // is ending.
    if (const RuntimePostImportHook hook = detail::g_post_import_hook; hook != nullptr && !stopped_) {
        hook(*this, ctx);
    }
}

void Runtime::stop_missing_import(std::string_view library, std::uint32_t nid) {
    const auto name = nids_.resolve(library, nid);
    std::string reason = "Missing HLE import ";
    reason += library;
    reason += "::";
    reason += name ? *name : hex32(nid);
    stop(std::move(reason));
}

// On a cache hit the library and NID are used only for counting, so a slot must stand for the same
// import on every call.
void Runtime::invoke_import_cached(std::uint32_t slot, std::string_view library, std::uint32_t nid,
                                   AllegrexContext &ctx) {
    // Counted before the lookup, so the histogram includes calls to imports that have no handler.
    if (hle_histogram_enabled_) {
        count_import(library, nid);
    }
    if (slot < import_cache_.size()) {
        if (HleHandler *cached = import_cache_[slot]; cached != nullptr) [[likely]] {
            call_import_handler(*cached, ctx);
            return;
        }
    }
    HleHandler *handler = find_hle(library, nid);
    // A miss is not cached, so a handler registered later is found on the next call.
    if (handler == nullptr) {
        stop_missing_import(library, nid);
        return;
    }
    if (slot < kMaxCachedSlot) {
        if (slot >= import_cache_.size()) {
            // The gap is filled with null, which reads as not cached: slot 300 on a cache of 120
            // entries grows it to 301 and leaves 120 to 299 null.
            import_cache_.resize(static_cast<std::size_t>(slot) + 1, nullptr);
        }
        import_cache_[slot] = handler;
    }
    call_import_handler(*handler, ctx);
}

void Runtime::invoke_import(std::string_view library, std::uint32_t nid, AllegrexContext &ctx) {
    if (hle_histogram_enabled_) {
        count_import(library, nid);
    }
    if (HleHandler *handler = find_hle(library, nid); handler != nullptr) {
        call_import_handler(*handler, ctx);
        return;
    }
    stop_missing_import(library, nid);
}

std::vector<std::pair<std::string, std::uint64_t>> Runtime::hle_histogram() const {
    std::vector<std::pair<std::string, std::uint64_t>> pairs(hle_counts_.begin(), hle_counts_.end());
    // The highest count comes first and equal counts are ordered by key, so the same counts print
    // in the same order on every run.
    std::sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return pairs;
}

void Runtime::report_hle_histogram(std::uint64_t limit) const {
    if (!hle_histogram_enabled_) {
        return;
    }
    const auto pairs = hle_histogram();
    // The total covers all imports, even those whose lines are cut off by the limit below.
    std::uint64_t calls = 0;
    for (const auto &pair : pairs) {
        calls += pair.second;
    }
    std::string text =
        "[hle-histogram] unique=" + std::to_string(pairs.size()) + " calls=" + std::to_string(calls) + "\n";
    for (std::size_t i = 0; i < pairs.size() && i < limit; ++i) {
        const std::string &key = pairs[i].first;
        std::string name = "unknown";
        if (const auto colon = key.find(':'); colon != std::string::npos) {
            std::string_view nid_text = std::string_view(key).substr(colon + 1);
            // The prefix is removed and then added back in one form, so the number is parsed as
            // hexadecimal whether or not the key carried it.
            if (nid_text.starts_with("0x") || nid_text.starts_with("0X")) {
                nid_text.remove_prefix(2);
            }
            const auto nid = parse_auto_base("0x" + std::string(nid_text), 0xFFFFFFFFu);
            if (nid) {
                if (auto resolved =
                        nids_.resolve(std::string_view(key).substr(0, colon), static_cast<std::uint32_t>(*nid))) {
                    name = std::move(*resolved);
                }
            }
        }
        // The name stays "unknown" when the key does not parse or the NID does not resolve; the
        // count is printed in either case.
        text += "[hle-histogram] " + key + " count=" + std::to_string(pairs[i].second) + " name=" + name + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Addresses are masked, so those that differ only in masked-off bits share an entry. A null
// function removes the entry, and the address goes back to the normal lookup.
void Runtime::register_native_fast_path(std::uint32_t pc, RecompiledFunction function) {
    const std::uint32_t m = pc & GuestMemory::kAddressMask;
    if (function == nullptr) {
        native_fast_paths_.erase(m);
    } else {
        native_fast_paths_[m] = function;
    }
}

void Runtime::invoke_native_fast_path(std::uint32_t pc, AllegrexContext &ctx) {
    const std::uint32_t m = pc & GuestMemory::kAddressMask;
    const std::uint32_t c = ctx.pc & GuestMemory::kAddressMask;
    // The fast path applies only while the context still stands at the requested pc. A registered
    // native function is then preferred over the recompiled one, and having neither is an error.
    if (c == m) {
        RecompiledFunction function = nullptr;
        if (const auto it = native_fast_paths_.find(m); it != native_fast_paths_.end()) {
            function = it->second;
        } else {
            function = lookup_function(m);
        }
        if (function == nullptr) {
            throw Error("Missing AOT function for native fast path " + hex32(m));
        }
        function(*this, ctx);
        // Register 0 must read as zero, so whatever the function left there is cleared.
        ctx.gpr[0] = 0;
        return;
    }
    // The context has already moved on: continue there only through a unit wrapper.
    if (const RecompiledFunction function = lookup_chainable(c); function != nullptr) {
        // When no chainable wrapper exists for the current pc, nothing is called and the context
        // is left as it was.
        function(*this, ctx);
        ctx.gpr[0] = 0;
    }
}

} // namespace strata
