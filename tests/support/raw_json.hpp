// Checked JSON texts for tests of the typed readers, which read views of a
// text: the texts are kept for the rest of the program so that every view
// stays valid.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace quarrow::testing {

inline json::RawValue raw_json(std::string_view text) {
    static std::deque<std::string> kept;
    kept.emplace_back(text);
    auto v = json::RawValue::parse(kept.back());
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::RawValue::parse("null").value();
}

}  // namespace quarrow::testing
