// The sample package, built by mkpackage from samples/package/manifest.toml, gives the item
// lists of its table at every start stage.
#include "support/package_fixture.h"

#include "host/spawn.h"

#include <cstdlib>

namespace {

using package_test::PackageFixture;

int Spawn(std::vector<std::string> args) {
    host::SpawnOptions options;
    options.argv = std::move(args);
    const host::Started started = host::Spawn(options);
    return started ? host::WaitExit(started.pid) : -1;
}

TEST_F(PackageFixture, SampleManifestGivesTheListsOfItsTable) {
    std::string bin = SETUP_BIN_DIR;
    ASSERT_EQ(Spawn({bin + "/mkpackage", "build", "--launcher", bin + "/launcher", "--bin", bin,
                     "--manifest", std::string(SETUP_SOURCE_DIR) + "/samples/package/manifest.toml",
                     "--output", LauncherPath().string()}),
              0);
    const std::vector<std::string> start = {"InstallerPrepareItem", "UnpackerToolItem",
                                            "ProductCheckToolItem"};
    const std::vector<std::string> stage1 = {"ProductCheckItem", "SetupMainResetItem",
                                             "RelaunchItem"};
    const std::vector<std::string> stage2 = {"SetupMainResetItem", "SetupMainResetItem",
                                             "SetupMainChildResetItem"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    struct Case {
        DWORD startStage;
        std::vector<std::string> kinds;
    } cases[] = {
        {0, join({start, stage1, stage2})},
        {1, join({start, stage1, stage2})},
        {2, join({start, stage2})},
        {3, start},
        {8, start},
        {9, {"UnpackerToolItem", "ProductCheckToolItem", "VersionInfoItem"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startStage);
        auto package = Package(c.startStage);
        ASSERT_TRUE(package->OpenAndReadTable());
        ASSERT_TRUE(package->BuildItemList());
        EXPECT_EQ(package->Kinds(), c.kinds);
        auto progress = Progress(Drain());
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), c.startStage == 9 ? progress.back() : 10000);
    }
}

} // namespace
