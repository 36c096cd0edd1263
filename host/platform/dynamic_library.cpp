#include "host/platform/dynamic_library.hpp"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <unistd.h>

namespace orv::platform {

namespace {

std::string failure_text(int error_number, const char *loader_text) {
    std::string text = "system error=" + std::to_string(error_number);
    if (loader_text != nullptr && *loader_text != '\0') {
        text += " (";
        text += loader_text;
        text += ")";
    }
    return text;
}

// The loader keeps errno to itself; the error number comes from opening the
// file, or says what kind of failure the loader had.
int load_error_number(const std::string &path) {
    if (path.find('/') == std::string::npos) {
        return ELIBACC; // the loader's search found nothing loadable
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return ENOEXEC; // readable, but not a library the loader could take
}

constexpr std::size_t kMaxDependencyDepth = 16;
constexpr std::uint64_t kMaxTableBytes = 16u << 20;

bool read_at(std::ifstream &in, std::uint64_t offset, void *out, std::uint64_t size) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char *>(out), static_cast<std::streamsize>(size));
    return in.good();
}

// The names a 64-bit ELF shared object needs (DT_NEEDED); empty when the file
// is not one, in which case the loader reports what is wrong with it.
std::vector<std::string> needed_libraries(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!read_at(in, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return {};
    }
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!read_at(in, header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) {
        return {};
    }
    std::vector<Elf64_Dyn> dynamic;
    for (const Elf64_Phdr &segment : segments) {
        if (segment.p_type == PT_DYNAMIC && segment.p_filesz <= kMaxTableBytes) {
            dynamic.resize(segment.p_filesz / sizeof(Elf64_Dyn));
            if (!read_at(in, segment.p_offset, dynamic.data(), dynamic.size() * sizeof(Elf64_Dyn))) {
                return {};
            }
        }
    }
    std::uint64_t table_address = 0;
    std::uint64_t table_size = 0;
    std::vector<std::uint64_t> needed;
    for (const Elf64_Dyn &entry : dynamic) {
        if (entry.d_tag == DT_NULL) {
            break;
        }
        if (entry.d_tag == DT_NEEDED) {
            needed.push_back(entry.d_un.d_val);
        } else if (entry.d_tag == DT_STRTAB) {
            table_address = entry.d_un.d_ptr;
        } else if (entry.d_tag == DT_STRSZ) {
            table_size = entry.d_un.d_val;
        }
    }
    if (needed.empty() || table_size == 0 || table_size > kMaxTableBytes) {
        return {};
    }
    // The string table is named by its address: its file offset is that of
    // the loaded segment holding it.
    std::vector<char> table(table_size);
    bool found = false;
    for (const Elf64_Phdr &segment : segments) {
        if (segment.p_type == PT_LOAD && table_address >= segment.p_vaddr &&
            table_address - segment.p_vaddr + table_size <= segment.p_filesz) {
            found = read_at(in, segment.p_offset + (table_address - segment.p_vaddr), table.data(), table_size);
            break;
        }
    }
    std::vector<std::string> names;
    for (const std::uint64_t offset : needed) {
        if (found && offset < table_size) {
            names.emplace_back(table.data() + offset, strnlen(table.data() + offset, table_size - offset));
        }
    }
    return names;
}

} // namespace

void DynamicLibrary::load_folder_dependencies(const std::filesystem::path &library, std::set<std::string> &seen,
                                              std::size_t depth) {
    if (depth >= kMaxDependencyDepth) {
        return;
    }
    for (const std::string &name : needed_libraries(library)) {
        const std::filesystem::path candidate = library.parent_path() / name;
        std::error_code ec;
        if (name.find('/') != std::string::npos || !std::filesystem::is_regular_file(candidate, ec) ||
            !seen.insert(name).second) {
            continue;
        }
        // Its own dependencies first, so that it finds them here too.
        load_folder_dependencies(candidate, seen, depth + 1);
        // One that does not load is left to the loader, whose error names it.
        if (void *handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            dependencies_.push_back(handle);
        }
    }
}

DynamicLibrary::~DynamicLibrary() { close(); }

void DynamicLibrary::close() {
    if (module_ != nullptr) {
        dlclose(module_);
        module_ = nullptr;
    }
    while (!dependencies_.empty()) {
        dlclose(dependencies_.back());
        dependencies_.pop_back();
    }
}

bool DynamicLibrary::open(const std::filesystem::path &path, Search search) {
    close();
    const std::string text = path.string();
    if (text.empty() || (path.is_relative() && text.find('/') != std::string::npos)) {
        error_ = failure_text(EINVAL, ("relative library path refused: " + text).c_str());
        return false;
    }
    // The loader takes an already loaded library for a needed name, so the
    // ones of the library's folder, loaded first, come before its search.
    if (search != Search::system_only && path.is_absolute()) {
        std::set<std::string> seen;
        load_folder_dependencies(path, seen, 0);
    }
    dlerror();
    module_ = dlopen(text.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
        const char *loader_text = dlerror();
        error_ = failure_text(load_error_number(text), loader_text);
        close();
        return false;
    }
    return true;
}

void *DynamicLibrary::resolve(const char *name) const {
    if (module_ == nullptr || name == nullptr) {
        return nullptr;
    }
    return dlsym(module_, name);
}

} // namespace orv::platform
