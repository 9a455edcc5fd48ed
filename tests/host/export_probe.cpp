// A library that defines more than the factory: the export check must reject it.
#define PROBE_EXPORT __attribute__((visibility("default")))

extern "C" PROBE_EXPORT int CreateQuorvex() { return 0; }
PROBE_EXPORT int probe_internal_helper(int x) { return x + 1; }
