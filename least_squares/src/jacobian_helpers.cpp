/*
 * Lets threads that need a Jacobian hand the work to helper threads, each looping in serve with a
 * model. A request goes from idle to posted, running, done and back to idle, and lock_ guards
 * these states, the queue and the count of waiting helpers. The queue holds pointers, so an owner
 * must keep a posted request alive and in place until collect, release or abandon has returned it
 * to idle.
 */
#include "cellfit/least_squares/jacobian_helpers.hpp"

#include <algorithm>

namespace cellfit::least_squares {

// Accepts no more requests than there are waiting helpers: with two waiting and one queued it
// takes another, with two queued it refuses.
bool JacobianHelpers::post(JacobianRequest& request) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (closed_ || queue_.size() >= static_cast<std::size_t>(waiting_) ||
      queue_.size() == queue_.capacity()) {
    return false;
  }
  request.state = JacobianRequest::State::posted;
  queue_.push_back(&request);  // within the reserved capacity: no allocation
  posted_.notify_one();
  return true;
}

// The caller must hold lock_ and have seen the state posted, which means the request is in the
// queue; erasing a missing one would be undefined.
void JacobianHelpers::withdraw(JacobianRequest& request) {
  queue_.erase(std::find(queue_.begin(), queue_.end(), &request));
  request.state = JacobianRequest::State::idle;
}

// Returns false if no helper finished the work, and the owner then computes it. True means only
// that it ran; request.ok holds the outcome.
bool JacobianHelpers::collect(JacobianRequest& request) {
  std::unique_lock<std::mutex> hold(lock_);
  if (request.state == JacobianRequest::State::posted) withdraw(request);
  if (request.state == JacobianRequest::State::idle) return false;
  finished_.wait(hold, [&] { return request.state != JacobianRequest::State::running; });
  const bool ran = request.state == JacobianRequest::State::done;
  request.state = JacobianRequest::State::idle;
  return ran;
}

// Never waits for a computation: false means a helper is still using the request's buffers.
bool JacobianHelpers::release(JacobianRequest& request) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (request.state == JacobianRequest::State::posted) withdraw(request);
  if (request.state == JacobianRequest::State::done) request.state = JacobianRequest::State::idle;
  return request.state == JacobianRequest::State::idle;
}

void JacobianHelpers::abandon(JacobianRequest& request) {
  std::unique_lock<std::mutex> hold(lock_);
  if (request.state == JacobianRequest::State::posted) withdraw(request);
  finished_.wait(hold, [&] { return request.state != JacobianRequest::State::running; });
  request.state = JacobianRequest::State::idle;
}

JacobianRequest::State JacobianHelpers::state(const JacobianRequest& request) {
  const std::lock_guard<std::mutex> hold(lock_);
  return request.state;
}

void JacobianHelpers::serve(ResidualModel& model) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++waiting_;
    posted_.wait(hold, [&] { return closed_ || !queue_.empty(); });
    --waiting_;
    // Tested before the queue, so requests still posted at closing are left for their owners to
    // withdraw.
    if (closed_) return;
    JacobianRequest& request = *queue_.front();
    queue_.erase(queue_.begin());
    request.state = JacobianRequest::State::running;
    // The computation runs unlocked so that others can post and collect meanwhile; the running
    // state reserves the request for this helper.
    hold.unlock();
    const long before = model.sensitivity_simulations();
    bool thrown = false;
    try {
      request.ok = model.residuals_and_jacobian(request.x, request.residuals.data(),
                                                request.jacobian.data(), request.valid);
    } catch (...) {
      thrown = true;  // the owner computes it again and meets the error on its own thread
    }
    request.cycles = model.sensitivity_simulations() - before;
    hold.lock();
    request.state = thrown ? JacobianRequest::State::idle : JacobianRequest::State::done;
    finished_.notify_all();
  }
}

void JacobianHelpers::close() {
  const std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  posted_.notify_all();
}

}  // namespace cellfit::least_squares
