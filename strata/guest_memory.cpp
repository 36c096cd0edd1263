/*
 * Keeps the guest's RAM, video memory and scratchpad in three host buffers and turns guest
 * addresses into offsets in them. The ordinary accessors go through classify, which picks the
 * region, and resolve, which adds the error and the VRAM hook; block operations test a whole range
 * first and then work in pieces. The aot_ functions reach the same memory by shorter routes where
 * the bytes are contiguous in one buffer, and otherwise fall back to the ordinary accessors. The
 * VRAM hook is state of the calling thread, so each thread has to set its own.
 */
#include "strata/guest_memory"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "strata/error.hpp"
#include "strata/hex.hpp"

namespace strata {
namespace {

constexpr std::uint64_t kScratchpadEnd = GuestMemory::kScratchpadBase + GuestMemory::kScratchpadSize;
constexpr std::uint64_t kVramWindowEnd = GuestMemory::kVramBase + GuestMemory::kVramWindowSize;

// The calling thread's guard of VRAM accesses; zero at thread start.
thread_local const GuestMemory *native_vram_owner = nullptr;
thread_local NativeVramAccessHook native_vram_hook = nullptr;
thread_local void *native_vram_argument = nullptr;
thread_local std::uint32_t native_vram_suppressed = 0;

// The mask ignores bits 29-31 and the low 23 bits, so it matches an 8 MiB window whatever the top
// three address bits are.
bool in_vram_window(std::uint32_t address) { return (address & 0x1F800000u) == GuestMemory::kVramBase; }

bool vram_hook_applies(const GuestMemory *memory, std::uint64_t size) {
    return size != 0 && native_vram_owner == memory && native_vram_hook != nullptr && native_vram_suppressed == 0;
}

std::uint32_t validated_ram_size(std::uint32_t ram_size) {
    // Refused before anything is allocated, so an absurd size cannot exhaust memory first.
    if (ram_size != GuestMemory::kRamSize32 && ram_size != GuestMemory::kRamSize64) {
        throw Error("PSP RAM size must be 32 MiB or 64 MiB");
    }
    return ram_size;
}

// make_unique for an array value-initialises it, so the bytes start at zero.
std::unique_ptr<std::uint8_t[]> zeroed(std::uint32_t size) { return std::make_unique<std::uint8_t[]>(size); }

template <typename T>
T read_le(const std::uint8_t *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T>
void write_le(std::uint8_t *p, T value) {
    std::memcpy(p, &value, sizeof value);
}

// In the four merges s is the address's byte position in its aligned word times 8: 0, 8, 16 or 24.
// The left load puts the bytes up to the address at the top of the register. With w 0x44332211,
// reg 0xAABBCCDD and s 8 it gives 0x2211CCDD. The mask starts at 24 bits so that no shift reaches
// 32, which would be undefined.
std::uint32_t merge_left_load(std::uint32_t w, std::uint32_t reg, std::uint32_t s) {
    return (w << (24 - s)) | (reg & (0x00FFFFFFu >> s));
}
// Brings down the bytes from the address to the end of the word and keeps the register's upper
// bytes: the same inputs give 0xAA443322. A left load at address + 3 and a right load at address
// together read one unaligned word.
std::uint32_t merge_right_load(std::uint32_t w, std::uint32_t reg, std::uint32_t s) {
    return (w >> s) | (reg & (0xFFFFFF00u << (24 - s)));
}
// The value's top bytes go to the word's low end, up to the address. With w 0x44332211, v
// 0xAABBCCDD and s 8 the word becomes 0x4433AABB.
std::uint32_t merge_left_store(std::uint32_t w, std::uint32_t v, std::uint32_t s) {
    return (v >> (24 - s)) | (w & (0xFFFFFF00u << s));
}
// The value's low bytes fill the word from the address upward, and the bytes below it stay: the
// same inputs give 0xBBCCDD11.
std::uint32_t merge_right_store(std::uint32_t w, std::uint32_t v, std::uint32_t s) {
    return (v << s) | (w & (0x00FFFFFFu >> (24 - s)));
}

} // namespace

// The comma operator runs the size check before the vram buffer is allocated. fast_ram is taken
// from ram, so ram must be declared before it in the class. Each fast_limit is the last offset
// where an access of that width fits; for 0x02000000 bytes, fast_limit32 is 0x01FFFFFC. The watch
// is on when the variable exists, whatever its value.
GuestMemory::GuestMemory(std::uint32_t ram_size_)
    : vram((validated_ram_size(ram_size_), zeroed(kVramSize))), ram(zeroed(ram_size_)), fast_ram(ram.get()),
      fast_limit8(ram_size_ - 1), fast_limit16(ram_size_ - 2), fast_limit32(ram_size_ - 4),
      watch_writes(std::getenv("STRATA_WATCH_WRITE") != nullptr), scratchpad(zeroed(kScratchpadSize)),
      ram_size(ram_size_) {}

GuestMemory::~GuestMemory() = default;

std::uint8_t *GuestMemory::region_bytes(Region region) {
    switch (region) {
    case Region::vram: return vram.get();
    case Region::ram: return ram.get();
    case Region::scratchpad: return scratchpad.get();
    }
    return nullptr;
}

const std::uint8_t *GuestMemory::region_bytes(Region region) const {
    return const_cast<GuestMemory *>(this)->region_bytes(region);
}

std::uint64_t GuestMemory::region_size(Region region) const {
    switch (region) {
    case Region::vram: return kVramSize;
    case Region::ram: return ram_size;
    case Region::scratchpad: return kScratchpadSize;
    }
    return 0;
}

// Accepts a range only when it lies whole in one region, and leaves out untouched otherwise. Size
// 0 is accepted even right at the end of RAM, while a 4-byte range with only 2 bytes left there is
// refused. The VRAM hook is not called here.
bool GuestMemory::classify(std::uint32_t address, std::uint64_t size, Resolved &out) const {
    const std::uint64_t m = address & kAddressMask;
    if ((address & 0x1FFFC000u) == kScratchpadBase && size <= kScratchpadEnd - m) {
        out = {Region::scratchpad, m - kScratchpadBase};
        return true;
    }
    // Sizes are compared against the room left, so a huge size cannot wrap around.
    if (in_vram_window(address) && size <= kVramWindowEnd - m) {
        out = {Region::vram, vram_offset(address)};
        return true;
    }
    const std::uint64_t ram_end = std::uint64_t{kRamBase} + ram_size;
    if (m >= kRamBase && m <= ram_end && size <= ram_end - m) {
        out = {Region::ram, m - kRamBase};
        return true;
    }
    return false;
}

void GuestMemory::throw_outside(std::uint32_t address) {
    throw Error("Guest memory access outside PSP RAM/EDRAM at " + hex32(address));
}

void GuestMemory::require_native_vram_access(std::uint32_t address, std::uint64_t size) const {
    if (!vram_hook_applies(this, size)) {
        return;
    }
    if (!native_vram_hook(native_vram_argument, address, size)) {
        throw Error("Native GPU ownership synchronization failed before original VRAM access");
    }
}

// Only asks about the range, without calling the hook or throwing, so it can test an address ahead
// of an access.
bool GuestMemory::contains(std::uint32_t address, std::uint64_t size) const {
    Resolved ignored{};
    return classify(address, size, ignored);
}

GuestMemory::Resolved GuestMemory::resolve(std::uint32_t address, std::uint64_t size) const {
    Resolved r{};
    if (!classify(address, size, r)) {
        throw_outside(address);
    }
    if (r.region == Region::vram) {
        require_native_vram_access(address, size);
    }
    return r;
}

std::uint8_t GuestMemory::load8(std::uint32_t address) const {
    const Resolved r = resolve(address, 1);
    return region_bytes(r.region)[r.offset];
}

std::uint16_t GuestMemory::load16(std::uint32_t address) const {
    // Two statements: the first byte must be resolved (and fault) before the second.
    const std::uint8_t low = load8(address);
    const std::uint8_t high = load8(address + 1);
    return static_cast<std::uint16_t>(low | (high << 8));
}

// Resolves each byte on its own, so unaligned words and words across the end of a VRAM repeat
// work, and the hook may run four times. Bytes 78 56 34 12 give 0x12345678.
std::uint32_t GuestMemory::load32(std::uint32_t address) const {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        value |= std::uint32_t{load8(address + i)} << (8 * i);
    }
    return value;
}

void GuestMemory::store8(std::uint32_t address, std::uint8_t value) {
    const Resolved r = resolve(address, 1);
    std::uint8_t &byte = region_bytes(r.region)[r.offset];
    log_write_watch(address, 1, "store8", byte, value);
    byte = value;
}

void GuestMemory::store16(std::uint32_t address, std::uint16_t value) {
    // The load supplies the old value for the watch and also tests both bytes, so a store that
    // runs past the end of guest memory throws before it writes the first byte.
    const std::uint16_t old = load16(address);
    log_write_watch(address, 2, "store16", old, value);
    for (std::uint32_t i = 0; i < 2; ++i) {
        const Resolved r = resolve(address + i, 1);
        region_bytes(r.region)[r.offset] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void GuestMemory::store32(std::uint32_t address, std::uint32_t value) {
    const std::uint32_t old = load32(address);
    log_write_watch(address, 4, "store32", old, value);
    for (std::uint32_t i = 0; i < 4; ++i) {
        const Resolved r = resolve(address + i, 1);
        region_bytes(r.region)[r.offset] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t GuestMemory::load_word_left(std::uint32_t address, std::uint32_t reg) const {
    return merge_left_load(load32(address & ~3u), reg, (address & 3u) * 8);
}

std::uint32_t GuestMemory::load_word_right(std::uint32_t address, std::uint32_t reg) const {
    return merge_right_load(load32(address & ~3u), reg, (address & 3u) * 8);
}

void GuestMemory::store_word_left(std::uint32_t address, std::uint32_t value) {
    const std::uint32_t aligned = address & ~3u;
    store32(aligned, merge_left_store(load32(aligned), value, (address & 3u) * 8));
}

void GuestMemory::store_word_right(std::uint32_t address, std::uint32_t value) {
    const std::uint32_t aligned = address & ~3u;
    store32(aligned, merge_right_store(load32(aligned), value, (address & 3u) * 8));
}

// The whole range is tested before the first byte is copied, so a range that does not fit changes
// nothing. An empty source still needs a valid address.
void GuestMemory::copy_in(std::uint32_t address, std::span<const std::uint8_t> source) {
    const std::uint64_t n = source.size();
    Resolved whole{};
    if (!classify(address, n, whole)) {
        throw_outside(address);
    }
    log_write_watch(address, n, "copy_in", 0, 0);
    if (whole.region == Region::vram) {
        require_native_vram_access(address, n);
    }
    // A VRAM range may run past the end of one 2 MiB repeat and continue at offset 0.
    for (std::uint64_t p = 0; p < n;) {
        const Resolved r = resolve(static_cast<std::uint32_t>(address + p), 1);
        // From VRAM offset 0x1FFFF0, 0x20 bytes go in two pieces: 0x10 up to the end of the 2 MiB,
        // then 0x10 from offset 0. In RAM and scratchpad one piece is enough, since classify
        // bounds the range.
        const std::uint64_t chunk = std::min(region_size(r.region) - r.offset, n - p);
        std::memcpy(region_bytes(r.region) + r.offset, source.data() + p, chunk);
        p += chunk;
    }
}

void GuestMemory::copy_out(std::uint32_t address, std::span<std::uint8_t> destination) const {
    const std::uint64_t n = destination.size();
    Resolved whole{};
    if (!classify(address, n, whole)) {
        throw_outside(address);
    }
    if (whole.region == Region::vram) {
        require_native_vram_access(address, n);
    }
    for (std::uint64_t p = 0; p < n;) {
        const Resolved r = resolve(static_cast<std::uint32_t>(address + p), 1);
        const std::uint64_t chunk = std::min(region_size(r.region) - r.offset, n - p);
        std::memcpy(destination.data() + p, region_bytes(r.region) + r.offset, chunk);
        p += chunk;
    }
}

void GuestMemory::zero(std::uint32_t address, std::uint64_t n) {
    Resolved whole{};
    if (!classify(address, n, whole)) {
        throw_outside(address);
    }
    log_write_watch(address, n, "zero", 0, 0);
    if (whole.region == Region::vram) {
        require_native_vram_access(address, n);
    }
    for (std::uint64_t p = 0; p < n;) {
        const Resolved r = resolve(static_cast<std::uint32_t>(address + p), 1);
        const std::uint64_t chunk = std::min(region_size(r.region) - r.offset, n - p);
        std::memset(region_bytes(r.region) + r.offset, 0, chunk);
        p += chunk;
    }
}

// max_length includes the terminator: with 4, three characters and a zero byte are accepted, while
// four characters without a zero throw.
std::string GuestMemory::read_c_string(std::uint32_t address, std::uint64_t max_length) const {
    std::string text;
    text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_length, 64)));
    for (std::uint64_t i = 0; i < max_length; ++i) {
        const std::uint8_t byte = load8(static_cast<std::uint32_t>(address + i));
        if (byte == 0) {
            return text;
        }
        text.push_back(static_cast<char>(byte));
    }
    throw Error("Unterminated guest string at " + hex32(address));
}

// Returns null where the other accessors throw. The range must be contiguous in one buffer, so a
// VRAM range over the end of a repeat is refused although copy_in takes it. Writes through the
// pointer are not logged by the watch.
std::uint8_t *GuestMemory::raw_pointer(std::uint32_t address, std::uint64_t size) {
    const std::uint64_t m = address & kAddressMask;
    if (in_vram_window(address)) {
        if (vram_hook_applies(this, size) && !native_vram_hook(native_vram_argument, address, size)) {
            return nullptr;
        }
        const std::uint64_t offset = vram_offset(address);
        return size <= kVramSize - offset ? vram.get() + offset : nullptr;
    }
    if ((address & 0x1FFFC000u) == kScratchpadBase) {
        const std::uint64_t offset = m - kScratchpadBase;
        return size <= kScratchpadSize - offset ? scratchpad.get() + offset : nullptr;
    }
    if (m < kRamBase || m - kRamBase > ram_size) {
        return nullptr;
    }
    return size <= ram_size - (m - kRamBase) ? ram.get() + (m - kRamBase) : nullptr;
}

const std::uint8_t *GuestMemory::raw_pointer(std::uint32_t address, std::uint64_t size) const {
    return const_cast<GuestMemory *>(this)->raw_pointer(address, size);
}

void GuestMemory::memory_barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Reads directly when all bytes lie together in one buffer. Everything else goes byte by byte
// through the ordinary loads, which continue a VRAM access at offset 0 and throw for an address
// outside.
template <typename T>
T GuestMemory::slow_load(std::uint32_t address) const {
    constexpr std::uint64_t n = sizeof(T);
    const std::uint64_t m = address & kAddressMask;
    const auto byte_wise = [&]() -> T {
        if constexpr (n == 1) {
            return load8(address);
        } else if constexpr (n == 2) {
            return load16(address);
        } else {
            return load32(address);
        }
    };
    if (in_vram_window(address)) {
        require_native_vram_access(address, n);
        // Past the end of a repeat the bytes continue at VRAM offset 0.
        return vram_offset(address) + n <= kVramSize ? read_le<T>(vram.get() + vram_offset(address)) : byte_wise();
    }
    if (m >= kRamBase) {
        return (m - kRamBase) + n <= ram_size ? read_le<T>(ram.get() + (m - kRamBase)) : byte_wise();
    }
    if (m < kScratchpadBase) {
        return byte_wise();
    }
    return (m - kScratchpadBase) + n <= kScratchpadSize ? read_le<T>(scratchpad.get() + (m - kScratchpadBase))
                                                        : byte_wise();
}

template <typename T>
void GuestMemory::slow_store(std::uint32_t address, T value) {
    constexpr std::uint64_t n = sizeof(T);
    const std::uint64_t m = address & kAddressMask;
    const auto byte_wise = [&] {
        if constexpr (n == 1) {
            store8(address, value);
        } else if constexpr (n == 2) {
            store16(address, value);
        } else {
            store32(address, value);
        }
    };
    // With the watch on every store of generated code goes byte-wise, where the watch sees it.
    if (watch_writes) {
        byte_wise();
        return;
    }
    std::uint8_t *target = nullptr;
    if (in_vram_window(address)) {
        require_native_vram_access(address, n);
        if (vram_offset(address) + n <= kVramSize) {
            target = vram.get() + vram_offset(address);
        }
    } else if (m >= kRamBase) {
        if ((m - kRamBase) + n <= ram_size) {
            target = ram.get() + (m - kRamBase);
        }
    } else if (m >= kScratchpadBase && (m - kScratchpadBase) + n <= kScratchpadSize) {
        target = scratchpad.get() + (m - kScratchpadBase);
    }
    if (target != nullptr) {
        write_le<T>(target, value);
    } else {
        byte_wise();
    }
}

// Loads name T because no argument shows it; stores take it from value, whose type therefore fixes
// how many bytes are written.
std::uint8_t GuestMemory::aot_load8_slow(std::uint32_t address) const { return slow_load<std::uint8_t>(address); }
std::uint16_t GuestMemory::aot_load16_slow(std::uint32_t address) const { return slow_load<std::uint16_t>(address); }
std::uint32_t GuestMemory::aot_load32_slow(std::uint32_t address) const { return slow_load<std::uint32_t>(address); }
void GuestMemory::aot_store8_slow(std::uint32_t address, std::uint8_t value) { slow_store(address, value); }
void GuestMemory::aot_store16_slow(std::uint32_t address, std::uint16_t value) { slow_store(address, value); }
void GuestMemory::aot_store32_slow(std::uint32_t address, std::uint32_t value) { slow_store(address, value); }

std::uint32_t GuestMemory::aot_merge_word(std::uint32_t address) const {
    const std::uint32_t aligned = address & ~3u;
    // An address below the RAM base wraps to a large number in the unsigned subtraction, so a
    // single compare rejects both sides. The largest accepted offset is the last whole word of
    // RAM.
    const std::uint32_t off = (address & kAddressMask & ~3u) - kRamBase;
    if (off <= fast_limit32) {
        return read_le<std::uint32_t>(fast_ram + off);
    }
    const std::uint64_t m = aligned & kAddressMask;
    if (in_vram_window(aligned)) {
        require_native_vram_access(aligned, 4);
        // An aligned word never crosses the end of a 2 MiB repeat.
        return read_le<std::uint32_t>(vram.get() + vram_offset(aligned));
    }
    if ((aligned & 0x1FFFC000u) == kScratchpadBase) {
        return read_le<std::uint32_t>(scratchpad.get() + (m - kScratchpadBase));
    }
    return load32(aligned);
}

void GuestMemory::aot_write_merged(std::uint32_t address, std::uint32_t word) {
    const std::uint32_t off = (address & kAddressMask & ~3u) - kRamBase;
    // The fast route is skipped while the watch is on because it logs nothing. The word goes back
    // to the same aligned address that aot_merge_word read.
    if (!watch_writes && off <= fast_limit32) {
        write_le<std::uint32_t>(fast_ram + off, word);
        return;
    }
    aot_store32_slow(address & ~3u, word);
}

std::uint32_t GuestMemory::aot_load_word_left(std::uint32_t address, std::uint32_t reg) const {
    return merge_left_load(aot_merge_word(address), reg, (address & 3u) * 8);
}

std::uint32_t GuestMemory::aot_load_word_right(std::uint32_t address, std::uint32_t reg) const {
    return merge_right_load(aot_merge_word(address), reg, (address & 3u) * 8);
}

void GuestMemory::aot_store_word_left(std::uint32_t address, std::uint32_t value) {
    aot_write_merged(address, merge_left_store(aot_merge_word(address), value, (address & 3u) * 8));
}

void GuestMemory::aot_store_word_right(std::uint32_t address, std::uint32_t value) {
    aot_write_merged(address, merge_right_store(aot_merge_word(address), value, (address & 3u) * 8));
}

void GuestMemory::aot_copy_lz_match(std::uint32_t destination, std::uint32_t source, std::uint32_t length) {
    if (length == 0) {
        return;
    }
    if ((source & kAddressMask) >= (destination & kAddressMask)) {
        throw Error("Invalid forward LZ match from " + hex32(source) + " to " + hex32(destination));
    }
    if (!watch_writes) {
        const Resolved from = resolve(source, length);
        const Resolved to = resolve(destination, length);
        const std::uint64_t limit = region_size(from.region);
        // Block moves need one buffer and no wrap. The offsets are compared again because VRAM
        // repeats can fold a later address to an earlier offset.
        if (from.region == to.region && from.offset + length <= limit && to.offset + length <= limit &&
            to.offset > from.offset) {
            std::uint8_t *base = region_bytes(from.region);
            std::uint8_t *dst = base + to.offset;
            const std::uint64_t distance = to.offset - from.offset;
            // A distance shorter than the length repeats the first `distance`
            // bytes; doubling the finished part keeps that with block moves.
            std::uint64_t done = std::min<std::uint64_t>(distance, length);
            std::memcpy(dst, base + from.offset, done);
            while (done < length) {
                // A step is never longer than the finished part, so the memcpy ranges do not
                // overlap. For distance 2 and length 7, done goes 2, 4, 7 and ab becomes abababa.
                const std::uint64_t step = std::min<std::uint64_t>(length - done, done);
                std::memcpy(dst + done, dst, step);
                done += step;
            }
            return;
        }
    }
    for (std::uint32_t i = 0; i < length; ++i) {
        aot_store8(destination + i, aot_load8(source + i));
    }
}

// Replaces the calling thread's previous hook; other threads keep theirs. argument is stored as a
// bare pointer, so what it points to must stay valid as long as the hook uses it. A null hook
// turns the guard off.
void set_native_vram_access_hook(const GuestMemory *owner, NativeVramAccessHook hook, void *argument) {
    native_vram_owner = owner;
    native_vram_hook = hook;
    native_vram_argument = argument;
}

// Calls pair up: after true, true, false the guard is still suppressed. A surplus false is
// ignored, so the count cannot wrap below zero.
void suppress_native_vram_access(bool suppress) {
    if (suppress) {
        ++native_vram_suppressed;
    } else if (native_vram_suppressed != 0) {
        --native_vram_suppressed;
    }
}

} // namespace strata
