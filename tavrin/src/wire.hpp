// The primitive encodings of the simulator wire format: varints, zigzag
// integers, little-endian floats, option bytes, UTF-8 strings and list counts.
// The reader works straight on the received bytes and never trusts a count
// for more than the bytes that remain.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::wire {

enum class DecodeErrorKind : std::uint8_t {
    EndOfInput,    // the bytes end inside a value
    BadVarint,     // too long for its width, or bits beyond the width
    BadUtf8,       // a string that is not valid UTF-8
    BadOption,     // an option byte other than 0 or 1
    InvalidValue,  // an unknown enum tag, or a signal id of 0
    TooDeep,       // modules or types nested deeper than the decoder follows
};

std::string_view to_string(DecodeErrorKind kind) noexcept;

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::EndOfInput;
    std::size_t offset = 0;  // where in the message the failing value starts
    std::string what;        // which value failed (may be empty)

    // "<kind text> at byte <offset>" plus ": <what>" when known.
    std::string message() const;
};

// How deep modules in modules, and types in types, may nest in a design
// hierarchy. Real designs stay far below; the bound keeps hostile input from
// exhausting the stack of the decoder and of every tree walk after it.
inline constexpr unsigned max_nesting_depth = 100;

bool is_valid_utf8(std::string_view text) noexcept;

// --- writing -----------------------------------------------------------------

// The longest varint: a 64-bit value in 7-bit groups.
inline constexpr std::size_t max_varint_bytes = 10;

// Writes `v` as a varint at `p`, which has room for max_varint_bytes; returns
// the end of what was written.
inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) noexcept {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

class Writer {
public:
    Writer() = default;
    explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}

    std::vector<std::uint8_t>& bytes() noexcept { return *out_; }

    void byte(std::uint8_t b) { out_->push_back(b); }

    // Byte by byte: a range insert per value costs several times more than
    // the bytes themselves.
    void varint(std::uint64_t v) {
        std::uint8_t buf[max_varint_bytes];
        const std::uint8_t* end = put_varint(buf, v);
        for (const std::uint8_t* p = buf; p != end; ++p) out_->push_back(*p);
    }
    // For runs of many values: room for `n` bytes at the end, to be written
    // through the pointer returned (put_varint) and ended with commit(). A
    // byte appended to the vector makes the compiler reload its end after
    // every byte (a byte store may alias it); a pointer of one's own does not.
    std::uint8_t* room(std::size_t n) {
        const std::size_t at = out_->size();
        out_->resize(at + n);
        return out_->data() + at;
    }
    // Ends the run begun by room() at `end`, where its writing stopped.
    void commit(const std::uint8_t* end) { out_->resize(static_cast<std::size_t>(end - out_->data())); }
    void zigzag32(std::int32_t v) {
        varint(static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^
                                          static_cast<std::uint32_t>(v >> 31)));
    }
    void zigzag64(std::int64_t v) {
        varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
    }
    void f64(double v) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
        std::uint8_t buf[8];
        for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        out_->insert(out_->end(), buf, buf + 8);
    }
    void string(std::string_view s) {
        varint(s.size());
        out_->insert(out_->end(), s.begin(), s.end());
    }

private:
    std::vector<std::uint8_t>* out_ = nullptr;
};

// --- reading -----------------------------------------------------------------

