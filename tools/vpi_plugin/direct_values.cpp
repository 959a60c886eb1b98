#include "direct_values.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>

namespace nubra_vpi {
namespace {

// GHDL 2.0's callback handle: an 8-byte kind, a copy of the registered
// s_cb_data, the previous and next callback, then the net's wire: its
// variable kind (one byte), which value it shows (one byte), and at the next
// 8-byte boundary the address of its array of signal-record pointers.
constexpr std::size_t kCallbackData = 8;
constexpr std::size_t kWire = kCallbackData + sizeof(s_cb_data) + 2 * sizeof(void*);
constexpr std::size_t kWireRecords = kWire + 8;
constexpr std::size_t kHandleBytes = kWireRecords + sizeof(void*);

// The wire's variable kinds that are read here, and the effective value (not
// the driving value of an out port).
constexpr std::uint8_t kEnum8 = 1, kBool = 2, kInteger32 = 3, kBit = 5, kStdLogic = 6, kBitVector = 7,
                       kStdLogicVector = 8;
constexpr std::uint8_t kEffectiveValue = 0;

// A signal record starts with its current value: a byte for enumerations,
// four bytes for a 32-bit integer.
constexpr std::size_t kValueBytes = 8;

// Copies `n` bytes from `address` when the whole range is mapped and
// readable; a wrong guess about the layout so fails instead of crashing.
bool probe(const void* address, void* out, std::size_t n) {
    iovec local{out, n};
    iovec remote{const_cast<void*>(address), n};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

template <typename T>
T at(const std::array<std::byte, kHandleBytes>& bytes, std::size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

}  // namespace

bool direct_values_supported() {
    static const bool supported = [] {
        s_vpi_vlog_info info{};
        if (!vpi_get_vlog_info(&info) || !info.product || !info.version) return false;
        return std::strcmp(info.product, "GHDL") == 0 && std::strncmp(info.version, "2.0.", 4) == 0;
    }();
    return supported;
}

std::optional<DirectValues> DirectValues::find(vpiHandle callback, const s_cb_data& registered,
                                               std::string_view current) {
    if (!callback || current.empty() || !direct_values_supported()) return std::nullopt;
    std::array<std::byte, kHandleBytes> handle;
    if (!probe(callback, handle.data(), handle.size())) return std::nullopt;
    // The handle must hold back what was registered, field by field.
    s_cb_data held;
    std::memcpy(&held, handle.data() + kCallbackData, sizeof held);
    if (held.reason != registered.reason || held.cb_rtn != registered.cb_rtn || held.obj != registered.obj ||
        held.time != registered.time || held.value != registered.value ||
        held.user_data != registered.user_data)
        return std::nullopt;
    const auto kind = at<std::uint8_t>(handle, kWire);
    const auto shown = at<std::uint8_t>(handle, kWire + 1);
    const auto records = at<const void* const*>(handle, kWireRecords);
    if (shown != kEffectiveValue || !records) return std::nullopt;

    DirectValues d;
    d.width_ = static_cast<std::uint32_t>(current.size());
    std::size_t count = 1;
    switch (kind) {
        case kStdLogic:
        case kStdLogicVector:
            d.kind_ = Kind::Levels;
            count = d.width_;
            break;
        case kBit:
        case kBool:
        case kBitVector:
            d.kind_ = Kind::Bits;
            count = d.width_;
            break;
        case kInteger32:
            if (d.width_ != 32) return std::nullopt;
            d.kind_ = Kind::Number;
            break;
        case kEnum8:
            if (d.width_ > 8) return std::nullopt;
            d.kind_ = Kind::Number;
            break;
        default:
            return std::nullopt;
    }
    if ((kind == kStdLogic || kind == kBit || kind == kBool) && d.width_ != 1) return std::nullopt;
    std::vector<const void*> pointers(count);
    if (!probe(records, pointers.data(), count * sizeof(void*))) return std::nullopt;
    d.values_.reserve(count);
    for (const void* record : pointers) {
        std::byte value[kValueBytes];
        if (!record || !probe(record, value, sizeof value)) return std::nullopt;
        d.values_.push_back(static_cast<const std::uint8_t*>(record));
    }
    std::byte record_start[kLastEventOffset + sizeof(std::uint64_t)];
    d.last_event_readable_ = count == 1 && probe(pointers[0], record_start, sizeof record_start);
    // An integer is read as 32 bits, an enumeration as its position byte.
    if (kind == kEnum8) d.number_bits_ = 8;
    std::string text(d.width_, '\0');
    d.read(text.data());
    if (text != current) return std::nullopt;
    return d;
}

void DirectValues::read(char* out) const noexcept {
    switch (kind_) {
        case Kind::Levels:
        case Kind::Bits:
            for (std::uint32_t e = 0; e < width_; ++e) out[e] = character(e);
            return;
        case Kind::Number: {
            const std::uint64_t v = number();
            for (std::uint32_t e = 0; e < width_; ++e) out[e] = (v >> (width_ - 1 - e)) & 1 ? '1' : '0';
            return;
        }
    }
}

}  // namespace nubra_vpi
