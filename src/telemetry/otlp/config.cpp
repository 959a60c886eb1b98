// Exporter configuration from the standard OTEL_* environment variables.
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "telemetry/otlp/otlp.hpp"

namespace quarrow::telemetry::otlp {

// Returns a lookup over the real process environment; tests can pass any other Env. An unset
// variable gives nullopt, while a set but empty one gives an empty string.
Env process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

// Reads the lead byte to find how many continuation bytes follow, checks that each has the form
// 10xxxxxx while building the code point, and then rejects the out-of-range results. Lead bytes
// 0x80–0xBF and 0xF8–0xFF are invalid on their own.
bool valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte is at i + extra, so it must lie inside the text.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the number of continuation bytes: C0 80 decodes to 0, below kMin[1] =
        // 0x80, so this overlong encoding of NUL is refused.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Setting {
    std::string name;  // the variable it came from
    std::string value;
};

// The per-signal variable, else the general one; empty values count as unset.
std::optional<Setting> lookup(const Env& env, Signal signal, std::string_view suffix) {
    // For the Logs signal and suffix "ENDPOINT", OTEL_EXPORTER_OTLP_LOGS_ENDPOINT is tried before
    // OTEL_EXPORTER_OTLP_ENDPOINT. The Setting keeps the name it was found under, so errors can
    // point at that variable.
    std::string specific =
        fmt::format("OTEL_EXPORTER_OTLP_{}_{}", signal == Signal::Logs ? "LOGS" : "TRACES", suffix);
    if (auto v = env(specific); v && !v->empty()) return Setting{specific, *v};
    std::string general = fmt::format("OTEL_EXPORTER_OTLP_{}", suffix);
    if (auto v = env(general); v && !v->empty()) return Setting{general, *v};
    return std::nullopt;
}

// Trims blanks, then requires from_chars to consume the whole text: signs, fractions, trailing
// text and values past 64 bits all give nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    text = trim(text);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Case-insensitive and trimmed; any other value is an error naming the variable it came from.
Result<bool> parse_bool(const Setting& s) {
    auto v = lower(trim(s.value));
    if (v == "true") return true;
    if (v == "false") return false;
    return failf("invalid {} `{}`: expected true or false", s.name, s.value);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An escape must have two hex digits after the `%`, in either case; "%4" at the end or "%zz" makes
// the whole value fail rather than pass through.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// "key=value,key=value" with percent-encoded values.
Result<std::vector<std::pair<std::string, std::string>>> parse_pairs(std::string_view text) {
    // Blank items between commas are skipped, while an item without `=` or with an empty key fails
    // the whole list. Keys and values are trimmed before decoding, so "a = b%2Cc" gives ("a",
    // "b,c"): an encoded comma does not split the list.
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        auto comma = text.find(',');
        auto item = trim(text.substr(0, comma));
        if (!item.empty()) {
            auto eq = item.find('=');
            if (eq == std::string_view::npos) return failf("`{}` has no `=`", item);
            auto key = trim(item.substr(0, eq));
            if (key.empty()) return failf("`{}` has an empty key", item);
            auto value = percent_decode(trim(item.substr(eq + 1)));
            auto decoded_key = percent_decode(key);
            if (!value || !decoded_key) return failf("`{}` has a malformed percent escape", item);
            out.emplace_back(std::move(*decoded_key), std::move(*value));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// Only lowercase letters, digits, `-`, `_` and `.` are allowed; callers lowercase keys before
// checking.
bool valid_metadata_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
            return false;
    }
    return true;
}

// Printable ASCII only, which also rules out line breaks in header values.
bool valid_metadata_value(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

// A bracketed host is checked loosely for IPv6 characters (hex digits, `:`, `.`, `%`), and "[]" is
// refused by the size test. Other hosts allow letters, digits, `-`, `.` and `_`.
bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2)) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%'))
                return false;
        }
        return true;
    }
    for (char c : host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
    }
    return true;
}

struct ParsedEndpoint {
    std::string target;
    std::optional<bool> secure;  // from the scheme, when there is one
};

