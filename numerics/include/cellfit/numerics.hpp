// Dense linear algebra and vector kernels shared by the integrator and the optimizer.
//
// Conventions: element numbers are 1-based in meaning; every array argument is a pointer to
// its element 1. A matrix is stored column by column with leading dimension lda >= n, element
// (i, j) at a[(i - 1) + (j - 1) * lda]. A vector is a pointer plus an increment `inc`; with
// inc > 0 logical element i is at x[(i - 1) * inc]. vector_axpy, vector_dot and vector_copy
// also accept inc < 0: logical element i is then at x[(n - i) * |inc|]. Nothing allocates.
#pragma once

namespace cellfit::numerics {

// Gaussian elimination with partial pivoting (the smallest row wins a tie of magnitudes).
// Overwrites `a` with U (upper triangle) and the negated multipliers (below the diagonal);
// pivot_indices[k-1] is the row swapped with row k at step k. info = 0, or the last k whose
// pivot was exactly 0.0 (the factors are then unusable). An all-zero matrix prints the line
// "All zero matrix" on the console first and is factored all the same. n <= 0 sets info = 0
// and touches nothing.
void dense_lu_factor(double* a, int lda, int n, int* pivot_indices, int& info);

// Solves A x = b (job = 0) with the factors of dense_lu_factor; b is overwritten by x.
// Any other job solves A' x = b. Only call after a factorization with info = 0. n <= 0 does
// nothing.
void dense_lu_solve(const double* a, int lda, int n, const int* pivot_indices, double* b, int job);

// y := a * x + y; nothing happens when n <= 0 or a == 0.0 (y stays bit for bit unchanged).
void vector_axpy(int n, double a, const double* x, int incx, double* y, int incy);

// x := a * x for n elements with a positive increment.
void vector_scale(int n, double a, double* x, int incx);

// The sum of x(i) * y(i), accumulated from 0.0 in increasing logical order; 0.0 when n < 1.
double vector_dot(int n, const double* x, int incx, const double* y, int incy);

// y := x; nothing happens when n < 1.
void vector_copy(int n, const double* x, int incx, double* y, int incy);

// The 1-based index of the first element of largest magnitude; 0 when n < 1.
int index_of_max_abs(int n, const double* x, int incx);

}  // namespace cellfit::numerics
