#pragma once
// Shared pieces of the strata_gen tests: a temporary folder per test, whole-file
// reads and writes, and the guest test programs.

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace gen_test {

namespace fs = std::filesystem;

// A fresh folder named after the running test, removed afterwards.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("strata_gen_") {}
};

using test_support::read_file;
using test_support::write_file;

inline fs::path guest_program(const std::string &file) { return fs::path(ENCORE_GUEST_DIR) / file; }

} // namespace gen_test
