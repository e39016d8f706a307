// One sentence for every result: each entry point's own codes get their own
// sentence; every other value is named as the host function's own result.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "host/wpgflt.h"
#include "hostkit/wpghost.h"

namespace
{

std::string sentence(int32_t operation, int32_t code)
{
    char buffer[WPG_HOST_TEXT_SIZE];
    const size_t n = wpgHostSentence(operation, code, buffer, sizeof buffer);
    // The returned length leaves out the terminating zero. Equality also shows that the buffer was
    // large enough, as a cut sentence would be shorter than the length returned.
    EXPECT_EQ(n, std::string(buffer).size());
    return buffer;
}

// Every code of the filter's result enum.
const int32_t ALL_CODES[] = {FLT_OK,        FLT_STOPPED,         FLT_ERR_NOMEM,
                             FLT_ERR_WRITE, FLT_ERR_SHORTHEADER, FLT_ERR_FORMAT,
                             FLT_ERR_OPEN,  FLT_ERR_CREATE,      FLT_ERR_DEPTH};

TEST(HostSentences, EveryCodeOfEachEntryPointHasItsOwnSentence)
{
    const struct {
        int32_t operation;
        // Codes missing from this set are still tried, and must then be worded as handed through.
        std::set<int32_t> own;      // what the entry point returns itself
        const char* handedThrough;  // how any other value is named
    } table[] = {
        {WPG_HOST_OP_INFO, {FLT_OK, FLT_ERR_FORMAT}, "which it never gives"},
        {WPG_HOST_OP_LOAD,
         {FLT_OK, FLT_STOPPED, FLT_ERR_NOMEM, FLT_ERR_FORMAT, FLT_ERR_OPEN, FLT_ERR_DEPTH},
         "row callback stopped the load with its own result"},
        {WPG_HOST_OP_SAVE,
         {FLT_OK, FLT_ERR_NOMEM, FLT_ERR_WRITE, FLT_ERR_CREATE, FLT_ERR_DEPTH},
         "function stopped the save with its own result"},
    };
    for (const auto& row : table) {
        // Fresh for each entry point: two of them may share a sentence, two codes of one may not.
        std::set<std::string> seen;
        for (const int32_t code : ALL_CODES) {
            SCOPED_TRACE(std::to_string(row.operation) + " " + std::to_string(code));
            const std::string text = sentence(row.operation, code);
            // ASSERT, because the checks below read the first and last characters, which an empty
            // string does not have.
            ASSERT_FALSE(text.empty());
            EXPECT_TRUE(text[0] < 'A' || text[0] > 'Z')
                << "a sentence starts in lower case: " << text;
            EXPECT_NE(text.back(), '.') << text;
            if (row.own.count(code) != 0) {
                // The word "result" is kept for values handed through, so an own sentence that
                // contains it has fallen into the wrong branch.
                EXPECT_EQ(text.find("result"), std::string::npos) << text;
                EXPECT_TRUE(seen.insert(text).second) << "two codes share " << text;
            } else {
                EXPECT_NE(text.find(row.handedThrough), std::string::npos) << text;
                // The number has to appear as well, since the wording is shared by all such
                // values.
                EXPECT_NE(text.find(std::to_string(code)), std::string::npos) << text;
            }
        }
    }
}

TEST(HostSentences, ValuesOutsideTheEnumAreTheHostFunctionsOwn)
{
    // Today's tool said "result -9" for some save failures; now -9 from a
    // fetch is the host's own, and any number is named as it is.
    const struct {
        int32_t operation;
        int32_t code;
        // Only a part of the sentence is compared. A save with 0 counts as the host's own result
        // although FLT_OK is among the save's own codes, so FLT_OK cannot be 0. INT32_MIN checks
        // that the lowest value is printed with its sign and all its digits.
        const char* words;
    } cases[] = {
        {WPG_HOST_OP_SAVE, FLT_ERR_FORMAT,
         "prepare or fetch function stopped the save with its own result -9"},
        {WPG_HOST_OP_SAVE, 2, "fetch function stopped the save with its own result 2"},
        {WPG_HOST_OP_SAVE, 0, "prepare or fetch function stopped the save with its own result 0"},
        {WPG_HOST_OP_LOAD, -1234, "row callback stopped the load with its own result -1234"},
        {WPG_HOST_OP_LOAD, INT32_MIN, "-2147483648"},
        {WPG_HOST_OP_INFO, 7, "the info query gave result 7"},
        {42, 1, "unknown operation 42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_NE(sentence(c.operation, c.code).find(c.words), std::string::npos)
            << sentence(c.operation, c.code);
    }
    EXPECT_NE(sentence(WPG_HOST_OP_SAVE, FLT_ERR_WRITE).find("disk"), std::string::npos);
}

TEST(HostSentences, EveryStatusOfTheLayerHasItsOwnSentence)
{
    // The layer's own codes, with a word each sentence must carry.
    const struct {
        int32_t status;
        const char* word;
    } statuses[] = {
        {WPG_HOST_OK, "succeeded"},
        {WPG_HOST_ERR_ARGUMENT, "null pointer"},
        {WPG_HOST_ERR_NOMEM, "memory"},
        {WPG_HOST_ERR_LIBRARY, "filter library"},
        {WPG_HOST_ERR_OPEN, "opened"},
        {WPG_HOST_ERR_FORMAT, "WPG version 1"},
        {WPG_HOST_ERR_WRITE, "destination"},
        {WPG_HOST_ERR_STOPPED, "row function stopped"},
        {WPG_HOST_ERR_FILTER, "contract"},
        {WPG_HOST_ERR_COLOURS, "colours"},
        {WPG_HOST_ERR_UNSUPPORTED, "temporary file"},
        {WPG_HOST_ERR_LIMIT, "limits"},
    };
    std::set<std::string> seen;
    for (const auto& s : statuses) {
        SCOPED_TRACE(s.status);
        const std::string text = sentence(WPG_HOST_OP_NONE, s.status);
        EXPECT_NE(text.find(s.word), std::string::npos) << text;
        EXPECT_EQ(text.find("result"), std::string::npos) << text;
        EXPECT_TRUE(text[0] < 'A' || text[0] > 'Z') << text;
        EXPECT_NE(text.back(), '.') << text;
        EXPECT_TRUE(seen.insert(text).second) << "two statuses share " << text;
    }
    // A value the layer never gives is named as such, not as a filter result.
    EXPECT_EQ(sentence(WPG_HOST_OP_NONE, -1999), "the host layer never gives status -1999");
    EXPECT_EQ(sentence(WPG_HOST_OP_NONE, FLT_ERR_FORMAT), "the host layer never gives status -9");
    // A host function that stops the filter with one of the layer's codes (as
    // wpgHostStoreRow does) gets that code's sentence as well.
    const std::string stopped = sentence(WPG_HOST_OP_LOAD, WPG_HOST_ERR_ARGUMENT);
    EXPECT_NE(stopped.find("its own result -1000 (a null pointer"), std::string::npos) << stopped;
    EXPECT_EQ(sentence(WPG_HOST_OP_LOAD, 1000),
              "the host's row callback stopped the load with its own result 1000");
}

TEST(HostSentences, ABufferTooSmallGetsAPrefixAndTheFullLength)
{
    const std::string whole = sentence(WPG_HOST_OP_SAVE, FLT_ERR_WRITE);
    char small[8];
    // Filled with a letter so that the terminating zero can only come from the call.
    std::fill(std::begin(small), std::end(small), 'x');
    EXPECT_EQ(wpgHostSentence(WPG_HOST_OP_SAVE, FLT_ERR_WRITE, small, sizeof small), whole.size());
    // Eight bytes hold seven characters and the terminating zero.
    EXPECT_EQ(std::string(small), whole.substr(0, 7));
    // A null buffer of size 0 is a plain question for the length, so a caller can measure first
    // and allocate afterwards.
    EXPECT_EQ(wpgHostSentence(WPG_HOST_OP_SAVE, FLT_ERR_WRITE, nullptr, 0), whole.size());
}

}  // namespace
