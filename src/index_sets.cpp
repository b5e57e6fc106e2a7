// Index sets: difference, order-keeping union and intersection of index
// vectors, with membership tests linear in the size of a set.
#include "Corvel.h"
#include "internal.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <unordered_set>

namespace corvel {

// Membership in a set of indices, linear in its size: a bit set over the
// range of its values when that range is small (index vectors over 1..m),
// a hash set otherwise.
std::function<bool(int)> member_test(const std::vector<int>& values) {
  if (values.empty()) return [](int) { return false; };
  const auto range = std::minmax_element(values.begin(), values.end());
  const std::int64_t lo = *range.first;
  const std::int64_t width = static_cast<std::int64_t>(*range.second) - lo + 1;
  if (width <= 8 * static_cast<std::int64_t>(values.size()) + 1024) {
    auto bits = std::make_shared<std::vector<bool>>(static_cast<std::size_t>(width), false);
    for (int v : values) (*bits)[static_cast<std::size_t>(v - lo)] = true;
    return [bits, lo, width](int e) {
      const std::int64_t at = static_cast<std::int64_t>(e) - lo;
      return at >= 0 && at < width && (*bits)[static_cast<std::size_t>(at)];
    };
  }
  auto set = std::make_shared<std::unordered_set<int>>(values.begin(), values.end());
  return [set](int e) { return set->count(e) > 0; };
}

std::vector<int> set_difference(const std::vector<int>& x, const std::vector<int>& y) {
  const std::function<bool(int)> inY = member_test(y);
  std::vector<int> result;
  for (int e : x)
    if (!inY(e)) result.push_back(e);
  return result;
}

std::vector<int> ordered_union(const std::vector<int>& x, const std::vector<int>& y) {
  std::vector<int> result;
  std::unordered_set<int> seen;
  for (const std::vector<int>* part : {&x, &y})
    for (int e : *part)
      if (seen.insert(e).second) result.push_back(e);
  return result;
}

std::vector<int> intersection(const std::vector<int>& x, const std::vector<int>& y) {
  const std::function<bool(int)> inX = member_test(x);
  std::vector<int> result;
  for (int e : y)
    if (inX(e)) result.push_back(e);
  return result;
}

std::vector<char> membership(const std::vector<int>& drop, int m) {
  std::vector<char> in(m, 0);
  for (int s : drop) {
    if (s < 1 || s > m) throw std::out_of_range("left-out hypothesis outside 1..m");
    in[s - 1] = 1;
  }
  return in;
}

}  // namespace corvel
