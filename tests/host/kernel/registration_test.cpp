// install: exactly the table's 236 pairs resolve, with their names; the
// bundled sample's imports without a handler are reported missing; the rows
// of subsystems not built yet stop with their own text; the audio completion
// event, the import stubs and the timer line exist afterwards.
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel/registration_table.hpp"
#include "strata/hex.hpp"
#include "tests/host/kernel/kernel_fixture.hpp"

namespace {

using orv::BootstrapServices;
using orv::Registration;
using orv::test::SampleRuntime;
using orv::test::ScriptedClock;
using Pair = std::pair<std::string, std::uint32_t>;

struct SampleImport {
    Pair pair;
    bool listed_without_handler = false;
};

// The sample's import list: "<library> <nid> [<symbol>]"; a comment line
// ending "without handlers" opens the group of imports the host has no
// handler for, the next library header closes it.
std::vector<SampleImport> sample_imports() {
    // A file that cannot be opened gives an empty list and no error; the test that uses the list
    // asserts 228 imports first.
    std::ifstream in(ENCORE_SAMPLE_IMPORTS);
    std::vector<SampleImport> imports;
    bool without = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) {
            // Only a comment line containing ": " can open or close the group; other comments
            // leave the flag as it was.
            if (line.find(": ") != std::string::npos) {
                without = line.ends_with("without handlers");
            }
            continue;
        }
        std::istringstream fields(line);
        std::string library, nid;
        // Blank lines and lines with a single field fail the extraction and are skipped; a third
        // field is not read. The nid is parsed as base 16, with or without 0x, and text that is no
        // hex number makes stoul throw.
        if (fields >> library >> nid) {
            imports.push_back({{library, static_cast<std::uint32_t>(std::stoul(nid, nullptr, 16))}, without});
        }
    }
    return imports;
}

// Members are destroyed in reverse order, so services goes before the clock and the sample it was
// built on. Keep it declared last.
class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        services = sample.make_services(&clock);
        orv::active_services = services.get();
        services->install();
    }

    // The stop reason a call of the pair leaves, or none when it did not stop.
    std::optional<std::string> call(const Pair &pair) {
        // One runtime serves all calls of a test; without this, a stop left by one pair would be
        // returned for the next pair that does not stop.
        sample.runtime.run(0, 0); // a run without budget only clears the last stop
        strata::AllegrexContext ctx{};
        try {
            sample.runtime.invoke_import(pair.first, pair.second, ctx);
        } catch (const std::exception &) {
            return std::nullopt; // a handler ran and failed on the empty arguments
        }
        if (!sample.runtime.stopped()) {
            return std::nullopt;
        }
        return sample.runtime.stop_reason();
    }

    SampleRuntime sample;
    ScriptedClock clock;
    std::unique_ptr<BootstrapServices> services;
};

TEST(RegistrationTable, HoldsTheRegistrationsInOrder) {
    const auto table = orv::registration_table();
    ASSERT_EQ(table.size(), 236u);
    std::set<Pair> pairs;
    std::map<int, int> per_step;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].number, i + 1);
        pairs.insert({table[i].library, table[i].nid});
        // Numbers 1 to 24 are step 1, 25 to 69 step 2 and 70 to 236 step 3, hence the 24, 45 and
        // 167 rows below. A row added in the middle shifts the later numbers and so these bounds.
        ++per_step[table[i].number <= 24 ? 1 : table[i].number <= 69 ? 2 : 3];
    }
    EXPECT_EQ(pairs.size(), 236u);
    EXPECT_EQ(per_step, (std::map<int, int>{{1, 24}, {2, 45}, {3, 167}}));
}

TEST_F(Installed, EveryRowResolvesWithItsName) {
    for (const Registration &row : orv::registration_table()) {
        const Pair pair{row.library, row.nid};
        SCOPED_TRACE(pair.first + " " + strata::hex32(pair.second));
        const auto reason = call(pair);
        // Only the missing-import text fails here; a row may still stop with another reason, such
        // as not being built yet. The message may dereference the optional because it is evaluated
        // only on failure, when a reason exists.
        EXPECT_FALSE(reason && reason->starts_with("Missing HLE import ")) << *reason;
        const auto name = sample.runtime.nids().resolve(row.library, row.nid);
        if (row.name != nullptr) {
            EXPECT_EQ(name, std::optional<std::string>(row.name));
        } else {
            EXPECT_EQ(name, std::nullopt);
        }
    }
}

