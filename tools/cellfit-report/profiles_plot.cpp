#include "profiles_plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "figures.hpp"

namespace cellfit::report {
namespace {

// The threshold of the intervals: the 0.95 quantile of chi-square with one degree of freedom.
constexpr double kThreshold = 3.841459;

std::string number(const char* layout, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, layout, value);
  return buffer;
}

std::string gnuplot_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The rate constants and D are fitted as -ln of the value; their profiles are drawn on a
// logarithmic axis only when they span more than a decade, which a linear one would crowd.
bool logarithmic(const ParameterEstimate& p) {
  if (p.name != "k_a" && p.name != "k_c" && p.name != "D") return false;
  double lo = p.physical;
  double hi = p.physical;
  for (const ProfilePoint& q : p.profile) {
    lo = std::fmin(lo, q.physical);
    hi = std::fmax(hi, q.physical);
  }
  return lo > 0.0 && hi > 10.0 * lo;
}

// Significant digits that tell the estimate from its interval's ends: three beyond the
// digits the interval's width leaves in common.
int digits(const ParameterEstimate& p) {
  if (!p.interval95_physical) return 4;
  const double width = (*p.interval95_physical)[1] - (*p.interval95_physical)[0];
  const double scale = std::fabs(p.physical);
  if (!(width > 0.0) || !(scale > 0.0)) return 4;
  return std::clamp(3 + static_cast<int>(std::ceil(std::log10(scale / width))), 3, 12);
}

// The x range of a panel: the points and the interval with a margin. A noise-free fit's
// interval closes to a few neighbouring doubles (`collapsed`); a range that narrow is widened
// to a relative 1e-9 around the estimate.
void x_range(const ParameterEstimate& p, double& lo, double& hi, bool& collapsed) {
  lo = p.physical;
  hi = p.physical;
  const double scale = std::fmax(std::fabs(p.physical), 1e-300);
  collapsed = p.interval95_physical &&
              (*p.interval95_physical)[1] - (*p.interval95_physical)[0] <= 1e-9 * scale;
  for (const ProfilePoint& q : p.profile) {
    lo = std::fmin(lo, q.physical);
    hi = std::fmax(hi, q.physical);
  }
  if (p.interval95_physical) {
    lo = std::fmin(lo, (*p.interval95_physical)[0]);
    hi = std::fmax(hi, (*p.interval95_physical)[1]);
  }
  if (collapsed || hi - lo <= 1e-9 * scale) {
    lo = p.physical - 1e-9 * scale;
    hi = p.physical + 1e-9 * scale;
    return;
  }
  if (logarithmic(p) && lo > 0.0) {
    const double margin = std::pow(hi / lo, 0.05);
    lo /= margin;
    hi *= margin;
  } else {
    const double margin = 0.05 * (hi - lo);
    lo -= margin;
    hi += margin;
  }
}

// 1, 2 or 5 times a power of ten, at least `rough`.
double nice_step(double rough) {
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * power >= rough) return m * power;
  }
  return 10.0 * power;
}

// Inline data of one parameter: per minimum a block (physical, statistic, minimum 1-based,
// blocked 0/1), blocks separated by two blank lines so that `index` selects a minimum.
std::string datablock(const std::string& name, const ParameterEstimate& p, int& minima) {
  std::string block = name + " << EOD\n";
  minima = 0;
  int current = -1;
  for (const ProfilePoint& q : p.profile) {
    if (q.minimum != current) {
      if (current >= 0) block += "\n\n";
      current = q.minimum;
      ++minima;
    }
    block += number("%.17g", q.physical) + " " + number("%.17g", q.statistic) + " " +
             std::to_string(q.minimum + 1) + " " + (q.blocked ? "1" : "0") + "\n";
  }
  return block + "EOD\n";
}

// Each minimum's own point: the lowest statistic among its points (its branches start there
// and rise on both sides).
std::string minima_block(const std::string& name, const ParameterEstimate& p) {
  std::string block = name + " << EOD\n";
  for (std::size_t i = 0; i < p.profile.size();) {
    std::size_t lowest = i;
    std::size_t k = i;
    for (; k < p.profile.size() && p.profile[k].minimum == p.profile[i].minimum; ++k) {
      if (p.profile[k].statistic < p.profile[lowest].statistic) lowest = k;
    }
    if (p.profile[i].minimum > 0) {
      block += number("%.17g", p.profile[lowest].physical) + " " +
               number("%.17g", p.profile[lowest].statistic) + "\n";
    }
    i = k;
  }
  return block + "EOD\n";
}

}  // namespace

