// test_plugin_description.cpp - a plugin's zelkserver_plugin_description as
// the server shows it: what counts as none, what is cut and dropped.
#include <gtest/gtest.h>

#include <string>

#include "plugin_rules/plugin_description_text.h"

namespace {

// Builds plugin description blocks, turns each into text with describedBy and compares the line
// descriptionLine makes of it. A table pairs each block with the expected presence and line; block
// gives valid size and version words, so a case is rejected only where the test spoils one of
// them.
ZelkPluginDescription block(const char *name, const char *version, const char *summary, const char *licence,
                            const char *url)
{
    return {sizeof(ZelkPluginDescription), ZELK_PLUGIN_DESCRIPTION_VERSION, name, version, summary, licence, url};
}

struct DescriptionCase {
    const char *name;
    ZelkPluginDescription description;
    bool present;
    std::string line; // descriptionLine
};

TEST(PluginDescription, ShownAsTheServerShowsIt)
{
    const std::string longName(100, 'n');
    ZelkPluginDescription small = block("Small", "1", "s", "MIT", "u");
    // One byte short of the struct, with every other field valid, so only the size word can make
    // the block count as none.
    small.size = sizeof(ZelkPluginDescription) - 1;
    ZelkPluginDescription unversioned = block("Unversioned", "1", "s", "MIT", "u");
    unversioned.version = 0;
    // Missing parts take their punctuation with them: licence "MIT" and URL "u" alone give "(MIT)
    // <u>". Dropping the escape byte still leaves its printable tail "[31m".
    const DescriptionCase cases[] = {
        {"every field", block("Recorder", "1.2.0", "Writes streams", "GPL-2.0-or-later", "https://x.invalid"),
         true, "Recorder 1.2.0 (GPL-2.0-or-later): Writes streams <https://x.invalid>"},
        {"only a summary", block(nullptr, nullptr, "Writes streams", nullptr, nullptr), true, "Writes streams"},
        {"only a licence and a URL", block(nullptr, "", nullptr, "MIT", "u"), true, "(MIT) <u>"},
        {"control characters dropped", block("Two\nlines", "1\x7f", "a\tb\x1b[31m", "MIT", nullptr), true,
         "Twolines 1 (MIT): ab[31m"},
        {"long name cut at 63 bytes", block(longName.c_str(), nullptr, nullptr, nullptr, nullptr), true,
         std::string(63, 'n')},
        {"size word too small", small, false, ""},
        {"version 0", unversioned, false, ""},
    };
    for (const DescriptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        const PluginDescriptionText text = describedBy(&c.description);
        EXPECT_EQ(text.present, c.present);
        EXPECT_EQ(descriptionLine(text), c.line);
    }
    // Checked apart because each table row passes the address of a real block.
    EXPECT_FALSE(describedBy(nullptr).present);
}

} // namespace
