/*
 * Sends requests to the mounted download routes and checks which refusal wins when several apply:
 * a malformed body gives 422 with or without a token, a missing token gives 401, and a session
 * that is not the Viewer Admin gets 403. One AppState serves the whole first test, because the
 * token is created in it and the routes must look the session up there. The second test leaves
 * HTTP out and calls the body parsers directly.
 */
#include "server/files/downloads/downloads_api.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/http/router.hpp"
#include "server/http/testing.hpp"

namespace virelant::downloads {
namespace {

// A paired Viewer that is not the Viewer Admin (the roster names no Admin).
TEST(DownloadRoutes, OnlyTheViewerAdminMayChooseAndNobodyChoosesDirectly) {
  // mkdtemp writes the chosen suffix over the six X characters, so the template has to be a
  // writable array and not a pointer to a literal.
  char tmpl[] = "/tmp/virelant-routes-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  auto state = std::make_shared<AppState>();
  state->mode_requires_pairing = true;
  state->download_sources = std::make_shared<const DownloadSources>(
      PermissionStore::for_source(dir / "download-source-t.json"), std::nullopt, std::nullopt,
      Components{"Virelant", "downloads"}, true);
  const std::string token = create_session(*state).token;
  http::Router router;
  mount_download_routes(router, state);

  // Leaving out the authorization header is the only difference that with_token makes, so a 401
  // and a 403 for the same target and body can differ only by the session.
  auto post = [&](std::string_view target, std::string body, bool with_token) {
    http::Headers headers;
    headers.add("content-type", "application/json");
    if (with_token) headers.add("authorization", "Bearer " + token);
    return http::testing::handle(router,
                                 http::Request::make(http::Method::Post, target, headers, std::move(body)));
  };
  struct Case {
    std::string_view target;
    std::string body;
  };
  // All three bodies are well formed; otherwise the 422 of the body check would hide the refusals
  // expected below.
  const Case cases[] = {{"/api/downloads/folders", R"({"path":[]})"},
                        {"/api/downloads/access", R"({"location":"other"})"},
                        {"/api/downloads/source", R"({"path":[]})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto refused = post(c.target, c.body, true);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body_text(),
              R"({"code":"FORBIDDEN","error":"Only the Viewer Admin can choose the download folder"})");
    const auto unauthenticated = post(c.target, c.body, false);
    EXPECT_EQ(unauthenticated.status, 401);
  }
  // The body is read before the session check.
  EXPECT_EQ(post("/api/downloads/source", R"({"path":["a","."]})", false).status, 422);
  // This request carries a valid token and still gets 422 rather than 403, so the body is also
  // judged before the Admin check. The unknown member "extra" alone makes it invalid.
  EXPECT_EQ(post("/api/downloads/folders", R"({"path":[],"extra":1})", true).status, 422);
  EXPECT_EQ(post("/api/downloads/access", R"({"location":"elsewhere"})", true).status, 422);

  auto list = http::testing::handle(router, http::Request::make(http::Method::Get, "/api/downloads/list",
                                                                {{"authorization", "Bearer " + token}}));
  // The session refused above may still list. The assertion ends the test here on failure, since
  // the parse below needs a JSON body.
  ASSERT_EQ(list.status, 200) << list.body_text();
  const auto body = nlohmann::json::parse(list.body_text());
  EXPECT_FALSE(body.at("can_choose").get<bool>());
  EXPECT_FALSE(body.at("change_pending").get<bool>());
  std::filesystem::remove_all(dir);
}

TEST(DownloadRoutes, RequestBodiesAlsoComeAsArrays) {
  // Array elements fill the fields by position: the second one becomes path, and a null in third
  // place is accepted.
  auto folder = FolderRequest::from_json(nlohmann::json::parse(R"(["x",["a"],null])"));
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->has_location);
  EXPECT_EQ(folder->path, Components{"a"});
  // A null path counts as an absent one, so the optional stays empty and parsing succeeds.
  auto access = AccessRequestBody::from_json(nlohmann::json::parse(R"({"location":"desktop","path":null})"));
  ASSERT_TRUE(access) << access.error();
  EXPECT_EQ(access->location, download_permissions::Location::Desktop);
  EXPECT_FALSE(access->path);
  EXPECT_EQ(FolderRequest::from_json(nlohmann::json::parse(R"({"path":[""]})")).error(),
            "path: empty path component");
}

}  // namespace
}  // namespace virelant::downloads
