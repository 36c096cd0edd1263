#pragma once
// Host call stacks and their names: capture_stack walks the calling thread's
// stack with glibc's backtrace; Symbolizer names code addresses from the
// process's debug information through elfutils' libdw (function names from
// the symbol tables, demangled and without their parameter lists; source file
// and line from the DWARF line tables).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

using CodeAddress = std::uintptr_t;

// The calling thread's return addresses, innermost first: the caller of
// capture_stack is frame 0, `skip` drops that many frames from the inside,
// at most `max_frames` are kept.
std::vector<CodeAddress> capture_stack(std::size_t skip, std::size_t max_frames);

struct SourceLine {
    std::string file; // as recorded by the compiler (may hold folders)
    int line = 0;
};

// Not thread-safe: one user at a time. Lookups of code loaded after the
// symboliser was built fail (rebuild it then).
class Symbolizer {
public:
    Symbolizer();
    ~Symbolizer();
    Symbolizer(const Symbolizer &) = delete;
    Symbolizer &operator=(const Symbolizer &) = delete;

    // Whether the process's modules could be listed; when not, every lookup fails.
    bool available() const { return session_ != nullptr; }
    // The name of the function holding `address` (an instruction address: pass
    // a return address minus one), demangled, without parameters.
    std::optional<std::string> function_name(CodeAddress address) const;
    std::optional<SourceLine> source_line(CodeAddress address) const;

private:
    struct Session;
    std::unique_ptr<Session> session_;
};

// "ns::f(int) const" -> "ns::f"; a name without a parameter list is kept.
std::string without_parameters(std::string name);

} // namespace orv::platform
