/*
 * Registers the commands that enroll, replace and remove a validator by talking to the running
 * agent. Most are one bridge exchange described by a table row: check the ids, check the agent,
 * send the request, decode the answer. Starting or committing a replacement or removal adds a
 * second exchange that reads the status. Enrollment starts use the credential channel instead and
 * answer failures with a category, so a caller can tell "not started" from "uncertain". Changing
 * commands carry a commit point, which a quit can refuse; the handlers share one object that
 * refers to the process state.
 */
#include "apps/desktop/shell/trusted_validator_commands.hpp"

#include "apps/desktop/supervision/enrollment_qr.hpp"

namespace virelant::desktop_shell {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using supervision::BridgeRequest;
using supervision::DesktopResponse;
using supervision::EnrollmentStartFailure;
using supervision::EnrollmentStartFailureCategory;
using supervision::ServerProcessState;
using CredentialStatus = supervision::CredentialResponse::Status;

// The bridge commands give this one sentence for a bad id of either kind, so it does not say which
// id was refused.
constexpr std::string_view kEnrollmentUnavailable = "Enrollment is unavailable.";
// Counted in bytes and not in characters: an id of 128 bytes passes, one of 129 does not, and 64
// two-byte characters are the most that fit.
constexpr std::size_t kMaxIdBytes = 128;
// A lifecycle request whose status could not be read after its start.
constexpr std::string_view kAssumedLifecycleStatus = "pending";
// Reported when the agent accepted the start but its status answer was of another kind.
constexpr std::uint64_t kAssumedLifecycleExpiry = 300;

// at() and get_ref() throw on a missing key or a value that is not a string, so call this only for
// ids the command declares as Text.
bool id_acceptable(const json& args, const char* key) {
  const auto& id = args.at(key).get_ref<const std::string&>();
  return !id.empty() && id.size() <= kMaxIdBytes;
}

// Only the exact text "running" counts, so an agent still "starting" is refused. It gives a plain
// flag, which lets the enrollment starts word the refusal as a categorised failure.
bool agent_state_running(const ServerProcessState& state) {
  return state.state.with([](const std::string& text) { return text == "running"; });
}

// Enrollment starts return this object as their error, while the other commands here return plain
// text.
Value failure_value(const EnrollmentStartFailure& failure) {
  Value out = Value::object();
  out["category"] = failure.category_text();
  out["message"] = failure.message;
  return out;
}

Value qr_value(const supervision::ValidatorEnrollmentQr& qr) {
  Value out = Value::object();
  // The views are copied into strings, so the result does not depend on qr living on.
  out["enrollment_id"] = std::string(qr.enrollment_id.view());
  out["expires_in"] = qr.expires_in;
  out["qr_svg"] = qr.qr_svg;
  out["enrollment_url"] = std::string(qr.enrollment_url.view());
  return out;
}

// Used for a status that was read and for an assumed one, so the caller sees the same four keys
// either way.
Value lifecycle_value(const std::string& request_id, const std::string& action, std::string_view status,
                      std::uint64_t expires_in) {
  Value out = Value::object();
  out["request_id"] = request_id;
  out["action"] = action;
  out["status"] = status;
  out["expires_in"] = expires_in;
  return out;
}

// An enrollment start's outcome as the command's result or error object.
CommandResult quit_refusal() { return std::unexpected(Value(CommitPoint::refusal().error())); }

// A delivered answer can still fail to parse; that failure carries its own category and becomes
// the error object.
CommandResult enrollment_outcome(
    std::expected<supervision::ValidatorEnrollmentQr, EnrollmentStartFailure> parsed) {
  if (!parsed) return std::unexpected(failure_value(parsed.error()));
  return qr_value(*parsed);
}

// The result of an answer of the expected kind; "error" its message, any
// other kind the invalid-response sentence.
template <class Kind, class Make>
CommandResult decoded_kind(const DesktopResponse& answer, Make make) {
  auto kind = supervision::expect_kind<Kind>(answer);
  if (!kind) return std::unexpected(Value(kind.error()));
  return make(*kind);
}

Value enrollment_value(const supervision::ValidatorEnrollmentStatus& s) { return s.to_json(); }
// A cancellation has nothing to report, so its success is null. The parameter type is generic
// because each cancelled kind is a type of its own.
Value null_result(const auto&) { return Value(nullptr); }
Value lifecycle_status_value(const supervision::ValidatorLifecycleStatus& s) {
  return lifecycle_value(s.request_id_inner, s.action, s.status, s.expires_in);
}

// Which id arguments a bridge command takes, in the order they are checked.
enum class IdArgs { Enrollment, Lifecycle, Both };

// One bridge command with a single exchange.
struct SingleExchange {
  const char* name;
  // Decides at registration whether the handler receives a commit point.
  Changes changes;
  IdArgs ids;
  // The error text when the ids pass but the agent is not running.
  std::string_view not_running;
  // The name sent to the agent, which can differ from the command's:
  // get_trusted_validator_enrollment_status sends get_validator_enrollment_status.
  const char* operation;
  // A plain function pointer, so that the table can be constexpr.
  CommandResult (*decode)(const DesktopResponse&);
};

// Also decodes the final status read of commit_replacement.
CommandResult decode_enrollment(const DesktopResponse& a) {
  return decoded_kind<supervision::ValidatorEnrollmentStatus>(a, enrollment_value);
}
CommandResult decode_enrollment_cancelled(const DesktopResponse& a) {
  return decoded_kind<supervision::ValidatorEnrollmentCancelled>(
      a, null_result<supervision::ValidatorEnrollmentCancelled>);
}
CommandResult decode_lifecycle_status(const DesktopResponse& a) {
  return decoded_kind<supervision::ValidatorLifecycleStatus>(a, lifecycle_status_value);
}
// Serves two table rows: cancelling a lifecycle request and cancelling a replacement enrollment
// are both answered with this kind.
CommandResult decode_lifecycle_cancelled(const DesktopResponse& a) {
  return decoded_kind<supervision::ValidatorLifecycleCancelled>(
      a, null_result<supervision::ValidatorLifecycleCancelled>);
}

// The registered handlers refer to these rows for as long as they live, so the table must keep
// static storage.
constexpr SingleExchange kSingleExchanges[] = {
    {"get_trusted_validator_enrollment_status", Changes::Nothing, IdArgs::Enrollment,
     "Start the Virelant Agent to read enrollment status.", "get_validator_enrollment_status",
     decode_enrollment},
    {"confirm_trusted_validator_enrollment", Changes::AtCommitPoint, IdArgs::Enrollment,
     "Start the Virelant Agent to confirm enrollment.", "confirm_validator_enrollment", decode_enrollment},
    {"cancel_trusted_validator_enrollment", Changes::AtCommitPoint, IdArgs::Enrollment,
     "Start the Virelant Agent to cancel enrollment.", "cancel_validator_enrollment",
     decode_enrollment_cancelled},
    {"get_validator_lifecycle_status", Changes::Nothing, IdArgs::Lifecycle,
     "Start the Virelant Agent to check lifecycle status.", "get_validator_lifecycle_status",
     decode_lifecycle_status},
    {"cancel_validator_lifecycle", Changes::AtCommitPoint, IdArgs::Lifecycle,
     "Start the Virelant Agent to cancel lifecycle request.", "cancel_validator_lifecycle",
     decode_lifecycle_cancelled},
    {"cancel_replacement_validator_enrollment", Changes::AtCommitPoint, IdArgs::Both,
     "Start the Virelant Agent to cancel replacement enrollment.", "cancel_replacement_enrollment",
     decode_lifecycle_cancelled},
};

// The names must match the keys that bridge_refusal and tv_request_for read. Both leaves the
// switch and takes the last return.
std::vector<Param> id_params(IdArgs ids) {
  switch (ids) {
    case IdArgs::Enrollment:
      return {{"enrollmentId", ArgType::Text}};
    case IdArgs::Lifecycle:
      return {{"lifecycleRequestId", ArgType::Text}};
    case IdArgs::Both:
      break;
  }
  return {{"enrollmentId", ArgType::Text}, {"lifecycleRequestId", ArgType::Text}};
}

// The request of a bridge operation with the command's ids in their fields:
// with both ids the enrollment id is the replacement's.
BridgeRequest tv_request_for(const char* operation, IdArgs ids, const json& args) {
  // The fields go by position: only the operation is set here, and callers add the commit point
  // afterwards when the exchange changes something.
  BridgeRequest request{operation, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (ids == IdArgs::Enrollment) request.enrollment_id = args.at("enrollmentId").get<std::string>();
  if (ids != IdArgs::Enrollment)
    request.lifecycle_request_id = args.at("lifecycleRequestId").get<std::string>();
  // For example, with Both, enrollmentId "E1" and lifecycleRequestId "L1" give
  // replacement_enrollment_id "E1" and lifecycle_request_id "L1", and enrollment_id stays empty.
  if (ids == IdArgs::Both) request.replacement_enrollment_id = args.at("enrollmentId").get<std::string>();
  return request;
}

// The common start of a bridge command: the id rule (enrollment id first),
// then the running agent with the gate open.
std::optional<Value> bridge_refusal(const json& args, IdArgs ids, const ServerProcessState& state,
                                    std::string_view not_running) {
  // Each id is skipped when the command does not declare it. The short circuit is needed, because
  // id_acceptable would throw on the absent key.
  const bool ids_ok = (ids == IdArgs::Lifecycle || id_acceptable(args, "enrollmentId")) &&
                      (ids == IdArgs::Enrollment || id_acceptable(args, "lifecycleRequestId"));
  if (!ids_ok) return Value(kEnrollmentUnavailable);
  // Reached only with acceptable ids, so a bad id is reported even when the agent is stopped.
  if (auto running = supervision::require_running(state, not_running); !running)
    return Value(running.error());
  return std::nullopt;
}

// One instance is shared by the handlers. It keeps only a reference to the state and the timing,
// so concurrent commands do not meet in any data of its own.
class TrustedValidator {
 public:
  TrustedValidator(ServerProcessState& state, TrustedValidatorTiming timing)
      : state_(state), timing_(timing) {}

  // Takes a named request: g++ 12 destroys a braced temporary argument of a
  // coroutine call inside co_await twice.
  awaitable<std::expected<DesktopResponse, std::string>> exchange(BridgeRequest& request) {
    // The folder is a local of the coroutine, so it lives in the frame until the round trip is
    // over.
    const auto folder = state_.services().config_dir();
    // The request is moved from, so a caller must build a new one for a second exchange.
    co_return co_await supervision::round_trip_full(folder, std::move(request), timing_.bridge);
  }

  // The views must stay valid until the exchange ends. Callers pass literals, or a string inside
  // the args held by their own coroutine frame.
  awaitable<std::expected<supervision::CredentialResponse, supervision::CredentialExchangeFailure>>
  credential(std::string_view operation, std::optional<std::string_view> lifecycle_request_id) {
    const auto folder = state_.services().config_dir();
    co_return co_await supervision::exchange_with_lifecycle(folder, operation, lifecycle_request_id,
                                                            timing_.credential);
  }

  // `commit` is none for the exchanges that only read.
  awaitable<CommandResult> single(const SingleExchange& command, json args,
                                  std::optional<CommitPoint> commit) {
    if (auto refused = bridge_refusal(args, command.ids, state_, command.not_running))
      co_return std::unexpected(*refused);
    // Built after the id check, which has shown that the declared ids are present and within
    // bounds.
    auto request = tv_request_for(command.operation, command.ids, args);
    // The commit point travels with the request into the round trip; it is not passed here, unlike
    // in the enrollment starts.
    request.commit = std::move(commit);
    auto answer = co_await exchange(request);
    // An exchange that failed gives its own text; an answer of the wrong kind is left to decode.
    if (!answer) co_return std::unexpected(Value(answer.error()));
    co_return command.decode(*answer);
  }

  // A lifecycle start, then its status; an unreadable status answer leaves
  // the request assumed pending with its full lifetime.
  awaitable<CommandResult> start_lifecycle(const char* operation, std::string_view not_running,
                                           CommitPoint commit) {
    if (auto running = supervision::require_running(state_, not_running); !running) {
      co_return std::unexpected(Value(running.error()));
    }
    // The commit point goes with the start alone. The follow-up only reads, so it carries none.
    BridgeRequest start{operation, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(commit)};
    auto answer = co_await exchange(start);
    if (!answer) co_return std::unexpected(Value(answer.error()));
    auto started = supervision::expect_kind<supervision::ValidatorLifecycleStarted>(*answer);
    if (!started) co_return std::unexpected(Value(started.error()));
    BridgeRequest follow_up{"get_validator_lifecycle_status", std::nullopt, std::nullopt,
                            started->request_id_inner, std::nullopt};
    auto status = co_await exchange(follow_up);
    // The assumed status is for an answer that arrived but was of another kind; an exchange that
    // fails outright returns its own error.
    if (!status) co_return std::unexpected(Value(status.error()));
    // get_if is used in place of expect_kind because another kind is not an error at this point:
    // the start has already been confirmed.
    if (const auto* read = std::get_if<supervision::ValidatorLifecycleStatus>(&status->body)) {
      co_return lifecycle_status_value(*read);
    }
    // The id and action come from the confirmed start, so an unread removal answers with its real
    // id and action, status "pending" and expires_in 300.
    co_return lifecycle_value(started->request_id_inner, started->action, kAssumedLifecycleStatus,
                              kAssumedLifecycleExpiry);
  }

  // Works in two exchanges: the commit, which names both ids, then a read of the new enrollment's
  // status, which becomes the command's answer.
  awaitable<CommandResult> commit_replacement(json args, CommitPoint commit_point) {
    if (auto refused = bridge_refusal(args, IdArgs::Both, state_,
                                      "Start the Virelant Agent to confirm replacement enrollment.")) {
      co_return std::unexpected(*refused);
    }
    auto commit = tv_request_for("commit_replacement_enrollment", IdArgs::Both, args);
    commit.commit = std::move(commit_point);
    auto committed = co_await exchange(commit);
    if (!committed) co_return std::unexpected(Value(committed.error()));
    // Only the kind matters, as confirmation that the commit took place; the answer's content is
    // not used.
    if (auto enrolled = supervision::expect_kind<supervision::ReplacementEnrolled>(*committed); !enrolled) {
      co_return std::unexpected(Value(enrolled.error()));
    }
    // Building a request copies the ids out of args, so they are still there for this one. The
    // same enrollmentId now goes into enrollment_id, where the commit sent it as the
    // replacement's.
    auto read = tv_request_for("get_validator_enrollment_status", IdArgs::Enrollment, args);
    auto status = co_await exchange(read);
    if (!status) co_return std::unexpected(Value(status.error()));
    co_return decode_enrollment(*status);
  }

  // The outcomes fall into three groups: certainly not started, started with a result to parse,
  // and unknown. Only the unknown one leads to the recovery exchange.
  awaitable<CommandResult> start_enrollment(CommitPoint commit) {
    if (!agent_state_running(state_)) {
      co_return std::unexpected(failure_value(EnrollmentStartFailure::not_started(
          "Start the Virelant Agent before setting up a Trusted Validator.")));
    }
    // The credential exchange takes no commit point, so it is passed here, after the local check
    // and directly before sending. A refusal therefore means that nothing was sent.
    if (!commit.pass()) co_return quit_refusal();
    auto answer = co_await credential("start_validator_enrollment", std::nullopt);
    if (answer) co_return enrollment_outcome(supervision::parse_enrollment_response(std::move(*answer)));
    // An undelivered request cannot have opened anything, so there is nothing to cancel and the
    // caller is told it did not start.
    if (answer.error() == supervision::CredentialExchangeFailure::NotDelivered) {
      co_return std::unexpected(failure_value(EnrollmentStartFailure::not_started(
          "The local credential channel is unavailable; enrollment was not started.")));
    }
    // The start may have opened a ceremony nobody has seen: ask the agent
    // to cancel it while it is still unclaimed.
    auto recovered = co_await credential("cancel_unclaimed_validator_enrollment", std::nullopt);
    // Both conditions are needed: the cancel must be answered, and the answer must say the start
    // was recovered. Otherwise the outcome stays Uncertain. The commit point is not asked again,
    // since the start has already passed it.
    if (recovered && recovered->status == CredentialStatus::EnrollmentStartRecovered) {
      co_return std::unexpected(failure_value(
          {EnrollmentStartFailureCategory::UncertainRecovered,
           "Enrollment start could not be confirmed. The unclaimed ceremony was safely cancelled; choose Try "
           "Again to start a new one."}));
    }
    co_return std::unexpected(failure_value(
        {EnrollmentStartFailureCategory::Uncertain, std::string(supervision::kEnrollmentUncertain)}));
  }

  // The running agent is checked before the id, the reverse of bridge_refusal, and a bad id gets
  // its own sentence with the "not started" category.
  awaitable<CommandResult> start_replacement_enrollment(json args, CommitPoint commit) {
    if (!agent_state_running(state_)) {
      co_return std::unexpected(failure_value(EnrollmentStartFailure::not_started(
          "Start the Virelant Agent before starting replacement enrollment.")));
    }
    if (!id_acceptable(args, "lifecycleRequestId")) {
      co_return std::unexpected(
          failure_value(EnrollmentStartFailure::not_started("Invalid lifecycle request ID.")));
    }
    if (!commit.pass()) co_return quit_refusal();
    // The reference points into args, which the coroutine holds by value, so the view made from it
    // stays valid across the exchange.
    const auto& lifecycle_request_id = args.at("lifecycleRequestId").get_ref<const std::string&>();
    auto answer = co_await credential("start_replacement_validator_enrollment", lifecycle_request_id);
    if (answer) co_return enrollment_outcome(supervision::parse_enrollment_response(std::move(*answer)));
    if (answer.error() == supervision::CredentialExchangeFailure::NotDelivered) {
      co_return std::unexpected(failure_value(EnrollmentStartFailure::not_started(
          "The local credential channel is unavailable; replacement enrollment was not started.")));
    }
    // No recovery exchange is tried here, so an unknown outcome goes straight to Uncertain.
    co_return std::unexpected(failure_value(
        {EnrollmentStartFailureCategory::Uncertain, std::string(supervision::kEnrollmentUncertain)}));
  }

 private:
  // Must outlive the registered handlers, which reach it through the shared object.
  ServerProcessState& state_;
  TrustedValidatorTiming timing_;
};

}  // namespace

void add_trusted_validator_commands(CommandDispatcher& dispatcher, ServerProcessState& state,
                                    TrustedValidatorTiming timing) {
  // Each handler holds a copy of the pointer, so the object lasts until the last handler is gone.
  auto tv = std::make_shared<TrustedValidator>(state, timing);
  dispatcher.add({"start_trusted_validator_enrollment",
                  Thread::Task,
                  {},
                  nullptr,
                  [tv](json, CommitPoint commit) -> awaitable<CommandResult> {
                    co_return co_await tv->start_enrollment(std::move(commit));
                  }});
  for (const auto& command : kSingleExchanges) {
    TaskBody body;
    // The body's signature follows the row: a reading command takes only its arguments, a changing
    // one also the commit point that it must pass on.
    if (command.changes == Changes::Nothing) {
      // The captured reference is to the table row and not to the loop's variable, so it stays
      // valid after the loop. The captures live in the closure, which must exist while its
      // coroutine runs.
      body = [tv, &command](json args) -> awaitable<CommandResult> {
        co_return co_await tv->single(command, std::move(args), std::nullopt);
      };
    } else {
      body = [tv, &command](json args, CommitPoint commit) -> awaitable<CommandResult> {
        co_return co_await tv->single(command, std::move(args), std::move(commit));
      };
    }
    dispatcher.add({command.name, Thread::Task, id_params(command.ids), nullptr, std::move(body)});
  }
  dispatcher.add({"start_validator_replacement",
                  Thread::Task,
                  {},
                  nullptr,
                  [tv](json, CommitPoint commit) -> awaitable<CommandResult> {
                    // Replacement and removal share start_lifecycle and differ only in the
                    // operation and the sentence for a stopped agent.
                    co_return co_await tv->start_lifecycle(
                        "start_validator_replacement",
                        "Start the Virelant Agent to replace the Trusted Validator.", std::move(commit));
                  }});
  dispatcher.add({"start_validator_removal",
                  Thread::Task,
                  {},
                  nullptr,
                  [tv](json, CommitPoint commit) -> awaitable<CommandResult> {
                    co_return co_await tv->start_lifecycle(
                        "start_validator_removal",
                        "Start the Virelant Agent to remove the Trusted Validator.", std::move(commit));
                  }});
  // Registered outside the table because it uses the credential channel and answers with a QR code
  // or a categorised failure.
  dispatcher.add({"start_replacement_validator_enrollment", Thread::Task, id_params(IdArgs::Lifecycle),
                  nullptr, [tv](json args, CommitPoint commit) -> awaitable<CommandResult> {
                    co_return co_await tv->start_replacement_enrollment(std::move(args), std::move(commit));
                  }});
  // Declares both ids, as commit_replacement checks them together before it sends anything.
  dispatcher.add({"commit_replacement_enrollment", Thread::Task, id_params(IdArgs::Both), nullptr,
                  [tv](json args, CommitPoint commit) -> awaitable<CommandResult> {
                    co_return co_await tv->commit_replacement(std::move(args), std::move(commit));
                  }});
}

}  // namespace virelant::desktop_shell
