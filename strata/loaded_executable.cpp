/*
 * Module info and imports are read back from guest memory, not from the file, so loading and
 * relocation come first and each later step uses the previous result.
 */
#include "strata/loaded_executable.hpp"

#include <utility>

#include "strata/guest_memory"

namespace strata {

LoadedExecutable load_executable(const std::filesystem::path &path, GuestMemory &memory, std::uint32_t load_base) {
    LoadedExecutable loaded{Elf32Image::from_file(path), {}, std::nullopt, {}};
    loaded.relocations = loaded.image.load_and_relocate(memory, load_base);
    loaded.module_info = loaded.image.find_module_info(memory, load_base);
    if (loaded.module_info) loaded.imports = loaded.image.scan_imports(memory, *loaded.module_info);
    return loaded;
}

} // namespace strata
