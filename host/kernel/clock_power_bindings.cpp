// The service object's side of the ClockPowerHost seam.
#include "host/kernel/clock_power_bindings.hpp"

#include <stdexcept>

#include "host/content/clock_power_handlers.hpp"
#include "host/kernel/bootstrap_services.hpp"
#include "host/platform/headphones.hpp"
#include "host/platform/power.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

// Forwards each request of the clock and power handlers to the service object or the platform
// queries. It keeps only a reference, so it must not outlive the services.
class ServicesClockPowerHost final : public ClockPowerHost {
public:
    explicit ServicesClockPowerHost(BootstrapServices &services) : services_(services) {}

    std::uint64_t guest_clock() override { return services_.now_us(); }
    std::uint64_t real_time_base() override { return services_.wall_clock_origin_us; }
    void count_current_tick() override { services_.time_call_counts[2] += 1; }
    void log(std::string line) override { services_.log(std::move(line)); }
    bool is_guest_callback(std::uint32_t uid) override { return services_.callbacks.contains(uid); }
    void notify_callback(std::uint32_t uid, std::uint32_t argument) override {
        // The uid must be a live callback, which is_guest_callback tells; at() throws
        // std::out_of_range for an unknown one.
        services_.callbacks.at(uid).notify(argument);
    }
    platform::PowerStatus power_status() override { return platform::query_power_status(); }
    std::uint64_t query_headphones() override { return query_host_headphones(); }

private:
    BootstrapServices &services_;
};

} // namespace

void clock_power_call(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                      std::uint32_t nid) {
    // Host and handlers are built anew for each call, so lasting state belongs in the services.
    // The host is declared first and therefore outlives the handlers that use it.
    ServicesClockPowerHost host(services);
    ClockPowerHandlers handlers(host, {services.power_callback_slots, services.system_language, services.confirm_button,
                                       services.headphone_cache});
    // A NID bound here without a matching handler is a host programming error, so it throws
    // instead of giving the guest an error code.
    if (!handlers.call(nid, runtime, ctx)) {
        throw std::logic_error("No clock or power handler for NID " + strata::hex32(nid));
    }
}

} // namespace orv
