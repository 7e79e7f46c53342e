// The status queue between processes of one instrument.
#include "support/instrument_fixture.h"

#include <gtest/gtest.h>

using testing_support::Instrument;

namespace {

class QueueProcessesTest : public ::testing::Test {
  protected:
    void SetUp() override { box.Install("queueprobe", "Windows/queueprobe.exe"); }
    // Every call names the same queue, and a test picks the scenario by its verb. The exit code is
    // checked with EXPECT because ASSERT needs a function that returns void.
    std::string Run(const std::string& verb) {
        auto r = box.Run("\\Windows\\queueprobe.exe", {verb, "SETUPMRLTALL_CMNMEM"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return r.out;
    }
    Instrument box;
};

TEST_F(QueueProcessesTest, SecondProcessAttachesAndOrderHoldsAcrossBoth) {
    // One comparison of the whole output also fixes the order of the lines: the parent creates the
    // queue (1), the child attaches to it (0).
    EXPECT_EQ(Run("attach"), "parent creator 1\n"
                             "child creator 0\n"
                             "child took p1\nchild took p2\nchild took p3\n"
                             "child exit 7\n"
                             "parent took c1\nparent took c2\n");
}

TEST_F(QueueProcessesTest, ThirtyOneRecordsOfAnotherProcessFillTheQueue) {
    // With 31 records waiting, the next put gives up and returns 0 after its wait.
    EXPECT_EQ(Run("full"), "child exit 31\nput 0 after about 500 ms\nin order 31\n");
}

TEST_F(QueueProcessesTest, KilledHolderDoesNotBlockTheQueue) {
    EXPECT_EQ(Run("killed"), "posted 1 within bound\ntaken 1 after kill\n");
}

TEST_F(QueueProcessesTest, NewCreatorAfterEveryHolderEndedStartsCleared) {
    EXPECT_EQ(Run("lifetime"), "child exit 3\ncreator 1\nempty 1\n");
}

} // namespace
