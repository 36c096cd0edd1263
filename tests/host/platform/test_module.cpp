// A shared library for the DynamicLibrary tests. Its counter starts at 0 on
// every fresh load, so a test sees whether the previous load went away.
extern "C" {

__attribute__((visibility("default"))) int orv_test_module_counter = 0;

__attribute__((visibility("default"))) int orv_test_module_add(int a, int b) { return a + b + orv_test_module_counter; }
}
