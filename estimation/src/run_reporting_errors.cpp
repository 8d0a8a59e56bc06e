/*
 * Runs a body and turns an exception leaving it into one console message and the result 1;
 * otherwise the body's own result is returned. The directory variant does its locking and cleanup
 * inside that wrapper, so their exceptions are reported too.
 */
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/safety.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::estimation {
namespace {

void report(std::string_view prefix, std::string_view text) {
  textio::free_format_write(textio::console(), {prefix, text});
  textio::console().flush();
}

}  // namespace

int run_reporting_errors(const std::function<int()>& body) {
  try {
    return body();
  } catch (const textio::FatalInputError& error) {
    report("Fatal input error: ", error.what());
  } catch (const safety::RunError& error) {
    report("", error.what());
  } catch (const std::bad_alloc&) {
    // Caught before std::exception, its base, which would otherwise take it.
    report("Fatal error: ", "out of memory");
  } catch (const std::exception& error) {
    report("Fatal error: ", error.what());
  } catch (...) {
    report("Fatal error: ", "an unknown exception");
  }
  return 1;
}

int run_in_working_directory(const std::function<int(const std::string& lock_warning)>& body) {
  return run_reporting_errors([&] {
    // Locked before anything is removed: if this throws, another run's transfer files stay.
    // Destroyed last, after cleanup.
    const safety::RunLock lock;
    const safety::TerminationCleanup cleanup(cellmodel::remove_transfer_files);
    // The names are this run's now: what a killed run left under them goes.
    cellmodel::remove_transfer_files();
    return body(lock.warning());
  });
}

}  // namespace cellfit::estimation