TEST_F(Installed, SampleImportsWithoutHandlerAreReportedMissing) {
    std::set<Pair> table;
    for (const Registration &row : orv::registration_table()) {
        table.insert({row.library, row.nid});
    }
    const auto imports = sample_imports();
    // 228 imports less 54 missing leaves 174 handled ones, and 236 table rows less those 174 gives
    // the 62 never imported. A new handler for one of the 54 lowers that count and raises the
    // table size, but leaves 62 unchanged.
    ASSERT_EQ(imports.size(), 228u);
    std::size_t missing = 0;
    std::set<Pair> imported;
    for (const SampleImport &import : imports) {
        SCOPED_TRACE(import.pair.first + " " + strata::hex32(import.pair.second));
        imported.insert(import.pair);
        const bool handled = table.contains(import.pair);
        EXPECT_EQ(handled, !import.listed_without_handler);
        const auto reason = call(import.pair);
        if (!handled) {
            ++missing;
            ASSERT_TRUE(reason);
            EXPECT_TRUE(reason->starts_with("Missing HLE import " + import.pair.first + "::")) << *reason;
        }
    }
    EXPECT_EQ(missing, 54u);
    std::size_t never_imported = 0;
    for (const Pair &pair : table) {
        never_imported += imported.contains(pair) ? 0 : 1;
    }
    EXPECT_EQ(never_imported, 62u);
    EXPECT_EQ(call({"sceMp3", 0x07EC321A}), "Missing HLE import sceMp3::0x07EC321A");
    EXPECT_EQ(call({"IoFileMgrForUser", 0xB29DDF9C}), "Missing HLE import IoFileMgrForUser::sceIoDopen");
}

// The text uses the symbol where the nid resolves to one and the hex nid otherwise, as the second
// case shows.
TEST_F(Installed, RowsNotBuiltYetStopWithTheirName) {
    const std::vector<std::pair<Pair, std::string>> cases = {
        {{"sceAudio", 0x5EC81C55}, "HLE function not built yet: sceAudio::sceAudioChReserve"},
        {{"sceAtrac3plus", 0x36FAABFB}, "HLE function not built yet: sceAtrac3plus::0x36FAABFB"},
        {{"sceMpeg", 0xD8C5F121}, "HLE function not built yet: sceMpeg::sceMpegCreate"},
        {{"sceAtrac3plus", 0x132F1ECA}, "HLE function not built yet: sceAtrac3plus::sceAtracReinit"},
    };
    for (const auto &[pair, text] : cases) {
        EXPECT_EQ(call(pair), text);
    }
}

TEST_F(Installed, MovieCallsOfTheFirstStepAreCounted) {
    call({"sceMpeg", 0xD8C5F121});
    call({"sceMpeg", 0xD8C5F121});
    call({"sceMpeg", 0x682A619B}); // registered with the later step, not counted
    // Comparing the whole map also proves that the later-step nid got no entry at all. The two
    // calls are counted although each of them stops as not built.
    EXPECT_EQ(services->mpeg_call_counts, (std::map<std::uint32_t, std::uint64_t>{{0xD8C5F121, 2}}));
}

TEST_F(Installed, BothThreadIdPairsAnswerTheRunningUid) {
    strata::set_runtime_thread_identity(7, "worker");
    for (const Pair &pair : {Pair{"ThreadManForUser", 0x293B45B8}, Pair{"Kernel_Library", 0x293B45B8}}) {
        strata::AllegrexContext ctx{};
        sample.runtime.invoke_import(pair.first, pair.second, ctx);
        EXPECT_EQ(ctx.gpr[2], 7u);
    }
    // The identity is set by a free function and not held by the fixture, so it is put back by
    // hand; otherwise uid 7 would outlive the test.
    strata::set_runtime_thread_identity(1, "module_start");
}

TEST_F(Installed, EventStubsAndTimerLine) {
    const auto &event = services->kernel_signals.events.at(orv::kAudioCompletionEvent);
    EXPECT_EQ(event.name, "SceAudio");
    EXPECT_EQ(event.attributes, 0x201u);
    EXPECT_EQ(event.bits, 0u);

    std::set<std::uint32_t> stubs;
    // The image is scanned again here, and both stub sets must match exactly. 228 distinct
    // addresses means that no two imports share a stub.
    for (const strata::PspImport &import : sample.image.scan_imports(sample.runtime.memory(), sample.info)) {
        stubs.insert(import.stub_address);
    }
    EXPECT_EQ(stubs.size(), 228u);
    EXPECT_EQ(services->import_stub_addresses, stubs);

    // Timer resolution depends on the host, so the expected flag is read from the timer itself.
    // recent(1) also demands that this line is the last one install records.
    const std::string flag = services->scheduler_timer.high_resolution() ? "1" : "0";
    EXPECT_EQ(services->diagnostics.recent(1), std::vector<std::string>{"SchedulerTimer high_resolution=" + flag});
}

TEST(RegistrationNames, CallbackTwinsAreNamedOnlyByInstall) {
    SampleRuntime sample;
    EXPECT_EQ(sample.runtime.nids().resolve("ThreadManForUser", 0x82826F70), std::nullopt);
    EXPECT_EQ(sample.runtime.nids().resolve("ThreadManForUser", 0x840E8133), std::nullopt);
}

TEST(RegistrationNames, TimerLineIsPrintedAtOnceUnderTrace) {
    SampleRuntime sample;
    ScriptedClock clock;
    auto services = sample.make_services(&clock);
    std::ostringstream out;
    // Output and trace must be set before install, since the line is written during it. The
    // printed form has the "HLE: " prefix and a newline, which the recorded form lacks.
    services->diagnostics.set_output(&out);
    services->diagnostics.set_trace(true);
    services->install();
    EXPECT_EQ(out.str(), std::string("HLE: SchedulerTimer high_resolution=") +
                             (services->scheduler_timer.high_resolution() ? "1" : "0") + "\n");
}

} // namespace
