// The service object's side of the UtilityDialogHost seam.
#include "host/kernel/utility_bindings.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "host/graphics/native_display.hpp"

#include "host/content/utility_dialogs.hpp"
#include "host/kernel/bootstrap_services.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

constexpr std::uint32_t kModuleNotLoaded = 0x80111103;

class ServicesUtilityHost final : public UtilityDialogHost {
public:
    explicit ServicesUtilityHost(BootstrapServices &services) : services_(services) {}

    std::uint64_t guest_clock() override { return services_.now_us(); }
    void log(std::string line) override { services_.log(std::move(line)); }
    // The shown frame without the frame-rate box.
    void save_screenshot(const std::filesystem::path &path) override { services_.display.save_bitmap(path, false); }
    // The game window's text input dialog; without a window the display
    // answers at once with the initial text, not accepted.
    void begin_text_input(std::u16string title, std::u16string initial, std::uint32_t max_length) override {
        services_.display.begin_text_input(std::move(title), std::move(initial), max_length);
    }
    std::optional<TextInput> take_text_input() override {
        auto outcome = services_.display.take_text_input();
        if (!outcome) return std::nullopt;
        return TextInput{std::move(outcome->text), outcome->accepted};
    }
    // The media component is not built: the AV modules it would accept stop
    // the run with their own text, as does any other identifier.
    std::uint32_t load_module(std::uint32_t id) override {
        if (id != 0x300 && id != 0x302 && id != 0x303) {
            throw std::runtime_error("Unsupported native AV module id=" + std::to_string(id));
        }
        throw std::runtime_error("HLE function not built yet: sceUtility::sceUtilityLoadModule id=" +
                                 strata::hex32(id));
    }
    // Nothing was ever loaded.
    std::uint32_t unload_module(std::uint32_t) override { return kModuleNotLoaded; }
    std::string media_version() override { return {}; }

private:
    BootstrapServices &services_;
};

} // namespace

void utility_call(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                  std::uint32_t nid) {
    ServicesUtilityHost host(services);
    std::array<std::uint32_t, 4> &fields = services.utility_dialog_fields;
    UtilityDialogs dialogs(host, services.savedata, services.files.storage_root,
                           {fields[0], fields[1], fields[2], fields[3]});
    if (!dialogs.call(nid, runtime, ctx)) {
        throw std::logic_error("No utility handler for NID " + strata::hex32(nid));
    }
}

} // namespace orv
