// The cell model and the simulation of one charge / voltage-hold / discharge cycle.
#pragma once

namespace cellfit::cellmodel {

// Simulates the three steps of one cycle for the parameter vector x (nb = 5 values): reads
// "daeinput.txt" and "Experimental conditions.txt" in the working directory, runs steps 1, 2
// and 3 (always all three) and stores the state after the k-th integrator call of step s in
// column k of the 7 x ndata column-major array step1, step2 or step3. idid receives the code
// of every integrator call; on return it holds that of the last call of step 3.
// Throws textio::FatalInputError for unreadable or invalid input files.
void simulate_cycle(int nb, const double* x, int& idid, double* step1, double* step2,
                    double* step3, int ndata);

}  // namespace cellfit::cellmodel
