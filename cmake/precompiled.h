// The library headers the larger targets precompile (SETUP_PCH).
#pragma GCC system_header
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>
#ifdef SETUP_PRECOMPILE_GTEST
#include <gtest/gtest.h>
#endif
