/*
 * Tracks which general registers hold a known constant while reading code in address order, and
 * adds computed values that are executable addresses to the seed map. The driver sweeps the code
 * once to collect block leaders, walks each block from its leader, then walks a short window after
 * a lui. Every walk starts from clear_all_constants and passes one instruction at a time to
 * propagate_constant, which updates the shared register state and records seeds. Seeds are added
 * with try_emplace, so a source that should take priority must have filled the map before this
 * pass runs.
 */
#include "strata/analysis/constant_propagation.hpp"

#include <set>

#include "strata/guest_memory"

namespace strata {

namespace {

using Kind = DecodedInstruction::Kind;

constexpr std::size_t kWindowLength = 24;

// Sign extension lets addiu subtract: lui 0x0881 followed by addiu -0x8000 gives 0x08810000 +
// 0xFFFF8000 = 0x08808000 after 32-bit wraparound.
std::uint32_t sext(std::int16_t value) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(value)); }
// Going through uint16_t drops the sign, so an immediate of -1 becomes 0x0000FFFF, as the logical
// operations and lui need.
std::uint32_t zext(std::int16_t value) { return static_cast<std::uint16_t>(value); }

// A shift by 32 is undefined for a 32-bit value, so the full-width mask needs its own case; ext
// reaches it when rd is 31.
std::uint32_t low_mask(std::uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

void write(RegisterConstants &state, std::uint32_t reg, std::optional<std::uint32_t> value) {
    if (reg != 0) state[reg] = value;
}

// A value computed by a rule that may name a code address.
void write_and_record(RegisterConstants &state, std::uint32_t reg, std::optional<std::uint32_t> value,
                      std::map<std::uint32_t, std::string> &seeds, const ExecutableAddressSet &executable) {
    // A result aimed at register 0 is discarded by the hardware, so it must not become a seed
    // either.
    if (reg == 0) return;
    state[reg] = value;
    // A value landing in the link register is a return address, not a pointer the program keeps.
    if (value && reg != 31 && executable.contains(*value)) seeds.try_emplace(*value, kSeedMaterializedCodePointer);
}

// The result is known only when both inputs are; f is not called otherwise.
template <typename F>
std::optional<std::uint32_t> both(const std::optional<std::uint32_t> &a, const std::optional<std::uint32_t> &b, F f) {
    if (!a || !b) return std::nullopt;
    return f(*a, *b);
}

template <typename F>
std::optional<std::uint32_t> one(const std::optional<std::uint32_t> &a, F f) {
    if (!a) return std::nullopt;
    return f(*a);
}

// Replaces bits lsb to msb of rt with the low bits of rs. With msb 15 and lsb 8 the mask is 0xFF,
// so rs 0x12 and rt 0xAABBCCDD give 0xAABB12DD. An msb below lsb gives an empty mask and returns
// rt unchanged.
std::uint32_t ins_value(std::uint32_t rs, std::uint32_t rt, std::uint32_t msb, std::uint32_t lsb) {
    const std::uint32_t size = msb < lsb ? 0 : msb - lsb + 1;
    const std::uint32_t mask = low_mask(size);
    return ((rs & mask) << lsb) | (rt & ~(mask << lsb));
}

bool readable(const GuestMemory &memory, std::uint32_t address) { return memory.contains(address, 4); }

} // namespace

void clear_all_constants(RegisterConstants &state) {
    state.fill(std::nullopt);
    state[0] = 0u;
}

