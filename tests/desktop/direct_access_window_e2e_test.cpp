// Direct Access through the real window, signed in against the scripted
// account service, in a network namespace where the edge proxy on
// 127.0.0.1:18080 stands in front of the agent's proxy ingress: the
// endpoint verified, the Trusted Validator enrolled by the simulated device
// through the dialog's QR code, Direct Access turned on by the confirmation,
// its secure link masked until revealed, and turned off again.
#include <regex>

#include "tests/desktop/panel_window.hpp"
#include "tests/support/edge_proxy.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/qr_image.hpp"
#include "tests/support/validator_simulator.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

const std::string kEdgeOrigin = "http://127.0.0.1:18080";
constexpr std::string_view kVerified = "Endpoint verified. This address routes to this Virelant device.";

// `count` bullets, as a hidden part of a link shows.
std::string bullets(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\u2022";
  return out;
}

class DirectAccessWindow : public PanelWindow {
 protected:
  void SetUp() override {
    PanelWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto proxy = EdgeProxy::start(ns_->name());
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_.emplace(std::move(*proxy));
  }

  // A request to the edge from inside the namespace, as a browser there sends it.
  HttpResponse edge(const std::string& method, const std::string& target, HttpHeaders headers = {},
                    const std::string& body = {}) {
    if (method == "POST") headers.add("Origin", kEdgeOrigin);
    if (!body.empty()) headers.add("Content-Type", "application/json");
    std::expected<HttpResponse, std::string> answer = std::unexpected(std::string("not sent"));
    const auto inside =
        ns_->run_inside([&] { answer = http_request("127.0.0.1", 18080, method, target, headers, body); });
    EXPECT_TRUE(inside) << inside.error();
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(HttpResponse{});
  }

  // The texts of every element `selector` finds.
  static ordered texts_of(Desktop& d, const std::string& selector) {
    return eval(
        d, "return [...document.querySelectorAll(" + js(selector) + ")].map((e) => e.textContent);")["ok"];
  }

  std::optional<EdgeProxy> proxy_;
};

