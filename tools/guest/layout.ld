/* Memory layout shared by both forms of a guest program. The including script
   sets __encore_load_base. Two loadable segments: code (read, execute) and
   everything else (read, write), so data words holding code addresses sit in a
   segment that is not executable. */
ENTRY(module_start)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = __encore_load_base;
  .text : { *(.text.start) *(.text .text.*) } :text
  .sceStub.text : { *(.sceStub.text) } :text

  . = ALIGN(256);
  .rodata.sceModuleInfo : { KEEP(*(.rodata.sceModuleInfo)) } :data
  .lib.ent : { __lib_ent_top = .; KEEP(*(.lib.ent)) __lib_ent_bottom = .; } :data
  .lib.stub : { __lib_stub_top = .; KEEP(*(.lib.stub)) __lib_stub_bottom = .; } :data
  .rodata.sceResident : { *(.rodata.sceResident) } :data
  .rodata.sceNid : { *(.rodata.sceNid) } :data
  .rodata : { *(.rodata .rodata.*) } :data
  .data : { *(.data .data.*) } :data
  _gp = ALIGN(16) + 0x7FF0;
  .bss (NOLOAD) : { . = ALIGN(4); __bss_start = .; *(.bss .bss.* COMMON) . = ALIGN(4); __bss_end = .; } :data

  /DISCARD/ : {
    *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.mdebug*) *(.gnu.attributes)
    *(.comment) *(.note*) *(.eh_frame*) *(.gcc_compiled_long32)
  }
}