void propagate_constant(const DecodedInstruction &in, std::uint32_t pc, RegisterConstants &state,
                        std::map<std::uint32_t, std::string> &seeds, const ExecutableAddressSet &executable) {
    state[0] = 0u;
    // Both inputs are copied before any write, because the destination may be the same register as
    // a source.
    const auto s = state[in.rs];
    const auto t = state[in.rt];
    const std::uint32_t sa = in.sa;
    auto rec = [&](std::uint32_t reg, std::optional<std::uint32_t> value) {
        write_and_record(state, reg, value, seeds, executable);
    };
    switch (in.op) {
    case Kind::addiu: rec(in.rt, one(s, [&](std::uint32_t a) { return a + sext(in.imm16); })); break;
    case Kind::andi: rec(in.rt, one(s, [&](std::uint32_t a) { return a & zext(in.imm16); })); break;
    case Kind::ori: rec(in.rt, one(s, [&](std::uint32_t a) { return a | zext(in.imm16); })); break;
    case Kind::xori: rec(in.rt, one(s, [&](std::uint32_t a) { return a ^ zext(in.imm16); })); break;
    // The upper half alone is recorded too if it is executable, even when a following addiu or ori
    // changes it.
    case Kind::lui: rec(in.rt, zext(in.imm16) << 16); break;
    case Kind::addu: rec(in.rd, both(s, t, [](std::uint32_t a, std::uint32_t b) { return a + b; })); break;
    case Kind::subu: rec(in.rd, both(s, t, [](std::uint32_t a, std::uint32_t b) { return a - b; })); break;
    case Kind::and_: rec(in.rd, both(s, t, [](std::uint32_t a, std::uint32_t b) { return a & b; })); break;
    case Kind::or_: rec(in.rd, both(s, t, [](std::uint32_t a, std::uint32_t b) { return a | b; })); break;
    case Kind::xor_: rec(in.rd, both(s, t, [](std::uint32_t a, std::uint32_t b) { return a ^ b; })); break;
    case Kind::nor: rec(in.rd, both(s, t, [](std::uint32_t a, std::uint32_t b) { return ~(a | b); })); break;
    case Kind::sll: rec(in.rd, one(t, [&](std::uint32_t a) { return a << sa; })); break;
    case Kind::srl: rec(in.rd, one(t, [&](std::uint32_t a) { return a >> sa; })); break;
    // The signed shift copies the sign bit downwards: 0x80000000 shifted by 4 gives 0xF8000000.
    case Kind::sra:
        rec(in.rd,
            one(t, [&](std::uint32_t a) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(a) >> sa); }));
        break;
    // For ext, sa is the lowest bit and rd is the width minus one. With sa 4 and rd 7, 0x1234
    // gives 0x23.
    case Kind::ext: rec(in.rt, one(s, [&](std::uint32_t a) { return (a >> sa) & low_mask(in.rd + 1); })); break;
    case Kind::ins:
        rec(in.rt, both(s, t, [&](std::uint32_t a, std::uint32_t b) { return ins_value(a, b, in.rd, sa); }));
        break;

    // These kinds name their destination in rt and have no value rule, so a constant left there
    // would be stale.
    case Kind::slti:
    case Kind::sltiu:
    case Kind::lw:
    case Kind::lwl:
    case Kind::lwr:
    case Kind::lh:
    case Kind::lhu:
    case Kind::lb:
    case Kind::lbu:
    case Kind::lwc1:
    case Kind::mfc1:
    case Kind::cfc1:
    case Kind::mfv: write(state, in.rt, std::nullopt); break;

    // Kinds that write rd without a value rule: the old constant no longer holds.
    case Kind::slt:
    case Kind::sltu:
    case Kind::mfhi:
    case Kind::mflo:
    case Kind::add:
    case Kind::sub:
    case Kind::max:
    case Kind::min:
    case Kind::movz:
    case Kind::movn:
    case Kind::rotr:
    case Kind::sllv:
    case Kind::srlv:
    case Kind::srav:
    case Kind::rotrv:
    case Kind::clz:
    case Kind::clo:
    case Kind::seb:
    case Kind::seh:
    case Kind::bitrev:
    case Kind::wsbh:
    case Kind::wsbw: write(state, in.rd, std::nullopt); break;

    // The link value skips the delay slot: a jal at 0x1000 leaves 0x1008. Using write instead of
    // rec keeps return addresses out of the seeds, also when jalr links through a register other
    // than 31.
    case Kind::bltzal:
    case Kind::bgezal:
    case Kind::bltzall:
    case Kind::bgezall:
    case Kind::jal: write(state, 31, pc + 8); break;
    case Kind::jalr: write(state, in.rd, pc + 8); break;

    // The effect on the registers is not modelled here, so no constant may survive.
    case Kind::syscall:
    case Kind::unsupported:
    case Kind::unknown: clear_all_constants(state); break;
    default: break;
    }
    state[0] = 0u;
}

