// Screen updates as a Viewer receives them, from the agent (/ws image
// updates) or from a VNC server (RFB), on the same private Xvfb screen and
// the same workload. Run by bench/screen_compare.sh, which starts the
// server; this program draws, receives, acknowledges and reports.
//
//   screen_update_bench --target agent|vnc --port P --display :N
//       --mode latency|load|click|idle|huge_pointer [--viewers N] [--seconds S] [--samples K]
//       [--server-pid PID] [--xvfb-pid PID] [--encoding tight|zrle|raw]
//       [--quality Q] [--workload scroll|w1|w3|pointer] [--fps F]
//       [--screen w1|still] [--pointer hidden|shown] [--move-before-ms M]
//
// Load workloads: scroll (desktop-like content scrolled, every pixel
// changes), w1 (a 256x256 block moving plus a frame counter in a corner),
// w3 (full-screen noise), pointer (the pointer moving in circles over the
// still picture); drawn --fps times a second (10).
//
// Click mode: W1 drawn at --fps while the first Viewer clicks --samples times
// on a marker that changes colour at every press; click to pixel is the time
// from sending the click to having decoded the new colour (the agent's JPEG
// is decoded; a VNC rectangle over the marker counts as it arrives).
// --screen still: nothing but the marker changes. --pointer: the window's
// pointer invisible or the arrow (default: the screen's own). --move-before-ms:
// the Viewer moves the pointer off the click spot that long before each click.
//
// Idle mode: a still screen and --viewers Viewers (1) connected; after the
// first picture has settled, the server's CPU and its threads' wake-ups
// (runs from /proc/<pid>/task/*/schedstat, context switches from .../status)
// over --seconds, by thread name.
//
// Huge pointer mode: W1 drawn at --fps; after a few seconds the window's
// pointer becomes an 8192x8192 ARGB one (--side) for --seconds, then a 16x16
// one for 10 s more. The longest time without an update from the big
// pointer on, and the server's resident memory before, at its peak and 10 s
// after the small pointer replaced the big one (needs --server-pid).
//
// Exit status: 0 measured, 1 usage or set-up error, 3 no image updates.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/screen/agent_viewer.hpp"
#include "bench/screen/latency.hpp"
#include "bench/screen/proc_stats.hpp"
#include "bench/screen/rfb_client.hpp"
#include "bench/screen/workload.hpp"

