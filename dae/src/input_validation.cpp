/*
 * Checks what a caller hands to the integrator and fills in the work-array entries that follow
 * from it. The first-call check runs the option vector against a table of ranges, then the inputs
 * those options switch on, and then works out the array lengths, which it stores before comparing
 * them with what the caller supplied. Later steps rely on earlier ones: table lookups need options
 * in range, and codes in IWORK are read only once its length is known to suffice. A failed check
 * goes through one reporting function that marks the call failed, and the checker then returns
 * false. The tolerance check is separate and needs none of the stored values.
 */
#include "input_validation.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "cellfit/dae/work_arrays.hpp"
#include "message_writer.hpp"

namespace cellfit::dae::detail {
namespace {

constexpr std::string_view kInfoElementInvalid =
    "DAEINT--  ELEMENT (=I1) OF INFO VECTOR IS NOT VALID";
constexpr std::string_view kInfo17Illegal =
    "DAEINT--  ONE OF THE INPUTS FOR INFO(17) = 1 IS ILLEGAL";
constexpr std::string_view kComponentTypesIllegal =
    "DAEINT--  ILLEGAL IWORK VALUE FOR INFO(11 or 16) .NE. 0";

// Being the largest int, it lets the ordinary upper-bound comparison pass for every value, so
// open-ended options need no special case.
constexpr int kNoUpperBound = INT_MAX;
constexpr int kDefaultMaxOrder = 5;
constexpr int kDenseFiniteDifference = 2;  // IWORK(4) of the supported configuration

struct InfoRange {
  int element;
  int lowest;
  int highest;  // kNoUpperBound: no upper limit; INFO(28) is bounded by NEQ instead
};

// Valid values of INFO(2) .. INFO(30), INFO(24) excepted (any value).
constexpr InfoRange kInfoRanges[] = {
    {2, 0, 1},
    {3, 0, 1},
    {4, 0, 1},
    {5, 0, 3},
    {6, 0, 2},
    {7, 0, 1},
    {8, 0, 1},
    {9, 0, 1},
    {10, 0, 3},
    {11, 0, 6},
    {12, 0, 1},
    {13, 0, 1},
    {14, 0, 1},
    {15, 0, 1},
    {16, 0, 1},
    {17, 0, 1},
    {18, 0, 2},
    {19, 0, kNoUpperBound},
    {20, 0, 5},
    {21, 0, 1},
    {22, 0, kNoUpperBound},
    {23, 0, 1},
    {25, 0, 2},
    {26, 0, kNoUpperBound},
    {27, 0, kNoUpperBound},
    {28, 0, kNoUpperBound},
    {29, 0, 5},
    {30, 0, 7},
};

// Both ends are inclusive. NEQ is only a first limit for the excluded count, because the number of
// state variables is not known yet; validate_first_call tests the tighter limit later.
bool info_element_valid(const InfoRange& range, int value, int neq) {
  const int highest = range.element == info::excluded_count ? neq : range.highest;
  return value >= range.lowest && value <= highest;
}

// The ranges in increasing element order, with the two combinations that involve INFO(20)
// tested right after INFO(25) and INFO(27).
bool check_option_vector(MessageSettings& messages, int NEQ, int* INFO, int& IDID) {
  OneBased<int> info_v(INFO);
  for (const InfoRange& range : kInfoRanges) {
    if (!info_element_valid(range, info_v[range.element], NEQ)) {
      report_input_error(messages, kInfoElementInvalid, 1, range.element, 0, 0, 0.0, 0.0, INFO,
                         IDID);
      return false;
    }
    // The pair tests sit inside the loop so that the first violation in element order is the one
    // reported. INFO(20) has passed its own range by now, while the elements after 25 are still
    // untested.
    if (range.element == info::sensitivity_25 && info_v[info::sensitivity_25] == 0 &&
        info_v[info::sensitivity_method] == 5) {
      report_input_error(messages, "DAEINT-- When INFO(25)=0, INFO(20) SHOULD LESS THAN 5.", 0, 0,
                         0, 1, 0.0, 0.0, INFO, IDID);
      return false;
    }
    if (range.element == info::replaced_zero && info_v[info::replaced_zero] > 1 &&
        info_v[info::sensitivity_method] == 3) {
      report_input_error(messages, "DAEINT-- When INFO(27)>1, INFO(20) SHOULD BE 4.", 0, 0, 0, 1,
                         0.0, 0.0, INFO, IDID);
      return false;
    }
  }
  return true;
}

// The element of the first option whose value is valid but not supported here, or 0.
int first_unsupported_option(const int* INFO) {
  // Expects a vector that has already passed the range checks and tells apart what is legal from
  // what is implemented. INFO(11) = 4, for example, lies within its range 0 to 6 but exceeds the 1
  // allowed here, so 11 is returned.
  OneBased<const int> info_v(INFO);
  for (int element = 1; element <= info::size; ++element) {
    const int value = info_v[element];
    bool supported = false;
    switch (element) {
      case info::task_state:
      case info::vector_tolerances:
      case info::use_hmax:
      case info::initial_step_given:
      case info::max_order_given:
        supported = true;
        break;
      case info::initial_values:
      case info::replaced_zero:
        supported = value <= 1;
        break;
      // An option not listed above must be off. Supporting a new one therefore means adding a case
      // here as well as the code behind it.
      default:
        supported = value == 0;
        break;
    }
    if (!supported) return element;
  }
  return 0;
}

// The source option indexes four-entry tables without a bounds test, so check_option_vector must
// have succeeded first. Structure 1 with source 0 gives 6, structure 0 with source 2 gives 3, and
// structure 2 gives 10 whatever the source.
int matrix_type(const int* INFO) {
  OneBased<const int> info_v(INFO);
  const int source = info_v[info::matrix_source];
  if (info_v[info::matrix_structure] == 2) return 10;
  if (info_v[info::matrix_structure] == 1) {
    constexpr int kBanded[] = {6, 5, 7, 8};
    return kBanded[source];
  }
  constexpr int kDense[] = {kDenseFiniteDifference, 1, 3, 4};
  return kDense[source];
}

// Saturates instead of wrapping. With NEQ = 50000 the matrix needs 2500000000 places, which a
// 32-bit int cannot hold, so 2147483647 is stored or printed.
int clamp_to_int(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

}  // namespace

void report_input_error(MessageSettings& messages, std::string_view msg, int ni, int i1, int i2,
                        int nr, double r1, double r2, int* INFO, int& IDID) {
  write_integrator_message(messages, msg, 0, ni, i1, i2, nr, r1, r2);
  OneBased<int> info_v(INFO);
  // Written into the caller's own vector, so the failure outlasts this call and a later one can
  // recognise it.
  info_v[info::task_state] = -1;
  IDID = -33;
}

// The three messages form one sentence and must stay in this order; only the middle one carries a
// value, the IDID it speaks of.
void report_call_after_error(MessageSettings& messages, int IDID) {
  write_integrator_message(messages, "DAEINT--  THE LAST STEP TERMINATED WITH A NEGATIVE", 0, 0, 0,
                           0, 0, 0.0, 0.0);
  write_integrator_message(messages, "DAEINT--  VALUE (=I1) OF IDID AND NO APPROPRIATE", 0, 1, IDID,
                           0, 0, 0.0, 0.0);
  write_integrator_message(messages, "DAEINT--  ACTION WAS TAKEN. RUN TERMINATED", 0, 0, 0, 0, 0,
                           0.0, 0.0);
}

bool validate_first_call(MessageSettings& messages, int NEQ, double T, const double* Y, double TOUT,
                         int* INFO, double* RWORK, int LRW, int* IWORK, int LIW, int NRT,
                         int& IDID) {
  OneBased<int> info_v(INFO);
  OneBased<int> iwork(IWORK);
  OneBased<double> rwork(RWORK);
  OneBased<const double> y(Y);

  if (!check_option_vector(messages, NEQ, INFO, IDID)) return false;

  if (NEQ <= 0) {
    report_input_error(messages, "DAEINT--  NEQ (=I1) .LE. 0", 1, NEQ, 0, 0, 0.0, 0.0, INFO, IDID);
    return false;
  }

  // A negative state divisor gives the divisor directly as its magnitude; otherwise it is the
  // sensitivity count plus one, which is at least 1 after the range check. NEQ = 12 with 2
  // sensitivity parameters gives 12 / 3 = 4 state variables. A call that passes every check has
  // both options at 0, so the count equals NEQ.
  const int divisor = info_v[info::state_divisor] < 0 ? -info_v[info::state_divisor]
                                                      : info_v[info::sensitivity_count] + 1;
  const int ny = NEQ / divisor;
  iwork[iw::state_count] = ny;
  if (ny < 1) {
    report_input_error(messages, "DAEINT-- NEQ MUST EQUAL #OF STATE VAR.*(#OF SENS.VAR.+1)", 0, 0,
                       0, 1, 0.0, 0.0, INFO, IDID);
    return false;
  }
  // With NEQ = 12 and 4 state variables, an excluded count of 5 passes the table's limit of NEQ
  // and is refused here.
  if (info_v[info::excluded_count] > ny) {
    report_input_error(messages, kInfoElementInvalid, 1, info::excluded_count, 0, 0, 0.0, 0.0, INFO,
                       IDID);
    return false;
  }

  if (info_v[info::max_order_given] == 1) {
    const int maxord = iwork[iw::max_order];
    if (maxord < 1 || maxord > kDefaultMaxOrder) {
      report_input_error(messages, "DAEINT--  MAXORD (=I1) NOT IN RANGE", 1, maxord, 0, 0, 0.0, 0.0,
                         INFO, IDID);
      return false;
    }
  } else {
    iwork[iw::max_order] = kDefaultMaxOrder;
  }
  // Read back after both branches, so it is between 1 and 5 whether given or defaulted; the number
  // of difference columns below depends on it.
  const int maxord = iwork[iw::max_order];

  if (info_v[info::linear_solver] == 1) {
    if (info_v[info::krylov_parameters] == 1) {
      const int maxl = iwork[iw::krylov_maxl];
      const int kmp = iwork[iw::krylov_kmp];
      const int nrmax = iwork[iw::krylov_nrmax];
      const double epli = rwork[rw::krylov_epli];
      if (maxl < 1 || maxl > NEQ) {
        report_input_error(messages, "DAEINT--  MAXL (=I1) ILLEGAL. EITHER .LT. 1 OR .GT. NEQ", 1,
                           maxl, 0, 0, 0.0, 0.0, INFO, IDID);
        return false;
      }
      // MAXL is the upper limit for KMP, so it has to be validated first.
      if (kmp < 1 || kmp > maxl) {
        report_input_error(messages, "DAEINT--  KMP (=I1) ILLEGAL. EITHER .LT. 1 OR .GT. MAXL", 1,
                           kmp, 0, 0, 0.0, 0.0, INFO, IDID);
        return false;
      }
      if (nrmax < 0) {
        report_input_error(messages, "DAEINT--  NRMAX (=I1) ILLEGAL. .LT. 0", 1, nrmax, 0, 0, 0.0,
                           0.0, INFO, IDID);
        return false;
      }
      if (epli <= 0.0 || epli >= 1.0) {
        report_input_error(messages, "DAEINT--  EPLI (=R1) ILLEGAL. EITHER .LE. 0.D0 OR .GE. 1.D0",
                           0, 0, 0, 1, epli, 0.0, INFO, IDID);
        return false;
      }
    } else {
      // The defaults obey the same limits as given values: NEQ = 3 yields 3 for both, not 5.
      iwork[iw::krylov_maxl] = std::min(NEQ, 5);
      iwork[iw::krylov_kmp] = std::min(NEQ, 5);
      iwork[iw::krylov_nrmax] = 5;
      rwork[rw::krylov_epli] = 0.05;
    }
  }

  if (info_v[info::initial_values] != 0) {
    if (info_v[info::init_controls_given] == 1) {
      if (iwork[iw::ic_max_iter] <= 0 || iwork[iw::ic_max_matrix] <= 0 ||
          iwork[iw::ic_max_h_tries] <= 0 ||
          (iwork[iw::ic_no_line_search] != 0 && iwork[iw::ic_no_line_search] != 1) ||
          rwork[rw::ic_tol_factor] <= 0.0) {
        report_input_error(messages, kInfo17Illegal, 0, 0, 0, 0, 0.0, 0.0, INFO, IDID);
        return false;
      }
    } else {
      iwork[iw::ic_max_iter] = 5;
      iwork[iw::ic_max_matrix] = 6;
      iwork[iw::ic_max_h_tries] = 5;
      iwork[iw::ic_no_line_search] = 0;
      rwork[rw::ic_tol_factor] = 0.01;
    }
  }

  // Bandwidths run from 0 to NEQ - 1: with NEQ = 4, 3 is accepted and 4 refused.
  if (info_v[info::matrix_structure] == 1 && info_v[info::linear_solver] == 0) {
    const int ml = iwork[iw::band_lower];
    const int mu = iwork[iw::band_upper];
    if (ml < 0 || ml >= NEQ) {
      report_input_error(messages, "DAEINT--  ML (=I1) ILLEGAL. EITHER .LT. 0 OR .GT. NEQ", 1, ml,
                         0, 0, 0.0, 0.0, INFO, IDID);
      return false;
    }
    if (mu < 0 || mu >= NEQ) {
      report_input_error(messages, "DAEINT--  MU (=I1) ILLEGAL. EITHER .LT. 0 OR .GT. NEQ", 1, mu,
                         0, 0, 0.0, 0.0, INFO, IDID);
      return false;
    }
  }

  // Lengths, for the dense direct solver. The constraint codes of INFO(10) = 1 or 3 take NEQ
  // more places in front of the component types.
  const int ic_variant = info_v[info::initial_values];
  const int sign_constraints = info_v[info::sign_constraints];
  const bool constraints = sign_constraints == 1 || sign_constraints == 3;
  // Counts the IWORK places for per-component codes. The order of the assignments matters:
  // variants 4 and 5 replace the single block by two, and the constraint codes are added last so
  // that nothing overwrites them. NEQ = 10 with variant 4 and constraints gives 20 + 10 = 30.
  std::int64_t lenid = 0;
  if (ic_variant == 1 || ic_variant == 3 || info_v[info::exclude_algebraic] == 1) lenid = NEQ;
  if (ic_variant == 4 || ic_variant == 5) lenid = 2 * static_cast<std::int64_t>(NEQ);
  if (constraints) lenid += NEQ;
  const std::int64_t neq64 = NEQ;
  const std::int64_t lenpd = neq64 * neq64;
  const int kc = diff_columns(maxord, ic_variant);
  // The terms are the fixed part, three vectors of length NEQ (residual, correction, weights), the
  // difference columns, three places per root function and the dense matrix. The sum has to agree
  // with the offsets core_work uses, so a change to the layout must be made in both. The
  // arithmetic is 64-bit because NEQ squared can exceed an int.
  const std::int64_t lenrw =
      rw::fixed_length + 3 * neq64 + kc * neq64 + 3 * std::int64_t{NRT} + lenpd;
  const std::int64_t leniw = iw::fixed_length + lenid + neq64;

  iwork[iw::matrix_type] = matrix_type(INFO);
  if (info_v[info::linear_solver] != 0) iwork[iw::linear_solver_copy] = info_v[info::linear_solver];
  iwork[iw::precond_real_length] = 0;
  iwork[iw::linear_int_length] = NEQ;
  iwork[iw::precond_start] = clamp_to_int(lenpd + 1);
  // The pivots follow the codes, and core_work takes their position from this entry. With codes
  // starting at IWORK(41) and a single block of 10, they start at 51.
  iwork[iw::pivot_start] = clamp_to_int(iw::component_types + lenid);
  iwork[iw::matrix_length_or_root_evals] = clamp_to_int(lenpd);
  iwork[iw::lenrw] = clamp_to_int(lenrw);
  iwork[iw::leniw] = clamp_to_int(leniw);

  // Compares the unclamped 64-bit length, so a requirement too large for an int is still refused.
  // The needed lengths are already in IWORK at this point, where a refused caller can read them.
  if (LRW < lenrw) {
    report_input_error(messages, "DAEINT--  RWORK LENGTH NEEDED, LENRW (=I1), EXCEEDS LRW (=I2)", 2,
                       clamp_to_int(lenrw), LRW, 0, 0.0, 0.0, INFO, IDID);
    return false;
  }
  if (LIW < leniw) {
    report_input_error(messages, "DAEINT--  IWORK LENGTH NEEDED, LENIW (=I1), EXCEEDS LIW (=I2)", 2,
                       clamp_to_int(leniw), LIW, 0, 0.0, 0.0, INFO, IDID);
    return false;
  }

  if (constraints) {
    for (int i = 1; i <= NEQ; ++i) {
      const int code = iwork[iw::constraint_codes - 1 + i];
      if (code < -2 || code > 2) {
        report_input_error(messages, "DAEINT--  ILLEGAL IWORK VALUE FOR INFO(10) .NE. 0", 0, 0, 0,
                           0, 0.0, 0.0, INFO, IDID);
        return false;
      }
    }
    // A second loop, so an illegal code anywhere is reported before any inconsistent Y.
    for (int i = 1; i <= NEQ; ++i) {
      const int code = iwork[iw::constraint_codes - 1 + i];
      const double v = y[i];
      // The comparisons are negated so that a NaN in Y breaks every nonzero code. Codes 2 and -2
      // demand a strict sign, 1 and -1 also accept zero, and 0 sets no limit.
      const bool broken = (code == 2 && !(v > 0.0)) || (code == 1 && !(v >= 0.0)) ||
                          (code == -1 && !(v <= 0.0)) || (code == -2 && !(v < 0.0));
      if (broken) {
        report_input_error(messages, "DAEINT--  Y(I) AND IWORK(40+I) (I=I1) INCONSISTENT", 1, i, 0,
                           0, 0.0, 0.0, INFO, IDID);
        return false;
      }
    }
  }

  // These are the same cases that reserved NEQ places in the length computation above; the two
  // conditions must change together.
  const bool types_read = ic_variant == 1 || ic_variant == 3 || ic_variant == 4 ||
                          ic_variant == 5 || info_v[info::exclude_algebraic] == 1;
  if (types_read) {
    // Constraint codes push the component types back by NEQ. core_work applies no such shift,
    // which holds because accepted problems have the constraint option at 0.
    const int first = iw::component_types + (constraints ? NEQ : 0);
    for (int i = 0; i < NEQ; ++i) {
      const int code = iwork[first + i];
      if (code != -2 && code != -1 && code != 1 && code != 2 && code != 3) {
        report_input_error(messages, kComponentTypesIllegal, 0, 0, 0, 0, 0.0, 0.0, INFO, IDID);
        return false;
      }
    }
    // Variants 4 and 5 carry a second block of NEQ flags, each 0 or 1, straight after the types.
    if (ic_variant == 4 || ic_variant == 5) {
      for (int i = 0; i < NEQ; ++i) {
        const int code = iwork[first + NEQ + i];
        if (code != 0 && code != 1) {
          report_input_error(messages, kComponentTypesIllegal, 0, 0, 0, 0, 0.0, 0.0, INFO, IDID);
          return false;
        }
      }
    }
  }

  if (TOUT == T) {
    report_input_error(messages, "DAEINT--  TOUT (=R1) IS EQUAL TO T (=R2)", 0, 0, 0, 2, TOUT, T,
                       INFO, IDID);
    return false;
  }
  if (NRT < 0) {
    report_input_error(messages, "DAEINT--  NRT (=I1) .LT. 0", 1, NRT, 0, 0, 0.0, 0.0, INFO, IDID);
    return false;
  }
  if (info_v[info::use_hmax] == 1 && rwork[rw::hmax] <= 0.0) {
    report_input_error(messages, "DAEINT--  HMAX (=R1) .LT. 0.0", 0, 0, 0, 1, rwork[rw::hmax], 0.0,
                       INFO, IDID);
    return false;
  }

  // Comes last so that a faulty input belonging to an unsupported option gets its own specific
  // message first. The text is the one used for a value out of range, with the element number as
  // I1.
  if (const int element = first_unsupported_option(INFO); element != 0) {
    report_input_error(messages, kInfoElementInvalid, 1, element, 0, 0, 0.0, 0.0, INFO, IDID);
    return false;
  }

  // Two loops rather than one, because IWORK(17) and IWORK(18) between them were stored above and
  // must survive. The counters are cleared only now, so a refused call leaves them as they were.
  for (int k = iw::step_count; k <= iw::krylov_counter; ++k) iwork[k] = 0;
  for (int k = iw::newton_iter_count; k <= iw::krylov_counter_4; ++k) iwork[k] = 0;
  iwork[iw::unused_38] = 0;
  iwork[iw::unused_39] = 0;
  IDID = 1;
  return true;
}

bool validate_tolerances(MessageSettings& messages, int NEQ, const double* RTOL, const double* ATOL,
                         int* INFO, int& IDID) {
  OneBased<const double> rtol(RTOL);
  OneBased<const double> atol(ATOL);
  // With scalar tolerances only element 1 of each array is read, so the arrays may then have
  // length 1.
  const int n = OneBased<int>(INFO)[info::vector_tolerances] == 1 ? NEQ : 1;
  bool any_positive = false;
  for (int i = 1; i <= n; ++i) {
    if (rtol[i] < 0.0) {
      report_input_error(messages, "DAEINT--  SOME ELEMENT OF RTOL IS .LT. 0", 0, 0, 0, 0, 0.0, 0.0,
                         INFO, IDID);
      return false;
    }
    if (atol[i] < 0.0) {
      report_input_error(messages, "DAEINT--  SOME ELEMENT OF ATOL IS .LT. 0", 0, 0, 0, 0, 0.0, 0.0,
                         INFO, IDID);
      return false;
    }
    // One positive entry in either array is enough. A component with both tolerances zero passes
    // here; its weight becomes zero only if the solution component is zero too or RTOL is, and
    // invert_weights refuses such a weight.
    if (rtol[i] > 0.0 || atol[i] > 0.0) any_positive = true;
  }
  if (!any_positive) {
    report_input_error(messages, "DAEINT--  ALL ELEMENTS OF RTOL AND ATOL ARE ZERO", 0, 0, 0, 0,
                       0.0, 0.0, INFO, IDID);
    return false;
  }
  return true;
}

}  // namespace cellfit::dae::detail
