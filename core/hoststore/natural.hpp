#pragma once
// The natural order of names: digit runs by value, other characters by their lower-case form, then bytes.
#include <string>
#include <string_view>
#include <vector>
#include <compare>

#include "core/archive/records.hpp"

namespace hoststore {

// Equal only for byte-identical texts. Pure; any thread.
std::strong_ordering natural_cmp(std::string_view a, std::string_view b);

// A sort key whose plain element-wise order is the natural order: comparing the keys of a and b gives the
// same answer as natural_cmp(a, b). Lets long lists be sorted without decoding names at every comparison.
std::u32string natural_key(std::string_view text);

// The less-than of the connection sort: natural order of the names, then the id text.
bool connection_order(const archive::Connection& a, const archive::Connection& b);

// Stable sort of a list by a key, in natural order.
template <class T, class Key>
void natural_sort(std::vector<T>& list, Key key);

}  // namespace hoststore

#include <algorithm>

template <class T, class Key>
void hoststore::natural_sort(std::vector<T>& list, Key key) {
  std::stable_sort(list.begin(), list.end(),
                   [&](const T& a, const T& b) { return natural_cmp(key(a), key(b)) < 0; });
}
