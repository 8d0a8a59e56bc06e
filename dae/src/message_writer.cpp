/*
 * Turns integration outcomes into fixed-width console lines. The two reporting functions choose
 * the wording and pass each line, directly or through two small helpers, to
 * write_integrator_message, the one place here that prints. Sentences are split over several
 * calls, so call order is output order, and numbers appear beneath the text line they were passed
 * with. The settings object is the shared state: it holds the print switch and the connection
 * number.
 */
#include "message_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "cellfit/textio.hpp"

namespace cellfit::dae::detail {
namespace {

constexpr std::size_t kMessageWidth = 80;

void message(MessageSettings& settings, std::string_view msg) {
  write_integrator_message(settings, msg, 0, 0, 0, 0, 0, 0.0, 0.0);
}

void message_r1_r2(MessageSettings& settings, std::string_view msg, double r1, double r2) {
  write_integrator_message(settings, msg, 0, 0, 0, 0, 2, r1, r2);
}

}  // namespace

void write_integrator_message(MessageSettings& s, std::string_view msg, int level, int ni, int i1,
                              int i2, int nr, double r1, double r2) {
  // The connection number stands for textio::console(), which is looked up on every line so
  // that a redirected console receives the messages.
  if (s.unit == 0) s.unit = textio::unit::messages;
  if (s.print) {
    std::ostream& out = textio::console();
    char buffer[kMessageWidth];
    std::fill(buffer, buffer + kMessageWidth, ' ');
    // A 100-character text gives 80 and loses its last 20; a 45-character one leaves 35 of the
    // blanks filled in above. The buffer has no terminating null, so the view is given its width
    // explicitly.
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
  // Outside the print test, so level 2 ends the process even when messages are off. std::exit does
  // not unwind the stack: destructors of the callers' local objects do not run.
  if (level == 2) {
    textio::console().flush();
    std::exit(EXIT_SUCCESS);
  }
}

void write_initial_value_failure(MessageSettings& s, double t, double h0) {
  // The sentence spans both lines, so T and H0 are printed after the second, although the first
  // names R1 and R2.
  message(s, "DAEINT--  AT T (=R1) AND STEPSIZE H (=R2) THE");
  message_r1_r2(s, "DAEINT--  INITIAL (Y,YPRIME) COULD NOT BE COMPUTED", t, h0);
}

void write_failure_messages(MessageSettings& s, int idid, double tcur, double h,
                            double tolerance_factor) {
  // Most groups open with this line and carry TCUR and H on the value line after it.
  constexpr std::string_view kAtTAndH = "DAEINT--  AT T (=R1) AND STEPSIZE H (=R2) THE";
  switch (idid) {
    case -2:
      write_integrator_message(s, "DAEINT--  AT T (=R1) TOO MUCH ACCURACY REQUESTED", 0, 0, 0, 0, 1,
                               tcur, 0.0);
      message(s, "DAEINT--  FOR PRECISION OF MACHINE. RTOL AND ATOL");
      // R1 now means the factor, not the time: with printing on, this group gives text, TCUR,
      // text, text, factor.
      write_integrator_message(s, "DAEINT--  WERE INCREASED BY A FACTOR R (=R1)", 0, 0, 0, 0, 1,
                               tolerance_factor, 0.0);
      return;
    case -3:
      write_integrator_message(s, "DAEINT--  AT T (=R1) SOME ELEMENT OF WT", 0, 0, 0, 0, 1, tcur,
                               0.0);
      message(s, "DAEINT--  HAS BECOME .LE. 0.0");
      return;
    // Silent on purpose of the case itself: without it, -4 would reach the default and report 500
    // steps.
    case -4:
      return;
    case -5:
      message_r1_r2(s, kAtTAndH, tcur, h);
      message(s, "DAEINT--  PRECONDITIONER HAD REPEATED FAILURES.");
      return;
    case -6:
      message_r1_r2(s, kAtTAndH, tcur, h);
      message(s, "DAEINT--  ERROR TEST FAILED REPEATEDLY OR WITH ABS(H)=HMIN");
      return;
    case -7:
      message_r1_r2(s, kAtTAndH, tcur, h);
      message(s, "DAEINT--  NONLINEAR SOLVER FAILED TO CONVERGE");
      message(s, "DAEINT--  REPEATEDLY OR WITH ABS(H)=HMIN");
      return;
    case -8:
      message_r1_r2(s, kAtTAndH, tcur, h);
      message(s, "DAEINT--  ITERATION MATRIX IS SINGULAR.");
      return;
    case -9:
      message_r1_r2(s, kAtTAndH, tcur, h);
      message(s, "DAEINT--  NONLINEAR SOLVER COULD NOT CONVERGE.");
      message(s, "DAEINT--  ALSO, THE ERROR TEST FAILED REPEATEDLY.");
      return;
    case -10:
      message_r1_r2(s, kAtTAndH, tcur, h);
      message(s, "DAEINT--  NONLINEAR SYSTEM SOLVER COULD NOT CONVERGE");
      message(s, "DAEINT--  BECAUSE IRES WAS EQUAL TO MINUS ONE");
      return;
    case -11:
      // Omits the closing THE of kAtTAndH because the next line starts with IRES.
      message_r1_r2(s, "DAEINT--  AT T (=R1) AND STEPSIZE H (=R2)", tcur, h);
      message(s, "DAEINT--  IRES WAS EQUAL TO MINUS TWO");
      return;
    case -12:
      write_initial_value_failure(s, tcur, h);
      return;
    case -13:
      message_r1_r2(s, "DAEINT--  AT T (=R1) AND STEPSIZE H (=R2)", tcur, h);
      message(s, "DAEINT--  IER WAS NEGATIVE FROM PSOL");
      return;
    case -14:
      message_r1_r2(s, kAtTAndH, tcur, h);
      message(s, "DAEINT--  LINEAR SYSTEM SOLVER COULD NOT CONVERGE.");
      return;
    // Zero and positive codes would land here too, so call this only for failures. The 500 is
    // fixed text, not a count taken from the settings.
    default:  // -1, and any code below -14
      write_integrator_message(s, "DAEINT--  AT CURRENT T (=R1)  500 STEPS", 0, 0, 0, 0, 1, tcur,
                               0.0);
      message(s, "DAEINT--  TAKEN ON THIS CALL BEFORE REACHING TOUT");
      return;
  }
}

}  // namespace cellfit::dae::detail
