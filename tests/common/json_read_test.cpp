/*
 * Pins down how JSON members are looked up and turned into text or numbers, using tables of inputs
 * that each run through the same assertions. Lookup and text conversion treat a null member like a
 * missing one, while the numeric conversions must throw on what they cannot represent.
 */
#include "common/utils/json_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace common::utils::jsonRead;
using nlohmann::json;

TEST(JsonRead, PresentFieldsAndTexts)
{
    const json object = json::parse(R"({"label":"","n":7,"f":2.5,"big":1234567.0,"b":false,"a":[1,2],"z":null,"u":"肝"})");
    // Non-object values must yield nullptr, not an exception.
    EXPECT_EQ(findPresentField(json::array({1}), "label"), nullptr);
    EXPECT_EQ(findPresentField(json(3), "label"), nullptr);
    EXPECT_EQ(findPresentField(object, "z"), nullptr);
    EXPECT_EQ(findPresentField(object, "Label"), nullptr);
    ASSERT_NE(findPresentField(object, "label"), nullptr);
    EXPECT_TRUE(findPresentField(object, "label")->is_string());

    const struct {
        const char* key;
        // A float keeps six significant digits, so 1234567.0 is expected as 1.23457e+06.
        QString text;
        bool null;
    } cases[] = {{"n", "7", false},       {"f", "2.5", false}, {"big", "1.23457e+06", false}, {"b", "false", false},
                 {"a", "[1,2]", false},   {"u", "肝", false},  {"missing", QString(), true},   {"z", QString(), true},
                 {"label", "", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(getQString(object, c.key), c.text) << c.key;
        // QString() and "" compare equal, so only isNull() separates an absent field from an empty
        // one.
        EXPECT_EQ(getQString(object, c.key).isNull(), c.null) << c.key;
    }
}

TEST(JsonRead, NumberConversions)
{
    const struct {
        json value;
        // An empty optional means the conversion must throw: 3.9 truncates to 3, but the string
        // "4.2" and the out-of-range 9999999999 are refused.
        std::optional<int> integer;
        std::optional<double> real;
    } cases[] = {
        {json(3.9), 3, 3.9},          {json(-3.9), -3, -3.9},           {json("42"), 42, 42.0},
        {json("4.2"), std::nullopt, 4.2}, {json("9999999999"), std::nullopt, 9999999999.0},
        {json(true), std::nullopt, std::nullopt}, {json(nullptr), std::nullopt, std::nullopt},
        {json(7), 7, 7.0},            {json("abc"), std::nullopt, std::nullopt},
        {json::object(), std::nullopt, std::nullopt}, {json(1e300), std::nullopt, 1e300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        if (c.integer) {
            EXPECT_EQ(jsonValueToInt(c.value), *c.integer);
        } else {
            // nlohmann's exceptions do not derive from std::runtime_error, so one leaking out
            // would bypass the handler and fail the test.
            try {
                jsonValueToInt(c.value);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "数值字段类型不合法");
            }
        }
        if (c.real) {
            EXPECT_DOUBLE_EQ(jsonValueToDouble(c.value), *c.real);
        } else {
            try {
                jsonValueToDouble(c.value);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "浮点字段类型不合法");
            }
        }
    }
}
