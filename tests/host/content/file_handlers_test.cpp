// The file and disc handlers through the guest registers, with a stand-in for
// the service object: results, log lines, archive tracking, asynchronous
// calls, the memory-stick commands, the disc and hostile guest paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/content/file_handlers.hpp"
#include "strata/error.hpp"
#include "strata/hex.hpp"
#include "tests/host/content/cpk_writer.hpp"
#include "tests/host/content/temp_tree.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::TempTree;

// Guest scratch addresses, 64 KiB apart, for path strings, for transfer data and command
// arguments, and for results the handlers write. Runtimes here get 0x2000000 bytes, and the tests
// treat 0x0A000000 as the first address past the end.
constexpr std::uint32_t kPath = 0x08800000;
constexpr std::uint32_t kBuffer = 0x08810000;
constexpr std::uint32_t kOut = 0x08820000;

// Records, in order, the log lines, notifications and member names the handlers hand over. Two
// settings steer the answers: `callbacks` decides which uids pass as guest callbacks, and
// `continue_after_callbacks` decides whether a waiting call goes on to deliver its result.
class FakeHost : public FileHandlerHost {
public:
    explicit FakeHost(strata::GuestMemory &memory) : memory_(memory) {}
    // The terminating zero must lie within the first 128 bytes, so the longest accepted name has
    // 127 characters. The exception text matters: the handlers put it in the IoRefused line as the
    // reason. A load outside guest memory throws its own error instead.
    std::string guest_name(std::uint32_t address) override {
        std::string name;
        for (std::uint32_t i = 0; i < 128; ++i) {
            const auto c = static_cast<char>(memory_.load8(address + i));
            if (c == '\0') return name;
            name += c;
        }
        throw std::runtime_error("Unterminated thread name");
    }
    void log(std::string line) override { lines.push_back(std::move(line)); }
    bool is_guest_callback(std::uint32_t uid) override { return callbacks.contains(uid); }
    void notify_callback(std::uint32_t uid, std::uint32_t argument) override { notified.push_back({uid, argument}); }
    // Counts the calls so a test can tell which handlers dispatch. A false return makes the caller
    // leave without writing a result.
    bool dispatch_callbacks(strata::AllegrexContext &) override {
        ++dispatches;
        return continue_after_callbacks;
    }
    void on_member(const std::string &name) override { members.push_back(name); }

    std::vector<std::string> lines;
    // Tests that need a refused uid use 99, which is not in this set.
    std::set<std::uint32_t> callbacks{7, 8};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> notified;
    int dispatches = 0;
    bool continue_after_callbacks = true;
    std::vector<std::string> members;

private:
    strata::GuestMemory &memory_;
};

