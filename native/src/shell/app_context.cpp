/*
 * Turns the generated build values into the application context and checks the version text on the
 * way. The threaded entry point runs build_app_context on a thread with a larger stack, passing
 * the result or the error text back through a ContextJob. There a failure ends the process, while
 * a direct call to build_app_context throws.
 */
#include "shell/app_context.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "shell/assets_data.hpp"

namespace zoph {

namespace {

constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;

// Checks dot-separated identifiers: "rc.1" passes, while "rc..1" and "rc." fail because one part
// is empty.
bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    // The index runs one past the end so that the end closes the last identifier just as a dot
    // does.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            if (i == start) return false;
            start = i + 1;
            continue;
        }
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    return true;
}

bool number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

struct ContextJob {
    AppContext context;
    std::string error;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    // An exception leaving a thread's start function would terminate the process without the
    // message, so its text is carried over instead.
    try {
        job->context = build_app_context();
    } catch (const std::exception& e) {
        job->error = e.what();
    }
    return nullptr;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may contain a dash: in "1.2.3+a-b" no pre-release
    // must be found.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    // Without a first dot the second search is skipped, as npos + 1 would wrap to 0.
    auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!number(text.substr(0, d1), v.major) || !number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !number(text.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

AppContext build_app_context() {
    AppContext c;
    c.product_name = std::string(assets_data::kProductName);
    c.identifier = std::string(assets_data::kIdentifier);
    c.version_text = std::string(assets_data::kVersionText);
    auto v = parse_semver(c.version_text);
    if (!v) throw std::runtime_error("version text does not parse: " + c.version_text);
    c.version = *v;
    c.windows.push_back(WindowConfig{});
    return c;
}

AppContext build_app_context_on_context_thread() {
    // The job lives on this stack and the new thread writes into it, so it may be read just after
    // the join.
    ContextJob job;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
        pthread_create(&thread, &attr, context_thread_main, &job) != 0) {
        std::fprintf(stderr, "zoph-client: unable to create thread with 8MiB stack\n");
        std::exit(101);
    }
    pthread_setname_np(thread, "app-context");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.error.empty()) {
        std::fprintf(stderr, "zoph-client: the generated application context failed during its creation: %s\n",
                     job.error.c_str());
        std::exit(101);
    }
    return std::move(job.context);
}

}  // namespace zoph
