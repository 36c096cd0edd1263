// The service object: construction values, teardown order (the online worker
// joined first, then the components in reverse member order), the global
// pointer and the hooks cleared at teardown.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/kernel/kernel_fixture.hpp"

namespace {

using orv::BootstrapServices;
using orv::PendingComponent;
using orv::test::SampleRuntime;
using orv::test::ScriptedClock;

// Records its name into a shared list when it goes.
struct Recorder {
    std::vector<std::string> *log;
    std::string name;
    // A copy would log the name a second time, so recorders are built in place and shared by
    // pointer; the name appears when the last holder lets go.
    ~Recorder() { log->push_back(name); }
};

TEST(BootstrapServices, ConstructionValues) {
    SampleRuntime sample;
    ScriptedClock clock;
    // Pairs of requested and resulting worker counts: 0 is raised to 1, 40 is cut to 16, and 6
    // passes unchanged.
    for (const auto &[given, limited] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {40, 16}, {6, 6}}) {
        auto services = sample.make_services(&clock, given);
        EXPECT_EQ(services->raster_workers(), limited);
    }
    auto services = sample.make_services(&clock);
    EXPECT_EQ(services->next_object_uid, 2u);
    EXPECT_EQ(services->module_id, 0x00100000u);
    EXPECT_EQ(services->next_progress_us, 5000000u);
    EXPECT_EQ(services->guest_arena.next_id(), 4096u);
    EXPECT_EQ(services->guest_arena.end(), 0x09FF0000u);
    EXPECT_EQ(services->guest_arena.start() % 0x1000, 0u);
    EXPECT_GT(services->guest_arena.start(), BootstrapServices::kLoadBase);
    // The origin is the scripted system time shifted by a fixed offset, while now_us() starts from
    // 0 at construction and follows the clock's advances.
    EXPECT_EQ(services->wall_clock_origin_us, static_cast<std::uint64_t>(clock.system_us) + 62135596800000000ull);
    EXPECT_EQ(services->now_us(), 0u);
    clock.advance(1234);
    EXPECT_EQ(services->now_us(), 1234u);
}

TEST(BootstrapServices, RefusesAClockBeforeTheFirstYear) {
    SampleRuntime sample;
    ScriptedClock clock;
    // One microsecond below the limit: adding the offset of 62135596800000000 gives -1, which an
    // unsigned origin can't hold.
    clock.system_us = -62135596800000001LL;
    try {
        sample.make_services(&clock);
        FAIL() << "constructed";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "Calendar before PSP epoch");
    }
}

TEST(BootstrapServices, TeardownJoinsTheOnlineWorkerFirstThenGoesInReverseMemberOrder) {
    SampleRuntime sample;
    ScriptedClock clock;
    std::vector<std::string> gone;
    auto services = sample.make_services(&clock);
    // Listed in the order opposite to the expected destruction. The display is left out because it
    // is not a PendingComponent; its hook carries a recorder instead.
    PendingComponent *slots[] = {
        &services->input_replay, &services->audio_anchored_replay,
        &services->adhoc_net,    &services->upnp,
        &services->activity,     &services->frame_stream,
        &services->ge_queue,     &services->renderer,
        &services->media,        &services->atrac,
        &services->audio,        &services->draw_dump,
    };
    for (PendingComponent *slot : slots) {
        slot->hold(std::make_shared<Recorder>(&gone, std::string(slot->name())));
    }
    // The display lets go of its present hook when it is destroyed.
    services->display.present_hook =
        [recorder = std::make_shared<Recorder>(&gone, "display")](const orv::NativeDisplay::Buffer &, bool) {};
    // A port mapping still at work when the object goes.
    services->online_worker = std::thread([&gone] {
        // The delay gives a wrong teardown order time to show: without a join first, the
        // components would log before this thread does. The list has no lock, so the join also
        // keeps the two threads from writing to it together.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        gone.push_back("online_worker");
    });
    services.reset();
    const std::vector<std::string> expected = {
        "online_worker",
        "draw_dump",
        "audio",
        "atrac",
        "media",
        "renderer",
        "display",
        "ge_queue",
        "frame_stream",
        "activity",
        "upnp",
        "adhoc_net",
        "audio_anchored_replay",
        "input_replay",
    };
    EXPECT_EQ(gone, expected);
}

