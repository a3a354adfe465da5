/*
 * Each AccountClient coroutine turns one account operation into an HttpRequest and passes it to
 * send(), which runs the blocking perform_request() through run_blocking() and resumes with an
 * HttpAnswer. Status and body are then judged together: bodies go through parse_body() and
 * exact_record() before a value is read, and what does not fit falls back to an "unavailable"
 * result. A login runs start(), then poll() and exchange() with the Attempt that start() returned;
 * me(), revoke() and register_target() need only a token. After create() the client's own fields
 * are only read, so the operations share no changing state apart from libcurl's one-time set-up.
 */
#include "apps/desktop/account/account_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "shared/async/blocking_pool.hpp"
#include "shared/base/base64.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/strict_json.hpp"

#ifndef VIRELANT_ACCOUNT_ORIGIN
#define VIRELANT_ACCOUNT_ORIGIN ""
#endif

namespace virelant::desktop_login {
namespace {

using Json = nlohmann::json;

// Overwrites every text of a parsed record before it is released, keys
// aside, so that tokens read from a body leave no copy behind.
void wipe_strings(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    std::fill(text.begin(), text.end(), '\0');
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

// The declared destructor leaves this type without an implicit move, so parse_body() copies the
// JSON into its optional, and the temporary is wiped by its own destructor.
struct WipedJson {
  Json value;
  ~WipedJson() { wipe_strings(value); }
};

// Unsigned takes only integers written without a minus sign or fraction: 3 passes, -3 and 3.0 do
// not. User stands for a nested record that read_user() accepts.
enum class Field { Text, Unsigned, User };

// Declared ahead because exact_record() and read_user() call each other.
bool read_user(const Json& value, AccountUser& out);

// The object with exactly these members, each once and of its type.
bool exact_record(const Json& value, std::initializer_list<std::pair<std::string_view, Field>> fields) {
  // Equal counts plus every listed name found leave no room for an extra member, provided the
  // listed names differ. With one field listed, an object of two members is refused here.
  if (!value.is_object() || value.size() != fields.size()) return false;
  for (const auto& [name, type] : fields) {
    const auto it = value.find(name);
    if (it == value.end()) return false;
    switch (type) {
      case Field::Text:
        if (!it->is_string()) return false;
        break;
      case Field::Unsigned:
        if (!it->is_number_unsigned()) return false;
        break;
      case Field::User: {
        // Only the check counts here; a caller that wants the user calls read_user() again on the
        // same member.
        AccountUser ignored;
        if (!read_user(*it, ignored)) return false;
        break;
      }
    }
  }
  return true;
}

// Writes to out only after every check has passed, so a refused record leaves it as it was. The
// e-mail only has to be a string.
bool read_user(const Json& value, AccountUser& out) {
  if (!exact_record(value, {{"id", Field::Text}, {"email", Field::Text}})) return false;
  const auto id = base::parse_uuid(value.at("id").get_ref<const std::string&>());
  if (!id) return false;
  out.id = *id;
  out.email = value.at("email").get<std::string>();
  return true;
}

std::optional<WipedJson> parse_body(std::string_view body) {
  auto parsed = base::parse_json_object_strict(body);
  if (!parsed) return std::nullopt;
  return WipedJson{std::move(*parsed)};
}

// Reached from create() and from each perform_request(), which may run on several threads at once;
// call_once makes latecomers wait until the initialisation is done.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects one answer body for take_body(). The over flag tells a body dropped for its size from
// one that is merely empty.
struct BodySink {
  std::string bytes;
  std::size_t limit = kBodyLimit;
  bool over = false;

  ~BodySink() { std::fill(bytes.begin(), bytes.end(), '\0'); }
};

// Past the cap the read stops and what was held is wiped. The buffer is
// reserved once, so it never moves.
size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // The cap itself is still allowed: with a limit of 2048 and 2000 bytes held, a chunk of 48 is
  // kept and one of 49 drops everything.
  if (sink->bytes.size() + n > sink->limit) {
    sink->over = true;
    // Has to come before clear(), which only resets the length and leaves the old bytes in the
    // buffer.
    std::fill(sink->bytes.begin(), sink->bytes.end(), '\0');
    sink->bytes.clear();
    return 0;  // ends the transfer
  }
  sink->bytes.append(data, n);
  return n;
}

// curl_slist_append() made its own copy of every line, the bearer token included, so the copies
// are overwritten here. Call it only once the handle is finished with, since libcurl uses the list
// in place.
void free_headers(curl_slist* list) {
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    std::memset(item->data, 0, std::strlen(item->data));
  }
  curl_slist_free_all(list);
}

using Request = HttpRequest;

// The request is taken by value so that it lives in this coroutine's frame. The job holds only a
// reference to it, so the frame must last until the job has ended.
boost::asio::awaitable<std::optional<HttpAnswer>> send(Request request) {
  auto job = [&request] { return perform_request(request); };
  co_return co_await async::run_blocking(std::move(job));
}

// The same record serves poll() and exchange().
base::ZeroizingString poll_body(const Attempt& attempt) {
  nlohmann::ordered_json body;
  body["transaction_id"] = attempt.transaction_id.to_string();
  body["poll_token"] = std::string(attempt.poll_token.view());
  body["verifier"] = std::string(attempt.verifier.view());
  base::ZeroizingString text(body.dump());
  // Overwrites the copies held by the JSON tree. Each member must stay a string: get_ref throws on
  // any other type.
  for (auto& item : body) {
    auto& s = item.get_ref<std::string&>();
    std::fill(s.begin(), s.end(), '\0');
  }
  return text;
}

}  // namespace

