// The signal type table of one simulation: the VHDL type of every signal of
// its design hierarchy by signal id, and the scalar type of one element of a
// signal. Built once when the simulation is installed and then shared
// read-only by its state and controller, so lookups take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tavrin/src/design_hierarchy.hpp"

namespace quarrow::simulation {

class SignalDescriptors {
public:
    // Visits the root modules in order, each module's signals before its
    // submodules (depth first); a signal visited later replaces an earlier one
    // with the same id. Never fails.
    static std::shared_ptr<const SignalDescriptors> from_design_hierarchy(tavrin::DesignHierarchy hierarchy);

    const tavrin::DesignHierarchy& design_hierarchy() const noexcept { return hierarchy_; }

    // The type of a signal id: nullptr for id 0 and ids above the largest id
    // of the hierarchy; `Unsupported` for ids up to it that no signal has.
    const tavrin::SignalType* get(std::uint32_t signal_id) const noexcept {
        if (signal_id == 0 || signal_id > table_length_) return nullptr;
        if (!dense_.empty()) return &dense_[signal_id - 1];
        auto it = sparse_.find(signal_id);
        return it == sparse_.end() ? &unsupported_ : &it->second;
    }

    // The largest signal id of the hierarchy (the length of the id table).
    std::uint32_t table_length() const noexcept { return table_length_; }
    // Whether the table is held as a map because its ids are too sparse for a list.
    bool is_sparse() const noexcept { return dense_.empty() && table_length_ > 0; }

private:
    SignalDescriptors() = default;

    tavrin::DesignHierarchy hierarchy_;
    std::uint32_t table_length_ = 0;
    // One of the two holds the table: the list (entry i for id i + 1) when the
    // ids are dense enough, otherwise the map of the ids that have a signal.
    std::vector<tavrin::SignalType> dense_;
    std::unordered_map<std::uint32_t, tavrin::SignalType> sparse_;
    tavrin::SignalType unsupported_{tavrin::SignalType::Unsupported{}};
};

// The scalar type (Bit, Logic, Integer or Real) that holds element
// `element_index` of a value of type `type`, or nullptr when the index lies
// outside the type or reaches an unsupported part. Arrays lay their elements
// out one after the other, each occupying as many indices as its type counts.
const tavrin::SignalType* element_type(const tavrin::SignalType& type, std::uint32_t element_index) noexcept;

}  // namespace quarrow::simulation
