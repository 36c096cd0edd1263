// A library that test_dependent needs; it lives only in their own folder.
extern "C" __attribute__((visibility("default"))) int orv_test_dependency_value() { return 42; }
