#pragma once
// DynamicLibrary: one shared library loaded at run time (dlopen) and unloaded
// when the object goes or loads another. The owner resolves entry points by
// name with `resolve`.
//
// Paths: an absolute path is loaded as it is; a bare file name (no '/') goes
// through the system loader's own search. A relative path with a folder part
// is refused: it would be found through the working directory, which, like a
// folder the guest can write, is never searched for code. Callers pass
// absolute paths of their own folders.
//
// Search rules for the library's own dependencies: `system_only` leaves them
// to the system loader (its folders, the library's own run path);
// `library_folder` first takes every needed library found in the folder of
// the library being loaded (and theirs, from the same folder), then leaves the
// rest to the system loader. Those are unloaded with the library.
//
// A failed open leaves nothing loaded, returns false and sets `error` to
// "system error=" + an errno value + " (" + the loader's text + ")": the error
// of opening the file (ENOENT, EACCES...), ENOEXEC for a file the loader could
// not take (not a library, a dependency missing), ELIBACC for a bare name the
// loader's search did not find, EINVAL for a refused path. open never throws.
// No locking: one owner per object.

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace orv::platform {

class DynamicLibrary {
public:
    enum class Search : unsigned { system_only = 0, library_folder = 1 };

    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary &) = delete;
    DynamicLibrary &operator=(const DynamicLibrary &) = delete;

    bool open(const std::filesystem::path &path, Search search);
    // Unloads the library held, if any.
    void close();

    // The loader's handle; null when nothing is loaded.
    void *module() const { return module_; }
    // The address of an exported symbol; null when missing or nothing is loaded.
    void *resolve(const char *name) const;
    // The text of the last failed open; empty until one fails.
    const std::string &error() const { return error_; }

private:
    void load_folder_dependencies(const std::filesystem::path &library, std::set<std::string> &seen, std::size_t depth);

    void *module_ = nullptr;
    std::string error_;
    std::vector<void *> dependencies_; // loaded from the library's folder, in load order
};

} // namespace orv::platform