// Drives FileHandlers over a temporary content tree. The handlers work on the fixture's own state
// fields, so a test can inspect what a call left behind, or set a field before the next call.
class HandlersTest : public ::testing::Test {
protected:
    HandlersTest() {
        tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/media/afs/EncoreDataList.afs", "list");
        // Activating the disc throws when this list is absent; MissingDiscListFailsTheActivation
        // removes it.
        tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/media/afs/EncoreSoundList.afs", "sound");
        tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/data.bin", "0123456789");
        // Members at 0x800.. (base = TocOffset 0x800): a 0x100, gap, b 0x100.
        auto archive =
            test::cpk_archive({{"<NULL>", "a.bin", 0, 0x100}, {"songs", "result.bin", 0x200, 0x100}}, 0x800, 0);
        // Padding brings the file to 0x1000 bytes, past the end of the last member at 0xB00, so
        // reads inside both members find data.
        archive.resize(0x1000, 0);
        tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/std.cpk", archive);
        mount.emplace(tree.root(), "ja");
        // With an empty storage path the memory stick's root becomes userdata/ms0 under the tree.
        files.emplace(*mount, fs::path());
        handlers.emplace(host, *files, *mount,
                         FileHandlerState{cpk_index, cpk_load_tried, last_member, trace_members, async_results,
                                          memory_stick_callbacks, mounted, umd_callback, disc_activated});
        ctx.gpr.fill(0);
    }
    // Copies size() + 1 bytes so the terminating zero goes along; without it guest_name would read
    // on into whatever the area held before.
    void text(std::uint32_t at, const std::string &s) {
        runtime.memory().copy_in(at, std::span(reinterpret_cast<const std::uint8_t *>(s.c_str()), s.size() + 1));
    }
    // Calls a handler with a0.. set; gpr 2 afterwards.
    std::uint32_t call(const char *library, std::uint32_t nid, std::vector<std::uint32_t> args) {
        // Arguments go to gpr 4 upwards, a fifth one into gpr 8. Registers beyond the list keep
        // the values of the previous call.
        for (std::size_t i = 0; i < args.size(); ++i) ctx.gpr[4 + i] = args[i];
        // A marker for "no result": a handler that stops the run or returns early leaves gpr 2
        // alone, and tests then expect 0xDEADDEAD.
        ctx.gpr[2] = 0xDEADDEAD;
        EXPECT_TRUE(handlers->call(library, nid, runtime, ctx));
        return ctx.gpr[2];
    }
    std::uint32_t io(std::uint32_t nid, std::vector<std::uint32_t> args) {
        return call("IoFileMgrForUser", nid, std::move(args));
    }
    std::uint32_t umd(std::uint32_t nid, std::vector<std::uint32_t> args) {
        return call("sceUmdUser", nid, std::move(args));
    }
    std::uint32_t open(const std::string &path, std::uint32_t flags = 1) {
        text(kPath, path);
        return io(0x109F50BC, {kPath, flags});
    }
    std::uint32_t read(std::uint32_t fd, std::uint32_t size) { return io(0x6A638D83, {fd, kBuffer, size}); }
    // The 64-bit offset takes an even-numbered register pair, low word first: descriptor in gpr 4,
    // gpr 5 skipped, offset in gpr 6 and 7, origin in gpr 8. An offset of 1 << 32 gives gpr 6 = 0
    // and gpr 7 = 1.
    std::uint32_t seek(std::uint32_t fd, std::uint64_t offset, std::uint32_t origin) {
        return io(0x27EB27B8,
                  {fd, 0, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(offset >> 32), origin});
    }

    // The order of these fields counts. The host is built from the runtime's memory, the files
    // from the mount, and the handlers from all of them plus the state fields, so reverse
    // destruction drops each one before what it was built from.
    TempTree tree;
    strata::Runtime runtime{0x2000000};
    strata::AllegrexContext ctx{};
    FakeHost host{runtime.memory()};
    std::optional<ContentMount> mount;
    std::optional<NativeFiles> files;
    // The handlers' state, as the service object keeps it.
    std::optional<CpkIndex> cpk_index;
    // Set even when the archive can't be read, which keeps later reads from trying again.
    bool cpk_load_tried = false;
    // The member reported last, shared by all descriptors; a read in the same member is not
    // reported again.
    std::string last_member;
    // When true, a newly entered member also gets a CpkMember log line.
    bool trace_members = false;
    // Keyed by descriptor. An entry stays from the start of an asynchronous call until a poll or
    // wait takes it, and blocks another asynchronous call on that descriptor meanwhile.
    std::map<std::uint32_t, std::int64_t> async_results;
    std::vector<std::uint32_t> memory_stick_callbacks;
    bool mounted = false;
    std::uint32_t umd_callback = 0;
    bool disc_activated = false;
    std::optional<FileHandlers> handlers;
};

