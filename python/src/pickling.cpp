/*
 * Turns the module's value types into strings of bytes and builds them back. One fields list per
 * type drives both directions: given a Writer it appends the fields, given a Reader it fills them.
 * Both classes pick a rule by the field's type and descend into containers and nested types, and
 * they must mirror each other byte for byte, since nothing in the bytes names a field. state_of
 * puts a version and a type tag in front; from_state checks these before it reads a field, and
 * requires that no byte is left over.
 */
#include "pickling.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cellfit/fit.hpp"
#include "cellfit/simulate.hpp"

namespace py = pybind11;

namespace cellfit::python {
namespace {

// Every field of each type, in one order for writing and reading. A field added to one of
// these types is added here too, or it is lost in a process pool.
template <class A>
void fields(A& a, Rest& r) {
  // A is a Writer or a Reader, whose call operator takes the fields from left to right. This order
  // is the format: swapping two fields of one type here raises no error, but states written before
  // the swap would read back with their values exchanged.
  a(r.duration, r.times, r.voltages);
}
template <class A>
void fields(A& a, Protocol& p) {
  a(p.charge_end_voltage, p.hold_end_current, p.discharge_end_voltage, p.before_charge,
    p.before_discharge, p.after_discharge);
}
template <class A>
void fields(A& a, Experiment& e) {
  a(e.directory, e.current, e.charge_interval, e.discharge_interval, e.outputs, e.charge,
    e.discharge, e.protocol, e.notices);
}
template <class A>
void fields(A& a, SimulatedStep& s) {
  a(s.times, s.states, s.idid);
}
template <class A>
void fields(A& a, Simulation& s) {
  a(s.charge, s.hold, s.discharge, s.rest_before_discharge, s.rest_after_discharge, s.failed_step,
    s.charge_records, s.discharge_records, s.charge_times, s.discharge_times,
    s.rest_before_discharge_records, s.rest_after_discharge_records, s.step_ends);
}
template <class A>
void fields(A& a, SimulatedRecords& r) {
  a(r.times, r.voltages);
}
template <class A>
void fields(A& a, StartOutcome& s) {
  a(s.x0, s.x, s.f, s.converged, s.simulations, s.sensitivity_simulations, s.iterations,
    s.stop_reason, s.stopped_in_basin_of);
}
template <class A>
void fields(A& a, Minimum& m) {
  a(m.x, m.f, m.starts, m.on_lower, m.on_upper);
}
template <class A>
void fields(A& a, Statistics& s) {
  a(s.available, s.unavailable_reason, s.sum_of_squares, s.residual_variance, s.rows_used,
    s.standard_error, s.correlation);
}
template <class A>
void fields(A& a, ProfilePoint& p) {
  a(p.x, p.physical, p.statistic, p.minimum, p.blocked);
}
template <class A>
void fields(A& a, ParameterEstimate& p) {
  a(p.name, p.unit, p.x, p.physical, p.se_x, p.se_physical, p.se_factor, p.interval95_x,
    p.interval95_physical, p.reaches_bound, p.on_bound, p.profile, p.verdict);
}
template <class A>
void fields(A& a, StepDiagnostics& d) {
  a(d.step, d.records, d.rmse, d.noise, d.runs_p_value, d.outliers, d.noise_given,
    d.lag1_correlation, d.rmse_above_noise, d.systematic, d.gross_misfit, d.noise_source,
    d.skipped);
}
template <class A>
void fields(A& a, ExperimentFit& e) {
  a(e.directory, e.current, e.records, e.outputs, e.rmse_charge, e.rmse_discharge, e.rest_records,
    e.rmse_rests, e.far_above_others, e.steps);
}
template <class A>
void fields(A& a, Warning& w) {
  a(w.code, w.message);
}
template <class A>
void fields(A& a, DesignCandidate& c) {
  a(c.current, c.charge_interval, c.discharge_interval, c.records, c.simulated, c.reason,
    c.singular, c.standard_error, c.largest_correlation, c.correlated_pair, c.best);
}
template <class A>
void fields(A& a, Design& d) {
  a(d.method, d.reference_experiment, d.worst_determined, d.present_singular,
    d.present_standard_error, d.present_largest_correlation, d.present_correlated_pair,
    d.candidates);
}
template <class A>
void fields(A& a, FitResult& r) {
  a(r.x, r.f, r.best_start, r.converged, r.outside_bounds, r.continued, r.continued_iterations,
    r.moved_by, r.swapped_start, r.stop_reason, r.rmse_charge, r.rmse_discharge, r.parameters,
    r.statistics, r.weak_directions, r.minima, r.bound_ends, r.starts, r.starts_replaced,
    r.experiments, r.warnings, r.describes_data, r.describes_data_codes, r.gross_misfit, r.design,
    r.seed, r.jobs, r.finished_at, r.simulations, r.seconds, r.cpu_seconds);
}

// These traits let item choose its branch at compile time. Each is false unless the partial
// specialization after it matches, so a type that fits none of them is taken for a struct with a
// fields overload.
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsArray = false;
template <class T, std::size_t N>
inline constexpr bool kIsArray<std::array<T, N>> = true;

// Numbers by their bytes in this machine's order: a state is read back by the same build of
// the module (a process pool, a Dask worker of the same installation), never kept in files.
class Writer {
 public:
  // A fold over the comma operator runs strictly from left to right, which is what fixes the order
  // of the bytes.
  template <class... T>
  void operator()(const T&... values) {
    (item(values), ...);
  }
  std::string bytes;

