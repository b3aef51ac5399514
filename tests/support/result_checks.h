#pragma once
// The checks of result codes, one family for every test:
//   Code(answer)                   the code of an export that answers 1 or 0:
//                                  NUVRA_OK for 1, else the last result it left
//   EXPECT_CODE(expected, actual)  two codes equal, both printed in hex (the
//                                  block library's calls answer codes)
//   EXPECT_FAILS_WITH(call, code)  an export that answers 1 or 0, or a handle,
//                                  failed: it answered 0 (or null) and left
//                                  code as the calling thread's last result
// (and the ASSERT_ forms of the last two).
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "nuvra.h"
#include "platform/result.h"

namespace nuvra::test {

inline Result Code(int answer) { return answer == 1 ? NUVRA_OK : NUVRA_GetError(); }

// "0x4E550062", as the codes are written.
inline std::string CodeText(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}
inline std::string CodeText(Result code) { return CodeText(code.Code()); }

// EXPECT_FAILS_WITH's check, made right after the call, before anything else
// can change the last result.
template <typename Answer>
::testing::AssertionResult FailsWith(const char* callText, const char* codeText, Answer answer, Result code) {
    const std::uint32_t last = NUVRA_GetError();
    const bool failed = answer == Answer{};
    if (failed && last == code.Code()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << callText << (failed ? " failed" : " succeeded") << " leaving "
                                         << CodeText(last) << "; expected it to fail with " << codeText << " ("
                                         << CodeText(code) << ")";
}

}  // namespace nuvra::test

#define EXPECT_CODE(expected, actual) EXPECT_EQ(::nuvra::test::CodeText(expected), ::nuvra::test::CodeText(actual))
#define ASSERT_CODE(expected, actual) ASSERT_EQ(::nuvra::test::CodeText(expected), ::nuvra::test::CodeText(actual))
#define EXPECT_FAILS_WITH(call, code) EXPECT_PRED_FORMAT2(::nuvra::test::FailsWith, call, code)
#define ASSERT_FAILS_WITH(call, code) ASSERT_PRED_FORMAT2(::nuvra::test::FailsWith, call, code)