TEST_F(HandlersTest, OpenReadCloseWithTheirLines) {
    ASSERT_EQ(open("disc0:/PSP_GAME/USRDIR/data.bin"), 3u);
    EXPECT_EQ(read(3, 4), 4u);
    std::vector<std::uint8_t> got(4);
    runtime.memory().copy_out(kBuffer, got);
    EXPECT_EQ(std::string(got.begin(), got.end()), "0123");
    EXPECT_EQ(io(0x810C4BC3, {3}), 0u);
    // The first close freed the descriptor, so the second is refused. Neither adds a line: the
    // list below holds only the open and the read.
    EXPECT_EQ(io(0x810C4BC3, {3}), psp_io::kBadDescriptor);
    const std::vector<std::string> expected = {
        "IoOpen path=disc0:/PSP_GAME/USRDIR/data.bin flags=0x00000001 descriptor=0x00000003",
        "IoRead descriptor=3 requested=4 result=0x00000004"};
    EXPECT_EQ(host.lines, expected);
}

TEST_F(HandlersTest, ReadAndWriteRanges) {
    ASSERT_EQ(open("data.bin"), 3u);
    // A known word in the buffer shows that a read of zero bytes writes nothing, though it still
    // logs its line.
    runtime.memory().store32(kBuffer, 0xAAAAAAAA);
    host.lines.clear();
    EXPECT_EQ(read(3, 0), 0u);
    EXPECT_EQ(runtime.memory().load32(kBuffer), 0xAAAAAAAAu);
    EXPECT_EQ(host.lines.size(), 1u);
    host.lines.clear();
    // A size with the top bit set is refused, and so is the next range: 0x09FFFFF0 + 0x20 ends at
    // 0x0A000010, 16 bytes past guest memory. Both are turned away before anything is logged.
    EXPECT_EQ(read(3, 0x80000000), 0x80010016u);
    EXPECT_EQ(io(0x6A638D83, {3, 0x09FFFFF0, 0x20}), 0x80010016u);
    EXPECT_TRUE(host.lines.empty());

    tree.mkdir("userdata/ms0");
    ASSERT_EQ(open("ms0:/out.bin", 0x0602), 4u);
    text(kBuffer, "hello");
    EXPECT_EQ(io(0x42EC03AC, {4, kBuffer, 5}), 5u);
    EXPECT_EQ(io(0x42EC03AC, {4, kBuffer, 0xFFFFFFFF}), 0x80010016u);
    // Descriptor 3 was opened for reading only, so a write to it counts as a bad descriptor.
    EXPECT_EQ(io(0x42EC03AC, {3, kBuffer, 5}), psp_io::kBadDescriptor);
    // Closed before the host reads the file, so the comparison does not depend on buffered bytes.
    // The refused writes must have added nothing to "hello".
    io(0x810C4BC3, {4});
    EXPECT_EQ(TempTree::read(tree.path("userdata/ms0/out.bin")), "hello");
}

TEST_F(HandlersTest, SeekIs64Bit) {
    tree.mkdir("userdata/ms0");
    ASSERT_EQ(open("ms0:/big.bin", 0x0603), 3u);
    // The file is new and empty, yet a position far past its end is accepted. The result is 64
    // bits wide: gpr 2 holds the low word 0 and gpr 3 the high word 1.
    EXPECT_EQ(seek(3, 1ull << 32, 0), 0u);
    EXPECT_EQ(ctx.gpr[3], 1u);
    EXPECT_EQ(seek(3, static_cast<std::uint64_t>(-5), 0), 0x80010016u);
    // Error codes are sign-extended to 64 bits, so the high word is all ones. The log prints the
    // same value as signed decimal: 0x80010016 is -2147418090.
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFFu);
    EXPECT_EQ(host.lines.back(), "IoSeek descriptor=3 offset=-5 origin=0 result=-2147418090");
}

