#pragma once
// Name lookup of the guest's file systems on a host that tells case apart.
// The PSP (FAT on the memory stick, ISO 9660 on the disc) finds names without
// regard to ASCII case; the extracted trees keep whatever case the extraction
// wrote. A component that is missing under its exact name is matched against
// the folder's entries ignoring ASCII case. The result is only a candidate:
// callers still check it against their root after resolving links.

#include <filesystem>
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

} // namespace orv
