// A request's query string: the first of a key counts, a key alone is an
// empty value, keys and values are percent-decoded.
#include "http/query_string.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QueryString, ReadsValuesByKey) {
    struct Case {
        const char* query;
        const char* key;
        const char* value;  // nullptr: not there
    };
    const Case cases[] = {
        {"after=10&limit=50", "limit", "50"},
        {"after=10&limit=50", "after", "10"},
        {"after=10&limit=50", "tail", nullptr},
        {"tail=5&tail=6", "tail", "5"},
        {"tail", "tail", ""},
        {"tail=", "tail", ""},
        {"t%61il=%35", "tail", "5"},
        {"", "tail", nullptr},
        {"&&tail=1&", "tail", "1"},
        {"tails=1", "tail", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " " + c.key);
        const auto v = orvaned::QueryString(c.query).value(c.key);
        if (c.value == nullptr) {
            EXPECT_FALSE(v.has_value());
        } else {
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v, c.value);
        }
    }
}

}  // namespace
