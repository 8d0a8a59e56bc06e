// cellfit: estimates the five parameters of a flow cell from measured cycling voltages, in
// the current working directory. It takes no arguments.
#include "cellfit/estimation.hpp"

int main() {
  return cellfit::estimation::run_estimation();
}