namespace {

using namespace std::chrono_literals;
using namespace virelant::bench::screen;

struct Options {
  std::string target;
  std::uint16_t port = 0;
  std::string display;
  std::string mode;
  int viewers = 1;
  int seconds = 20;
  int samples = 40;
  pid_t server_pid = 0;
  pid_t xvfb_pid = 0;
  std::string encoding = "tight";
  int quality = 85;
  std::string workload = "scroll";
  int fps = 10;
  std::string screen = "w1";
  std::string pointer;
  int move_before_ms = 0;
  int side = 8192;
};

std::optional<long> number(const std::string& s) {
  long v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Options> parse_args(int argc, char** argv) {
  std::map<std::string, std::string> kv;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key.rfind("--", 0) != 0) return std::nullopt;
    kv[key.substr(2)] = argv[i + 1];
  }
  if (argc % 2 == 0) return std::nullopt;
  Options o;
  o.target = kv["target"];
  o.display = kv["display"];
  o.mode = kv["mode"];
  const auto num = [&](const char* key, long lo, long hi, long fallback) -> std::optional<long> {
    if (!kv.contains(key)) return fallback;
    auto v = number(kv[key]);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
  };
  auto port = num("port", 1, 65535, 0);
  // No Viewer at all measures an idle server on its own.
  auto viewers = num("viewers", kv["mode"] == "idle" ? 0 : 1, 64, 1);
  auto seconds = num("seconds", 1, 3600, 20);
  auto samples = num("samples", 1, 1000, 40);
  auto server = num("server-pid", 0, 1L << 30, 0);
  auto xvfb = num("xvfb-pid", 0, 1L << 30, 0);
  auto quality = num("quality", 1, 100, 85);
  auto fps = num("fps", 1, 120, 10);
  auto move_before = num("move-before-ms", 0, 250, 0);
  if (!port || !viewers || !seconds || !samples || !server || !xvfb || !quality || !fps || !move_before ||
      *port == 0)
    return std::nullopt;
  o.move_before_ms = static_cast<int>(*move_before);
  auto side = num("side", 16, 8192, 8192);
  if (!side) return std::nullopt;
  o.side = static_cast<int>(*side);
  if (kv.contains("screen")) o.screen = kv["screen"];
  if (kv.contains("pointer")) o.pointer = kv["pointer"];
  if ((o.screen != "w1" && o.screen != "still") ||
      (!o.pointer.empty() && o.pointer != "hidden" && o.pointer != "shown"))
    return std::nullopt;
  o.fps = static_cast<int>(*fps);
  if (kv.contains("workload")) o.workload = kv["workload"];
  if (o.workload != "scroll" && o.workload != "w1" && o.workload != "w3" && o.workload != "pointer")
    return std::nullopt;
  o.port = static_cast<std::uint16_t>(*port);
  o.viewers = static_cast<int>(*viewers);
  o.seconds = static_cast<int>(*seconds);
  o.samples = static_cast<int>(*samples);
  o.server_pid = static_cast<pid_t>(*server);
  o.xvfb_pid = static_cast<pid_t>(*xvfb);
  o.quality = static_cast<int>(*quality);
  if (kv.contains("encoding")) o.encoding = kv["encoding"];
  if ((o.target != "agent" && o.target != "vnc") ||
      (o.mode != "latency" && o.mode != "load" && o.mode != "click" && o.mode != "idle" &&
       o.mode != "huge_pointer") ||
      o.display.empty()) {
    return std::nullopt;
  }
  return o;
}

// One Viewer on its own thread, recording every update it receives.
class Viewer {
 public:
  virtual ~Viewer() = default;
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<UpdateRecord> take() {
    std::lock_guard lock(mu_);
    return std::move(updates_);
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return updates_.size();
  }
  // Why the connection ended, unless we ended it.
  std::string end_reason() const {
    std::lock_guard lock(mu_);
    return stopping_ ? std::string() : end_;
  }
  // A left click at (x, y); a move when `press` is false.
  virtual bool click(std::uint32_t x, std::uint32_t y, bool press) = 0;
  // Whatever the Viewer must do before its input counts.
  virtual void take_control() {}
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    unblock();
  }

 protected:
  void record(UpdateRecord r) {
    std::lock_guard lock(mu_);
    updates_.push_back(std::move(r));
  }
  void ended(std::string why) {
    std::lock_guard lock(mu_);
    end_ = std::move(why);
  }
  virtual void unblock() = 0;
  std::thread thread_;

 private:
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<UpdateRecord> updates_;
  std::string end_;
};

class AgentSide final : public Viewer {
 public:
  AgentSide(std::unique_ptr<AgentViewer> v, bool probe) : v_(std::move(v)) {
    if (probe) v_->probe(kMarker.x + kMarker.width / 2, kMarker.y + kMarker.height / 2);
    thread_ = std::thread([this] { ended(v_->run([this](UpdateRecord r) { record(std::move(r)); }).why); });
  }
  ~AgentSide() override {
    unblock();
    join();
  }
  void unblock() override { v_->shutdown(); }
  // With no controller yet, the request is granted at once.
  void take_control() override { v_->send_text(R"({"type":"request_control"})"); }
  bool click(std::uint32_t x, std::uint32_t y, bool press) override {
    const auto at = "\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y);
    return v_->send_text(press ? "{\"type\":\"mouseClick\",\"button\":\"left\"," + at + "}"
                               : "{\"type\":\"mousemove\"," + at + "}");
  }

