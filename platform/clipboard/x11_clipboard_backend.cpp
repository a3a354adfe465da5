/*
 * Runs the X11 clipboard as an event loop on one thread, which callers reach through a job queue.
 * A call queues a Job, wakes the loop through an eventfd and waits on a future. Each turn handles
 * X events, starts jobs and then checks deadlines. A read from a foreign owner can span many
 * turns, so its state stays in `reading` and later jobs wait behind it; outgoing INCR texts live
 * in `transfers`. Once create() has started the thread, Xlib is used there alone until the
 * destructor has joined it.
 */
#include "platform/clipboard/x11_clipboard_backend.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/x11/x11_display.hpp"
#include "shared/base/env.hpp"
#include "shared/log/log.hpp"

namespace virelant::platform::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<std::string, ClipboardError>;

// Beyond the thread's own time limit, for the hand-over itself.
constexpr std::chrono::milliseconds kHandOverGrace{250};
// Room for the ChangeProperty header within the server's request size.
constexpr long kRequestHeaderBytes = 64;

// Held by shared_ptr on both sides, so the promise outlives a caller that gave up waiting.
struct Job {
  enum class Kind { Read, Write };
  Kind kind = Kind::Read;
  std::string text;
  // Set by a caller that stopped waiting: the thread skips the job, so a
  // write reported as failed never lands later.
  std::atomic<bool> abandoned{false};
  // Fulfilled exactly once, as a second set_value would throw. A successful write answers an empty
  // string.
  std::promise<Result> done;
};
using JobPtr = std::shared_ptr<Job>;

ClipboardError read_error(std::string_view cause) {
  return {ClipboardErrorCode::ReadFailed, "pasteboard read failed: " + std::string(cause)};
}
ClipboardError write_error(std::string_view cause) {
  return {ClipboardErrorCode::WriteFailed, "pasteboard write failed: " + std::string(cause)};
}
ClipboardError connection_lost() {
  return {ClipboardErrorCode::Unavailable, "clipboard backend is unavailable: X display connection lost"};
}

// Latin-1 form of valid UTF-8; nothing when a character lies beyond U+00FF.
std::optional<std::string> to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      // The lead byte gives the top two bits, the next byte the low six: C3 A9 becomes C0 | 29 =
      // E9. C2 and C3 are the only lead bytes for U+0080 to U+00FF.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

struct Property {
  Atom type = None;  // None: no such property
  int format = 0;
  std::string bytes;  // format 8 only
  bool oversize = false;
};

// Reads and deletes a property. One larger than `max_bytes` is deleted
// unread and reported as oversize. Nothing when the request failed.
std::optional<Property> take_property(Display* d, Window w, Atom prop, std::size_t max_bytes) {
  Property p;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // A read of length 0 transfers no contents but reports the type, the format and, in `after`, the
  // full size in bytes, so the limit is applied before anything large is fetched.
  if (XGetWindowProperty(d, w, prop, 0, 0, False, AnyPropertyType, &p.type, &p.format, &items, &after,
                         &data) != Success)
    return std::nullopt;
  // Xlib can allocate a buffer even when no contents were asked for.
  if (data) XFree(data);
  data = nullptr;
  if (p.type == None) return p;
  if (after > max_bytes) {
    XDeleteProperty(d, w, prop);
    p.oversize = true;
    return p;
  }
  // The length is counted in 32-bit units and rounded up: 5 bytes need 2. The server deletes the
  // property only when the read reaches its end, so too short a length would leave it in place.
  const long words = static_cast<long>((after + 3) / 4);
  if (XGetWindowProperty(d, w, prop, 0, words, True, AnyPropertyType, &p.type, &p.format, &items, &after,
                         &data) != Success)
    return std::nullopt;
  // An INCR announcement has format 32, so its bytes stay empty; the reader needs only its type.
  if (data && p.format == 8) p.bytes.assign(reinterpret_cast<const char*>(data), items);
  if (data) XFree(data);
  return p;
}

}  // namespace

// create() fills in the options, atoms, window and chunk size before the thread starts. They do
// not change afterwards, which is why they are read without a lock.
struct X11ClipboardBackend::Impl {
  X11ClipboardOptions options;
  x11::X11Display display;
  Window window = None;
  // time_prop is separate from transfer_prop so that the appends made by server_time() are not
  // taken for incoming INCR chunks.
  Atom clipboard = None, utf8 = None, text = None, targets = None, timestamp = None, incr = None,
       transfer_prop = None, time_prop = None;
  std::size_t chunk_bytes = 0;
  int wake_fd = -1;