 private:
  template <class T>
  void item(const T& value) {
    // Takes bool as well, and ends the recursion: every other branch comes down to numbers and the
    // characters of strings. memcpy is used because the position in the string need not be aligned
    // for the type.
    if constexpr (std::is_arithmetic_v<T>) {
      const auto at = bytes.size();
      bytes.resize(at + sizeof value);
      std::memcpy(bytes.data() + at, &value, sizeof value);
    } else if constexpr (std::is_same_v<T, std::string> || kIsVector<T>) {
      // The count goes first, as 64 bits whatever the width of size_t, so the reader knows where
      // the value ends. The string "abc" takes 8 + 3 = 11 bytes, a vector of two doubles 8 + 16 =
      // 24.
      item(static_cast<std::uint64_t>(value.size()));
      if constexpr (std::is_same_v<T, std::string>) {
        bytes += value;
      } else {
        // The cast gives item a plain bool when iterating a std::vector<bool> yields a proxy
        // object instead of a reference to an element.
        for (const auto& element : value) item(static_cast<const typename T::value_type&>(element));
      }
    } else if constexpr (kIsArray<T>) {
      // No count is written, as the length is part of the type.
      for (const auto& element : value) item(element);
    } else if constexpr (kIsOptional<T>) {
      // The flag is written even when there is no value; an empty optional is that flag alone.
      item(value.has_value());
      if (value) item(*value);
    } else {
      fields(*this, const_cast<T&>(value));  // writing only reads the fields
    }
  }
};

class Reader {
 public:
  // Keeps pointers into the caller's string, which must outlive the reader and stay unchanged
  // while it is in use.
  explicit Reader(const std::string& bytes)
      : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  template <class... T>
  void operator()(T&... values) {
    (item(values), ...);
  }
  bool done() const { return at_ == end_; }