// http://host[:port][/path], https://..., or host[:port]. The path means nothing to gRPC.
Result<ParsedEndpoint> parse_endpoint(std::string_view text) {
    // Checked up front so that none of the later parsing has to deal with blanks or non-ASCII
    // bytes.
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) return fail("it contains blanks, control characters or non-ASCII bytes");
    }
    ParsedEndpoint out;
    std::string_view rest = text;
    // Without a scheme the port defaults to 4317; http and https switch it to 80 and 443.
    std::uint16_t default_port = 4317;
    if (auto sep = rest.find("://"); sep != std::string_view::npos) {
        auto scheme = lower(rest.substr(0, sep));
        if (scheme == "http") {
            out.secure = false;
            default_port = 80;
        } else if (scheme == "https") {
            out.secure = true;
            default_port = 443;
        } else {
            return failf("unsupported scheme `{}` (expected http or https)", rest.substr(0, sep));
        }
        rest.remove_prefix(sep + 3);
    }
    // Anything from the first `/`, `?` or `#` onward is dropped, so only host and port reach the
    // target.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return fail("user information is not supported");
    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    // Brackets are split off first so that the colons inside an IPv6 address are not taken as the
    // port separator.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("unclosed `[` in the host");
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("unexpected text after the host");
            port_text = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (!valid_host(host)) return failf("invalid host `{}`", host);
    std::uint64_t port = default_port;
    if (port_text) {
        auto p = parse_unsigned(*port_text);
        // Port 0 and values above 65535 are refused, as is an empty port after a colon.
        if (!p || *p == 0 || *p > 65535 || port_text->empty()) return failf("invalid port `{}`", *port_text);
        port = *p;
    }
    out.target = fmt::format("{}:{}", host, port);
    return out;
}

// Reads the whole file in binary mode; a file that opens but fails partway is reported the same
// way as one that cannot be opened.
Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("cannot read `{}`", path);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return failf("cannot read `{}`", path);
    return text.str();
}

}  // namespace

// Each setting uses the per-signal variable when set and non-empty, else the general one. The
// first invalid setting ends the call with an error naming its variable, so a partly valid
// configuration is never returned.
Result<ExporterConfig> exporter_config(Signal signal, const Env& env) {
    ExporterConfig config;

    auto endpoint = lookup(env, signal, "ENDPOINT");
    config.endpoint = endpoint ? endpoint->value : "http://localhost:4317";
    auto parsed = parse_endpoint(config.endpoint);
    if (!parsed) {
        return std::move(parsed).error().context(
            fmt::format("invalid endpoint `{}`{}", config.endpoint,
                        endpoint ? fmt::format(" in {}", endpoint->name) : std::string()));
    }
    config.target = parsed->target;
    // A scheme overrides OTEL_EXPORTER_OTLP_INSECURE, which is not even looked up in that case.
    if (parsed->secure) {
        config.secure = *parsed->secure;
    } else {
        // Without a scheme, OTEL_EXPORTER_OTLP_INSECURE decides; TLS by default.
        config.secure = true;
        if (auto insecure = lookup(env, signal, "INSECURE")) {
            auto b = parse_bool(*insecure);
            if (!b) return std::move(b).error();
            config.secure = !*b;
        }
    }

    // Header keys are lowercased before validation and storage, so "X-Key=v" is sent as "x-key".
    if (auto headers = lookup(env, signal, "HEADERS")) {
        auto pairs = parse_pairs(headers->value);
        if (!pairs) return std::move(pairs).error().context(fmt::format("invalid {}", headers->name));
        for (auto& [key, value] : *pairs) {
            std::string k = lower(key);
            if (!valid_metadata_key(k))
                return failf("invalid {}: `{}` is no valid header name", headers->name, key);
            // Keys ending in "-bin" skip the printable-value check; the length test makes a bare
            // "-bin" an ordinary key.
            bool binary = k.size() > 4 && k.ends_with("-bin");
            if (!binary && !valid_metadata_value(value)) {
                return failf("invalid {}: the value of `{}` holds characters a header cannot carry",
                             headers->name, key);
            }
            config.headers.emplace_back(std::move(k), std::move(value));
        }
    }

    if (auto timeout = lookup(env, signal, "TIMEOUT")) {
        auto ms = parse_unsigned(timeout->value);
        // The upper bound is 24 hours in milliseconds (86,400,000); zero is refused.
        if (!ms || *ms == 0 || *ms > 24ull * 3600 * 1000) {
            return failf("invalid {} `{}`: expected a positive number of milliseconds", timeout->name,
                         timeout->value);
        }
        config.timeout = std::chrono::milliseconds(*ms);
    }

    // The variable holds a file path; the file's contents become the root certificates, and a file
    // that cannot be read is an error.
    if (auto cert = lookup(env, signal, "CERTIFICATE")) {
        auto pem = read_file(cert->value);
        if (!pem) return std::move(pem).error().context(fmt::format("invalid {}", cert->name));
        config.root_certificates = std::move(*pem);
    }

    // Only gzip and none are accepted, in any case and with blanks trimmed.
    if (auto compression = lookup(env, signal, "COMPRESSION")) {
        auto c = lower(trim(compression->value));
        if (c == "gzip") {
            config.gzip = true;
        } else if (c != "none") {
            return failf("invalid {} `{}`: expected gzip or none", compression->name, compression->value);
        }
    }
    return config;
}

