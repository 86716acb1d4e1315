// Report-wide limits (the class constants of ZodOvizConfig): the model's token
// budget and the cache's lifetime. The derived ones are computed as the class
// body computes them.
#pragma once

namespace plancraft {

inline constexpr long TOKEN_LIMIT = 128000;
inline constexpr long OUTPUT_LIMIT = 16384;
inline constexpr long RESERVE_TOKENS = OUTPUT_LIMIT + 4000;
inline constexpr long SUMMARY_THRESHOLD = TOKEN_LIMIT - RESERVE_TOKENS;
inline constexpr long CACHE_EXPIRY = 86400;  // one day in seconds

}  // namespace plancraft
