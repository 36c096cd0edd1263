#pragma once
// Which guest thread's context is live, and a generation that advances on
// every change of thread. Plain globals: the dispatch loop and generated code
// read and write them directly on their hot paths.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace strata {

inline constexpr std::size_t kRuntimeThreadNameSize = 64;

extern std::int32_t g_runtime_thread_uid;                     // -1 until the first identity
extern char g_runtime_thread_name[kRuntimeThreadNameSize];    // zero-terminated, at most 63 characters
extern std::uint32_t g_runtime_dispatch_pc;                   // PC last dispatched by a dispatch loop
extern std::uint64_t g_runtime_thread_switch_generation_fast; // +1 whenever the uid changes

// A new uid advances the generation; the same uid with another name only renames.
void set_runtime_thread_identity(std::int32_t uid, std::string_view name);

inline std::int32_t runtime_thread_uid() { return g_runtime_thread_uid; }
inline const char *runtime_thread_name() { return g_runtime_thread_name; }
inline std::uint32_t runtime_dispatch_pc() { return g_runtime_dispatch_pc; }
inline void set_runtime_dispatch_pc(std::uint32_t pc) { g_runtime_dispatch_pc = pc; }

} // namespace strata
