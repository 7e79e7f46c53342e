// Putting a temporary file in place of its target (host/replace_file.h): the target then holds
// the new bytes and the temporary is gone; a failed rename says why and leaves both alone.
#include "host/replace_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("replace-file-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    static void Write(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string Read(const fs::path& file) {
        std::ostringstream text;
        text << std::ifstream(file, std::ios::binary).rdbuf();
        return text.str();
    }
    fs::path dir_;
};

TEST_F(ReplaceFileTest, TheTargetHoldsTheNewBytesAndTheTemporaryIsGone) {
    Write(dir_ / "state.json", "old");
    Write(dir_ / "state.json.new", "new");
    EXPECT_FALSE(host::ReplaceFile(dir_ / "state.json.new", dir_ / "state.json"));
    EXPECT_EQ(Read(dir_ / "state.json"), "new");
    EXPECT_FALSE(fs::exists(dir_ / "state.json.new"));
}

TEST_F(ReplaceFileTest, AFailedRenameSaysWhyAndLeavesBothFiles) {
    Write(dir_ / "state.json", "old");
    Write(dir_ / "state.json.new", "new");
    fs::create_directories(dir_ / "state.json.dir" / "inside");
    const std::error_code ec = host::ReplaceFile(dir_ / "state.json.new", dir_ / "state.json.dir");
    EXPECT_EQ(ec.value(), EISDIR);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(Read(dir_ / "state.json.new"), "new");
    EXPECT_EQ(Read(dir_ / "state.json"), "old");
}

} // namespace
