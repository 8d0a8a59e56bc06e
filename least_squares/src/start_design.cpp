#include "cellfit/least_squares/start_design.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <thread>

namespace cellfit::least_squares {
namespace {

// std::mt19937_64's sequence is fixed by the standard; the distributions of <random> are
// not, so the conversions to a fraction and to an index are done here.
double unit_fraction(std::mt19937_64& engine) {
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;  // [0, 1), 53 random bits
}

std::size_t index_below(std::mt19937_64& engine, std::size_t n) {
  return static_cast<std::size_t>(unit_fraction(engine) * static_cast<double>(n));
}

}  // namespace

std::vector<Point> start_points(const Problem& problem, int count, std::uint64_t seed) {
  std::vector<Point> points(static_cast<std::size_t>(count));
  for (auto& p : points) {
    for (int j = 0; j < kParameterCount; ++j) p[static_cast<std::size_t>(j)] = problem.guess[j];
  }
  const auto spread = static_cast<std::size_t>(count - 1);
  if (spread == 0) return points;

  std::mt19937_64 engine(seed);
  std::vector<std::size_t> strata(spread);
  for (int j = 0; j < kParameterCount; ++j) {
    if (problem.fixed(j)) continue;
    std::iota(strata.begin(), strata.end(), std::size_t{0});
    for (std::size_t i = spread - 1; i > 0; --i)
      std::swap(strata[i], strata[index_below(engine, i + 1)]);
    const double width = problem.upper[j] - problem.lower[j];
    for (std::size_t i = 0; i < spread; ++i) {
      const double u =
          (static_cast<double>(strata[i]) + unit_fraction(engine)) / static_cast<double>(spread);
      points[i + 1][static_cast<std::size_t>(j)] = problem.lower[j] + width * u;
    }
  }
  return points;
}

namespace {

// The Latin hypercube of start_points followed by uniform points from the generator where the
// hypercube's draws left it.
class StartSequence {
 public:
  StartSequence(const Problem& problem, int count, std::uint64_t seed)
      : problem_(problem), design_(start_points(problem, count, seed)), engine_(seed) {
    // Replay the hypercube's draws so that the sequence continues where they ended.
    const auto spread = design_.size() - 1;
    if (spread == 0) return;
    for (int j = 0; j < kParameterCount; ++j) {
      if (problem.fixed(j)) continue;
      for (std::size_t i = spread - 1; i > 0; --i) index_below(engine_, i + 1);
      for (std::size_t i = 0; i < spread; ++i) unit_fraction(engine_);
    }
  }

  const std::vector<Point>& design() const { return design_; }

  Point next() {
    Point p = design_.front();  // the guess: fixed parameters keep their value
    for (int j = 0; j < kParameterCount; ++j) {
      if (problem_.fixed(j)) continue;
      p[static_cast<std::size_t>(j)] =
          problem_.lower[j] + (problem_.upper[j] - problem_.lower[j]) * unit_fraction(engine_);
    }
    return p;
  }

 private:
  const Problem& problem_;
  std::vector<Point> design_;
  std::mt19937_64 engine_;
};

// Whether the cycle of every experiment simulates at each point, on up to `jobs` threads with
// a residual model each; the answers depend on the points alone.
std::vector<bool> simulable(const Problem& problem, const std::vector<Point>& points, int jobs,
                            long& simulations, const std::function<bool()>& abandoned) {
  std::vector<char> ok(points.size(), 0);
  std::vector<long> counts(static_cast<std::size_t>(std::max(1, jobs)), 0);
  std::atomic<std::size_t> next{0};
  const auto work = [&](std::size_t t) {
    ResidualModel model(problem);
    std::vector<double> r(static_cast<std::size_t>(model.residual_count()));
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= points.size() || (abandoned && abandoned())) break;
      ok[i] = model.residuals(points[i].data(), r.data()) ? 1 : 0;
    }
    counts[t] = model.simulations();
  };
  const std::size_t threads = std::min(counts.size(), points.size());
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work, t);
  if (threads > 0) work(0);
  for (auto& w : workers) w.join();
  for (long c : counts) simulations += c;
  return std::vector<bool>(ok.begin(), ok.end());
}

}  // namespace

StartSet simulable_start_points(const Problem& problem, int count, std::uint64_t seed, int jobs,
                                const std::function<bool()>& abandoned) {
  StartSequence sequence(problem, count, seed);
  StartSet set;
  set.points = sequence.design();
  if (set.points.size() <= 1) return set;

  // Slots still to be settled, with the point now in them; checked a round at a time, each
  // failing slot taking the next point of the sequence in slot order.
  std::vector<std::size_t> open;
  for (std::size_t i = 1; i < set.points.size(); ++i) open.push_back(i);
  long tried = static_cast<long>(open.size());
  const long limit = static_cast<long>(kReplacementFactor) * count;
  std::vector<bool> replaced_slot(set.points.size(), false);
  while (!open.empty()) {
    if (abandoned && abandoned()) return set;
    std::vector<Point> round;
    for (std::size_t i : open) round.push_back(set.points[i]);
    const std::vector<bool> ok = simulable(problem, round, jobs, set.simulations, abandoned);
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < open.size(); ++k) {
      if (ok[k]) continue;
      if (tried >= limit) {
        ++set.failing;
        continue;
      }
      set.points[open[k]] = sequence.next();
      replaced_slot[open[k]] = true;
      ++tried;
      still.push_back(open[k]);
    }
    open = std::move(still);
  }
  set.replaced = static_cast<int>(std::count(replaced_slot.begin(), replaced_slot.end(), true));
  return set;
}

}  // namespace cellfit::least_squares
