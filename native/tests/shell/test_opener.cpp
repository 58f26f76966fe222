/*
 * Checks which links reach the system's URL handler, in what form, and how the handler's outcome
 * is reported. The first test feeds checked_open_url a table of links, the second puts a recording
 * launcher behind open_url, and the third lets open_url run a script found through PATH. The
 * launcher and PATH belong to the whole process, so a test that changes one resets it before
 * ending.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/opener.hpp"

using namespace zoph;

TEST(Opener, OnlyAbsoluteUrlsOfTheAllowedSchemes) {
    // Each row pairs a link with the text expected back, nullptr meaning refused. In mail links
    // subject and body survive, while cc, bcc and attach are dropped. For example,
    // `subject=Hi%26attach%3D%2Fetc%2Fpasswd` decodes to `subject=Hi&attach=/etc/passwd`, so
    // attach becomes a field of its own and only `subject=Hi` is kept.
    const std::pair<const char*, const char*> rows[] = {
        {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
        {"http://example.com", "http://example.com"},
        {"HTTPS://Example.com/x", "https://Example.com/x"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"mailto:a@example.com?subject=Hi%20there&body=See%20you", "mailto:a@example.com?subject=Hi%20there&body=See%20you"},
        {"mailto:a@example.com?attach=/home/me/.ssh/id_rsa&Subject=Hi&cc=b@example.com&body=x&bcc=c@example.com",
         "mailto:a@example.com?Subject=Hi&body=x"},
        {"mailto:a@example.com?%61ttach=/etc/shadow&x-attach=1#frag", "mailto:a@example.com"},
        {"mailto:a@example.com,b@example.com?body=two", "mailto:a@example.com,b@example.com?body=two"},
        // A mail link is read decoded, as a mail program that decodes before it parses reads it;
        // what is kept goes out encoded again, and a link encoded twice opens nothing.
        {"mailto:a@b.example%3Fattach%3D%2Fetc%2Fpasswd", "mailto:a@b.example"},
        {"mailto:a@b.example?subject=Hi%26attach%3D%2Fetc%2Fpasswd&body=x%23%26cc%3Deve%40c.example",
         "mailto:a@b.example?subject=Hi&body=x"},
        {"MAILTO:a@b.example?%73ubject=Tea%20%2B%20cake&%62cc=eve@c.example", "mailto:a@b.example?subject=Tea%20%2B%20cake"},
        {"mailto:a+b@b.example,c@d.example?body=Line%0Atwo%21", "mailto:a+b@b.example,c@d.example?body=Line%0Atwo%21"},
        {"mailto:a@b.example?subject=%253Fattach%253D%252Fetc%252Fpasswd", nullptr},
        {"mailto:%3Fattach%3D%2Fetc%2Fpasswd", nullptr},
        {"mailto:a@b.example?subject=%E9", nullptr},
        {"tel:+15551234", "tel:+15551234"},
        {"file:///etc/passwd", nullptr},
        {"ftp://example.com/file", nullptr},
        {"javascript:alert(1)", nullptr},
        {"data:text/html,hi", nullptr},
        {"secondlife://Region/1/2/3", nullptr},
        {"zoph://app/index.html", nullptr},
        {"//example.com/x", nullptr},
        {"/relative", nullptr},
        {"https:", nullptr},
        {"https:///path", nullptr},
        {"mailto:", nullptr},
        {" https://example.com", nullptr},
        {"https://exa mple.com", nullptr},
        {"-https://example.com", nullptr},
        {"", nullptr},
    };
    for (auto [url, expected] : rows) {
        auto got = checked_open_url(url);
        if (expected) {
            // Stops the test here, since the next line dereferences the result.
            ASSERT_TRUE(got) << url;
            EXPECT_EQ(*got, expected);
        } else {
            EXPECT_FALSE(got) << url << " -> " << got.value_or("");
        }
    }
}

TEST(Opener, StartsTheHandlerWithTheCheckedUrlOnly) {
    std::vector<std::string> launched;
    set_url_launcher_for_tests([&](const std::string& url) -> std::optional<std::string> {
        launched.push_back(url);
        return std::nullopt;
    });
    // open_url returns an error text or nothing, so a false result means the link was opened.
    EXPECT_FALSE(open_url("https://example.com/x"));
    EXPECT_TRUE(open_url("file:///etc/passwd"));
    EXPECT_TRUE(open_url("ftp://example.com"));
    // The launcher holds a reference to the local `launched`, and the next test needs the real
    // handler.
    set_url_launcher_for_tests(nullptr);
    EXPECT_EQ(launched, std::vector<std::string>{"https://example.com/x"});
}

// A stand-in xdg-open first on PATH that exits with the code the test names, at once.
TEST(Opener, AFailingHandlerIsReportedAsAFailure) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("zoph-opener-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // The inner block closes the stream, so the script is fully written before anything runs
        // it.
        std::ofstream script(dir / "xdg-open");
        script << "#!/bin/sh\nexit \"$(cat \"$(dirname \"$0\")/code\")\"\n";
    }
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    const std::pair<int, const char*> rows[] = {
        {0, nullptr},
        {3, "no program on this system opens this kind of link"},
        {4, "the program that opens links on this system failed to open it"},
        {1, "the system's URL handler could not open the link (xdg-open ended with code 1)"},
    };
    for (auto [code, error] : rows) {
        // The temporary stream closes at the end of this statement, so the script reads this row's
        // code.
        std::ofstream(dir / "code") << code;
        auto got = open_url("https://example.com/x");
        // An unexpected success shows up as "(opened)" in the mismatch.
        if (error) { EXPECT_EQ(got.value_or("(opened)"), error) << code; }
        else EXPECT_FALSE(got) << *got;
    }
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
}
