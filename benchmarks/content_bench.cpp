// Disc reads and archive lookups of the content subsystem.
//
// BM_disc_read_guest: sequential read of a 64 MiB disc file through the
// guest's read handler (registers in, a cleared host buffer, the file table's
// read, the copy into guest RAM, the log line built and handed over), against
// BM_disc_read_plain, a plain read() loop over the same file with the same
// chunk. Both report bytes per second; the file is in the
// page cache after the first pass, so the figures compare the per-call costs.
// BM_member_lookup: the member holding a random position of an archive of
// 10000 members; BM_index_load: reading and parsing that archive's tables.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "host/content/content_mount.hpp"
#include "host/content/cpk_index.hpp"
#include "host/content/file_handlers.hpp"
#include "host/content/native_files.hpp"
#include "strata/guest_memory"
#include "tests/host/content/cpk_writer.hpp"
#include "tests/host/content/temp_tree.hpp"

namespace {

constexpr std::size_t kFileSize = 64u << 20;
constexpr std::uint32_t kGuestBuffer = 0x08800000u;

struct Disc {
    orv::test::TempTree tree;
    std::optional<orv::ContentMount> mount;
    Disc() {
        tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/media/afs/EncoreDataList.afs", "x");
        std::vector<std::uint8_t> big(kFileSize);
        std::mt19937 random(7);
        std::generate(big.begin(), big.end(), [&] { return static_cast<std::uint8_t>(random()); });
        tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/big.bin", big);
        mount.emplace(tree.root(), "ja");
    }
};

Disc &disc() {
    static Disc d;
    return d;
}

// The service object's part: lines are built by the handler and dropped here.
class QuietHost : public orv::FileHandlerHost {
public:
    std::string guest_name(std::uint32_t) override { return "disc0:/PSP_GAME/USRDIR/big.bin"; }
    void log(std::string line) override { benchmark::DoNotOptimize(line.data()); }
    bool is_guest_callback(std::uint32_t) override { return false; }
    void notify_callback(std::uint32_t, std::uint32_t) override {}
    bool dispatch_callbacks(strata::AllegrexContext &) override { return true; }
    void on_member(const std::string &) override {}
};

void BM_disc_read_guest(benchmark::State &state) {
    const auto chunk = static_cast<std::uint32_t>(state.range(0));
    orv::NativeFiles files(*disc().mount, {});
    strata::Runtime runtime(0x2000000u);
    strata::AllegrexContext ctx{};
    QuietHost host;
    std::optional<orv::CpkIndex> index;
    bool tried = false, trace = false, mounted = false, activated = false;
    std::string member;
    std::map<std::uint32_t, std::int64_t> async_results;
    std::vector<std::uint32_t> storage_callbacks;
    std::uint32_t umd_callback = 0;
    orv::FileHandlers handlers(
        host, files, *disc().mount,
        {index, tried, member, trace, async_results, storage_callbacks, mounted, umd_callback, activated});
    for (auto _ : state) {
        ctx.gpr[5] = 1; // read only
        handlers.io_open(runtime, ctx, 0);
        const std::uint32_t fd = ctx.gpr[2];
        std::uint64_t total = 0;
        do {
            ctx.gpr[4] = fd;
            ctx.gpr[5] = kGuestBuffer;
            ctx.gpr[6] = chunk;
            handlers.io_read(runtime, ctx, 0);
            if (ctx.gpr[2] <= chunk) total += ctx.gpr[2];
        } while (ctx.gpr[2] != 0 && ctx.gpr[2] <= chunk);
        if (total != kFileSize) state.SkipWithError("the handler did not read the whole file");
        ctx.gpr[4] = fd;
        handlers.io_close(runtime, ctx, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_disc_read_plain(benchmark::State &state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const auto path = disc().tree.path("analysis/extracted/jp/PSP_GAME/USRDIR/big.bin");
    std::vector<std::uint8_t> host(chunk);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        while (::read(fd, host.data(), chunk) > 0) benchmark::DoNotOptimize(host.data());
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

std::vector<std::uint8_t> archive_of(std::size_t members) {
    std::vector<orv::test::CpkEntry> entries;
    for (std::size_t i = 0; i < members; ++i)
        entries.push_back({"dir" + std::to_string(i % 37), "member" + std::to_string(i) + ".bin", i * 0x800, 0x700});
    return orv::test::cpk_archive(entries, 0x800, 0);
}

struct Archive {
    orv::test::TempTree tree;
    std::filesystem::path path = tree.write("std.cpk", archive_of(10000));
    orv::CpkIndex index = *orv::CpkIndex::load(path);
};

Archive &archive() {
    static Archive a;
    return a;
}

void BM_member_lookup(benchmark::State &state) {
    const orv::CpkIndex &index = archive().index;
    std::mt19937_64 random(3);
    std::vector<std::uint64_t> positions(4096);
    for (auto &p : positions) p = 0x800 + random() % (10000ull * 0x800);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(index.member_at(positions[i++ & 4095]));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_index_load(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(orv::CpkIndex::load(archive().path));
}

} // namespace

BENCHMARK(BM_disc_read_guest)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_disc_read_plain)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_member_lookup);
BENCHMARK(BM_index_load)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
