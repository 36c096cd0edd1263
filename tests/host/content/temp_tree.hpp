/*
 * Creates a uniquely named folder under the system's temporary directory, builds test files below
 * it by relative path, and deletes the whole tree when the object goes out of scope.
 */
#pragma once
// A scratch folder for one test, removed with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace orv::test {

class TempTree {
public:
    TempTree() {
        // mkdtemp replaces the six X's in place, so the pattern is a writable string that holds
        // the real folder name after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "orv-content-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Resolved once here, so paths built from the root compare equal to resolved ones even if
        // the temporary directory is a symlink.
        root_ = std::filesystem::canonical(pattern);
    }
    ~TempTree() {
        std::error_code ec;
        // Gives the owner access to the root again in case a test took it away, since remove_all
        // could not empty it otherwise. The error_code overloads keep the destructor from
        // throwing.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would delete the same folder a second time, possibly while the other object still
    // uses it.
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    const std::filesystem::path &root() const { return root_; }
    std::filesystem::path path(const std::string &rel) const { return root_ / rel; }

    // Writes a file, creating its folders.
    std::filesystem::path write(const std::string &rel, const std::string &text) const {
        return write(rel, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    std::filesystem::path write(const std::string &rel, const std::vector<std::uint8_t> &bytes) const {
        const std::filesystem::path p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + p.string());
        return p;
    }
    std::filesystem::path mkdir(const std::string &rel) const {
        std::filesystem::create_directories(root_ / rel);
        return root_ / rel;
    }
    static std::string read(const std::filesystem::path &p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path root_;
};

} // namespace orv::test
