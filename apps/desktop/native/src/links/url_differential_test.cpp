// Our parser against Node's URL on the whole corpus (differential/): every input must get Node's
// outcome, a failure or the same serialization, except the few listed below on which Node departs
// from the standard. Node's outcomes are written by differential/node_urls.mjs, which ctest runs
// first (the fixture node_urls).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "links/url.hpp"

namespace quorvel::links {
namespace {

using Outcome = std::optional<std::string>;  // the serialization, or none for a failure

Outcome outcome_of(std::string_view input) {
    auto url = parse_absolute_url(input);
    return url ? Outcome(serialize(*url)) : std::nullopt;
}

std::string describe(const Outcome& outcome) {
    return outcome ? nlohmann::json(*outcome).dump() : "failure";
}

// The inputs of the corpus: one JSON string per line, blank lines and "#" lines left out.
std::vector<std::string> read_corpus() {
    std::vector<std::string> inputs;
    for (const char* file : {"hand_picked.txt", "generated.txt"}) {
        std::ifstream in(std::string(QUORVEL_URL_CORPUS_DIR) + "/" + file);
        EXPECT_TRUE(in) << "cannot read the corpus file " << file;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            inputs.push_back(nlohmann::json::parse(line).get<std::string>());
        }
    }
    return inputs;
}

// Inputs of the corpus on which Node 20's parser (Ada 2.9) departs from the standard, or ICU 72's
// IDNA from Node's: ours must give the outcome named here, and Node must still give its own, so
// that a Node that mends a departure shows up here. Chromium agrees with us on the bidi rule and
// on the dot segments of non-special URLs, and with Node on the ACE labels.
struct Departure {
    const char* input;
    Outcome ours;
    Outcome node;
    const char* why;
};
const std::vector<Departure>& departures() {
    static const char* const bidi = "the bidi rule holds in every label of a domain with right-to-left text";
    static const char* const dot_dot = "a \"..\" that ends a path leaves an empty last segment";
    static const char* const drive =
        "a file path keeps its first segment only when that is a drive letter (two code points)";
    static const char* const ace =
        "ICU 72 refuses an ACE label whose Punycode decodes to ASCII only; newer IDNA takes it";
    static const std::vector<Departure> list{
        {"http://a\u05e9.com/", std::nullopt, "http://xn--a-gjc.com/", bidi},
        {"http://1\u05e9.com/", std::nullopt, "http://xn--1-gjc.com/", bidi},
        {"http://\u0661\u0662.com/", std::nullopt, "http://xn--9hbc.com/", bidi},
        {"foo:/..", "foo:/", "foo:", dot_dot},
        {"foo:/%2E%2E", "foo:/", "foo:", dot_dot},
        {"foo://x/..", "foo://x/", "foo://x", dot_dot},
        {"sc://h/..?q", "sc://h/?q", "sc://h?q", dot_dot},
        {"file:///g:x/..", "file:///", "file:///g:x/", drive},
        {"http://xn--ls8h-/", std::nullopt, "http://xn--ls8h-/", ace},
        {"http://xn--55qx5d-.cn/", std::nullopt, "http://xn--55qx5d-.cn/", ace},
    };
    return list;
}

const Departure* departure_of(const std::string& input) {
    for (const Departure& d : departures()) {
        if (input == d.input) return &d;
    }
    return nullptr;
}

TEST(UrlDifferentialTest, EveryInputHasNodesOutcome) {
    const std::vector<std::string> inputs = read_corpus();
    std::ifstream reference(QUORVEL_URL_REFERENCE);
    ASSERT_TRUE(reference) << "no outcomes of Node at " << QUORVEL_URL_REFERENCE
                           << "; run the test through ctest, which writes them first";
    std::vector<Outcome> node;
    for (std::string line; std::getline(reference, line);) {
        auto value = nlohmann::json::parse(line);
        node.push_back(value.is_null() ? std::nullopt : Outcome(value.get<std::string>()));
    }
    ASSERT_EQ(node.size(), inputs.size()) << "Node's outcomes are of another corpus";

    std::size_t agreed = 0, parsed = 0, departed = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Outcome ours = outcome_of(inputs[i]);
        if (const Departure* d = departure_of(inputs[i])) {
            ++departed;
            EXPECT_EQ(ours, d->ours) << "input " << nlohmann::json(inputs[i]).dump() << " (" << d->why << ")";
            EXPECT_EQ(node[i], d->node) << "Node's outcome of " << nlohmann::json(inputs[i]).dump()
                                        << " changed: " << describe(node[i]);
            continue;
        }
        if (ours == node[i]) {
            ++agreed;
            parsed += ours.has_value();
            continue;
        }
        auto url = parse_absolute_url(inputs[i]);
        ADD_FAILURE() << "input " << nlohmann::json(inputs[i]).dump()
                      << "\n  ours: " << (url ? describe(ours) : "failure (" + url.error().message + ")")
                      << "\n  Node: " << describe(node[i]);
    }
    EXPECT_EQ(departed, departures().size()) << "a departure's input is no longer in the corpus";
    EXPECT_EQ(agreed + departed, inputs.size());
    std::cout << inputs.size() << " inputs: " << agreed << " agree with Node (" << parsed << " parsed, "
              << agreed - parsed << " refused), " << departed << " are known departures\n";
}

// What the fuzz target checks, on every input of the corpus: a parsed URL's serialization parses
// again to the same URL.
TEST(UrlDifferentialTest, EverySerializationParsesToItsOwnUrl) {
    for (const std::string& input : read_corpus()) {
        auto url = parse_absolute_url(input);
        if (!url) continue;
        const std::string href = serialize(*url);
        auto again = parse_absolute_url(href);
        ASSERT_TRUE(again) << nlohmann::json(input).dump() << " gave " << href << ", which fails";
        EXPECT_EQ(*again, *url) << nlohmann::json(input).dump() << " gave " << href;
        EXPECT_TRUE(std::all_of(href.begin(), href.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
            << href;
    }
}

}  // namespace
}  // namespace quorvel::links