int g_post_import_calls = 0;
void count_post_import(strata::Runtime &, strata::AllegrexContext &) { ++g_post_import_calls; }
void starvation(strata::Runtime &, strata::AllegrexContext &) {}

TEST(BootstrapServices, TeardownClearsTheGlobalPointerAndTheHooks) {
    SampleRuntime sample;
    ScriptedClock clock;
    auto services = sample.make_services(&clock);
    // Set by hand here, since the test needs the global pointer to name this very object before it
    // goes.
    orv::active_services = services.get();
    strata::set_runtime_post_import_hook(&count_post_import);
    strata::set_runtime_starvation_hook(&starvation, 1024);
    sample.runtime.register_hle("TestLibrary", 1, [](strata::Runtime &, strata::AllegrexContext &) {});
    sample.runtime.invoke_import("TestLibrary", 1, sample.runtime.cpu());
    EXPECT_EQ(g_post_import_calls, 1);

    services.reset();
    EXPECT_EQ(orv::active_services, nullptr);
    EXPECT_EQ(strata::g_runtime_starvation_interval_fast, 0u);
    // The runtime outlives the services and the handler captures nothing, so the import can still
    // be invoked; an unchanged count shows that the hook is gone.
    sample.runtime.invoke_import("TestLibrary", 1, sample.runtime.cpu());
    EXPECT_EQ(g_post_import_calls, 1);
}

TEST(BootstrapServices, SettingsFileIsTheGivenOneElseTheContentRoots) {
    SampleRuntime sample;
    ScriptedClock clock;
    auto services = sample.make_services(&clock);
    EXPECT_EQ(services->port_settings_file(), sample.content.root() / "config" / "settings.ini");
    // A path set here replaces the default outright and is not joined to the content root.
    services->settings_file = "/elsewhere/settings.ini";
    EXPECT_EQ(services->port_settings_file(), std::filesystem::path("/elsewhere/settings.ini"));
}

TEST(BootstrapServices, GuestNameTakesAt127Bytes) {
    SampleRuntime sample;
    ScriptedClock clock;
    auto services = sample.make_services(&clock);
    strata::GuestMemory &memory = sample.runtime.memory();
    const std::uint32_t at = services->guest_arena.start();
    for (std::uint32_t i = 0; i < 128; ++i) {
        memory.store8(at + i, 'n');
    }
    // The letters fill offsets 0 to 126 and the zero is the 128th byte, the last place where a
    // terminator is accepted.
    memory.store8(at + 127, 0);
    EXPECT_EQ(services->guest_name(at), std::string(127, 'n'));
    memory.store8(at + 127, 'n');
    // Now 128 letters come before the zero. The terminator exists, but one byte too late, so this
    // tests the limit and not a missing zero.
    memory.store8(at + 128, 0);
    try {
        services->guest_name(at);
        FAIL() << "128 bytes without a zero were taken";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Unterminated thread name");
    }
}

} // namespace

namespace {

TEST(BootstrapServices, PowerCallbackSlotsStayInsideTheirSixteenEntries) {
    SampleRuntime sample;
    ScriptedClock clock;
    auto services = sample.make_services(&clock);
    struct Case {
        std::int32_t requested;
        std::uint32_t answer;
    };
    // Indexes 0 to 15 are taken as given, and -1 asks for a free slot. It still gets 0 after slot
    // 0 was requested in the first row, so asking does not reserve a slot.
    for (const Case &c : {Case{0, 0}, Case{15, 15}, Case{16, BootstrapServices::kErrorInvalidIndex},
                          Case{-2, BootstrapServices::kErrorInvalidIndex}, Case{-1, 0}}) {
        EXPECT_EQ(services->power_callback_slot(c.requested), c.answer) << c.requested;
    }
    // A nonzero entry counts as taken. With just slot 9 at zero the search must pass nine taken
    // slots, and once that one is filled too it has nothing to return.
    services->power_callback_slots.fill(7);
    services->power_callback_slots[9] = 0;
    EXPECT_EQ(services->power_callback_slot(-1), 9u);
    services->power_callback_slots[9] = 7;
    EXPECT_EQ(services->power_callback_slot(-1), BootstrapServices::kErrorNoFreeSlot);
}

} // namespace
