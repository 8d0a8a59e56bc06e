// A caller of dae_integrate for tests: work arrays of exactly the required lengths, the
// options the cell simulation uses (vector tolerances, given H0, consistent initial values),
// and the expected text of the integrator's message lines.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cellfit/dae.hpp"

namespace cellfit::dae::testing {

inline void NoRoutine() {}

struct DaeRun {
  int neq;
  int nrt;
  int lrw;
  int liw;
  double t = 0.0;
  int idid = 0;
  int info_storage[info::size] = {};
  std::vector<double> y, yprime, rtol, atol, rwork_storage, rdata;
  std::vector<int> iwork_storage, idata, rootflags;
  ResidualFunction residual;
  RootFunction root;
  void* xdata = nullptr;
  DaeContext* context = nullptr;  // null: the entry without a context

  // NEQ^2 + 9 NEQ + 3 NRT + 60 and 40 + 2 NEQ: exactly LENRW and LENIW for MAXORD 5 with
  // consistent initial values.
  DaeRun(int n, int roots, ResidualFunction g, RootFunction r = nullptr)
      : neq(n),
        nrt(roots),
        lrw(n * n + 9 * n + 3 * roots + 60),
        liw(40 + 2 * n),
        y(static_cast<std::size_t>(n), 0.0),
        yprime(static_cast<std::size_t>(n), 0.0),
        rtol(static_cast<std::size_t>(n), 1e-6),
        atol(static_cast<std::size_t>(n), 1e-6),
        rwork_storage(static_cast<std::size_t>(lrw), 0.0),
        rdata(8, 0.0),
        iwork_storage(static_cast<std::size_t>(liw), 0),
        idata(8, 0),
        rootflags(static_cast<std::size_t>(roots > 0 ? roots : 1), 0),
        residual(g),
        root(r) {
    info()[info::vector_tolerances] = 1;
    info()[info::initial_step_given] = 1;
    info()[info::initial_values] = 1;
    rwork()[rw::step_size] = 0.01;
    for (int i = 1; i <= n; ++i) iwork()[iw::fixed_length + i] = 2;  // differential
  }

  OneBased<int> info() { return OneBased<int>(info_storage); }
  OneBased<int> iwork() { return OneBased<int>(iwork_storage.data()); }
  OneBased<double> rwork() { return OneBased<double>(rwork_storage.data()); }

  void SetTolerance(double rel, double abs) {
    rtol.assign(static_cast<std::size_t>(neq), rel);
    atol.assign(static_cast<std::size_t>(neq), abs);
  }
  void SetAlgebraic(int component) { iwork()[iw::fixed_length + component] = -1; }

  // One call of the integrator toward tout; returns IDID.
  int Call(double tout) {
    if (context == nullptr) {
      dae_integrate(residual, neq, t, y.data(), yprime.data(), tout, info_storage, rtol.data(),
                    atol.data(), idid, rwork_storage.data(), lrw, iwork_storage.data(), liw,
                    rdata.data(), idata.data(), NoRoutine, NoRoutine, xdata, NoRoutine, NoRoutine,
                    NoRoutine, NoRoutine, root, nrt, rootflags.data());
    } else {
      dae_integrate(residual, neq, t, y.data(), yprime.data(), tout, info_storage, rtol.data(),
                    atol.data(), idid, rwork_storage.data(), lrw, iwork_storage.data(), liw,
                    rdata.data(), idata.data(), NoRoutine, NoRoutine, xdata, NoRoutine, NoRoutine,
                    NoRoutine, NoRoutine, root, nrt, rootflags.data(), *context);
    }
    return idid;
  }

  int steps() { return iwork()[iw::step_count]; }
};

// Expected message lines, built independently of the text layer: each line ends with CR LF.
inline std::string TextLine(std::string_view msg) {
  std::string line = " " + std::string(msg);
  line.resize(81, ' ');
  return line + "\r\n";
}

inline std::string IntegerField(int value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%10d", value);
  return buffer;
}

// The D field of width 21 with 13 digits: 0.ddddddddddddd, D, the exponent's sign and two
// digits, from the C library's 13-significant-digit rounding.
inline std::string DField(double value) {
  if (value == 0.0) return "  0.0000000000000D+00";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.12e", value < 0 ? -value : value);
  const std::string text = buffer;  // d.dddddddddddde+XX
  const std::string digits = text.substr(0, 1) + text.substr(2, 12);
  const int exponent = std::stoi(text.substr(text.find('e') + 1)) + 1;
  char exp_text[16];
  std::snprintf(exp_text, sizeof exp_text, "D%c%02d", exponent < 0 ? '-' : '+',
                exponent < 0 ? -exponent : exponent);
  std::string field = std::string(value < 0 ? "-" : "") + "0." + digits + exp_text;
  return std::string(21 - field.size(), ' ') + field;
}

inline std::string I1Line(int i1) {
  return "      In above message,  I1 =" + IntegerField(i1) + "\r\n";
}
inline std::string I1I2Line(int i1, int i2) {
  return "      In above message,  I1 =" + IntegerField(i1) + "   I2 =" + IntegerField(i2) + "\r\n";
}
inline std::string R1Line(double r1) {
  return "      In above message,  R1 =" + DField(r1) + "\r\n";
}
inline std::string R1R2Line(double r1, double r2) {
  return "      In above,  R1 =" + DField(r1) + "   R2 =" + DField(r2) + "\r\n";
}

}  // namespace cellfit::dae::testing
