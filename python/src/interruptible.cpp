/*
 * Runs the work on a second thread while the calling thread waits in short slices, taking the GIL
 * between them so that Python can handle signals. Exceptions from either side are kept until the
 * worker is joined and the GIL is back.
 */
#include "interruptible.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace py = pybind11;

namespace cellfit::python {

void run_interruptibly(std::atomic<bool>& stop, const std::function<void()>& work) {
  // 50 ms: a keystroke is answered well within a second, and looking costs nothing measurable.
  constexpr auto kLook = std::chrono::milliseconds(50);
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr error;
  std::optional<py::error_already_set> interrupted;
  {
    py::gil_scoped_release release;
    std::thread worker([&] {
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      const std::lock_guard<std::mutex> hold(lock);
      done = true;
      ended.notify_one();
    });
    std::unique_lock<std::mutex> hold(lock);
    while (!ended.wait_for(hold, kLook, [&] { return done; })) {
      if (interrupted) continue;
      // Released so that the worker can set done while a signal handler runs.
      hold.unlock();
      {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
          interrupted.emplace();  // takes the handler's exception
          stop.store(true);
        }
      }
      hold.lock();
    }
    hold.unlock();
    worker.join();
  }
  // A handler's exception wins over one from the work.
  if (interrupted) throw *interrupted;
  if (error) std::rethrow_exception(error);
}

}  // namespace cellfit::python
