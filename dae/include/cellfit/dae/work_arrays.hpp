// Every position of the integrator's option vector INFO and work arrays IWORK and RWORK, by
// its 1-based element number. Code reads them through OneBased views:
//
//   OneBased<int> iwork(IWORK);  ++iwork[iw::step_count];
//
// so the element numbers here are the numbers the integrator's messages print.
#pragma once

namespace cellfit::dae {

// A view of an array that is indexed by 1-based element numbers.
template <class T>
class OneBased {
 public:
  explicit OneBased(T* element_1) : first_(element_1) {}
  T& operator[](int element) const { return first_[element - 1]; }
  // Pointer to the given element, for handing a sub-array on.
  T* at(int element) const { return first_ + (element - 1); }

 private:
  T* first_;
};

// INFO: the 30-element option vector.
namespace info {
inline constexpr int size = 30;
inline constexpr int task_state = 1;          // 0 first call, 1 continuation, -1 after an error
inline constexpr int vector_tolerances = 2;   // 1: RTOL and ATOL are vectors
inline constexpr int one_step_mode = 3;       // 1: return after every step (unsupported)
inline constexpr int use_tstop = 4;           // 1: do not pass TSTOP = RWORK(1) (unsupported)
inline constexpr int matrix_source = 5;       // 0: finite-difference iteration matrix
inline constexpr int matrix_structure = 6;    // 0: dense
inline constexpr int use_hmax = 7;            // 1: HMAX = RWORK(2) (unsupported)
inline constexpr int initial_step_given = 8;  // 1: H0 = RWORK(3)
inline constexpr int max_order_given = 9;     // 1: MAXORD = IWORK(3)
inline constexpr int sign_constraints = 10;   // constraints on Y (unsupported)
inline constexpr int initial_values = 11;     // 1: compute consistent initial values
inline constexpr int linear_solver = 12;      // 0: direct (LU)
inline constexpr int krylov_parameters = 13;
inline constexpr int return_after_init = 14;
inline constexpr int init_switch = 15;
inline constexpr int exclude_algebraic = 16;
inline constexpr int init_controls_given = 17;
inline constexpr int exclude_last = 18;
// INFO(19) .. INFO(30): the sensitivity, adjoint and parallel family (all 0 here, apart from
// INFO(27), which every entry turns from 0 into 1).
inline constexpr int sensitivity_count = 19;   // number of sensitivity parameters
inline constexpr int sensitivity_method = 20;  // 0 .. 5
inline constexpr int sensitivity_21 = 21;      // 0: RWORK(16) = 0.001
inline constexpr int sensitivity_22 = 22;      // >= 0
inline constexpr int sensitivity_23 = 23;      // 0, 1
inline constexpr int state_divisor = 24;       // < 0: NY = NEQ / -INFO(24)
inline constexpr int sensitivity_25 = 25;      // 0 .. 2
inline constexpr int sensitivity_26 = 26;      // >= 0
inline constexpr int replaced_zero = 27;       // a 0 here is replaced by 1 on every entry
inline constexpr int excluded_count = 28;      // m of INFO(18), 0 .. NY
inline constexpr int sensitivity_29 = 29;      // 0 .. 5
inline constexpr int sensitivity_30 = 30;      // 0 .. 7
}  // namespace info

// IWORK: integer work array.
namespace iw {
inline constexpr int band_lower = 1;            // ML
inline constexpr int band_upper = 2;            // MU
inline constexpr int max_order = 3;             // MAXORD
inline constexpr int matrix_type = 4;           // 2 = dense finite-difference
inline constexpr int matrix_state = 5;          // iteration-matrix currency flag of the corrector
inline constexpr int phase = 6;                 // phase of the BDF step
inline constexpr int order = 7;                 // order for the next step
inline constexpr int order_used = 8;            // KUSED, order of the last successful step
inline constexpr int const_step_count = 9;      // steps taken at constant step size and order
inline constexpr int steps_at_call_start = 10;  // step_count when the current call began
inline constexpr int step_count = 11;
inline constexpr int residual_count = 12;
inline constexpr int matrix_count = 13;
inline constexpr int error_fail_count = 14;
inline constexpr int conv_fail_count = 15;
inline constexpr int krylov_counter = 16;
inline constexpr int leniw = 17;  // IWORK length needed
inline constexpr int lenrw = 18;  // RWORK length needed
inline constexpr int newton_iter_count = 19;
inline constexpr int krylov_counter_2 = 20;
inline constexpr int krylov_counter_3 = 21;
inline constexpr int krylov_counter_4 = 22;
inline constexpr int linear_solver_copy = 23;  // INFO(12), written only when not 0
inline constexpr int krylov_maxl = 24;
inline constexpr int krylov_kmp = 25;
inline constexpr int krylov_nrmax = 26;
inline constexpr int precond_real_length = 27;  // 0 for the direct solver
inline constexpr int linear_int_length = 28;    // NEQ pivot indices for the dense solver
inline constexpr int precond_start = 29;        // LENPD + 1 for the direct solver
inline constexpr int pivot_start = 30;          // position of pivot_indices: LID + LENID
inline constexpr int unused_31 = 31;
inline constexpr int ic_max_iter = 32;                  // default 5
inline constexpr int ic_max_matrix = 33;                // default 6
inline constexpr int ic_max_h_tries = 34;               // default 5
inline constexpr int ic_no_line_search = 35;            // default 0
inline constexpr int matrix_length_or_root_evals = 36;  // LENPD, then root-function evaluations
inline constexpr int root_eval_count = 36;  // the same element, from the first root evaluation
inline constexpr int state_count = 37;      // NEQ / (INFO(19) + 1)
inline constexpr int unused_38 = 38;
inline constexpr int unused_39 = 39;
inline constexpr int root_found = 40;       // 1 after a return with IDID = 5
inline constexpr int component_types = 41;  // LID: IWORK(41 .. 40 + NEQ), > 0 differential
// With INFO(10) = 1 or 3 the constraint codes occupy IWORK(41 .. 40 + NEQ) and the component
// types follow them (an option this integrator rejects).
inline constexpr int constraint_codes = 41;
inline constexpr int fixed_length = 40;
}  // namespace iw

// RWORK: real work array.
namespace rw {
inline constexpr int tstop = 1;
inline constexpr int hmax = 2;
inline constexpr int step_size = 3;  // H0 on the first call, then the next step size H
inline constexpr int tcur = 4;       // time reached by the integration
inline constexpr int lead_coef = 5;
inline constexpr int matrix_lead_coef = 6;
inline constexpr int last_h = 7;
inline constexpr int rate_factor = 8;
inline constexpr int unit_roundoff = 9;
inline constexpr int krylov_epli = 10;  // default 0.05
inline constexpr int sqrt_state_count = 11;
inline constexpr int inv_sqrt_state_count = 12;
inline constexpr int corrector_tol = 13;    // 0.33
inline constexpr int ic_min_step_tol = 14;  // default u^0.6667
inline constexpr int ic_tol_factor = 15;    // default 0.01
inline constexpr int sensitivity_tol = 16;  // 0.001 when INFO(21) = 0
inline constexpr int alpha_coef = 21;       // 21 .. 26
inline constexpr int beta_coef = 27;        // 27 .. 32
inline constexpr int gamma_coef = 33;       // 33 .. 38
inline constexpr int hsum = 39;             // 39 .. 44, cumulative step sizes
inline constexpr int sigma_coef = 45;       // 45 .. 50
inline constexpr int trleft = 51;           // left end of the current root-search interval
inline constexpr int tret = 52;             // T handed back at the last return
// RWORK(17 .. 20) and RWORK(53 .. 60) are not used.
inline constexpr int fixed_length = 60;

// Start positions of the arrays from RWORK(61) on, for the direct solver.
inline constexpr int residual_work(int /*neq*/) {
  return 61;
}
inline constexpr int correction(int neq) {
  return 61 + neq;
}
inline constexpr int weights(int neq) {
  return 61 + 2 * neq;
}  // reciprocal weights WT
inline constexpr int diff(int neq) {
  return 61 + 3 * neq;
}  // DIFF, neq rows, kc columns
inline constexpr int root_left(int neq, int kc) {
  return diff(neq) + kc * neq;
}  // RLEFT
inline constexpr int root_right(int neq, int kc, int nrt) {
  return root_left(neq, kc) + nrt;
}
inline constexpr int root_trial(int neq, int kc, int nrt) {
  return root_right(neq, kc, nrt) + nrt;
}
inline constexpr int matrix(int neq, int kc, int nrt) {
  return root_trial(neq, kc, nrt) + nrt;
}
}  // namespace rw

// Number of DIFF columns: MAXORD + 1, at least 4 when consistent initial values are computed.
inline constexpr int diff_columns(int max_order, int initial_values) {
  return initial_values == 0 ? max_order + 1 : (max_order + 1 > 4 ? max_order + 1 : 4);
}

}  // namespace cellfit::dae
