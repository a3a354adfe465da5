// The audio routes and `/ws/audio` of a real agent with the no-op back end:
// the opening messages byte for byte, the client protocol, silence packets
// while capture runs, refusals, the ping time-out and shutdown.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using testkit::LocalAgent;
using testkit::WsClient;

// Starts a real agent for each test and talks to it over HTTP and WebSocket, mostly comparing
// whole reply texts, so a change in key order, spacing or wording fails as surely as a wrong
// value. The expected texts come first, then small helpers that read messages or send requests,
// then the tests. Messages are taken in order of arrival, so a test has to read a socket's opening
// messages before it can check the answer to anything it sent. Three tests use a local agent; the
// last pairs an Admin and a Viewer with a Tailscale agent to compare their rights.
const std::map<std::string, std::string> kNoop = {{"VIRELANT_AUDIO_BACKEND", "noop"}};

const std::string kHello =
    R"({"backend":"noop","capturing":false,"channel":"audio","message":"Audio WebSocket connected. No capture active.","type":"hello"})";
const std::string kProtocol =
    R"({"channels":2,"clock":"monotonic","mediaVersion":1,"message":"Media packet format is defined. Start capture to stream packets.","sampleRate":48000,"supportsAudioPackets":false,"type":"protocol"})";
// The closing brace is left off so that each use can finish the object: adding `}` gives the
// opening status message, and adding `,"wireCodec":"opus"}` gives the longer reply to `getStatus`.
const std::string kStatusFields =
    R"({"backend":"noop","bytesSent":0,"captureActive":false,"captureAvailable":false,"channels":2,"enabled":false,"lastPacketTimestampMs":0,"lastSequence":0,"message":"Noop backend is stopped. No audio is being captured.","packetsDropped":0,"packetsProduced":0,"packetsSent":0,"playbackAvailable":false,"sampleFormat":"pcm_f32","sampleRate":48000,"state":"stopped","type":"status")";
const std::string kTimedOut =
    R"({"message":"Audio socket timed out. Reconnect to continue.","type":"error"})";
const std::string kIdleRefused =
    R"({"message":"Only Admin/Controller can listen to internal audio. Idle sessions cannot receive audio.","type":"error"})";
const std::string kDisabledRefused =
    R"({"message":"Internal Audio is not enabled in this build.","type":"error"})";

// The single capture group is the sequence number, read as `match[1]`. The frame count is fixed:
// 960 frames at 48000 a second are 20 ms of sound, which is where the rate of 50 packets a second
// comes from.
const std::regex kSilence(
    R"re(\{"version":1,"kind":"audio","track_id":"audio\.system","sequence":([0-9]+),"timestamp_ms":[0-9]+,"duration_ms":null,"payload":\{"channels":2,"codec":"pcm_f32","frames":960,"sampleRate":48000\}\})re");

// The Admin's /ws connection (`admin`), then its /ws/audio socket (`ws`).
#define ADMIN_AND_AUDIO_SOCKET(agent)                  \
  std::string why;                                     \
  auto admin = (agent).connect_viewer(&why);           \
  ASSERT_TRUE(admin) << why;                           \
  auto ws = (agent).connect_viewer(&why, "/ws/audio"); \
  ASSERT_TRUE(ws) << why

// The server's close frame carried no code.
void expect_closed_without_code(WsClient& ws) {
  auto closed = ws.wait_closed(5s);
  // A failed ASSERT leaves only this helper, and the calling test goes on. It has to come before
  // the lines that dereference `closed`.
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->clean);
  EXPECT_EQ(closed->code, 0);
}

std::string text_of(std::optional<testkit::WsMessage> m) { return m && !m->binary ? m->data : "<none>"; }

testkit::HttpResponse post(LocalAgent& agent, const std::string& target, const std::string& body = {}) {
  auto r = testkit::http_request("127.0.0.1", agent.port(), "POST", target,
                                 {{"Content-Type", "application/json"}}, body, 15s);
  EXPECT_TRUE(r) << r.error();
  // After a failed request the caller gets a default response, so the test continues and its own
  // checks on status and body still run.
  return r ? *r : testkit::HttpResponse{};
}

