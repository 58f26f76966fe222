#pragma once
// Link classification (may a link be opened, in which form, is it trusted) and the chat
// linkifier that cuts a text into plain stretches and links.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

// The lower-cased host of a URL, or nullopt when its host part is empty.
std::optional<std::string> url_host(std::string_view url);

// True when the (lower-case) host is one of the trusted domains or lies below one of them.
bool is_trusted_host(std::string_view host);

// The trusted domains, from the build's configuration.
const std::vector<std::string>& trusted_domains();

// {allowed, trusted, normalized} for a link the page is about to open.
Json classify_url(std::string_view url);

// Trailing punctuation removed from a matched URL.
std::string trim_link_end(std::string_view url);

// The label of a location link: "Region (x, y, z)" and shorter forms.
std::string slurl_label(std::string_view url);

enum class LinkKind { Slurl, Http, Email };

struct LinkMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string url;
    std::optional<std::string> label;
    LinkKind kind = LinkKind::Http;
    bool bracketed = false;
    unsigned priority = 0;
};

// {segments: [{type: "text", text} | {type: "link", url, label, trusted, kind, bracketed}]}
Json linkify(std::string_view text);

}  // namespace zoph
