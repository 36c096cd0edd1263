// A library whose dependency lies next to it and nowhere on the loader's path.
extern "C" int orv_test_dependency_value();

extern "C" __attribute__((visibility("default"))) int orv_test_dependent_value() {
    return orv_test_dependency_value() + 1;
}
