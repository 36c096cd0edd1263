#pragma once
// A per-test scratch folder and whole-file helpers for the shell's tests.

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace orv::test {

namespace fs = std::filesystem;

class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("orv_shell_") {}
};

using test_support::read_file;
using test_support::write_file;

} // namespace orv::test
