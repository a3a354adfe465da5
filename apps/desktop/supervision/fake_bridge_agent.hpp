#pragma once
// A stand-in for the agent's end of the Direct Access file bridge in the
// supervision tests: a thread that claims each request file as the agent
// does (rename to the processing file, read, delete), records the request
// and writes the scripted answer (if any) as the answer file (0600, rename).
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace virelant::supervision::testing {

class FakeBridgeAgent {
 public:
  // The answer text for one claimed request (a JSON object); none: no answer.
  using Answer = std::function<std::optional<std::string>(const nlohmann::json& request)>;

  FakeBridgeAgent(std::filesystem::path config_dir, Answer answer)
      : dir_(std::move(config_dir)), answer_(std::move(answer)), thread_([this] { run(); }) {}
  ~FakeBridgeAgent() {
    stop_ = true;
    thread_.join();
  }
  FakeBridgeAgent(const FakeBridgeAgent&) = delete;
  FakeBridgeAgent& operator=(const FakeBridgeAgent&) = delete;

  // The raw texts of the requests claimed so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // An answer of `kind` for `request` with `fields` after request_id and kind.
  static std::string reply(const nlohmann::json& request, std::string_view kind,
                           nlohmann::ordered_json fields = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json out;
    out["request_id"] = request.value("request_id", "");
    out["kind"] = kind;
    for (auto& [k, v] : fields.items()) out[k] = v;
    return out.dump();
  }

 private:
  void run() {
    const auto request = dir_ / "direct-access-desktop-request.json";
    const auto processing = dir_ / "direct-access-desktop-processing.json";
    while (!stop_) {
      std::error_code ec;
      std::filesystem::rename(request, processing, ec);
      if (!ec) {
        std::ifstream in(processing, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        in.close();
        std::filesystem::remove(processing, ec);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(text.str());
        }
        const auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
        if (!parsed.is_discarded()) {
          if (const auto answer = answer_(parsed)) write_answer(*answer);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void write_answer(const std::string& text) {
    const auto tmp = dir_ / "direct-access-desktop-response.json.tmp-fake";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(tmp.c_str(), 0600);
    std::error_code ec;
    std::filesystem::rename(tmp, dir_ / "direct-access-desktop-response.json", ec);
  }

  std::filesystem::path dir_;
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace virelant::supervision::testing
