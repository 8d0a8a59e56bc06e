// Threads of a multi-start fit that have no start left to solve compute the sensitivity
// Jacobians of the starts still running. A start posts the point of each trial before it
// simulates the trial's residuals; if the trial is accepted, its Jacobian is then ready (or
// half done) instead of begun. The Jacobian of a point is the same bits whichever thread
// computes it, and a request no helper has taken is computed by its start as before, so the
// results never depend on the number of threads or on timing: only the wall time does.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "cellfit/least_squares.hpp"
#include "cellfit/least_squares/problem.hpp"

namespace cellfit::least_squares {

// One start's request, owned by that start's cost function. The fields below `state` are
// written by the owner before posting and by the helper while running, never both at once.
struct JacobianRequest {
  enum class State { idle, posted, running, done };
  State state = State::idle;  // guarded by the pool's lock
  double x[kParameterCount] = {};
  std::vector<double> residuals;  // the helper's scratch, residual_count()
  std::vector<double> jacobian;   // residual_count() x 5, row-major
  bool ok = false;                // the cycles could be simulated
  bool valid = false;             // and their sensitivities too
  long cycles = 0;                // cycles with sensitivities the helper simulated
};

class JacobianHelpers {
 public:
  // `owners`: how many starts may hold a request at once (the queue's capacity).
  explicit JacobianHelpers(std::size_t owners) { queue_.reserve(owners); }

  // Owner: posts `request` (idle or done, x filled in) when a helper is waiting and no other
  // request is queued ahead of it; false when none is free (the owner computes the Jacobian
  // itself, if it is wanted).
  bool post(JacobianRequest& request);
  // Owner: takes `request` back. True when a helper ran it (waits until it is done); false
  // when none had taken it yet (it is withdrawn), it was never posted, or the helper's
  // simulation threw.
  bool collect(JacobianRequest& request);
  // Owner: a request not yet taken is withdrawn; one running is left to finish. True when the
  // request may be filled in again.
  bool release(JacobianRequest& request);
  // Owner, before the request goes away: withdraws it or waits for its helper.
  void abandon(JacobianRequest& request);

  // The request's state as the pool sees it now.
  JacobianRequest::State state(const JacobianRequest& request);

  // Helper: runs posted requests with its own model (made with sensitivities) until close().
  void serve(ResidualModel& model);
  // No request is taken after this; serve() returns.
  void close();

 private:
  void withdraw(JacobianRequest& request);  // lock held, request posted

  std::mutex lock_;
  std::condition_variable posted_;
  std::condition_variable finished_;
  std::vector<JacobianRequest*> queue_;  // posted, oldest first; capacity = owners
  int waiting_ = 0;                      // helpers waiting for a request
  bool closed_ = false;
};

}  // namespace cellfit::least_squares
