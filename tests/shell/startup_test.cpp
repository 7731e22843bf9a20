// Start-up: which road a start takes, the compiled-in context and the identity check.
#include <gtest/gtest.h>

#include "shell/app_context.hpp"
#include "shell/desktop.hpp"
#include "shell_test_support.hpp"

namespace tollerwick_drovane {
namespace {

// Removed from the child's environment so it sees neither an X11 nor a Wayland display.
const std::vector<std::string> NO_DISPLAY = {"DISPLAY", "WAYLAND_DISPLAY"};

// XDG_DATA_HOME points into the temporary folder, so the run writes no data outside it; both flags
// must exit 0 and print nothing on either stream.
TEST(Startup, HookFlagsTakeTheHookRoadWithoutADisplay) {
  shell_test::TempDir dir;
  for (std::string flag : {"--skill-hook", "--skill-report"}) {
    auto run = shell_test::run_process(
        {DROVANE_EXECUTABLE, flag, (dir.path() / "root").string(), "0f8fad5b-d9cb-469f-a165-70867728950e"},
        NO_DISPLAY, {"XDG_DATA_HOME=" + dir.path().string()});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_EQ(run.out, "") << flag;
    EXPECT_EQ(run.err, "") << flag;
  }
}

// Both a bare start and a start with an unknown flag take the desktop road, which fails without a
// display.
TEST(Startup, ADesktopStartWithoutADisplayCannotStart) {
  shell_test::TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{DROVANE_EXECUTABLE},
                                        std::vector<std::string>{DROVANE_EXECUTABLE, "--other"}}) {
    auto run = shell_test::run_process(args, NO_DISPLAY, {"XDG_DATA_HOME=" + dir.path().string()});
    // The argument count labels which of the two starts failed.
    EXPECT_EQ(run.status, 101) << args.size();
    EXPECT_TRUE(run.err.starts_with("Could not start Tollerwick: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
    // The first newline must be the last character: for "Could not start Tollerwick: x\n", 30
    // characters long, find returns 29.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(AppContextTest, CarriesTheBuildsIdentityWindowAndPolicy) {
  const AppContext c = build_app_context();
  EXPECT_EQ(c.product_name, "Tollerwick Drovane");
  EXPECT_EQ(c.identifier, "io.tollerwick.drovane");
  EXPECT_EQ(c.version, "0.1.0-rc.1");
  EXPECT_EQ(c.package_name, "tollerwick-drovane");
  EXPECT_EQ(c.package_version, c.version);
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Tollerwick Drovane");
  EXPECT_EQ(c.window.width, 960);
  EXPECT_EQ(c.window.height, 760);
  EXPECT_EQ(c.window.min_width, 360);
  EXPECT_EQ(c.window.min_height, 400);
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'none'");
  // 4096 bytes is 32 by 32 pixels at 4 bytes each; byte 3 is the alpha of the top-left pixel and
  // (16 * 32 + 16) * 4 + 3 = 2115 is the alpha of the pixel at row 16, column 16.
  ASSERT_EQ(c.icon.size(), 4096u);
  // Opaque somewhere, transparent in the corners.
  EXPECT_EQ(c.icon[3], 0);
  EXPECT_EQ(c.icon[(16 * 32 + 16) * 4 + 3], 0xff);
  EXPECT_FALSE(c.assets.empty());
  // The unchanged context must pass against the identifier and version built into this test.
  EXPECT_TRUE(build_identity_check(c, ENTRY_IDENTIFIER, ENTRY_VERSION));
}

TEST(AppContextTest, IdentityMustMatchByteForByte) {
  struct Case {
    std::string identifier;
    std::optional<std::string> version;
  };
  // Each case changes one thing: a letter's case, a trailing space, the candidate number, "RC" in
  // capitals, a missing or empty version, or an empty identifier.
  const std::vector<Case> differing = {
      {"io.tollerwick.drovanE", "0.1.0-rc.1"}, {"io.tollerwick.drovane ", "0.1.0-rc.1"},
      {"io.tollerwick.drovane", "0.1.0-rc.2"}, {"io.tollerwick.drovane", "0.1.0-RC.1"},
      {"io.tollerwick.drovane", std::nullopt}, {"io.tollerwick.drovane", ""},
      {"", "0.1.0-rc.1"},
  };
  for (const auto& c : differing) {
    // A fresh context for each case, so one case's change does not carry into the next.
    AppContext context = build_app_context();
    context.identifier = c.identifier;
    context.version = c.version;
    EXPECT_FALSE(build_identity_check(context, ENTRY_IDENTIFIER, ENTRY_VERSION))
        << c.identifier << " " << c.version.value_or("(none)");
  }
}

}  // namespace
}  // namespace tollerwick_drovane