void seed_materialized_code_pointers(const GuestMemory &memory, const std::vector<ExecutableRange> &ranges,
                                     std::map<std::uint32_t, std::string> &seeds) {
    const ExecutableAddressSet executable_set(ranges);
    auto executable = [&](std::uint32_t a) { return executable_set.contains(a); };
    auto decode_at = [&](std::uint32_t a) { return decode_allegrex(memory.load32(a)); };

    std::set<std::uint32_t> leaders;
    auto add_leader = [&](std::uint32_t a) {
        if (executable(a)) leaders.insert(a);
    };
    // Range starts go in unchecked; the block pass drops one that is not an executable address.
    for (const ExecutableRange &range : ranges) leaders.insert(range.begin);
    // Every word once, however many ranges repeat it; the leader set does not depend on the order.
    const std::vector<ExecutableRange> spans = distinct_word_spans(ranges);
    for (const ExecutableRange &range : spans) {
        // The 64-bit counter keeps pc + 4 from wrapping when a range ends near the top of the
        // address space.
        for (std::uint64_t pc = range.begin; pc + 4 <= range.end; pc += 4) {
            const auto a = static_cast<std::uint32_t>(pc);
            const DecodedInstruction d = decode_at(a);
            if (d.is_conditional_branch() || d.is_condition_code_branch()) {
                add_leader(d.branch_target(a));
                // Execution that does not branch continues after the delay slot, hence a + 8.
                add_leader(a + 8);
            } else if (d.op == Kind::j) {
                add_leader(d.jump_target(a));
            } else if (d.op == Kind::jal || d.op == Kind::jalr) {
                // The callee may have changed registers, so the return point starts a block with
                // nothing known.
                add_leader(a + 8);
            }
        }
    }

    RegisterConstants state;
    for (const std::uint32_t leader : leaders) {
        if (!executable(leader)) continue;
        clear_all_constants(state);
        for (std::uint32_t a = leader;; a += 4) {
            // Another leader can be reached from elsewhere with different register values, so
            // constants must not flow into it.
            if (!executable(a) || (a != leader && leaders.contains(a))) break;
            const DecodedInstruction d = decode_at(a);
            propagate_constant(d, a, state, seeds, executable_set);
            if (d.has_delay_slot()) {
                // The delay slot belongs to this block even if its address is a leader. It is
                // applied after the jump, so it sees the link register already written.
                if (readable(memory, a + 4)) propagate_constant(decode_at(a + 4), a + 4, state, seeds, executable_set);
                break;
            }
            if (d.is_control_flow()) break;
        }
    }

    // A lui/addiu pair split by a block boundary is invisible to the block pass; a short window
    // after every lui, ignoring leaders, still sees it.
    for (const ExecutableRange &range : spans) {
        for (std::uint64_t pc = range.begin; pc + 4 <= range.end; pc += 4) {
            const auto start = static_cast<std::uint32_t>(pc);
            const DecodedInstruction first = decode_at(start);
            if (first.op != Kind::lui || first.rt == 0) continue;
            clear_all_constants(state);
            std::uint32_t a = start;
            // The lui counts as the first step, so the window reaches at most start + 92, plus a
            // delay slot. If a lui at 0x1000 has its addiu at leader 0x1008, the pair is completed
            // here.
            for (std::size_t step = 0; step < kWindowLength; ++step, a += 4) {
                if (!executable(a)) break;
                const DecodedInstruction d = step == 0 ? first : decode_at(a);
                propagate_constant(d, a, state, seeds, executable_set);
                if (d.has_delay_slot()) {
                    if (executable(a + 4)) propagate_constant(decode_at(a + 4), a + 4, state, seeds, executable_set);
                    break;
                }
                if (d.is_control_flow()) break;
            }
        }
    }
}

} // namespace strata