// Status and body can fail apart. A 200 whose body passes the cap comes back as status 200 without
// a body, so callers must test both.
std::optional<HttpAnswer> perform_request(const HttpRequest& request) {
  ensure_curl();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  BodySink sink;
  sink.limit = request.body_limit;
  // Growing the string would free the old buffer with its bytes still in it; reserving the whole
  // cap up front avoids that.
  sink.bytes.reserve(request.body_limit + 1);
  curl_slist* headers = nullptr;
  // A name with nothing after the colon removes a header that libcurl would otherwise add by
  // itself.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  if (request.json) headers = curl_slist_append(headers, "Content-Type: application/json");
  if (!request.bearer.empty()) {
    const base::ZeroizingString line(std::string("Authorization: Bearer ") +
                                     std::string(request.bearer.view()));
    // The list keeps a copy, so the local line can be released at the end of this block.
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would not suit transfers run on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole transfer, name lookup and connection included. A limit of 0 would mean no
  // timeout to libcurl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host that is being contacted.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // This libcurl checks only a declared length against it, before the body.
  if (request.declared_length_counts) {
    // A declared length above the cap ends the transfer early; without a declared length,
    // take_body() still enforces the cap.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (request.method == Request::Method::Get) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    const std::string_view body = request.json ? request.json->view() : std::string_view();
    // The size is set even when it is 0, as for revoke(), which posts without a body. libcurl does
    // not copy the body, so request.json must stay unchanged until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  }
  // A failure is not returned at once, because the status line may have arrived before the
  // transfer broke off.
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  free_headers(headers);
  if (status == 0) return std::nullopt;  // no answer at all
  HttpAnswer answer;
  answer.status = status;
  // A partly read body is never handed on. An answer that simply has no content still gets a body,
  // an empty one, which is different from none.
  if (code == CURLE_OK && !sink.over) answer.body.emplace(std::move(sink.bytes));
  return answer;
}

bool is_loopback_host(boost::urls::url_view url) {
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      // The comparison is case-sensitive; validate_api_origin() normalises the authority first,
      // which puts the host in lower case.
      return url.encoded_host() == "localhost";
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    default:
      return false;
  }
}

std::optional<boost::urls::url> validate_api_origin(std::string_view origin, bool allow_plain_http) {
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  // An origin written without its slash has the root path all the same.
  if (url.has_authority() && url.encoded_path().empty() && !url.has_query() && !url.has_fragment()) {
    const std::string text = std::string(origin) + "/";
    auto rooted = boost::urls::parse_absolute_uri(text);
    if (!rooted) return std::nullopt;
    url = *rooted;
  }
  // Normalising before the checks lets a scheme or host in capitals pass, and the URL returned is
  // the normalised one.
  url.normalize_scheme();
  url.normalize_authority();
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  if (url.has_userinfo()) return std::nullopt;
  if (url.encoded_path() != "/" || url.has_query() || url.has_fragment()) return std::nullopt;
  if (url.scheme() == "https") return url;
  if (url.scheme() == "http" && allow_plain_http && is_loopback_host(url)) return url;
  return std::nullopt;
}

// The text is returned unchecked; create() decides whether it is usable.
std::string configured_account_origin() {
#ifdef VIRELANT_DESKTOP_TEST_BUILD
  if (auto value = base::read(base::setting::account_origin)) return *value;
#endif
  return VIRELANT_ACCOUNT_ORIGIN;
}

// 43 characters carry 258 bits for 256 bits of data, so the last one has two spare bits. Endings
// "A" and "B" differ only there; encoding again and comparing admits just the one with the spare
// bits clear.
bool canonical_secret(std::string_view text) {
  if (text.size() != 43) return false;
  auto decoded = base::base64url_decode(text);
  if (!decoded) return false;
  const bool ok = decoded->size() == base::kSecretSize && base::base64url_encode(*decoded) == text;
  std::fill(decoded->begin(), decoded->end(), std::uint8_t{0});
  return ok;
}

// The record check comes first because the later at() and get_ref() calls would throw on a missing
// or wrongly typed member.
std::optional<Attempt> parse_start_response(std::string_view body, base::ZeroizingString verifier,
                                            std::chrono::steady_clock::time_point deadline) {
  auto parsed = parse_body(body);
  if (!parsed || !exact_record(parsed->value, {{"transaction_id", Field::Text},
                                               {"poll_token", Field::Text},
                                               {"expires_in_seconds", Field::Unsigned},
                                               {"poll_interval_seconds", Field::Unsigned}})) {
    return std::nullopt;
  }
  const Json& v = parsed->value;
  const auto& id_text = v.at("transaction_id").get_ref<const std::string&>();
  const auto id = base::parse_uuid(id_text);
  // Only the lower-case hyphenated form is taken.
  if (!id || id->to_string() != id_text) return std::nullopt;
  const auto& token = v.at("poll_token").get_ref<const std::string&>();
  if (!canonical_secret(token)) return std::nullopt;
  // The lifetime and interval must be exactly these values and are not stored; the attempt's
  // deadline is the one the caller passed in.
  if (v.at("expires_in_seconds").get<std::uint64_t>() != 600) return std::nullopt;
  if (v.at("poll_interval_seconds").get<std::uint64_t>() != 3) return std::nullopt;
  return Attempt{std::move(verifier), base::ZeroizingString(std::string_view(token)), deadline, *id};
}

std::string_view poll_word(PollAnswer answer) {
  switch (answer) {
    case PollAnswer::Pending:
      return "pending";
    case PollAnswer::Approved:
      return "approved";
    case PollAnswer::Expired:
      return "expired";
    case PollAnswer::Invalid:
      return "invalid";
    case PollAnswer::Unavailable:
      // Leaves the switch so that a value outside the enumeration also gets a word.
      break;
  }
  return "unavailable";
}

// Success and waiting need status and word to agree: 200 with "pending", or with no readable word,
// is Unavailable. 410 and 401 count by status alone.
PollAnswer map_poll_response(long status, std::optional<std::string_view> word) {
  if (status == 200 && word == "approved") return PollAnswer::Approved;
  if (status == 202 && word == "pending") return PollAnswer::Pending;
  if (status == 410) return PollAnswer::Expired;
  if (status == 401) return PollAnswer::Invalid;
  return PollAnswer::Unavailable;
}

std::optional<AccountClient> AccountClient::create(std::string_view origin_text) {
  // Plain http is refused here even for a loopback host.
  const auto origin = validate_api_origin(origin_text, false);
  if (!origin) return std::nullopt;
  AccountClient client;
  client.origin_ = std::string(origin->buffer());
  // The paths have no leading slash and resolve against the origin's root path, giving
  // "/api/auth/desktop/start" for the first.
  auto endpoint = [&](std::string_view path, std::string& out) {
    boost::urls::url resolved;
    const auto ref = boost::urls::parse_relative_ref(path);
    if (!ref || !boost::urls::resolve(*origin, *ref, resolved)) return false;
    out = std::string(resolved.buffer());
    return true;
  };
  if (!endpoint("api/auth/desktop/start", client.start_) ||
      !endpoint("api/auth/desktop/poll", client.poll_) ||
      !endpoint("api/auth/desktop/session", client.session_) ||
      !endpoint("api/auth/desktop/me", client.me_) ||
      !endpoint("api/auth/desktop/targets/register", client.register_) ||
      !endpoint("api/auth/desktop/logout", client.logout_)) {
    return std::nullopt;
  }
  ensure_curl();
  return client;
}

// The coroutine body runs only once awaited, so the texts behind email and challenge must live
// until then; they are copied before the first suspension. The verifier is not sent, only kept for
// the attempt.
boost::asio::awaitable<AccountClient::StartResult> AccountClient::start(
    std::string_view email, std::string_view challenge, base::ZeroizingString verifier,
    std::chrono::steady_clock::time_point deadline) const {
  nlohmann::ordered_json body;
  body["email"] = std::string(email);
  body["verifier_challenge"] = std::string(challenge);
  Request request{
      Request::Method::Post, start_, {}, base::ZeroizingString(body.dump()), no_retry_.time_limit};
  const auto answer = co_await send(std::move(request));
  StartResult result;
  result.error = "unavailable";
  if (!answer) co_return result;
  // A 400 is reported this way whatever its body says.
  if (answer->status == 400) {
    result.error = "invalid_email";
  } else if (answer->status == 202 && answer->body) {
    result.attempt = parse_start_response(answer->body->view(), std::move(verifier), deadline);
    if (result.attempt) result.error = {};
  }
  co_return result;
}

// The attempt is read only while the request is built. Its deadline is not looked at, so the
// caller has to decide when to stop polling.
boost::asio::awaitable<PollAnswer> AccountClient::poll(const Attempt& attempt) const {
  Request request{Request::Method::Post, poll_, {}, poll_body(attempt), standard_.time_limit};
  const auto answer = co_await send(std::move(request));
  if (!answer) co_return PollAnswer::Unavailable;
  std::optional<std::string> word;
  if (answer->body) {
    if (auto parsed = parse_body(answer->body->view());
        parsed && exact_record(parsed->value, {{"status", Field::Text}})) {
      word = parsed->value.at("status").get<std::string>();
    }
  }
  co_return map_poll_response(answer->status, word);
}

boost::asio::awaitable<AccountClient::ExchangeResult> AccountClient::exchange(const Attempt& attempt) const {
  Request request{Request::Method::Post, session_, {}, poll_body(attempt), standard_.time_limit};
  const auto answer = co_await send(std::move(request));
  ExchangeResult result;
  result.error = "unavailable";
  if (!answer) co_return result;
  if (answer->status == 401 || answer->status == 410) {
    result.error = "invalid";
  } else if (answer->status == 200 && answer->body) {
    auto parsed = parse_body(answer->body->view());
    if (parsed && exact_record(parsed->value, {{"session_token", Field::Text}, {"user", Field::User}})) {
      const auto& token = parsed->value.at("session_token").get_ref<const std::string&>();
      AccountUser user;
      // exact_record() has already checked the user, so this call fills it in, and a session is
      // set only together with a token of the right form.
      if (canonical_secret(token) && read_user(parsed->value.at("user"), user)) {
        result.session = Session{base::ZeroizingString(std::string_view(token)), std::move(user)};
        result.error = {};
      }
    }
  }
  co_return result;
}

// Only a 401 yields Unauthorized. No answer, another status or a malformed record stays
// Unavailable, so a caller can tell a refused token from a passing failure.
boost::asio::awaitable<MeAnswer> AccountClient::me(std::string_view token) const {
  Request request{Request::Method::Get, me_, base::ZeroizingString(token), std::nullopt,
                  standard_.time_limit};
  const auto answer = co_await send(std::move(request));
  MeAnswer result;
  if (!answer) co_return result;
  if (answer->status == 401) {
    result.outcome = MeOutcome::Unauthorized;
  } else if (answer->status == 200 && answer->body) {
    AccountUser user;
    if (auto parsed = parse_body(answer->body->view()); parsed && read_user(parsed->value, user)) {
      result.outcome = MeOutcome::User;
      result.user = std::move(user);
    }
  }
  co_return result;
}

boost::asio::awaitable<bool> AccountClient::revoke(std::string_view token) const {
  Request request{Request::Method::Post, logout_, base::ZeroizingString(token), std::nullopt,
                  standard_.time_limit};
  const auto answer = co_await send(std::move(request));
  co_return answer && (answer->status == 204 || answer->status == 401);
}

// A refusal by the service comes back as its plain status, not as none. The body is sent as given
// and labelled JSON, so the caller must have serialised it.
boost::asio::awaitable<std::optional<long>> AccountClient::register_target(std::string_view token,
                                                                           std::string_view body) const {
  Request request{Request::Method::Post, register_, base::ZeroizingString(token), base::ZeroizingString(body),
                  standard_.time_limit};
  const auto answer = co_await send(std::move(request));
  if (!answer) co_return std::nullopt;
  co_return answer->status;
}

}  // namespace virelant::desktop_login
