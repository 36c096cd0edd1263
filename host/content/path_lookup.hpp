#pragma once
// Name lookup of the guest's file systems on a host that tells case apart.
// The PSP (FAT on the memory stick, ISO 9660 on the disc) finds names without
// regard to ASCII case; the extracted trees keep whatever case the extraction
// wrote. A component that is missing under its exact name is matched against
// the folder's entries ignoring ASCII case. The result is only a candidate:
// callers still check it against their root after resolving links.
//
// Also the guest-path checks both stores share: the component walk that
// refuses paths climbing out, and the containment test after resolving links.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orv {

// `base` joined with the '/'-separated components of `relative` (empty
// components are skipped; a trailing '/' is kept as an empty last component).
// Each component that does not exist exactly is replaced by the bytewise
// smallest entry of its folder equal to it ignoring ASCII case; when there is
// none the component is kept as written and the rest is joined unchanged.
// Never fails; listing errors count as "no entry".
std::filesystem::path join_ignoring_case(const std::filesystem::path &base, std::string_view relative);

// ASCII case-insensitive equality (bytes above 0x7F compare exactly).
bool equal_ignoring_case(std::string_view a, std::string_view b);

// Why a guest path's components were refused.
enum class ComponentFault : std::uint8_t { none, unsafe, too_long };

// Appends the '/'-separated components of `rest` to `out`, joined by '/',
// skipping empty and "." ones. The first component that is "..", holds ':' or
// NUL (which would cut the host path short behind the checks' back), or runs
// past `max_length` bytes ends the walk with its fault.
ComponentFault join_guest_components(std::string_view rest, std::size_t max_length, std::string &out);

// Whether `canonical` is `root` or lies below it (both already canonical).
bool inside_or_equal(const std::filesystem::path &canonical, const std::filesystem::path &root);

// weakly_canonical, or the lexically normal path when the host cannot tell.
std::filesystem::path weakly_canonical_or_self(const std::filesystem::path &path);

} // namespace orv
