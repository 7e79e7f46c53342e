// A temporary instrument root for tests of the kernel objects, with names of each test's own.
#pragma once

#include "ce_testing/runtime.h"
#include "instrument/link/kernel_objects_reap.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>

class KernelObjectsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("kobjects-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(root / ".instrument");
        ce_internal::SetDeviceRootForTesting(root);
        stateDir = ce_internal::StateDir();
        ce_reap::ResetKernelObjects(stateDir);
        base = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        ce_reap::ResetKernelObjects(stateDir);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // An object name of this test: TESTNAME_suffix.
    std::u16string Name(const std::string& suffix) const {
        std::u16string out;
        for (char c : base + "_" + suffix) {
            out += static_cast<char16_t>(c);
        }
        return out;
    }

    std::filesystem::path root;
    std::filesystem::path stateDir;
    std::string base;
};