TEST_F(HandlersTest, ArchiveReadsFollowMembers) {
    ASSERT_EQ(open("disc0:/PSP_GAME/USRDIR/std.cpk"), 3u);
    // The member is found from the position at which the read starts, so each probe seeks first.
    auto at = [&](std::uint32_t fd, std::uint64_t position, std::uint32_t size) {
        seek(fd, position, 0);
        read(fd, size);
    };
    // a.bin covers 0x800 to 0x8FF and result.bin, at 0x800 + 0x200, covers 0xA00 to 0xAFF.
    at(3, 0x800, 0x10);
    at(3, 0x810, 0x10); // same member: reported once
    at(3, 0x980, 0x10); // the gap: nothing, the last member stays
    at(3, 0xA00, 0x10); // result.bin
    ASSERT_EQ(open("disc0:/PSP_GAME/USRDIR/std.cpk"), 4u);
    at(4, 0x805, 4); // the index is reused
    // The folder "<NULL>" adds no prefix, so the first name is plain "a.bin". It appears again at
    // the end because result.bin was reported in between, although the last read used another
    // descriptor.
    EXPECT_EQ(host.members, (std::vector<std::string>{"a.bin", "songs/result.bin", "a.bin"}));
    EXPECT_EQ(std::count(host.lines.begin(), host.lines.end(), "CpkIndex std members=2"), 1);
    EXPECT_EQ(last_member, "a.bin");
    // Tracing is off: members reach on_member but are not logged.
    EXPECT_EQ(std::count_if(host.lines.begin(), host.lines.end(), [](auto &l) { return l.starts_with("CpkMember"); }),
              0);
}

TEST_F(HandlersTest, UnreadableArchiveIsNotRetriedAndTracingLogsMembers) {
    // A std.cpk in another folder is taken as the archive too, so its bad contents reach the index
    // loader.
    tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/sub/std.cpk", "not an archive");
    ASSERT_EQ(open("disc0:/PSP_GAME/USRDIR/sub/std.cpk"), 3u);
    read(3, 4);
    read(3, 4);
    EXPECT_EQ(std::count(host.lines.begin(), host.lines.end(), "CpkIndex std members=0"), 1);
    EXPECT_EQ(std::count(host.lines.begin(), host.lines.end(), "CpkIndexRefused reason=bad CPK packet"), 1)
        << ::testing::PrintToString(host.lines);
    // The flag together with the empty index is what marks a failed attempt, so the second read
    // adds no further CpkIndex lines.
    EXPECT_TRUE(cpk_load_tried);
    EXPECT_FALSE(cpk_index);

    // A fresh run's state.
    cpk_index.reset();
    // Without this reset the good archive opened next would never be indexed.
    cpk_load_tried = false;
    last_member.clear();
    trace_members = true;
    ASSERT_EQ(open("disc0:/PSP_GAME/USRDIR/std.cpk"), 4u);
    seek(4, 0x800, 0);
    read(4, 1);
    EXPECT_EQ(host.lines.back(), "IoRead descriptor=4 requested=1 result=0x00000001");
    // The member line comes before the line of the read that entered it.
    EXPECT_EQ(host.lines[host.lines.size() - 2], "CpkMember a.bin");
}

