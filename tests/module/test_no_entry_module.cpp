// A shared object without the module entry point.
extern "C" __attribute__((visibility("default"))) int kova_test_not_a_module() { return 42; }
