// Differential sweep of the decoder against the cross binutils disassembler, for the standard MIPS
// instructions the two share. Words: every primary opcode with every value of each field that
// selects an instruction, plus random words, all from a fixed seed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "strata/analysis/decoder.hpp"

namespace strata {
namespace {

using Kind = DecodedInstruction::Kind;

std::vector<std::uint32_t> sweep_words() {
    std::mt19937 random(20240601u);
    std::vector<std::uint32_t> words;
    for (std::uint32_t op = 0; op < 64; ++op) {
        for (std::uint32_t v = 0; v < 64; ++v) {
            const std::uint32_t others = random() & 0x03FFFFFFu;
            words.push_back(op << 26 | (others & ~0x3Fu) | v); // funct
            if (v < 32) {
                words.push_back(op << 26 | (others & ~(31u << 21)) | v << 21);                 // rs
                words.push_back(op << 26 | (random() & 0x03FFFFFFu & ~(31u << 16)) | v << 16); // rt
                words.push_back(op << 26 | (random() & 0x03FFFFFFu & ~(31u << 6)) | v << 6);   // sa
            }
        }
    }
    // Words with clean reserved fields, which the disassembler only names so: {fixed bits, free bits}.
    struct Template {
        std::uint32_t fixed, free;
    };
    std::vector<Template> templates;
    for (std::uint32_t funct = 0; funct < 64; ++funct) {
        templates.push_back({funct, 0x03FFF800u});                         // SPECIAL rs, rt, rd
        templates.push_back({funct, 0x001FFFC0u});                         // SPECIAL shifts (rs = 0)
        templates.push_back({1u << 21 | funct, 0x001FFFC0u});              // rotr
        templates.push_back({1u << 6 | funct, 0x03FFF800u});               // rotrv
        templates.push_back({funct, 0x03FF0000u});                         // mult, div (rd = sa = 0)
        templates.push_back({funct, 0x03E00000u});                         // jr, mthi
        templates.push_back({funct, 0x03E0F800u});                         // jalr
        templates.push_back({funct, 0x0000F800u});                         // mfhi
        templates.push_back({funct, 0x000007C0u});                         // sync
        templates.push_back({funct, 0x03FFFFC0u});                         // syscall, break codes
        templates.push_back({31u << 26 | funct, 0x03FFFFC0u});             // ext, ins
        templates.push_back({17u << 26 | 16u << 21 | funct, 0x001FFFC0u}); // FPU single, binary
        templates.push_back({17u << 26 | 16u << 21 | funct, 0x0000FFC0u}); // FPU single, unary
        templates.push_back({17u << 26 | 16u << 21 | funct, 0x001FFF00u}); // c.cond.s with cc
        templates.push_back({17u << 26 | 20u << 21 | funct, 0x0000FFC0u}); // cvt.s.w
    }
    for (std::uint32_t sa = 0; sa < 32; ++sa) templates.push_back({31u << 26 | sa << 6 | 32u, 0x001FF800u});
    for (std::uint32_t rs = 0; rs < 8; ++rs) templates.push_back({17u << 26 | rs << 21, 0x001FF800u}); // moves
    for (const Template &t : templates)
        for (int i = 0; i < 4; ++i) words.push_back(t.fixed | (static_cast<std::uint32_t>(random()) & t.free));
    for (int i = 0; i < 20000; ++i) words.push_back(static_cast<std::uint32_t>(random()));
    return words;
}

struct Disassembly {
    std::string mnemonic;
    std::vector<std::int64_t> operands; // registers and immediates in the order printed
    std::string text;
};

std::map<std::uint32_t, Disassembly> disassemble(const std::vector<std::uint32_t> &words) {
    const auto path =
        std::filesystem::temp_directory_path() / ("strata_decoder_sweep_" + std::to_string(::getpid()) + ".bin");
    {
        std::ofstream out(path, std::ios::binary);
        for (std::uint32_t w : words) {
            const char bytes[4] = {static_cast<char>(w), static_cast<char>(w >> 8), static_cast<char>(w >> 16),
                                   static_cast<char>(w >> 24)};
            out.write(bytes, 4);
        }
    }
    const std::string command = std::string(ENCORE_MIPSEL_OBJDUMP) +
                                " -D -b binary -m mips:isa32r2 -M no-aliases,gpr-names=numeric -EL '" + path.string() +
                                "'";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::map<std::uint32_t, Disassembly> result;
    if (!pipe) return result;
    // "   24:\t2484fff4 \taddiu\t$4,$4,-12": address, word, mnemonic, operands, split by tabs.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::vector<std::string> fields;
        for (std::size_t from = 0;;) {
            const std::size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        if (fields.size() < 3 || fields[0].empty() || fields[0].back() != ':') continue;
        char *end = nullptr;
        const unsigned long address = std::strtoul(fields[0].c_str(), &end, 16);
        if (end == fields[0].c_str() || *end != ':') continue;
        Disassembly d;
        d.mnemonic = fields[2];
        d.text = line;
        std::string token;
        auto flush = [&] {
            // Registers by number ($4, $f4, $fcc1) and numbers; named registers ($ac1, c1_fir) are left out.
            std::string t = token;
            token.clear();
            if (t.empty()) return;
            if (t.front() == '$') {
                t.erase(0, 1);
                if (t.starts_with("fcc"))
                    t.erase(0, 3);
                else if (t.starts_with("f"))
                    t.erase(0, 1);
                if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return;
            }
            char *stop = nullptr;
            const long long value = std::strtoll(t.c_str(), &stop, 0);
            if (stop != t.c_str() && *stop == '\0') d.operands.push_back(value);
        };
        if (fields.size() > 3) {
            for (const char c : fields[3]) {
                if (c == ',' || c == '(' || c == ')' || c == ' ')
                    flush();
                else
                    token.push_back(c);
            }
        }
        flush();
        result[static_cast<std::uint32_t>(address)] = std::move(d);
    }
    std::filesystem::remove(path);
    return result;
}

// The operands the disassembler prints for an instruction, computed from the decoded fields;
// empty optional when the mnemonic is compared alone.
std::optional<std::vector<std::int64_t>> expected_operands(const DecodedInstruction &d, std::uint32_t pc,
                                                           const Disassembly &seen) {
    const std::int64_t rs = d.rs, rt = d.rt, rd = d.rd, sa = d.sa, simm = d.imm16;
    const std::int64_t uimm = static_cast<std::uint16_t>(d.imm16);
    const std::int64_t branch = d.branch_target(pc), jump = d.jump_target(pc);
    const std::int64_t fs = rd, fd = sa, ft = rt;
    switch (d.op) {
    case Kind::addiu:
    case Kind::slti:
    case Kind::sltiu: return {{rt, rs, simm}};
    case Kind::andi:
    case Kind::ori:
    case Kind::xori: return {{rt, rs, uimm}};
    case Kind::lui: return {{rt, uimm}};
    case Kind::sub:
    case Kind::subu:
        // Printed as neg/negu without rs, which must then be register 0.
        if (seen.mnemonic == "neg" || seen.mnemonic == "negu") return {{rd, rt, rs}};
        return {{rd, rs, rt}};
    case Kind::add:
    case Kind::addu:
    case Kind::and_:
    case Kind::or_:
    case Kind::xor_:
    case Kind::nor:
    case Kind::slt:
    case Kind::sltu:
    case Kind::movz:
    case Kind::movn: return {{rd, rs, rt}};
    case Kind::sll:
    case Kind::srl:
    case Kind::sra:
    case Kind::rotr: return {{rd, rt, sa}};
    case Kind::sllv:
    case Kind::srlv:
    case Kind::srav:
    case Kind::rotrv: return {{rd, rt, rs}};
    case Kind::ext: return {{rt, rs, sa, rd + 1}};
    case Kind::ins: return {{rt, rs, sa, static_cast<std::uint32_t>(rd - sa + 1)}}; // printed modulo 2^32
    case Kind::seb:
    case Kind::seh:
    case Kind::wsbh: return {{rd, rt}};
    case Kind::lw:
    case Kind::lwl:
    case Kind::lwr:
    case Kind::sw:
    case Kind::swl:
    case Kind::swr:
    case Kind::lh:
    case Kind::lhu:
    case Kind::sh:
    case Kind::lb:
    case Kind::lbu:
    case Kind::sb:
    case Kind::lwc1:
    case Kind::swc1:
    case Kind::cache: return {{rt, simm, rs}};
    case Kind::beq:
    case Kind::bne:
    case Kind::beql:
    case Kind::bnel: return {{rs, rt, branch}};
    case Kind::blez:
    case Kind::bgtz:
    case Kind::blezl:
    case Kind::bgtzl:
    case Kind::bltz:
    case Kind::bgez:
    case Kind::bltzl:
    case Kind::bgezl:
    case Kind::bltzal:
    case Kind::bgezal:
    case Kind::bltzall:
    case Kind::bgezall: return {{rs, branch}};
    case Kind::bc1f:
    case Kind::bc1t:
    case Kind::bc1fl:
    case Kind::bc1tl:
        if (seen.operands.size() == 2) return {{rt >> 2, branch}};
        return {{branch}};
    case Kind::j:
    case Kind::jal: return {{jump}};
    case Kind::jr: return {{rs}};
    case Kind::jalr:
        if (seen.operands.size() == 1) return rd == 31 ? std::optional<std::vector<std::int64_t>>{{rs}} : std::nullopt;
        return {{rd, rs}};
    // A trailing DSP accumulator comes from a field the decoder ignores.
    case Kind::mfhi:
    case Kind::mflo:
        if (seen.operands.size() == 2) return {{rd, seen.operands[1]}};
        return {{rd}};
    case Kind::mthi:
    case Kind::mtlo:
        if (seen.operands.size() == 2) return {{rs, seen.operands[1]}};
        return {{rs}};
    case Kind::mult:
    case Kind::multu:
    case Kind::div:
    case Kind::divu:
        // A leading $0 or DSP accumulator operand depends on the rd field, which the decoder ignores.
        if (seen.operands.size() == 3) return {{seen.operands[0], rs, rt}};
        return {{rs, rt}};
    case Kind::mfc1:
    case Kind::mtc1: return {{rt, fs}};
    case Kind::add_s:
    case Kind::sub_s:
    case Kind::mul_s:
    case Kind::div_s: return {{fd, fs, ft}};
    case Kind::sqrt_s:
    case Kind::abs_s:
    case Kind::mov_s:
    case Kind::neg_s:
    case Kind::round_w_s:
    case Kind::trunc_w_s:
    case Kind::ceil_w_s:
    case Kind::floor_w_s:
    case Kind::cvt_w_s:
    case Kind::cvt_s_w: return {{fd, fs}};
    case Kind::c_cond_s:
        if (seen.operands.size() == 3) return {{sa >> 2, fs, ft}};
        return {{fs, ft}};
    default: return std::nullopt; // syscall, break, sync, cfc1, ctc1: mnemonic alone
    }
}

// The decoder's names for what the disassembler prints under another name.
std::string decoder_name(const std::string &printed) {
    if (printed == "ror") return "rotr";
    if (printed == "rorv") return "rotrv";
    if (printed == "jr.hb") return "jr"; // hazard-barrier hint bit, ignored by the decoder
    if (printed == "jalr.hb") return "jalr";
    if (printed == "neg") return "sub";
    if (printed == "negu") return "subu";
    // The decoder ignores bits 6-7 of a compare, which select the MIPS-3D absolute compares.
    if ((printed.starts_with("c.") || printed.starts_with("cabs.")) && printed.ends_with(".s")) return "c.cond.s";
    return printed;
}

// The disassembler prints raw coprocessor words ("c1 0x...") and data when its table has no match.
bool names_an_instruction(const std::string &printed) {
    static const std::set<std::string> raw = {".word", "(bad)", "c0", "c1", "c2", "c3"};
    return !raw.contains(printed);
}

TEST(DecoderSweep, AgreesWithObjdumpOnSharedInstructions) {
    // The instructions of standard MIPS32r2 that the decoder names the same way.
    static const std::set<std::string> shared = {
        "addiu",     "slti",      "sltiu",    "andi",      "ori",     "xori",    "lui",      "add",    "addu",
        "sub",       "subu",      "and",      "or",        "xor",     "nor",     "slt",      "sltu",   "movz",
        "movn",      "sll",       "srl",      "sra",       "rotr",    "sllv",    "srlv",     "srav",   "rotrv",
        "ext",       "ins",       "seb",      "seh",       "wsbh",    "sync",    "lw",       "lwl",    "lwr",
        "sw",        "swl",       "swr",      "lh",        "lhu",     "sh",      "lb",       "lbu",    "sb",
        "lwc1",      "swc1",      "cache",    "beq",       "bne",     "beql",    "bnel",     "blez",   "bgtz",
        "blezl",     "bgtzl",     "bltz",     "bgez",      "bltzl",   "bgezl",   "bltzal",   "bgezal", "bltzall",
        "bgezall",   "j",         "jal",      "jr",        "jalr",    "mfhi",    "mflo",     "mthi",   "mtlo",
        "mult",      "multu",     "div",      "divu",      "break",   "syscall", "mfc1",     "mtc1",   "cfc1",
        "ctc1",      "add.s",     "sub.s",    "mul.s",     "div.s",   "sqrt.s",  "abs.s",    "mov.s",  "neg.s",
        "round.w.s", "trunc.w.s", "ceil.w.s", "floor.w.s", "cvt.w.s", "cvt.s.w", "c.cond.s", "bc1f",   "bc1t",
        "bc1fl",     "bc1tl"};

    const std::vector<std::uint32_t> words = sweep_words();
    const auto listing = disassemble(words);
    ASSERT_GT(listing.size(), words.size() / 2) << "objdump produced no usable listing";

    std::map<std::string, int> compared;
    int mismatches = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto pc = static_cast<std::uint32_t>(4 * i);
        const auto found = listing.find(pc);
        if (found == listing.end()) continue;
        const Disassembly &seen = found->second;
        const DecodedInstruction d = decode_allegrex(words[i]);
        const std::string theirs = decoder_name(seen.mnemonic);
        // Compared where both name the instruction: the decoder with a shared mnemonic, the
        // disassembler with any instruction at all.
        if (!shared.contains(d.mnemonic) || !names_an_instruction(seen.mnemonic)) continue;
        ++compared[d.mnemonic];
        if (theirs != d.mnemonic) {
            if (++mismatches <= 20) ADD_FAILURE() << "mnemonic differs: " << d.mnemonic << " vs " << seen.text;
            continue;
        }
        const auto operands = expected_operands(d, pc, seen);
        std::vector<std::int64_t> printed = seen.operands;
        if (seen.mnemonic == "neg" || seen.mnemonic == "negu") printed.push_back(0);
        if (operands && *operands != printed && ++mismatches <= 20)
            ADD_FAILURE() << "fields differ for " << d.mnemonic << ": " << seen.text;
    }
    EXPECT_EQ(mismatches, 0);
    int total = 0;
    for (const auto &[name, count] : compared) total += count;
    RecordProperty("compared_words", total);
    // Every shared instruction was met at least once.
    for (const std::string &name : shared) EXPECT_GT(compared[name], 0) << name << " never compared";
}

} // namespace
} // namespace strata
