#pragma once
// The game host's read-only view of the disc: which host file stands for a PSP
// disc path ("disc0:/PSP_GAME/USRDIR/..."). Candidates come, in this order,
// from the `disc` folders of enabled mods (the last overlay first), the
// selected language's folder, and the Japanese extraction, which serves what a
// language folder lacks. Names are found without regard to ASCII case when the
// exact name is missing. Every answer is checked, after resolving links, to lie
// inside the content root and to be a regular file (or a folder).
//
// Errors: std::invalid_argument for malformed paths or identifiers,
// std::runtime_error for missing or unusable content (the guest file table
// turns the latter into "not found").

#include <filesystem>
#include <string>
#include <vector>

namespace orv {

class ContentMount {
public:
    // `root` is made absolute and weakly canonical; the language is selected
    // (its marker file must exist inside the root).
    ContentMount(const std::filesystem::path &root, const std::string &language);
    ContentMount(const ContentMount &) = delete;
    ContentMount &operator=(const ContentMount &) = delete;

    // The host file for a disc path, weakly canonical.
    std::filesystem::path resolve(const std::string &disc_path) const;
    // The host folder for a disc path; overlays, the language folder and the
    // Japanese tree are consulted as for files.
    std::filesystem::path resolve_directory(const std::string &disc_path) const;
    // The disc path without its device, '/'-separated, "." dropped; refuses
    // other devices, "..", components holding ':' or NUL, and empty paths.
    static std::string disc_relative(std::string disc_path);

    std::filesystem::path root;
    std::filesystem::path language_folder;
    // Disc overlay folders; the last one wins. Set once at start-up.
    std::vector<std::filesystem::path> overlays;
    std::string language_id;

private:
    void select(const std::string &identifier);
    std::filesystem::path language_base(const std::string &identifier) const;
    std::filesystem::path checked(const std::filesystem::path &candidate) const;
    std::filesystem::path checked_directory(const std::filesystem::path &candidate) const;
    std::filesystem::path japanese_base() const;
};

struct ModFolder {
    std::string name;
    std::filesystem::path path;
    bool enabled = true; // false when the name begins with '-'
};

// The folders in `mods` of the content root, sorted by name bytewise; files
// are ignored. Empty when there is no such folder. Never fails.
std::vector<ModFolder> list_mods(const std::filesystem::path &content_root);

} // namespace orv
