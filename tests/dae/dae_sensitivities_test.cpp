// Forward sensitivities of an integration against the closed form of a linear problem whose
// mass matrix couples the two derivatives (or, with c = 0, does not):
//   G1 = y1' + c y2' + p1 y1,  G2 = y2' + p2 y2,  y(0) = (1, 1),
// so y2 = exp(-p2 t) and y1 = A exp(-p1 t) + B exp(-p2 t), B = c p2 / (p1 - p2), A = 1 - B.
// The exact derivatives (a G_Y' with an entry off its diagonal when c = 1, diagonal when
// c = 0) and the directional differences both give dy/dp; a single component read alone is
// bit for bit the one of the whole column.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cellfit/dae/sensitivities.hpp"
#include "dae_run.hpp"

namespace cellfit::dae {
namespace {

using testing::DaeRun;

struct Coupling {
  double c;
};

void residual(const double& /*T*/, const double* Y, const double* YPRIME, const double& /*CJ*/,
              double* G, int& /*IRES*/, double* RDATA, int* /*IDATA*/, void* XDATA) {
  const double c = static_cast<const Coupling*>(XDATA)->c;
  G[0] = YPRIME[0] + c * YPRIME[1] + RDATA[0] * Y[0];
  G[1] = YPRIME[1] + RDATA[1] * Y[1];
}

void derivatives(const double& /*T*/, const double* Y, const double* /*YPRIME*/, double* GY,
                 double* GYP, double* GP, double* RDATA, int* /*IDATA*/, void* XDATA) {
  const double c = static_cast<const Coupling*>(XDATA)->c;
  // Column-major: (row, column) at row + 2 column.
  GY[0] = RDATA[0], GY[1] = 0.0, GY[2] = 0.0, GY[3] = RDATA[1];
  GYP[0] = 1.0, GYP[1] = 0.0, GYP[2] = c, GYP[3] = 1.0;
  GP[0] = Y[0], GP[1] = 0.0, GP[2] = 0.0, GP[3] = Y[1];
}

// dy/dp_j and its time derivative at t from the closed form: s[j][i].
void closed_form(double c, double p1, double p2, double t, double s[2][2], double sp[2][2]) {
  const double d = p1 - p2;
  const double b = c * p2 / d;
  const double a = 1.0 - b;
  const double e1 = std::exp(-p1 * t), e2 = std::exp(-p2 * t);
  const double db[2] = {-c * p2 / (d * d), c * p1 / (d * d)};
  // y1 = a e1 + b e2 with da = -db; dy1/dp1 also has -a t e1, dy1/dp2 has -b t e2.
  s[0][0] = -db[0] * e1 - a * t * e1 + db[0] * e2;
  s[1][0] = -db[1] * e1 + db[1] * e2 - b * t * e2;
  s[0][1] = 0.0;
  s[1][1] = -t * e2;
  // Their derivatives in t.
  sp[0][0] = db[0] * p1 * e1 - a * e1 + a * p1 * t * e1 - db[0] * p2 * e2;
  sp[1][0] = db[1] * p1 * e1 - db[1] * p2 * e2 - b * e2 + b * p2 * t * e2;
  sp[0][1] = 0.0;
  sp[1][1] = -e2 + p2 * t * e2;
}

TEST(DaeSensitivities, AgreeWithTheClosedFormOfACoupledLinearProblem) {
  struct Case {
    const char* name;
    double c;
    bool exact;
  };
  const Case cases[] = {
      {"coupled derivatives, exact", 1.0, true},
      {"coupled derivatives, differences", 1.0, false},
      {"uncoupled derivatives, exact", 0.0, true},
  };
  constexpr double p1 = 0.7, p2 = 0.2;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Coupling coupling{k.c};
    DaeRun run(2, 0, residual);
    run.SetTolerance(1e-10, 1e-12);
    run.rdata[0] = p1;
    run.rdata[1] = p2;
    run.xdata = &coupling;
    run.y = {1.0, 1.0};
    run.yprime = {-p1 + k.c * p2, -p2};
    ForwardSensitivities fs(2, 2);
    fs.set_derivatives(k.exact ? derivatives : nullptr);
    const double zero[2] = {0.0, 0.0};
    for (int j = 0; j < 2; ++j) fs.set_initial(j, zero);
    DaeContext context;
    context.sensitivities = &fs;
    run.context = &context;
    for (double tout : {0.5, 1.7, 4.0}) {
      ASSERT_EQ(run.Call(tout), 3);
      ASSERT_TRUE(fs.valid());
      double s[2][2], sp[2][2];
      closed_form(k.c, p1, p2, tout, s, sp);
      for (int j = 0; j < 2; ++j) {
        const double component[2] = {fs.value_component(j, 0), fs.value_component(j, 1)};
        for (int i = 0; i < 2; ++i) {
          SCOPED_TRACE("t " + std::to_string(tout) + " p" + std::to_string(j + 1) + " y" +
                       std::to_string(i + 1));
          // Tolerances of 1e-10 leave errors of a few 1e-9 in the states; their derivatives
          // with respect to p, of order 1 here, are met to 1e-7.
          EXPECT_NEAR(fs.value(j)[i], s[j][i], 1e-7);
          EXPECT_NEAR(fs.derivative(j)[i], sp[j][i], 1e-6);
          EXPECT_EQ(component[i], fs.value(j)[i]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace cellfit::dae
