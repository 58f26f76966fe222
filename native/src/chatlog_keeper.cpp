#include "chatlog_keeper.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>

#include "bridge/session/session_journal.hpp"
#include "bridge/util.hpp"
#include "chatlogs.hpp"
#include "core/runtime.hpp"
#include "diaglog.hpp"
#include "platform/xdg.hpp"
#include "settings_file.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

static_assert(kMaxChatLogRecordBytes == chatlogs::kMaxLineBytes, "a record is what one append takes");

// How often the lines that waited for a name, and the writes to try again, are looked at.
constexpr auto kTick = std::chrono::milliseconds(250);
// A write that failed (a full disk, a folder gone) is tried again this much later, this many
// times in all, before its line is given up with a diagnostic line.
constexpr std::uint64_t kRetryMs = 1000;
constexpr int kMaxAttempts = 30;
// Records waiting for the disk; past this the oldest are given up.
constexpr std::size_t kMaxQueued = 20000;
// A line whose kind's switch is off as it comes is kept this long, in case the switch is on in
// the settings file by then (the page writes the file a moment after the resident turns it on).
constexpr std::uint64_t kSwitchGraceMs = 2000;

// The switches, read again only when the settings file changes.
ChatLogSwitches current_switches(const std::filesystem::path& dir) {
    static std::mutex mutex;
    static struct timespec seen_mtime {};
    static off_t seen_size = -1;
    static ChatLogSwitches cached;
    const std::filesystem::path file = dir / "settings.json";
    struct stat st {};
    std::lock_guard lock(mutex);
    if (::stat(file.c_str(), &st) != 0) return cached = ChatLogSwitches{};
    if (st.st_size == seen_size && st.st_mtim.tv_sec == seen_mtime.tv_sec && st.st_mtim.tv_nsec == seen_mtime.tv_nsec)
        return cached;
    seen_size = st.st_size;
    seen_mtime = st.st_mtim;
    cached = ChatLogSwitches{};
    if (st.st_size < 0 || std::size_t(st.st_size) > settings::kMaxSettingsBytes) return cached;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (auto parsed = settings::parse_strict(bytes)) cached = chat_log_switches_of(*parsed);
    return cached;
}

// Whether a record's kind is switched on.
bool wanted(const ChatLogRecord& r, const ChatLogSwitches& on) {
    return r.kind == "avatars" ? on.avatars : r.kind == "groups" ? on.groups : on.local;
}

ChatLogSwitches switches_now() { return current_switches(platform::app_data_dir()); }

// Writes one record: "" when done, else the error.
std::string write_record(const std::string& account, const ChatLogRecord& r) {
    const auto dir = platform::app_data_dir();
    if (!platform::ensure_private_dir(dir)) return "No data directory";
    const CommandResult done = chatlogs::append(dir, account, r.kind, r.name, r.line);
    return done.ok ? std::string() : done.error;
}

// The records on their way to the disk, in the order their lines came. Writes run on the
// runtime (posted as records come, so a line is on disk moments after it arrived), one at a
// time, and once more on the exiting thread at the end.
class Writer {
public:
    void take(const std::string& account, const std::vector<ChatLogRecord>& records) {
        std::lock_guard lock(queue_mutex_);
        const std::uint64_t now = unix_time_ms();
        for (const ChatLogRecord& r : bound_.admit(account, records, now)) queue_.push_back(Pending{++last_seq_, account, r, 0, now});
        schedule_locked();
    }

    // Queues the notes of lines a flood left out, once their speakers are quiet (every note
    // with `all`).
    void note_left_out(std::uint64_t now_ms, bool all) {
        std::lock_guard lock(queue_mutex_);
        std::vector<ChatLogBound::Note> notes = bound_.due(now_ms, all);
        if (notes.empty()) return;
        for (ChatLogBound::Note& n : notes) queue_.push_back(Pending{++last_seq_, n.account, std::move(n.record), 0, now_ms});
        schedule_locked();
    }