 private:
  std::unique_ptr<AgentViewer> v_;
};

class VncSide final : public Viewer {
 public:
  explicit VncSide(std::unique_ptr<RfbClient> c) : c_(std::move(c)) {
    thread_ = std::thread([this] { ended(loop()); });
  }
  ~VncSide() override {
    unblock();
    join();
  }
  void unblock() override { c_->shutdown(); }
  bool click(std::uint32_t x, std::uint32_t y, bool press) override {
    const auto px = static_cast<std::uint16_t>(x), py = static_cast<std::uint16_t>(y);
    if (!press) return c_->pointer(0, px, py).has_value();
    return c_->pointer(1, px, py).has_value() && c_->pointer(0, px, py).has_value();
  }

 private:
  std::string loop() {
    if (auto r = c_->request_update(false); !r) return r.error();
    for (;;) {
      auto msg = c_->next();
      if (!msg) return msg.error();
      if (msg->type != 0) continue;
      const auto arrived = Clock::now();
      // The next request goes out at once: one update in flight, as the
      // agent's Viewer acknowledges each image.
      if (auto r = c_->request_update(true); !r) return r.error();
      if (msg->rects.empty()) continue;
      record({arrived, msg->bytes, std::move(msg->rects), msg->jpeg_rects});
    }
  }
  std::unique_ptr<RfbClient> c_;
};

std::optional<std::vector<std::unique_ptr<Viewer>>> connect_viewers(const Options& o) {
  std::vector<std::unique_ptr<Viewer>> out;
  for (int i = 0; i < o.viewers; ++i) {
    if (o.target == "agent") {
      auto v = AgentViewer::connect(o.port);
      if (!v) {
        std::fprintf(stderr, "viewer %d: %s\n", i, v.error().c_str());
        return std::nullopt;
      }
      out.push_back(std::make_unique<AgentSide>(std::move(*v), o.mode == "click" && i == 0));
    } else {
      auto enc = encodings_for(o.encoding, o.quality);
      if (!enc) {
        std::fprintf(stderr, "%s\n", enc.error().c_str());
        return std::nullopt;
      }
      auto c = RfbClient::connect(o.port, *enc);
      if (!c) {
        std::fprintf(stderr, "viewer %d: %s\n", i, c.error().c_str());
        return std::nullopt;
      }
      out.push_back(std::make_unique<VncSide>(std::move(*c)));
    }
  }
  return out;
}

void stop_all(std::vector<std::unique_ptr<Viewer>>& viewers) {
  for (auto& v : viewers) v->stop();
  for (auto& v : viewers) v->join();
}

void report_ends(const std::vector<std::unique_ptr<Viewer>>& viewers) {
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    const auto why = viewers[i]->end_reason();
    if (!why.empty()) std::printf("viewer %zu ended: %s\n", i, why.c_str());
  }
}

int no_updates(const std::vector<std::unique_ptr<Viewer>>& viewers) {
  std::printf("RESULT no image updates received\n");
  report_ends(viewers);
  return 3;
}

// W1's moving block drawn at `fps` on a thread of its own while `drawing` holds.
std::thread moving_block_thread(ScreenWorkload& screen, double fps, const std::atomic<bool>& drawing) {
  return std::thread([&screen, fps, &drawing] {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    std::uint32_t frame = 0;
    for (auto next = Clock::now(); drawing.load(); next += period) {
      std::this_thread::sleep_until(next);
      screen.draw_moving_block(frame++);
    }
  });
}