TEST_F(DirectAccessWindow, VerifiedEnrolledThroughTheQrTurnedOnRevealedAndTurnedOff) {
  Desktop d = start_signed_in();
  ASSERT_TRUE(click(d, "[data-option=direct-access]"));
  ASSERT_TRUE(await(d,
                    "return document.querySelector('[data-option=direct-access] .option-select')"
                    ".getAttribute('aria-pressed') === 'true';"));

  // The endpoint, typed and verified: the agent starts for it.
  ASSERT_TRUE(await(d,
                    "const input = document.getElementById('da-endpoint');"
                    "if (!input || input.disabled) return false;"
                    "input.value = '127.0.0.1:18080';"
                    "input.dispatchEvent(new Event('input', {bubbles: true}));"
                    "return true;"));
  ASSERT_TRUE(click(d, "[data-da-panel=setup]", "Verify Endpoint"));
  const std::string result = "[data-da-panel=setup] .da-result.verified span:last-child";
  ASSERT_TRUE(wait_until([&] { return text_of(d, result) == kVerified; }, 120s))
      << text_of(d, "[data-da-panel=setup]") << stderr_of(d);
  EXPECT_EQ(eval(d, "return document.getElementById('da-endpoint').value;")["ok"], kEdgeOrigin);

  // The enrollment dialog: the QR code an image of a data URL that the page
  // loaded (WebKit gives an SVG image the size it is shown at, so its own size
  // is read from the document), decoding to the dialog's link on the edge's origin.
  ASSERT_TRUE(click(d, "[data-da-block=validator]", "Set Up Trusted Validator"));
  const std::string qr = "[role=dialog] img.da-qr";
  ASSERT_TRUE(await(d, "const img = document.querySelector(" + js(qr) +
                           "); return img !== null && img.complete && img.naturalWidth > 0;"))
      << text_of(d, "[role=dialog]");
  const ordered svg =
      eval(d, "const src = document.querySelector(" + js(qr) +
                  ").src; return src.startsWith('data:image/svg+xml') ? "
                  "decodeURIComponent(src.slice(src.indexOf(',') + 1)) : src.slice(0, 40);")["ok"];
  ASSERT_TRUE(svg.is_string());
  ASSERT_TRUE(svg.get<std::string>().starts_with("<")) << svg.dump();
  const SvgSize size = svg_size(svg.get<std::string>());
  EXPECT_EQ(size.width, size.height);
  EXPECT_GE(size.width, 320);
  const auto decoded = decode_svg_qr(svg.get<std::string>());
  ASSERT_TRUE(decoded) << decoded.error();
  const ordered links = eval(
      d,
      "return [...document.querySelectorAll('[role=dialog] a')]"
      ".filter((a) => a.textContent === 'Open enrollment link').map((a) => a.getAttribute('href'));")["ok"];
  ASSERT_EQ(links.size(), 1u) << links.dump();
  const std::string link = links[0];
  EXPECT_EQ(*decoded, link);
  ASSERT_TRUE(link.starts_with(kEdgeOrigin + "/")) << link;
  // Clicked, it opens in the user's browser, and the window stays on the panel.
  ASSERT_TRUE(await(d,
                    "[...document.querySelectorAll('[role=dialog] a')].find((a) => a.textContent === "
                    "'Open enrollment link').click(); return true;"));
  EXPECT_TRUE(wait_until([&] { return opened() == std::vector<std::string>{"1 " + link}; }, 30s));
  EXPECT_EQ(eval(d, "return document.querySelector(" + js(qr) + ") !== null;")["ok"], true);

  // The simulated device opens the link and submits its key.
  ValidatorSimulator device;
  const auto opened_link = edge("GET", link.substr(kEdgeOrigin.size()));
  ASSERT_EQ(opened_link.status, 303) << opened_link.body;
  const std::string cookie = opened_link.headers.get("set-cookie").value_or("");
  ASSERT_TRUE(cookie.starts_with("virelant_validator_enrollment=")) << cookie;
  const auto submitted =
      edge("POST", "/api/validator/enrollment/candidate", {{"Cookie", cookie.substr(0, cookie.find(';'))}},
           R"({"public_key":")" + device.public_key_text() + R"(","display_label":"Desk Phone"})");
  ASSERT_EQ(submitted.status, 200) << submitted.body;

  // The dialog's poll finds the candidate; its confirmation turns Direct Access on.
  const std::string candidate = "[role=dialog] .da-candidate dd";
  EXPECT_TRUE(wait_until([&] { return texts_of(d, candidate).size() == 2; }, 30s))
      << text_of(d, "[role=dialog]");
  EXPECT_EQ(texts_of(d, candidate), ordered({"Desk Phone", device.fingerprint()}));
  ASSERT_TRUE(click(d, "[role=dialog]", "Confirm Validator"));
  ASSERT_TRUE(shows(d, "[data-da-banner=active] strong", "Direct Access is active"))
      << text_of(d, "[data-page=access]");
  EXPECT_TRUE(await(d, "return document.querySelector('[role=dialog]') === null;"));
  const ordered status = d.ok("get_direct_access_status");
  EXPECT_EQ(status["active"], true) << status.dump();
  EXPECT_EQ(status["validator_enrolled"], true) << status.dump();

  // The secure link: masked until Reveal, then the one that opens the entrance.
  const std::string field = "[data-card=target-url] .da-link";
  EXPECT_TRUE(shows(d, field, kEdgeOrigin + "/c/" + bullets(12))) << text_of(d, "[data-card=target-url]");
  ASSERT_TRUE(click(d, "[data-card=target-url]", "Reveal"));
  ASSERT_TRUE(
      await(d, "return document.querySelector(" + js(field) + ").textContent.indexOf('\u2022') < 0;"));
  const std::string secure = text_of(d, field);
  ASSERT_TRUE(std::regex_match(secure, std::regex(R"(http://127\.0\.0\.1:18080/c/[A-Za-z0-9_-]{43})")))
      << secure;
  EXPECT_EQ(edge("GET", secure.substr(kEdgeOrigin.size())).status, 303);

  // Turn Off, confirmed in its dialog: the link stops opening the entrance.
  ASSERT_TRUE(click(d, "[data-da-banner=active]", "Turn Off Direct Access"));
  ASSERT_TRUE(shows(d, "[role=dialog] h2", "Turn Off Direct Access"));
  ASSERT_TRUE(click(d, "[role=dialog]", "Turn Off"));
  EXPECT_TRUE(shows(d, "[data-da-banner=off] strong", "Direct Access is currently off."))
      << text_of(d, "[data-page=access]");
  EXPECT_EQ(d.ok("get_direct_access_status")["active"], false);
  EXPECT_NE(edge("GET", secure.substr(kEdgeOrigin.size())).status, 303);

  // Neither secret went into the desktop's log or its standard error.
  const std::string said = stderr_of(d) + d.ok("get_server_status")["logs"].dump();
  for (const std::string& secret : {link.substr(link.rfind('/') + 1), secure.substr(secure.rfind('/') + 1)}) {
    EXPECT_EQ(said.find(secret), std::string::npos) << "a secret was written down";
  }
  EXPECT_EQ(d.ok("stop_server")["state"], "stopped");
  EXPECT_EQ(d.finish(), ExitStatus::exited(0)) << stderr_of(d);
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID
