/*
 * Turns the running counters of a RemotePerfMetrics object into a log line and a JSON text for one
 * interval, and repeats this from a coroutine. take_remote_perf_report reads a few counters for
 * tracing, lets take_interval swap the table's counters into a local Interval, and derives shared
 * numbers with figures. Formatting then works from that copy, except for the codec members, which
 * come straight from the metrics. One macro table generates the Interval fields, the swaps and
 * most message members. The log line is written by hand, so a new table row does not show up there
 * by itself.
 */
#include "server/media/remote_perf_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/log/log.hpp"

namespace virelant::media {
namespace {

// Shared by all metrics objects in the process, so the limit on trace lines holds across instances
// and not for each one.
std::atomic<std::uint64_t> g_snapshots_printed{0};

// The exchange reads and zeroes in one atomic step, so an increment from another thread falls
// either into this value or into the next one. A load followed by a store could lose it. Relaxed
// order is enough for a single counter but promises nothing about the order between different
// counters.
std::uint64_t take(Counter& c) { return c.exchange(0, std::memory_order_relaxed); }
std::uint64_t read(const Counter& c) { return c.load(std::memory_order_relaxed); }

// The sum and the number of samples of one duration; the sum is in microseconds, as avg expects.
struct Taken {
  std::uint64_t total = 0;
  std::uint64_t count = 0;
};
Taken take(DurationCounter& d) { return {take(d.total_us), take(d.count)}; }
// The divisor is operations, not samples: the samples of a kind are a counter of their own and
// have their own rows in the table.
Taken take(media::InputBackendMetrics::Kind& k) { return {take(k.latency_us_sum), take(k.operations)}; }
// A counter of a record that may be absent (no capture back end, no audio).
template <class Record>
std::uint64_t take(Record* record, Counter Record::*counter) {
  // The counter is named by a pointer to member, so the null check happens here once and a table
  // row can name a field of a record that does not exist. Absent records then report 0, just as
  // idle ones do.
  return record ? take(record->*counter) : 0;
}
template <class Record>
Taken take(Record* record, Counter Record::*total, Counter Record::*count) {
  return {take(record, total), take(record, count)};
}

// Milliseconds from a microsecond total; 0 without samples.
double avg(Taken t) {
  // For example, 2000 us over 4 samples gives 500 us, or 0.5 ms. Without the check an idle
  // interval would compute 0.0 / 0.0, and nlohmann writes the resulting NaN as null instead of a
  // number.
  return t.count == 0 ? 0.0 : static_cast<double>(t.total) / static_cast<double>(t.count) / 1000.0;
}

double per_second(std::uint64_t v, double a) { return static_cast<double>(v) / a; }

// Read before anything is taken, for the trace lines only.
struct TraceReads {
  std::uint64_t captured = 0;
  std::uint64_t encoded = 0;
  std::uint64_t sent = 0;
  std::uint64_t capture_samples = 0;
  std::uint64_t capture_total_us = 0;
  std::uint64_t hash_samples = 0;
  std::uint64_t jpeg_samples = 0;
  std::uint64_t skipped = 0;
};

TraceReads read_for_trace(const RemotePerfMetrics& m) {
  // The values are matched to the fields of TraceReads by position, and all of them have the same
  // type, so the compiler would not notice a swapped pair. They are loaded and not taken, which
  // leaves them in place for take_interval.
  return {read(m.capture_successes), read(m.encoded_frames),   read(m.send_successes),
          read(m.capture.count),     read(m.capture.total_us), read(m.hash.count),
          read(m.jpeg_encode.count), read(m.skipped_unchanged)};
}

// How the report message shows a counter of the interval.
enum class Shown {
  Average,    // a duration: its average in ms, and its count under durationSamples when named
  Count,      // the count itself
  PerSecond,  // the count over the interval
  Unshown,    // only through a figure computed from it
};

// Every interval counter that a report takes (swaps to zero), in the order
// it takes them: the Interval field that keeps it, how it is taken, how the
// message shows it, its member there and, for an average, the durationSamples
// member of its count ("" for none). Each report takes all of these.
#define VIRELANT_REMOTE_PERF_INTERVAL(X)                                                                     \
  X(captured, take(m.capture_successes), PerSecond, "captureFps", "")                                        \
  X(capture_failures, take(m.capture_failures), Count, "captureFailures", "")                                \
  X(encoded, take(m.encoded_frames), PerSecond, "encodeFps", "")                                             \
  X(sent, take(m.send_successes), PerSecond, "sentFps", "")                                                  \
  X(skipped, take(m.skipped_unchanged), Count, "skippedUnchanged", "")                                       \
  X(watch_gap, take(m.viewer_watch_gap_frames), Count, "viewerWatchGapFrames", "")                           \
  X(frame_bytes, take(m.frame_bytes_total), PerSecond, "videoProducedBytesPerSecond", "")                    \
  X(frame_bytes_count, take(m.frame_bytes_count), Unshown, "", "")                                           \
  X(capture, take(m.capture), Average, "captureMs", "captureMs")                                             \
  X(callback_to_encoded, take(m.callback_to_encoded), Average, "callbackToEncodedMs", "callbackToEncodedMs") \
  X(encode, take(m.encode), Average, "encodeMs", "encodeMs")                                                 \
  X(ws_send, take(m.websocket_send), Average, "sendMs", "sendMs")                                            \
  X(send_await, take(m.image_socket_send_await), Average, "imageSocketSendAwaitAvgMs", "")                   \
  X(compat, take(m.compatibility_pipeline), Average, "totalMs", "")                                          \
  X(callbacks, take(stats, &Stats::frames_delivered), PerSecond, "callbackFps", "")                          \
  X(callback_failures, take(stats, &Stats::callback_failures), Count, "callbackFailures", "")                \
  X(copy, take(stats, &Stats::callback_micros_total, &Stats::callback_samples), Average, "copyMs", "copyMs") \
  X(slot_replaced, take(stats, &Stats::slot_replaced), Count, "captureSlotReplaced", "")                     \
  X(hash, take(m.hash), Average, "hashMs", "hashMs")                                                         \
  X(resized_frames, take(m.resized_frames), Unshown, "", "")                                                 \
  X(resize, take(m.resize), Average, "resizeMs", "resizeMs")                                                 \
  X(jpeg, take(m.jpeg_encode), Average, "jpegEncodeMs", "jpegEncodeMs")                                      \
  X(frame_build, take(m.frame_build), Average, "frameBuildMs", "frameBuildMs")                               \
  X(input_calls, take(in.calls), Count, "inputEventsReceived", "")                                           \
  X(mouse_samples, take(in.mouse.samples), Count, "inputMouseSamples", "")                                   \
  X(keyboard_samples, take(in.keyboard.samples), Count, "inputKeyboardSamples", "")                          \
  X(scroll_samples, take(in.scroll.samples), Count, "inputScrollSamples", "")                                \
  X(mouse, take(in.mouse), Average, "inputMouseAvgMs", "")                                                   \
  X(keyboard, take(in.keyboard), Average, "inputKeyboardAvgMs", "")                                          \
  X(scroll, take(in.scroll), Average, "inputScrollAvgMs", "")                                                \
  X(dispatch, take(m.receive_to_dispatch), Average, "inputReceiveToInjectMs", "")                            \
  X(full_updates, take(m.full_updates), Count, "fullFrameCount", "")                                         \
  X(dirty_updates, take(m.dirty_updates), Count, "dirtyPatchCount", "")                                      \
  X(damage, take(m.damage_processing), Average, "damageProcessingMs", "damageProcessingMs")                  \
  X(crop, take(m.crop_extraction), Average, "cropExtractionMs", "cropExtractionMs")                          \
  X(audio_packets, take(audio, &Audio::packets), PerSecond, "audioPacketsPerSec", "")                        \
  X(audio_payload, take(audio, &Audio::payload_bytes), PerSecond, "audioPayloadBytesPerSec", "")             \
  X(audio_wire, take(audio, &Audio::wire_bytes), PerSecond, "audioWireBytesPerSec", "")

// Members that repeat another member's value under a second name.
constexpr std::pair<std::string_view, std::string_view> kSameValueAs[] = {
    {"videoBytesPerSecond", "videoProducedBytesPerSecond"},
    {"inputBackendCalls", "inputEventsReceived"},
    {"inputReceiveToDispatchReturnMs", "inputReceiveToInjectMs"},
    {"audioPcmBytesPerSec", "audioPayloadBytesPerSec"},
    {"audioJsonBytesPerSec", "audioWireBytesPerSec"},
};

// The kind of display also decides the type that is stored: an average needs total and count, the
// other kinds a single number. A row whose take expression yields the other type fails to compile
// at its assignment in take_interval.
template <Shown S>
using Field = std::conditional_t<S == Shown::Average, Taken, std::uint64_t>;

// One interval: its counters as taken, then the values read and never reset.
struct Interval {
// Declares one zeroed field per table row; the remaining columns are ignored in this expansion.
#define VIRELANT_FIELD(name, how, shown, member, samples) Field<Shown::shown> name{};
  VIRELANT_REMOTE_PERF_INTERVAL(VIRELANT_FIELD)
#undef VIRELANT_FIELD
  std::uint64_t viewers = 0;
  // Own copies of the names, so the log line and the message show the same back end even if it is
  // changed while the report is being built.
  std::string capture_backend, input_backend;
  // Last known settings, 0 while nothing has set them. For configured_quality a 0 also makes
  // figures fall back to the requested quality.
  std::uint32_t req_w = 0, req_h = 0, req_q = 0, out_w = 0, out_h = 0, target_fps = 0, configured_quality = 0;
  ImageUpdateRecent recent;
};

// The expressions in the table are pasted into this body, so they depend on the names m, in,
// stats, audio, Stats and Audio being visible here. Renaming one of these means changing the table
// as well.
Interval take_interval(RemotePerfMetrics& m, media::AudioTransportStats* audio) {
  using Stats = media::CaptureBackendStats;
  using Audio = media::AudioTransportStats;
  Interval t;
  // This is a gauge that viewers raise and lower, so it is read and not swapped. Zeroing it would
  // make the next disconnect wrap the unsigned value around.
  t.viewers = read(m.connected_viewers);
  t.capture_backend = m.capture_backend_name();
  t.input_backend = m.input_backend_name();
  // Holding the shared pointer keeps the statistics alive until the swaps are done, even if
  // another back end is installed meanwhile. It may be null, and then the rows that use stats
  // yield 0.
  const std::shared_ptr<Stats> held = m.capture_backend_stats();
  Stats* stats = held.get();
  // There is no null check here, so the metrics object must come with its input record.
  auto& in = *m.input;
// Expands to one assignment per row. Each is a statement of its own, so the swaps run in the order
// of the table.
#define VIRELANT_TAKE(name, how, shown, member, samples) t.name = how;
  VIRELANT_REMOTE_PERF_INTERVAL(VIRELANT_TAKE)
#undef VIRELANT_TAKE
  t.req_w = m.requested_width.load(std::memory_order_relaxed);
  // Plain loads from here on: these values describe the present state and have to appear again in
  // the next report, even if nothing new was recorded.
  t.req_h = m.requested_height.load(std::memory_order_relaxed);
  t.req_q = m.requested_quality.load(std::memory_order_relaxed);
  t.out_w = m.output_width.load(std::memory_order_relaxed);
  t.out_h = m.output_height.load(std::memory_order_relaxed);
  t.target_fps = m.target_fps.load(std::memory_order_relaxed);
  t.configured_quality = m.configured_jpeg_quality.load(std::memory_order_relaxed);
  // Fetched in one call, so mode, rectangle and byte counts go together as one record.
  t.recent = m.image_update_recent();
  return t;
}

// The figures that the log line and the message compute alike; `a` is the
// rate divisor.
struct Figures {
  double resize_ms, size_kb, video_bps, audio_payload_bps, audio_wire_bps;
  std::uint64_t replaced;
  // The configured quality, or the requested one if none is configured; the message also shows
  // both separately.
  std::uint32_t report_quality;
};

Figures figures(const Interval& t, double a) {
  Figures f{};
  // Depends on the count of resized frames and not just on the duration's own samples, so resize
  // samples without a resized frame still show 0.
  f.resize_ms = t.resized_frames == 0 ? 0.0 : avg(t.resize);
  // Bytes per frame in units of 1024: 5,000,000 bytes over 36 frames give about 135.6. The divisor
  // is the count kept beside the byte total, not the number of encoded frames.
  f.size_kb = t.frame_bytes_count == 0
                  ? 0.0
                  : static_cast<double>(t.frame_bytes) / static_cast<double>(t.frame_bytes_count) / 1024.0;
  f.video_bps = per_second(t.frame_bytes, a);
  f.audio_payload_bps = per_second(t.audio_payload, a);
  f.audio_wire_bps = per_second(t.audio_wire, a);
  // Frames overwritten in the capture slot plus frames that viewers missed, for example 44 + 34 =
  // 78.
  f.replaced = t.slot_replaced + t.watch_gap;
  f.report_quality = t.configured_quality != 0 ? t.configured_quality : t.req_q;
  return f;
}

// The two trace lines, for the first three reports of the process.
void trace_lines(const RemotePerfMetrics& m, const TraceReads& pre, const Interval& t, const Figures& f,
                 RemotePerfReport& out) {
  // The counter goes up on every call, traced or not, and fetch_add gives each caller a different
  // number, so at most three calls get past this line. All others leave both strings empty, which
  // is how the log loop knows that there is nothing to trace.
  if (g_snapshots_printed.fetch_add(1) >= 3) return;
  out.trace_pre_swap = fmt::format(
      "[perf-trace] SNAPSHOT pre_swap: instance={} ptr={} captured={} encoded={} sent={} capture_samples={} "
      "capture_total_us={} hash_samples={} jpeg_only_samples={} skipped={}",
      m.instance_id(), fmt::ptr(&m), pre.captured, pre.encoded, pre.sent, pre.capture_samples,
      pre.capture_total_us, pre.hash_samples, pre.jpeg_samples, pre.skipped);
  // The values printed under encode_fps, sent_fps and cb_fps are the counts of the interval, not
  // divided by its length. They may exceed the earlier reads if samples arrived between reading
  // and taking.
  out.trace_post_swap = fmt::format(
      "[perf-trace] SNAPSHOT post_swap: captured={} encode_fps={} sent_fps={} capture_ms={:.1f} "
      "hash_ms={:.1f} "
      "jpeg_only_ms={:.1f} resize_ms={:.1f} cb_fps={} copy_ms={:.1f}",
      t.captured, t.encoded, t.sent, avg(t.capture), avg(t.hash), avg(t.jpeg), f.resize_ms, t.callbacks,
      avg(t.copy));
}

// Arguments are matched to placeholders by position, and many neighbours share a type, so a new
// field has to be inserted at the same place in both lists. The bit rate is bytes * 8 / 1000 /
// seconds: 5,000,000 bytes in 1.25 s give 32000.0. The audio rates are cut to whole numbers, so
// 36.8 prints as 36.
std::string log_line(const Interval& t, const Figures& f, double a) {
  return fmt::format(
      "[remote-perf] backend={} input_backend={} callback_count_interval={} capture_count_interval={} "
      "writer_encode_samples_interval={} writer_send_successes_interval={} callback_failures={} "
      "capture_failures={} "
      "capture_ms={:.1f} copy_ms={:.1f} encode_ms={:.1f} hash_ms={:.1f} resize_ms={:.1f} "
      "jpeg_encode_ms={:.1f} "
      "frame_build_ms={:.1f} callback_to_encoded_ms={:.1f} base64_ms=0.0 send_ms={:.1f} "
      "callback_to_encoded_compat_ms={:.1f} size_kb={:.1f} video_produced_kbps={:.1f} skipped={} "
      "capture_slot_replaced={} viewer_watch_gap={} replaced_compat={} viewers={} input_backend_calls={} "
      "input_receive_to_dispatch_return_ms={:.3f} audio_packets_interval={} audio_payload_bytes_per_sec={} "
      "audio_application_wire_bytes_per_sec={} stream_req_last_any_viewer={}/{}/q{} "
      "stream_out_last_any_viewer={}/{} target_fps={} quality={}",
      t.capture_backend, t.input_backend, t.callbacks, t.captured, t.encoded, t.sent, t.callback_failures,
      t.capture_failures, avg(t.capture), avg(t.copy), avg(t.encode), avg(t.hash), f.resize_ms, avg(t.jpeg),
      avg(t.frame_build), avg(t.callback_to_encoded), avg(t.ws_send), avg(t.compat), f.size_kb,
      static_cast<double>(t.frame_bytes) * 8.0 / 1000.0 / a, t.skipped, t.slot_replaced, t.watch_gap,
      f.replaced, t.viewers, t.input_calls, avg(t.dispatch), t.audio_packets,
      static_cast<std::uint64_t>(f.audio_payload_bps), static_cast<std::uint64_t>(f.audio_wire_bps), t.req_w,
      t.req_h, t.req_q, t.out_w, t.out_h, t.target_fps, f.report_quality);
}

using nlohmann::json;

// One counter of the table in the message (and in durationSamples).
void show(json& r, json& /*samples*/, std::uint64_t value, Shown shown, std::string_view member,
          std::string_view /*samples_member*/, double a) {
  // This overload is picked for plain counters, the one below for durations. A count stays an
  // integer in the message, while a rate is a double and keeps its ".0". Unshown matches neither
  // line, so such a row adds no member, which is why its empty name does no harm.
  if (shown == Shown::Count) r[member] = value;
  if (shown == Shown::PerSecond) r[member] = per_second(value, a);
}
void show(json& r, json& samples, Taken value, Shown, std::string_view member,
          std::string_view samples_member, double) {
  r[member] = avg(value);
  // An empty name means that the sample count is left out here; some of those counts appear under
  // member names of their own in other_members.
  if (!samples_member.empty()) samples[samples_member] = value.count;
}

// The members that are not a counter of the table, or not only one.
void other_members(const RemotePerfMetrics& m, const Interval& t, const Figures& f, double elapsed, json& r) {
  r["type"] = "remote_perf";
  r["metricSemanticsRevision"] = "176-1H-B1";
  // Uses the measured time without the lower bound that applies to rates, so a report after 0.2 ms
  // says 0.2 although its rates were divided by 1 ms.
  r["reportIntervalMs"] = elapsed * 1000.0;
  r["captureBackend"] = t.capture_backend;
  r["inputBackend"] = t.input_backend;
  r["transport"] = "binary";
  r["base64Ms"] = 0.0;
  // The table leaves this count out of durationSamples, so it gets a member of its own;
  // inputDispatchSamples below works the same way.
  r["imageSocketSendSamples"] = t.send_await.count;
  r["averageFrameSizeKb"] = f.size_kb;
  r["replacedFrames"] = f.replaced;
  r["connectedViewers"] = t.viewers;
  r["resizeMs"] = f.resize_ms;  // 0 while no frame was resized, whatever its average
  r["targetFps"] = t.target_fps;
  r["configuredJpegQuality"] = t.configured_quality;
  r["requestedWidth"] = t.req_w;
  r["requestedHeight"] = t.req_h;
  r["requestedQuality"] = t.req_q;
  r["outputWidth"] = t.out_w;
  r["outputHeight"] = t.out_h;
  r["inputDispatchSamples"] = t.dispatch.count;

  // Describes the latest image update ever recorded, not the interval: with no new update the same
  // values appear again in the next report.
  const ImageUpdateRecent& recent = t.recent;
  r["imageUpdateMode"] = recent.mode;
  r["fullFrameFallbackReason"] = recent.fallback_reason;
  r["nativeDirtyRectCount"] = recent.damage_total;
  r["accumulatedDirtyRectCount"] = recent.damage_rects;
  r["dirtyX"] = recent.x;
  r["dirtyY"] = recent.y;
  r["dirtyWidth"] = recent.width;
  r["dirtyHeight"] = recent.height;
  r["dirtyAreaPct"] = recent.coverage_pct;
  r["dirtyPatchBytes"] = recent.patch_bytes;
  r["fullFrameBytes"] = recent.full_frame_bytes;
  r["dirtyEncodeMs"] = recent.patch_encode_ms;
  r["largeDamageThresholdPct"] = 80.0;

  // These flags are worked out from this interval alone, so they turn false after one interval
  // without packets or, for the other two, without payload bytes.
  r["audioStreamingActive"] = t.audio_packets > 0;
  r["audioRealCaptureActive"] = f.audio_payload_bps > 0.0;
  r["audioPayloadPresent"] = t.audio_payload > 0;
  // The codec texts, each read now under its lock.
  r["activeCodec"] = m.active_codec();
  // Not part of the Interval copy, so a codec change during the report can show up here although
  // the counters were taken before it.
  r["encoderBackend"] = m.encoder_backend();
  r["hardwareAccelerated"] = m.hardware_accelerated();
  r["captureToEncoderPath"] = m.capture_to_encoder_path();
  r["h264Bitrate"] = read(m.h264_bitrate);
  r["h264Fps"] = read(m.h264_fps);
  r["h264KeyframeInterval"] = read(m.h264_keyframe_interval);
}

}  // namespace

RemotePerfReport take_remote_perf_report(RemotePerfMetrics& m, media::AudioTransportStats* audio,
                                         double elapsed) {
  RemotePerfReport out;
  // Keeps the rates finite when two reports follow each other closely: one frame in 0.0002 s is
  // divided by 0.001 and shows as 1000 per second.
  const double a = std::max(elapsed, 0.001);

  // Has to run before take_interval, which sets these same counters to zero.
  const TraceReads pre = read_for_trace(m);
  const Interval t = take_interval(m, audio);
  const Figures f = figures(t, a);

  trace_lines(m, pre, t, f, out);
  out.log_line = log_line(t, f, a);

  // The default json object keeps its members sorted by key, so the order of the assignments below
  // does not affect the text.
  json r = json::object();
  json samples = json::object();
// Overload resolution on the type of the field selects the matching show function for each row.
#define VIRELANT_SHOW(name, how, shown, member, samples_member) \
  show(r, samples, t.name, Shown::shown, member, samples_member, a);
  VIRELANT_REMOTE_PERF_INTERVAL(VIRELANT_SHOW)
#undef VIRELANT_SHOW
  samples["dirtyEncodeMs"] = t.recent.mode == "dirty" ? t.dirty_updates : 0;
  // Must follow the table expansion: it overwrites the plain resizeMs average with the one that is
  // 0 when no frame was resized.
  other_members(m, t, f, elapsed, r);
  // Runs after the members have been set, since it copies their values. Indexing a member that
  // does not exist would create it as null, so a misspelt name in the alias list would show up as
  // a null pair and not as an error.
  for (const auto& [alias, member] : kSameValueAs) r[alias] = r[member];
  r["durationSamples"] = std::move(samples);
  // dump throws if a string is not valid UTF-8, so the back end and codec names have to be.
  out.json = r.dump();
  return out;
}

#undef VIRELANT_REMOTE_PERF_INTERVAL

// The pointers are taken by value and so live in the coroutine frame; references could dangle
// after the first suspension. audio may be null, metrics may not.
boost::asio::awaitable<void> remote_perf_log_loop(std::shared_ptr<RemotePerfMetrics> metrics,
                                                  async::BroadcastSender<std::string> events,
                                                  std::shared_ptr<media::AudioTransportStats> audio) {
  using Clock = std::chrono::steady_clock;
  logging::log_warn(fmt::format("[perf-trace] remote_perf_log_loop STARTED: instance_id={} enabled={} ptr={}",
                                metrics->instance_id(), metrics->enabled() ? "true" : "false",
                                fmt::ptr(metrics.get())));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Missed ticks are delivered at once: the next deadline is always one
  // period after the previous deadline, not after now.
  auto deadline = Clock::now();
  // Start of the first interval. It is kept apart from the deadline because rates need the time
  // that really passed, not the planned second.
  auto previous = Clock::now();
  for (;;) {
    // After a stall of 3.5 s, for example, the next deadlines already lie in the past, so their
    // waits finish at once and give very short intervals. The lower bound on the rate divisor
    // exists for such cases.
    deadline += std::chrono::seconds(1);
    timer.expires_at(deadline);
    // With use_awaitable a failed or cancelled wait throws, and this ends the otherwise endless
    // loop.
    co_await timer.async_wait(boost::asio::use_awaitable);
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - previous).count();
    // Updated before the report is built, so the time spent building and logging counts towards
    // the next interval.
    previous = now;
    auto report = take_remote_perf_report(*metrics, audio.get(), elapsed);
    // Both trace texts are filled together or not at all, so checking one is enough.
    if (!report.trace_pre_swap.empty()) {
      logging::log_warn(report.trace_pre_swap);
      logging::log_warn(report.trace_post_swap);
    }
    logging::log_info(report.log_line);
    // Nobody subscribed: the report is dropped, the log line stays.
    (void)events.send(std::move(report.json));
  }
}

}  // namespace virelant::media