int run_latency(const Options& o, ScreenWorkload& screen) {
  screen.draw_background();
  auto viewers = connect_viewers(o);
  if (!viewers) return 1;
  // The first picture is the whole screen; let it arrive and the screen rest.
  std::this_thread::sleep_for(1500ms);
  const std::uint32_t spots[][2] = {{301, 211}, {1203, 587}, {77, 700}, {1500, 90}, {840, 400}};
  struct Draw {
    Rect square;
    Clock::time_point at;
  };
  std::vector<Draw> draws;
  for (int i = 0; i < o.samples; ++i) {
    const auto& s = spots[static_cast<std::size_t>(i) % std::size(spots)];
    const auto at = screen.draw_square(s[0], s[1], static_cast<std::uint32_t>(i + 1));
    draws.push_back({{s[0], s[1], kSquareSide, kSquareSide}, at});
    // Long enough for any server to deliver and settle before the next one.
    std::this_thread::sleep_for(400ms);
  }
  std::this_thread::sleep_for(300ms);
  stop_all(*viewers);
  auto updates = (*viewers)[0]->take();
  if (updates.empty()) return no_updates(*viewers);
  std::vector<Clock::duration> covered;
  std::vector<Clock::duration> touched;
  std::size_t missed = 0;
  std::uint64_t bytes = 0;
  std::size_t in_window = 0;
  for (std::size_t i = 0; i < draws.size(); ++i) {
    const auto until = i + 1 < draws.size() ? draws[i + 1].at : Clock::time_point::max();
    const auto l = square_latency(draws[i].square, draws[i].at, until, updates);
    if (l.covered) covered.push_back(*l.covered);
    if (l.first_touch) touched.push_back(*l.first_touch);
    if (!l.covered) ++missed;
  }
  for (const auto& u : updates) {
    if (u.arrived >= draws.front().at) {
      bytes += u.bytes;
      ++in_window;
    }
  }
  const auto c = percentiles(covered);
  const auto t = percentiles(touched);
  std::printf("RESULT latency target=%s squares=%zu covered=%zu missed=%zu\n", o.target.c_str(), draws.size(),
              c.count, missed);
  std::printf("RESULT latency_covered_ms median=%.1f p90=%.1f max=%.1f\n", c.median_ms, c.p90_ms, c.max_ms);
  std::printf("RESULT latency_first_touch_ms median=%.1f p90=%.1f max=%.1f\n", t.median_ms, t.p90_ms,
              t.max_ms);
  std::printf("RESULT latency_updates updates=%zu updates_per_square=%.2f bytes_per_update=%.0f\n", in_window,
              static_cast<double>(in_window) / static_cast<double>(draws.size()),
              in_window ? static_cast<double>(bytes) / static_cast<double>(in_window) : 0.0);
  report_ends(*viewers);
  return c.count == 0 ? 3 : 0;
}

