// A test on a fresh, empty archive opened for writing in a folder of its
// own; whatever faults the test injected are cleared after it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "archive/archive_handle.h"
#include "tests/support/fault_env.h"
#include "tests/support/harness.h"

class NewArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir / "a.keg";
        ASSERT_TRUE(archive.Create(path).ok());
        ASSERT_TRUE(archive.Open(path, false).ok());
    }
    void TearDown() override {
        archive.Close();
        testing_support::ResetFaults();
    }

    testing_support::TempDir dir;
    std::string path;
    tarvex::ArchiveHandle archive{testing_support::TestEnv()};
};