 private:
  [[noreturn]] static void refuse() {
    throw py::value_error("not the state of a cellfit object of this type and version");
  }
  template <class T>
  void item(T& value) {
    // Tested before the general arithmetic case, which would copy the byte straight into a bool; a
    // bool holding anything but 0 or 1 is undefined behaviour. The byte is therefore read as a
    // number and checked first.
    if constexpr (std::is_same_v<T, bool>) {
      unsigned char b = 0;
      item(b);
      if (b > 1) refuse();
      value = b != 0;
    } else if constexpr (std::is_arithmetic_v<T>) {
      // at_ never passes end_, so the difference is not negative and the cast is sound. With 5
      // bytes left, a double is refused before anything is copied.
      if (static_cast<std::size_t>(end_ - at_) < sizeof value) refuse();
      std::memcpy(&value, at_, sizeof value);
      at_ += sizeof value;
    } else if constexpr (std::is_same_v<T, std::string> || kIsVector<T>) {
      std::uint64_t size = 0;
      item(size);
      // No element takes less than a byte: a size beyond what is left is no state of ours
      // (and is not allocated).
      if (size > static_cast<std::uint64_t>(end_ - at_)) refuse();
      value.resize(static_cast<std::size_t>(size));
      if constexpr (std::is_same_v<T, std::string>) {
        std::memcpy(value.data(), at_, value.size());
        at_ += value.size();
      } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
        // The elements of a std::vector<bool> are packed bits that no bool& can refer to, so each
        // is read into a local and then assigned.
        for (std::size_t i = 0; i < value.size(); ++i) {
          bool b = false;
          item(b);
          value[i] = b;
        }
      } else {
        for (auto& element : value) item(element);
      }
    } else if constexpr (kIsArray<T>) {
      for (auto& element : value) item(element);
    } else if constexpr (kIsOptional<T>) {
      bool present = false;
      item(present);
      if (present) {
        // Creates the value first, as item fills an existing object.
        value.emplace();
        item(*value);
      } else {
        value.reset();
      }
    } else {
      // A nested struct: its own fields list calls this reader again, which continues at the
      // current position.
      fields(*this, value);
    }
  }
  const char* at_;
  const char* end_;
};

// The first bytes of every state: the format's version and the type's tag, so that the state
// of one type never reads as another's.
constexpr std::uint32_t kVersion = 1;

// Zero stands for a type without a tag; two such types could be read as each other. A new type
// needs a number no other type uses, and the numbers in use must stay as they are for existing
// states to remain readable.
template <class T>
constexpr std::uint32_t kTag = 0;
template <>
constexpr std::uint32_t kTag<Rest> = 1;
template <>
constexpr std::uint32_t kTag<Protocol> = 2;
template <>
constexpr std::uint32_t kTag<Experiment> = 3;
template <>
constexpr std::uint32_t kTag<SimulatedStep> = 4;
template <>
constexpr std::uint32_t kTag<Simulation> = 5;
template <>
constexpr std::uint32_t kTag<StartOutcome> = 6;
template <>
constexpr std::uint32_t kTag<Minimum> = 7;
template <>
constexpr std::uint32_t kTag<Statistics> = 8;
template <>
constexpr std::uint32_t kTag<ParameterEstimate> = 9;
template <>
constexpr std::uint32_t kTag<StepDiagnostics> = 10;
template <>
constexpr std::uint32_t kTag<ExperimentFit> = 11;
template <>
constexpr std::uint32_t kTag<Warning> = 12;
template <>
constexpr std::uint32_t kTag<DesignCandidate> = 13;
template <>
constexpr std::uint32_t kTag<Design> = 14;
template <>
constexpr std::uint32_t kTag<FitResult> = 15;
template <>
constexpr std::uint32_t kTag<SimulatedRecords> = 16;
template <>
constexpr std::uint32_t kTag<ProfilePoint> = 17;

}  // namespace

// Also serves equality, which compares two such strings: 0.0 and -0.0 therefore differ, while two
// NaNs with the same bits are equal.
template <class T>
std::string state_of(const T& value) {
  Writer writer;
  writer(kVersion, kTag<T>, value);
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // string would be copied.
  return std::move(writer.bytes);
}

template <class T>
T from_state(const std::string& state) {
  Reader reader(state);
  std::uint32_t version = 0;
  std::uint32_t tag = 0;
  reader(version, tag);
  T value{};
  // Compared before any field is read, as the fields of another type would be misread rather than
  // reliably refused.
  if (version != kVersion || tag != kTag<T>) {
    throw py::value_error("not the state of a cellfit object of this type and version");
  }
  reader(value);
  // Bytes left over mean that the state does not match the fields list, even though every field
  // could be read.
  if (!reader.done()) {
    throw py::value_error("not the state of a cellfit object of this type and version");
  }
  return value;
}

// The header only declares the two templates, so they are instantiated here for other sources to
// link against. A type given to def_value_type but absent from this list fails at link time; one
// listed here needs a fields overload too.
#define CELLFIT_VALUE_TYPE(T)                       \
  template std::string state_of<T>(const T& value); \
  template T from_state<T>(const std::string& state);
CELLFIT_VALUE_TYPE(Rest)
CELLFIT_VALUE_TYPE(Protocol)
CELLFIT_VALUE_TYPE(Experiment)
CELLFIT_VALUE_TYPE(SimulatedStep)
CELLFIT_VALUE_TYPE(Simulation)
CELLFIT_VALUE_TYPE(SimulatedRecords)
CELLFIT_VALUE_TYPE(StartOutcome)
CELLFIT_VALUE_TYPE(Minimum)
CELLFIT_VALUE_TYPE(Statistics)
CELLFIT_VALUE_TYPE(ProfilePoint)
CELLFIT_VALUE_TYPE(ParameterEstimate)
CELLFIT_VALUE_TYPE(StepDiagnostics)
CELLFIT_VALUE_TYPE(ExperimentFit)
CELLFIT_VALUE_TYPE(Warning)
CELLFIT_VALUE_TYPE(DesignCandidate)
CELLFIT_VALUE_TYPE(Design)
CELLFIT_VALUE_TYPE(FitResult)
#undef CELLFIT_VALUE_TYPE

}  // namespace cellfit::python
