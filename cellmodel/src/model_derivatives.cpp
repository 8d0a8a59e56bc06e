// The partial derivatives of the three steps' residuals (model_equations.cpp) with respect to
// the state, its derivative and the five parameters, by hand from the equations, term for
// term. Where the residual keeps two terms that add up to a simpler one (c0 I y5 S + c0 I y6 S
// is c0 I, since S = 1 / (y5 + y6)), the derivative is that of the sum as written, so that it
// matches differences of the residual to rounding.
#include <cmath>

#include "cellfit/cellmodel.hpp"
#include "cellfit/cellmodel/cycle_sensitivities.hpp"

namespace cellfit::cellmodel {
namespace {

constexpr int n = kStateSize;

constexpr double c0 = 1.036426919;
constexpr double f1 = 0.02567945856;
constexpr double f2 = 0.05135891712;
constexpr double kz = 0.02253101997;
constexpr double kw = 0.002030587443;
constexpr double K = 139074.8033;      // proton exchange through the membrane
constexpr double c5 = 2.072853838;     // protons carried per ampere
constexpr double e5 = 1.069015662e-9;  // the membrane's share of it
constexpr double g7 = 1.913709851e-7;  // the membrane's voltage drop per ampere

// The coefficients of the four species balances: G_r = y_r' + sign_r c0 i + sum a_rk y_k +
// i m sum b_rk y_k (0-based k), with i the step's current and m = R S.
struct Balance {
  double sign;  // of c0 i
  double a[4];
  double b[4];
};

// The charge's balances (current I); the discharge's are these with i = -I, apart from the
// coefficient of y2 in b of the third (its own 2.158065456e-9); the hold's with i = y7.
constexpr Balance kCharge[4] = {
    {-1.0,
     {1.219454233e-6, 0.0, 9.491855322e-7, 1.640155513e-6},
     {-1.087191135e-9, 0.0, 1.083162889e-9, 2.150254252e-9}},
    {1.0,
     {0.0, 4.480526579e-7, -1.898371064e-6, -2.46023327e-6},
     {0.0, -1.079032728e-9, -2.166325779e-9, -3.225381378e-9}},
    {1.0,
     {-3.658362699e-6, -8.961053158e-7, 9.491855322e-7, 0.0},
     {3.261573406e-9, 2.138034863e-9, 1.083162889e-9, 0.0}},
    {-1.0,
     {2.438908466e-6, 4.480526579e-7, 0.0, 8.200777566e-7},
     {-2.174382271e-9, -1.079032728e-9, 0.0, 1.075127126e-9}},
};
constexpr double kDischargeB32 = 2.158065456e-9;

// d ln(z + 0.5 sqrt(w + 4)) of the kinetic term of the pair (a, b) with rate constant
// exp(-x) at current i: with respect to a, b, x and i.
struct KineticDerivatives {
  double da, db, dx, di;
};

KineticDerivatives kinetic_derivatives(double i, double x, double a, double b) {
  const double k = std::exp(-x);
  const double z = i * kz / k / std::sqrt(a * b);
  const double w = i * i * kw / (k * k) * (1 / a) / b;
  const double root = std::sqrt(w + 4);
  const double inner = z + 0.5 * root;
  // d inner = dz + dw / (4 root).
  const double dz_da = -0.5 * z / a;
  const double dz_db = -0.5 * z / b;
  const double dz_dx = z;  // 1 / k = exp(x)
  const double dz_di = kz / k / std::sqrt(a * b);
  const double dw_da = -w / a;
  const double dw_db = -w / b;
  const double dw_dx = 2.0 * w;
  const double dw_di = 2.0 * i * kw / (k * k) * (1 / a) / b;
  const double q = 0.25 / root;
  return {(dz_da + q * dw_da) / inner, (dz_db + q * dw_db) / inner, (dz_dx + q * dw_dx) / inner,
          (dz_di + q * dw_di) / inner};
}

// Column-major NEQ x NEQ and NEQ x 5 arrays, 0-based (row, column).
struct Out {
  double* gy;
  double* gyp;
  double* gp;
  double& y(int r, int c) const { return gy[r + n * c]; }
  double& p(int r, int c) const { return gp[r + n * c]; }
};

// The derivatives of a step with current i = sign I (steps 1 and 3) or i = y7 (step 2,
// current_is_y7). b32 is the third balance's coefficient of y2 in its current term.
void derivatives(const double* Y, const double* x, double i, bool current_is_y7, double b32,
                 double* GY, double* GYP, double* GP) {
  const Out o{GY, GYP, GP};
  for (int k = 0; k < n * n; ++k) {
    GY[k] = 0.0;
    GYP[k] = 0.0;
  }
  for (int k = 0; k < n * kParameterCount; ++k) GP[k] = 0.0;
  for (int r = 0; r < kDifferentialCount; ++r) GYP[r + n * r] = 1.0;

  const double D = std::exp(-x[3]);
  const double R = 1.0 / D;
  const double S = 1 / (Y[4] + Y[5]);
  const double m = R * S;
  const double dm_dy56 = -R * S * S;  // dS/dy5 = dS/dy6 = -S^2
  // d/dx4: dD = -D, dR = R, dm = m.

  // Species balances: d/di of each row goes to column 7 in the hold, nowhere else.
  double d_current[n] = {};
  for (int r = 0; r < 4; ++r) {
    Balance bal = kCharge[r];
    if (r == 2) bal.b[1] = b32;
    double sum_b = 0.0;
    for (int c = 0; c < 4; ++c) {
      o.y(r, c) = bal.a[c] + i * m * bal.b[c];
      sum_b += bal.b[c] * Y[c];
    }
    o.y(r, 4) = i * sum_b * dm_dy56;
    o.y(r, 5) = i * sum_b * dm_dy56;
    o.p(r, 3) = i * m * sum_b;
    d_current[r] = bal.sign * c0 + m * sum_b;
  }

  // Proton balances: G5 = y5' - c5 i + K D y5 - K D y6 + c0 i y5 S + c0 i y6 S
  // + e5 i R S y5 + e5 i R S y6, G6 its mirror.
  const double y5 = Y[4], y6 = Y[5];
  const double ds_sum = S - (y5 + y6) * S * S;  // d(y5 S + y6 S)/dy5, the same for y6
  o.y(4, 4) = K * D + c0 * i * ds_sum + e5 * i * R * ds_sum;
  o.y(4, 5) = -K * D + c0 * i * ds_sum + e5 * i * R * ds_sum;
  o.p(4, 3) = -K * D * y5 + K * D * y6 + e5 * i * R * S * y5 + e5 * i * R * S * y6;
  d_current[4] = -c5 + c0 * y5 * S + c0 * y6 * S + e5 * R * S * y5 + e5 * R * S * y6;
  o.y(5, 5) = K * D - c0 * i * ds_sum - e5 * i * R * ds_sum;
  o.y(5, 4) = -K * D - c0 * i * ds_sum - e5 * i * R * ds_sum;
  o.p(5, 3) = -K * D * y6 + K * D * y5 - e5 * i * R * S * y6 - e5 * i * R * S * y5;
  d_current[5] = -c0 * y6 * S - c0 * y5 * S - e5 * R * S * y6 - e5 * R * S * y5;

  // The voltage equation: x3 - V + f1 ln Q + g7 i R S + x5 i + f2 ln A + f2 ln C, with
  // Q = y1 1e-6 y4 y5^2 / (y2 y3) and A, C the kinetic terms of (y2, y1; x1), (y3, y4; x2).
  const KineticDerivatives anode = kinetic_derivatives(i, x[0], Y[1], Y[0]);
  const KineticDerivatives cathode = kinetic_derivatives(i, x[1], Y[2], Y[3]);
  o.y(6, 0) = f1 / Y[0] + f2 * anode.db;
  o.y(6, 1) = -f1 / Y[1] + f2 * anode.da;
  o.y(6, 2) = -f1 / Y[2] + f2 * cathode.da;
  o.y(6, 3) = f1 / Y[3] + f2 * cathode.db;
  o.y(6, 4) = 2.0 * f1 / y5 - g7 * i * R * S * S;
  o.y(6, 5) = -g7 * i * R * S * S;
  o.p(6, 0) = f2 * anode.dx;
  o.p(6, 1) = f2 * cathode.dx;
  o.p(6, 2) = 1.0;
  o.p(6, 3) = g7 * i * R * S;
  o.p(6, 4) = i;
  d_current[6] = g7 * R * S + x[4] + f2 * anode.di + f2 * cathode.di;

  if (current_is_y7) {
    for (int r = 0; r < n; ++r) o.y(r, 6) = d_current[r];
  } else {
    o.y(6, 6) = -1.0;
  }
}

}  // namespace

void derivatives_step1(const double& /*T*/, const double* Y, const double* /*YPRIME*/, double* GY,
                       double* GYP, double* GP, double* RDATA, int* /*IDATA*/, void* XDATA) {
  const double I = static_cast<const ModelData*>(XDATA)->current;
  derivatives(Y, RDATA, I, false, kCharge[2].b[1], GY, GYP, GP);
}

void derivatives_step2(const double& /*T*/, const double* Y, const double* /*YPRIME*/, double* GY,
                       double* GYP, double* GP, double* RDATA, int* /*IDATA*/, void* /*XDATA*/) {
  derivatives(Y, RDATA, Y[6], true, kCharge[2].b[1], GY, GYP, GP);
}

void derivatives_step3(const double& /*T*/, const double* Y, const double* /*YPRIME*/, double* GY,
                       double* GYP, double* GP, double* RDATA, int* /*IDATA*/, void* XDATA) {
  const double I = static_cast<const ModelData*>(XDATA)->current;
  derivatives(Y, RDATA, -I, false, kDischargeB32, GY, GYP, GP);
}

}  // namespace cellfit::cellmodel
