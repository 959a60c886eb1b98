// Classifies Origin field values by their scheme and host.
#include "websocket/origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace quarrow::websocket {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    }
    return true;
}

// The scheme before the first ":" (a letter, then letters, digits, "+", "-" or "."),
// or empty when the text does not start with one.
std::string_view scheme_of(std::string_view origin) {
    auto colon = origin.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(origin[0])) return {};
    auto scheme = origin.substr(0, colon);
    for (char c : scheme) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return scheme;
}

// A decimal number from 0 to 255 without a leading zero, as browsers write an
// address; other spellings (such as "0177", octal to some parsers) are not taken.
bool canonical_octet(std::string_view text) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 255;
}

// Four dotted decimal parts, the first 127.
bool is_loopback_ipv4(std::string_view host) {
    int part = 0;
    bool loopback = false;
    while (true) {
        auto dot = host.find('.');
        auto text = host.substr(0, dot);
        if (!canonical_octet(text)) return false;
        if (part == 0) loopback = text == "127";
        ++part;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return part == 4 && loopback;
}

// An IPv6 literal without its brackets: ::1 in any spelling, or an IPv4-mapped
// address of 127.0.0.0/8. Zone indexes are not accepted.
bool is_loopback_ipv6(std::string_view literal) {
    if (literal.empty() || literal.size() >= INET6_ADDRSTRLEN) return false;
    const std::string text(literal);
    in6_addr address{};
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
    return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
}

bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return is_loopback_ipv6(host.substr(1, host.size() - 2));
    }
    // "localhost." is the same name written fully qualified.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return iequals(host, "localhost") || is_loopback_ipv4(host);
}

// What follows "http:" or "https:". Only "//", a loopback host and an optional port
// (then perhaps a path) make a loopback origin; anything else is taken as foreign.
OriginKind classify_web(std::string_view rest) {
    if (rest.substr(0, 2) != "//") return OriginKind::Foreign;
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
    // User information ends at the last "@"; the host follows it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view after_host;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return OriginKind::Foreign;
        host = authority.substr(0, close + 1);
        after_host = authority.substr(close + 1);
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        after_host = authority.substr(colon);
    }
    if (!after_host.empty()) {
        if (after_host.front() != ':') return OriginKind::Foreign;
        // The port does not change which machine is meant, but it must be a number.
        for (char c : after_host.substr(1)) {
            if (!is_digit(c)) return OriginKind::Foreign;
        }
    }
    return is_loopback_host(host) ? OriginKind::Loopback : OriginKind::Foreign;
}

OriginKind classify_one(std::string_view origin) {
    auto scheme = scheme_of(origin);
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) return OriginKind::NotWeb;
    return classify_web(origin.substr(scheme.size() + 1));
}

}  // namespace

OriginKind classify_origin(std::string_view value) {
    OriginKind kind = OriginKind::NotWeb;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && is_blank(value[i])) ++i;
        std::size_t start = i;
        while (i < value.size() && !is_blank(value[i])) ++i;
        if (start == i) break;
        switch (classify_one(value.substr(start, i - start))) {
            case OriginKind::Foreign:
                return OriginKind::Foreign;
            case OriginKind::Loopback:
                kind = OriginKind::Loopback;
                break;
            case OriginKind::NotWeb:
                break;
        }
    }
    return kind;
}

}  // namespace quarrow::websocket
