#include "root_finding.hpp"

#include <cmath>

#include "cellfit/dae/work_arrays.hpp"
#include "integrator_core.hpp"

namespace cellfit::dae::detail {
namespace {

// Zero counts as positive, so a function that touches zero without changing sign does not
// look like a sign change; exact zeros are caught separately.
int sign_of(double v) {
  return v < 0.0 ? -1 : 1;
}

bool exactly_zero(double v) {
  return std::fabs(v) == 0.0;
}

// The function with a sign change between `left` and `right` whose change lies nearest the
// right end (largest |right / (right - left)|; the lowest index among equals), or 0; `zero`
// tells whether some function is exactly zero at the right end.
int guiding_function(int nrt, const double* left, const double* right, bool& zero) {
  int idecide = 0;
  double tmax = 0.0;
  zero = false;
  for (int i = 0; i < nrt; ++i) {
    if (exactly_zero(right[i])) {
      zero = true;
    } else if (sign_of(left[i]) != sign_of(right[i])) {
      const double q = std::fabs(right[i] / (right[i] - left[i]));
      if (q > tmax) {
        tmax = q;
        idecide = i + 1;
      }
    }
  }
  return idecide;
}

void copy_values(int n, const double* from, double* to) {
  for (int i = 0; i < n; ++i) to[i] = from[i];
}

class RootEvaluator {
 public:
  RootEvaluator(const RootCallback& callback, int nrt, int neq, double tcur, double* y, double* yp,
                const double* diff, int diff_ld, const double* hsum, int kused, int* IWORK)
      : callback_(callback),
        nrt_(nrt),
        neq_(neq),
        tcur_(tcur),
        y_(y),
        yp_(yp),
        diff_(diff),
        diff_ld_(diff_ld),
        hsum_(hsum),
        kused_(kused),
        count_(OneBased<int>(IWORK)[iw::root_eval_count]) {}

  void interpolate(double t) const {
    interpolate_solution(tcur_, t, y_, yp_, neq_, diff_ld_, kused_, diff_, hsum_);
  }

  // Y moved linearly by (d / HSUM(1)) DIFF(., 2); YP is left as it is.
  void extrapolate(double d) const {
    const double factor = d / hsum_[0];
    const double* column2 = diff_ + diff_ld_;
    for (int j = 0; j < neq_; ++j) y_[j] = y_[j] + factor * column2[j];
  }

  // The root functions at t with the current Y and YP; adds 1 to the evaluation count.
  void evaluate(double t, double* values) const {
    callback_.function(neq_, t, y_, yp_, nrt_, values, callback_.rdata, callback_.idata,
                       callback_.xdata);
    ++count_;
  }

  void set_count(int value) const { count_ = value; }

