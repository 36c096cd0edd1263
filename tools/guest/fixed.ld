/* Fixed-address form: linked where the module runs. */
__encore_load_base = 0x08804000;
INCLUDE layout.ld