TEST_F(HandlersTest, AsynchronousCalls) {
    ASSERT_EQ(open("data.bin"), 3u);
    // Starting the read returns 0; the byte count is logged and stored for a later call to fetch.
    EXPECT_EQ(io(0xA0B5A7C2, {3, kBuffer, 4}), 0u);
    EXPECT_EQ(host.lines.back(), "EncoreIoReadAsync fd=3 requested=4 result=4");
    EXPECT_EQ(io(0xA0B5A7C2, {3, kBuffer, 4}), 0x80010010u);
    // An asynchronous seek is refused as well while the read's result is still waiting.
    EXPECT_EQ(io(0x71B19E77, {3, 0, 0, 0, 0}), 0x80010010u);
    EXPECT_EQ(io(0x3251EA56, {3, 0x0A000000}), 0x80000103u); // the result stays stored
    EXPECT_EQ(io(0xE23EEC33, {3, kOut}), 0u);
    // Results are written as 64 bits, low word first.
    EXPECT_EQ(runtime.memory().load32(kOut), 4u);
    EXPECT_EQ(runtime.memory().load32(kOut + 4), 0u);
    // The result was taken by the call before, so an open descriptor now reports that nothing is
    // waiting, while one that isn't open is a bad descriptor.
    EXPECT_EQ(io(0x3251EA56, {3, kOut}), 0x80020329u);
    EXPECT_EQ(io(0x3251EA56, {9, kOut}), psp_io::kBadDescriptor);
    EXPECT_EQ(io(0xA0B5A7C2, {9, kBuffer, 4}), psp_io::kBadDescriptor);
    // The same range gives 0x80010016 in the synchronous read. This refusal stores no result,
    // since the seek below can start at once.
    EXPECT_EQ(io(0xA0B5A7C2, {3, 0x09FFFFF0, 0x20}), 0x80000103u);

    // Offset -1 from origin 0 can't succeed, yet the start returns 0; the failure becomes the
    // stored result.
    EXPECT_EQ(io(0x71B19E77, {3, 0, static_cast<std::uint32_t>(-1), 0xFFFFFFFF, 0}), 0u);
    host.continue_after_callbacks = false;
    EXPECT_EQ(io(0x35DBD746, {3, kOut}), 0xDEADDEADu); // returned at once, no result
    host.continue_after_callbacks = true;
    // The interrupted wait left the result in place, so this one still finds it. Only these two
    // waits dispatched callbacks, hence the count of 2; the other fetches above did not.
    EXPECT_EQ(io(0x35DBD746, {3, kOut}), 0u);
    EXPECT_EQ(host.dispatches, 2);
    // The stored seek error arrives sign-extended, just as from the synchronous seek.
    EXPECT_EQ(runtime.memory().load32(kOut), 0x80010016u);
    EXPECT_EQ(runtime.memory().load32(kOut + 4), 0xFFFFFFFFu);
}

TEST_F(HandlersTest, AsyncPriority) {
    ASSERT_EQ(open("data.bin"), 3u);
    // Accepted priorities run from 8 to 119, with 7 and 120 just outside. 0xFFFFFFFF is also
    // accepted, both as priority and as descriptor, but as descriptor it does not excuse a bad
    // priority. Descriptor 9 is not open and gets its own code.
    const struct {
        std::uint32_t fd, priority, result;
    } cases[] = {{3, 8, 0},          {3, 119, 0},          {3, 0xFFFFFFFF, 0},  {0xFFFFFFFF, 50, 0},
                 {3, 7, 0x80020193}, {3, 120, 0x80020193}, {9, 50, 0x80020323}, {0xFFFFFFFF, 0, 0x80020193}};
    for (const auto &c : cases) EXPECT_EQ(io(0xB293727F, {c.fd, c.priority}), c.result) << c.fd << " " << c.priority;
}

TEST_F(HandlersTest, MemoryStickCommands) {
    text(kPath, "fatms0:");
    // The registration commands take the uid from guest memory, with its length as the fourth
    // argument; the status command writes to the address in the fifth.
    runtime.memory().store32(kBuffer, 7);
    EXPECT_EQ(io(0x54F5FB11, {kPath, 0x02425823, 0, 0, kOut}), 0u);
    EXPECT_EQ(runtime.memory().load32(kOut), 0u); // no storage folder yet
    // The input length must be 4; 3 is refused before the uid is added.
    EXPECT_EQ(io(0x54F5FB11, {kPath, 0x02415821, kBuffer, 3}), 0x80010016u);
    // The list holds at most 32 entries, and the same uid may fill several. The first registration
    // also creates the storage folder, so the folder line ends in mounted=1.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(io(0x54F5FB11, {kPath, 0x02415821, kBuffer, 4}), 0u) << i;
    EXPECT_EQ(io(0x54F5FB11, {kPath, 0x02415821, kBuffer, 4}), 0x80010016u);
    EXPECT_EQ(host.lines.back(), "MemoryStorageCallback uid=7 folder=userdata/ms0 mounted=1");
    // Each accepted registration notifies its callback with 1 at once; the refused 33rd does not.
    EXPECT_EQ(host.notified.size(), 32u);
    EXPECT_EQ(host.notified[0], (std::pair<std::uint32_t, std::uint32_t>{7, 1}));
    EXPECT_TRUE(fs::is_directory(tree.path("userdata/ms0")));
    runtime.memory().store32(kBuffer, 99);
    // Replacing the full list makes room, so the next refusal can only come from uid 99 not being
    // a callback.
    memory_stick_callbacks = {8, 8};
    EXPECT_EQ(io(0x54F5FB11, {kPath, 0x02415821, kBuffer, 4}), 0x80010016u); // not a callback
    runtime.memory().store32(kBuffer, 8);
    EXPECT_EQ(io(0x54F5FB11, {kPath, 0x02415822, kBuffer, 4}), 0u);
    // Unregistering removes one entry even when the uid is listed twice. A uid that is not listed,
    // such as 7 below, is refused.
    EXPECT_EQ(memory_stick_callbacks, std::vector<std::uint32_t>{8});
    runtime.memory().store32(kBuffer, 7);
    EXPECT_EQ(io(0x54F5FB11, {kPath, 0x02415822, kBuffer, 4}), 0x80010016u);

    EXPECT_EQ(io(0x54F5FB11, {kPath, 0x02425823, 0, 0, kOut}), 0u);
    EXPECT_EQ(runtime.memory().load32(kOut), 1u);
    fs::remove_all(tree.path("userdata/ms0"));
    EXPECT_EQ(io(0x54F5FB11, {kPath, 0x02425823, 0, 0, kOut}), 0u);
    EXPECT_EQ(runtime.memory().load32(kOut), 1u); // once found, it stays
    EXPECT_EQ(io(0x54F5FB11, {kPath, 0x02425823, 0, 0, 0x0A000000}), 0x80010016u);

    // One pair has a device that is not accepted, the other a command that isn't. Either stops the
    // run and leaves no result.
    for (const auto &[device, command] :
         {std::pair<std::string, std::uint32_t>{"mscmhc0:", 0x02425823}, {"fatms0:", 0x02425824}}) {
        text(kPath, device);
        EXPECT_EQ(io(0x54F5FB11, {kPath, command, 0, 0, kOut}), 0xDEADDEADu);
        EXPECT_EQ(runtime.stop_reason(), "Unsupported storage command " + device + " " + strata::hex32(command));
    }
}

// The storage root that --userdata gives serves the memory-stick commands too.
TEST_F(HandlersTest, MemoryStickCommandsUseTheStorageRoot) {
    NativeFiles elsewhere(*mount, tree.path("saves/ms0"));
    // Shares the fixture's state but uses another NativeFiles, so the folder in the log and on the
    // host must come from that object.
    FileHandlers own(host, elsewhere, *mount, handlers->state);
    text(kPath, "fatms0:");
    runtime.memory().store32(kBuffer, 7);
    // Registers are set by hand because call() goes to the fixture's own handlers.
    ctx.gpr[4] = kPath, ctx.gpr[5] = 0x02415821, ctx.gpr[6] = kBuffer, ctx.gpr[7] = 4;
    ASSERT_TRUE(own.call("IoFileMgrForUser", 0x54F5FB11, runtime, ctx));
    EXPECT_EQ(ctx.gpr[2], 0u);
    EXPECT_EQ(host.lines.back(), "MemoryStorageCallback uid=7 folder=saves/ms0 mounted=1");
    EXPECT_TRUE(fs::is_directory(tree.path("saves/ms0")));
    // The fixture's NativeFiles has its root under userdata; building it created no folder there.
    EXPECT_FALSE(fs::exists(tree.path("userdata")));
}

