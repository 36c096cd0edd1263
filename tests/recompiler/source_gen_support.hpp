#pragma once
// Shared pieces of the programs that write test sources from the emitter's own
// text (semantic_case_gen, generated_forms_gen).

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "recompiler/lowering.hpp"
#include "strata/analysis/decoder.hpp"
#include "tests/recompiler/semantic_cases.hpp"

namespace source_gen {

// The statements emit_regular writes for straight-line words placed from
// semantic::kBase on.
inline std::string straight_statements(const std::vector<std::uint32_t> &words) {
    std::string body;
    std::uint32_t pc = semantic::kBase;
    for (const std::uint32_t word : words) {
        body += strata::emit_regular(strata::decode_allegrex(word), pc);
        pc += 4u;
    }
    return body;
}

// Writes the finished source; the program's exit code: 1, with a message
// naming `program`, when the file cannot be written.
inline int write_source(const char *program, const char *path, const std::string &text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    if (!file) {
        std::cerr << program << ": cannot write " << path << "\n";
        return 1;
    }
    return 0;
}

} // namespace source_gen
