#pragma once
// Per-dispatch probes of the diagnostic loop: the "[trace-pc]" line and four
// probes that print data structures of the translated game at fixed guest
// PCs. The addresses and offsets belong to that one game's code and data; a
// different game would need different probes.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "strata/allegrex_context.hpp"
#include "strata/guest_memory"

namespace strata::detail {

// Writes one finished line (its newline included) to standard error.
void emit_line(const std::string &line);
// Appends " name=value" for each general register, in the order given.
void append_registers(std::string &line, const AllegrexContext &ctx, std::initializer_list<int> registers);

void write_trace_pc_line(const GuestMemory &memory, const AllegrexContext &ctx, std::uint32_t pc,
                         const std::string &name);

void probe_heap(const GuestMemory &memory, std::uint32_t pc);
void probe_request_alloc(const GuestMemory &memory, const AllegrexContext &ctx, std::uint32_t pc);
// These two return the stop reason when the run must stop before the dispatch.
std::optional<std::string> probe_world_stream(const GuestMemory &memory, const AllegrexContext &ctx, std::uint32_t pc,
                                              std::uint32_t manager, bool stop_at_callback);
std::optional<std::string> probe_file_object(const GuestMemory &memory, const AllegrexContext &ctx, std::uint32_t pc,
                                             bool stop_on_null);

// Watches the streamer's active-request word across dispatches of one run.
class WorldStreamWatch {
public:
    void after_dispatch(const GuestMemory &memory, const AllegrexContext &ctx, std::uint32_t pc,
                        std::int32_t uid_before, std::uint32_t manager);

private:
    bool has_previous_ = false;
    std::uint32_t previous_ = 0;
};

} // namespace strata::detail
