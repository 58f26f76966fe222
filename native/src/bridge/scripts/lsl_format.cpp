/*
 * Re-indents script text in one pass. lsl_format cuts it at newlines and carries two things from
 * line to line, the lexer mode and the brace depth, which scan_line updates. A line that starts
 * inside a string or block comment is copied byte for byte; any other is trimmed and indented by
 * the depth it starts at, less its leading closing braces.
 */
#include "bridge/scripts/lsl_format.hpp"

#include <algorithm>

#include "bridge/util.hpp"

namespace zoph {

namespace {

enum class Mode { Code, String, Block };

constexpr std::size_t kIndentUnit = 4;
constexpr long kMaxLevels = 32;

// Walks one line's bytes and moves the mode and the depth along.
void scan_line(std::string_view line, Mode& mode, long& depth) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        switch (mode) {
            case Mode::String:
                // The escaped byte is skipped, so \" does not end the string; at the line's end
                // the extra step just ends the loop.
                if (c == '\\') ++i;
                else if (c == '"') mode = Mode::Code;
                break;
            case Mode::Block:
                if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') {
                    ++i;
                    mode = Mode::Code;
                }
                break;
            case Mode::Code:
                if (c == '"') {
                    mode = Mode::String;
                } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
                    ++i;
                    mode = Mode::Block;
                } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
                    return;
                } else if (c == '{') {
                    ++depth;
                } else if (c == '}') {
                    // A surplus closing brace leaves depth at zero, so later blocks still indent
                    // from the left edge.
                    if (depth > 0) --depth;
                }
                break;
        }
    }
}

// The number of closing braces that lead the line (white space between them allowed).
long leading_closers(std::string_view line) {
    long count = 0;
    std::string_view rest = trim_ws(line);
    while (!rest.empty() && rest.front() == '}') {
        ++count;
        rest = trim_ws(rest.substr(1));
    }
    return count;
}

// Trims white space at the start only.
std::string_view trim_start(std::string_view text) {
    const std::string_view both = trim_ws(text);
    if (both.empty()) return {};
    // trim_ws removed the same leading run; keep everything after it.
    return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}

}  // namespace

Outcome<std::string> lsl_format(std::string_view text) {
    if (text.size() > kScriptMaxBytes) return Outcome<std::string>::fail(std::string(kScriptTooLarge));
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    Mode mode = Mode::Code;
    long depth = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (mode != Mode::Code) {
            scan_line(line, mode, depth);
            out.append(line);
        } else {
            // Needs the depth from before scan_line: at depth 2, "} else {" gets level 1, and the
            // scan then goes 2, 1, 2. Surplus closers can make it negative, which means no indent.
            const long level = depth - leading_closers(line);
            scan_line(line, mode, depth);
            // When the line leaves a string open, its trailing white space belongs to the string
            // and stays.
            const std::string_view kept = mode == Mode::String ? trim_start(line) : trim_ws(line);
            if (!kept.empty()) {
                if (level > 0) out.append(kIndentUnit * static_cast<std::size_t>(std::min(level, kMaxLevels)), ' ');
                out.append(kept);
            }
        }
        if (end == std::string_view::npos) break;
        out.push_back('\n');
        start = end + 1;
    }
    return Outcome<std::string>::ok(std::move(out));
}

}  // namespace zoph
