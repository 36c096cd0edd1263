#pragma once
// A scratch folder per test, named after the running test, and whole-file
// reads and writes, for the tests of every folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace test_support {

namespace fs = std::filesystem;

// A fresh folder <prefix><suite>_<test>_<pid> in the temporary folder, removed
// with everything in it afterwards.
class TempDir {
public:
    explicit TempDir(std::string_view prefix) {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            std::string(prefix) + info->test_suite_name() + "_" + info->name() + "_" + std::to_string(::getpid());
        for (char &c : name) {
            if (c == '/') c = '_';
        }
        path_ = fs::temp_directory_path() / name;
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }
    fs::path operator/(const std::string &name) const { return path_ / name; }

private:
    fs::path path_;
};

// Writes the whole file, creating its folders.
inline void write_file(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace test_support