// Unlike exporter_config, bad or out-of-range values are ignored silently and the defaults stay.
// Logs read OTEL_BLRP_* and traces read OTEL_BSP_*.
BatchConfig batch_config(Signal signal, const Env& env) {
    BatchConfig config;
    std::string_view prefix = signal == Signal::Logs ? "OTEL_BLRP_" : "OTEL_BSP_";
    // Traces default to a 5000 ms delay; logs keep the BatchConfig default.
    if (signal == Signal::Traces) config.schedule_delay = std::chrono::milliseconds(5000);
    auto number = [&](std::string_view name) -> std::optional<std::uint64_t> {
        auto v = env(fmt::format("{}{}", prefix, name));
        if (!v) return std::nullopt;
        return parse_unsigned(*v);
    };
    // Queue and batch sizes must lie in 1 to 2^24; the delay may be 0 to one hour.
    if (auto n = number("MAX_QUEUE_SIZE"); n && *n > 0 && *n <= (1u << 24)) config.max_queue_size = *n;
    if (auto n = number("MAX_EXPORT_BATCH_SIZE"); n && *n > 0 && *n <= (1u << 24))
        config.max_export_batch_size = *n;
    if (auto n = number("SCHEDULE_DELAY"); n && *n <= 3600u * 1000) {
        config.schedule_delay = std::chrono::milliseconds(*n);
    }
    // A batch cannot exceed the queue: queue 100 with batch 512 gives batch 100.
    config.max_export_batch_size = std::min(config.max_export_batch_size, config.max_queue_size);
    return config;
}

// The environment attributes come first, then service.name and service.version, which always
// replace any values the environment gave.
std::vector<Attribute> resource_attributes(const Env& env) {
    std::vector<Attribute> out;
    auto put = [&](std::string key, std::string value) {
        for (auto& a : out) {
            if (a.key == key) {
                a.value = std::move(value);
                return;
            }
        }
        out.push_back(Attribute{std::move(key), std::move(value)});
    };
    // put replaces a repeated key in its first position, so "service.name=x,region=eu" ends with
    // service.name first, holding kServiceName, and region second.
    if (auto text = env("OTEL_RESOURCE_ATTRIBUTES"); text && !text->empty()) {
        // The whole variable is dropped when malformed, as a half-read list would mislead.
        if (auto pairs = parse_pairs(*text)) {
            for (auto& [k, v] : *pairs) put(std::move(k), std::move(v));
        }
    }
    // Applied after the environment so these two keys cannot be overridden by it.
    put("service.name", std::string(kServiceName));
    put("service.version", std::string(kServiceVersion));
    return out;
}

}  // namespace quarrow::telemetry::otlp
