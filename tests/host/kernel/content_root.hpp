#pragma once
// A content root of its own for a test or test host: a scratch folder with
// the Japanese disc tree's marker file and the memory-stick folder, the
// content mount over it, and removal of it all afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "host/content/content_mount.hpp"

namespace orv::test {

class ContentRoot {
public:
    ContentRoot() : root_(make_root()), mount(root_, "ja") {}
    ~ContentRoot() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ContentRoot(const ContentRoot &) = delete;
    ContentRoot &operator=(const ContentRoot &) = delete;

    const std::filesystem::path &root() const { return root_; }

private:
    static std::filesystem::path make_root() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orv-kernel-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        const std::filesystem::path root = std::filesystem::canonical(pattern);
        const std::filesystem::path marker =
            root / "analysis/extracted/jp/PSP_GAME/USRDIR/media/afs/EncoreDataList.afs";
        std::filesystem::create_directories(marker.parent_path());
        std::ofstream(marker) << "marker";
        std::filesystem::create_directories(root / "userdata/ms0");
        return root;
    }

    std::filesystem::path root_;

public:
    ContentMount mount;
};

} // namespace orv::test
