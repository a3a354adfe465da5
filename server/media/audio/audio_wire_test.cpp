/*
 * Pins the exact bytes and text of the audio wire forms, together with the parsing of codec lists
 * and of the feature switch. Expected values are written out as literals instead of being computed
 * with the code under test, so a change of key order, field width or rounding shows up as a
 * failure. The tests call pure functions and share no state.
 */
#include "server/media/audio/audio_wire.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "server/media/audio/audio_types.hpp"

namespace virelant::audio {
namespace {

TEST(AudioFrame, HeaderIsBigEndianAndExactlySized) {
  // An empty payload still gets the complete header.
  EXPECT_EQ(build_frame(2, 2, 48000, 1, 0, 960, {}).size(), kFrameHeaderBytes);
  // 960 frames of 2 channels at 4 bytes a sample make 7680 bytes; with the 22-byte header the
  // frame has 7702.
  const std::vector<std::uint8_t> payload(7680, 0x11);
  const auto frame = build_frame(kCodecPcmF32, 2, 48000, 1, 0, 960, payload);
  ASSERT_EQ(frame.size(), 7702u);
  const std::vector<std::uint8_t> head(frame.begin(), frame.begin() + 22);
  // 48000 is 0xBB80, 960 is 0x03C0 and the payload length 7680 is 0x1E00, each with its high byte
  // first.
  const std::vector<std::uint8_t> expected = {0xA5, 0x01, 0x02, 0x02, 0xBB, 0x80, 0x00, 0x00,
                                              0x00, 0x01, 0,    0,    0,    0,    0,    0,
                                              0,    0,    0x03, 0xC0, 0x1E, 0x00};
  EXPECT_EQ(head, expected);
  EXPECT_EQ(frame.back(), 0x11);

  // The binary sequence is the low 32 bits of the producer's counter.
  const std::uint64_t counter = (1ull << 32) + 5;
  // The cast leaves 5 of 2^32 + 5, so byte 9, the lowest of the sequence, is 5 and byte 6, the
  // highest, is 0. Bytes 10 and 17 are the two ends of the timestamp.
  const auto wrapped = build_frame(kCodecOpus, 1, 48000, static_cast<std::uint32_t>(counter),
                                   0x0102030405060708ull, 1, std::vector<std::uint8_t>{0xAB});
  EXPECT_EQ(wrapped[9], 5);
  EXPECT_EQ(wrapped[6], 0);
  EXPECT_EQ(wrapped[10], 0x01);
  EXPECT_EQ(wrapped[17], 0x08);
  EXPECT_EQ(wrapped[21], 1);
  EXPECT_EQ(wrapped[22], 0xAB);
}

TEST(MediaPacket, SilencePacketReadsExactly) {
  const auto text = audio::packet::silence_packet(7, 140).to_json_text();
  ASSERT_TRUE(text);
  // Compares the whole text: the outer keys stand in field order, while those inside the payload
  // are sorted.
  EXPECT_EQ(
      *text,
      R"({"version":1,"kind":"audio","track_id":"audio.system","sequence":7,"timestamp_ms":140,)"
      R"("duration_ms":null,"payload":{"channels":2,"codec":"pcm_f32","frames":960,"sampleRate":48000}})");
}

TEST(MediaPacket, DurationEmptyAndBinaryPayloads) {
  audio::packet::MediaPacket p;
  p.track_id = "audio.system";
  // In JSON the sequence keeps all 64 bits, so this value appears as 4294967301 and not as the 5 a
  // binary frame would carry.
  p.sequence = (1ull << 32) + 5;
  p.duration_ms = 20;
  const auto with_duration = p.to_json_text();
  ASSERT_TRUE(with_duration);
  EXPECT_NE(with_duration->find(R"("sequence":4294967301)"), std::string::npos);
  EXPECT_NE(with_duration->find(R"("duration_ms":20,"payload":null})"), std::string::npos) << *with_duration;

  // The same packet serialized a moment ago, so the payload type alone causes the failure.
  p.payload = audio::packet::BinaryPayload{{1, 2, 3}};
  const auto binary = p.to_json_text();
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), "the enum variant MediaPayload::Binary cannot be serialized");
}

TEST(PcmJsonPacket, KeysInByteOrderAndTruncatedDuration) {
  // 1024 frames of 2 channels at 4 bytes a sample.
  const std::vector<std::uint8_t> samples(8192, 0);
  const auto text = build_pcm_json_packet(7, 140, 48000, 2, 1024, samples);
  const std::string head = R"({"duration_ms":21,"kind":"audio","payload":{"channels":2,"codec":"pcm_f32",)"
                           R"("frames":1024,"sampleRate":48000,"samplesBase64":")";
  ASSERT_EQ(text.substr(0, head.size()), head);
  const std::string tail = R"("},"sequence":7,"timestamp_ms":140,"track_id":"audio.system","version":1})";
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // What lies between head and tail is the Base64 text: 8192 bytes fill 2731 groups of three, the
  // last one padded, at 4 characters each.
  EXPECT_EQ(text.size() - head.size() - tail.size(), 10924u);
}

TEST(AudioStartRequest, ChoosesTheFirstKnownCodec) {
  struct Case {
    std::vector<std::string> codecs;
    AudioWireCodec expected;
  };
  // Covers unknown names being skipped, list order deciding between known ones, and case or a
  // leading space preventing a match.
  const Case cases[] = {
      {{"aac", "pcm_f32", "opus"}, AudioWireCodec::PcmF32},
      {{"mp3", "pcm_json", "opus"}, AudioWireCodec::PcmJson},
      {{"OPUS"}, AudioWireCodec::Opus},
      {{" pcm_json"}, AudioWireCodec::Opus},
      {{}, AudioWireCodec::Opus},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_wire_codec(c.codecs), c.expected) << c.codecs.size();

  auto missing = AudioStartRequest::from_json(nlohmann::json::parse(R"({"other":1})"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->codecs.empty());
  // The outer array stands for the request and its single element for the codec list.
  auto array_form = AudioStartRequest::from_json(nlohmann::json::parse(R"([["pcm_json"]])"));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->codecs, std::vector<std::string>{"pcm_json"});
  // A bare string is not taken as a list of one, and one entry that is not a string rejects the
  // request.
  EXPECT_FALSE(AudioStartRequest::from_json(nlohmann::json::parse(R"({"codecs":"opus"})")));
  EXPECT_FALSE(AudioStartRequest::from_json(nlohmann::json::parse(R"({"codecs":[1]})")));
}

TEST(Capabilities, InternalAudioIsOffOnlyForThreeValues) {
  struct Case {
    const char* value;
    bool on;
  };
  // Matching is exact, so "FALSE" and "off" leave the feature on, as do an empty and an unset
  // value.
  const Case cases[] = {{nullptr, true}, {"", true},       {"true", true}, {"FALSE", true},
                        {"off", true},   {"false", false}, {"no", false},  {"0", false}};
  for (const auto& c : cases)
    EXPECT_EQ(Capabilities::from_value(c.value).internal_audio, c.on) << (c.value ? c.value : "unset");
}

}  // namespace
}  // namespace virelant::audio
