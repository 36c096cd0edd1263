// DynamicLibrary on a module built beside the test: open, resolve and call;
// a failed open with its text; reopening and destruction unload the previous
// load; paths that would be found through the working directory are refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/platform/dynamic_library.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using Search = DynamicLibrary::Search;
using Add = int (*)(int, int);

const fs::path kModule = ORV_TEST_MODULE;

// Gives the address of the module's own counter variable. It is valid only while that load lasts,
// so the tests resolve it again after each open.
int *counter_of(const DynamicLibrary &library) {
    return static_cast<int *>(library.resolve("orv_test_module_counter"));
}

TEST(DynamicLibrary, OpensResolvesAndCalls) {
    DynamicLibrary library;
    EXPECT_EQ(library.module(), nullptr);
    // Before any open, resolving gives null and does not fail in another way.
    EXPECT_EQ(library.resolve("orv_test_module_add"), nullptr);
    ASSERT_TRUE(library.open(kModule, Search::library_folder)) << library.error();
    EXPECT_NE(library.module(), nullptr);
    const auto add = reinterpret_cast<Add>(library.resolve("orv_test_module_add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    EXPECT_EQ(library.resolve("orv_test_module_missing"), nullptr);
    // A missing symbol is reported by the null result alone; the error text belongs to open().
    EXPECT_EQ(library.error(), "");
}

TEST(DynamicLibrary, FailedOpensGiveFalseWithTheErrorNumberAndTheLoaderText) {
    const fs::path folder = kModule.parent_path();
    const fs::path not_a_library = folder / "orv_not_a_library.so";
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the loader reads it.
    std::ofstream(not_a_library) << std::string(256, 'x'); // longer than an ELF header
    // The number depends on how the open fails: 2 for a full path with no file, 8 for a file the
    // loader rejects, 79 for a bare name that the loader's search does not find.
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {folder / "orv_no_such_module.so", "system error=2 (" + (folder / "orv_no_such_module.so").string() +
                                               ": cannot open shared object file: No such file or directory)"},
        {not_a_library, "system error=8 (" + not_a_library.string() + ": invalid ELF header)"},
        {"liborv_no_such_module.so",
         "system error=79 (liborv_no_such_module.so: cannot open shared object file: No such file or directory)"},
    };
    for (const auto &c : cases) {
        DynamicLibrary library;
        // The system rule still accepts a full path, as the later open of kModule shows.
        EXPECT_FALSE(library.open(c.path, Search::system_only));
        EXPECT_EQ(library.module(), nullptr);
        EXPECT_EQ(library.error(), c.error);
        // A later success keeps the earlier text.
        ASSERT_TRUE(library.open(kModule, Search::system_only));
        EXPECT_EQ(library.error(), c.error);
    }
    fs::remove(not_a_library);
}

TEST(DynamicLibrary, AFailedReopenLeavesNothingLoaded) {
    DynamicLibrary library;
    ASSERT_TRUE(library.open(kModule, Search::library_folder));
    // The old load is given up before the new one is tried, so a failed open does not fall back to
    // it.
    EXPECT_FALSE(library.open("/nonexistent/orv_module.so", Search::library_folder));
    EXPECT_EQ(library.module(), nullptr);
}

TEST(DynamicLibrary, ReopeningAndDestructionUnloadThePreviousLoad) {
    {
        DynamicLibrary library;
        ASSERT_TRUE(library.open(kModule, Search::library_folder));
        *counter_of(library) = 40;
        // The loader counts references to a module. Opening the same path before dropping the old
        // reference would return the same load with its counter still at 40.
        ASSERT_TRUE(library.open(kModule, Search::library_folder));
        // Still loaded, the counter would be 40: the reference was dropped first.
        EXPECT_EQ(*counter_of(library), 0);
        *counter_of(library) = 7;
        // The module's add includes its counter: 1 + 1 + 7 = 9. The first test got 5 from 2 + 3
        // because the counter starts at 0.
        EXPECT_EQ(reinterpret_cast<Add>(library.resolve("orv_test_module_add"))(1, 1), 9);
    }
    DynamicLibrary again;
    // The block above destroyed its library with the counter at 7, so a zero here proves a new
    // load.
    ASSERT_TRUE(again.open(kModule, Search::system_only));
    EXPECT_EQ(*counter_of(again), 0);
}

TEST(DynamicLibrary, TheLibraryFolderRuleFindsDependenciesBesideTheLibrary) {
    const fs::path dependent = ORV_TEST_DEPENDENT;
    DynamicLibrary library;
    // This must run before the open that succeeds: a dependency already in the process would
    // satisfy the loader without a search.
    EXPECT_FALSE(library.open(dependent, Search::system_only));
    // The library itself exists, so the text names the dependency and the number is 8, not 2.
    EXPECT_EQ(library.error(), "system error=8 (liborv_platform_test_dependency.so: cannot open shared object file: "
                               "No such file or directory)");
    ASSERT_TRUE(library.open(dependent, Search::library_folder)) << library.error();
    const auto value = reinterpret_cast<int (*)()>(library.resolve("orv_test_dependent_value"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 43);
    // Unloaded with the library: the system rule cannot find it again.
    library.close();
    EXPECT_FALSE(library.open(dependent, Search::system_only));
}

TEST(DynamicLibrary, PathsThroughTheWorkingDirectoryAreRefused) {
    const fs::path here = fs::current_path();
    // From the module's own folder both relative paths name a real file, so the failure comes from
    // the path rule and not from a missing file.
    fs::current_path(kModule.parent_path());
    // Just the folder's last name, which makes the second path go up one level and back down into
    // the same folder.
    const fs::path folder = kModule.parent_path().filename();
    for (const fs::path &relative :
         {fs::path(".") / kModule.filename(), fs::path("..") / folder / kModule.filename()}) {
        DynamicLibrary library;
        EXPECT_FALSE(library.open(relative, Search::library_folder)) << relative;
        EXPECT_EQ(library.module(), nullptr);
        EXPECT_EQ(library.error(), "system error=22 (relative library path refused: " + relative.string() + ")");
    }
    // An empty path is refused too, even under the system rule.
    DynamicLibrary empty;
    EXPECT_FALSE(empty.open(fs::path(), Search::system_only));
    // The working directory belongs to the whole process, so it is put back for later tests.
    fs::current_path(here);
}

} // namespace
} // namespace orv::platform
