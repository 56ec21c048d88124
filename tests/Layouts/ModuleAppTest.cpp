/*
 * Checks the values that describe the two modules and the rules that tie stored settings to them.
 * A module is built from update settings, whose maker host ends up in its feed and page addresses.
 * Its id then decides which settings keys count as its own. One table tries single key names, the
 * other whole JSON settings, and each row also runs against a module with an unknown id.
 */
#include "NorvoCore/Layouts/ModuleApp.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(ModuleAppTest, TheTwoModulesLiveOnTheMakersHost) {
    UpdateSettings settings = UpdateSettings::build();
    settings.makerHost = "dl.maker.example";
    const ModuleApp bar = ModuleApp::bar(settings);
    EXPECT_EQ(bar.id, "bar");
    EXPECT_EQ(bar.name(), "Kestu Bar");
    EXPECT_EQ(bar.bundleID(), "com.plend.KestuBar");
    EXPECT_EQ(bar.product.feed, "https://dl.maker.example/apps/bar/version.json");
    EXPECT_FALSE(bar.product.formerName);
    EXPECT_EQ(bar.page, "https://dl.maker.example/apps/bar/");
    EXPECT_EQ(ModuleApp::dock(settings).product.feed, "https://dl.maker.example/apps/dock/version.json");
    EXPECT_EQ(ModuleApp::dock(settings).page, "https://dl.maker.example/apps/dock/");
    EXPECT_EQ(ModuleApp::dock().bundleID(), "com.plend.KestuDock");
    EXPECT_EQ(ModuleApp::dock().connectedKey(), "moduleConnected.dock");
    EXPECT_EQ(ModuleApp::bar().connectedKey(), "moduleConnected.bar");

    // ASSERT rather than EXPECT: the next two lines index the list, so a shorter one has to end
    // the test here.
    ASSERT_EQ(ModuleApp::all().size(), 2u);
    EXPECT_EQ(ModuleApp::all()[0], ModuleApp::bar());
    EXPECT_EQ(ModuleApp::all()[1], ModuleApp::dock());
    EXPECT_EQ(ModuleApp::bar().product.feed, "https://" + UpdateSettings::build().makerHost + "/apps/bar/version.json");
    EXPECT_NE(ModuleApp::bar(), ModuleApp::dock());
    // Equal modules must hash equally, or lookups in hashed containers would miss them. Calling
    // bar() without settings amounts to passing the build's own.
    EXPECT_EQ(std::hash<ModuleApp>{}(ModuleApp::bar()), std::hash<ModuleApp>{}(ModuleApp::bar(UpdateSettings::build())));
}

TEST(ModuleAppTest, ImportedKeysByModule) {
    ModuleApp other = ModuleApp::bar();
    // Only the id changes; the rest is still bar's. Since this copy then claims no key, the match
    // goes by id alone.
    other.id = "clock";
    struct Case {
        const char* key;
        bool bar;
        bool dock;
    };
    // Matching is by case-sensitive prefix: menuBar for bar, tools for dock. Bar also takes keys
    // that start with NSStatusItem and contain KestuNorvo, in that order. In "menuBartools" the
    // start decides, so dock does not get it.
    const Case cases[] = {
        {"menuBarSections", true, false},
        {"menuBar", true, false},
        {"menuBarProfiles.v2", true, false},
        {"MenuBarSections", false, false},
        {"xmenuBar", false, false},
        {"NSStatusItem Preferred Position KestuNorvoHidden", true, false},
        {"NSStatusItem Visible KestuNorvoAlwaysHidden", true, false},
        {"NSStatusItem Preferred Position Item-0", false, false},
        {"NSStatusItem kestunorvohidden", false, false},
        {"KestuNorvoHidden NSStatusItem", false, false},
        {"tools", false, true},
        {"toolsClipboard", false, true},
        {"Tools", false, false},
        {"myTools", false, false},
        {"menuBartools", true, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModuleApp::importedKey(c.key, ModuleApp::bar()), c.bar) << c.key;
        EXPECT_EQ(ModuleApp::importedKey(c.key, ModuleApp::dock()), c.dock) << c.key;
        EXPECT_FALSE(ModuleApp::importedKey(c.key, other)) << c.key;
    }
}

TEST(ModuleAppTest, OnlyAJSONTrueCountsAsOn) {
    ModuleApp other = ModuleApp::dock();
    other.id = "clock";
    struct Case {
        const char* settings;
        bool bar;
        bool dock;
    };
    // One matching key with a JSON true is enough, wherever it stands among the others: toolsZ
    // counts although toolsA is false. The text "true" and the number 1 do not count, and an array
    // has no keys to match.
    const Case cases[] = {
        {R"({"menuBarSections":true})", true, false},
        {R"({"menuBarSections":"true"})", false, false},
        {R"({"menuBarSections":1})", false, false},
        {R"({"menuBarSections":false})", false, false},
        {R"({})", false, false},
        {R"({"toolsA":false,"toolsB":"true","toolsC":1})", false, false},
        {R"({"toolsA":false,"toolsB":"yes","toolsZ":true})", false, true},
        {R"({"toolsZ":true,"toolsA":false})", false, true},
        {R"({"myTools":true,"Tools":true})", false, false},
        {R"([true])", false, false},
    };
    for (const auto& c : cases) {
        const Json settings = Json::parse(c.settings);
        EXPECT_EQ(ModuleApp::wasOn(ModuleApp::bar(), settings), c.bar) << c.settings;
        EXPECT_EQ(ModuleApp::wasOn(ModuleApp::dock(), settings), c.dock) << c.settings;
        EXPECT_FALSE(ModuleApp::wasOn(other, settings)) << c.settings;
    }
}

}  // namespace
}  // namespace norvo
