// Long computations of the library that Ctrl-C can stop, as it stops Python code.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>

namespace cellfit::python {

// Runs `work` on a thread of its own, with the GIL released, while the calling thread looks
// for Python's signals every 50 ms (PyErr_CheckSignals: on the main thread, Ctrl-C raises
// KeyboardInterrupt there). When a signal handler raises, `stop` becomes true, the work is
// waited for (it must end soon once `stop` is true: through FitOptions::stop_requested) and
// the handler's exception is raised; no thread of the work is left running. Otherwise rethrows
// what `work` threw. Called with the GIL held.
void run_interruptibly(std::atomic<bool>& stop, const std::function<void()>& work);

}  // namespace cellfit::python
