/*
 * Checks that environment variables can be set, read and removed, that malformed names and values
 * are refused, and that many threads can do all this at once. Variables belong to the process, so
 * each test uses names of its own and removes them at the end to keep later tests unaffected.
 */
#include "common/env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"

namespace env = common::env;

TEST(Env, SetGetUnset) {
    env::set("COMMON_ENV_TEST_A", "첫 값");
    EXPECT_EQ(env::get("COMMON_ENV_TEST_A"), "첫 값");
    env::set("COMMON_ENV_TEST_A", "");
    EXPECT_EQ(env::get("COMMON_ENV_TEST_A"), "");  // set but empty is not absent
    env::unset("COMMON_ENV_TEST_A");
    EXPECT_EQ(env::get("COMMON_ENV_TEST_A"), std::nullopt);
    EXPECT_EQ(env::get_or("COMMON_ENV_TEST_A", "fallback"), "fallback");
}

TEST(Env, NamesAndValuesPythonRefuses) {
    EXPECT_THROW(env::set("", "x"), common::ValueError);
    EXPECT_THROW(env::set("A=B", "x"), common::ValueError);
    // The explicit length keeps the NUL inside the string; built from a plain literal, the name
    // would end at "A".
    EXPECT_THROW(env::set(std::string("A\0B", 3), "x"), common::ValueError);
    EXPECT_THROW(env::set("COMMON_ENV_TEST_B", std::string("x\0y", 3)), common::ValueError);
    EXPECT_EQ(env::get("COMMON_ENV_TEST_B"), std::nullopt);
    // A lookup never answers for a different name than the one asked.
    env::set("COMMON_ENV_TEST_C", "c");
    // 17 characters of the name, the NUL and "x" make 19. A lookup that stopped at the NUL would
    // wrongly return "c".
    EXPECT_EQ(env::get(std::string("COMMON_ENV_TEST_C\0x", 19)), std::nullopt);
    EXPECT_EQ(env::get(""), std::nullopt);
    EXPECT_EQ(env::get("COMMON_ENV_TEST_C=c"), std::nullopt);
    env::unset("COMMON_ENV_TEST_C");
}

TEST(Env, ConcurrentReadersAndWriters) {
    // Every thread owns one variable and shares another; unguarded setenv and
    // getenv on this many threads corrupt the environment or crash.
    const int threads = 16, rounds = 2000;
    const std::set<std::string> shared_values = {"alpha", "beta-longer-value", "감마"};
    // Set before any thread starts and removed only after the joins, so a reader that finds it
    // absent has found an error.
    env::set("COMMON_ENV_SHARED", "alpha");
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::string own = "COMMON_ENV_T" + std::to_string(t);
            for (int i = 0; i < rounds; ++i) {
                std::string value = std::to_string(t) + ":" + std::to_string(i);
                env::set(own, value);
                if (env::get(own) != value) ++wrong;
                auto shared = env::get("COMMON_ENV_SHARED");
                if (!shared || !shared_values.count(*shared)) ++wrong;
                // Each thread writes in one round of seven, staggered by its number. The index i %
                // 3 stays within the three allowed values, whose differing lengths would expose a
                // torn read.
                if (i % 7 == t % 7) env::set("COMMON_ENV_SHARED", *std::next(shared_values.begin(), i % 3));
                // The next round sets the variable again before reading it, so the removal cannot
                // cause a false mismatch.
                if (i % 50 == 0) env::unset(own);
            }
            env::unset(own);
        });
    }
    for (auto &th : pool) th.join();
    EXPECT_EQ(wrong.load(), 0);
    env::unset("COMMON_ENV_SHARED");
}