// Sends no credentials. A status other than 200 is recorded as a failure but the body is still
// returned; no reply at all gives null JSON.
nlohmann::json audio_status(LocalAgent& agent) {
  auto r = testkit::http_request("127.0.0.1", agent.port(), "GET", "/api/audio/status", {}, {}, 10s);
  EXPECT_TRUE(r && r->status == 200);
  return r ? r->json() : nlohmann::json();
}

// The sequence numbers of the silence packets that arrive within `window`.
std::vector<std::uint64_t> silence_sequences(WsClient& ws, std::chrono::milliseconds window) {
  std::vector<std::uint64_t> out;
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < deadline) {
    // The time left is worked out again for each message, so the whole loop is held to `window`; a
    // fixed wait per message would start afresh with every packet and might not end while capture
    // runs.
    auto m = ws.next_message(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!m) break;
    std::smatch match;
    if (!m->binary && std::regex_match(m->data, match, kSilence)) {
      out.push_back(std::stoull(match[1]));
    } else {
      // The loop goes on after a wrong message, so one stray text does not hide the packets behind
      // it.
      ADD_FAILURE() << "not a silence packet: " << m->data.substr(0, 200);
    }
  }
  return out;
}

TEST(AudioE2e, OpeningMessagesClientProtocolAndSilencePackets) {
  LOCAL_AGENT_OR_SKIP(agent, kNoop);
  // The macro declares `why`, `admin` and `ws` in this scope, so it can be used once per test
  // body, and `admin` lives until the test ends.
  ADMIN_AND_AUDIO_SOCKET(agent);
  EXPECT_EQ(text_of(ws->next_message(5s)), kHello);
  EXPECT_EQ(text_of(ws->next_message(5s)), kProtocol);
  EXPECT_EQ(text_of(ws->next_message(5s)), kStatusFields + "}");
  EXPECT_TRUE(agent.wait_for_log(
      "event=da_ws_upgrade route=/ws/audio direct_access=false effective_auth_required=false"));

  ASSERT_TRUE(ws->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(text_of(ws->next_message(5s)), R"({"type":"pong"})");
  // `hello` is a type the server itself sends, but from a client it counts as unsupported.
  ASSERT_TRUE(ws->send_text(R"({"type":"hello"})"));
  EXPECT_EQ(text_of(ws->next_message(5s)), R"({"message":"Unsupported audio message type.","type":"error"})");
  ASSERT_TRUE(ws->send_binary("\x01\x02"));
  EXPECT_EQ(text_of(ws->next_message(5s)),
            R"({"message":"Binary audio data not supported yet.","type":"error"})");
  // Too long, or not JSON: no answer, and the socket stays open.
  ASSERT_TRUE(ws->send_text(R"({"type":"ping","pad":")" + std::string(9000, 'x') + "\"}"));
  ASSERT_TRUE(ws->send_text("not json"));
  // One wait covers both messages above, so an answer to either would show up here. The
  // `getStatus` that follows then proves that the socket still works.
  auto silent = ws->next_message(700ms);
  EXPECT_FALSE(silent) << silent->data;
  ASSERT_TRUE(ws->send_text(R"({"type":"getStatus"})"));
  EXPECT_EQ(text_of(ws->next_message(5s)), kStatusFields + R"(,"wireCodec":"opus"})");
  // The default of -1 makes a missing key fail. The one open audio socket is the one listener.
  EXPECT_EQ(audio_status(agent).value("listenerCount", -1), 1);

  // Capture on: about 50 silence packets a second, numbered from 1.
  auto started = post(agent, "/api/audio/start", R"({"codecs":["pcm_json"]})");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(
      started.body,
      R"({"codec":"pcm_json","globalState":"running","message":"Internal audio capture started.","success":true})");
  // `pcm_json` was asked for in the start request, so the packets are JSON text that `kSilence`
  // can match.
  auto first = silence_sequences(*ws, 2000ms);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), 1u);
  // Each number is exactly one above the last, so a lost, repeated or reordered packet fails.
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_EQ(first[i], first[i - 1] + 1);
  // Two seconds at 20 ms a packet make about 100. The lower bound leaves room for a slow machine;
  // the upper one catches packets sent faster than real time.
  EXPECT_GE(first.size(), 60u);
  EXPECT_LE(first.size(), 105u);
  const auto running = audio_status(agent);
  EXPECT_EQ(running.value("state", ""), "running");
  // The earlier `getStatus` reply said `opus`; the `codecs` list of the start request has changed
  // it.
  EXPECT_EQ(running.value("wireCodec", ""), "pcm_json");
  // The status request names no session, and the role comes back as idle even though an Admin is
  // connected.
  EXPECT_EQ(running.value("currentRole", ""), "idle");

  // Capture off: the packets end.
  auto stopped = post(agent, "/api/audio/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body,
            R"({"globalState":"stopped","message":"Internal audio capture stopped.","success":true})");
  (void)silence_sequences(*ws, 200ms);
  // The 200 ms read just before takes up packets that were already on their way, so anything that
  // arrives now was sent after the stop.
  auto after_stop = ws->next_message(600ms);
  EXPECT_FALSE(after_stop) << after_stop->data;

  // A new start begins at 1 again.
  ASSERT_EQ(post(agent, "/api/audio/start", R"({"codecs":["pcm_json"]})").status, 200);
  auto second = silence_sequences(*ws, 500ms);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front(), 1u);

  // SIGTERM during capture: the agent ends within its limits, in order.
  const auto term_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.process().send_signal(SIGTERM));
  // The wait is longer than the 8 s limit checked below, so a slow exit is reported as slow and
  // not as no exit at all.
  auto exited = agent.process().wait_exit(15s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(*exited, testkit::ExitStatus::exited(0));
  EXPECT_LT(std::chrono::steady_clock::now() - term_at, 8s);
  const std::string logs = agent.logs();
  EXPECT_NE(logs.find("audio engine stopped"), std::string::npos);
  EXPECT_EQ(logs.find("Audio shutdown: "), std::string::npos);
  // Compares positions in the log text: the audio engine's line has to stand before the agent's
  // own stopping line.
  EXPECT_LT(logs.find("audio engine stopped"), logs.find("da_agent_stopping"));
}

