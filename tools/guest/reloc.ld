/* Relocatable form: linked at 0 and moved by the loader. */
__encore_load_base = 0;
INCLUDE layout.ld
