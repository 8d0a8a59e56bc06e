// The picture of a fit: the gnuplot script that draws it from "Fit.csv".
#pragma once

#include <string>
#include <vector>

namespace cellfit::report {

// The format of a figure: "png", "svg" or "pdf" (the file's extension), and the type size of
// a PNG (vector output is sized for a journal page).
struct Output {
  std::string format = "png";
  int png_font = 11;
};

// The formats cellfit-report --format accepts.
inline constexpr const char* kFormats[] = {"png", "svg", "pdf"};

// What the residual panel of a step states: its RMSE and the noise of its measured voltages
// (V), written on the panel.
struct StepFit {
  double rmse = 0.0;
  double noise = 0.0;
};

// A rest of the cycle as measured in the picture: its title, its step's name on the residual
// panel, its fit, and its columns of "Fit.csv" (1-based: time, measured, simulated).
struct RestPlot {
  std::string title;
  std::string step;
  StepFit fit;
  int t_column = 0;
  int measured_column = 0;
  int simulated_column = 0;
};

// The gnuplot script ("Fit.gp") that draws "Fit.png" from "Fit.csv": for charge and for
// discharge the measured and simulated voltage against time with the residual (measured -
// simulated, mV) in a panel under it, and the hold current between them; with `rests` (the
// cycle as measured) a row under them with each rest's voltage and residual panels side by
// side. Every axis is padded so that no point lies on the frame.
// `padded` is the column of Fit.csv that is 1 for a charge record beyond the charge's end
// (compared with its last voltage), the discharge's the column after it; 0: none. Measured
// points are drawn over the simulation, those beyond the end as open grey circles.
std::string fit_script(const Output& output, const StepFit& charge, const StepFit& discharge,
                       const std::vector<RestPlot>& rests = {}, int padded = 0);

// One experiment of a joint fit in the picture.
struct ExperimentPlot {
  std::string title;
  StepFit charge;
  StepFit discharge;
  // With a protocol: the residuals of both rests' records in one panel under the hold (Fit.csv
  // columns 11..16), titled with their joint RMSE and the noise they are judged at.
  bool rests = false;
  StepFit rest_fit;
};

// The same for a joint fit: the script draws one row per experiment (its title over it) from the
// "Fit.csv" of several experiments, whose first column is the experiment's number 1..N: the
// charge, the hold and the discharge side by side, each voltage panel with its residual panel
// under it, and the rests' residuals under the hold when the experiment has a protocol.
std::string experiments_script(const Output& output, const std::vector<ExperimentPlot>& experiments,
                               int padded = 0);

}  // namespace cellfit::report
