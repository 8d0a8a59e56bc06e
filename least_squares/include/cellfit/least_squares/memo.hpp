// Values of pure computations kept by the exact bits of their inputs, for threads that do
// work ahead of need: whoever asks first computes, the others wait for that value.
#pragma once

#include <bit>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace cellfit::least_squares {

// The inputs of a computation, compared bit for bit (so that -0.0 and 0.0 differ, as they
// may in what follows from them, and NaN equals itself).
class MemoKey {
 public:
  MemoKey() = default;
  MemoKey(std::initializer_list<double> values) {
    for (double v : values) add(v);
  }
  template <typename Range>
  MemoKey& add_all(const Range& values) {
    for (double v : values) add(v);
    return *this;
  }
  MemoKey& add(double v) {
    bits_.push_back(std::bit_cast<std::uint64_t>(v));
    return *this;
  }
  bool operator<(const MemoKey& other) const { return bits_ < other.bits_; }

 private:
  std::vector<std::uint64_t> bits_;
};

// Thread-safe. A value, once there, never changes; the computations must depend on their key
// alone, so that a value is the same whichever thread computed it and when.
template <typename Value>
class Memo {
 public:
  // The value for `key`: the one computed before, or the one another thread is computing
  // (waited for), or computed here by `compute`, whose exception propagates (and the next
  // caller computes again).
  Value get(const MemoKey& key, const std::function<Value()>& compute) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      const auto found = entries_.find(key);
      if (found == entries_.end()) break;
      if (found->second) return *found->second;
      changed_.wait(hold);
    }
    entries_.emplace(key, std::nullopt);
    hold.unlock();
    return store(key, compute);
  }

  // Computes the value for `key` here unless it is there or being computed; returns whether
  // it took the work. `compute` may give up (nullopt, or an exception, which is dropped):
  // the key is free again and a later get computes it.
  bool offer(const MemoKey& key, const std::function<std::optional<Value>()>& compute) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (entries_.count(key) != 0) return false;
      entries_.emplace(key, std::nullopt);
    }
    std::optional<Value> value;
    try {
      value = compute();
    } catch (...) {
      value.reset();
    }
    const std::lock_guard<std::mutex> hold(lock_);
    if (value) {
      entries_[key] = std::move(value);
    } else {
      entries_.erase(key);
    }
    changed_.notify_all();
    return true;
  }

  // The value for `key` if it has been computed.
  std::optional<Value> find(const MemoKey& key) const {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

 private:
  Value store(const MemoKey& key, const std::function<Value()>& compute) {
    try {
      Value value = compute();
      const std::lock_guard<std::mutex> hold(lock_);
      entries_[key] = value;
      changed_.notify_all();
      return value;
    } catch (...) {
      const std::lock_guard<std::mutex> hold(lock_);
      entries_.erase(key);
      changed_.notify_all();
      throw;
    }
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<MemoKey, std::optional<Value>> entries_;  // nullopt: being computed
};

}  // namespace cellfit::least_squares