TEST(AudioE2e, SilentViewerTimesOut) {
  LOCAL_AGENT_OR_SKIP(agent, kNoop);
  std::string why;
  auto ws = agent.connect_viewer(&why, "/ws/audio");
  ASSERT_TRUE(ws) << why;
  // Hello, protocol and status have to be read first, or the wait below would return one of them.
  // The client sends nothing at all, not even a ping.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ws->next_message(5s));
  auto timed_out = ws->next_message(35s);
  EXPECT_EQ(text_of(timed_out), kTimedOut);
  expect_closed_without_code(*ws);
}

TEST(AudioE2e, FeatureSwitchOff) {
  // The parentheses keep the commas inside the map from splitting it into several macro arguments.
  LOCAL_AGENT_OR_SKIP(agent, (std::map<std::string, std::string>{{"VIRELANT_AUDIO_BACKEND", "noop"},
                                                                 {"VIRELANT_FEATURE_INTERNAL_AUDIO", "0"}}));
  ADMIN_AND_AUDIO_SOCKET(agent);
  // The upgrade itself succeeds. The refusal comes as the first message, where `hello` would be,
  // and the close follows it.
  EXPECT_EQ(text_of(ws->next_message(5s)), kDisabledRefused);
  expect_closed_without_code(*ws);

  const auto status = audio_status(agent);
  // The default is the opposite of the expected value, so a missing key fails too.
  EXPECT_EQ(status.value("internalAudioEnabled", true), false);
  EXPECT_EQ(status.value("internalAudioUnavailableReason", ""),
            "Internal Audio is not enabled in this build.");
  auto start = post(agent, "/api/audio/start");
  EXPECT_EQ(start.status, 403);
  EXPECT_EQ(start.body, R"({"error":"Internal Audio is not enabled in this build."})");
  // Stop still answers 200 with the feature off; only start is refused.
  EXPECT_EQ(post(agent, "/api/audio/stop").status, 200);
}

