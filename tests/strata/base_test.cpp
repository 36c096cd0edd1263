/*
 * Checks small support functions one by one against fixed results: hex formatting, the error type,
 * file hashing and the record of the running guest thread. The hashing tests build real files in a
 * scratch directory that lasts for one test body, and compare either the digest or the exact error
 * message. The thread tests work on state that outlives a test, so they set it first and compare
 * counters relative to a value read afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "strata/error.hpp"
#include "strata/hex.hpp"
#include "strata/sha256.hpp"
#include "strata/thread_identity.hpp"

namespace {

namespace fs = std::filesystem;

// The directory name depends only on the process id, so separate test processes do not collide.
// Within one process two live instances would share the directory, and the first one destroyed
// would delete it for both, so keep one per test body.
class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / ("strata_base_test_" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path write(const std::string &name, const std::string &content) const {
        const fs::path file = path_ / name;
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before its path is returned for reading.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

TEST(Hex32, WritesTenCharactersUpperCaseWithLeadingZeros) {
    const struct {
        std::uint32_t value;
        const char *text;
    } cases[] = {
        {0u, "0x00000000"},          {0x10u, "0x00000010"},       {0x8804000u, "0x08804000"},
        {0xDEADBEEFu, "0xDEADBEEF"}, {0xFFFFFFFFu, "0xFFFFFFFF"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(strata::hex32(c.value), c.text);
    }
}

TEST(Error, IsCaughtAsRuntimeErrorWithItsMessage) {
    try {
        throw strata::Error("bad thing at 0x08804000");
    } catch (const std::runtime_error &e) {
        // Catching by reference to the base keeps the thrown object whole, which is why the cast
        // back to the derived type can succeed.
        EXPECT_STREQ(e.what(), "bad thing at 0x08804000");
        EXPECT_NE(dynamic_cast<const strata::Error *>(&e), nullptr);
    }
}

TEST(Sha256File, KnownDigestsAcrossBlockAndBufferBoundaries) {
    TempDir dir;
    // SHA-256 pads with one byte and an 8-byte length inside 64-byte blocks. So 55 bytes still fit
    // one block (55 + 1 + 8 = 64), 56 spill the length into a second, and 64 fill a block before
    // any padding.
    const struct {
        std::string content;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    int index = 0;
    for (const auto &c : cases) {
        const fs::path file = dir.write("f" + std::to_string(index++), c.content);
        EXPECT_EQ(strata::sha256_file(file), c.digest) << c.content.size() << " bytes";
    }
}

TEST(Sha256File, MissingFileThrowsOpenError) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing.prx";
    try {
        strata::sha256_file(missing);
        FAIL() << "no error";
    } catch (const strata::Error &e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file for SHA-256: " + missing.string());
    }
}

TEST(Sha256File, ReadErrorThrowsInsteadOfHashingWhatWasRead) {
    // A directory opens for reading but every read fails.
    TempDir dir;
    try {
        strata::sha256_file(dir.path());
        FAIL() << "no error";
    } catch (const strata::Error &e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read file for SHA-256: " + dir.path().string());
    }
}

TEST(ThreadIdentity, GenerationAdvancesOnlyWhenTheUidChanges) {
    strata::set_runtime_thread_identity(5, "a");
    // Read after the first call, because that call may itself advance the counter, depending on
    // which uid an earlier test left behind.
    const std::uint64_t start = strata::g_runtime_thread_switch_generation_fast;

    strata::set_runtime_thread_identity(5, "renamed");
    EXPECT_EQ(strata::g_runtime_thread_switch_generation_fast, start);
    EXPECT_STREQ(strata::runtime_thread_name(), "renamed");

    strata::set_runtime_thread_identity(6, "b");
    EXPECT_EQ(strata::g_runtime_thread_switch_generation_fast, start + 1);
    EXPECT_EQ(strata::runtime_thread_uid(), 6);
    EXPECT_STREQ(strata::runtime_thread_name(), "b"); // the longer old name is cleared
}

TEST(ThreadIdentity, LongNamesAreCutTo63Characters) {
    strata::set_runtime_thread_identity(9, std::string(100, 'x'));
    EXPECT_EQ(std::string(strata::runtime_thread_name()), std::string(63, 'x'));
}

TEST(ThreadIdentity, DispatchPcIsStoredAsGiven) {
    strata::set_runtime_dispatch_pc(0x08804010u);
    EXPECT_EQ(strata::runtime_dispatch_pc(), 0x08804010u);
}

} // namespace
