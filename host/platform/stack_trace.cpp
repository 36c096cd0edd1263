/*
 * Collects return addresses of the current thread and turns addresses into function names and
 * source lines. capture_stack needs no Symbolizer, so addresses can be gathered first and named
 * later. The Symbolizer opens one libdwfl session over the running process, and its lookups first
 * find the module holding the address, then ask that module. A failed step gives an empty
 * optional, not an exception.
 */
#include "host/platform/stack_trace.hpp"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

namespace orv::platform {

namespace {

// libdwfl keeps a pointer to this table, so it must outlive the sessions; hence a namespace-level
// constant.
const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

std::string demangled(const char *name) {
    int status = 0;
    // The demangler returns a malloc'd buffer, which has to be released with free. A name that is
    // not mangled, such as "main", fails here and is returned as it is.
    char *text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return name;
    std::string result(text);
    std::free(text);
    return result;
}

} // namespace

struct Symbolizer::Session {
    Dwfl *dwfl = nullptr;
    ~Session() {
        if (dwfl != nullptr) dwfl_end(dwfl);
    }
};

// Must not be inlined: __builtin_return_address(0) has to point into the caller for the search
// below to find frame 0.
[[gnu::noinline]] std::vector<CodeAddress> capture_stack(std::size_t skip, std::size_t max_frames) {
    constexpr int kLimit = 128;
    void *frames[kLimit];
    const int count = backtrace(frames, kLimit);
    // The caller's frame is the one holding this function's return address;
    // frames before it are capture_stack's own and, in instrumented builds,
    // an interceptor's around backtrace.
    void *const caller = __builtin_return_address(0);
    // Used when no frame matches the return address: only the first frame is then dropped as this
    // function's own.
    int first = 1;
    for (int i = 0; i < count; ++i) {
        if (frames[i] == caller) {
            first = i;
            break;
        }
    }
    std::vector<CodeAddress> result;
    // With the caller found at index 1, skip 1 and max_frames 2, the frames at indexes 2 and 3 are
    // kept.
    for (int i = first + static_cast<int>(skip); i < count && result.size() < max_frames; ++i) {
        result.push_back(reinterpret_cast<CodeAddress>(frames[i]));
    }
    return result;
}

Symbolizer::Symbolizer() {
    // Held locally until the module list is complete. An early return destroys it, ending the
    // libdwfl session, and session_ stays null.
    auto session = std::make_unique<Session>();
    session->dwfl = dwfl_begin(&kCallbacks);
    if (session->dwfl == nullptr) return;
    if (dwfl_linux_proc_report(session->dwfl, getpid()) != 0) return;
    if (dwfl_report_end(session->dwfl, nullptr, nullptr) != 0) return;
    session_ = std::move(session);
}

Symbolizer::~Symbolizer() = default;

std::optional<std::string> Symbolizer::function_name(CodeAddress address) const {
    if (!session_) return std::nullopt;
    Dwfl_Module *module = dwfl_addrmodule(session_->dwfl, address);
    if (module == nullptr) return std::nullopt;
    const char *name = dwfl_module_addrname(module, address);
    if (name == nullptr) return std::nullopt;
    return without_parameters(demangled(name));
}

std::optional<SourceLine> Symbolizer::source_line(CodeAddress address) const {
    if (!session_) return std::nullopt;
    Dwfl_Module *module = dwfl_addrmodule(session_->dwfl, address);
    if (module == nullptr) return std::nullopt;
    Dwfl_Line *line = dwfl_module_getsrc(module, address);
    if (line == nullptr) return std::nullopt;
    int number = 0;
    const char *file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
    if (file == nullptr) return std::nullopt;
    return SourceLine{file, number};
}

std::string without_parameters(std::string name) {
    for (const char *suffix : {" const", " volatile", " &&", " &"}) {
        const std::string_view text(suffix);
        while (name.size() > text.size() && name.ends_with(text)) name.resize(name.size() - text.size());
    }
    if (!name.ends_with(')')) return name;
    int depth = 0;
    // Scans backwards, counting nesting, to find the parenthesis that opens the last group.
    // "ns::f(void (*)(int))" is cut at the one after "f", not at an inner one, and gives "ns::f".
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) {
            // "operator()" keeps its own parentheses.
            if (i == 0) return name;
            name.resize(i);
            return name;
        }
    }
    return name;
}

} // namespace orv::platform
