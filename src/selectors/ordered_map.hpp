/*
 * Re-exports base::OrderedMap in the selectors namespace as InsertionOrderedMap.
 */
#pragma once
#include "base/ordered_map.hpp"

namespace quarn::selectors {

template <class V>
using InsertionOrderedMap = base::OrderedMap<V>;

}  // namespace quarn::selectors