int run_click(const Options& o, ScreenWorkload& screen) {
  screen.draw_background();
  screen.start_marker();
  if (!o.pointer.empty()) screen.show_pointer(o.pointer == "shown");
  auto viewers = connect_viewers(o);
  if (!viewers) return 1;
  auto& viewer = *(*viewers)[0];
  std::atomic<bool> drawing{o.screen == "w1"};
  std::thread load = moving_block_thread(screen, o.fps, drawing);
  // Near the marker's bottom right corner: the pointer, drawn into the
  // picture from its hot spot down and to the right, stays clear of the
  // marker's centre, where the agent's Viewer reads the colour.
  const std::uint32_t cx = kMarker.x + kMarker.width - 8, cy = kMarker.y + kMarker.height - 8;
  // The pointer rests on the marker before the first click, so that no
  // server sends the marker's area for a cursor that moved.
  viewer.take_control();
  std::this_thread::sleep_for(1000ms);
  viewer.click(cx, cy, false);
  std::this_thread::sleep_for(500ms);
  std::vector<Clock::time_point> clicks;
  std::vector<std::chrono::system_clock::time_point> clicks_wall;
  for (int i = 0; i < o.samples; ++i) {
    if (o.move_before_ms > 0) {
      // Off the spot and back with the click, as a hand does: left or down, 24 px.
      viewer.click(i % 2 ? cx - 24 : cx, i % 2 ? cy : cy + 24, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(o.move_before_ms));
    }
    clicks.push_back(Clock::now());
    clicks_wall.push_back(std::chrono::system_clock::now());
    if (!viewer.click(cx, cy, true)) break;
    // Spread over the phases of the drawing and update cycle.
    std::this_thread::sleep_for(300ms + std::chrono::milliseconds((i * 53) % 97));
  }
  std::this_thread::sleep_for(300ms);
  drawing = false;
  load.join();
  stop_all(*viewers);
  // Decoded updates are recorded when their decoding ends.
  auto updates = viewer.take();
  std::sort(updates.begin(), updates.end(),
            [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
  const auto presses = screen.marker_presses();
  std::vector<Clock::duration> done, arrived, input, captured;
  double area = 0;
  for (std::size_t i = 0; i < clicks.size(); ++i) {
    const auto until = i + 1 < clicks.size() ? clicks[i + 1] : Clock::time_point::max();
    const auto seen = click_latency(clicks[i], until, marker_colour(i + 1), cx, cy, updates);
    if (presses.size() == clicks.size()) input.push_back(presses[i] - clicks[i]);
    if (!seen) continue;
    done.push_back(seen->done);
    arrived.push_back(seen->arrived);
    for (const auto& r : updates[seen->update].rects) area += static_cast<double>(r.width) * r.height;
    if (const auto wall = updates[seen->update].capture_wall_ms) {
      const auto click_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clicks_wall[i].time_since_epoch());
      captured.push_back(std::chrono::milliseconds(static_cast<std::int64_t>(wall)) - click_ms);
    }
  }
  const auto c = percentiles(done);
  std::printf(
      "RESULT click target=%s workload=%s pointer=%s move_before_ms=%d fps=%d clicks=%zu presses_seen=%zu "
      "measured=%zu\n",
      o.target.c_str(), o.screen.c_str(), o.pointer.empty() ? "screen" : o.pointer.c_str(), o.move_before_ms,
      o.fps, clicks.size(), presses.size(), c.count);
  std::printf("RESULT click_to_pixel_ms median=%.1f p95=%.1f max=%.1f\n", c.median_ms, c.p95_ms, c.max_ms);
  // Where the time goes: the press seen by the marker's client, the frame
  // captured (agent only, 1 ms resolution), the update's arrival.
  const auto stage = [](const char* name, std::vector<Clock::duration> v) {
    const auto p = percentiles(std::move(v));
    if (p.count)
      std::printf("RESULT %s median=%.1f p95=%.1f max=%.1f\n", name, p.median_ms, p.p95_ms, p.max_ms);
  };
  stage("click_to_press_ms", input);
  stage("click_to_capture_ms", captured);
  stage("click_to_arrival_ms", arrived);
  if (c.count) std::printf("RESULT click_update_mpix mean=%.2f\n", area / static_cast<double>(c.count) / 1e6);
  report_ends(*viewers);
  return c.count == 0 ? 3 : 0;
}

int run_load(const Options& o, ScreenWorkload& screen) {
  screen.draw_background();
  auto viewers = connect_viewers(o);
  if (!viewers) return 1;
  std::this_thread::sleep_for(1500ms);
  std::vector<std::size_t> before;
  for (auto& v : *viewers) before.push_back(v->count());
  const auto start = Clock::now();
  const auto server0 = o.server_pid ? sample_process(o.server_pid) : std::nullopt;
  const auto xvfb0 = o.xvfb_pid ? sample_process(o.xvfb_pid) : std::nullopt;
  std::vector<std::uint64_t> rss;
  std::uint32_t frames = 0;
  std::uint32_t late = 0;
  const auto end = start + std::chrono::seconds(o.seconds);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.fps));
  for (auto next = start; next < end; next += period) {
    std::this_thread::sleep_until(next);
    if (Clock::now() - next > period / 2) ++late;
    if (o.workload == "w1") {
      screen.draw_moving_block(frames++);
    } else if (o.workload == "w3") {
      screen.draw_noise_frame(frames++);
    } else if (o.workload == "pointer") {
      screen.move_pointer_in_circle(frames++);
    } else {
      screen.draw_full_frame(frames++);
    }
    if (frames % static_cast<std::uint32_t>(o.fps) == 0 && o.server_pid) {
      if (auto s = sample_process(o.server_pid)) rss.push_back(s->rss_kib);
    }
  }
  const auto stop_at = Clock::now();
  const auto server1 = o.server_pid ? sample_process(o.server_pid) : std::nullopt;
  const auto xvfb1 = o.xvfb_pid ? sample_process(o.xvfb_pid) : std::nullopt;
  stop_all(*viewers);
  const double wall = std::chrono::duration<double>(stop_at - start).count();

  std::uint64_t updates = 0;
  std::uint64_t bytes = 0;
  std::uint64_t rects = 0;
  std::uint64_t jpeg = 0;
  double pixels = 0;
  double min_rate = 1e9;
  double max_rate = 0;
  for (std::size_t i = 0; i < viewers->size(); ++i) {
    const auto all = (*viewers)[i]->take();
    std::uint64_t n = 0;
    for (std::size_t k = before[i]; k < all.size(); ++k) {
      if (all[k].arrived < start || all[k].arrived > stop_at) continue;
      ++n;
      bytes += all[k].bytes;
      rects += all[k].rects.size();
      jpeg += all[k].jpeg_rects;
      for (const auto& r : all[k].rects) pixels += static_cast<double>(r.width) * r.height;
    }
    updates += n;
    min_rate = std::min(min_rate, static_cast<double>(n) / wall);
    max_rate = std::max(max_rate, static_cast<double>(n) / wall);
  }
  std::printf(
      "RESULT load target=%s workload=%s fps=%d viewers=%d seconds=%.1f frames_drawn=%u late_draws=%u\n",
      o.target.c_str(), o.workload.c_str(), o.fps, o.viewers, wall, frames, late);
  if (updates == 0) return no_updates(*viewers);
  std::printf(
      "RESULT updates total=%llu per_viewer_per_s=%.2f (min %.2f max %.2f) bytes_per_update=%.0f "
      "rects_per_update=%.1f jpeg_rects_per_update=%.1f\n",
      static_cast<unsigned long long>(updates), static_cast<double>(updates) / wall / o.viewers, min_rate,
      max_rate, static_cast<double>(bytes) / static_cast<double>(updates),
      static_cast<double>(rects) / static_cast<double>(updates),
      static_cast<double>(jpeg) / static_cast<double>(updates));
  std::printf("RESULT pixels_per_s mpix=%.2f per_viewer\n", pixels / wall / o.viewers / 1e6);
  // Servers split one drawn frame into different numbers of updates; per
  // drawn frame and Viewer the figures compare whatever the split.
  const double viewer_frames = static_cast<double>(frames) * o.viewers;
  std::printf("RESULT per_viewer_frame bytes=%.0f updates=%.2f\n", static_cast<double>(bytes) / viewer_frames,
              static_cast<double>(updates) / viewer_frames);
  if (server0 && server1) {
    const double cpu = server1->cpu_seconds - server0->cpu_seconds;
    std::printf("RESULT server_cpu cores=%.3f ms_per_update=%.2f ms_per_viewer_frame=%.2f\n", cpu / wall,
                1000.0 * cpu / static_cast<double>(updates), 1000.0 * cpu / viewer_frames);
    std::printf("RESULT server_peak_mib vmhwm=%.1f\n", static_cast<double>(server1->hwm_kib) / 1024.0);
  }
  if (xvfb0 && xvfb1) {
    std::printf("RESULT xvfb_cpu cores=%.3f\n", (xvfb1->cpu_seconds - xvfb0->cpu_seconds) / wall);
  }
  if (!rss.empty()) {
    std::printf("RESULT server_rss_kib first=%llu last=%llu max=%llu samples=%zu\n",
                static_cast<unsigned long long>(rss.front()), static_cast<unsigned long long>(rss.back()),
                static_cast<unsigned long long>(*std::max_element(rss.begin(), rss.end())), rss.size());
    // One sample a second: minute by minute shows whether memory stays flat.
    if (rss.size() >= 120) {
      std::printf("RESULT server_rss_mib_by_minute");
      for (std::size_t k = 59; k < rss.size(); k += 60)
        std::printf(" %.1f", static_cast<double>(rss[k]) / 1024.0);
      std::printf("\n");
    }
  }
  report_ends(*viewers);
  return 0;
}

