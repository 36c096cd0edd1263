/* Start-up of a guest program: the module entry. It clears .bss (the loader
   zero-fills it too, but a program must not depend on who loaded it), calls
   encore_module_main (a0 and a1 passed on unchanged) and returns its value. */
	.set noreorder
	.section .text.start,"ax",@progbits
	.globl module_start
	.type module_start,@function
module_start:
	addiu $29, $29, -16
	sw $31, 12($29)
	lui $12, %hi(__bss_start)
	addiu $12, $12, %lo(__bss_start)
	lui $13, %hi(__bss_end)
	addiu $13, $13, %lo(__bss_end)
1:	beq $12, $13, 2f
	nop
	sw $0, 0($12)
	b 1b
	addiu $12, $12, 4
2:	jal encore_module_main
	nop
	lw $31, 12($29)
	jr $31
	addiu $29, $29, 16
	.size module_start, .-module_start
