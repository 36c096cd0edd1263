// The "[trace-pc]" line and the game probes of the diagnostic loop. A word at an
// address taken from registers or guest data is read only after the range
// holding it tested readable, so a probe on a corrupt structure prints less
// instead of throwing; only the heap manager's fixed rows are read as they are.

#include "strata/internal/runtime_diagnostics_probes.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "strata/error.hpp"
#include "strata/hex.hpp"
#include "strata/thread_identity.hpp"

namespace strata::detail {

namespace {

// The position in this table is the register number, so the order must match ctx.gpr; for example
// entry 4 is a0 and entry 31 is ra.
constexpr const char *kRegisterNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                            "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                            "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Register numbers that index both ctx.gpr and kRegisterNames.
constexpr int kV0 = 2, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19,
              kGp = 28, kSp = 29, kRa = 31;

std::string dec(std::uint64_t value) { return std::to_string(value); }

// Up to max_bytes of zero-terminated guest text; an unreadable byte ends it.
void append_guest_string(std::string &line, const GuestMemory &memory, std::uint32_t address, std::uint32_t max_bytes) {
    try {
        for (std::uint32_t i = 0; i < max_bytes; ++i) {
            const std::uint32_t at = address + i;
            // Each byte is tested on its own because the text may run off the end of a readable
            // range; what was gathered up to that point stays in the line.
            if (!memory.contains(at, 1)) {
                return;
            }
            const std::uint8_t byte = memory.load8(at);
            if (byte == 0) {
                return;
            }
            line.push_back(static_cast<char>(byte));
        }
    } catch (const Error &) {
        // A read refused by the memory's own checks ends the text like the end of memory.
    }
}

void append_quoted_string(std::string &line, const char *label, const GuestMemory &memory, std::uint32_t address,
                          std::uint32_t max_bytes) {
    line += label;
    line += '"';
    append_guest_string(line, memory, address, max_bytes);
    line += '"';
}

// Appends eight words as one comma-separated list. Unless all 32 bytes from the address are
// readable, nothing is added, not even the label, so a missing a0mem in a trace line means the
// range failed the test.
void append_words(std::string &line, const char *label, const GuestMemory &memory, std::uint32_t address) {
    if (!memory.contains(address, 32)) {
        return;
    }
    line += ' ';
    line += label;
    line += '=';
    for (std::uint32_t i = 0; i < 8; ++i) {
        if (i != 0) {
            line += ',';
        }
        line += hex32(memory.load32(address + 4 * i));
    }
}

// Where a probe takes an address from: a register, a guest word, or nowhere.
enum class Source { none, v0, a0, a1, s0, s1, s2, gp_word };

// Turns a table entry into an address. Both none and gp_word give 0, which the probes take as no
// address; gp_word needs a guest read, so probe_request_alloc resolves it before it would get
// here.
std::uint32_t register_of(const AllegrexContext &ctx, Source source) {
    switch (source) {
    case Source::v0: return ctx.gpr[kV0];
    case Source::a0: return ctx.gpr[kA0];
    case Source::a1: return ctx.gpr[kA1];
    case Source::s0: return ctx.gpr[kS0];
    case Source::s1: return ctx.gpr[kS1];
    case Source::s2: return ctx.gpr[kS2];
    case Source::none:
    case Source::gp_word: break;
    }
    return 0;
}

// Heap manager.
constexpr std::uint32_t kHeapCallback = 0x089345B0u;
constexpr std::uint32_t kHeapManager = 0x08BC6500u;
constexpr std::uint32_t kHeapGlobal = 0x08BADEF8u;
// This is 0x08BC6508, the third word of the first row that probe_heap dumps.
constexpr std::uint32_t kHeapFreeHead = kHeapManager + 8;
// Each row is 16 bytes, so 20 rows cover the 320 bytes from 0x08BC6500 up to, but not including,
// 0x08BC6640.
constexpr std::uint32_t kHeapRows = 20;
// Bounds the free-list walk, so a corrupt list that links back to itself ends after 64 lines
// instead of looping forever.
constexpr std::uint32_t kHeapFreeWalkLimit = 64;

// Request allocator.
struct RequestAllocRow {
    // Guest address at which the row applies; probe_request_alloc compares it with the dispatched
    // pc for an exact match.
    std::uint32_t pc;
    // Where the manager address is found at that pc; the same value sits in different registers at
    // different points of the guest code.
    Source manager;
    // Where a request address is found at that pc, or none when the probe should print no request
    // fields.
    Source request;
};
// Keep each pc in one row only: the search runs through the whole table, and a later duplicate
// would win over an earlier one.
constexpr std::array<RequestAllocRow, 8> kRequestAllocRows = {{
    {0x089390ACu, Source::gp_word, Source::none},
    {0x08939114u, Source::gp_word, Source::v0},
    {0x08939590u, Source::a0, Source::none},
    {0x089395D4u, Source::s0, Source::none},
    {0x0893961Cu, Source::s0, Source::none},
    {0x089396D8u, Source::s0, Source::s2},
    {0x089397CCu, Source::a0, Source::a1},
    {0x08956258u, Source::none, Source::v0},
}};
// Added to gp, this gives the address of a word that holds the manager's address, not the manager
// itself.
constexpr std::uint32_t kRequestManagerGpOffset = 0x1714;
constexpr std::uint32_t kRequestFreeHead = 0x1AF4;
constexpr std::uint32_t kRequestActiveHead = 0x1AFC;
// The last request field printed is the callback word at +48, so 48 + 4 = 52 bytes must be
// readable before the fields are loaded. WorldStreamWatch uses the same size and offsets for the
// active request.
constexpr std::uint64_t kRequestSize = 52;

// World streamer.
constexpr std::uint32_t kWorldCallback = 0x089563C0u;
// The pcs at which probe_world_stream prints; at other pcs it returns before it builds a string,
// which keeps the check cheap in the dispatch path.
constexpr std::array<std::uint32_t, 8> kWorldTriggers = {0x08953990u, 0x08955134u, 0x08955E7Cu, 0x08956258u,
                                                         0x089563C0u, 0x08956408u, 0x089569C0u, 0x089569E0u};
// A subset of the triggers. After these dispatches the active word is printed even if it did not
// change, so each "before" line there can be matched with an "after" line.
constexpr std::array<std::uint32_t, 4> kWorldAfterPcs = {0x08955E7Cu, 0x08956258u, 0x089563C0u, 0x08956408u};
// Byte offset of the word holding the active request's address; the probe, the watch and the
// file-object probe all read it, the last as a plain 628.
constexpr std::uint32_t kWorldActive = 628;
// The furthest field read at the callback is at +1036, and 1036 + 4 = 1040. A new field beyond
// that needs a larger size here.
constexpr std::uint64_t kWorldCallbackStateSize = 1040;

// File objects.
enum class FileRole { open, seek, manager };
// The role decides what the source register means: the object of a seek, or the file manager. An
// open row has no source, since its path is read from a0 directly.
struct FileObjectRow {
    std::uint32_t pc;
    FileRole role;
    Source source;
};
// As in the request table, each pc must appear once. The manager rows name a0 or s1 depending on
// where the guest code holds the pointer at that point.
constexpr std::array<FileObjectRow, 7> kFileObjectRows = {{
    {0x08938F04u, FileRole::open, Source::none},
    {0x08938F7Cu, FileRole::seek, Source::a0},
    {0x089394A4u, FileRole::seek, Source::a1},
    {0x08955DCCu, FileRole::manager, Source::a0},
    {0x08955DFCu, FileRole::manager, Source::s1},
    {0x08955E58u, FileRole::manager, Source::s1},
    {0x08955E7Cu, FileRole::manager, Source::s1},
}};
// Covers the fields up to the length word at +648, since 648 + 4 = 652.
constexpr std::uint64_t kFileManagerSize = 652;

// The last readable file manager seen, kept for the whole process so that a
// manager line is printed only when something watched changed.
std::uint32_t g_file_manager_previous = 0;
// The first readable manager counts as changed whatever these three hold, because its address is
// non-zero while the remembered address starts at 0.
std::uint32_t g_file_object_previous = 0xFFFFFFFFu;
std::uint32_t g_file_active_previous = 0xFFFFFFFFu;
std::uint32_t g_file_mode_previous = 0xFFFFFFFFu;

template <std::size_t N>
bool is_one_of(const std::array<std::uint32_t, N> &pcs, std::uint32_t pc) {
    for (const std::uint32_t candidate : pcs) {
        if (candidate == pc) {
            return true;
        }
    }
    return false;
}

} // namespace

// Writes by length, so a zero byte in the text would not cut the line short, and flushes at once
// so that the line is out even if the next guest step ends the process.
void emit_line(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The numbers index the name table and ctx.gpr without a range check, so callers must pass 0 to
// 31.
void append_registers(std::string &line, const AllegrexContext &ctx, std::initializer_list<int> registers) {
    for (const int reg : registers) {
        line += ' ';
        line += kRegisterNames[reg];
        line += '=';
        line += hex32(ctx.gpr[static_cast<std::size_t>(reg)]);
    }
}

void write_trace_pc_line(const GuestMemory &memory, const AllegrexContext &ctx, std::uint32_t pc,
                         const std::string &name) {
    std::string line = "[trace-pc] " + hex32(pc) + " " + name;
    append_registers(line, ctx, {kV0, kA0, kA1, kA2, kA3, kS0, kS1, kS2, kS3, kSp, kRa});
    const std::uint32_t a0 = ctx.gpr[kA0];
    const std::uint32_t a1 = ctx.gpr[kA1];
    // One readable byte is enough to try a0 as text. When a0 is not a string pointer, the quoted
    // text is simply the bytes found there up to the first zero, at most 256.
    if (memory.contains(a0, 1)) {
        append_quoted_string(line, " a0str=", memory, a0, 256);
    }
    if (memory.contains(a1, 1)) {
        append_quoted_string(line, " a1str=", memory, a1, 256);
    }
    // Only the presence of the variable counts, so setting it to 0 also turns the memory words on.
    if (std::getenv("STRATA_TRACE_MEM") != nullptr) {
        append_words(line, "a0mem", memory, a0);
        append_words(line, "a1mem", memory, a1);
    }
    line += '\n';
    emit_line(line);
}

void probe_heap(const GuestMemory &memory, std::uint32_t pc) {
    if (pc != kHeapCallback) {
        return;
    }
    emit_line("[heapdiag] callback entered manager=" + hex32(kHeapManager) +
              " global=" + hex32(memory.load32(kHeapGlobal)) + "\n");
    // The rows print as address and four words; k = 1, for example, shows the words at 0x08BC6510,
    // 0x08BC6514, 0x08BC6518 and 0x08BC651C.
    for (std::uint32_t k = 0; k < kHeapRows; ++k) {
        const std::uint32_t a = kHeapManager + 16 * k;
        emit_line("[heapdiag] " + hex32(a) + " " + hex32(memory.load32(a)) + " " + hex32(memory.load32(a + 4)) + " " +
                  hex32(memory.load32(a + 8)) + " " + hex32(memory.load32(a + 12)) + "\n");
    }
    // The walk follows the word at +12 of each block. It ends at a zero link, at the first
    // unreadable block, which is reported as invalid, or at the row limit.
    std::uint32_t block = memory.load32(kHeapFreeHead);
    for (std::uint32_t k = 0; block != 0 && k < kHeapFreeWalkLimit; ++k) {
        // The 16 bytes cover every word the walk loads: size at +0, prev at +8 and next at +12.
        if (!memory.contains(block, 16)) {
            emit_line("[heapdiag-free] invalid=" + hex32(block) + "\n");
            return;
        }
        const std::uint32_t size = memory.load32(block);
        const std::uint32_t next = memory.load32(block + 12);
        // The end is block plus size, which makes neighbouring free blocks easy to spot: a block
        // at 0x08C00000 of size 0x100 ends at 0x08C00100.
        emit_line("[heapdiag-free] index=" + dec(k) + " block=" + hex32(block) + " size=" + hex32(size) + " prev=" +
                  hex32(memory.load32(block + 8)) + " next=" + hex32(next) + " end=" + hex32(block + size) + "\n");
        block = next;
    }
}

void probe_request_alloc(const GuestMemory &memory, const AllegrexContext &ctx, std::uint32_t pc) {
    const RequestAllocRow *row = nullptr;
    for (const RequestAllocRow &candidate : kRequestAllocRows) {
        if (candidate.pc == pc) {
            row = &candidate;
        }
    }
    if (row == nullptr) {
        return;
    }
    std::uint32_t manager = 0;
    if (row->manager == Source::gp_word) {
        // The gp-relative slot is itself tested before it is read; if it is not readable, the
        // manager becomes 0 and its fields are left out below.
        const std::uint32_t slot = ctx.gpr[kGp] + kRequestManagerGpOffset;
        manager = memory.contains(slot, 4) ? memory.load32(slot) : 0;
    } else {
        // A row whose manager source is none gets 0 here, so its line carries registers and
        // request fields only.
        manager = register_of(ctx, row->manager);
    }

    std::string line = "[reqalloc] pc=" + hex32(pc) + " uid=" + std::to_string(g_runtime_thread_uid) +
                       " gen=" + dec(g_runtime_thread_switch_generation_fast);
    append_registers(line, ctx, {kV0, kA0, kA1, kA2, kA3, kT0, kT1, kS0, kS1, kS2, kSp, kRa});
    // Test the two list heads themselves: a manager just past the start of RAM
    // has a readable word at +0x1B00 but not at +0x1AF4.
    if (manager != 0 && memory.contains(manager + kRequestFreeHead, 4) &&
        memory.contains(manager + kRequestActiveHead, 4)) {
        line += " manager=" + hex32(manager) + " free_head=" + hex32(memory.load32(manager + kRequestFreeHead)) +
                " active_head=" + hex32(memory.load32(manager + kRequestActiveHead));
    }
    if (row->request != Source::none) {
        const std::uint32_t r = register_of(ctx, row->request);
        // The whole request is tested once, so the eight loads below need no tests of their own.
        if (r != 0 && memory.contains(r, kRequestSize)) {
            line += " req=" + hex32(r) + " prev=" + hex32(memory.load32(r)) + " next=" + hex32(memory.load32(r + 4)) +
                    " size=" + dec(memory.load32(r + 8)) + " source=" + hex32(memory.load32(r + 16)) +
                    " offset=" + dec(memory.load32(r + 20)) + " remaining=" + dec(memory.load32(r + 24)) +
                    " progressed=" + dec(memory.load32(r + 28)) + " callback=" + hex32(memory.load32(r + 48));
        }
    }
    line += '\n';
    // A matching pc gives a line even when neither the manager nor the request was readable; the
    // registers then show what the bad addresses were.
    emit_line(line);
}

// Prints one line per trigger pc. The result is a stop message only at kWorldCallback with
// stop_at_callback set; otherwise it is empty, whether or not a line was printed.
std::optional<std::string> probe_world_stream(const GuestMemory &memory, const AllegrexContext &ctx, std::uint32_t pc,
                                              std::uint32_t manager, bool stop_at_callback) {
    if (!is_one_of(kWorldTriggers, pc)) {
        return std::nullopt;
    }
    const std::uint32_t a0 = ctx.gpr[kA0];
    std::string line = "[worlddiag] pc=" + hex32(pc) + " uid=" + std::to_string(g_runtime_thread_uid) +
                       " a0=" + hex32(a0) + " a1=" + hex32(ctx.gpr[kA1]) + " ra=" + hex32(ctx.gpr[kRa]);
    // At the callback a0 is taken as the manager's state and a1 is printed as the request. The
    // state fields are added only if the full 1040 bytes are readable.
    if (pc == kWorldCallback && memory.contains(a0, kWorldCallbackStateSize)) {
        line += " req=" + hex32(ctx.gpr[kA1]) + " f596=" + hex32(memory.load32(a0 + 596)) +
                " f600=" + hex32(memory.load32(a0 + 600)) + " event=" + dec(memory.load32(a0 + 616)) +
                " active=" + hex32(memory.load32(a0 + 628)) + " mode=" + dec(memory.load32(a0 + 636)) +
                " work=" + hex32(memory.load32(a0 + 640)) + " limit=" + dec(memory.load32(a0 + 648)) +
                " stack=" + dec(memory.load32(a0 + 1036));
    }
    // The caller's manager is the fallback; at four of the trigger pcs a register is used in its
    // place. At 0x08956258, for example, s1 replaces whatever was passed in.
    std::uint32_t w = manager;
    if (pc == kWorldCallback) {
        w = a0;
    } else if (pc == 0x08955E7Cu || pc == 0x08956258u) {
        w = ctx.gpr[kS1];
    } else if (pc == 0x08956408u) {
        w = ctx.gpr[kS0];
    }
    // Only the active word is needed here, so this can still print a manager whose full state
    // failed the larger test above.
    if (w != 0 && memory.contains(w + kWorldActive, 4)) {
        line += " manager=" + hex32(w) + " active_before=" + hex32(memory.load32(w + kWorldActive)) +
                " pending_v0=" + hex32(ctx.gpr[kV0]);
    }
    line += '\n';
    emit_line(line);
    // The line is already written at this point, so the state at the callback is on record before
    // the caller sees the stop message.
    if (pc == kWorldCallback && stop_at_callback) {
        return "World-stream diagnostic stop at callback " + hex32(kWorldCallback);
    }
    return std::nullopt;
}

// Compares the active word after a dispatch with the value kept from the last call that could read
// it, and prints a transition when they differ. The caller supplies the uid from before the
// dispatch, so a thread switch during it shows up in the line.
void WorldStreamWatch::after_dispatch(const GuestMemory &memory, const AllegrexContext &ctx, std::uint32_t pc,
                                      std::int32_t uid_before, std::uint32_t manager) {
    // An unreadable word leaves the remembered value alone, so the next readable one is compared
    // with the last value really seen.
    if (!memory.contains(manager + kWorldActive, 4)) {
        return;
    }
    const std::uint32_t active = memory.load32(manager + kWorldActive);
    const std::string uids =
        " uid_before=" + std::to_string(uid_before) + " uid_after=" + std::to_string(g_runtime_thread_uid);
    // The first reading has nothing to compare with and only fills in previous_.
    if (has_previous_ && previous_ != active) {
        std::string line = "[worlddiag-transition] dispatch_pc=" + hex32(pc) + uids + " manager=" + hex32(manager) +
                           " active=" + hex32(previous_) + "->" + hex32(active) + " next_pc=" + hex32(ctx.pc);
        // The active word is zero or a request address; a non-zero but unreadable one still gets
        // its transition line, without the request fields.
        if (active != 0 && memory.contains(active, kRequestSize)) {
            line += " source=" + hex32(memory.load32(active + 16)) + " offset=" + dec(memory.load32(active + 20)) +
                    " remaining=" + dec(memory.load32(active + 24)) + " progressed=" + dec(memory.load32(active + 28)) +
                    " callback=" + hex32(memory.load32(active + 48));
        }
        line += '\n';
        emit_line(line);
    }
    has_previous_ = true;
    previous_ = active;
    // Independent of the transition above, so one dispatch may print both lines.
    if (is_one_of(kWorldAfterPcs, pc)) {
        emit_line("[worlddiag-after] dispatch_pc=" + hex32(pc) + uids + " manager=" + hex32(manager) +
                  " active_after=" + hex32(active) + " next_pc=" + hex32(ctx.pc) + "\n");
    }
}

std::optional<std::string> probe_file_object(const GuestMemory &memory, const AllegrexContext &ctx, std::uint32_t pc,
                                             bool stop_on_null) {
    const FileObjectRow *row = nullptr;
    for (const FileObjectRow &candidate : kFileObjectRows) {
        if (candidate.pc == pc) {
            row = &candidate;
        }
    }
    if (row == nullptr) {
        return std::nullopt;
    }
    // At most one of object and manager is filled, depending on the role. A zero object therefore
    // means a null seek only when the role is also seek, which null_seek checks.
    const std::uint32_t object = row->role == FileRole::seek ? register_of(ctx, row->source) : 0;
    const std::uint32_t manager = row->role == FileRole::manager ? register_of(ctx, row->source) : 0;
    const bool manager_readable = manager != 0 && memory.contains(manager, kFileManagerSize);

    std::uint32_t file_object = 0, active = 0, mode = 0;
    bool changed = false;
    if (manager_readable) {
        file_object = memory.load32(manager + 624);
        active = memory.load32(manager + 628);
        mode = memory.load32(manager + 636);
        // Four values decide whether to print: the manager address and the words at +624, +628 and
        // +636. If mode goes from 1 to 2 a line appears; if only the offset at +644 moves, none
        // does.
        changed = manager != g_file_manager_previous || file_object != g_file_object_previous ||
                  active != g_file_active_previous || mode != g_file_mode_previous;
        // The new values are stored before the line is printed, so the next visit with the same
        // four values stays silent.
        g_file_manager_previous = manager;
        g_file_object_previous = file_object;
        g_file_active_previous = active;
        g_file_mode_previous = mode;
    }

    const bool null_seek = row->role == FileRole::seek && object == 0;
    // An open prints each time, a seek only when its object is null, and a manager row only when a
    // watched value changed.
    if (row->role == FileRole::open || null_seek || changed) {
        std::string line = "[fileobj] pc=" + hex32(pc) + " uid=" + std::to_string(g_runtime_thread_uid) +
                           " name=" + g_runtime_thread_name;
        append_registers(line, ctx, {kV0, kA0, kA1, kA2, kA3, kS0, kS1, kSp, kRa});
        if (row->role == FileRole::open && memory.contains(ctx.gpr[kA0], 1)) {
            append_quoted_string(line, " path=", memory, ctx.gpr[kA0], 512);
        }
        if (manager_readable) {
            line += " manager=" + hex32(manager) + " f596=" + hex32(memory.load32(manager + 596)) +
                    " f600=" + hex32(memory.load32(manager + 600)) + " event=" + dec(memory.load32(manager + 616)) +
                    " fileobj=" + hex32(file_object) + " active=" + hex32(active) + " mode=" + dec(mode) +
                    " work=" + hex32(memory.load32(manager + 640)) + " offset=" + dec(memory.load32(manager + 644)) +
                    " length=" + dec(memory.load32(manager + 648));
        }
        if (object != 0 && memory.contains(object, 16)) {
            line += " object=" + hex32(object) + " words=" + hex32(memory.load32(object)) + "," +
                    hex32(memory.load32(object + 4)) + "," + hex32(memory.load32(object + 8)) + "," +
                    hex32(memory.load32(object + 12));
        }
        line += '\n';
        emit_line(line);
    }
    // Reached after the line was written; without stop_on_null a null seek is logged and the run
    // goes on.
    if (null_seek && stop_on_null) {
        return "File-object diagnostic stop before null seek at " + hex32(pc);
    }
    return std::nullopt;
}

} // namespace strata::detail