int run_idle(const Options& o, ScreenWorkload& screen) {
  if (!o.server_pid) {
    std::fprintf(stderr, "idle mode needs --server-pid\n");
    return 1;
  }
  screen.draw_background();
  auto viewers = connect_viewers(o);
  if (!viewers) return 1;
  // The first picture, then nothing changes.
  std::this_thread::sleep_for(3s);
  std::vector<std::size_t> before;
  for (auto& v : *viewers) before.push_back(v->count());
  const auto start = Clock::now();
  const auto cpu0 = sample_process(o.server_pid);
  const auto threads0 = sample_threads(o.server_pid);
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const auto cpu1 = sample_process(o.server_pid);
  const auto threads1 = sample_threads(o.server_pid);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t updates = 0;
  for (std::size_t i = 0; i < viewers->size(); ++i) updates += (*viewers)[i]->count() - before[i];
  const auto ended = [&] {
    for (const auto& v : *viewers) {
      if (!v->end_reason().empty()) return true;
    }
    return false;
  }();
  stop_all(*viewers);
  if (!cpu0 || !cpu1) {
    std::fprintf(stderr, "server %d is gone\n", static_cast<int>(o.server_pid));
    return 1;
  }

  // Threads alive at both samples, grouped by name (pool threads share one).
  struct Group {
    int threads = 0;
    std::uint64_t runs = 0;
    std::uint64_t switches = 0;
    std::uint64_t run_ns = 0;
  };
  std::map<std::string, Group> groups;
  Group total;
  for (const auto& [tid, after] : threads1) {
    const auto it = threads0.find(tid);
    if (it == threads0.end()) continue;
    const auto& was = it->second;
    Group d{1, after.runs - was.runs,
            (after.voluntary_switches + after.involuntary_switches) -
                (was.voluntary_switches + was.involuntary_switches),
            after.run_ns - was.run_ns};
    auto& g = groups[after.name];
    for (Group* x : {&g, &total}) {
      x->threads += d.threads;
      x->runs += d.runs;
      x->switches += d.switches;
      x->run_ns += d.run_ns;
    }
  }
  std::printf("RESULT idle target=%s viewers=%d seconds=%.1f updates=%zu threads=%d%s\n", o.target.c_str(),
              o.viewers, wall, updates, total.threads, ended ? " (a Viewer's connection ended)" : "");
  std::printf("RESULT idle_cpu percent_of_core=%.3f schedstat_percent_of_core=%.3f\n",
              100.0 * (cpu1->cpu_seconds - cpu0->cpu_seconds) / wall,
              100.0 * static_cast<double>(total.run_ns) / 1e9 / wall);
  std::printf("RESULT idle_wakeups runs_per_s=%.1f context_switches_per_s=%.1f\n",
              static_cast<double>(total.runs) / wall, static_cast<double>(total.switches) / wall);
  std::vector<std::pair<std::string, Group>> sorted(groups.begin(), groups.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second.runs > b.second.runs; });
  for (const auto& [name, g] : sorted) {
    std::printf("RESULT idle_thread name=%s threads=%d runs_per_s=%.2f cpu_percent=%.3f\n", name.c_str(),
                g.threads, static_cast<double>(g.runs) / wall,
                100.0 * static_cast<double>(g.run_ns) / 1e9 / wall);
  }
  return 0;
}

