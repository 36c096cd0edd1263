/*
 * Lowers the C++ text of one emitted unit by replacing run-time calls with direct register fields,
 * `aot_mem` calls and `_ct` templates. lower_unit_source hands the text through five passes, each
 * scanning the whole result of the one before it. rewrite_register_calls matches parentheses by
 * hand, for stores whose value can be any expression, while replace_at_heads runs an anchored
 * regex wherever a literal head is found. Register reads have a loop of their own because they
 * need a range check. Text that does not match is copied through unchanged.
 */
#include "recompiler/lowering_passes.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string_view>

namespace strata {
namespace {

// The cast matters: std::isspace is undefined for negative values other than EOF, and a plain char
// above 0x7F can be negative.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits at `pos`, saturated past 32 bits so a huge number is simply
// "above 31". Returns false when there is no digit.
bool read_register_number(const std::string &text, std::size_t &pos, std::uint64_t &value) {
    const std::size_t begin = pos;
    value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        // Once the value has passed 32 bits it stops growing, while `pos` still moves over the
        // remaining digits. The largest value still multiplied is 0xFFFFFFFF, and ten times that
        // plus 9 fits in 64 bits, so a long number cannot wrap round to a small register.
        if (value <= 0xFFFFFFFFull) {
            value = value * 10u + static_cast<std::uint64_t>(text[pos] - '0');
        }
        ++pos;
    }
    return pos != begin;
}

// Position of the ')' that closes a call whose argument text starts at `pos`
// (depth 1), or npos. Quotes and backslashes are honoured so that parentheses
// inside string and character literals do not count.
std::size_t find_closing_parenthesis(const std::string &text, std::size_t pos) {
    int depth = 1;
    bool in_string = false;
    bool in_char = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (in_string || in_char) {
            if (c == '\\') {
                // Moves onto the escaped character, and the loop's own step then passes it, so an
                // escaped quote does not end the literal.
                ++pos;
            } else if (c == '"' && in_string) {
                in_string = false;
            } else if (c == '\'' && in_char) {
                in_char = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '\'') {
            in_char = true;
        } else if (c == '(') {
            // For the argument text `f(a), b)` the depth goes 1, 2, 1, 0, and the position of the
            // last ')' is returned.
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return pos;
        }
    }
    return std::string::npos;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

enum class CallPass { register_store, fpu_write };

// The call scanner shared by the register-store and FPU-write passes.
std::string rewrite_register_calls(const std::string &text, std::string_view head, CallPass pass) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // `copied` marks how much of the input is already dealt with in `out`. A skipped call needs no
    // action, because the next append carries its text over; `search` may run ahead of `copied`
    // but never falls behind it.
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t at = text.find(head, search);
        if (at == std::string::npos) {
            break;
        }
        const std::size_t after_head = at + head.size();
        search = after_head; // a failed match continues right after the head
        std::size_t pos = after_head;
        while (pos < text.size() && is_space(text[pos])) {
            ++pos;
        }
        std::uint64_t number = 0;
        // Only a plain decimal literal counts as constant: `ctx.set_gpr(n, x)` fails here and
        // `ctx.set_gpr(4u, x)` fails at the comma test, so both stay calls.
        if (!read_register_number(text, pos, number)) {
            continue;
        }
        // Leaving here keeps `search` right after the head, so calls inside the argument are still
        // looked at. A register store above 31 is skipped later, together with its whole argument.
        if (pass == CallPass::fpu_write && number > 31) {
            continue;
        }
        while (pos < text.size() && is_space(text[pos])) {
            ++pos;
        }
        if (pos >= text.size() || text[pos] != ',' || pos + 1 >= text.size()) {
            continue;
        }
        const std::size_t argument_begin = pos + 1;
        // The value may hold commas and nested calls, so its end is found by depth: in
        // `ctx.set_gpr(4, f(a, b))` it is the last parenthesis, not the first.
        const std::size_t close = find_closing_parenthesis(text, argument_begin);
        if (close == std::string::npos) {
            continue;
        }
        search = close + 1;
        if (number > 31) {
            continue; // register stores above 31 stay as they are
        }
        const std::string_view argument = trim(std::string_view(text).substr(argument_begin, close - argument_begin));
        out.append(text, copied, at - copied);
        const std::string reg = std::to_string(number);
        if (pass == CallPass::register_store) {
            // Register 0 gets no assignment, but its value is still evaluated for side effects:
            // `ctx.set_gpr(0, f(x))` becomes `(void)(f(x))`.
            if (number == 0) {
                out += "(void)(";
            } else {
                out += "ctx.gpr[" + reg + "] = (";
            }
            out += argument;
            out += ')';
        } else {
            // The argument is a bit pattern, so it is reinterpreted and not converted: 0x3F800000
            // gives 1.0f. std::bit_cast needs an argument type of the same size as float.
            out += "ctx.fpr[" + reg + "] = std::bit_cast<float>(";
            out += argument;
            out += ')';
        }
        copied = close + 1;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// Replaces every match of `pattern` that starts at an occurrence of the literal
// `head`, left to right without overlap: the same result as a whole-text
// regex_replace for patterns that begin with that literal, but the regex only
// runs where a match can start.
std::string replace_at_heads(const std::string &text, std::string_view head, const std::regex &pattern,
                             const char *format) {
    std::string out;
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t at = text.find(head, search);
        if (at == std::string::npos) {
            break;
        }
        std::smatch match;
        const auto begin = text.begin() + static_cast<std::ptrdiff_t>(at);
        // match_continuous ties the match to `at`. Without it the regex could match a later call,
        // and both the text appended before the match and the new `copied` would be wrong.
        if (std::regex_search(begin, text.end(), match, pattern, std::regex_constants::match_continuous)) {
            out.append(text, copied, at - copied);
            out += match.format(format);
            copied = at + static_cast<std::size_t>(match.length(0));
            search = copied;
        } else {
            search = at + 1;
        }
    }
    // A match covers at least the non-empty head, so `copied` is still 0 only when nothing was
    // replaced.
    if (copied == 0) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// `head` must be the literal text that `pattern` begins with, or matches are silently missed;
// `format` refers to the pattern's groups as $1, $2 and so on.
struct Rewrite {
    std::string_view head;
    const char *pattern;
    const char *format;
};

// Heads end in '(' so that a short name does not match a longer one, and the `_ct<` results match
// no head again. Operands outside a digit class, such as a size of 5u where [1-4] is asked for,
// keep the run-time call. Example: `ctx.write_vfpu_vector(v, 12u, 3u);` becomes
// `ctx.write_vfpu_vector_ct<12u, 3u>(v);`.
constexpr std::array<Rewrite, 12> kCompileTimeRewrites{{
    {"ctx.read_vfpu_vector_with_source_prefix(",
     R"(ctx\.read_vfpu_vector_with_source_prefix\(([A-Za-z0-9_]+), ([0-9]+)u, ([1-4])u, ([01])u\);)",
     "ctx.read_vfpu_vector_with_source_prefix_ct<$2u, $3u, $4u>($1);"},
    {"ctx.read_vfpu_vector(", R"(ctx\.read_vfpu_vector\(([A-Za-z0-9_]+), ([0-9]+)u, ([1-4])u\);)",
     "ctx.read_vfpu_vector_ct<$2u, $3u>($1);"},
    {"ctx.write_vfpu_vector_with_destination_prefix(",
     R"(ctx\.write_vfpu_vector_with_destination_prefix\(([A-Za-z0-9_]+), ([0-9]+)u, ([1-4])u\);)",
     "ctx.write_vfpu_vector_with_destination_prefix_ct<$2u, $3u>($1);"},
    {"ctx.write_vfpu_vector(", R"(ctx\.write_vfpu_vector\(([A-Za-z0-9_]+), ([0-9]+)u, ([1-4])u\);)",
     "ctx.write_vfpu_vector_ct<$2u, $3u>($1);"},
    {"ctx.apply_vfpu_source_prefix(", R"(ctx\.apply_vfpu_source_prefix\(([A-Za-z0-9_]+), ([1-4])u, ([01])u\);)",
     "ctx.apply_vfpu_source_prefix_ct<$2u, $3u>($1);"},
    {"ctx.fpu_float_to_word(", R"(ctx\.fpu_float_to_word\(([^,\n]+), ([0-3])u\))", "ctx.fpu_float_to_word_ct<$2u>($1)"},
    {"ctx.execute_vfpu_vcmp(", R"(ctx\.execute_vfpu_vcmp\(([0-9]+)u, ([0-9]+)u, ([1-4])u, ([0-9]+)u\);)",
     "ctx.execute_vfpu_vcmp_ct<$1u, $2u, $3u, $4u>();"},
    {"ctx.execute_vfpu_vcmov(", R"(ctx\.execute_vfpu_vcmov\(([0-9]+)u, ([0-9]+)u, ([1-4])u, ([0-7])u, (true|false)\);)",
     "ctx.execute_vfpu_vcmov_ct<$1u, $2u, $3u, $4u, $5>();"},
    {"ctx.execute_vfpu_vdot(", R"(ctx\.execute_vfpu_vdot\(([0-9]+)u, ([0-9]+)u, ([0-9]+)u, ([1-4])u\);)",
     "ctx.execute_vfpu_vdot_ct<$1u, $2u, $3u, $4u>();"},
    {"ctx.execute_vfpu_vscl(", R"(ctx\.execute_vfpu_vscl\(([0-9]+)u, ([0-9]+)u, ([0-9]+)u, ([1-4])u\);)",
     "ctx.execute_vfpu_vscl_ct<$1u, $2u, $3u, $4u>();"},
    {"ctx.vfpu_scalar_bits(", R"(ctx\.vfpu_scalar_bits\(([0-9]+)u\))", "ctx.vfpu_scalar_bits_ct<$1u>()"},
    {"ctx.set_vfpu_scalar_bits(", R"(ctx\.set_vfpu_scalar_bits\(([0-9]+)u, ([^;\n]+)\);)",
     "ctx.set_vfpu_scalar_bits_ct<$1u>($2);"},
}};

} // namespace

std::string lower_register_stores(std::string text) {
    return rewrite_register_calls(text, "ctx.set_gpr(", CallPass::register_store);
}

std::string lower_fpu_register_reads(const std::string &text) {
    static const std::regex read_pattern(R"(ctx\.fpr_bits\(([0-9]+)\))");
    std::string out;
    std::size_t copied = 0;
    std::size_t search = 0;
    constexpr std::string_view head = "ctx.fpr_bits(";
    while (true) {
        const std::size_t at = text.find(head, search);
        if (at == std::string::npos) {
            break;
        }
        std::smatch match;
        const auto begin = text.begin() + static_cast<std::ptrdiff_t>(at);
        if (!std::regex_search(begin, text.end(), match, read_pattern, std::regex_constants::match_continuous)) {
            search = at + 1;
            continue;
        }
        // Set before the range check, so a call above 31 is passed over once while `copied` stays
        // behind to carry its text.
        search = at + static_cast<std::size_t>(match.length(0));
        // The regex has already proved that digits follow the head, so the result of this parse
        // can be ignored; it is done for the saturated value.
        std::size_t digit_pos = at + head.size();
        std::uint64_t number = 0;
        (void)read_register_number(text, digit_pos, number);
        if (number > 31) {
            continue; // an out-of-range register stays a run-time call
        }
        out.append(text, copied, at - copied);
        out += "std::bit_cast<std::uint32_t>(ctx.fpr[" + std::to_string(number) + "])";
        copied = search;
    }
    if (copied == 0) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string lower_fpu_register_writes(std::string text) {
    return rewrite_register_calls(text, "ctx.set_fpr_bits(", CallPass::fpu_write);
}

// `rt.memory().aot_load32(` becomes `aot_mem.aot_load32(`, so the emitted unit must have an
// `aot_mem` in scope. Only the callee changes; the arguments stay as they are.
std::string lower_aot_memory_accesses(const std::string &text) {
    static const std::regex access_pattern(R"(rt\.memory\(\)\.aot_(load|store)(8|16|32)\()");
    return replace_at_heads(text, "rt.memory().aot_", access_pattern, "aot_mem.aot_$1$2(");
}

std::string lower_compile_time_operations(std::string text) {
    // Compiled once, on the first call. Index i must mean the same rewrite here and in
    // kCompileTimeRewrites.
    static const std::array<std::regex, kCompileTimeRewrites.size()> patterns = [] {
        std::array<std::regex, kCompileTimeRewrites.size()> compiled;
        for (std::size_t i = 0; i < compiled.size(); ++i) {
            compiled[i] = std::regex(kCompileTimeRewrites[i].pattern);
        }
        return compiled;
    }();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        text = replace_at_heads(text, kCompileTimeRewrites[i].head, patterns[i], kCompileTimeRewrites[i].format);
    }
    return text;
}

// Since every pass rescans the text, a read inside a store's argument is lowered too:
// `ctx.set_gpr(4, ctx.fpr_bits(2))` ends as `ctx.gpr[4] =
// (std::bit_cast<std::uint32_t>(ctx.fpr[2]))`.
std::string lower_unit_source(std::string text) {
    text = lower_register_stores(std::move(text));
    text = lower_fpu_register_reads(text);
    text = lower_fpu_register_writes(std::move(text));
    text = lower_aot_memory_accesses(text);
    return lower_compile_time_operations(std::move(text));
}

bool plain_auto_requested() { return std::getenv("STRATA_PLAIN_AUTO") != nullptr; }

} // namespace strata
