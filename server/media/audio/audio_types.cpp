/*
 * Converts between the text that callers send and the typed audio vocabulary. A start request
 * passes through two steps: parsing checks the shape of the body alone, so unknown codec names
 * survive it, and the later choice skips them. The feature switch goes through one shared setting,
 * whether it comes from the environment or from a supplied value.
 */
#include "server/media/audio/audio_types.hpp"

#include "shared/base/settings.hpp"

namespace virelant::audio {

std::string_view wire_codec_text(AudioWireCodec codec) {
  switch (codec) {
    case AudioWireCodec::PcmJson:
      return "pcm_json";
    case AudioWireCodec::Opus:
      return "opus";
    case AudioWireCodec::PcmF32:
      return "pcm_f32";
  }
  // Reached only by a value outside the three enumerators.
  return "opus";
}

std::expected<AudioStartRequest, std::string> AudioStartRequest::from_json(const nlohmann::json& j) {
  const nlohmann::json* list = nullptr;
  if (j.is_object()) {
    const auto it = j.find("codecs");
    if (it == j.end()) return AudioStartRequest{};
    list = &*it;
  } else if (j.is_array() && j.size() == 1) {
    list = &j[0];
  } else {
    return std::unexpected(std::string("invalid type: expected struct AudioStartRequest"));
  }
  if (!list->is_array()) return std::unexpected(std::string("codecs: invalid type, expected a sequence"));
  AudioStartRequest out;
  for (const auto& entry : *list) {
    if (!entry.is_string()) return std::unexpected(std::string("codecs: invalid type, expected a string"));
    out.codecs.push_back(entry.get<std::string>());
  }
  return out;
}

AudioWireCodec choose_wire_codec(const std::vector<std::string>& codecs) {
  // List order is the preference: "aac", "pcm_f32", "opus" gives PcmF32. The comparison is exact,
  // so "OPUS" matches nothing and ends at the default.
  for (const auto& name : codecs) {
    if (name == "pcm_f32") return AudioWireCodec::PcmF32;
    if (name == "opus") return AudioWireCodec::Opus;
    if (name == "pcm_json") return AudioWireCodec::PcmJson;
  }
  return AudioWireCodec::Opus;
}

Capabilities Capabilities::from_value(const char* value) {
  // The lookup ignores the name it is asked for and answers with `value`; null reads as an unset
  // variable, which differs from an empty one.
  const base::EnvLookup env = [value](const char*) -> std::optional<std::string> {
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return {base::read(base::setting::feature_internal_audio, env)};
}

Capabilities Capabilities::from_env() { return {base::read(base::setting::feature_internal_audio)}; }

}  // namespace virelant::audio