bool has_profiles(const std::vector<ParameterEstimate>& parameters) {
  return std::any_of(parameters.begin(), parameters.end(),
                     [](const ParameterEstimate& p) { return !p.profile.empty(); });
}

std::string profiles_script(const std::vector<ParameterEstimate>& parameters,
                            const std::string& image, const std::string& terminal) {
  std::vector<const ParameterEstimate*> drawn;
  for (const ParameterEstimate& p : parameters) {
    if (!p.profile.empty()) drawn.push_back(&p);
  }
  std::string script = terminal + "\nset output " + gnuplot_string(image) + "\n";
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    int minima = 0;
    script += datablock("$profile" + std::to_string(k), *drawn[k], minima);
    script += minima_block("$minima" + std::to_string(k), *drawn[k]);
    script += "$estimate" + std::to_string(k) + " << EOD\n" + number("%.17g", drawn[k]->physical) +
              " 0\nEOD\n";
  }
  bool other_minima = false;
  script +=
      "set grid\n"
      "set ylabel \"(SS - SS_{best}) / s^2\"\n"
      "set multiplot layout " +
      std::to_string(drawn.size() / 2 + 1) +
      ",2 title \"Profile likelihood: the other parameters re-fitted at each point\"\n";
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    const ParameterEstimate& p = *drawn[k];
    const std::string data = "$profile" + std::to_string(k);
    const std::string marks = "$minima" + std::to_string(k);
    const std::string estimate = "$estimate" + std::to_string(k);
    double lo = 0.0;
    double hi = 0.0;
    bool collapsed = false;
    x_range(p, lo, hi, collapsed);
    double top = kThreshold;
    for (const ProfilePoint& q : p.profile) top = std::fmax(top, q.statistic);
    int minima = 0;
    for (std::size_t i = 0; i < p.profile.size(); ++i)
      minima += i == 0 || p.profile[i].minimum != p.profile[i - 1].minimum;

    if (collapsed) {
      // The statistic there is rounding noise: a curve would show nothing but that.
      script += "set title " +
                gnuplot_string(p.name + ": " + number("%.6g", p.physical) + " " + p.unit) +
                "\nset xlabel " + gnuplot_string(p.name + " / " + p.unit) +
                "\nunset logscale x\nunset object 1\nunset xtics\nunset ytics\nset yrange [0:1]\n"
                "set label 1 \"noise-free: the profile closes to the estimate's\\n"
                "neighbouring values, no interval to draw\" at graph 0.5, graph 0.5 center\n"
                "plot 2 notitle\nunset label 1\nset xtics\nset ytics\n";
      continue;
    }
    const std::string layout = "%." + std::to_string(digits(p)) + "g";
    std::string title = p.name + ": " + number(layout.c_str(), p.physical) + " " + p.unit;
    if (p.interval95_physical) {
      title += ", 95 % interval " + number(layout.c_str(), (*p.interval95_physical)[0]) + " .. " +
               number(layout.c_str(), (*p.interval95_physical)[1]);
      if (p.reaches_bound[0] || p.reaches_bound[1]) title += " (on a bound)";
    }
    script += "set title " + gnuplot_string(title) + "\n";
    script += "set xlabel " + gnuplot_string(p.name + " / " + p.unit) + "\n";
    script += std::string(logarithmic(p) && !collapsed && lo > 0.0 ? "set logscale x\n"
                                                                   : "unset logscale x\n");
    // About four ticks, so that long labels do not run into each other; values far from 1 as
    // a mantissa and a power of ten.
    const double magnitude = std::fmax(std::fabs(lo), std::fabs(hi));
    script += magnitude < 1e-3 || magnitude >= 1e4 ? "set format x \"%.2t×10^{%T}\"\n"
                                                   : "set format x \"% h\"\n";
    if (logarithmic(p) && !collapsed && lo > 0.0) {
      script += "set xtics autofreq\n";
    } else {
      script += "set xtics " + number("%.6g", nice_step((hi - lo) / 4.0)) + "\n";
    }
    script += "set xrange [" + number("%.17g", lo) + ":" + number("%.17g", hi) + "]\n";
    script += "set yrange [0:" + number("%.6g", 1.1 * top) + "]\n";
    script += "unset key\n";
    // The interval shaded behind the points; its key entry drawn on its own.
    script += "unset object 1\n";
    if (p.interval95_physical) {
      script += "set object 1 rectangle from " + number("%.17g", (*p.interval95_physical)[0]) +
                ",graph 0 to " + number("%.17g", (*p.interval95_physical)[1]) +
                ",graph 1 behind fillcolor rgb \"#1f77b4\" fillstyle solid 0.15 noborder\n";
    }
    script += "plot ";
    script += number("%.6f", kThreshold) +
              " with lines dt 2 lw 1.5 lc rgb \"#555555\" title \"3.84 (chi^2_1, 95 %)\", \\\n"
              "     " +
              data +
              " index 0 using 1:2 with linespoints pt 7 ps 0.8 lw 1.5 lc rgb \"#1f77b4\" "
              "title \"from the best point\", \\\n"
              "     " +
              data +
              " index 0 using 1:($4 > 0 ? $2 : 1/0) with points pt 6 ps 1.6 lc rgb \"#d62728\" "
              "title \"bound only (unsimulable points met)\", \\\n"
              "     " +
              estimate + " using 1:2 with points pt 9 ps 2 lc rgb \"#000000\" title \"estimate\"";
    if (minima > 1) {
      other_minima = true;
      script += ", \\\n     " + data + " index 1:" + std::to_string(minima - 1) +
                " using 1:2 with linespoints pt 5 ps 0.6 lc rgb \"#ff7f0e\" "
                "title \"from other minima\", \\\n     " +
                marks +
                " using 1:2 with points pt 11 ps 2.2 lc rgb \"#ff7f0e\" title \"other minimum\"";
    }
    script += "\n";
  }
  // The key, the same for every panel, in a panel of its own after them.
  script +=
      "unset object 1\nunset title\nunset xlabel\nunset ylabel\nunset logscale x\n"
      "unset border\nunset tics\nunset grid\nset key center center box opaque\n"
      "set xrange [0:1]\nset yrange [0:1]\n"
      // A line outside the range: a plot of key entries alone draws nothing.
      "plot 2 with lines lc rgb \"#ffffff\" notitle, \\\n"
      "     keyentry with boxes fillcolor rgb \"#1f77b4\" fillstyle solid 0.15 noborder "
      "title \"95 % interval\", \\\n"
      "     keyentry with lines dt 2 lw 1.5 lc rgb \"#555555\" title \"3.84 (chi^2_1, 95 %)\", \\\n"
      "     keyentry with linespoints pt 7 ps 0.8 lw 1.5 lc rgb \"#1f77b4\" "
      "title \"held fits from the best point\", \\\n"
      "     keyentry with points pt 9 ps 2 lc rgb \"#000000\" title \"estimate\", \\\n"
      "     keyentry with points pt 6 ps 1.6 lc rgb \"#d62728\" "
      "title \"bounds the profile only (unsimulable points met)\"";
  if (other_minima) {
    script +=
        ", \\\n     keyentry with linespoints pt 5 ps 0.6 lc rgb \"#ff7f0e\" "
        "title \"held fits from another minimum\", \\\n"
        "     keyentry with points pt 11 ps 2.2 lc rgb \"#ff7f0e\" "
        "title \"another minimum within the threshold\"";
  }
  script += "\nunset multiplot\n";
  return script;
}

void add_profiles(const std::vector<ParameterEstimate>& parameters, const std::string& format,
                  std::vector<std::pair<std::filesystem::path, std::string>>& files,
                  std::vector<std::string>& drawn) {
  if (!has_profiles(parameters)) return;
  // Two journal columns wide for vector output, type that stays readable there.
  const std::string terminal =
      format == "png"   ? "set terminal pngcairo size 1200,1100 font \"sans,11\""
      : format == "svg" ? "set terminal svg size 720,660 font \"sans,9\" background \"white\""
                        : "set terminal pdfcairo size 7in,6.4in font \"sans,8\"";
  const std::string name = "Profiles." + format;
  const std::string script = profiles_script(parameters, name, terminal);
  files.emplace_back("Profiles.gp", script);
  std::string image;
  std::string why;
  if (draw(script, {}, name, image, why)) {
    files.emplace_back(name, std::move(image));
    drawn.push_back(name);
  }
}

}  // namespace cellfit::report