TEST_F(HandlersTest, Disc) {
    EXPECT_EQ(umd(0x46EBB729, {}), 1u);
    EXPECT_EQ(umd(0x6B4A146C, {}), 0x12u);
    // The wait ends at once because 0x10 is already part of the drive state 0x12. 0x40 is refused
    // as an argument, while 0x20 is valid but not set yet, and that stops the run.
    EXPECT_EQ(umd(0x8EF08FCE, {0x10}), 0u);
    EXPECT_EQ(host.lines.back(), "UmdWaitDriveStat ready=0x00000010");
    EXPECT_EQ(umd(0x8EF08FCE, {0x40}), 0x80010016u);
    EXPECT_EQ(umd(0x8EF08FCE, {0x20}), 0xDEADDEADu);
    EXPECT_EQ(runtime.stop_reason(), "UmdWaitDriveStat would block; scheduler incomplete");
    EXPECT_EQ(umd(0x4A9E5E29, {0x20}), 0xDEADDEADu);
    EXPECT_EQ(runtime.stop_reason(), "UmdWaitDriveStatCB would block; scheduler incomplete");

    // Unregistering needs the stored uid. None is stored yet, so the value is 0 and 0 matches;
    // later 7 fails against the stored 8.
    EXPECT_EQ(umd(0xBD2BDE07, {0}), 0u);
    EXPECT_EQ(umd(0xAEE7404D, {99}), 0x80010016u);
    EXPECT_EQ(umd(0xAEE7404D, {8}), 0u);
    EXPECT_EQ(host.lines.back(), "UmdRegisterCallback uid=8");
    text(kPath, "disc0:");
    // Modes 1 and 2 are accepted, 0 and 3 are not.
    EXPECT_EQ(umd(0xC6183D47, {0, kPath}), 0x80010016u);
    EXPECT_EQ(umd(0xC6183D47, {3, kPath}), 0x80010016u);
    // Activation takes only the name disc0:, although file paths may also begin with umd0:.
    text(kBuffer, "umd0:");
    EXPECT_EQ(umd(0xC6183D47, {1, kBuffer}), 0x80010016u);
    EXPECT_EQ(umd(0xC6183D47, {1, kPath}), 0u);
    EXPECT_EQ(host.lines.back(), "UmdActivate mounted=disc0:");
    EXPECT_EQ(umd(0xC6183D47, {2, kPath}), 0u);
    // Two activations succeeded but only the first notified the callback. Its argument is the new
    // drive state, 0x12 with 0x20 added.
    EXPECT_EQ(host.notified, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{8, 0x32}}));
    EXPECT_EQ(umd(0x6B4A146C, {}), 0x32u);
    // The same wait stopped the run before activation; now the bit is set.
    EXPECT_EQ(umd(0x4A9E5E29, {0x20}), 0u);
    EXPECT_EQ(host.lines.back(), "UmdWaitDriveStatCB ready=0x00000020");
    EXPECT_EQ(umd(0xBD2BDE07, {7}), 0x80010016u);
    EXPECT_EQ(umd(0xBD2BDE07, {8}), 0u);
}

TEST_F(HandlersTest, MissingDiscListFailsTheActivation) {
    // Removed after the fixture built its mount, so the check must happen during the activation
    // itself.
    fs::remove(tree.path("analysis/extracted/jp/PSP_GAME/USRDIR/media/afs/EncoreSoundList.afs"));
    text(kPath, "disc0:");
    EXPECT_THROW(umd(0xC6183D47, {1, kPath}), std::runtime_error);
}

TEST_F(HandlersTest, BadGuestPathsAreAnsweredAndTheRunGoesOn) {
    EXPECT_EQ(open("host0:/etc/passwd"), psp_io::kNoDevice);
    // A failed open is logged like a good one, with the error code in place of the descriptor.
    EXPECT_EQ(host.lines.back(), "IoOpen path=host0:/etc/passwd flags=0x00000001 descriptor=0x80020321");
    EXPECT_EQ(open("ms0:/../../etc/passwd"), psp_io::kInvalid);
    EXPECT_EQ(open("disc0:/PSP_GAME/USRDIR/data.bin", 0x10001), psp_io::kInvalid);
    // A path with no end within 128 bytes.
    runtime.memory().copy_in(kPath, std::vector<std::uint8_t>(200, 'a'));
    host.lines.clear();
    EXPECT_EQ(io(0x109F50BC, {kPath, 1}), psp_io::kNameTooLong);
    // There is no path text to show, so the line gives the guest address, and no IoOpen line
    // follows.
    EXPECT_EQ(host.lines, std::vector<std::string>{"IoRefused path=0x08800000 reason=Unterminated thread name "
                                                   "result=0x8001005B"});
    EXPECT_EQ(io(0x55F4717D, {kPath}), psp_io::kNameTooLong);
    EXPECT_EQ(io(0xACE946E8, {kPath, kOut}), psp_io::kNameTooLong);
    EXPECT_FALSE(runtime.stopped());
    // A path pointer outside guest memory is no path: it ends the run as before.
    EXPECT_THROW(io(0x109F50BC, {0x0A000000, 1}), strata::Error);
}

