// cellfit.fit_series and the SeriesCycle of each cycle.
#include <pybind11/stl.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "cellfit/series.hpp"
#include "interruptible.hpp"

namespace py = pybind11;

namespace cellfit::python {

// Makes the series fit callable from Python: experiments and fit settings go in, a list of
// SeriesCycle comes out, and series_csv_text turns such a list into CSV text. The settings become
// one FitOptions through fit_options, and the fit then runs inside run_interruptibly, sharing a
// stop flag with it. SeriesCycle is registered first, so that the signatures generated for the
// functions below can name it.
void bind_series(py::module_& m) {
  py::class_<SeriesCycle>(m, "SeriesCycle", "One cycle of a series: its fit, or why there is none.")
      .def_readonly("directory", &SeriesCycle::directory)
      .def_readonly("result", &SeriesCycle::result, "the cycle's FitResult, or None")
      .def_property_readonly(
          "failure",
          [](const SeriesCycle& c) -> std::optional<std::string> {
            // An empty text is how the C++ side says that nothing failed.
            if (c.failure.empty()) return std::nullopt;
            return c.failure;
          },
          "why there is no result (the cycle fails at the guess), or None");

  const FitOptions defaults;
  m.def(
      "fit_series",
      [](const std::vector<Experiment>& experiments, py::object bounds, py::object guess,
         py::object starts, std::optional<int> jobs, py::object seed, double rtol, double atol,
         bool intervals, std::optional<double> noise) {
        FitOptions options = fit_options(bounds, guess, starts, jobs, seed, rtol, atol, intervals,
                                         py::none(), noise);
        std::atomic<bool> stop{false};
        // The callback refers to the local flag, so options must not outlive this call. Relaxed
        // order is enough because the flag carries only the request and publishes no other data.
        options.stop_requested = [&stop] { return stop.load(std::memory_order_relaxed); };
        std::vector<SeriesCycle> cycles;
        run_interruptibly(stop, [&] { cycles = fit_series(experiments, options); });
        return cycles;
      },
      py::arg("experiments"), py::arg("bounds"), py::arg("guess"),
      py::arg("starts") = defaults.starts, py::arg("jobs") = py::none(),
      py::arg("seed") = defaults.seed, py::arg("rtol") = defaults.tolerances.rtol,
      py::arg("atol") = defaults.tolerances.atol, py::arg("intervals") = defaults.intervals,
      py::arg("noise") = py::none(), "The series fit itself; see cellfit.fit_series.");

  m.def("series_csv_text", &series_csv_text, py::arg("cycles"),
        "\"Series.csv\" of the cycles, as cellfit --series writes it.");
}

}  // namespace cellfit::python