 private:
  const RootCallback& callback_;
  int nrt_;
  int neq_;
  double tcur_;
  double* y_;
  double* yp_;
  const double* diff_;
  int diff_ld_;
  const double* hsum_;
  int kused_;
  int& count_;
};

}  // namespace

void locate_root(RootSearch& s, int nrt, double hroot, int& searchflag, double& x0, double& x1,
                 double* rleft, double* rright, double* rtrial, double& x, int* rootflags) {
  bool done = false;
  int prevside = 0;

  if (searchflag != search_evaluate) {
    bool zero = false;
    s.idecide = guiding_function(nrt, rleft, rright, zero);
    if (s.idecide == 0) {
      copy_values(nrt, rright, rtrial);
      x = x1;
      if (zero) {
        for (int i = 0; i < nrt; ++i) rootflags[i] = exactly_zero(rright[i]) ? 1 : 0;
        searchflag = search_zero_at_end;
      } else {
        searchflag = search_no_root;
      }
      return;
    }
    s.lastside = 1;
  } else {
    const int old_idecide = s.idecide;
    bool zero = false;
    s.idecide = guiding_function(nrt, rleft, rtrial, zero);
    const bool change = s.idecide > 0;
    if (!change) s.idecide = old_idecide;
    prevside = s.lastside;
    if (change) {
      // A sign change in (x0, XTRIAL): the trial point becomes the right end.
      x1 = s.xtrial;
      copy_values(nrt, rtrial, rright);
      s.lastside = 1;
    } else if (zero) {
      x1 = s.xtrial;
      copy_values(nrt, rtrial, rright);
      done = true;
    } else {
      copy_values(nrt, rtrial, rleft);
      x0 = s.xtrial;
      s.lastside = 0;
    }
    if (std::fabs(x1 - x0) <= hroot) done = true;
  }

  if (done) {
    searchflag = search_root;
    x = x1;
    copy_values(nrt, rright, rtrial);
    for (int i = 0; i < nrt; ++i) {
      rootflags[i] = exactly_zero(rright[i]) || sign_of(rleft[i]) != sign_of(rright[i]) ? 1 : 0;
    }
    return;
  }

  // The Illinois weight: when the same end was replaced twice in a row, the value at the end
  // that stayed is halved relative to the other, so that it cannot stall the secant.
  if (prevside != s.lastside) {
    s.rweight = 1.0;
  } else if (s.lastside == 0) {
    s.rweight = 2.0 * s.rweight;
  } else {
    s.rweight = 0.5 * s.rweight;
  }
  const int k = s.idecide - 1;
  s.xtrial = x1 - (x1 - x0) * rright[k] / (rright[k] - s.rweight * rleft[k]);
  // A trial point that would hug the left end is moved a tenth into the bracket so the left
  // end keeps moving.
  if (std::fabs(s.xtrial - x0) < hroot && std::fabs(x1 - x0) > 10.0 * hroot) {
    s.xtrial = x0 + 0.1 * (x1 - x0);
  }
  x = s.xtrial;
  searchflag = search_evaluate;
}

int check_roots(RootSearch& search, int mode, const RootCallback& callback, int nrt, int neq,
                double tcur, double tout, double* y, double* yp, const double* diff, int diff_ld,
                const double* hsum, int kused, double* rleft, double* rright, double* rtrial,
                int* rootflags, double u, int info3, double* RWORK, int* IWORK) {
  OneBased<double> rwork(RWORK);
  OneBased<int> iwork(IWORK);
  double& trleft = rwork[rw::trleft];
  const RootEvaluator roots(callback, nrt, neq, tcur, y, yp, diff, diff_ld, hsum, kused, IWORK);

  for (int i = 0; i < nrt; ++i) rootflags[i] = 0;
  const double h = hsum[0];
  const double hroot = 100.0 * u * (std::fabs(h) + std::fabs(tcur));
  const double d = std::copysign(hroot, h);

  auto any_zero = [nrt](const double* values) {
    for (int i = 0; i < nrt; ++i) {
      if (exactly_zero(values[i])) return true;
    }
    return false;
  };

  if (mode == roots_at_start) {
    roots.interpolate(trleft);
    roots.set_count(0);
    roots.evaluate(trleft, rleft);
    if (!any_zero(rleft)) return no_root;
    // A function that starts at zero is looked at a little later, by linear extrapolation
    // along the initial derivative.
    trleft = trleft + d;
    roots.extrapolate(d);
    roots.evaluate(trleft, rleft);
    return any_zero(rleft) ? zero_at_start : no_root;
  }

  if (mode == roots_at_continuation) {
    if (iwork[iw::root_found] == 1) {
      roots.interpolate(trleft);
      roots.evaluate(trleft, rleft);
      if (any_zero(rleft)) {
        // Still zero at the reported root: look a distance HROOT further, and report it again
        // as a root if it stays zero.
        trleft = trleft + d;
        if ((trleft - tcur) * h < 0.0) {
          roots.interpolate(trleft);
        } else {
          roots.extrapolate(d);
        }
        roots.evaluate(trleft, rleft);
        bool any = false;
        for (int i = 0; i < nrt; ++i) {
          if (exactly_zero(rleft[i])) {
            rootflags[i] = 1;
            any = true;
          }
        }
        if (any) return root_found;
      }
    }
    if (tcur == rwork[rw::tret]) return no_root;
  }

  // Search the part of the last step not yet searched, up to TOUT when the step passed it.
  double x1 = tcur;
  if (info3 != 1 && (tout - tcur) * h < 0.0) {
    x1 = tout;
    if ((x1 - trleft) * h <= 0.0) return no_root;
  }
  roots.interpolate(x1);
  roots.evaluate(x1, rright);

  int searchflag = search_start;
  double x = x1;
  double x0 = trleft;
  locate_root(search, nrt, hroot, searchflag, x0, x1, rleft, rright, rtrial, x, rootflags);
  while (searchflag == search_evaluate) {
    roots.interpolate(x);
    roots.evaluate(x, rtrial);
    locate_root(search, nrt, hroot, searchflag, x0, x1, rleft, rright, rtrial, x, rootflags);
  }
  trleft = x;
  copy_values(nrt, rtrial, rleft);
  if (searchflag == search_no_root) return no_root;
  roots.interpolate(x);
  return root_found;
}

}  // namespace cellfit::dae::detail
