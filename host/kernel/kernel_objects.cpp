#include "host/kernel/kernel_objects.hpp"

#include <utility>

namespace orv {

std::uint32_t KernelSignals::create_event(std::uint32_t uid, std::string name, std::uint32_t attributes,
                                          std::uint32_t initial_pattern) {
    const auto [it, inserted] = events.try_emplace(uid);
    if (!inserted) {
        return kErrorDuplicateUid;
    }
    it->second = EventFlag{uid, std::move(name), attributes, initial_pattern};
    return 0;
}

} // namespace orv
