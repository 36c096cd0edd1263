/*
 * Builds a table of small machine programs as plain data, each pairing encoded instruction words
 * with sparse lists of state values. One family function per instruction group returns its cases,
 * and all_cases joins them into the list that runners index by position. A case's before slots are
 * applied in order to a zeroed context that has pc at kBase and default VFPU prefixes; its after
 * slots are then applied to a copy of that state to form the expectation. Anything a case leaves
 * out of after is therefore asserted to stay as it was.
 */
#pragma once
// The semantic cases of the lowering: instruction words with the CPU and memory
// state before them and the changes expected after. The case generator turns
// each case's words into compiled C++ through the real emitter; the semantic
// test runs that code against the runtime and compares the whole CPU context.

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/recompiler/allegrex_asm.hpp"

namespace semantic {

using namespace allegrex_asm;

// The expected stop reasons spell out addresses based on this value, such as 0x08804004 for the
// second word, so changing it means changing those strings too.
constexpr u32 kBase = 0x08804000u;
constexpr u32 kData = 0x08900000u;
constexpr u32 kReturn = 0x08A00000u; // a caller outside every emitted function
// Native stand-ins the semantic test registers with the runtime: v0 = a0 * 10,
// then return to ra (kHelper) or leave for kElsewhere (kHelperAway).
constexpr u32 kHelper = 0x08A10000u;
// Differs from the address of kHelper because the runtime registers each helper under its own
// address.
constexpr u32 kHelperAway = 0x08A10010u;
constexpr u32 kElsewhere = 0x08A20000u;

// Gives the exact bit pattern, so fb(1.0f) is 0x3F800000, and lets float values sit in the same
// integer slots as raw NaN patterns.
constexpr u32 fb(float value) { return std::bit_cast<u32>(value); }

enum class Where { gpr, fpr, vfpu, vctrl, mem, hi, lo, fcr31, pc };

// One value of the state: a register (by number, or by storage index for the
// VFPU), a control word, or a memory word.
struct Slot {
    Where where;
    // For mem this is the byte address of the word; for hi, lo, fcr31 and pc there is only one
    // register, so the builders pass 0 and the index is not read.
    u32 index;
    u32 value;
};

inline Slot gpr(u32 r, u32 v) { return {Where::gpr, r, v}; }
inline Slot fpr(u32 r, u32 bits) { return {Where::fpr, r, bits}; }
inline Slot vfpu_at(u32 storage, u32 bits) { return {Where::vfpu, storage, bits}; }
inline Slot vctrl(u32 r, u32 v) { return {Where::vctrl, r, v}; }
inline Slot mem(u32 address, u32 word) { return {Where::mem, address, word}; }
inline Slot hi(u32 v) { return {Where::hi, 0, v}; }
inline Slot lo(u32 v) { return {Where::lo, 0, v}; }
inline Slot fcr31(u32 v) { return {Where::fcr31, 0, v}; }
inline Slot pc(u32 v) { return {Where::pc, 0, v}; }

// Four lanes at consecutive storage indices (a column-0 quad vector register
// of matrix m is storage 16m .. 16m + 3).
inline std::vector<Slot> quad(u32 storage, float a, float b, float c, float d) {
    // The lanes are stored as bits, so the arguments are rounded to float once, here, and never
    // again on the way into the context.
    return {vfpu_at(storage, fb(a)), vfpu_at(storage + 1, fb(b)), vfpu_at(storage + 2, fb(c)),
            vfpu_at(storage + 3, fb(d))};
}
// Takes patterns instead of floats, for lanes that hold integers, NaNs or a negative zero whose
// exact bits matter.
inline std::vector<Slot> quad_bits(u32 storage, u32 a, u32 b, u32 c, u32 d) {
    return {vfpu_at(storage, a), vfpu_at(storage + 1, b), vfpu_at(storage + 2, c), vfpu_at(storage + 3, d)};
}
// Keeps the order of the parts. Slots are applied one after the other, so if two parts name the
// same register the later one wins.
inline std::vector<Slot> join(std::initializer_list<std::vector<Slot>> parts) {
    std::vector<Slot> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

enum class Form {
    straight, // each word lowered alone, one after the other, at kBase + 4i
    function, // the words emitted as a whole function; run through its wrapper
};

// The after list holds changes, not a full state: an empty one means that nothing may change.
// Slots for registers that an instruction should leave alone are given a marker value in before
// and left out of after, as with r4 = 9 in add_overflow_stops, which shows that the overflowing
// add did not write its destination.
struct Case {
    std::string name;
    std::vector<u32> words;
    std::vector<Slot> before;
    std::vector<Slot> after;
    std::string stop{}; // the expected stop reason; empty when the run must not stop
    Form form = Form::straight;
};

constexpr u32 kNaN = 0x7FC00000u;
constexpr u32 kInf = 0x7F800000u;
constexpr u32 kNegInf = 0xFF800000u;

// Operands follow the encoding, not assembler order: special takes funct, rs, rt, rd and the shift
// amount, so special(32, 5, 6, 4) is r4 = r5 + r6 and encodes as 0x00A62020. itype takes opcode,
// rs, rt and immediate. In special3 the rd and shift fields carry bit positions for ext and ins:
// special3(0, 5, 4, 7, 4) extracts 7 + 1 bits from bit 4, turning 0x12345678 into 0x67.
inline std::vector<Case> integer_cases() {
    // Several cases pin results that plain C++ operators don't give. A variable shift uses the low
    // five bits, so a count of 36 shifts by 4. Dividing by zero leaves the dividend in hi and, for
    // signed division, -1 in lo for 5 but 1 for -5. 0x80000000 / -1 gives lo 0x80000000 and hi 0.
    // In divu, lo and hi are read into r4 and r7 before the second division overwrites them.
    // Straight code does not advance pc, so break_stops_at_its_address lists pc because it stops
    // at the second word.
    return {
        {"addiu_wraps", {addiu(5, 4, 1), addiu(6, 0, 0xFFF0)}, {gpr(4, 0xFFFFFFFFu)}, {gpr(5, 0), gpr(6, 0xFFFFFFF0u)}},
        {"r0_is_never_written", {addiu(0, 4, 1), lui(0, 0x1234)}, {gpr(4, 7)}, {}},
        {"lui_ori", {lui(4, 0x0880), ori(4, 4, 0x4000)}, {}, {gpr(4, 0x08804000u)}},
        {"add_in_range", {special(32, 5, 6, 4)}, {gpr(5, 0xFFFFFFFDu), gpr(6, 1)}, {gpr(4, 0xFFFFFFFEu)}},
        {"add_overflow_stops",
         {special(32, 5, 6, 4), addiu(7, 0, 1)},
         {gpr(5, 0x7FFFFFFFu), gpr(6, 1), gpr(4, 9)},
         {},
         "Allegrex arithmetic overflow for 0x00A62020 at 0x08804000"},
        {"sub_overflow_stops",
         {special(34, 5, 6, 4)},
         {gpr(5, 0x80000000u), gpr(6, 1)},
         {},
         "Allegrex arithmetic overflow for 0x00A62022 at 0x08804000"},
        {"set_less_than_signed_and_unsigned",
         {special(42, 5, 6, 4), special(43, 5, 6, 7), itype(10, 5, 8, 0), itype(11, 6, 9, 0xFFFF)},
         {gpr(5, 0xFFFFFFFFu), gpr(6, 1)},
         {gpr(4, 1), gpr(7, 0), gpr(8, 1), gpr(9, 1)}},
        {"max_min_are_signed",
         {special(44, 5, 6, 4), special(45, 5, 6, 7)},
         {gpr(5, 0xFFFFFFFEu), gpr(6, 3)},
         {gpr(4, 3), gpr(7, 0xFFFFFFFEu)}},
        {"movz_movn",
         {special(10, 5, 0, 4), special(11, 5, 0, 7), special(11, 5, 6, 8)},
         {gpr(5, 0x55), gpr(6, 2), gpr(7, 1)},
         {gpr(4, 0x55), gpr(8, 0x55)}},
        {"shifts_and_rotates",
         {special(3, 0, 5, 4, 4), special(2, 0, 5, 7, 4), special(2, 1, 6, 8, 8), special(7, 9, 5, 10),
          special(6, 9, 6, 11, 1), special(4, 9, 6, 12)},
         {gpr(5, 0x80000000u), gpr(6, 0x12345678u), gpr(9, 36)},
         {gpr(4, 0xF8000000u), gpr(7, 0x08000000u), gpr(8, 0x78123456u), gpr(10, 0xF8000000u), gpr(11, 0x81234567u),
          gpr(12, 0x23456780u)}},
        {"count_leading",
         {special(22, 5, 0, 4), special(22, 0, 0, 7), special(23, 6, 0, 8)},
         {gpr(5, 0x00010000u), gpr(6, 0xFFFF0000u)},
         {gpr(4, 15), gpr(7, 32), gpr(8, 16)}},
        {"ext_ins",
         {special3(0, 5, 4, 7, 4), special3(4, 6, 7, 7, 4), special3(0, 5, 8, 31, 0)},
         {gpr(5, 0x12345678u), gpr(6, 0xA), gpr(7, 0xFFFFFFFFu)},
         {gpr(4, 0x67), gpr(7, 0xFFFFFFAFu), gpr(8, 0x12345678u)}},
        {"seb_seh_wsbh_wsbw_bitrev",
         {special3(32, 0, 5, 4, 16), special3(32, 0, 6, 7, 24), special3(32, 0, 8, 9, 2), special3(32, 0, 8, 10, 3),
          special3(32, 0, 8, 11, 20), special3(32, 0, 12, 13, 20)},
         {gpr(5, 0x00000080u), gpr(6, 0x00018000u), gpr(8, 0x11223344u), gpr(12, 0x12345678u)},
         {gpr(4, 0xFFFFFF80u), gpr(7, 0xFFFF8000u), gpr(9, 0x22114433u), gpr(10, 0x44332211u), gpr(11, 0x22CC4488u),
          gpr(13, 0x1E6A2C48u)}},
        {"mult_signed", {special(24, 5, 6, 0)}, {gpr(5, 0xFFFFFFFEu), gpr(6, 3)}, {lo(0xFFFFFFFAu), hi(0xFFFFFFFFu)}},
        {"multu_full_width", {special(25, 5, 5, 0)}, {gpr(5, 0xFFFFFFFFu)}, {lo(1), hi(0xFFFFFFFEu)}},
        {"div_truncates_toward_zero",
         {special(26, 5, 6, 0)},
         {gpr(5, 7), gpr(6, 0xFFFFFFFEu)},
         {lo(0xFFFFFFFDu), hi(1)}},
        {"div_by_zero_positive", {special(26, 5, 0, 0)}, {gpr(5, 5)}, {lo(0xFFFFFFFFu), hi(5)}},
        {"div_by_zero_negative", {special(26, 5, 0, 0)}, {gpr(5, 0xFFFFFFFBu)}, {lo(1), hi(0xFFFFFFFBu)}},
        {"div_int_min_by_minus_one",
         {special(26, 5, 6, 0)},
         {gpr(5, 0x80000000u), gpr(6, 0xFFFFFFFFu)},
         {lo(0x80000000u), hi(0)}},
        {"divu",
         {special(27, 5, 6, 0), special(18, 0, 0, 4), special(16, 0, 0, 7), special(27, 5, 0, 0)},
         {gpr(5, 0xFFFFFFFFu), gpr(6, 2)},
         {gpr(4, 0x7FFFFFFFu), gpr(7, 1), lo(0xFFFFFFFFu), hi(0xFFFFFFFFu)}},
        {"madd_accumulates_signed",
         {special(28, 5, 6, 0)},
         {gpr(5, 0xFFFFFFFFu), gpr(6, 2), hi(0), lo(1)},
         {hi(0xFFFFFFFFu), lo(0xFFFFFFFFu)}},
        {"mthi_mtlo",
         {special(17, 5, 0, 0), special(19, 0, 0, 0)},
         {gpr(5, 0x1234), hi(9), lo(9)},
         {hi(0x1234), lo(0)}},
        {"break_stops_at_its_address",
         {nop, brk(3200), addiu(4, 0, 1)},
         {},
         {pc(kBase + 4u)},
         "Allegrex BREAK code 3200 at 0x08804004"},
        {"syscall_is_not_lowered",
         {sys_call(4)},
         {},
         {},
         "Unsupported Allegrex instruction 0x0000010C at 0x08804000: syscall not lowered yet"},
    };
}

// For loads and stores the itype arguments are opcode, base register, data register and offset.
// The offset is sign-extended: with r29 = kData + 16, an offset of 0xFFF0 is -16 and reaches
// kData.
inline std::vector<Case> memory_cases() {
    // Memory is little-endian. In lwr_lwl_unaligned_word the wanted word starts at byte 1: lwr at
    // offset 1 puts bytes 1 to 3 in the low end of r4, giving 0xDE332211, and lwl at offset 4 puts
    // byte 4 on top, giving 0x44332211. Each half must keep the register bytes it does not load,
    // which lwl_merges_the_old_register checks separately. Partial stores are surrounded by 0xAA
    // and 0xBB bytes to show that neighbours survive. Load cases list their memory in before, so
    // the test also checks that the load did not alter it.
    return {
        {"word_store_and_load_negative_offset",
         {sw(4, 29, 0xFFF0), lw(5, 29, 0xFFF0)},
         {gpr(4, 0xCAFEF00Du), gpr(29, kData + 16u), mem(kData, 0)},
         {gpr(5, 0xCAFEF00Du), mem(kData, 0xCAFEF00Du)}},
        {"byte_and_half_loads_extend",
         {itype(32, 29, 4, 0), itype(36, 29, 5, 0), itype(33, 29, 6, 2), itype(37, 29, 7, 2)},
         {gpr(29, kData), mem(kData, 0x8001A0F0u)},
         {gpr(4, 0xFFFFFFF0u), gpr(5, 0xF0), gpr(6, 0xFFFF8001u), gpr(7, 0x8001u)}},
        {"byte_and_half_stores_touch_only_their_bytes",
         {itype(41, 29, 4, 2), itype(40, 29, 4, 4)},
         {gpr(4, 0x12345678u), gpr(29, kData), mem(kData, 0xAAAAAAAAu), mem(kData + 4u, 0xBBBBBBBBu)},
         {mem(kData, 0x5678AAAAu), mem(kData + 4u, 0xBBBBBB78u)}},
        {"lwr_lwl_unaligned_word",
         {itype(38, 29, 4, 1), itype(34, 29, 4, 4)},
         {gpr(4, 0xDEADBEEFu), gpr(29, kData), mem(kData, 0x33221100u), mem(kData + 4u, 0x77665544u)},
         {gpr(4, 0x44332211u)}},
        {"lwl_merges_the_old_register",
         {itype(34, 29, 4, 1), itype(38, 29, 5, 6)},
         {gpr(4, 0xDEADBEEFu), gpr(5, 0xDEADBEEFu), gpr(29, kData), mem(kData, 0x33221100u),
          mem(kData + 4u, 0x77665544u)},
         {gpr(4, 0x1100BEEFu), gpr(5, 0xDEAD7766u)}},
        {"swr_swl_unaligned_word",
         {itype(46, 29, 4, 1), itype(42, 29, 4, 4)},
         {gpr(4, 0x44332211u), gpr(29, kData), mem(kData, 0), mem(kData + 4u, 0)},
         {mem(kData, 0x33221100u), mem(kData + 4u, 0x00000044u)}},
        {"lwc1_swc1_keep_nan_payloads",
         {itype(49, 29, 3, 0), itype(57, 29, 3, 4)},
         {gpr(29, kData), mem(kData, 0x7F812345u), mem(kData + 4u, 0)},
         {fpr(3, 0x7F812345u), mem(kData + 4u, 0x7F812345u)}},
        {"sync_and_cache_change_nothing", {special(15, 0, 0, 0), itype(47, 29, 0x14, 0)}, {gpr(29, kData)}, {}},
    };
}

inline std::vector<Case> fpu_cases() {
    // Fixes the destination to f2 and the source to f1, which the conversion cases below rely on
    // when they fill f1 and expect f2.
    const auto to_word = [](u32 funct) { return fpu_s(funct, 2, 1, 0); };
    // fpu_s takes funct, destination, first and second source. Infinity times zero must give
    // exactly 0x7FC00000 in either operand order, whatever NaN the host would make. abs, neg and
    // mov must not quiet a signaling NaN: negating 0x7F800001 gives 0xFF800001. Writing all ones
    // to fcr31 keeps only 0x0181FFFF. A compare changes only bit 23, so fcr31 goes from 3 to
    // 0x00800003. In compare_unordered the first compare clears that bit and the second sets it
    // again, hence the empty after list; the following case runs the first compare alone to show
    // the clearing.
    std::vector<Case> cases = {
        {"fpu_arithmetic",
         {fpu_s(0, 3, 1, 2), fpu_s(1, 4, 1, 2), fpu_s(3, 5, 1, 2), fpu_s(4, 6, 2, 0), fpu_s(2, 7, 1, 2)},
         {fpr(1, fb(1.5f)), fpr(2, fb(2.25f))},
         {fpr(3, fb(3.75f)), fpr(4, fb(-0.75f)), fpr(5, fb(1.5f / 2.25f)), fpr(6, fb(1.5f)), fpr(7, fb(3.375f))}},
        {"mul_infinity_by_zero_gives_default_nan",
         {fpu_s(2, 3, 1, 2), fpu_s(2, 4, 2, 1)},
         {fpr(1, kInf), fpr(2, 0x80000000u)},
         {fpr(3, kNaN), fpr(4, kNaN)}},
        {"abs_neg_mov_work_on_bits",
         {fpu_s(5, 3, 1, 0), fpu_s(7, 4, 2, 0), fpu_s(6, 5, 2, 0)},
         {fpr(1, 0x80000000u), fpr(2, 0x7F800001u)},
         {fpr(3, 0), fpr(4, 0xFF800001u), fpr(5, 0x7F800001u)}},
        {"cvt_s_w_reads_integer_bits", {cvt_s_w(2, 1)}, {fpr(1, 0xFFFFFFFFu)}, {fpr(2, fb(-1.0f))}},
        {"mfc1_mtc1_ctc1_cfc1",
         {cop1(0, 4, 1), cop1(4, 5, 2), cop1(6, 6, 31), cop1(2, 7, 31)},
         {fpr(1, 0x7FC00001u), gpr(5, 0x3F800000u), gpr(6, 0xFFFFFFFFu)},
         {gpr(4, 0x7FC00001u), fpr(2, 0x3F800000u), fcr31(0x0181FFFFu), gpr(7, 0x0181FFFFu)}},
        {"cfc1_other_register_stops",
         {cop1(2, 4, 0)},
         {},
         {},
         "Unsupported Allegrex instruction 0x44440000 at 0x08804000: unsupported CFC1 control register"},
        {"compare_sets_only_the_condition_bit",
         {c_cond_s(12, 1, 2)},
         {fpr(1, fb(1.0f)), fpr(2, fb(2.0f)), fcr31(3)},
         {fcr31(0x00800003u)}},
        {"compare_unordered",
         {c_cond_s(2, 1, 2), c_cond_s(3, 1, 2)},
         {fpr(1, kNaN), fpr(2, kNaN), fcr31(0x00800000u)},
         {}},
        {"compare_ordered_equal_is_false_on_nan",
         {c_cond_s(2, 1, 2)},
         {fpr(1, kNaN), fpr(2, kNaN), fcr31(0x00800000u)},
         {fcr31(0)}},
    };
    // Float to word in every mode: {mode funct, fcr31 rounding, input, result}.
    struct Conversion {
        const char *name;
        u32 funct;
        // Loaded into fcr31 before the conversion. Functs 12 to 15 carry their own mode and use 0
        // here; 36 takes its mode from these bits.
        u32 rounding;
        float input;
        u32 result;
    };
    // Funct 12 sends halves upward, so 2.5 becomes 3 and -2.5 becomes -2, unlike rounding away
    // from zero, which would give -3. Funct 36 in mode 0 sends ties to the even neighbour, so 2.5
    // becomes 2 and 3.5 becomes 4. Values outside the signed range clamp: 3.0e9 gives 0x7FFFFFFF
    // and -3.0e9 gives 0x80000000, where a plain C++ cast would be undefined.
    const Conversion conversions[] = {
        {"round_halves_up", 12, 0, 2.5f, 3},
        {"round_negative_half_up", 12, 0, -2.5f, 0xFFFFFFFEu},
        {"trunc", 13, 0, -2.7f, 0xFFFFFFFEu},
        {"ceil", 14, 0, 2.1f, 3},
        {"floor", 15, 0, -2.1f, 0xFFFFFFFDu},
        {"cvt_nearest_even_half", 36, 0, 2.5f, 2},
        {"cvt_nearest_even_odd_half", 36, 0, 3.5f, 4},
        {"cvt_toward_zero", 36, 1, -2.7f, 0xFFFFFFFEu},
        {"cvt_up", 36, 2, 2.1f, 3},
        {"cvt_down", 36, 3, 2.9f, 2},
        {"trunc_saturates_high", 13, 0, 3.0e9f, 0x7FFFFFFFu},
        {"round_saturates_low", 12, 0, -3.0e9f, 0x80000000u},
    };
    for (const Conversion &c : conversions) {
        // fcr31 is set in before but not listed in after, so each conversion must also leave the
        // rounding mode and condition bit alone.
        cases.push_back({std::string("float_to_word_") + c.name,
                         {to_word(c.funct)},
                         {fpr(1, fb(c.input)), fcr31(c.rounding)},
                         {fpr(2, c.result)}});
    }
    // NaN goes to the positive limit like +infinity, not to zero; three different conversions are
    // used, each with its own registers, so one run covers all three inputs.
    cases.push_back({"float_to_word_nan_and_infinities",
                     {to_word(13), fpu_s(36, 3, 4, 0), fpu_s(14, 5, 6, 0)},
                     {fpr(1, kNaN), fpr(4, kNegInf), fpr(6, kInf)},
                     {fpr(2, 0x7FFFFFFFu), fpr(3, 0x80000000u), fpr(5, 0x7FFFFFFFu)}});
    return cases;
}

// VFPU register numbers used below: quad column vectors 0, 4, 8 and 12 are
// storage 0, 16, 32 and 48 (four lanes each); as 4x4 matrices, 4, 8 and 12
// are storage 16, 32 and 48 onwards, row-major; scalar 8 is storage 32.
inline std::vector<Case> vfpu_cases() {
    // vfpu takes the opcode, lane count, destination and then the sources. A scalar number n maps
    // to storage 16 * ((n >> 2) & 7) + 4 * (n & 3) + (n >> 5): number 51 is 64 + 12 + 1 = 77, the
    // index that lv_s_sv_s_use_the_high_register_bits expects.
    const auto s4 = quad(16, 1.0f, 2.0f, 3.0f, 4.0f);
    const auto t4 = quad(32, 10.0f, 20.0f, 30.0f, 40.0f);
    std::vector<Slot> matrix;
    // Sixteen distinct values, 1 to 16, so that a swapped row, column or lane shows in the result.
    for (u32 k = 0; k < 16; ++k) matrix.push_back(vfpu_at(16 + k, fb(static_cast<float>(k + 1))));
    std::vector<Slot> identity;
    // The diagonal of a 4x4 block falls on offsets 0, 5, 10 and 15, the multiples of 5.
    for (u32 k = 0; k < 16; ++k) identity.push_back(vfpu_at(32 + k, fb(k % 5 == 0 ? 1.0f : 0.0f)));
    std::vector<Slot> transposed;
    // Multiplying by the identity is expected to give the first matrix transposed in storage:
    // storage 48 to 51 holds 1, 5, 9, 13. This pins which operand is read by rows, which a
    // symmetric input would hide.
    for (u32 a = 0; a < 4; ++a)
        for (u32 b = 0; b < 4; ++b)
            transposed.push_back(vfpu_at(48 + a * 4 + b, fb(static_cast<float>(b * 4 + a + 1))));
    // Source prefix 0x1001B reverses the lanes and negates lane 0: 1, 2, 3, 4 becomes -4, 3, 2, 1,
    // and adding 10, 20, 30, 40 gives 6, 23, 32, 41. Destination prefix 0x40D clamps lane 0 to
    // 0..1 and lane 1 to -1..1 and masks lane 2, which keeps its 99. vcmp writes one bit per lane,
    // then any in bit 4 and all in bit 5: only 1 < 2 holds, so the result is 0x11. A triple
    // compare leaves bit 3 alone, turning 0xC8 into 0xFF.
    return {
        {"vadd_quad", {vfpu(kVadd, 4, 12, 4, 8)}, join({s4, t4}), quad(48, 11.0f, 22.0f, 33.0f, 44.0f)},
        {"vsub_triple_leaves_lane_three",
         {vfpu(kVsub, 3, 12, 8, 4)},
         join({s4, t4, quad(48, 7, 7, 7, 7)}),
         quad(48, 9.0f, 18.0f, 27.0f, 7.0f)},
        {"vmul_vdiv_pair",
         {vfpu(kVmul, 2, 12, 4, 8), vfpu(kVdiv, 2, 0, 8, 4)},
         join({s4, t4}),
         join({quad(48, 10.0f, 40.0f, 0.0f, 0.0f), quad(0, 10.0f, 10.0f, 0.0f, 0.0f)})},
        {"source_prefix_swizzles_and_negates_then_resets",
         {vpfxs(0x1001B), vfpu(kVadd, 4, 12, 4, 8)},
         join({s4, t4}),
         quad(48, 6.0f, 23.0f, 32.0f, 41.0f)},
        {"source_prefix_constant_lane",
         {vpfxs(0x111E7), vfpu(kVmov, 4, 12, 4)},
         s4,
         join({quad_bits(48, fb(-1.0f / 6.0f), fb(2.0f), fb(3.0f), fb(4.0f))})},
        {"destination_prefix_saturates_and_masks",
         {vpfxd(0x40D), vfpu(kVadd, 4, 12, 4, 8)},
         join({quad(16, 1.5f, -2.0f, 5.0f, 0.5f), quad(32, 0, 0, 0, 0), quad(48, 99, 99, 99, 99)}),
         quad(48, 1.0f, -1.0f, 99.0f, 0.5f)},
        {"vsat0",
         {vfpu(kVsat0, 4, 12, 4)},
         quad_bits(16, fb(-0.5f), fb(0.5f), fb(2.0f), 0x80000000u),
         quad(48, 0.0f, 0.5f, 1.0f, 0.0f)},
        {"vsat1", {vfpu(kVsat1, 4, 12, 4)}, quad(16, -2.0f, 0.25f, 3.0f, -1.0f), quad(48, -1.0f, 0.25f, 1.0f, -1.0f)},
        {"vabs_vneg",
         {vfpu(kVabs, 2, 12, 4), vfpu(kVneg, 2, 0, 4)},
         quad(16, -1.0f, 2.0f, 0, 0),
         join({quad(48, 1.0f, 2.0f, 0, 0), quad(0, 1.0f, -2.0f, 0, 0)})},
        {"vcst_vzero_vone_vidt",
         {vfpu(vcst(9), 4, 12), vfpu(kVzero, 2, 0), vfpu(kVone, 3, 4), vfpu(kVidt, 4, 9), vfpu(vcst(25), 1, 8)},
         join({quad(0, 5, 5, 5, 5), quad(16, 5, 5, 5, 5), quad(32, 5, 5, 5, 5)}),
         join({quad_bits(48, 0x40490FDBu, 0x40490FDBu, 0x40490FDBu, 0x40490FDBu),
               quad(0, 0, 0, 5, 5),
               quad(16, 1, 1, 1, 5),
               {vfpu_at(36, fb(0.0f)), vfpu_at(37, fb(1.0f)), vfpu_at(38, 0), vfpu_at(39, 0)},
               {vfpu_at(32, 0)}})},
        {"viim_and_vfim",
         {viim(12, 0xA211), vfim(8, 0x3C00), vfim(0, 0x0001), vfim(4, 0xFC00)},
         {},
         {vfpu_at(48, fb(-24047.0f)), vfpu_at(32, fb(1.0f)), vfpu_at(0, 0x33800000u), vfpu_at(16, kNegInf)}},
        {"vf2in_ties_to_even",
         {vfpu(vf2i(16, 0), 4, 12, 4)},
         quad_bits(16, fb(2.5f), fb(3.5f), fb(-2.5f), kNaN),
         quad_bits(48, 2, 4, 0xFFFFFFFEu, 0x7FFFFFFFu)},
        {"vf2iz_saturates",
         {vfpu(vf2i(17, 0), 4, 12, 4)},
         quad(16, 2.7f, -2.7f, 3.0e9f, -3.0e9f),
         quad_bits(48, 2, 0xFFFFFFFEu, 0x7FFFFFFFu, 0x80000000u)},
        {"vf2iu_vf2id",
         {vfpu(vf2i(18, 0), 2, 12, 4), vfpu(vf2i(19, 0), 2, 0, 4)},
         quad(16, 2.1f, -2.1f, 0, 0),
         join({quad_bits(48, 3, 0xFFFFFFFEu, 0, 0), quad_bits(0, 2, 0xFFFFFFFDu, 0, 0)})},
        {"vf2i_scales_and_obeys_the_write_mask",
         {vpfxd(0x200), vfpu(vf2i(17, 4), 2, 12, 4)},
         join({quad(16, 1.5f, 1.0f, 0, 0), quad_bits(48, 7, 7, 7, 7)}),
         quad_bits(48, 24, 7, 7, 7)},
        {"vi2f_scales_down",
         {vfpu(vi2f(1), 4, 12, 4)},
         quad_bits(16, 2, 0xFFFFFFFAu, 7, 0),
         quad(48, 1.0f, -3.0f, 3.5f, 0.0f)},
        {"vdot_vscl",
         {vfpu(kVdot, 4, 12, 4, 8), vfpu(kVscl, 4, 0, 4, 8)},
         join({s4, quad(32, 5.0f, 6.0f, 7.0f, 8.0f)}),
         join({{vfpu_at(48, fb(70.0f))}, quad(0, 5.0f, 10.0f, 15.0f, 20.0f)})},
        {"vmax_vmin_bit_rules",
         {vfpu(kVmax, 4, 12, 4, 8), vfpu(kVmin, 4, 0, 4, 8)},
         join({quad_bits(16, kInf, 0x80000000u, fb(1.0f), fb(5.0f)), quad_bits(32, kNaN, 0, fb(2.0f), fb(-3.0f))}),
         join({quad_bits(48, kNaN, 0, fb(2.0f), fb(5.0f)), quad_bits(0, kInf, 0, fb(1.0f), fb(-3.0f))})},
        {"vcmp_sets_lane_any_all_bits",
         {vfpu(kVcmp | 2u, 4, 0, 4, 8)},
         join({s4, quad(32, 2, 2, 2, 2), {vctrl(3, 0)}}),
         {vctrl(3, 0x11)}},
        {"vcmp_keeps_bits_of_unused_lanes",
         {vfpu(kVcmp | 1u, 3, 0, 4, 8)},
         join({quad(16, 1, 1, 1, 0), quad(32, 1, 1, 1, 9), {vctrl(3, 0xC8)}}),
         {vctrl(3, 0xFF)}},
        {"vcmov_per_lane",
         {vfpu(vcmov(false, 6), 4, 12, 4)},
         join({s4, quad(48, 9, 9, 9, 9), {vctrl(3, 0x5)}}),
         quad(48, 1.0f, 9.0f, 3.0f, 9.0f)},
        {"vuc2i_bytes",
         {vfpu(vx2i(0), 1, 12, 4)},
         {vfpu_at(16, 0x80FF0001u)},
         quad_bits(48, 0x00808080u, 0, 0x7FFFFFFFu, 0x40404040u)},
        {"mtv_mfv_and_control_words",
         {mtv(4, 5), mfv(7, 5), mfv(8, 131)},
         {gpr(4, 0x3F800000u), vctrl(3, 0x21)},
         {vfpu_at(20, 0x3F800000u), gpr(7, 0x3F800000u), gpr(8, 0x21)}},
        {"lv_s_sv_s_use_the_high_register_bits",
         {lv_s(51, 29, 0), sv_s(51, 29, 8)},
         {gpr(29, kData), mem(kData, 0x12345678u), mem(kData + 8u, 0)},
         {vfpu_at(77, 0x12345678u), mem(kData + 8u, 0x12345678u)}},
        {"lv_q_sv_q",
         {lv_q(4, 29, 0), sv_q(4, 29, 16)},
         {gpr(29, kData), mem(kData, 1), mem(kData + 4u, 2), mem(kData + 8u, 3), mem(kData + 12u, 4),
          mem(kData + 16u, 0), mem(kData + 20u, 0), mem(kData + 24u, 0), mem(kData + 28u, 0)},
         join({quad_bits(16, 1, 2, 3, 4),
               {mem(kData + 16u, 1), mem(kData + 20u, 2), mem(kData + 24u, 3), mem(kData + 28u, 4)}})},
        {"vmmul_quad", {vfpu(kVmmul, 4, 12, 4, 8)}, join({matrix, identity}), transposed},
        {"vtfm4", {vfpu(vtfm(4), 4, 12, 4, 8)}, join({matrix, quad(32, 1, 0, 2, 1)}), quad(48, 11, 27, 43, 59)},
        {"vhtfm4_pads_the_input_with_one",
         {vfpu(vtfm(4), 3, 12, 4, 8)},
         join({matrix, quad(32, 1, 0, 2, 100)}),
         quad(48, 11, 27, 43, 59)},
        {"vmidt",
         {vfpu(0xF3830000u, 4, 12)},
         {},
         {vfpu_at(48, fb(1.0f)), vfpu_at(53, fb(1.0f)), vfpu_at(58, fb(1.0f)), vfpu_at(63, fb(1.0f))}},
        {"vflush_consumes_prefixes", {vpfxs(0x1B), vpfxt(0x1B), 0xFC000000u}, {}, {}},
        {"vflush_high_form_keeps_prefixes", {vpfxs(0x1B), 0xFFFF0000u}, {}, {vctrl(0, 0x1B)}},
        {"vpfxd_keeps_twelve_bits", {0xDE0FFFFFu}, {}, {vctrl(2, 0xFFF)}},
    };
}

// Whole functions: control transfers, delay slots and register jumps. Each is
// emitted twice, in the switch form (no unit) and the table form (a unit).
inline std::vector<Case> function_cases() {
    // Branch offsets count words from the delay slot: 0xFFFD is -3, so the bne at kBase + 16
    // returns to kBase + 8, and the loop adds 5 + 4 + 3 + 2 + 1 = 15. Its delay slot also runs on
    // the final, untaken pass, hence r3 = 5. A call links to the word after its delay slot, and
    // the function continues only if the callee comes back with pc at that address; with
    // kHelperAway it must leave at once, so r3 stays untouched. In
    // register_jumps_are_bounded_per_call the function jumps to itself and must still return, with
    // pc at kBase and no stop.
    std::vector<Case> cases = {
        {"loop_with_delay_slot",
         {addiu(8, 0, 5), addiu(2, 0, 0), addu(2, 2, 8), addiu(8, 8, 0xFFFF), bne(8, 0, 0xFFFD), addiu(3, 3, 1), jr(31),
          nop},
         {gpr(31, kReturn)},
         {gpr(8, 0), gpr(2, 15), gpr(3, 5), pc(kReturn)}},
        {"branch_reads_its_operands_before_the_delay_slot",
         {beq(8, 0, 2), addiu(8, 0, 1), addiu(2, 0, 5), jr(31), nop},
         {gpr(31, kReturn)},
         {gpr(8, 1), pc(kReturn)}},
        {"likely_branch_not_taken_skips_its_delay_slot",
         {addiu(8, 0, 1), beql(8, 0, 2), addiu(2, 0, 7), addiu(3, 0, 9), jr(31), nop},
         {gpr(31, kReturn)},
         {gpr(8, 1), gpr(3, 9), pc(kReturn)}},
        {"likely_branch_taken_runs_its_delay_slot",
         {beql(0, 0, 2), addiu(2, 0, 7), addiu(3, 0, 9), jr(31), nop},
         {gpr(31, kReturn)},
         {gpr(2, 7), pc(kReturn)}},
        {"call_and_return_inside_the_function",
         {addu(16, 31, 0), jal(kBase + 20u), addiu(4, 0, 3), jr(16), addiu(3, 2, 1), special(0, 0, 4, 2, 2), jr(31),
          nop},
         {gpr(31, kReturn)},
         {gpr(16, kReturn), gpr(31, kBase + 12u), gpr(4, 3), gpr(2, 12), gpr(3, 13), pc(kReturn)}},
        {"call_out_continues_at_the_return_label",
         {addu(16, 31, 0), jal(kHelper), addiu(4, 0, 5), addiu(3, 2, 1), jr(16), nop},
         {gpr(31, kReturn)},
         {gpr(16, kReturn), gpr(31, kBase + 12u), gpr(4, 5), gpr(2, 50), gpr(3, 51), pc(kReturn)}},
        {"register_call_out_continues_at_the_return_label",
         {addu(16, 31, 0), jalr(0, 25), addiu(4, 0, 5), addiu(3, 2, 1), jr(16), nop},
         {gpr(31, kReturn), gpr(25, kHelper)},
         {gpr(16, kReturn), gpr(31, kBase + 12u), gpr(4, 5), gpr(2, 50), gpr(3, 51), pc(kReturn)}},
        {"callee_that_returns_elsewhere_leaves_the_function",
         {jal(kHelperAway), addiu(4, 0, 5), addiu(3, 2, 1), jr(31), nop},
         {},
         {gpr(31, kBase + 8u), gpr(4, 5), gpr(2, 50), pc(kElsewhere)}},
        {"register_jump_reads_its_target_before_the_delay_slot",
         {jr(8), addiu(8, 8, 4)},
         {gpr(8, kReturn)},
         {gpr(8, kReturn + 4u), pc(kReturn)}},
        {"register_jumps_are_bounded_per_call", {jr(8), nop}, {gpr(8, kBase)}, {pc(kBase)}},
        {"bgezal_links_even_when_not_taken",
         {regimm(17, 8, 3), nop, jr(9), nop, addiu(2, 0, 1), jr(9), nop},
         {gpr(8, 0xFFFFFFFFu), gpr(9, kReturn)},
         {gpr(31, kBase + 8u), pc(kReturn)}},
        {"unknown_entry_is_reported",
         {addiu(2, 0, 1), jr(31), nop},
         {pc(kBase + 8u)},
         {},
         "Unsupported Allegrex instruction 0x00000000 at 0x08804008: invalid internal function entry"},
    };
    // Set here for the whole family because the default is straight, which lowers each word alone
    // and so could not pair a branch with its delay slot or its target.
    for (Case &c : cases) c.form = Form::function;
    return cases;
}

// Runners refer to a case by its position in this list, so adding, removing or reordering cases
// shifts the indices after that point, and the runner table must be built from the same list. Each
// call builds fresh vectors; a caller that keeps a reference to a case must keep the returned list
// alive too.
inline std::vector<Case> all_cases() {
    std::vector<Case> all;
    // The families are appended in this order, and the order inside each one is kept, which makes
    // the positions the same on every call.
    for (auto family : {integer_cases(), memory_cases(), fpu_cases(), vfpu_cases(), function_cases()}) {
        all.insert(all.end(), family.begin(), family.end());
    }
    return all;
}

} // namespace semantic
