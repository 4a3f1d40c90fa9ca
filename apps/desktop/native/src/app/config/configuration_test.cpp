/*
 * Pins the built-in configuration to literal values: identity, the single window, build settings
 * and policy text. A deliberate change to one of these has to be made here as well. The last test
 * builds the whole context and checks that its parts arrive in it.
 */
#include "quorvel/app/configuration.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quorvel/app/app_context.hpp"

namespace quorvel::app {
namespace {

TEST(Configuration, Identity) {
    const auto& identity = app_configuration().identity;
    EXPECT_EQ(identity.product_name, "Quorvel");
    // The version comes from the build, so these two literals must move with every version change.
    EXPECT_EQ(identity.version, "0.2.6");
    EXPECT_EQ(identity.semantic_version, (SemanticVersion{0, 2, 6}));
    EXPECT_EQ(identity.identifier, "com.quorvel.desktop");

    const auto package = package_identity();
    EXPECT_EQ(package.name, "Quorvel");
    EXPECT_EQ(package.version, identity.version);
    EXPECT_EQ(package.package_name, "quorvel-desktop");
    EXPECT_TRUE(package.authors.empty());
    EXPECT_TRUE(package.description.empty());
}

TEST(Configuration, OneHiddenFramelessPanelWindow) {
    const auto& windows = app_configuration().windows;
    // ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ(windows.size(), 1u);
    const WindowConfig& main = windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Quorvel");
    EXPECT_EQ(main.width, 420);
    EXPECT_EQ(main.height, 460);
    EXPECT_TRUE(main.created_at_startup);
    EXPECT_TRUE(main.centered);
    EXPECT_FALSE(main.visible);
    EXPECT_FALSE(main.decorations);
    EXPECT_TRUE(main.transparent);
    EXPECT_EQ(main.background, (Rgba{0, 0, 0, 0}));
    EXPECT_FALSE(main.shadow);
    EXPECT_FALSE(main.resizable);
    EXPECT_TRUE(main.always_on_top);
    EXPECT_TRUE(main.skip_taskbar);
    EXPECT_TRUE(main.maximizable && main.minimizable && main.closable);
    EXPECT_TRUE(main.focused && main.focusable);
    EXPECT_FALSE(main.fullscreen || main.maximized || main.always_on_bottom ||
                 main.visible_on_all_workspaces || main.content_protected);
    EXPECT_TRUE(main.drag_drop_enabled);
    EXPECT_FALSE(main.incognito || main.zoom_hotkeys || main.browser_extensions || main.https_scheme);
    EXPECT_TRUE(main.javascript && main.link_previews && main.general_autofill);

    const auto& build = app_configuration().build;
    EXPECT_EQ(build.frontend_dist, "../dist");
    EXPECT_EQ(build.development_url, "http://localhost:1420");
    EXPECT_EQ(build.bundle_icons[0], "icons/icon.ico");
    EXPECT_EQ(build.bundle_icons[1], "icons/icon.png");
}

TEST(Configuration, SecurityPolicyHasEightDirectivesInOrder) {
    // Without hashes the script-src directive ends at 'self', with no trailing space.
    EXPECT_EQ(content_security_policy({}),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob:; connect-src ipc:; object-src 'none'; base-uri 'self'; "
              "frame-src 'none'");
    const std::string_view hashes[] = {"'sha256-a'", "'sha256-b'"};
    const std::string policy = content_security_policy(hashes);
    // The neighbouring separators show that the hashes keep their order and stay inside
    // script-src.
    EXPECT_NE(policy.find("; script-src 'self' 'sha256-a' 'sha256-b'; style-src"), std::string::npos)
        << policy;
    // Searches from style-src onwards, so a hash repeated in a later directive would be found.
    EXPECT_EQ(policy.find("sha256", policy.find("style-src")), std::string::npos) << policy;
}

TEST(AppContext, CarriesConfigurationGrantsTableAndBridge) {
    const std::string_view hash = "'sha256-x'";
    // An empty body is enough, as building the context does not unpack files.
    const EmbeddedFile file{"/index.html", "text/html", 0, {}};
    const EmbeddedAssets assets{{&file, 1}, {&hash, 1}, {}};
    const AppContext context = build_app_context(assets);
    EXPECT_EQ(context.configuration.identity.product_name, "Quorvel");
    EXPECT_EQ(context.package.package_name, "quorvel-desktop");
    EXPECT_EQ(context.page_grants.size(), 6u);
    ASSERT_EQ(context.assets.files.size(), 1u);
    // The same address means that the context views the caller's table, which must therefore
    // outlive it.
    EXPECT_EQ(context.assets.files.data(), &file);
    // The injected script is the web project's, byte for byte.
    std::ifstream in(QUORVEL_BRIDGE_SCRIPT_FILE, std::ios::binary);
    std::stringstream source;
    source << in.rdbuf();
    // If the file could not be read, its text would be empty and could match an empty script.
    EXPECT_FALSE(source.str().empty());
    EXPECT_EQ(context.bridge_script, source.str());
}

}  // namespace
}  // namespace quorvel::app
