/*
 * Maps PSP disc paths onto host files under one content root. The constructor fixes the root and
 * picks the language folder, and later lookups rely on both. A lookup first reduces the disc path
 * to a clean relative path, then tries each candidate folder in turn, and passes the winner
 * through a final check that it lies inside the root. When no candidate exists, that same check is
 * what raises the error. Listing the mod folders is separate and needs no mount.
 */
#include "host/content/content_mount.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "host/content/path_lookup.hpp"

namespace orv {

namespace {

namespace fs = std::filesystem;

// Its presence in a language folder is what makes that language selectable.
constexpr const char *kMarker = "PSP_GAME/USRDIR/media/afs/EncoreDataList.afs";
constexpr const char *kSoundList = "PSP_GAME/USRDIR/media/afs/EncoreSoundList.afs";

// Accepts 1 to 63 lower-case letters, digits and inner hyphens: "pt-br" passes, "-en" and "EN" do
// not. With dots and slashes excluded, the identifier can become a folder name without leading out
// of the locales folder.
bool valid_language(const std::string &id) {
    if (id.empty() || id.size() > 63 || id.front() == '-' || id.back() == '-') return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The error_code form makes an unreadable path count as absent instead of throwing, so a lookup
// moves on to its next candidate.
bool is_regular(const fs::path &p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path &p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

} // namespace

ContentMount::ContentMount(const fs::path &content_root, const std::string &language)
    : root(fs::weakly_canonical(fs::absolute(content_root))) {
    // Needs `root` already canonical, since the language folder is built from it and compared with
    // it.
    select(language);
}

void ContentMount::select(const std::string &identifier) {
    if (!valid_language(identifier)) throw std::invalid_argument("Invalid language identifier: " + identifier);
    const fs::path base = language_base(identifier);
    const fs::path marker = base / kMarker;
    if (!is_regular(marker)) throw std::runtime_error("Language resources unavailable: " + identifier);
    // Called for its exception alone: a marker that a link takes outside the root is refused. The
    // two fields are set only after every check has passed.
    checked(marker);
    language_folder = base;
    language_id = identifier;
}

fs::path ContentMount::language_base(const std::string &identifier) const {
    if (identifier == "ja") return japanese_base();
    if (identifier == "en") return root / "analysis" / "extracted" / "en";
    return root / "assets" / "locales" / identifier;
}

fs::path ContentMount::japanese_base() const { return root / "analysis" / "extracted" / "jp"; }

// Example: "disc0:\PSP_GAME\a.bin" becomes "PSP_GAME/a.bin". A path without a colon is taken as
// already free of a device, and the device name is compared with case.
std::string ContentMount::disc_relative(std::string disc_path) {
    std::replace(disc_path.begin(), disc_path.end(), '\\', '/');
    std::string_view rest = disc_path;
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        const std::string device(rest.substr(0, colon));
        if (device != "disc0" && device != "umd0") throw std::invalid_argument("Unsupported disc device: " + device);
        rest.remove_prefix(colon + 1);
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) throw std::invalid_argument("Empty disc file path");

    std::string out;
    if (join_guest_components(rest, std::string_view::npos, out) != ComponentFault::none)
        throw std::invalid_argument("Unsafe disc path");
    // A trailing slash is carried over, but never added to an empty result, which would turn it
    // into an absolute path.
    if (!out.empty() && rest.back() == '/') out += '/';
    return out;
}

// The path is canonicalised before the comparison, so that a link is judged by its target and not
// by where it stands.
fs::path ContentMount::checked(const fs::path &candidate) const {
    const fs::path canonical = weakly_canonical_or_self(candidate);
    if (!inside_or_equal(canonical, root) || !is_regular(canonical))
        throw std::runtime_error("Missing or invalid disc file: " + candidate.string());
    return canonical;
}

fs::path ContentMount::checked_directory(const fs::path &candidate) const {
    const fs::path canonical = weakly_canonical_or_self(candidate);
    if (!inside_or_equal(canonical, root) || !is_folder(canonical))
        throw std::runtime_error("Missing or invalid disc directory");
    return canonical;
}

fs::path ContentMount::resolve(const std::string &disc_path) const {
    const std::string rel = disc_relative(disc_path);
    for (auto it = overlays.rbegin(); it != overlays.rend(); ++it) {
        const fs::path candidate = join_ignoring_case(*it, rel);
        if (is_regular(candidate)) return checked(candidate);
    }
    // The sound list prefers the Japanese tree even when the language folder has its own copy;
    // only an overlay comes before it.
    if (rel == kSoundList) {
        const fs::path candidate = join_ignoring_case(japanese_base(), rel);
        if (is_regular(candidate)) return checked(candidate);
    }
    const fs::path language_candidate = join_ignoring_case(language_folder, rel);
    if (is_regular(language_candidate)) return checked(language_candidate);
    const fs::path japanese = join_ignoring_case(japanese_base(), rel);
    if (is_regular(japanese)) return checked(japanese);
    // Nothing was found, so this call throws, and the message names the path in the language
    // folder.
    return checked(language_candidate);
}

// Same order as for files, without the sound list exception. The first folder found is the answer;
// contents of several folders are not merged.
fs::path ContentMount::resolve_directory(const std::string &disc_path) const {
    const std::string rel = disc_relative(disc_path);
    for (auto it = overlays.rbegin(); it != overlays.rend(); ++it) {
        const fs::path candidate = join_ignoring_case(*it, rel);
        if (is_folder(candidate)) return checked_directory(candidate);
    }
    const fs::path language_candidate = join_ignoring_case(language_folder, rel);
    if (is_folder(language_candidate)) return checked_directory(language_candidate);
    const fs::path japanese = join_ignoring_case(japanese_base(), rel);
    if (is_folder(japanese)) return checked_directory(japanese);
    return checked_directory(language_candidate);
}

std::vector<ModFolder> list_mods(const fs::path &content_root) {
    std::vector<ModFolder> mods;
    const fs::path folder = content_root / "mods";
    if (!is_folder(folder)) return mods;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return mods;
    // A failed step ends the listing, and the folders gathered so far are still returned.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_folder(it->path())) continue;
        ModFolder mod;
        mod.name = it->path().filename().string();
        mod.path = it->path();
        mod.enabled = mod.name.empty() || mod.name.front() != '-';
        mods.push_back(std::move(mod));
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(mods.begin(), mods.end(), [](const ModFolder &a, const ModFolder &b) { return a.name < b.name; });
    return mods;
}

} // namespace orv
