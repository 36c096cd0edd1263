#pragma once
// The place of a native component whose subsystem is not built yet (files,
// savedata, the display, the GE queue, the renderer, media, audio, online
// play). The service object declares one per component, in the component's
// place of the member order, so that what it destroys, and when, is fixed
// before the component exists; the issue that builds the component replaces
// the slot with the component itself. A slot may hold a stand-in object (tests
// put ones there that record their destruction); it is destroyed with the slot.

#include <memory>
#include <string_view>
#include <utility>

namespace orv {

class PendingComponent {
public:
    explicit PendingComponent(std::string_view name) : name_(name) {}
    PendingComponent(const PendingComponent &) = delete;
    PendingComponent &operator=(const PendingComponent &) = delete;

    std::string_view name() const { return name_; }
    void hold(std::shared_ptr<void> stand_in) { stand_in_ = std::move(stand_in); }
    bool holds() const { return stand_in_ != nullptr; }

private:
    std::string_view name_;
    std::shared_ptr<void> stand_in_;
};

} // namespace orv
