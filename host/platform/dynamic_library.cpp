#include "host/platform/dynamic_library.hpp"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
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

} // namespace

DynamicLibrary::~DynamicLibrary() { close(); }

void DynamicLibrary::close() {
    if (module_ != nullptr) {
        dlclose(module_);
        module_ = nullptr;
    }
}

bool DynamicLibrary::open(const std::filesystem::path &path, Search search) {
    close();
    const std::string text = path.string();
    if (text.empty() || (path.is_relative() && text.find('/') != std::string::npos)) {
        error_ = failure_text(EINVAL, ("relative library path refused: " + text).c_str());
        return false;
    }
    // The dependency rule lives in the library's own run path; RTLD_LOCAL keeps
    // its symbols from satisfying other libraries loaded later either way.
    const int flags = RTLD_NOW | RTLD_LOCAL;
    static_cast<void>(search);
    dlerror();
    module_ = dlopen(text.c_str(), flags);
    if (module_ == nullptr) {
        const char *loader_text = dlerror();
        error_ = failure_text(load_error_number(text), loader_text);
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
