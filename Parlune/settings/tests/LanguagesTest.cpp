/*
 * Pins the language tables and the function that reduces a locale identifier to one of their
 * codes. The target table is expected to be the supported table without its leading "auto" row,
 * and its codes must pass through the normaliser unchanged.
 */
#include <gtest/gtest.h>

#include "Parlune/settings/Languages.h"

using namespace parlune;

TEST(Languages, TablesKeepTheirOrder)
{
    const auto all = supportedLanguages();
    ASSERT_EQ(all.size(), 32u);
    EXPECT_EQ(all.front().code, "auto");
    EXPECT_EQ(all.front().name, "Auto-detect");
    EXPECT_EQ(all[7].code, "fr");
    EXPECT_EQ(all[7].name, "French");
    EXPECT_EQ(all.back().code, "th");
    EXPECT_EQ(all.back().name, "Thai");

    const auto targets = targetLanguages();
    ASSERT_EQ(targets.size(), 31u);
    EXPECT_EQ(targets.front().code, "en");
    // Targets are a view into the same storage, one row in: 32 rows less "auto" leave 31.
    EXPECT_EQ(targets.data(), all.data() + 1);

    // Every row but "auto" is a code the normaliser gives back unchanged.
    for (const auto& row : targets)
        EXPECT_EQ(normalizedLanguageCode(row.code), std::string(row.code)) << row.code;
}

TEST(Languages, NormalizedLanguageCode)
{
    struct Case {
        const char* identifier;
        std::optional<std::string> code;
    };
    // For Chinese a script subtag beats the region, so "zh-Hant-CN" stays "zh-Hant". Without a
    // script, TW, HK and MO mean Hant, CN and SG mean Hans, and US leaves plain "zh".
    const Case cases[] = {
        {"auto", std::nullopt},
        {"", std::nullopt},
        {"und", std::nullopt},
        {"mul", std::nullopt},
        {"zxx", std::nullopt},
        {"xx", std::nullopt},
        {"notalanguage", std::nullopt},
        {"en-US", "en"},
        {"en_GB", "en"},
        {"EN", "en"},
        {"de-AT", "de"},
        {"pt-BR", "pt"},
        {"fil", "fil"},
        {"zh", "zh"},
        {"zh-Hant-CN", "zh-Hant"},
        {"zh-Hans-TW", "zh-Hans"},
        {"zh_TW", "zh-Hant"},
        {"zh-HK", "zh-Hant"},
        {"zh-MO", "zh-Hant"},
        {"zh-CN", "zh-Hans"},
        {"zh-SG", "zh-Hans"},
        {"zh-US", "zh"},
        {"ZH_hant", "zh-Hant"},
        {"zh--hans", "zh-Hans"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalizedLanguageCode(c.identifier), c.code) << '"' << c.identifier << '"';
}
