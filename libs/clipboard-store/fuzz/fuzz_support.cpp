// GCC's -fsanitize-coverage=trace-cmp also reports floating-point comparisons, for which clang's
// libFuzzer runtime has no hooks; weak no-ops let the targets link and give way to real ones.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}
