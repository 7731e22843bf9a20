// The update check against a loopback service: the version comparison, its failure texts and its body cap.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "service/client.hpp"
#include "update/update_check.hpp"

namespace update {
namespace {

using service::status_text;

// Each test gets its own loopback service; at() prefixes a path with the service origin, and
// document() is the release document's address that check_updates is pointed at.
class UpdateCheck : public ::testing::Test {
 protected:
  fake::FakeService service;
  std::string at(std::string_view path) const { return service.origin() + std::string(path); }
  std::string document() const { return at("/downloads/drovane/latest.json"); }
  // Tests call this again for every case, so each check is expected to see the reply given just
  // before it.
  void serve(fake::Reply reply) { service.on("GET", "/downloads/drovane/latest.json", std::move(reply)); }
};

TEST_F(UpdateCheck, ComparesTheNamedVersionByteForByte) {
  // Only the exact current string "0.1.0-rc.1" means no update. "0.0.9" is lower yet is reported
  // available, and "0.1.0-RC.1" differs only in case, so the check is not a semantic version
  // comparison. An empty or non-version string is also reported as available rather than rejected.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.1.0-rc.1", false}, {"0.1.0", true}, {"0.0.9", true}, {"0.1.0-RC.1", true}, {"", true}, {"not a version", true}};
  for (const auto& [version, available] : cases) {
    serve({200, nlohmann::json{{"version", version}, {"notes", "x"}}.dump()});
    auto result = check_updates(document());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->dump(), nlohmann::json({{"available", available}, {"current", "0.1.0-rc.1"}, {"latest", version}}).dump());
  }
  // The last recorded request comes from the final case; it must be a plain GET with no
  // Authorization header.
  const auto seen = service.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_FALSE(seen.header("Authorization"));
}

TEST_F(UpdateCheck, FailuresGiveTheirTexts) {
  // A version that is not a string, an absent version or a non-object top level gives the
  // missing-version text. Unparseable bodies, empty bodies and duplicate keys give the unreadable
  // text. A non-200 status gives status_text for that code.
  const std::vector<std::pair<fake::Reply, std::string>> cases = {
      {{200, R"({"version":1})"}, std::string(text::RELEASE_VERSION_MISSING)},
      {{200, R"({"name":"x"})"}, std::string(text::RELEASE_VERSION_MISSING)},
      {{200, R"(["0.1.0"])"}, std::string(text::RELEASE_VERSION_MISSING)},
      {{200, "<html>"}, std::string(text::RELEASE_UNREADABLE)},
      {{200, ""}, std::string(text::RELEASE_UNREADABLE)},
      {{200, R"({"version":"1","version":"2"})"}, std::string(text::RELEASE_UNREADABLE)},
      {{200, R"({"version":"0.2.0"})", {}, 5}, std::string(text::RELEASE_UNREADABLE)},
      {{404, R"({"version":"0.2.0"})"}, status_text(404)},
      {{302, "", {{"Location", "/elsewhere"}}}, status_text(302)},
  };
  for (const auto& [reply, expected] : cases) {
    serve(reply);
    auto result = check_updates(document());
    ASSERT_FALSE(result) << reply.body;
    EXPECT_EQ(result.error(), expected) << reply.body;
  }
  // The 302 names a Location, and no request ever reaching /elsewhere shows that redirects are not
  // followed.
  EXPECT_EQ(service.hits("/elsewhere"), 0u);
}

TEST_F(UpdateCheck, ADocumentIsReadWholeUpToEightMebibytes) {
  const std::size_t cap = 8u * 1024u * 1024u;
  const std::string head = R"({"version":"0.2.0","pad":")";
  // The head is 26 bytes and the closing quote and brace are 2, so the padding is 8388608 - 26 - 2
  // = 8388580 'a's and the body is exactly 8 MiB.
  const std::string exact = head + std::string(cap - head.size() - 2, 'a') + "\"}";
  serve({200, exact});
  auto result = check_updates(document());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["latest"], "0.2.0");
  // Trailing whitespace is still valid JSON, so this body of 8388609 bytes fails only because of
  // the size cap.
  serve({200, exact + " "});
  result = check_updates(document());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), text::RELEASE_UNREADABLE);
}

}  // namespace
}  // namespace update
