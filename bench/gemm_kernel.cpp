// GFLOP/s of gemm on one thread for the M2L shapes: one N x N table applied
// to P weight vectors, N = (poly_ord + 1)^3. Three ways of doing the same
// 2 N^2 P flops: X @ T, gemm with the pairs along m (P x N times N x N, how
// M2L calls it); A @ X, gemm with the pairs along n (N x N times N x P); and
// add_transfer_batch, the pair-by-pair product it replaces.
//
//   gemm_kernel [portable|avx2|avx512]   (default: the variant gemm runs)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "linalg/batched_transfer.hpp"
#include "linalg/gemm.hpp"

namespace {

const char* const kIsaNames[] = {"portable", "avx2", "avx512"};

double thread_seconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// GFLOP/s of the fastest of 40 runs of about a millisecond each, in this
// thread's CPU time: runs short enough to fit between the scheduler's
// switches, so that other work on the machine hardly moves the figure.
template <typename Run>
double gflops(std::size_t N, std::size_t P, Run run) {
  const double flops = 2.0 * double(N) * double(N) * double(P);
  const std::size_t repeats = std::max<std::size_t>(1, std::size_t(5e7 / flops));
  run();
  double best = 1e300;
  for (int trial = 0; trial < 40; ++trial) {
    const double start = thread_seconds();
    for (std::size_t r = 0; r < repeats; ++r) run();
    best = std::min(best, (thread_seconds() - start) / double(repeats));
  }
  return flops / best * 1e-9;
}

template <typename T>
void run(const char* name, zorlo::GemmIsa isa, std::size_t N, std::size_t P) {
  const zorlo::GemmFunction<T> gemm = zorlo::gemm_variant<T>(isa);
  std::mt19937 generator(1);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<T> table(N * N), weights(N * P), out(N * P);
  for (T& x : table) x = T(uniform(generator));
  for (T& x : weights) x = T(uniform(generator));

  const double along_m =
      gflops(N, P, [&] { gemm(P, N, N, weights.data(), N, table.data(), N, out.data(), N); });
  const double along_n =
      gflops(N, P, [&] { gemm(N, P, N, table.data(), N, weights.data(), P, out.data(), P); });
  std::vector<const T*> from(P);
  std::vector<T*> to(P);
  for (std::size_t p = 0; p < P; ++p) {
    from[p] = weights.data() + p * N;
    to[p] = out.data() + p * N;
  }
  const double transfer = gflops(N, P, [&] {
    zorlo::add_transfer_batch<T>(N, table.data(), from.data(), to.data(), P);
  });
  std::printf("%-7s%6zu%7zu%10.1f%10.1f%12.1f%14.1fx\n", name, N, P, along_m, along_n, transfer,
              along_m / transfer);
}

}  // namespace

int main(int argc, char** argv) {
  zorlo::GemmIsa isa = zorlo::gemm_best_isa();
  for (int i = 0; argc > 1 && i < 3; ++i) {
    if (std::strcmp(argv[1], kIsaNames[i]) == 0) isa = static_cast<zorlo::GemmIsa>(i);
  }
  if (!zorlo::gemm_isa_supported(isa) || zorlo::gemm_variant<double>(isa) == nullptr) {
    std::fprintf(stderr, "%s does not run here\n", kIsaNames[static_cast<int>(isa)]);
    return 1;
  }
  std::printf("gemm (%s) against add_transfer_batch, one thread, GFLOP/s (2 N^2 P flops)\n",
              kIsaNames[static_cast<int>(isa)]);
  std::printf("%-7s%6s%7s%10s%10s%12s%15s\n", "type", "N", "P", "X @ T", "A @ X", "transfer",
              "X@T/transfer");
  for (std::size_t N : {27, 64, 125, 216, 343}) {
    for (std::size_t P : {256, 4096}) run<double>("double", isa, N, P);
  }
  for (std::size_t N : {27, 64, 125, 216, 343}) {
    for (std::size_t P : {256, 4096}) run<float>("float", isa, N, P);
  }
}
