// The residuals of the three steps. Every coefficient is the double nearest to the decimal
// shown, and every sum is evaluated left to right in the order written: the fitted
// parameters are sensitive to the last bits of the simulated voltages, so the equations are
// kept term for term rather than simplified (the S terms of GVAL(5) and GVAL(6) stay
// separate although they could be combined, and the kinetic terms keep their logarithmic
// form instead of a library inverse hyperbolic sine).
#include <cmath>

#include "cellfit/cellmodel.hpp"

namespace cellfit::cellmodel {
namespace {

constexpr double c0 = 1.036426919;     // conversion of y2 into y1 and y3 into y4 per ampere
constexpr double f1 = 0.02567945856;   // factor of the logarithmic (Nernst) term
constexpr double f2 = 0.05135891712;   // factor of each kinetic term, twice f1
constexpr double kz = 0.02253101997;   // current scale of the kinetic term's argument
constexpr double kw = 0.002030587443;  // its square, as a constant of its own

// The quantities every residual derives from x and the proton amounts.
struct Derived {
  double D;   // proton diffusion coefficient exp(-x4)
  double R;   // 1 / D
  double S;   // 1 / (y5 + y6)
  double m;   // membrane factor R * S
  double k1;  // anode rate constant exp(-x1)
  double k2;  // cathode rate constant exp(-x2)
};

Derived derive(const double* x, const double* y) {
  Derived d;
  d.D = std::exp(-x[3]);
  d.R = 1.0 / d.D;
  d.S = 1 / (y[4] + y[5]);
  d.m = d.R * d.S;
  d.k1 = std::exp(-x[0]);
  d.k2 = std::exp(-x[1]);
  return d;
}

// The argument Q of the logarithmic term, multiplied from left to right.
double nernst_argument(const double* y) {
  return y[0] * 1.0e-6 * y[3] * (y[4] * y[4]) * (1 / y[1]) * (1 / y[2]);
}

// z and w of the kinetic term of the pair (a, b) with rate constant k at current i:
// z = i kz / k / sqrt(a b), w = i i kw / k^2 / a / b.
struct Kinetic {
  double z;
  double w;
};

Kinetic kinetic(double i, double k, double a, double b) {
  return {i * kz / k / std::sqrt(a * b), i * i * kw / (k * k) * (1 / a) / b};
}

}  // namespace

void residual_step1(const double& /*T*/, const double* Y, const double* YPRIME,
                    const double& /*CFAC*/, double* GVAL, int& /*IRES*/, double* RDATA,
                    int* /*IDATA*/, void* XDATA) {
  const double I = static_cast<const ModelData*>(XDATA)->current;
  const double* x = RDATA;
  const double y1 = Y[0], y2 = Y[1], y3 = Y[2], y4 = Y[3], y5 = Y[4], y6 = Y[5], y7 = Y[6];
  const Derived d = derive(x, Y);
  const double D = d.D, R = d.R, S = d.S, m = d.m;

  GVAL[0] = YPRIME[0] - c0 * I + 1.219454233e-6 * y1 + 9.491855322e-7 * y3 + 1.640155513e-6 * y4 +
            I * m * (1.083162889e-9 * y3 + 2.150254252e-9 * y4 - 1.087191135e-9 * y1);
  GVAL[1] = YPRIME[1] + c0 * I + 4.480526579e-7 * y2 - 1.898371064e-6 * y3 - 2.46023327e-6 * y4 -
            I * m * (2.166325779e-9 * y3 + 3.225381378e-9 * y4 + 1.079032728e-9 * y2);
  GVAL[2] = YPRIME[2] + c0 * I + 9.491855322e-7 * y3 - 3.658362699e-6 * y1 - 8.961053158e-7 * y2 +
            I * m * (1.083162889e-9 * y3 + 3.261573406e-9 * y1 + 2.138034863e-9 * y2);
  GVAL[3] = YPRIME[3] - c0 * I + 8.200777566e-7 * y4 + 2.438908466e-6 * y1 + 4.480526579e-7 * y2 +
            I * m * (1.075127126e-9 * y4 - 2.174382271e-9 * y1 - 1.079032728e-9 * y2);
  GVAL[4] = YPRIME[4] - 2.072853838 * I + 139074.8033 * D * y5 - 139074.8033 * D * y6 +
            c0 * I * y5 * S + c0 * I * y6 * S + 1.069015662e-9 * I * R * S * y5 +
            1.069015662e-9 * I * R * S * y6;
  GVAL[5] = YPRIME[5] + 139074.8033 * D * y6 - 139074.8033 * D * y5 - c0 * I * y6 * S -
            c0 * I * y5 * S - 1.069015662e-9 * I * R * S * y6 - 1.069015662e-9 * I * R * S * y5;

  const Kinetic anode = kinetic(I, d.k1, y2, y1);
  const Kinetic cathode = kinetic(I, d.k2, y3, y4);
  GVAL[6] = x[2] - y7 + f1 * std::log(nernst_argument(Y)) + 1.913709851e-7 * I * R * S + x[4] * I +
            f2 * std::log(anode.z + 0.5 * std::sqrt(anode.w + 4)) +
            f2 * std::log(cathode.z + 0.5 * std::sqrt(cathode.w + 4));
}

void residual_step2(const double& /*T*/, const double* Y, const double* YPRIME,
                    const double& /*CFAC*/, double* GVAL, int& /*IRES*/, double* RDATA,
                    int* /*IDATA*/, void* /*XDATA*/) {
  const double* x = RDATA;
  const double y1 = Y[0], y2 = Y[1], y3 = Y[2], y4 = Y[3], y5 = Y[4], y6 = Y[5], y7 = Y[6];
  const Derived d = derive(x, Y);
  const double D = d.D, R = d.R, S = d.S, m = d.m;

  // The voltage is held; the current y7 takes the place of I in every current term.
  GVAL[0] = YPRIME[0] - c0 * y7 + 1.219454233e-6 * y1 + 9.491855322e-7 * y3 + 1.640155513e-6 * y4 +
            y7 * m * (1.083162889e-9 * y3 + 2.150254252e-9 * y4 - 1.087191135e-9 * y1);
  GVAL[1] = YPRIME[1] + c0 * y7 + 4.480526579e-7 * y2 - 1.898371064e-6 * y3 - 2.46023327e-6 * y4 -
            y7 * m * (2.166325779e-9 * y3 + 3.225381378e-9 * y4 + 1.079032728e-9 * y2);
  GVAL[2] = YPRIME[2] + c0 * y7 + 9.491855322e-7 * y3 - 3.658362699e-6 * y1 - 8.961053158e-7 * y2 +
            y7 * m * (1.083162889e-9 * y3 + 3.261573406e-9 * y1 + 2.138034863e-9 * y2);
  GVAL[3] = YPRIME[3] - c0 * y7 + 8.200777566e-7 * y4 + 2.438908466e-6 * y1 + 4.480526579e-7 * y2 +
            y7 * m * (1.075127126e-9 * y4 - 2.174382271e-9 * y1 - 1.079032728e-9 * y2);
  GVAL[4] = YPRIME[4] - 2.072853838 * y7 + 139074.8033 * D * y5 - 139074.8033 * D * y6 +
            c0 * y7 * y5 * S + c0 * y7 * y6 * S + 1.069015662e-9 * y7 * R * S * y5 +
            1.069015662e-9 * y7 * R * S * y6;
  GVAL[5] = YPRIME[5] + 139074.8033 * D * y6 - 139074.8033 * D * y5 - c0 * y7 * y6 * S -
            c0 * y7 * y5 * S - 1.069015662e-9 * y7 * R * S * y6 - 1.069015662e-9 * y7 * R * S * y5;

  const Kinetic anode = kinetic(y7, d.k1, y2, y1);
  const Kinetic cathode = kinetic(y7, d.k2, y3, y4);
  GVAL[6] = x[2] - kHoldVoltage + f1 * std::log(nernst_argument(Y)) + 1.913709851e-7 * y7 * R * S +
            x[4] * y7 + f2 * std::log(anode.z + 0.5 * std::sqrt(anode.w + 4)) +
            f2 * std::log(cathode.z + 0.5 * std::sqrt(cathode.w + 4));
}

void residual_step3(const double& /*T*/, const double* Y, const double* YPRIME,
                    const double& /*CFAC*/, double* GVAL, int& /*IRES*/, double* RDATA,
                    int* /*IDATA*/, void* XDATA) {
  const double I = static_cast<const ModelData*>(XDATA)->current;
  const double* x = RDATA;
  const double y1 = Y[0], y2 = Y[1], y3 = Y[2], y4 = Y[3], y5 = Y[4], y6 = Y[5], y7 = Y[6];
  const Derived d = derive(x, Y);
  const double D = d.D, R = d.R, S = d.S, m = d.m;

  // The current -I of the discharge: every term linear in the current changes sign; the
  // I m y2 coefficient of GVAL(3) is the discharge's own.
  GVAL[0] = YPRIME[0] + c0 * I + 1.219454233e-6 * y1 + 9.491855322e-7 * y3 + 1.640155513e-6 * y4 -
            I * m * (1.083162889e-9 * y3 + 2.150254252e-9 * y4 - 1.087191135e-9 * y1);
  GVAL[1] = YPRIME[1] - c0 * I + 4.480526579e-7 * y2 - 1.898371064e-6 * y3 - 2.46023327e-6 * y4 +
            I * m * (2.166325779e-9 * y3 + 3.225381378e-9 * y4 + 1.079032728e-9 * y2);
  GVAL[2] = YPRIME[2] - c0 * I + 9.491855322e-7 * y3 - 3.658362699e-6 * y1 - 8.961053158e-7 * y2 -
            I * m * (1.083162889e-9 * y3 + 3.261573406e-9 * y1 + 2.158065456e-9 * y2);
  GVAL[3] = YPRIME[3] + c0 * I + 8.200777566e-7 * y4 + 2.438908466e-6 * y1 + 4.480526579e-7 * y2 -
            I * m * (1.075127126e-9 * y4 - 2.174382271e-9 * y1 - 1.079032728e-9 * y2);
  GVAL[4] = YPRIME[4] + 2.072853838 * I + 139074.8033 * D * y5 - 139074.8033 * D * y6 -
            c0 * I * y5 * S - c0 * I * y6 * S - 1.069015662e-9 * I * R * S * y5 -
            1.069015662e-9 * I * R * S * y6;
  GVAL[5] = YPRIME[5] + 139074.8033 * D * y6 - 139074.8033 * D * y5 + c0 * I * y6 * S +
            c0 * I * y5 * S + 1.069015662e-9 * I * R * S * y6 + 1.069015662e-9 * I * R * S * y5;

  // z changes sign with the current, w does not.
  const Kinetic anode = kinetic(I, d.k1, y2, y1);
  const Kinetic cathode = kinetic(I, d.k2, y3, y4);
  GVAL[6] = x[2] - y7 + f1 * std::log(nernst_argument(Y)) - 1.913709851e-7 * I * R * S - x[4] * I +
            f2 * std::log(0.5 * std::sqrt(anode.w + 4) - anode.z) +
            f2 * std::log(0.5 * std::sqrt(cathode.w + 4) - cathode.z);
}

void root_step1(const int& /*NEQ*/, const double& /*T*/, const double* Y, const double* /*YPRIME*/,
                const int& /*NRT*/, double* RVAL, double* /*RDATA*/, int* /*IDATA*/,
                void* /*XDATA*/) {
  RVAL[0] = Y[6] - kChargeEndVoltage;
}

void root_step2(const int& /*NEQ*/, const double& /*T*/, const double* Y, const double* /*YPRIME*/,
                const int& /*NRT*/, double* RVAL, double* /*RDATA*/, int* /*IDATA*/,
                void* /*XDATA*/) {
  RVAL[0] = Y[6] - kHoldEndCurrent;
}

void root_step3(const int& /*NEQ*/, const double& /*T*/, const double* Y, const double* /*YPRIME*/,
                const int& /*NRT*/, double* RVAL, double* /*RDATA*/, int* /*IDATA*/,
                void* /*XDATA*/) {
  RVAL[0] = Y[6] - kDischargeEndVoltage;
}

}  // namespace cellfit::cellmodel
