// Signal value types: the one header to include.
//
// Generic interface (namespace quarrow::signal_values)
// ----------------------------------------------------
// Seven value types, each a small trivially copyable type:
//   Bit {uint8_t value}          Logic {uint8_t index}  (0..8 = U X 0 1 Z W L H -)
//   std::int32_t, std::int64_t, double
//   BitComposite {uint64_t bits} LogicComposite {bool unknown; uint64_t bits}
// A composite packs element 0 as its most significant bit; its width and
// ArrayRepresentation belong to the signal's store and are passed in.
//
// Store code is written once as `template <SignalValue V>` and reaches the
// per-type behaviour only through compile-time traits, so nothing per event
// costs a virtual call or an allocation:
//   ValueTraits<V>::kind                  ValueKind (variant order F64, I32, I64, Logic, Bit, BitComposite,
//   LogicComposite) ValueTraits<V>::is_composite          true for the two composite types
//   ValueTraits<V>::from_raw(RawValue)    scalar types only: reads a simulator word
//   ValueTraits<V>::equal(a, b)           value-search equality (NaN never equal; Unknown == Unknown)
//   ValueTraits<V>::to_text(v, width, representation)     width/representation ignored by scalars
//   ValueTraits<V>::from_text(text, width, representation) -> optional<V>
//   event_value<V>(e)                     the value of any event with .time/.value: a RawValue is
//                                         read by V's rule, a V is copied
//   LayerBin<V> (aggregates.hpp)          per-type bin: LayerBin<V>::start(v, width),
//                                         bin.fold(v, width), bin.merge(later); fields per type:
//                                           numbers: min max first last
//                                           Bit: first last mask(u8)   Logic: mask(u64) first last
//                                           BitComposite: signed_min/max unsigned_min/max first last
//                                           LogicComposite: first last signed_/unsigned_ limits
//                                                           has_unknown has_known
//   width_mask(width), signed_view(bits, width)   safe for every width, 0 and >64 included
// Concepts: SignalValue<V>, ScalarValue<V>, CompositeValue<V>, TimedEvent<E>.
// visit_kind(kind, f) enters the generic code once from a run-time kind.
#pragma once

#include "signal_values/aggregates.hpp"
#include "signal_values/array_representation.hpp"
#include "signal_values/values.hpp"