  std::mutex jobs_mutex;
  std::deque<JobPtr> jobs;  // under jobs_mutex
  bool dead = false;        // under jobs_mutex: the thread has ended
  std::atomic<bool> stopping{false};
  // Owner changes seen through XFixes; counting stops with the thread.
  int xfixes_event_base = -1;
  std::atomic<bool> counting{false};
  std::atomic<std::uint64_t> owner_changes{0};

  // Clipboard thread only from here on.
  std::shared_ptr<const std::string> owned;  // our text while we own CLIPBOARD
  // CurrentTime when server_time() got no answer; serve() then accepts requests of any time.
  Time owned_time = CurrentTime;

  // The one read waiting for a foreign owner. `incr` is false until the owner announces chunks,
  // then true while `data` collects them. The deadline covers the whole read and is not extended
  // by a chunk.
  struct Reading {
    JobPtr job;
    Clock::time_point deadline;
    bool incr = false;
    std::string data;
  };
  std::optional<Reading> reading;

  // An INCR text on its way to another client, identified by requestor and property together. It
  // shares ownership of the text, so a later write or the loss of the selection does not change
  // what the requestor receives halfway. Unlike a read, its deadline is renewed with each chunk.
  struct Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };
  std::vector<Transfer> transfers;

  std::jthread thread;  // last: joined before the members above go away

  // The order matters: the flag is set before the wake-up so that the loop sees it, and the window
  // and the descriptor go only after the join, because the thread uses both. If create() failed
  // early there is no thread to join.
  ~Impl() {
    stopping.store(true);
    wake();
    if (thread.joinable()) thread.join();
    if (window != None && display && !display.connection_lost()) XDestroyWindow(display.get(), window);
    if (wake_fd >= 0) close(wake_fd);
  }

  void wake() const {
    const std::uint64_t one = 1;
    if (wake_fd >= 0) {
      // The eventfd adds up its writes, so several wake-ups before the thread runs are cleared by
      // one read.
      [[maybe_unused]] const auto n = write(wake_fd, &one, sizeof one);
    }
  }

  Result submit(Job::Kind kind, std::string text_value) {
    auto job = std::make_shared<Job>();
    job->kind = kind;
    job->text = std::move(text_value);
    auto done = job->done.get_future();
    {
      std::lock_guard lock(jobs_mutex);
      // Tested under the same lock under which run() sets `dead` and empties the queue. A job is
      // therefore either refused here or found there, and no caller is left with a job nobody will
      // answer.
      if (dead) return std::unexpected(connection_lost());
      jobs.push_back(job);
    }
    wake();
    // Time spent in the queue behind another read counts too. With the default timeout the caller
    // waits at most 1000 + 250 = 1250 ms.
    if (done.wait_for(options.timeout + kHandOverGrace) != std::future_status::ready) {
      job->abandoned.store(true);
      return std::unexpected(kind == Job::Kind::Read ? read_error("timed out") : write_error("timed out"));
    }
    return done.get();
  }

  // --- clipboard thread ---

  void run() {
    pthread_setname_np(pthread_self(), "clipboard-x11");
    Display* d = display.get();
    const int xfd = ConnectionNumber(d);
    while (!stopping.load()) {
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        handle_event(event);
      }
      if (display.connection_lost()) break;
      start_jobs();
      const auto now = Clock::now();
      // Applies both to an owner that never replied and to one that stopped in the middle of an
      // INCR transfer.
      if (reading && now >= reading->deadline)
        finish_read(std::unexpected(read_error("the owner did not answer in time")));
      expire_transfers(now);
      // Requests sit in Xlib's own buffer until flushed. Without this, poll() could wait for the
      // answer to a request that was never sent.
      XFlush(d);
      if (display.connection_lost()) break;
      // Round trips above may have queued events that poll() cannot see.
      if (XEventsQueued(d, QueuedAlready) > 0) continue;

      // Without a deadline, only the server or a new job wakes the thread.
      std::optional<std::chrono::milliseconds> wait;
      // Rounded up to whole milliseconds: with 0.4 ms left, rounding down would give a wait of 0
      // and the loop would spin until the deadline.
      const auto until = [&](Clock::time_point t) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(std::max(t - now, Clock::duration::zero()));
        wait = wait ? std::min(*wait, left) : left;
      };
      if (reading) until(reading->deadline);
      for (const auto& t : transfers) until(t.deadline);
      std::array<pollfd, 2> fds{{{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
      poll(fds.data(), fds.size(),
           wait ? static_cast<int>(std::min<std::int64_t>(wait->count(), 60'000)) : -1);
      // A job queued after start_jobs() leaves the descriptor readable, so poll() returns at once
      // and the next turn picks the job up. The counter must be read back to zero, or each later
      // poll() would return immediately.
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = read(wake_fd, &count, sizeof count);
      }
    }
    // From here change_count() answers nothing, so a count that has stopped moving is not mistaken
    // for an unchanged clipboard.
    counting.store(false);
    const bool lost = display.connection_lost();
    std::deque<JobPtr> left;
    {
      std::lock_guard lock(jobs_mutex);
      dead = true;
      left.swap(jobs);
    }
    if (lost) logging::log_warn("[clipboard] X display connection lost; the clipboard is unavailable");
    if (reading) finish_read(std::unexpected(connection_lost()));
    for (auto& job : left) job->done.set_value(std::unexpected(connection_lost()));
  }

  // Takes jobs in order until the queue is empty or a read has to wait for a foreign owner.
  // Writes, and reads answered on the spot, leave `reading` empty and the loop goes on. The lock
  // covers only the removal from the queue, so callers can add jobs while one is being carried
  // out.
  void start_jobs() {
    while (!reading) {
      JobPtr job;
      {
        std::lock_guard lock(jobs_mutex);
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      if (job->abandoned.load()) {
        job->done.set_value(std::unexpected(read_error("abandoned")));
        continue;
      }
      if (job->kind == Job::Kind::Write) {
        job->done.set_value(take_ownership(std::move(job->text)));
      } else {
        start_read(std::move(job));
      }
    }
  }

  void handle_event(const XEvent& event) {
    Display* d = display.get();
    // Extension events are numbered from a base the server assigns at run time, so this one cannot
    // be a case label below.
    if (xfixes_event_base >= 0 && event.type == xfixes_event_base + XFixesSelectionNotify) {
      owner_changes.fetch_add(1);
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear:
        // Checked against the server rather than by timestamps: a clear that
        // was queued before our latest write must not drop that write.
        if (event.xselectionclear.window == window && event.xselectionclear.selection == clipboard && owned &&
            XGetSelectionOwner(d, clipboard) != window)
          owned.reset();
        break;
      case SelectionNotify:
        // Once chunks are arriving, a further notification is ignored; the property events drive
        // the read from then on.
        if (reading && !reading->incr && event.xselection.requestor == window &&
            event.xselection.selection == clipboard)
          on_selection_notify(event.xselection.property);
        break;
      case PropertyNotify:
        if (event.xproperty.window == window) {
          if (event.xproperty.atom == transfer_prop && event.xproperty.state == PropertyNewValue && reading &&
              reading->incr)
            on_incr_chunk();
        } else if (event.xproperty.state == PropertyDelete) {
          // Property events from other windows come from requestors that send_text() chose to
          // watch. A deletion there means the last chunk has been taken.
          send_next_chunk(event.xproperty.window, event.xproperty.atom);
        }
        break;
      default:
        break;
    }
  }

  // A server timestamp, from a zero-length append to our own window: owners
  // are expected to claim a selection with a real time, not CurrentTime.
  Time server_time() {
    Display* d = display.get();
    // Appending nothing leaves the value alone but still raises a PropertyNotify, which carries
    // the server's time.
    XChangeProperty(d, window, time_prop, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    const auto deadline = Clock::now() + options.timeout;
    struct Match {
      Window window;
      Atom atom;
    } match{window, time_prop};
    const auto predicate = [](Display*, XEvent* e, XPointer arg) -> Bool {
      const auto* m = reinterpret_cast<const Match*>(arg);
      return e->type == PropertyNotify && e->xproperty.window == m->window && e->xproperty.atom == m->atom;
    };
    while (!display.connection_lost()) {
      XEvent event;
      // Removes only the matching event; the others stay queued in order for run() to handle.
      if (XCheckIfEvent(d, &event, predicate, reinterpret_cast<XPointer>(&match)))
        return event.xproperty.time;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    return CurrentTime;
  }

  Result take_ownership(std::string value) {
    // Checked before the selection is claimed, so a rejected text leaves the present clipboard as
    // it was.
    if (!base::is_valid_utf8(value)) return std::unexpected(write_error("the text is not valid UTF-8"));
    Display* d = display.get();
    const Time now = server_time();
    XSetSelectionOwner(d, clipboard, window, now);
    // The server silently ignores a claim whose time is older than the last ownership change, so
    // asking who owns the selection is the only way to learn whether the claim worked.
    if (XGetSelectionOwner(d, clipboard) != window) {
      owned.reset();
      return std::unexpected(write_error("could not take the CLIPBOARD selection"));
    }
    owned = std::make_shared<const std::string>(std::move(value));
    owned_time = now;
    return std::string();
  }

  // Answers at once from our own text or when nobody owns the selection. Otherwise it asks the
  // owner and returns; handle_event() and the deadline check in run() finish the read later.
  void start_read(JobPtr job) {
    if (owned) {
      job->done.set_value(*owned);
      return;
    }
    Display* d = display.get();
    if (XGetSelectionOwner(d, clipboard) == None) {
      job->done.set_value(std::unexpected(read_error("the clipboard is empty")));
      return;
    }
    // Clears what an earlier, unfinished read may have left, so that it is not taken for the new
    // answer.
    XDeleteProperty(d, window, transfer_prop);
    XConvertSelection(d, clipboard, utf8, transfer_prop, window, CurrentTime);
    reading = Reading{std::move(job), Clock::now() + options.timeout, false, {}};
  }

  // Needs `reading` to be set. Resetting it is what lets start_jobs() go on to the next job.
  void finish_read(Result result) {
    reading->job->done.set_value(std::move(result));
    reading.reset();
  }

  // INCR text is validated here as a whole and not chunk by chunk, since a chunk may end in the
  // middle of a multi-byte character.
  void finish_text(std::string value) {
    if (!base::is_valid_utf8(value))
      return finish_read(std::unexpected(read_error("the text is not valid UTF-8")));
    finish_read(std::move(value));
  }

  std::string too_large() const {
    return "the text is larger than " + std::to_string(options.max_read_bytes) + " bytes";
  }

  void on_selection_notify(Atom property) {
    // An owner refuses a conversion by naming no property.
    if (property == None)
      return finish_read(std::unexpected(read_error("the clipboard holds no UTF-8 text")));
    auto p = take_property(display.get(), window, transfer_prop, options.max_read_bytes);
    if (!p) return finish_read(std::unexpected(read_error("the selection property cannot be read")));
    // Deleting the INCR property (done above) asks the owner for the first chunk.
    if (p->type == incr) {
      reading->incr = true;
      return;
    }
    if (p->oversize) return finish_read(std::unexpected(read_error(too_large())));
    if (p->type != utf8 || p->format != 8)
      return finish_read(std::unexpected(read_error("the clipboard holds no UTF-8 text")));
    finish_text(std::move(p->bytes));
  }

  // The size limit shrinks by what has been collected: with the default 64 MiB and 60 MiB already
  // held, a chunk above 4 MiB ends the read as too large.
  void on_incr_chunk() {
    auto p =
        take_property(display.get(), window, transfer_prop, options.max_read_bytes - reading->data.size());
    if (!p) return finish_read(std::unexpected(read_error("the selection property cannot be read")));
    // An event can refer to a value that an earlier call has already taken, so a missing property
    // is no error.
    if (p->type == None) return;
    if (p->oversize) return finish_read(std::unexpected(read_error(too_large())));
    // An empty chunk marks the end of the transfer. It is tested before the type, so the type of
    // that last chunk does not matter.
    if (p->format == 8 && p->bytes.empty()) return finish_text(std::move(reading->data));
    if (p->type != utf8 || p->format != 8)
      return finish_read(std::unexpected(read_error("the clipboard holds no UTF-8 text")));
    reading->data += p->bytes;
  }

  // --- serving other clients while we own the selection ---

  void serve(const XSelectionRequestEvent& request) {
    Display* d = display.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Obsolete clients name no property: the target's name is used.
    const Atom property = request.property == None ? request.target : request.property;
    // The requestor's window can vanish at any moment, and Xlib's default error handler would end
    // the process on the resulting BadWindow.
    x11::ErrorTrap trap(d);
    const bool ours = request.owner == window && request.selection == clipboard && owned;
    // A request dated before our claim was meant for the previous owner: if we took the selection
    // at 5000, one stamped 4990 is refused.
    const bool current =
        request.time == CurrentTime || owned_time == CurrentTime || request.time >= owned_time;
    if (ours && current && answer(request.requestor, request.target, property)) reply.property = property;
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // A requestor that went away meanwhile is ordinary; its transfer goes too.
    if (trap.sync_failed()) drop_transfer(request.requestor, property);
  }

  // Stores the converted text in the requestor's property, or returns false for a target it does
  // not support. `owned` must be set, which serve() checks first.
  bool answer(Window requestor, Atom target, Atom property) {
    Display* d = display.get();
    if (target == targets) {
      const std::array<Atom, 5> list{targets, timestamp, utf8, text, XA_STRING};
      XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp) {
      // Xlib expects format 32 data as an array of long, even where long has 64 bits; a 32-bit
      // variable would be read past its end.
      const long value = static_cast<long>(owned_time);
      XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
      return true;
    }
    // TEXT lets the owner choose the encoding, so the property is typed as UTF8_STRING to tell the
    // requestor which one it got.
    if (target == utf8 || target == text) return send_text(requestor, property, utf8, owned);
    if (target == XA_STRING) {
      auto latin1 = to_latin1(*owned);
      if (!latin1) return false;
      return send_text(requestor, property, XA_STRING,
                       std::make_shared<const std::string>(std::move(*latin1)));
    }
    return false;
  }

  bool send_text(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
    Display* d = display.get();
    if (data->size() <= chunk_bytes) {
      XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      return true;
    }
    // INCR: announce the size; each deletion of the property by the
    // requestor asks for the next chunk, and an empty chunk ends it.
    if (requestor == window) return false;
    // A requestor may ask again for the same property; the old transfer must go, because
    // send_next_chunk() looks up the first match. This comes before XSelectInput, since dropping a
    // transfer can switch off the events selected there.
    drop_transfer(requestor, property);
    // Selected before the announcement is stored, so that its deletion cannot be missed.
    XSelectInput(d, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data->size());
    XChangeProperty(d, requestor, property, incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers.push_back(
        Transfer{requestor, property, type, std::move(data), 0, Clock::now() + options.serve_stall_timeout});
    return true;
  }

  // With chunks of 262144 bytes, a text of 600000 goes out as 262144, 262144, 75712 and finally 0
  // bytes, one for each deletion. The empty chunk tells the requestor that the text is complete,
  // and the transfer is dropped right after it.
  void send_next_chunk(Window requestor, Atom property) {
    auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    if (it == transfers.end()) return;
    Display* d = display.get();
    x11::ErrorTrap trap(d);
    const std::size_t n = std::min(chunk_bytes, it->data->size() - it->offset);
    XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                    static_cast<int>(n));
    it->offset += n;
    it->deadline = Clock::now() + options.serve_stall_timeout;
    if (trap.sync_failed() || n == 0) drop_transfer(requestor, property);
  }

  void drop_transfer(Window requestor, Atom property) {
    const auto removed = std::erase_if(
        transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    // Finding nothing is ordinary: serve() also calls this after a failed reply that involved no
    // INCR transfer.
    if (removed == 0) return;
    stop_watching_if_idle(requestor);
  }

  // The event mask belongs to the window, not to one property, so it stays while another transfer
  // to the same window is running. Our own window is left alone because server_time() and INCR
  // reads depend on its property events.
  void stop_watching_if_idle(Window requestor) {
    const bool busy = std::any_of(transfers.begin(), transfers.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    if (busy || requestor == window) return;
    x11::ErrorTrap trap(display.get());
    XSelectInput(display.get(), requestor, NoEventMask);
    (void)trap.sync_failed();
  }

  void expire_transfers(Clock::time_point now) {
    // Windows are collected first and handled afterwards, because stop_watching_if_idle() searches
    // `transfers` and must see the list after the erasure.
    std::vector<Window> stalled;
    std::erase_if(transfers, [&](const Transfer& t) {
      if (t.deadline > now) return false;
      stalled.push_back(t.requestor);
      return true;
    });
    for (Window w : stalled) stop_watching_if_idle(w);
  }
};

X11ClipboardBackend::X11ClipboardBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11ClipboardBackend::~X11ClipboardBackend() = default;

// Does all X setup on the calling thread and starts the clipboard thread last. On an early return
// the partly filled Impl is destroyed, and its destructor releases what exists so far.
std::expected<std::unique_ptr<X11ClipboardBackend>, ClipboardError> X11ClipboardBackend::create(
    const char* display_name, X11ClipboardOptions options) {
  const auto failed = [](std::string cause) {
    return std::unexpected(ClipboardError{ClipboardErrorCode::Unavailable,
                                          "pasteboard initialization failed: " + std::move(cause)});
  };
  auto display = x11::X11Display::open(display_name);
  if (!display) return failed(display.error());

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->display = std::move(*display);
  Display* d = impl->display.get();
  {
    x11::ErrorTrap trap(d);
    // The order must match the assignments from `atoms` below.
    std::array<const char*, 7> names{"CLIPBOARD", "UTF8_STRING",       "TEXT", "TARGETS", "TIMESTAMP",
                                     "INCR",      "VIRELANT_CLIPBOARD"};
    std::array<Atom, 7> atoms{};
    XInternAtoms(d, const_cast<char**>(names.data()), static_cast<int>(names.size()), False, atoms.data());
    impl->clipboard = atoms[0];
    impl->utf8 = atoms[1];
    impl->text = atoms[2];
    impl->targets = atoms[3];
    impl->timestamp = atoms[4];
    impl->incr = atoms[5];
    impl->transfer_prop = atoms[6];
    impl->time_prop = XInternAtom(d, "VIRELANT_CLIPBOARD_TIME", False);
    impl->window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, impl->window, PropertyChangeMask);
    // XCreateSimpleWindow returns an id without waiting for the server, so a failure shows only
    // after the sync.
    if (trap.sync_failed() || impl->window == None) return failed("cannot create the selection window");
  }
  {
    // Without XFixes every poll reads the selection.
    x11::ErrorTrap trap(d);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // The version query is required before other XFixes requests, and selection events need at
    // least version 1. If any step fails, `counting` stays false and change_count() answers
    // nothing.
    if (XFixesQueryExtension(d, &event_base, &error_base) && XFixesQueryVersion(d, &major, &minor) &&
        major >= 1) {
      XFixesSelectSelectionInput(d, DefaultRootWindow(d), impl->clipboard,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      if (!trap.sync_failed()) {
        impl->xfixes_event_base = event_base;
        impl->counting.store(true);
      }
    }
  }
  long max_request = XExtendedMaxRequestSize(d);
  // Zero means that the server has no extended requests. Both sizes are in units of 4 bytes: 65535
  // gives 65535 * 4 - 64 = 262076, slightly less than the default chunk of 262144, so the server's
  // limit wins.
  if (max_request == 0) max_request = XMaxRequestSize(d);
  const long request_bytes = std::max<long>(max_request * 4 - kRequestHeaderBytes, 1024);
  // At least 1, because a chunk size of 0 would make the first chunk the empty one that ends a
  // transfer.
  impl->chunk_bytes =
      std::clamp<std::size_t>(options.serve_chunk_bytes, 1, static_cast<std::size_t>(request_bytes));

  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return failed("cannot create the wake-up descriptor");
  Impl* raw = impl.get();
  try {
    // The raw pointer stays valid when `impl` is moved below, since only the unique_ptr moves, and
    // ~Impl joins the thread before the object goes away.
    impl->thread = std::jthread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return failed(std::string("cannot start the clipboard thread: ") + e.what());
  }
  return std::unique_ptr<X11ClipboardBackend>(new X11ClipboardBackend(std::move(impl)));
}

// Reads two atomics without queueing a job, so it does not wait for the thread. The count moves
// when the thread has handled the owner-change event.
std::optional<std::uint64_t> X11ClipboardBackend::change_count() const {
  if (!impl_->counting.load()) return std::nullopt;
  return impl_->owner_changes.load();
}

std::expected<std::string, ClipboardError> X11ClipboardBackend::read_text() {
  return impl_->submit(Job::Kind::Read, {});
}

std::expected<void, ClipboardError> X11ClipboardBackend::write_text(std::string_view text) {
  auto done = impl_->submit(Job::Kind::Write, std::string(text));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace virelant::platform::clipboard
