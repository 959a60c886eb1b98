#include "simulation/signal_descriptors.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace quarrow::simulation {

namespace {

// A list of one entry per id up to the largest is used while it stays within
// this many entries per signal (plus a floor for small designs); beyond it a
// hierarchy with a few huge ids would allocate gigabytes for nothing.
constexpr std::size_t kDenseFloor = 1 << 16;
constexpr std::size_t kDenseEntriesPerSignal = 4;

// Signals in visiting order: a module's signals, then its submodules, depth
// first. Explicit stack: the protocol does not bound nesting depth.
template <typename F>
void visit_signals(const std::vector<tavrin::Module>& roots, F&& f) {
    std::vector<std::pair<const std::vector<tavrin::Module>*, std::size_t>> stack;
    stack.emplace_back(&roots, 0);
    while (!stack.empty()) {
        auto& [modules, next] = stack.back();
        if (next == modules->size()) {
            stack.pop_back();
            continue;
        }
        const tavrin::Module& m = (*modules)[next++];
        for (const tavrin::Signal& s : m.signals) f(s);
        if (!m.submodules.empty()) stack.emplace_back(&m.submodules, 0);
    }
}

}  // namespace

std::shared_ptr<const SignalDescriptors> SignalDescriptors::from_design_hierarchy(
    tavrin::DesignHierarchy hierarchy) {
    std::shared_ptr<SignalDescriptors> d(new SignalDescriptors());
    d->hierarchy_ = std::move(hierarchy);

    std::size_t signal_count = 0;
    std::uint32_t largest = 0;
    visit_signals(d->hierarchy_.root_modules, [&](const tavrin::Signal& s) {
        ++signal_count;
        largest = std::max(largest, s.id);
    });
    d->table_length_ = largest;

    const std::size_t dense_limit = std::max(kDenseFloor, signal_count * kDenseEntriesPerSignal);
    if (largest != 0 && largest <= dense_limit) {
        d->dense_.resize(largest, tavrin::SignalType{tavrin::SignalType::Unsupported{}});
        visit_signals(d->hierarchy_.root_modules, [&](const tavrin::Signal& s) {
            if (s.id != 0) d->dense_[s.id - 1] = s.typ;
        });
    } else {
        visit_signals(d->hierarchy_.root_modules, [&](const tavrin::Signal& s) {
            if (s.id != 0) d->sparse_.insert_or_assign(s.id, s.typ);
        });
    }
    return d;
}

const tavrin::SignalType* element_type(const tavrin::SignalType& type, std::uint32_t element_index) noexcept {
    const tavrin::SignalType* t = &type;
    std::uint32_t k = element_index;
    for (;;) {
        if (std::holds_alternative<tavrin::SignalType::Bit>(t->v) ||
            std::holds_alternative<tavrin::SignalType::Logic>(t->v) ||
            std::holds_alternative<tavrin::SignalType::Integer>(t->v) ||
            std::holds_alternative<tavrin::SignalType::Real>(t->v)) {
            return k == 0 ? t : nullptr;
        }
        if (const auto* array = std::get_if<tavrin::SignalType::Array>(&t->v)) {
            if (k >= array->element_count) return nullptr;
            const tavrin::SignalType& inner = *array->element_type;
            const std::uint32_t c = inner.element_count();
            // An element type that counts no elements cannot hold any index.
            if (c == 0) return nullptr;
            t = &inner;
            k %= c;
            continue;
        }
        if (const auto* record = std::get_if<tavrin::SignalType::Record>(&t->v)) {
            if (k >= record->element_count) return nullptr;
            const tavrin::RecordField* found = nullptr;
            for (const tavrin::RecordField& f : record->fields) {
                const std::uint64_t end =
                    std::min<std::uint64_t>(std::uint64_t{f.element_offset} + f.typ.element_count(),
                                            std::numeric_limits<std::uint32_t>::max());
                if (f.element_offset <= k && k < end) {
                    found = &f;
                    break;
                }
            }
            if (!found) return nullptr;
            t = &found->typ;
            k -= found->element_offset;
            continue;
        }
        return nullptr;  // Unsupported
    }
}

}  // namespace quarrow::simulation
