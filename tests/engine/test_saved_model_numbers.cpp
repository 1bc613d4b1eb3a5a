// Infinite and NaN settings in a saved model: spelled out on the way to the file, restored on the
// way back, and nothing else touched.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Network/SavedModel.h"

using nlohmann::json;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(SavedModelNumbers, NonFiniteNumbersSurviveTheText) {
    const json layer = {{"min_value", -kInfinity},
                        {"max_value", kInfinity},
                        {"threshold", std::numeric_limits<double>::quiet_NaN()},
                        {"scale", 0.5},
                        {"count", 3},
                        {"nested", json::array({1.5, -kInfinity, json{{"padding_value", kInfinity}}})}};
    const json spelled = Kavo::withNonFiniteNumbersSpelled(layer);
    EXPECT_EQ(spelled.at("min_value"), (json{{"non_finite", "-inf"}}));
    EXPECT_EQ(spelled.at("threshold"), (json{{"non_finite", "nan"}}));
    EXPECT_EQ(spelled.at("nested").at(2).at("padding_value"), (json{{"non_finite", "inf"}}));
    EXPECT_EQ(spelled.at("count"), 3);

    json restored = json::parse(spelled.dump());
    Kavo::restoreNonFiniteNumbers(restored);
    EXPECT_EQ(restored.at("min_value").get<double>(), -kInfinity);
    EXPECT_EQ(restored.at("max_value").get<double>(), kInfinity);
    EXPECT_TRUE(std::isnan(restored.at("threshold").get<double>()));
    EXPECT_EQ(restored.at("scale").get<double>(), 0.5);
    EXPECT_TRUE(restored.at("count").is_number_unsigned());
    EXPECT_EQ(restored.at("nested").at(1).get<double>(), -kInfinity);
    EXPECT_EQ(restored.at("nested").at(2).at("padding_value").get<double>(), kInfinity);
}

TEST(SavedModelNumbers, LookalikesAreLeftAlone) {
    // Strings that read like the spellings, and objects that hold more than the one key.
    json value = {{"name", "inf"},
                  {"label", "nan"},
                  {"wider", {{"non_finite", "inf"}, {"other", 1}}},
                  {"unknown", {{"non_finite", "huge"}}},
                  {"not_text", {{"non_finite", 7}}}};
    const json before = value;
    EXPECT_EQ(Kavo::withNonFiniteNumbersSpelled(value), before);
    Kavo::restoreNonFiniteNumbers(value);
    EXPECT_EQ(value, before);
}

}  // namespace
