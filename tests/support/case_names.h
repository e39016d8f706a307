// Test names for the cases of parameterised tests, made from the words that
// describe them, so that each case reports under a name of its own:
// "depth 4, -1 colours" becomes depth_4_minus1_colours.
#ifndef WPGFLT_TESTS_SUPPORT_CASE_NAMES_H
#define WPGFLT_TESTS_SUPPORT_CASE_NAMES_H

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace wpgtest
{

// Letters and digits kept, a minus before a digit spelt out, every other run
// of characters one underscore.
inline std::string caseName(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) != 0) {
            out.push_back(static_cast<char>(c));
        } else if (c == '-' && i + 1 < text.size() &&
                   std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0) {
            if (!out.empty() && out.back() != '_') {
                out.push_back('_');
            }
            out += "minus";
        } else if (!out.empty() && out.back() != '_') {
            out.push_back('_');
        }
    }
    while (!out.empty() && out.back() == '_') {
        out.pop_back();
    }
    return out.empty() ? "empty" : out;
}

// The name generator for cases that carry their description in `name`.
struct ByCaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return caseName(info.param.name);
    }
};

// Prints a case as its description where the test lists its cases, in place
// of the case's raw bytes; a test file takes it in with
// `using wpgtest::operator<<;` beside its case structs.
template <typename Case, typename = decltype(std::declval<const Case&>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

// The name generator for cases that are a number: `prefix` then the number.
struct ByNumber {
    const char* prefix;
    template <typename Number>
    std::string operator()(const ::testing::TestParamInfo<Number>& info) const
    {
        return caseName(std::string(prefix) + " " + std::to_string(info.param));
    }
};

}  // namespace wpgtest

#endif
