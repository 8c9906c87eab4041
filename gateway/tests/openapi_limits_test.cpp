// The OpenAPI document as served states the gateway's own limits: the page
// draws its relays and bounds its pulse field from it, and clients
// validate against it.
#include "http/openapi.hpp"

#include <command_argument.hpp>
#include <relay_words.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace cmd = orvane::commands;
using nlohmann::json;

// Every object under `node` that has `key`, with where it is.
void find_key(const json& node, const std::string& key, const std::string& at,
              std::vector<std::pair<std::string, json>>& out) {
    if (node.is_object() && node.contains(key)) {
        out.emplace_back(at, node[key]);
    }
    if (node.is_structured()) {
        for (const auto& [k, v] : node.items()) {
            std::string below = at;
            below.append("/").append(k);
            find_key(v, key, below, out);
        }
    }
}

TEST(OpenApiLimits, StatesTheRangesAndWordsTheGatewayChecks) {
    const json doc = json::parse(orvaned::openapi_document());
    const json& schemas = doc.at("components").at("schemas");
    const struct {
        const char* schema;
        cmd::Range range;
    } ranges[] = {{"RelayNumber", cmd::relay_range}, {"PulseMs", cmd::pulse_range}};
    for (const auto& r : ranges) {
        EXPECT_EQ(schemas.at(r.schema).at("minimum"), r.range.min) << r.schema;
        EXPECT_EQ(schemas.at(r.schema).at("maximum"), r.range.max) << r.schema;
    }
    std::vector<std::string> words(std::size(cmd::relay_words));
    std::transform(std::begin(cmd::relay_words), std::end(cmd::relay_words), words.begin(),
                   [](const cmd::RelayWords& w) { return std::string(w.word); });
    EXPECT_EQ(schemas.at("RelayWord").at("enum"), json(words));

    // Nowhere else written out: every other place refers to these schemas,
    // so that none of them can fall behind.
    std::vector<std::pair<std::string, json>> found;
    find_key(doc, "maximum", "", found);
    for (const auto& [at, max] : found) {
        for (const auto& r : ranges) {
            EXPECT_TRUE(max != r.range.max || at == "/components/schemas/" + std::string(r.schema)) << at;
        }
    }
    found.clear();
    find_key(doc, "enum", "", found);
    for (const auto& [at, values] : found) {
        EXPECT_TRUE(values != json(words) || at == "/components/schemas/RelayWord") << at;
    }
}

}  // namespace
