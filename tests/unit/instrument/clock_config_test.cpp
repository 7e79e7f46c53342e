// The [clock] table of the instrument's configuration.
#include "instrument/link/config.h"

#include <gtest/gtest.h>

namespace {

TEST(ClockConfigTest, ModeIsRealOrSkipIdleWithClearErrors) {
    struct Case {
        const char* text;
        const char* mode;  // the mode read; null: refused
        const char* error; // the error when refused
    };
    const Case cases[] = {
        {"", "real", ""},
        {"[clock]\n", "real", ""},
        {"[clock]\nmode = \"real\"", "real", ""},
        {"[clock]\nmode = \"skip-idle\"", "skip-idle", ""},
        {"[clock]\nmode = \"fast\"", nullptr, "[clock] mode must be real or skip-idle"},
        {"[clock]\nmode = \"Skip-Idle\"", nullptr, "[clock] mode must be real or skip-idle"},
        {"[clock]\nmode = \"\"", nullptr, "[clock] mode must be real or skip-idle"},
        {"[clock]\nmode = 1", nullptr, "[clock] mode must be a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto config = instrument::ParseConfig(c.text, error);
        if (c.mode == nullptr) {
            EXPECT_FALSE(config);
            EXPECT_EQ(error, c.error);
        } else {
            ASSERT_TRUE(config) << error;
            EXPECT_EQ(config->clockMode, c.mode);
        }
    }
    // The defaults the instrument writes at init keep real time.
    std::string error;
    auto defaults = instrument::ParseConfig(instrument::DefaultConfigText(), error);
    ASSERT_TRUE(defaults) << error;
    EXPECT_EQ(defaults->clockMode, "real");
}

} // namespace
