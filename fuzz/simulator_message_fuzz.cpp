// Simulator protocol decoder: any bytes give a message or a decode error,
// never a crash, a hang, unbounded recursion or an allocation beyond the
// input's size; whatever decodes re-encodes to bytes that decode to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavrin/src/codec.hpp"

namespace {

template <typename Message>
void check(std::span<const std::uint8_t> bytes) {
    Message m;
    if (tavrin::decode_into(bytes, m)) return;
    (void)tavrin::debug_text(m);
    std::vector<std::uint8_t> once = tavrin::encode(m);
    Message again;
    if (tavrin::decode_into(once, again)) std::abort();  // our own encoding must decode
    if (tavrin::encode(again) != once) std::abort();     // and be stable
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    check<tavrin::MessageFromSimulator>(bytes);
    check<tavrin::MessageToSimulator>(bytes);
    return 0;
}