int run_huge_pointer(const Options& o, ScreenWorkload& screen) {
  if (!o.server_pid) {
    std::fprintf(stderr, "huge_pointer mode needs --server-pid\n");
    return 1;
  }
  screen.draw_background();
  screen.show_argb_pointer(16);
  auto viewers = connect_viewers(o);
  if (!viewers) return 1;
  std::atomic<bool> drawing{true};
  std::thread load = moving_block_thread(screen, o.fps, drawing);
  std::vector<std::uint64_t> rss;
  const auto watch = [&](Clock::duration d) {
    for (const auto end = Clock::now() + d; Clock::now() < end;) {
      std::this_thread::sleep_for(250ms);
      if (auto s = sample_process(o.server_pid)) rss.push_back(s->rss_kib);
    }
  };
  watch(4s);
  const auto before = sample_process(o.server_pid);
  const auto big_at = Clock::now();
  screen.show_argb_pointer(static_cast<std::uint32_t>(o.side));
  watch(std::chrono::seconds(o.seconds));
  const auto small_at = Clock::now();
  screen.show_argb_pointer(16);
  watch(10s);
  const auto after = sample_process(o.server_pid);
  const auto end = Clock::now();
  drawing = false;
  load.join();
  stop_all(*viewers);
  auto updates = (*viewers)[0]->take();
  if (updates.empty() || !before || !after) return no_updates(*viewers);
  // The longest stretch without an update, from the big pointer on.
  Clock::time_point last = big_at, gap_from = big_at;
  Clock::duration gap{0};
  std::size_t during = 0;
  for (const auto& u : updates) {
    if (u.arrived < big_at) continue;
    if (u.arrived - last > gap) gap = u.arrived - last, gap_from = last;
    last = u.arrived;
    if (u.arrived < small_at) ++during;
  }
  if (end - last > gap) gap = end - last, gap_from = last;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // Where the longest stretch began, from the moment the big pointer was set.
  std::printf(
      "RESULT huge_pointer target=%s side=%d seconds=%d updates_with_it=%zu (%.1f/s) longest_gap_ms=%.0f "
      "from_ms=%.0f\n",
      o.target.c_str(), o.side, o.seconds, during,
      static_cast<double>(during) / std::chrono::duration<double>(small_at - big_at).count(), ms(gap),
      ms(gap_from - big_at));
  std::printf("RESULT huge_pointer_rss_mib before=%.1f peak=%.1f after_10s=%.1f\n",
              static_cast<double>(before->rss_kib) / 1024.0,
              static_cast<double>(*std::max_element(rss.begin(), rss.end())) / 1024.0,
              static_cast<double>(after->rss_kib) / 1024.0);
  report_ends(*viewers);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto o = parse_args(argc, argv);
  if (!o) {
    std::fprintf(
        stderr,
        "usage: %s --target agent|vnc --port P --display :N --mode latency|load|click|idle|huge_pointer "
        "[--viewers N] [--side S] "
        "[--seconds S] [--samples K] [--server-pid PID] [--xvfb-pid PID] [--encoding tight|zrle|raw] "
        "[--quality Q] [--workload scroll|w1|w3|pointer] [--fps F] [--screen w1|still] "
        "[--pointer hidden|shown] [--move-before-ms M]\n",
        argv[0]);
    return 1;
  }
  auto screen = ScreenWorkload::open(o->display);
  if (!screen) {
    std::fprintf(stderr, "%s\n", screen.error().c_str());
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o->mode == "click") return run_click(*o, **screen);
  if (o->mode == "idle") return run_idle(*o, **screen);
  if (o->mode == "huge_pointer") return run_huge_pointer(*o, **screen);
  return o->mode == "latency" ? run_latency(*o, **screen) : run_load(*o, **screen);
}
