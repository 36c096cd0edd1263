#include "strata/thread_identity.hpp"

#include <algorithm>
#include <cstring>

namespace strata {

std::int32_t g_runtime_thread_uid = -1;
char g_runtime_thread_name[kRuntimeThreadNameSize] = {};
std::uint32_t g_runtime_dispatch_pc = 0;
std::uint64_t g_runtime_thread_switch_generation_fast = 0;

void set_runtime_thread_identity(std::int32_t uid, std::string_view name) {
    if (uid != g_runtime_thread_uid) {
        ++g_runtime_thread_switch_generation_fast;
    }
    g_runtime_thread_uid = uid;
    std::memset(g_runtime_thread_name, 0, sizeof g_runtime_thread_name);
    const std::size_t length = std::min(name.size(), kRuntimeThreadNameSize - 1);
    if (length != 0) {
        std::memcpy(g_runtime_thread_name, name.data(), length);
    }
}

} // namespace strata
