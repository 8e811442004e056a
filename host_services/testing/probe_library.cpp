// A library for the loader's tests; PROBE_VALUE tells the copies apart.
extern "C" __attribute__((visibility("default"))) int hostsvc_probe_value() { return PROBE_VALUE; }
