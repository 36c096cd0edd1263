// The analysis on the guest test programs, checked against the expectation files beside this test,
// and the lint of every instruction the analysis finds in every guest program.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "strata/analysis/analysis.hpp"
#include "strata/analysis/decoder.hpp"
#include "strata/elf_image.hpp"
#include "strata/guest_memory"
#include "tests/analysis/elf_symbols.hpp"

namespace strata {
namespace {

using Kind = DecodedInstruction::Kind;

// Loading, symbol lookup and analysis all take this one base, so the addresses from the three can
// be compared directly, also for a relocatable program.
constexpr std::uint32_t kBase = 0x08804000;
constexpr std::uint32_t kRam = 0x2000000;

struct LoadedProgram {
    Elf32Image image;
    GuestMemory memory{kRam};
    std::map<std::string, test::ElfSymbol> symbols;
    explicit LoadedProgram(const std::string &file)
        : image(Elf32Image::from_file(std::string(ENCORE_GUEST_DIR) + "/" + file)) {
        // Relocation has to run before any analysis or decoding, since both read the relocated
        // words from guest memory and not from the file.
        image.load_and_relocate(memory, kBase);
        symbols = test::elf_symbols(image, kBase);
    }
    // Works on the loaded state without changing it, so a test can run it again with another limit
    // or profile and compare the results.
    ProgramAnalysis analyze(std::uint64_t limit = kDefaultInstructionLimit,
                            const std::optional<std::filesystem::path> &profile = std::nullopt) const {
        return analyze_program(image, memory, kBase, limit, profile);
    }
    // Throws on an unknown name, so a misspelled symbol in an expectation file fails the test and
    // the message names it.
    const test::ElfSymbol &symbol(const std::string &name) const {
        const auto it = symbols.find(name);
        if (it == symbols.end()) throw std::runtime_error("no symbol " + name);
        return it->second;
    }
    // The symbol's instruction addresses, delay slots left out.
    std::set<std::uint32_t> code_of(const std::string &name) const {
        const test::ElfSymbol &s = symbol(name);
        std::set<std::uint32_t> code;
        // The whole extent given by the symbol's size counts, reached or not. A 16-byte symbol at
        // 0x100 with a jal at 0x104 gives 0x100, 0x104 and 0x10C: the extra step passes over the
        // slot at 0x108, because the analysis does not list delay slots as instructions of their
        // own either.
        for (std::uint32_t a = s.address; a < s.address + s.size; a += 4) {
            code.insert(a);
            if (decode_allegrex(memory.load32(a)).has_delay_slot()) a += 4;
        }
        return code;
    }
};

// Gives null when no function starts exactly at entry; the pointer refers into a.functions and is
// valid only as long as that analysis.
const FunctionAnalysis *function_at(const ProgramAnalysis &a, std::uint32_t entry) {
    for (const FunctionAnalysis &f : a.functions)
        if (f.entry == entry) return &f;
    return nullptr;
}

// A file that cannot be opened gives no lines, which the caller has to check. A '#' marks a
// comment only in the first column, and lines of blanks alone are dropped, so each returned line
// has at least a directive.
std::vector<std::vector<std::string>> expectation_lines(const std::string &program) {
    std::ifstream in(std::string(ENCORE_ANALYSIS_EXPECTATIONS) + "/" + program + ".expect");
    std::vector<std::vector<std::string>> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') continue;
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (!words.empty()) lines.push_back(std::move(words));
    }
    return lines;
}

// Two builds of one program share an expectation file, which is why the expectations name symbols
// and not addresses.
struct GuestForm {
    const char *program;
    const char *file;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GuestForm; it makes failures show the file name.
void PrintTo(const GuestForm &form, std::ostream *out) { *out << form.file; }

class GuestAnalysis : public testing::TestWithParam<GuestForm> {};

TEST_P(GuestAnalysis, MatchesExpectations) {
    const LoadedProgram p(GetParam().file);
    const ProgramAnalysis a = p.analyze();
    const auto lines = expectation_lines(GetParam().program);
    ASSERT_FALSE(lines.empty()) << "no expectations for " << GetParam().program;
    auto addresses = [&](const std::vector<std::string> &w, std::size_t from) {
        std::set<std::uint32_t> set;
        for (std::size_t i = from; i < w.size(); ++i) set.insert(p.symbol(w[i]).address);
        return set;
    };
    // Takes the analysis as a parameter because the island directive looks up functions in a
    // second one.
    auto function = [&](const ProgramAnalysis &in, const std::string &name) -> const FunctionAnalysis & {
        const FunctionAnalysis *f = function_at(in, p.symbol(name).address);
        if (f == nullptr) throw std::runtime_error("no function at " + name);
        return *f;
    };
    for (const auto &w : lines) {
        SCOPED_TRACE(testing::Message() << GetParam().file << ": " << testing::PrintToString(w));
        const std::string &directive = w.at(0);
        if (directive == "seed") {
            // The assertion must come before the source is compared, since the end iterator cannot
            // be dereferenced.
            const auto it = a.seeds.find(p.symbol(w.at(1)).address);
            ASSERT_NE(it, a.seeds.end());
            EXPECT_EQ(it->second, w.at(2));
        } else if (directive == "seed_count") {
            EXPECT_EQ(a.seeds.size(), std::stoul(w.at(1)));
            // Each seed is expected to yield one function, so the two counts must agree.
            EXPECT_EQ(a.functions.size(), a.seeds.size());
        } else if (directive == "seeds_in") {
            const test::ElfSymbol &s = p.symbol(w.at(1));
            std::size_t n = 0;
            // Counts the seeds of one source strictly inside the symbol; its own entry is left
            // out. For a symbol at 0x100 of size 0x20 that means 0x104 to 0x11C.
            for (const auto &[address, source] : a.seeds)
                n += address > s.address && address < s.address + s.size && source == w.at(2);
            EXPECT_EQ(n, std::stoul(w.at(3)));
        } else if (directive == "walk") {
            std::set<std::uint32_t> expected;
            // The walked function's own code is expected only if its name is repeated in the list,
            // because the union starts at the third word.
            for (std::size_t i = 2; i < w.size(); ++i) expected.merge(p.code_of(w[i]));
            EXPECT_EQ(function(a, w.at(1)).instructions, expected);
        } else if (directive == "calls") {
            // With no names after the function, the expected set is empty and the line states that
            // it makes no direct calls.
            EXPECT_EQ(function(a, w.at(1)).direct_calls, addresses(w, 2));
        } else if (directive == "indirect") {
            EXPECT_EQ(function(a, w.at(1)).indirect_call_sites.size(), std::stoul(w.at(2)));
        } else if (directive == "labels_cover") {
            // Looks at the labels of the whole program, so it does not matter which function's
            // walk reached the code.
            for (const std::uint32_t address : p.code_of(w.at(1)))
                EXPECT_TRUE(a.instruction_labels.contains(address)) << std::hex << address;
        } else if (directive == "truncated") {
            // The named functions must be cut and all others must not; a cut walk holds exactly
            // limit instructions, neither one more nor one less.
            const std::uint64_t limit = std::stoull(w.at(1));
            const std::set<std::uint32_t> cut = addresses(w, 2);
            const ProgramAnalysis limited = p.analyze(limit);
            for (const FunctionAnalysis &f : limited.functions) {
                EXPECT_EQ(f.truncated, cut.contains(f.entry)) << std::hex << f.entry;
                if (f.truncated) {
                    EXPECT_EQ(f.instructions.size(), limit) << std::hex << f.entry;
                }
            }
        } else if (directive == "island") {
            const test::ElfSymbol &s = p.symbol(w.at(1));
            EXPECT_FALSE(a.seeds.contains(s.address));
            // The process id keeps test processes that run at the same time from sharing a file.
            const auto path =
                std::filesystem::temp_directory_path() / ("strata_island_" + std::to_string(::getpid()) + ".csv");
            // The temporary stream closes at the end of this statement, so the profile is fully
            // written before the analysis reads it. The hex setting persists: a size of 32 is
            // written as 0x20.
            std::ofstream(path) << "name,start,size\n"
                                << w.at(1) << ",0x" << std::hex << s.address << ",0x" << s.size << "\n";
            const ProgramAnalysis with_profile = p.analyze(kDefaultInstructionLimit, path);
            std::filesystem::remove(path);
            EXPECT_EQ(with_profile.seeds.at(s.address), "profile_code_island");
            EXPECT_EQ(with_profile.ranges, a.ranges); // already inside .text
            EXPECT_EQ(function(with_profile, w.at(1)).instructions, p.code_of(w.at(1)));
        } else {
            // A mistyped directive fails here; otherwise its check would be skipped unnoticed.
            ADD_FAILURE() << "unknown directive";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, GuestAnalysis,
                         testing::Values(GuestForm{"fnptr_table", "fnptr_table_fixed.elf"},
                                         GuestForm{"fnptr_table", "fnptr_table_reloc.prx"},
                                         GuestForm{"jump_table", "jump_table_fixed.elf"},
                                         GuestForm{"jump_table", "jump_table_reloc.prx"}),
                         [](const testing::TestParamInfo<GuestForm> &param) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so jump_table_fixed.elf becomes jump_table_fixed_elf.
                             std::string name = param.param.file;
                             for (char &c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

// The kinds the lowering turns into code: every kind the decoder names, with the control
// registers the FPU lowering knows.
bool lowerable(const DecodedInstruction &d) {
    if (d.op == Kind::unknown || d.op == Kind::unsupported) return false;
    // For these two moves rd selects the FPU control register, and 31 is the control and status
    // register.
    if (d.op == Kind::cfc1 || d.op == Kind::ctc1) return d.rd == 31;
    return true;
}

class GuestLint : public testing::TestWithParam<const char *> {};

TEST_P(GuestLint, EveryFoundInstructionLowers) {
    const LoadedProgram p(GetParam());
    const ProgramAnalysis a = p.analyze();
    // Without any labels the loop below would pass having checked nothing.
    ASSERT_FALSE(a.instruction_labels.empty());
    std::set<std::uint32_t> words = a.instruction_labels;
    int failures = 0;
    for (const std::uint32_t address : a.instruction_labels) {
        const DecodedInstruction d = decode_allegrex(p.memory.load32(address));
        // The count rises only for a word that fails, and goes on past the message limit: 50 bad
        // words give 20 messages and a final count of 50.
        if (!lowerable(d) && ++failures <= 20)
            ADD_FAILURE() << std::hex << "0x" << address << ": word 0x" << d.word << " (" << d.mnemonic << ")";
        if (!d.has_delay_slot()) continue;
        // Delay slots are not among the labels, so each is checked through the instruction that
        // owns it. A branch or jump in a slot fails even if its kind can be lowered.
        const DecodedInstruction slot = decode_allegrex(p.memory.load32(address + 4));
        if ((!lowerable(slot) || slot.is_control_flow()) && ++failures <= 20)
            ADD_FAILURE() << std::hex << "delay slot 0x" << address + 4 << ": word 0x" << slot.word << " ("
                          << slot.mnemonic << ")";
    }
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, GuestLint,
                         testing::Values("fnptr_table_fixed.elf", "fnptr_table_reloc.prx", "jump_table_fixed.elf",
                                         "jump_table_reloc.prx", "encore_sample_fixed.elf", "encore_sample_reloc.prx"),
                         [](const testing::TestParamInfo<const char *> &param) {
                             std::string name = param.param;
                             for (char &c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

} // namespace
} // namespace strata
