/*
 * Turns one decoded FPU or VFPU instruction into C++ statement text and appends it to a stream.
 * emit_float tries emit_fpu first and emit_vfpu second; both switch on the instruction's kind and
 * return false, with nothing written, for a kind they do not handle. Operand numbers are cut from
 * the instruction at lowering time and printed as decimal literals, so register selection costs
 * the generated code nothing. The longer VFPU lowerings open a brace in their first line, copy the
 * sources into local buffers, compute there and close the brace in their last line, often through
 * write_destination. No state is kept here between calls; the emitted text works on ctx and on
 * memory reached through rt.
 */
#include "recompiler/internal/lowering_float.hpp"

#include <array>
#include <string>

#include "recompiler/lowering.hpp"
#include "strata/hex.hpp"

namespace strata {

namespace {

using Kind = DecodedInstruction::Kind;

std::string num(std::uint32_t value) { return std::to_string(value); }

// Gives the indent and line feed that emit_regular promises for its lines, so the text passed in
// must hold neither.
void line(std::ostringstream &out, const std::string &text) { out << "    " << text << '\n'; }

// Register fields of a VFPU word and its vector length (1 single .. 4 quad).
struct VfpuFields {
    // Decimal text without a suffix; the code that builds a statement appends the "u". The length
    // adds bit 7 once and bit 15 twice to 1, so bit 7 clear and bit 15 set gives 1 + 0 + 2 = 3, a
    // triple.
    std::string vd, vs, vt, len;
    explicit VfpuFields(std::uint32_t word)
        : vd(num(word & 0x7Fu)), vs(num((word >> 8) & 0x7Fu)), vt(num((word >> 16) & 0x7Fu)),
          len(num(1u + ((word >> 7) & 1u) + 2u * ((word >> 15) & 1u))) {}
};

// Constants the VFPU constant instruction loads, by its constant number.
constexpr std::array<std::uint32_t, 32> kVfpuConstants = {
    0x00000000u, 0x7F7FFFFFu, 0x3FB504F3u, 0x3F3504F3u, 0x3F906EBAu, 0x3F22F983u, 0x3EA2F983u,
    0x3F490FDBu, 0x3FC90FDBu, 0x40490FDBu, 0x402DF854u, 0x3FB8AA3Bu, 0x3EDE5BD9u, 0x3F317218u,
    0x40135D8Eu, 0x40C90FDBu, 0x3F060A92u, 0x3E9A209Bu, 0x40549A78u, 0x3F5DB3D7u};

// Drops bit 3 of the condition, so 12 gives the same text as 4. In the remaining bits, 1 accepts
// unordered operands, 2 equal ones and 4 smaller ones. Cases 4 and 6 need no NaN test, because the
// C++ comparisons are already false when an operand is NaN.
std::string fpu_compare(std::uint32_t condition, std::uint32_t fs, std::uint32_t ft) {
    const std::string a = "ctx.fpr[" + num(fs) + "]";
    const std::string b = "ctx.fpr[" + num(ft) + "]";
    const std::string unordered = "(std::isnan(" + a + ") || std::isnan(" + b + "))";
    switch (condition & 7u) {
    case 0: return "false";
    case 1: return unordered;
    case 2: return "(!" + unordered + " && " + a + " == " + b + ")";
    case 3: return "(" + unordered + " || " + a + " == " + b + ")";
    case 4: return "(" + a + " < " + b + ")";
    case 5: return "(" + unordered + " || " + a + " < " + b + ")";
    case 6: return "(" + a + " <= " + b + ")";
    default: return "(" + unordered + " || " + a + " <= " + b + ")";
    }
}

// Maps the operation number to an expression over lane i, so the loop around it must name its
// index i and its source vfpu_s. The conditional texts carry no outer parentheses and fit only as
// the whole right-hand side of an assignment. Numbers without a case of their own take the
// reciprocal power of two.
std::string unary_expression(std::uint32_t rt) {
    switch (rt) {
    case 0: return "vfpu_s[i]";
    case 1: return "std::fabs(vfpu_s[i])";
    case 2: return "-vfpu_s[i]";
    // NaN fails both comparisons and passes through unchanged, while negative zero meets the first
    // one and becomes positive zero.
    case 4: return "vfpu_s[i] <= 0.0f ? 0.0f : (vfpu_s[i] > 1.0f ? 1.0f : vfpu_s[i])";
    case 5: return "vfpu_s[i] < -1.0f ? -1.0f : (vfpu_s[i] > 1.0f ? 1.0f : vfpu_s[i])";
    case 16: return "1.0f / vfpu_s[i]";
    case 17: return "1.0f / std::sqrt(vfpu_s[i])";
    // Angles count in quarter turns, hence the factor of pi/2: an input of 1.0 gives sin(pi/2) =
    // 1. The arcsine scales its result by 2/pi to return to the same unit.
    case 18: return "std::sin(vfpu_s[i] * 1.57079632679489661923f)";
    case 19: return "std::cos(vfpu_s[i] * 1.57079632679489661923f)";
    case 20: return "std::exp2(vfpu_s[i])";
    case 21: return "std::log2(vfpu_s[i])";
    // The absolute value matters for negative zero, whose square root is negative zero again; here
    // it comes out as positive zero.
    case 22: return "std::fabs(std::sqrt(vfpu_s[i]))";
    case 23: return "std::asin(vfpu_s[i]) * 0.63661977236758134308f";
    case 24: return "-1.0f / vfpu_s[i]";
    case 26: return "-std::sin(vfpu_s[i] * 1.57079632679489661923f)";
    default: return "1.0f / std::exp2(vfpu_s[i])";
    }
}

// Any mnemonic other than the three tested gives the addition. The text relies on the names i,
// vfpu_s and vfpu_t that the vbinary lowering declares.
std::string binary_expression(const std::string &mnemonic) {
    if (mnemonic == "vsub") return "vfpu_s[i] - vfpu_t[i]";
    if (mnemonic == "vmul") return "vfpu_s[i] * vfpu_t[i]";
    if (mnemonic == "vdiv") return "vfpu_s[i] / vfpu_t[i]";
    return "vfpu_s[i] + vfpu_t[i]";
}

// Selector passed as the last argument of execute_vfpu_vx2i; a mnemonic that is not listed gives
// 0.
std::string x2i_kind(const std::string &mnemonic) {
    if (mnemonic == "vc2i") return "1";
    if (mnemonic == "vus2i") return "2";
    if (mnemonic == "vs2i") return "3";
    return "0";
}

// Ends with the brace that closes the block its caller opened, so it has to be the last line of a
// lowering and must be called exactly once per opened block.
void write_destination(std::ostringstream &out, const std::string &buffer, const std::string &vd,
                       const std::string &len) {
    line(out, "  ctx.write_vfpu_vector_with_destination_prefix(" + buffer + ", " + vd + "u, " + len + "u); }");
}

// Emits a widening of a 16-bit float to 32 bits. A normal exponent is rebiased by 127 - 15 = 112:
// 0x3C00 has exponent 15, which becomes 127 and gives 1.0. A subnormal is shifted until bit 10 is
// set: 0x0001 needs 10 shifts, so its exponent is 113 - 10 = 103, which is 2 to the power -24.
// Exponent 31 stays infinity or NaN, with the mantissa kept.
void emit_vfim(std::ostringstream &out, const DecodedInstruction &d) {
    static const char *const kBody[] = {
        "  const std::uint32_t vfpu_sign = static_cast<std::uint32_t>(vfpu_half & 0x8000u) << 16u;",
        "  std::uint32_t vfpu_exponent = (vfpu_half >> 10u) & 0x1Fu;",
        "  std::uint32_t vfpu_mantissa = vfpu_half & 0x03FFu;",
        "  std::uint32_t vfpu_bits = 0u;",
        "  if (vfpu_exponent == 0u) {",
        "    if (vfpu_mantissa == 0u) vfpu_bits = vfpu_sign;",
        "    else {",
        "      std::uint32_t shift = 0u;",
        "      while ((vfpu_mantissa & 0x0400u) == 0u) { vfpu_mantissa <<= 1u; ++shift; }",
        "      vfpu_mantissa &= 0x03FFu;",
        "      vfpu_bits = vfpu_sign | ((113u - shift) << 23u) | (vfpu_mantissa << 13u);",
        "    }",
        "  } else if (vfpu_exponent == 31u) {",
        "    vfpu_bits = vfpu_sign | 0x7F800000u | (vfpu_mantissa << 13u);",
        "  } else {",
        "    vfpu_bits = vfpu_sign | ((vfpu_exponent + 112u) << 23u) | (vfpu_mantissa << 13u);",
        "  }",
        "  const float vfpu_value[1]{std::bit_cast<float>(vfpu_bits)};",
    };
    // The cast to 16 unsigned bits keeps a half with its sign bit set from being printed as a
    // negative number: 0xBC00 appears as 48128.
    line(out, "{ const std::uint16_t vfpu_half = " + num(static_cast<std::uint16_t>(d.imm16)) + "u;");
    for (const char *text : kBody) line(out, text);
    // The immediate fills the low half of the word, so the destination number sits in bits 16 to
    // 22, where other instructions hold vt.
    write_destination(out, "vfpu_value", num((d.word >> 16) & 0x7Fu), "1");
}

// Emits the scaled float to integer conversion: multiply by 2 to the power imm5, clamp, then
// round. With imm5 = 1, 1.5 becomes 3. NaN gives the largest integer.
void emit_vf2i(std::ostringstream &out, const DecodedInstruction &d, const VfpuFields &v) {
    const std::string imm5 = num((d.word >> 16) & 0x1Fu);
    line(out, "{ float vfpu_s[4]{}; std::int32_t vfpu_d[4]{};");
    line(out, "  ctx.read_vfpu_vector(vfpu_s, " + v.vs + "u, " + v.len + "u);");
    line(out, "  ctx.apply_vfpu_source_prefix(vfpu_s, " + v.len + "u, 0u);");
    line(out, "  const float vfpu_scale = std::ldexp(1.0f, static_cast<int>(" + imm5 + "u));");
    line(out, "  for (std::uint32_t vfpu_i = 0; vfpu_i < " + v.len + "u; ++vfpu_i) {");
    line(out, "    if (std::isnan(vfpu_s[vfpu_i])) { vfpu_d[vfpu_i] = std::numeric_limits<std::int32_t>::max(); "
              "continue; }");
    // The limits are compared in double because 2147483647 has no exact float value. Both clamps
    // come before the rounding, so the later cast to a 32-bit integer stays in range even when
    // ceil or floor moves the value.
    line(out, "    const double vfpu_scaled = static_cast<double>(vfpu_s[vfpu_i] * vfpu_scale);");
    line(out, "    if (vfpu_scaled > static_cast<double>(std::numeric_limits<std::int32_t>::max())) vfpu_d[vfpu_i] = "
              "std::numeric_limits<std::int32_t>::max();");
    line(out, "    else if (vfpu_scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) "
              "vfpu_d[vfpu_i] = std::numeric_limits<std::int32_t>::min();");
    line(out, "    else { double vfpu_rounded = 0.0;");
    // The selector is printed as a constant, so the rounding mode is settled when the text is
    // generated. For -2.5, trunc and ceil give -2 and floor gives -3; a selector other than 16, 17
    // or 18 takes floor.
    line(out, "      switch (" + num(d.rs) + "u) {");
    line(out, "      case 16u: vfpu_rounded = strata::AllegrexContext::round_ties_to_even(vfpu_scaled); break;");
    line(out, "      case 17u: vfpu_rounded = std::trunc(vfpu_scaled); break;");
    line(out, "      case 18u: vfpu_rounded = std::ceil(vfpu_scaled); break;");
    line(out, "      default: vfpu_rounded = std::floor(vfpu_scaled); break;");
    line(out, "      }");
    line(out, "      vfpu_d[vfpu_i] = static_cast<std::int32_t>(vfpu_rounded);");
    line(out, "    }");
    line(out, "  }");
    // Only the write-mask bits, 8 to 11, of the destination prefix are used here: bit 8 set leaves
    // lane 0 untouched. The lanes are written directly because they hold integer bit patterns, not
    // float values. The prefix has to be read before the closing line consumes it.
    line(out, "  const std::uint32_t vfpu_destination_prefix = ctx.vfpu_ctrl[2];");
    line(out, "  for (std::uint32_t vfpu_i = 0; vfpu_i < " + v.len + "u; ++vfpu_i) {");
    line(out, "    if (((vfpu_destination_prefix >> (8u + vfpu_i)) & 1u) == 0u)");
    line(out, "      ctx.vfpu[strata::AllegrexContext::vfpu_vector_lane_index(" + v.vd + "u, " + v.len +
                  "u, vfpu_i)] = std::bit_cast<float>(static_cast<std::uint32_t>(vfpu_d[vfpu_i]));");
    line(out, "  }");
    line(out, "  ctx.eat_vfpu_prefixes(); }");
}

// Emits a square matrix product over buffers with a fixed stride of 4, whatever the side length.
// For side 2, vfpu_d[1] is vfpu_s[4] * vfpu_t[0] + vfpu_s[5] * vfpu_t[1]. The product is collected
// in its own buffer and written last, so the destination may overlap a source.
void emit_vmmul(std::ostringstream &out, const VfpuFields &v) {
    line(out, "{ float vfpu_s[16]{}, vfpu_t[16]{}, vfpu_d[16]{};");
    line(out, "  ctx.read_vfpu_matrix(vfpu_s, " + v.vs + "u, " + v.len + "u);");
    line(out, "  ctx.read_vfpu_matrix(vfpu_t, " + v.vt + "u, " + v.len + "u);");
    line(out, "  for (std::uint32_t a = 0; a < " + v.len + "u; ++a) {");
    line(out, "    for (std::uint32_t b = 0; b < " + v.len + "u; ++b) {");
    line(out, "      float sum = 0.0f;");
    line(out,
         "      for (std::uint32_t c = 0; c < " + v.len + "u; ++c) sum += vfpu_s[b * 4u + c] * vfpu_t[a * 4u + c];");
    line(out, "      vfpu_d[a * 4u + b] = sum;");
    line(out, "    }");
    line(out, "  }");
    line(out, "  ctx.write_vfpu_matrix(vfpu_d, " + v.vd + "u, " + v.len + "u);");
    line(out, "  ctx.eat_vfpu_prefixes(); }");
}

// Emits a matrix by vector transform. The matrix side comes from bits 23 and 24 plus 1, and the
// vector length from the usual length bits; a length one below the side is the homogeneous form,
// with an implied last component of 1.
void emit_vtfm(std::ostringstream &out, const DecodedInstruction &d, const VfpuFields &v) {
    const std::string side = num(((d.word >> 23) & 3u) + 1u);
    line(out, "{ float vfpu_matrix[16]{}, vfpu_target_raw[4]{}, vfpu_target[4]{}, vfpu_result[4]{};");
    line(out, "  ctx.read_vfpu_matrix(vfpu_matrix, " + v.vs + "u, " + side + "u);");
    line(out, "  ctx.read_vfpu_vector(vfpu_target_raw, " + v.vt + "u, " + side + "u);");
    line(out, "  constexpr std::uint32_t vfpu_side = " + side + "u;");
    line(out, "  constexpr std::uint32_t vfpu_input_length = " + v.len + "u;");
    // Lanes past the input length are cleared, although side lanes were read. For side 4 and
    // length 3, lane 3 is dropped here, and the next line sets it to 1.0 because 4 - 1 >= 3. For
    // side 4 and length 4 it keeps the value read.
    line(out, "  for (std::uint32_t i = 0; i < 4u; ++i) vfpu_target[i] = i < vfpu_input_length ? vfpu_target_raw[i] : "
              "0.0f;");
    line(out, "  if (vfpu_side - 1u >= vfpu_input_length) vfpu_target[vfpu_side - 1u] = 1.0f;");
    // Stops one row early: these rows use the operands without prefixes, and the last row is
    // computed separately below.
    line(out, "  for (std::uint32_t row = 0; row + 1u < vfpu_side; ++row) {");
    line(out, "    float sum = 0.0f;");
    line(out,
         "    for (std::uint32_t column = 0; column < vfpu_side; ++column) sum += vfpu_matrix[row * 4u + column] * "
         "vfpu_target[column];");
    line(out, "    vfpu_result[row] = sum;");
    line(out, "  }");
    line(out, "  float vfpu_final_row[4]{vfpu_matrix[(vfpu_side - 1u) * 4u + 0u], vfpu_matrix[(vfpu_side - 1u) * 4u + "
              "1u],");
    line(out, "                          vfpu_matrix[(vfpu_side - 1u) * 4u + 2u], vfpu_matrix[(vfpu_side - 1u) * 4u + "
              "3u]};");
    // The source prefixes act on the last row's operands alone, so they must be applied after the
    // loop has used the plain vfpu_target.
    line(out, "  ctx.apply_vfpu_source_prefix(vfpu_final_row, 4u, 0u);");
    line(out, "  ctx.apply_vfpu_source_prefix(vfpu_target, 4u, 1u);");
    // Sums four columns even for a smaller side, because a prefix can put a constant or another
    // lane into a position that was zero.
    line(out, "  for (std::uint32_t column = 0; column < 4u; ++column) vfpu_result[vfpu_side - 1u] += "
              "vfpu_final_row[column] * vfpu_target[column];");
    line(out, "  const std::uint32_t vfpu_destination_prefix = ctx.vfpu_ctrl[2];");
    line(out, "  const std::uint32_t vfpu_last_lane = vfpu_side - 1u;");
    // Moves the lane 0 controls of the destination prefix to the last lane and clears the others,
    // so the write below affects that lane alone. For side 3 the mask moves from bit 8 to bit 10,
    // and the saturation field from bits 0-1 to bits 4-5.
    line(out, "  ctx.vfpu_ctrl[2] = ((vfpu_destination_prefix & (1u << 8u)) << vfpu_last_lane) |");
    line(out, "                     ((vfpu_destination_prefix & 3u) << (vfpu_last_lane * 2u));");
    line(out, "  ctx.write_vfpu_vector_with_destination_prefix(vfpu_result, " + v.vd + "u, vfpu_side); }");
}

// Emits a four-word load or store, as separate 32-bit accesses at offsets 0, 4, 8 and 12. The
// vector is moved with the plain accessors, without the prefix variants used by the arithmetic
// lowerings.
void emit_quad_memory(std::ostringstream &out, const DecodedInstruction &d, bool load) {
    // Bit 0 of the immediate is the upper part of the register number, not of the offset. An
    // immediate of -15 has bit 0 set, which adds 32 to rt, and clearing its low two bits leaves
    // the offset -16.
    const std::string vreg = num(d.rt + 32u * (static_cast<std::uint16_t>(d.imm16) & 1u));
    const std::string address = "const std::uint32_t vfpu_address = " + reg(d.rs) + " + static_cast<std::uint32_t>(" +
                                std::to_string(static_cast<std::int32_t>(d.imm16) & ~3) + ");";
    if (load) {
        line(out, "{ " + address);
        line(out, "  float vfpu_value[4]{");
        for (int k = 0; k < 4; ++k) {
            line(out, "    std::bit_cast<float>(rt.memory().aot_load32(vfpu_address + " + num(4u * k) + "u))" +
                          (k == 3 ? "};" : ","));
        }
        line(out, "  ctx.write_vfpu_vector(vfpu_value, " + vreg + "u, 4u); }");
        return;
    }
    line(out, "{ float vfpu_value[4]{}; ctx.read_vfpu_vector(vfpu_value, " + vreg + "u, 4u);");
    line(out, "  " + address);
    for (int k = 0; k < 4; ++k) {
        line(out, "  rt.memory().aot_store32(vfpu_address + " + num(4u * k) +
                      "u, std::bit_cast<std::uint32_t>(vfpu_value[" + num(k) + "]))" + (k == 3 ? "; }" : ";"));
    }
}

// Returns true once a statement was written, including the refusals, and false for a kind that is
// not an FPU one. The register operands sit in the fields the decoder names sa (destination), rd
// (first source) and rt (second source).
bool emit_fpu(std::ostringstream &out, const DecodedInstruction &d, std::uint32_t pc) {
    const std::string fd = num(d.sa);
    const std::string fs = num(d.rd);
    const std::string ft = num(d.rt);
    const std::string fpr_fs = "ctx.fpr[" + fs + "]";
    const std::string fpr_ft = "ctx.fpr[" + ft + "]";
    const std::string fpr_fd = "ctx.fpr[" + fd + "]";
    // The result is an integer bit pattern, so it is stored with set_fpr_bits; a float assignment
    // would convert its value.
    const auto to_word = [&](const char *mode) {
        line(out, "ctx.set_fpr_bits(" + fd + ", ctx.fpu_float_to_word(" + fpr_fs + ", " + mode + "u));");
    };
    // The emitted return leaves the generated function right after the report, so the statements
    // that follow do not run. pc is needed for this report alone.
    const auto refused = [&](const char *what) {
        line(out, "rt.unsupported(" + hex32(pc) + "u, " + hex32(d.word) + "u, \"" + what + "\"); return;");
    };
    switch (d.op) {
    // General registers are written through set_gpr with a number, because reg() yields the
    // literal "0u" for r0, which cannot be assigned to.
    case Kind::mfc1: line(out, "ctx.set_gpr(" + ft + ", std::bit_cast<std::uint32_t>(" + fpr_fs + "));"); return true;
    case Kind::mtc1: line(out, fpr_fs + " = std::bit_cast<float>(" + reg(d.rt) + ");"); return true;
    case Kind::cfc1:
        if (d.rd == 31u)
            line(out, "ctx.set_gpr(" + ft + ", ctx.fcr31);");
        else
            refused("unsupported CFC1 control register");
        // True even when refused: the stop has been written, and false would make emit_float go on
        // to emit_vfpu.
        return true;
    case Kind::ctc1:
        // The mask keeps bits 0 to 16, 23 and 24 of the value written; writing 0xFFFFFFFF stores
        // 0x0181FFFF.
        if (d.rd == 31u)
            line(out, "ctx.fcr31 = " + reg(d.rt) + " & 0x0181FFFFu;");
        else
            refused("unsupported CTC1 control register");
        return true;
    case Kind::add_s: line(out, fpr_fd + " = " + fpr_fs + " + " + fpr_ft + ";"); return true;
    case Kind::sub_s: line(out, fpr_fd + " = " + fpr_fs + " - " + fpr_ft + ";"); return true;
    // The explicit case fixes the sign of the result as well: x86 hosts produce 0xFFC00000 for
    // this product, which differs from 0x7FC00000 when the bits are read back.
    case Kind::mul_s:
        // IEEE gives NaN for infinity times zero; the PSP writes its default NaN.
        line(out, "{ const float fs = " + fpr_fs + "; const float ft = " + fpr_ft +
                      "; if ((std::isinf(fs) && ft == 0.0f) || (std::isinf(ft) && fs == 0.0f)) ctx.set_fpr_bits(" + fd +
                      ", 0x7FC00000u); else " + fpr_fd + " = fs * ft; }");
        return true;
    case Kind::div_s: line(out, fpr_fd + " = " + fpr_fs + " / " + fpr_ft + ";"); return true;
    case Kind::sqrt_s: line(out, fpr_fd + " = std::sqrt(" + fpr_fs + ");"); return true;
    // Works on the bits, as the move and the negation below do, so that only the sign bit can
    // change and a NaN keeps its payload.
    case Kind::abs_s: line(out, "ctx.set_fpr_bits(" + fd + ", ctx.fpr_bits(" + fs + ") & 0x7FFFFFFFu);"); return true;
    case Kind::mov_s: line(out, "ctx.set_fpr_bits(" + fd + ", ctx.fpr_bits(" + fs + "));"); return true;
    case Kind::neg_s: line(out, "ctx.set_fpr_bits(" + fd + ", ctx.fpr_bits(" + fs + ") ^ 0x80000000u);"); return true;
    case Kind::round_w_s: to_word("0"); return true;
    case Kind::trunc_w_s: to_word("1"); return true;
    case Kind::ceil_w_s: to_word("2"); return true;
    case Kind::floor_w_s: to_word("3"); return true;
    case Kind::cvt_w_s: to_word("4"); return true;
    case Kind::cvt_s_w:
        // The source register holds an integer bit pattern. The signed cast comes first, so
        // 0xFFFFFFFF converts to -1.0 and not to about 4.29e9.
        line(out, fpr_fd + " = static_cast<float>(static_cast<std::int32_t>(ctx.fpr_bits(" + fs + ")));");
        return true;
    case Kind::c_cond_s:
        line(out, "ctx.set_fpu_condition(" + fpu_compare(d.word & 0xFu, d.rd, d.rt) + ");");
        return true;
    default: return false;
    }
}

// Decodes the common fields up front for every kind, even where those bits mean something else;
// the cases then use what applies to them. Simple cases are inline, long ones have their own
// emitter, and the rest become a call to an execute_vfpu_ member of ctx.
bool emit_vfpu(std::ostringstream &out, const DecodedInstruction &d) {
    const VfpuFields v(d.word);
    const std::string &m = d.mnemonic;
    const auto call = [&](const std::string &member, const std::string &arguments) {
        line(out, "ctx.execute_vfpu_" + member + "(" + arguments + ");");
    };
    // Shared argument lists, in the order destination, sources, length. Both already end in "u",
    // so extra arguments are appended after a comma.
    const std::string d_s = v.vd + "u, " + v.vs + "u, " + v.len + "u";
    const std::string d_s_t = v.vd + "u, " + v.vs + "u, " + v.vt + "u, " + v.len + "u";
    switch (d.op) {
    case Kind::mfv:
        // The register number keeps eight bits here, one more than the vector fields, so numbers
        // from 128 up reach vfpu_scalar_bits too.
        line(out, "ctx.set_gpr(" + num(d.rt) + ", ctx.vfpu_scalar_bits(" + num(d.word & 0xFFu) + "u));");
        return true;
    case Kind::mtv:
        line(out, "ctx.set_vfpu_scalar_bits(" + num(d.word & 0xFFu) + "u, " + reg(d.rt) + ");");
        return true;
    case Kind::vpfx: {
        // Selects the prefix slot: 0 and 1 are the source prefixes and 2 the destination prefix,
        // the same numbering the emitted code uses elsewhere. The destination form keeps 12 bits
        // and the source forms 20, so 0xDE000F00 puts 0xF00 into slot 2 and masks all four lanes.
        const std::uint32_t which = (d.word >> 24) & 3u;
        line(out, "ctx.vfpu_ctrl[" + num(which) + "u] = " + hex32(d.word & (which == 2u ? 0xFFFu : 0xFFFFFu)) + "u;");
        return true;
    }
    case Kind::viim_s:
        line(out, "{ const float vfpu_value[1]{static_cast<float>(" +
                      std::to_string(static_cast<std::int32_t>(d.imm16)) + ")};");
        write_destination(out, "vfpu_value", v.vt, "1");
        return true;
    case Kind::vfim_s: emit_vfim(out, d); return true;
    case Kind::vh2f: call("vh2f", d_s); return true;
    case Kind::vf2h: call("vf2h", d_s); return true;
    case Kind::vx2i: call("vx2i", d_s + ", " + x2i_kind(m) + "u"); return true;
    // The 3 is the same kind of selector that vmatrix_fill takes from bits 16 to 19.
    case Kind::vmidt: call("matrix_init", v.vd + "u, " + v.len + "u, 3u"); return true;
    case Kind::vmmov: call("vmmov", d_s); return true;
    case Kind::vmatrix_fill:
        call("matrix_init", v.vd + "u, " + v.len + "u, " + num((d.word >> 16) & 0xFu) + "u");
        return true;
    case Kind::vocp: call("vocp", d_s); return true;
    case Kind::vhorizontal: call("horizontal", d_s + ", " + (m == "vavg" ? "true" : "false")); return true;
    case Kind::vrot: call("vrot", d_s + ", " + num((d.word >> 16) & 0x1Fu) + "u"); return true;
    case Kind::vscl: call("vscl", d_s_t); return true;
    case Kind::vdot: call("vdot", d_s_t); return true;
    case Kind::vhdp: call("vhdp", d_s_t); return true;
    case Kind::vcmp: call("vcmp", v.vs + "u, " + v.vt + "u, " + v.len + "u, " + num(d.word & 0xFu) + "u"); return true;
    case Kind::vminmax: call("vminmax", d_s_t + ", " + (m == "vmax" ? "true" : "false")); return true;
    case Kind::vcompare3: call("compare3", d_s_t + ", " + num((d.word >> 23) & 7u) + "u"); return true;
    case Kind::vcmov:
        call("vcmov", d_s + ", " + num((d.word >> 16) & 7u) + "u, " + (m == "vcmovf" ? "true" : "false"));
        return true;
    case Kind::vmscl: call("vmscl", d_s_t); return true;
    case Kind::vcross_quat: call("cross_quat", d_s_t); return true;
    case Kind::vidt: {
        // The position of the 1.0 follows from the low bits of the destination number: two bits
        // for triples and quads, one bit otherwise. A quad with vd = 6 gets 6 & 3 = 2, so lane 2
        // is set and the others stay 0.
        const std::uint32_t lane = (d.word & 0x7Fu) & (((d.word >> 15) & 1u) != 0u ? 3u : 1u);
        line(out, "{ float vfpu_value[4]{}; vfpu_value[" + num(lane) + "u] = 1.0f;");
        write_destination(out, "vfpu_value", v.vd, v.len);
        return true;
    }
    case Kind::vcst:
        // The mask keeps the index inside the 32-entry table. Entries 20 to 31 have no initializer
        // and are therefore zero, so those numbers load 0.0.
        line(out, "{ const float vfpu_constant = std::bit_cast<float>(" + hex32(kVfpuConstants[d.rt & 31u]) + "u);");
        line(out, "  const float vfpu_value[4]{vfpu_constant, vfpu_constant, vfpu_constant, vfpu_constant};");
        write_destination(out, "vfpu_value", v.vd, v.len);
        return true;
    case Kind::vconst_fill:
        // For a mnemonic other than vone the braces stay empty, which zero-initializes all four
        // lanes.
        line(out, std::string("{ float vfpu_value[4]{") + (m == "vone" ? "1.0f, 1.0f, 1.0f, 1.0f" : "") + "};");
        write_destination(out, "vfpu_value", v.vd, v.len);
        return true;
    case Kind::vbinary:
        line(out, "{ float vfpu_s[4]{}, vfpu_t[4]{}, vfpu_d[4]{};");
        // Source prefix 0 belongs to vs and 1 to vt. Both operands are copied before the result is
        // written, so the destination may name the same registers.
        line(out, "  ctx.read_vfpu_vector_with_source_prefix(vfpu_s, " + v.vs + "u, " + v.len + "u, 0u);");
        line(out, "  ctx.read_vfpu_vector_with_source_prefix(vfpu_t, " + v.vt + "u, " + v.len + "u, 1u);");
        line(out, "  for (std::uint32_t i = 0; i < " + v.len + "u; ++i) vfpu_d[i] = " + binary_expression(m) + ";");
        write_destination(out, "vfpu_d", v.vd, v.len);
        return true;
    case Kind::vunary:
        line(out, "{ float vfpu_s[4]{}, vfpu_d[4]{};");
        line(out, "  ctx.read_vfpu_vector_with_source_prefix(vfpu_s, " + v.vs + "u, " + v.len + "u, 0u);");
        line(out, "  for (std::uint32_t i = 0; i < " + v.len + "u; ++i) vfpu_d[i] = " + unary_expression(d.rt) + ";");
        write_destination(out, "vfpu_d", v.vd, v.len);
        return true;
    case Kind::vi2f: {
        const std::string imm5 = num((d.word >> 16) & 0x1Fu);
        line(out, "{ float vfpu_s[4]{}, vfpu_d[4]{};");
        line(out, "  ctx.read_vfpu_vector(vfpu_s, " + v.vs + "u, " + v.len + "u);");
        line(out, "  ctx.apply_vfpu_source_prefix(vfpu_s, " + v.len + "u, 0u);");
        // The inverse scaling of vf2i: the integer is multiplied by 2 to the power -imm5, so 3
        // with imm5 = 1 becomes 1.5.
        line(out, "  const float vfpu_scale = std::ldexp(1.0f, -static_cast<int>(" + imm5 + "u));");
        line(out, "  for (std::uint32_t vfpu_i = 0; vfpu_i < " + v.len + "u; ++vfpu_i) {");
        line(out,
             "    const auto vfpu_integer = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(vfpu_s[vfpu_i]));");
        line(out, "    vfpu_d[vfpu_i] = static_cast<float>(vfpu_integer) * vfpu_scale;");
        line(out, "  }");
        write_destination(out, "vfpu_d", v.vd, v.len);
        return true;
    }
    case Kind::vf2i: emit_vf2i(out, d, v); return true;
    case Kind::vmmul: emit_vmmul(out, v); return true;
    case Kind::vtfm: emit_vtfm(out, d, v); return true;
    case Kind::lv_s:
    case Kind::sv_s: {
        // The low two bits of the immediate extend the register number, and the remaining bits are
        // the signed byte offset. With rt = 5 and an immediate of 0x12, the register is 5 + 32 * 2
        // = 69 and the offset is 16.
        const std::string vreg = num(d.rt + 32u * (static_cast<std::uint16_t>(d.imm16) & 3u));
        const std::string address = reg(d.rs) + " + static_cast<std::uint32_t>(" +
                                    std::to_string(static_cast<std::int32_t>(d.imm16) & ~3) + ")";
        if (d.op == Kind::lv_s)
            line(out, "ctx.set_vfpu_scalar_bits(" + vreg + "u, rt.memory().aot_load32(" + address + "));");
        else
            line(out, "rt.memory().aot_store32(" + address + ", ctx.vfpu_scalar_bits(" + vreg + "u));");
        return true;
    }
    case Kind::lv_q: emit_quad_memory(out, d, true); return true;
    case Kind::sv_q: emit_quad_memory(out, d, false); return true;
    case Kind::vflush:
        // Words from 0xFFFF0000 up write only a comment line, and the case still returns true, so
        // the instruction counts as lowered although it does nothing at run time.
        if (d.word < 0xFFFF0000u)
            line(out, "ctx.eat_vfpu_prefixes(); // VFPU sync/no-op consumes prefixes");
        else
            line(out, "// vflush: architectural no-op that retains VFPU prefixes");
        return true;
    default: return false;
    }
}

} // namespace

// The short circuit keeps an instruction from being lowered twice. A false result means that
// nothing was appended to the stream.
bool emit_float(std::ostringstream &out, const DecodedInstruction &instruction, std::uint32_t pc) {
    return emit_fpu(out, instruction, pc) || emit_vfpu(out, instruction);
}

} // namespace strata
