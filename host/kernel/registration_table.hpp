#pragma once
// The table of every emulated system function: 236 registrations of distinct
// (library, NID) pairs, in registration order. Each row carries the name that
// install adds to the NID registry (null where the registry keeps none), the
// subsystem that serves it, its handler body and the value the registration
// carries into a body shared by several NIDs (its own NID, a flag or a
// stream index). A row whose body is null belongs to a subsystem not built
// yet: install registers for it a handler that stops the run with
// "HLE function not built yet: " + library + "::" + name (or NID).

#include <cstdint>
#include <span>
#include <string>

#include "strata/runtime"

namespace orv {

class BootstrapServices;

using HandlerBody = void (*)(BootstrapServices &, strata::Runtime &, strata::AllegrexContext &, std::uint32_t value);

enum class HandlerOwner : std::uint8_t { Kernel, Content, Graphics, Media, Online };

struct Registration {
    std::uint16_t number; // 1..236: registration order
    const char *library;  // as the import tables spell it
    std::uint32_t nid;
    const char *name; // added to the NID registry; null: no name
    HandlerOwner owner;
    HandlerBody body;    // null: not built yet
    std::uint32_t value; // carried into a shared body
};

// Rows 1..24 are the movie library's first step, 25..69 the kernel services,
// 70..236 the rest.
inline constexpr std::uint16_t kLastMpegStepRegistration = 24;
inline constexpr std::uint16_t kLastServicesStepRegistration = 69;

std::span<const Registration> registration_table();

std::string not_built_text(const Registration &row);

} // namespace orv