TEST(AudioE2e, IdleViewerIsRefusedOnATailscaleAddress) {
  constexpr const char* kHost = "100.64.1.7";
  std::string why;
  auto t = testkit::TailscaleAgent::start(&why, "vl-audio", kHost, kNoop);
  if (!t) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  auto admin_pair = t->pair(t->code);
  ASSERT_EQ(admin_pair.status, 200) << admin_pair.body;
  const std::string admin_token = admin_pair.json().value("session_token", "");
  // The first code went to the Admin. The signal makes the agent print a new one, which pairs the
  // Viewer.
  t->agent.send_signal(SIGUSR1);
  const std::string marker = "Pairing code regenerated (SIGUSR1): ";
  const auto notice = t->agent.wait_for_stdout_line(marker, 10s);
  ASSERT_TRUE(notice);
  // The code is the six characters right after the marker.
  auto viewer_pair = t->pair(notice->substr(notice->find(marker) + marker.size(), 6));
  ASSERT_EQ(viewer_pair.status, 200) << viewer_pair.body;
  const std::string viewer_token = viewer_pair.json().value("session_token", "");

  const std::string origin = t->origin();
  auto ran = t->ns.run_inside([&] {
    // Connects, authenticates with the token and waits for `session_auth_ok`, so the next message
    // the caller reads belongs to the route itself. The checks are EXPECT because ASSERT needs a
    // function that returns void.
    auto open = [&](const std::string& target, const std::string& token) {
      auto ws = WsClient::connect(kHost, t->port, target, {{"Origin", origin}});
      EXPECT_TRUE(ws) << ws.error().message;
      EXPECT_TRUE(ws->send_text(nlohmann::json{{"type", "session_auth"}, {"token", token}}.dump()));
      EXPECT_TRUE(testkit::next_of_type(*ws, "session_auth_ok"));
      return std::move(*ws);
    };
    // The Admin connects before the Viewer, and both sockets stay open to the end of the lambda,
    // which keeps the Viewer idle for the checks below.
    auto admin_ws = open("/ws", admin_token);
    auto viewer_ws = open("/ws", viewer_token);

    auto refused = open("/ws/audio", viewer_token);
    EXPECT_EQ(text_of(refused.next_message(5s)), kIdleRefused);
    expect_closed_without_code(refused);

    // The same route and address accept the Admin's token, so it is the role that decides.
    auto listening = open("/ws/audio", admin_token);
    EXPECT_EQ(text_of(listening.next_message(5s)), kHello);

    // While the Admin is still connected: once its socket closes, the Viewer
    // may be promoted in its place.
    auto idle_status = t->request("GET", "/api/audio/status", {{"Authorization", "Bearer " + viewer_token}});
    EXPECT_EQ(idle_status.status, 200);
    EXPECT_EQ(idle_status.json().value("currentRole", ""), "idle");
    EXPECT_EQ(idle_status.json().value("unavailableReason", ""),
              "Only Admin/Controller can use internal audio.");
    // Without a token the answer is 401 here, while the local agent answers the same request with
    // 200.
    EXPECT_EQ(t->request("GET", "/api/audio/status").status, 401);
    auto idle_start =
        t->request("POST", "/api/audio/start",
                   {{"Authorization", "Bearer " + viewer_token}, {"Content-Type", "application/json"}},
                   R"({"codecs":["opus"]})");
    EXPECT_EQ(idle_start.status, 403);
    EXPECT_EQ(idle_start.body, R"({"error":"Only Admin can start internal audio."})");
  });
  EXPECT_TRUE(ran.has_value());
  t->agent.send_signal(SIGTERM);
  EXPECT_TRUE(t->agent.wait_exit(20s));
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID
