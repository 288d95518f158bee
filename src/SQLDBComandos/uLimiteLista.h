#pragma once
// Rows one page of a list may ask for with "limite": a larger value is
// served as this many, so one request never reads a whole table into
// memory and holds its worker for it. Lists with a bound of their own keep it.

#include <algorithm>
#include <cstdint>

namespace velmar {

inline constexpr int32_t kMaxLimiteLista = 1000;

template <typename T>
T LimiteLista(T limite) {
  return std::min<T>(limite, static_cast<T>(kMaxLimiteLista));
}

}  // namespace velmar
