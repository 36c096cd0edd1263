// The service object's side of the FileHandlerHost seam.
#include "host/kernel/file_bindings.hpp"

#include <stdexcept>

#include "host/content/file_handlers.hpp"
#include "host/kernel/bootstrap_services.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

// Once the default memory-stick folder was found it counts as mounted for the
// rest of the process, as on the PSP, whichever service object asks.
bool storage_mounted = false;

class ServicesFileHost final : public FileHandlerHost {
public:
    explicit ServicesFileHost(BootstrapServices &services) : services_(services) {}

    std::string guest_name(std::uint32_t address) override { return services_.guest_name(address); }
    void log(std::string line) override { services_.log(std::move(line)); }
    bool is_guest_callback(std::uint32_t uid) override { return services_.callbacks.contains(uid); }
    void notify_callback(std::uint32_t uid, std::uint32_t argument) override {
        services_.callbacks.at(uid).notify(argument);
    }
    bool dispatch_callbacks(strata::AllegrexContext &ctx) override {
        return services_.dispatch_callbacks(ctx, nullptr);
    }
    // The game activity is online play's; until it exists the member name is
    // only kept (and traced) by the handlers.
    void on_member(const std::string &) override {}

private:
    BootstrapServices &services_;
};

} // namespace

void file_call(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t nid) {
    ServicesFileHost host(services);
    FileHandlers handlers(host, services.files, services.content,
                          {services.cpk_index, services.cpk_index_loaded, services.last_cpk_member,
                           services.trace_members, services.async_results, services.memory_stick_callbacks,
                           storage_mounted, services.umd_callback_uid, services.umd_activated});
    for (const FileHandlers::Entry &entry : FileHandlers::table()) {
        if (entry.nid == nid) {
            (handlers.*entry.handler)(runtime, ctx, nid);
            return;
        }
    }
    throw std::logic_error("No file or disc handler for NID " + strata::hex32(nid));
}

} // namespace orv