// Each read returns false after recording the first error; later reads on a
// failed reader keep failing, so callers may check once at the end of a record.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes)
        : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool failed() const noexcept { return failed_; }
    const DecodeError& error() const noexcept { return error_; }
    std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

    [[gnu::noinline]] bool fail(DecodeErrorKind kind, std::size_t at, const char* what) {
        if (!failed_) {
            failed_ = true;
            error_ = DecodeError{kind, at, what};
            p_ = end_;
        }
        return false;
    }

    bool u8(std::uint8_t& out, const char* what) {
        if (p_ == end_) return fail(DecodeErrorKind::EndOfInput, offset(), what);
        out = *p_++;
        return true;
    }

    [[gnu::always_inline]] bool varint64(std::uint64_t& out, const char* what) {
        // One-byte values are by far the most common on this wire.
        if (p_ != end_ && *p_ < 0x80) {
            out = *p_++;
            return true;
        }
        if (std::size_t n = short_varint(out)) {
            p_ += n;
            return true;
        }
        return varint64_slow(out, what);
    }

    [[gnu::always_inline]] bool varint32(std::uint32_t& out, const char* what) {
        if (p_ != end_ && *p_ < 0x80) {
            out = *p_++;
            return true;
        }
        std::uint64_t v = 0;
        if (std::size_t n = short_varint(v); n != 0 && v <= 0xFFFFFFFFu) {
            out = static_cast<std::uint32_t>(v);
            p_ += n;
            return true;
        }
        return varint32_slow(out, what);
    }

    bool zigzag32(std::int32_t& out, const char* what) {
        std::uint32_t u = 0;
        if (!varint32(u, what)) return false;
        out = static_cast<std::int32_t>((u >> 1) ^ (~(u & 1) + 1));
        return true;
    }
    bool zigzag64(std::int64_t& out, const char* what) {
        std::uint64_t u = 0;
        if (!varint64(u, what)) return false;
        out = static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
        return true;
    }

    bool f64(double& out, const char* what) {
        if (remaining() < 8) return fail(DecodeErrorKind::EndOfInput, offset(), what);
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= std::uint64_t{p_[i]} << (8 * i);
        p_ += 8;
        out = std::bit_cast<double>(bits);
        return true;
    }

    // Reads the option byte; `present` tells whether a value follows.
    bool option(bool& present, const char* what) {
        std::size_t at = offset();
        std::uint8_t b = 0;
        if (!u8(b, what)) return false;
        if (b > 1) return fail(DecodeErrorKind::BadOption, at, what);
        present = b == 1;
        return true;
    }

    bool string(std::string& out, const char* what) {
        std::size_t at = offset();
        std::uint64_t n = 0;
        if (!varint64(n, what)) return false;
        if (n > remaining()) return fail(DecodeErrorKind::EndOfInput, at, what);
        std::string_view text(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        if (!is_valid_utf8(text)) return fail(DecodeErrorKind::BadUtf8, at, what);
        out.assign(text);
        p_ += n;
        return true;
    }

    // Reads a list count. The count is not checked against the input: a list
    // that claims more elements than follow ends in EndOfInput when the bytes
    // run out, unless an element fails otherwise first. Reserve memory only
    // through capacity_for().
    bool count(std::size_t& out, const char* what) {
        std::uint64_t n = 0;
        if (!varint64(n, what)) return false;
        out = static_cast<std::size_t>(n);
        return true;
    }

    // How many of `n` elements of at least `min_element_bytes` each the
    // remaining bytes could hold: the most that may be reserved up front.
    std::size_t capacity_for(std::size_t n, std::size_t min_element_bytes) const noexcept {
        std::size_t fit = remaining() / (min_element_bytes ? min_element_bytes : 1);
        return n < fit ? n : fit;
    }

    // Enum tag: a 32-bit varint that must be below `variants`.
    bool tag(std::uint32_t& out, std::uint32_t variants, const char* what) {
        std::size_t at = offset();
        if (!varint32(out, what)) return false;
        if (out >= variants) return fail(DecodeErrorKind::InvalidValue, at, what);
        return true;
    }

private:
    // A varint of at most 8 bytes, read with one load and no branch per byte
    // (times and integer values take several bytes, of varying length).
    // Returns its length, or 0 where the bytewise reader must decide: fewer
    // than 8 bytes left, or no end within them.
    [[gnu::always_inline]] std::size_t short_varint(std::uint64_t& out) const noexcept {
        if constexpr (std::endian::native != std::endian::little) {
            return 0;
        } else {
            if (remaining() < 8) return 0;
            std::uint64_t w = 0;
            std::memcpy(&w, p_, 8);
            const std::uint64_t ends = ~w & 0x8080808080808080ull;
            if (ends == 0) return 0;
            const auto n = static_cast<std::size_t>(std::countr_zero(ends) / 8 + 1);
            std::uint64_t x = w & (~std::uint64_t{0} >> (64 - 8 * n)) & 0x7F7F7F7F7F7F7F7Full;
            // Close the gaps between the 7-bit groups: pairs, then quads, then all.
            x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
            x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
            x = ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
            out = x;
            return n;
        }
    }

    // Kept out of line, so that the common paths above inline into the loops.
    [[gnu::noinline]] bool varint64_slow(std::uint64_t& out, const char* what) {
        std::size_t at = offset();
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (p_ == end_) return fail(DecodeErrorKind::EndOfInput, at, what);
            std::uint8_t b = *p_++;
            if (i == 9) {
                if (b > 1) return fail(DecodeErrorKind::BadVarint, at, what);
                v |= std::uint64_t{b} << 63;
                out = v;
                return true;
            }
            v |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if (b < 0x80) {
                out = v;
                return true;
            }
        }
        return fail(DecodeErrorKind::BadVarint, at, what);  // not reached
    }

    [[gnu::noinline]] bool varint32_slow(std::uint32_t& out, const char* what) {
        std::size_t at = offset();
        std::uint32_t v = 0;
        for (int i = 0; i < 5; ++i) {
            if (p_ == end_) return fail(DecodeErrorKind::EndOfInput, at, what);
            std::uint8_t b = *p_++;
            if (i == 4) {
                if (b > 0x0F) return fail(DecodeErrorKind::BadVarint, at, what);
                out = v | (std::uint32_t{b} << 28);
                return true;
            }
            v |= std::uint32_t{b & 0x7Fu} << (7 * i);
            if (b < 0x80) {
                out = v;
                return true;
            }
        }
        return fail(DecodeErrorKind::BadVarint, at, what);  // not reached
    }

    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    bool failed_ = false;
    DecodeError error_;
};

}  // namespace tavrin::wire
