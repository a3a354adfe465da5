// The probe's HTTP client over libcurl. Each attempt goes to exactly one
// address (the name is pinned to it), follows no redirect, ignores proxy
// settings of the environment (a proxy would defeat the pin) and accepts
// only server certificates that chain to the given public roots.
#include <curl/curl.h>

#include <mutex>

#include "server/direct_access/probe.hpp"

namespace virelant::direct_access {
namespace {

// Larger answers are not a proof of ours; reading stops there.
constexpr std::size_t kMaxBody = 64 * 1024;

// curl_global_init has to finish before the first easy handle is made. call_once also makes
// threads that arrive together wait for the one that runs it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the handle and both lists for one exchange. libcurl keeps pointers to the lists and does
// not copy them, so they must live until the transfer is over; the destructor frees them on every
// return path, and a null list is fine for curl_slist_free_all.
struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

// libcurl calls this once per chunk, so the body grows over several calls. Returning less than n
// makes the transfer fail as a write error, which reaches the caller as an error with neither flag
// set.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  // Checked before appending: with 60000 bytes held, a chunk of 8000 would make 68000, above
  // 65536, and is refused whole. A body of exactly 65536 bytes still passes.
  if (body->size() + n > kMaxBody) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// How the failure reads, described as a chain of causes.
std::string describe(CURLcode code, const char* detail) {
  std::string kind;
  // The phrases matter beyond logging: the error's two flags cover time-outs and failed connects,
  // so certificate and handshake failures can be told apart only by this text in
  // ProbeClientError::debug.
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
      kind = "invalid certificate";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
      kind = "tls handshake failed";
      break;
    case CURLE_COULDNT_CONNECT:
      kind = "connect failed";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = "timed out";
      break;
    default:
      kind = "request failed";
      break;
  }
  std::string text = kind + ": " + curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') text += std::string(": ") + detail;
  return text;
}

class CurlProbeHttp final : public ProbeHttp {
 public:
  std::expected<ProbeExchange, ProbeClientError> exchange(std::string_view url,
                                                          const std::optional<ProbePin>& pin,
                                                          std::span<const std::uint8_t> body,
                                                          const ProbeClientSettings& settings,
                                                          std::chrono::milliseconds timeout) override {
    global_init();
    Easy easy;
    if (easy.handle == nullptr)
      return std::unexpected(ProbeClientError{false, false, "client unavailable", "client unavailable"});
    CURL* h = easy.handle;
    // A string_view need not end in a zero byte, which libcurl's C string options require.
    const std::string url_text(url);
    std::string answer;
    char detail[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string, unlike an unset option, makes libcurl disregard the proxy variables of the
    // environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, url.starts_with("https://") ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    // Zero would mean no time-out at all to libcurl, so a run with nothing left gets 1 ms.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host in the URL; the pin changes the address and
    // not this name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string roots = settings.root_certificates.string();
    curl_easy_setopt(h, CURLOPT_CAINFO, roots.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl reads the caller's bytes in place, so the span must stay valid until the transfer
    // ends. The size is set explicitly because a challenge may contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // The challenge goes alone: no content type, no expectation.
    easy.headers = curl_slist_append(easy.headers, "Content-Type:");
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    if (pin) {
      const std::string address =
          pin->address.is_v6() ? "[" + pin->address.to_string() + "]" : pin->address.to_string();
      const std::string entry = pin->host + ":" + std::to_string(pin->port) + ":" + address;
      easy.resolve = curl_slist_append(easy.resolve, entry.c_str());
      curl_easy_setopt(h, CURLOPT_RESOLVE, easy.resolve);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);

    const CURLcode rc = curl_easy_perform(h);
    // An HTTP status such as 404 or 503 is still CURLE_OK here and goes back as an exchange; this
    // branch is for failures of the transfer itself.
    if (rc != CURLE_OK) {
      ProbeClientError error;
      error.timeout = rc == CURLE_OPERATION_TIMEDOUT;
      error.connect = rc == CURLE_COULDNT_CONNECT;
      error.debug = describe(rc, detail);
      error.display = curl_easy_strerror(rc);
      return std::unexpected(std::move(error));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return ProbeExchange{status, std::move(answer)};
  }
};

}  // namespace

std::unique_ptr<ProbeHttp> make_curl_probe_http() { return std::make_unique<CurlProbeHttp>(); }

}  // namespace virelant::direct_access