    // Writes what is queued, in order. A write that fails stops the queue until it is tried
    // again (kRetryMs later); with `last`, each failing record is tried once more and given up.
    void write_pending(bool last) {
        std::lock_guard writing(write_mutex_);
        for (;;) {
            Pending next;
            {
                std::lock_guard lock(queue_mutex_);
                report_given_up();
                if (queue_.empty()) {
                    scheduled_ = false;
                    return;
                }
                next = queue_.front();
            }
            // A line of a kind switched off waits a little for the switch; one switched on
            // lets those of its kind that waited go first.
            const bool on = wanted(next.record, switches_now());
            if (on) write_held(next.record.kind, false);
            const std::string error = on ? write_record(next.account, next.record) : std::string();
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty() || queue_.front().seq != next.seq) continue;  // given up meanwhile
            if (!on) {
                held_.push_back(std::move(queue_.front()));
                queue_.pop_front();
                if (held_.size() > kMaxQueued) held_.pop_front();
                continue;
            }
            if (error.empty()) {
                queue_.pop_front();
                continue;
            }
            // A refusal no retry mends (an account or a line that cannot be logged) goes at once.
            const bool lasting = error == "Bad log account" || error == "Log line too long";
            if (lasting || last || ++queue_.front().attempts >= kMaxAttempts) {
                queue_.pop_front();
                if (diaglog_enabled()) diaglog_write(kCoreLogTag, "chat logs: a line was not written: " + error);
                continue;
            }
            if (diaglog_enabled()) diaglog_write(kCoreLogTag, "chat logs: a write failed, trying again: " + error);
            retry_at_ = unix_time_ms() + kRetryMs;
            scheduled_ = false;
            return;
        }
    }

    // Tries a failed write again once its time has come, and settles the lines that waited for
    // their switch: written once it is on, given up once they waited long enough.
    void retry_if_due(std::uint64_t now_ms) {
        {
            std::lock_guard writing(write_mutex_);
            write_held("", false);
            std::lock_guard lock(queue_mutex_);
            while (!held_.empty() && (held_.front().at + kSwitchGraceMs <= now_ms)) held_.pop_front();
        }
        {
            std::lock_guard lock(queue_mutex_);
            if (retry_at_ == 0 || now_ms < retry_at_) return;
            retry_at_ = 0;
            scheduled_ = true;
        }
        write_pending(false);
    }

    void write_last_held() {
        std::lock_guard writing(write_mutex_);
        write_held("", true);
    }

    // Writes what waits for a switch, now on (of one kind, or of all kinds for ""), in order;
    // with `last` nothing waits any more. Caller holds write_mutex_.
    void write_held(const std::string& kind, bool last) {
        std::deque<Pending> waiting;
        {
            std::lock_guard lock(queue_mutex_);
            waiting.swap(held_);
        }
        if (waiting.empty()) return;
        const ChatLogSwitches on = switches_now();
        std::deque<Pending> still;
        for (Pending& p : waiting) {
            if (!kind.empty() && p.record.kind != kind) {
                still.push_back(std::move(p));
            } else if (wanted(p.record, on)) {
                const std::string error = write_record(p.account, p.record);
                if (!error.empty() && diaglog_enabled()) diaglog_write(kCoreLogTag, "chat logs: a line was not written: " + error);
            } else if (!last) {
                still.push_back(std::move(p));
            }
        }
        std::lock_guard lock(queue_mutex_);
        still.insert(still.end(), std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
        held_.swap(still);
    }

private:
    // Caller holds queue_mutex_.
    void schedule_locked() {
        while (queue_.size() > kMaxQueued) {
            queue_.pop_front();
            ++given_up_;
        }
        if (!scheduled_ && retry_at_ == 0) {
            scheduled_ = true;
            asio::post(runtime(), [this] { write_pending(false); });
        }
    }

    struct Pending {
        std::uint64_t seq = 0;
        std::string account;
        ChatLogRecord record;
        int attempts = 0;
        std::uint64_t at = 0;  // when it came
    };

    // Caller holds queue_mutex_.
    void report_given_up() {
        if (given_up_ == 0) return;
        if (diaglog_enabled())
            diaglog_write(kCoreLogTag, "chat logs: " + std::to_string(given_up_) + " line(s) waited too long for the disk and were not written");
        given_up_ = 0;
    }

    std::mutex queue_mutex_;
    ChatLogBound bound_;
    std::deque<Pending> queue_;
    std::deque<Pending> held_;  // lines whose kind's switch was off as they came
    std::uint64_t last_seq_ = 0;
    std::uint64_t given_up_ = 0;
    bool scheduled_ = false;      // a write_pending is posted or running
    std::uint64_t retry_at_ = 0;  // when a failed write is tried again (0: none waits)
    std::mutex write_mutex_;
};

Writer& writer() {
    static auto* w = new Writer;  // lines may come until the very end
    return *w;
}

asio::awaitable<void> tick_loop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kTick);
        co_await timer.async_wait(asio::use_awaitable);
        const std::uint64_t now = unix_time_ms();
        session_journal().settle_chat_logs(now);
        writer().note_left_out(now, false);
        writer().retry_if_due(now);
    }
}

}  // namespace

ChatLogSwitches chat_log_switches_of(const Json& settings) {
    ChatLogSwitches out;
    if (!settings.is_object()) return out;
    const Json page = settings.value("corvale-settings", Json());
    if (!page.is_object()) return out;
    auto on = [&](const char* key) { return page.value(key, Json()) == true; };
    out.avatars = on("chatLogsAvatars");
    out.groups = on("chatLogsGroups");
    out.local = on("chatLogsLocal");
    return out;
}

void install_chat_log_keeper() {
    static std::once_flag once;
    std::call_once(once, [] {
        session_journal().set_keeper(
            [](const std::string& account, const std::vector<ChatLogRecord>& records) { writer().take(account, records); });
        asio::co_spawn(runtime(), tick_loop(), asio::detached);
    });
}

void write_chat_logs_now() {
    session_journal().flush_chat_logs();
    writer().note_left_out(unix_time_ms(), true);
    writer().write_pending(true);
    writer().write_last_held();
}

}  // namespace zoph
