#include "message_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "cellfit/textio.hpp"

namespace cellfit::dae::detail {
namespace {

constexpr std::size_t kMessageWidth = 80;

// Process-wide settings: the output connection, resolved on first use to the console's
// number, and the print switch. The connection number stands for textio::console(), which is
// looked up on every line so that a redirected console receives the messages.
struct MessageSettings {
  int unit = 0;  // 0 until resolved
  bool print = true;
};

MessageSettings& settings() {
  static MessageSettings instance;
  return instance;
}

void message(std::string_view msg) {
  write_integrator_message(msg, 0, 0, 0, 0, 0, 0.0, 0.0);
}

void message_r1_r2(std::string_view msg, double r1, double r2) {
  write_integrator_message(msg, 0, 0, 0, 0, 2, r1, r2);
}

}  // namespace

void write_integrator_message(std::string_view msg, int level, int ni, int i1, int i2, int nr,
                              double r1, double r2) {
  MessageSettings& s = settings();
  if (s.unit == 0) s.unit = textio::unit::messages;
  if (s.print) {
    std::ostream& out = textio::console();
    char buffer[kMessageWidth];
    std::fill(buffer, buffer + kMessageWidth, ' ');
    const std::size_t length = std::min(msg.size(), kMessageWidth);
    std::copy(msg.data(), msg.data() + length, buffer);
    textio::formatted_write(out, textio::message_layout::text,
                            {std::string_view(buffer, kMessageWidth)});
    if (ni == 1) {
      textio::formatted_write(out, textio::message_layout::i1, {std::int32_t{i1}});
    } else if (ni == 2) {
      textio::formatted_write(out, textio::message_layout::i1_i2,
                              {std::int32_t{i1}, std::int32_t{i2}});
    }
    if (nr == 1) {
      textio::formatted_write(out, textio::message_layout::r1, {r1});
    } else if (nr == 2) {
      textio::formatted_write(out, textio::message_layout::r1_r2, {r1, r2});
    }
  }
  if (level == 2) {
    textio::console().flush();
    std::exit(EXIT_SUCCESS);
  }
}

void write_initial_value_failure(double t, double h0) {
  message("DAEINT--  AT T (=R1) AND STEPSIZE H (=R2) THE");
  message_r1_r2("DAEINT--  INITIAL (Y,YPRIME) COULD NOT BE COMPUTED", t, h0);
}

void write_failure_messages(int idid, double tcur, double h, double tolerance_factor) {
  // Most groups open with this line and carry TCUR and H on the value line after it.
  constexpr std::string_view kAtTAndH = "DAEINT--  AT T (=R1) AND STEPSIZE H (=R2) THE";
  switch (idid) {
    case -2:
      write_integrator_message("DAEINT--  AT T (=R1) TOO MUCH ACCURACY REQUESTED", 0, 0, 0, 0, 1,
                               tcur, 0.0);
      message("DAEINT--  FOR PRECISION OF MACHINE. RTOL AND ATOL");
      write_integrator_message("DAEINT--  WERE INCREASED BY A FACTOR R (=R1)", 0, 0, 0, 0, 1,
                               tolerance_factor, 0.0);
      return;
    case -3:
      write_integrator_message("DAEINT--  AT T (=R1) SOME ELEMENT OF WT", 0, 0, 0, 0, 1, tcur, 0.0);
      message("DAEINT--  HAS BECOME .LE. 0.0");
      return;
    case -4:
      return;
    case -5:
      message_r1_r2(kAtTAndH, tcur, h);
      message("DAEINT--  PRECONDITIONER HAD REPEATED FAILURES.");
      return;
    case -6:
      message_r1_r2(kAtTAndH, tcur, h);
      message("DAEINT--  ERROR TEST FAILED REPEATEDLY OR WITH ABS(H)=HMIN");
      return;
    case -7:
      message_r1_r2(kAtTAndH, tcur, h);
      message("DAEINT--  NONLINEAR SOLVER FAILED TO CONVERGE");
      message("DAEINT--  REPEATEDLY OR WITH ABS(H)=HMIN");
      return;
    case -8:
      message_r1_r2(kAtTAndH, tcur, h);
      message("DAEINT--  ITERATION MATRIX IS SINGULAR.");
      return;
    case -9:
      message_r1_r2(kAtTAndH, tcur, h);
      message("DAEINT--  NONLINEAR SOLVER COULD NOT CONVERGE.");
      message("DAEINT--  ALSO, THE ERROR TEST FAILED REPEATEDLY.");
      return;
    case -10:
      message_r1_r2(kAtTAndH, tcur, h);
      message("DAEINT--  NONLINEAR SYSTEM SOLVER COULD NOT CONVERGE");
      message("DAEINT--  BECAUSE IRES WAS EQUAL TO MINUS ONE");
      return;
    case -11:
      message_r1_r2("DAEINT--  AT T (=R1) AND STEPSIZE H (=R2)", tcur, h);
      message("DAEINT--  IRES WAS EQUAL TO MINUS TWO");
      return;
    case -12:
      write_initial_value_failure(tcur, h);
      return;
    case -13:
      message_r1_r2("DAEINT--  AT T (=R1) AND STEPSIZE H (=R2)", tcur, h);
      message("DAEINT--  IER WAS NEGATIVE FROM PSOL");
      return;
    case -14:
      message_r1_r2(kAtTAndH, tcur, h);
      message("DAEINT--  LINEAR SYSTEM SOLVER COULD NOT CONVERGE.");
      return;
    default:  // -1, and any code below -14
      write_integrator_message("DAEINT--  AT CURRENT T (=R1)  500 STEPS", 0, 0, 0, 0, 1, tcur, 0.0);
      message("DAEINT--  TAKEN ON THIS CALL BEFORE REACHING TOUT");
      return;
  }
}

}  // namespace cellfit::dae::detail
