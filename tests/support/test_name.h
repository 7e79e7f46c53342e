// Names of kernel objects that belong to the running test alone.
#pragma once

#include <gtest/gtest.h>

#include <string>

// prefix followed by the running test's name.
inline std::u16string NameOfThisTest(const char16_t* prefix) {
    std::u16string name = prefix;
    for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        name += static_cast<char16_t>(c);
    }
    return name;
}
