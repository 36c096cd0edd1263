#pragma once
// The one way an executable enters guest memory: read and validated, loaded
// and relocated at a load base, its module info looked for at that base and,
// when found, its import list read. strata_scan, both modes of strata_gen, the
// end-to-end test host and the game host all start from here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "strata/elf_image.hpp"
#include "strata/module_info.hpp"

namespace strata {

class GuestMemory;

// Where the game's executable is loaded unless told otherwise; a PRX is
// relocated to it and a fixed-address ELF is linked there.
inline constexpr std::uint32_t kDefaultLoadBase = 0x08804000u;

struct LoadedExecutable {
    Elf32Image image;
    RelocationStats relocations;              // what load_and_relocate applied and skipped
    std::optional<PspModuleInfo> module_info; // none: no module info at the load base
    std::vector<PspImport> imports;           // empty without module info
};

// Elf32Image::from_file, load_and_relocate into `memory` at `load_base`,
// find_module_info at the same base and scan_imports when one is found.
// Throws strata::Error naming the file when it cannot be read or is not a
// valid executable, and the loader's or guest memory's errors as they are.
// Skipped relocations are not an error: the caller reports `relocations`.
LoadedExecutable load_executable(const std::filesystem::path &path, GuestMemory &memory, std::uint32_t load_base);

} // namespace strata