TEST_F(HandlersTest, StatusAndDirectory) {
    // The record takes 88 bytes and only 16 are left before the end of memory. The range is
    // refused with no log line.
    EXPECT_EQ(io(0xACE946E8, {kPath, 0x09FFFFF0}), 0x80010016u);
    EXPECT_TRUE(host.lines.empty());
    text(kPath, "disc0:/PSP_GAME/USRDIR/data.bin");
    EXPECT_EQ(io(0xACE946E8, {kPath, kOut}), 0u);
    EXPECT_EQ(runtime.memory().load32(kOut), 0x21FFu);
    EXPECT_EQ(runtime.memory().load32(kOut + 8), 10u);
    EXPECT_EQ(host.lines.back(), "IoGetstat path=disc0:/PSP_GAME/USRDIR/data.bin result=0x00000000");
    // A relative path starts from the disc's USRDIR, and after the change a bare file name opens
    // from the new folder.
    text(kPath, "media/afs");
    EXPECT_EQ(io(0x55F4717D, {kPath}), 0u);
    EXPECT_EQ(host.lines.back(), "EncoreIoChdir path=media/afs result=0x00000000");
    EXPECT_EQ(open("EncoreDataList.afs"), 3u);
}

// Through the runtime's own import path, replacing a stand-in registered first.
TEST_F(HandlersTest, RegisteredWithTheRuntime) {
    // If register_with left this entry in place, the open below would stop the run with "not
    // built" and return no descriptor.
    runtime.register_hle("IoFileMgrForUser", 0x109F50BC,
                         [](strata::Runtime &rt, strata::AllegrexContext &) { rt.stop("not built"); });
    handlers->register_with(runtime);
    text(kPath, "disc0:/PSP_GAME/USRDIR/data.bin");
    ctx.gpr[4] = kPath, ctx.gpr[5] = 1;
    runtime.invoke_import("IoFileMgrForUser", 0x109F50BC, ctx);
    EXPECT_EQ(ctx.gpr[2], 3u);
    ctx.gpr[4] = 3, ctx.gpr[5] = kBuffer, ctx.gpr[6] = 10;
    runtime.invoke_import("IoFileMgrForUser", 0x6A638D83, ctx);
    EXPECT_EQ(ctx.gpr[2], 10u);
    // 0x10 is set even before activation, so the wait returns without stopping the run.
    ctx.gpr[4] = 0x10;
    runtime.invoke_import("sceUmdUser", 0x4A9E5E29, ctx); // the NID reaches the shared body
    EXPECT_EQ(host.lines.back(), "UmdWaitDriveStatCB ready=0x00000010");
    EXPECT_FALSE(runtime.stopped());
}

TEST(HandlerTable, EveryHandlerOnce) {
    std::set<std::pair<std::string, std::uint32_t>> seen;
    // insert reports false for a library and NID pair already seen, so a duplicate row fails here.
    for (const auto &e : FileHandlers::table()) EXPECT_TRUE(seen.insert({e.library, e.nid}).second) << e.nid;
    // This number must change whenever a handler is added to or removed from the table.
    EXPECT_EQ(seen.size(), 21u);
}

} // namespace
} // namespace orv
