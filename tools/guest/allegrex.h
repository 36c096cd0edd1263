/* Allegrex-only instructions for guest programs. The mipsel assembler knows
   none of these, so each macro gives the instruction word as an integer
   expression of numeric register fields:
     assembly (.S):  .word ALLEGREX_CLZ(2, 4)
     C inline asm:   __asm__(ALLEGREX_ASM(ALLEGREX_CLZ(2, 4)) ...)
   General registers are numbers 0..31; VFPU registers are the 7-bit register
   field (see VFPU_S below). C helpers bind operands to fixed registers so the
   encoded numbers match the registers the compiler uses.
   ext, ins, seb, seh, wsbh, rotr, movz and movn need no macro: the assembler
   emits them under `.set mips32r2`. */
#ifndef ENCORE_GUEST_ALLEGREX_H
#define ENCORE_GUEST_ALLEGREX_H

#define ALLEGREX_STR_(x) #x
#define ALLEGREX_STR(x) ALLEGREX_STR_(x)
#define ALLEGREX_ASM(word) ".word " ALLEGREX_STR(word) "\n\t"

/* SPECIAL (primary opcode 0) forms: rs bits 21-25, rt 16-20, rd 11-15. */
#define ALLEGREX_SPECIAL_(rs, rt, rd, funct) ((((rs)&31) << 21) | (((rt)&31) << 16) | (((rd)&31) << 11) | (funct))
#define ALLEGREX_CLZ(rd, rs) ALLEGREX_SPECIAL_(rs, 0, rd, 0x16)
#define ALLEGREX_CLO(rd, rs) ALLEGREX_SPECIAL_(rs, 0, rd, 0x17)
#define ALLEGREX_MADD(rs, rt) ALLEGREX_SPECIAL_(rs, rt, 0, 0x1C)
#define ALLEGREX_MAX(rd, rs, rt) ALLEGREX_SPECIAL_(rs, rt, rd, 0x2C)
#define ALLEGREX_MIN(rd, rs, rt) ALLEGREX_SPECIAL_(rs, rt, rd, 0x2D)

/* SPECIAL3 (primary opcode 31), funct 32, operation in the sa field. */
#define ALLEGREX_BSHFL_(rd, rt, sa) (0x7C000020 | (((rt)&31) << 16) | (((rd)&31) << 11) | ((sa) << 6))
#define ALLEGREX_WSBH(rd, rt) ALLEGREX_BSHFL_(rd, rt, 2)
#define ALLEGREX_WSBW(rd, rt) ALLEGREX_BSHFL_(rd, rt, 3)
#define ALLEGREX_SEB(rd, rt) ALLEGREX_BSHFL_(rd, rt, 16)
#define ALLEGREX_BITREV(rd, rt) ALLEGREX_BSHFL_(rd, rt, 20)
#define ALLEGREX_SEH(rd, rt) ALLEGREX_BSHFL_(rd, rt, 24)

/* VFPU register field: single S<matrix><column><row>. A vector or matrix
   operand uses the register of its first element; bit 5 selects the row
   (transposed) form of a vector. */
#define VFPU_S(matrix, column, row) ((((row)&3) << 5) | (((matrix)&7) << 2) | ((column)&3))
#define VFPU_C(matrix, column, row) ((((row)&2) << 5) | (((matrix)&7) << 2) | ((column)&3))
#define VFPU_R(matrix, column, row) (0x20 | (((column)&2) << 5) | (((matrix)&7) << 2) | ((row)&3))

/* Vector sizes (bits 15 and 7 of the three-operand forms). */
#define VFPU_SIZE_S 0x0000
#define VFPU_SIZE_P 0x0080
#define VFPU_SIZE_T 0x8000
#define VFPU_SIZE_Q 0x8080

#define VFPU_VD_VS_VT_(base, size, vd, vs, vt) ((base) | (size) | (((vt)&127) << 16) | (((vs)&127) << 8) | ((vd)&127))
#define VFPU_VD_VS_(base, size, vd, vs) VFPU_VD_VS_VT_(base, size, vd, vs, 0)

/* Primary opcodes 24, 25, 27: vd, vs, vt. */
#define VFPU_VADD(size, vd, vs, vt) VFPU_VD_VS_VT_(0x60000000, size, vd, vs, vt)
#define VFPU_VSUB(size, vd, vs, vt) VFPU_VD_VS_VT_(0x60800000, size, vd, vs, vt)
#define VFPU_VDIV(size, vd, vs, vt) VFPU_VD_VS_VT_(0x63800000, size, vd, vs, vt)
#define VFPU_VMUL(size, vd, vs, vt) VFPU_VD_VS_VT_(0x64000000, size, vd, vs, vt)
#define VFPU_VDOT(size, vd, vs, vt) VFPU_VD_VS_VT_(0x64800000, size, vd, vs, vt)
#define VFPU_VSCL(size, vd, vs, vt) VFPU_VD_VS_VT_(0x65000000, size, vd, vs, vt)
#define VFPU_VHDP(size, vd, vs, vt) VFPU_VD_VS_VT_(0x66000000, size, vd, vs, vt)
#define VFPU_VCMP(size, cond, vs, vt) VFPU_VD_VS_VT_(0x6C000000, size, (cond)&15, vs, vt)
#define VFPU_VMIN(size, vd, vs, vt) VFPU_VD_VS_VT_(0x6D000000, size, vd, vs, vt)
#define VFPU_VMAX(size, vd, vs, vt) VFPU_VD_VS_VT_(0x6D800000, size, vd, vs, vt)
#define VFPU_VSCMP(size, vd, vs, vt) VFPU_VD_VS_VT_(0x6E800000, size, vd, vs, vt)
#define VFPU_VSGE(size, vd, vs, vt) VFPU_VD_VS_VT_(0x6F000000, size, vd, vs, vt)
#define VFPU_VSLT(size, vd, vs, vt) VFPU_VD_VS_VT_(0x6F800000, size, vd, vs, vt)

/* Primary opcode 52, rs = 0: one-operand forms selected by rt. */
#define VFPU_VMOV(size, vd, vs) VFPU_VD_VS_(0xD0000000, size, vd, vs)
#define VFPU_VABS(size, vd, vs) VFPU_VD_VS_(0xD0010000, size, vd, vs)
#define VFPU_VNEG(size, vd, vs) VFPU_VD_VS_(0xD0020000, size, vd, vs)
#define VFPU_VIDT(size, vd) VFPU_VD_VS_(0xD0030000, size, vd, 0)
#define VFPU_VSAT0(size, vd, vs) VFPU_VD_VS_(0xD0040000, size, vd, vs)
#define VFPU_VSAT1(size, vd, vs) VFPU_VD_VS_(0xD0050000, size, vd, vs)
#define VFPU_VZERO(size, vd) VFPU_VD_VS_(0xD0060000, size, vd, 0)
#define VFPU_VONE(size, vd) VFPU_VD_VS_(0xD0070000, size, vd, 0)
#define VFPU_VRCP(size, vd, vs) VFPU_VD_VS_(0xD0100000, size, vd, vs)
#define VFPU_VRSQ(size, vd, vs) VFPU_VD_VS_(0xD0110000, size, vd, vs)
#define VFPU_VSIN(size, vd, vs) VFPU_VD_VS_(0xD0120000, size, vd, vs)
#define VFPU_VCOS(size, vd, vs) VFPU_VD_VS_(0xD0130000, size, vd, vs)
#define VFPU_VEXP2(size, vd, vs) VFPU_VD_VS_(0xD0140000, size, vd, vs)
#define VFPU_VLOG2(size, vd, vs) VFPU_VD_VS_(0xD0150000, size, vd, vs)
#define VFPU_VSQRT(size, vd, vs) VFPU_VD_VS_(0xD0160000, size, vd, vs)
#define VFPU_VASIN(size, vd, vs) VFPU_VD_VS_(0xD0170000, size, vd, vs)
#define VFPU_VNRCP(size, vd, vs) VFPU_VD_VS_(0xD0180000, size, vd, vs)
#define VFPU_VNSIN(size, vd, vs) VFPU_VD_VS_(0xD01A0000, size, vd, vs)
#define VFPU_VREXP2(size, vd, vs) VFPU_VD_VS_(0xD01C0000, size, vd, vs)
/* Other opcode-52 groups. */
#define VFPU_VF2H(size, vd, vs) VFPU_VD_VS_(0xD0320000, size, vd, vs)
#define VFPU_VH2F(size, vd, vs) VFPU_VD_VS_(0xD0330000, size, vd, vs)
#define VFPU_VUC2I(size, vd, vs) VFPU_VD_VS_(0xD0380000, size, vd, vs)
#define VFPU_VC2I(size, vd, vs) VFPU_VD_VS_(0xD0390000, size, vd, vs)
#define VFPU_VUS2I(size, vd, vs) VFPU_VD_VS_(0xD03A0000, size, vd, vs)
#define VFPU_VS2I(size, vd, vs) VFPU_VD_VS_(0xD03B0000, size, vd, vs)
#define VFPU_VOCP(size, vd, vs) VFPU_VD_VS_(0xD0440000, size, vd, vs)
#define VFPU_VFAD(size, vd, vs) VFPU_VD_VS_(0xD0460000, size, vd, vs)
#define VFPU_VAVG(size, vd, vs) VFPU_VD_VS_(0xD0470000, size, vd, vs)
#define VFPU_VCST(size, vd, constant) (0xD0600000 | (size) | (((constant)&31) << 16) | ((vd)&127))
#define VFPU_VF2IN(size, vd, vs, scale) (VFPU_VD_VS_(0xD2000000, size, vd, vs) | (((scale)&31) << 16))
#define VFPU_VF2IZ(size, vd, vs, scale) (VFPU_VD_VS_(0xD2200000, size, vd, vs) | (((scale)&31) << 16))
#define VFPU_VF2IU(size, vd, vs, scale) (VFPU_VD_VS_(0xD2400000, size, vd, vs) | (((scale)&31) << 16))
#define VFPU_VF2ID(size, vd, vs, scale) (VFPU_VD_VS_(0xD2600000, size, vd, vs) | (((scale)&31) << 16))
#define VFPU_VI2F(size, vd, vs, scale) (VFPU_VD_VS_(0xD2800000, size, vd, vs) | (((scale)&31) << 16))
#define VFPU_VCMOVT(size, vd, vs, cc) (VFPU_VD_VS_(0xD2A00000, size, vd, vs) | (((cc)&7) << 16))
#define VFPU_VCMOVF(size, vd, vs, cc) (VFPU_VD_VS_(0xD2A80000, size, vd, vs) | (((cc)&7) << 16))

/* Primary opcode 55: prefixes and immediates. */
#define VFPU_VPFXS(bits24) (0xDC000000 | ((bits24)&0xFFFFFF))
#define VFPU_VPFXT(bits24) (0xDD000000 | ((bits24)&0xFFFFFF))
#define VFPU_VPFXD(bits24) (0xDE000000 | ((bits24)&0xFFFFFF))
#define VFPU_VIIM_S(vt, imm16) (0xDF000000 | (((vt)&127) << 16) | ((imm16)&0xFFFF))
#define VFPU_VFIM_S(vt, half16) (0xDF800000 | (((vt)&127) << 16) | ((half16)&0xFFFF))

/* Primary opcode 60: matrix forms. */
#define VFPU_VMMUL(size, vd, vs, vt) VFPU_VD_VS_VT_(0xF0000000, size, vd, vs, vt)
#define VFPU_VTFM2(vd, vs, vt) VFPU_VD_VS_VT_(0xF0800000, VFPU_SIZE_P, vd, vs, vt)
#define VFPU_VTFM3(vd, vs, vt) VFPU_VD_VS_VT_(0xF1000000, VFPU_SIZE_T, vd, vs, vt)
#define VFPU_VTFM4(vd, vs, vt) VFPU_VD_VS_VT_(0xF1800000, VFPU_SIZE_Q, vd, vs, vt)
#define VFPU_VMSCL(size, vd, vs, vt) VFPU_VD_VS_VT_(0xF2000000, size, vd, vs, vt)
#define VFPU_VCRSP_T(vd, vs, vt) VFPU_VD_VS_VT_(0xF2800000, VFPU_SIZE_T, vd, vs, vt)
#define VFPU_VQMUL_Q(vd, vs, vt) VFPU_VD_VS_VT_(0xF2800000, VFPU_SIZE_Q, vd, vs, vt)
#define VFPU_VMMOV(size, vd, vs) VFPU_VD_VS_(0xF3800000, size, vd, vs)
#define VFPU_VMIDT(size, vd) VFPU_VD_VS_(0xF3830000, size, vd, 0)
#define VFPU_VMZERO(size, vd) VFPU_VD_VS_(0xF3860000, size, vd, 0)
#define VFPU_VMONE(size, vd) VFPU_VD_VS_(0xF3870000, size, vd, 0)
#define VFPU_VROT(size, vd, vs, imm5) (VFPU_VD_VS_(0xF3A00000, size, vd, vs) | (((imm5)&31) << 16))

/* Loads and stores: offset is a multiple of 4 (16 for the quad forms). */
#define VFPU_LV_S(vt, offset, rs)                                                                                      \
    (0xC8000000 | (((rs)&31) << 21) | (((vt)&31) << 16) | ((offset)&0xFFFC) | (((vt) >> 5) & 3))
#define VFPU_SV_S(vt, offset, rs)                                                                                      \
    (0xE8000000 | (((rs)&31) << 21) | (((vt)&31) << 16) | ((offset)&0xFFFC) | (((vt) >> 5) & 3))
#define VFPU_LV_Q(vt, offset, rs)                                                                                      \
    (0xD8000000 | (((rs)&31) << 21) | (((vt)&31) << 16) | ((offset)&0xFFFC) | (((vt) >> 5) & 1))
#define VFPU_SV_Q(vt, offset, rs)                                                                                      \
    (0xF8000000 | (((rs)&31) << 21) | (((vt)&31) << 16) | ((offset)&0xFFFC) | (((vt) >> 5) & 1))

/* Moves between general and VFPU registers (COP2). */
#define VFPU_MFV(rt, vd) (0x48600000 | (((rt)&31) << 16) | ((vd)&127))
#define VFPU_MTV(rt, vd) (0x48E00000 | (((rt)&31) << 16) | ((vd)&127))
/* VFPU condition branches: offset in instructions from the delay slot. */
#define VFPU_BVF(cc, offset) (0x49000000 | (((cc)&7) << 18) | ((offset)&0xFFFF))
#define VFPU_BVT(cc, offset) (0x49010000 | (((cc)&7) << 18) | ((offset)&0xFFFF))
#define VFPU_VFLUSH 0xFFFF040D

#ifndef __ASSEMBLER__

/* Integer helpers: operands live in v0 (2), a0 (4) and a1 (5). */
static inline unsigned int allegrex_clz(unsigned int value) {
    register unsigned int in __asm__("$4") = value;
    register unsigned int out __asm__("$2");
    __asm__(ALLEGREX_ASM(ALLEGREX_CLZ(2, 4)) : "=r"(out) : "r"(in));
    return out;
}

static inline unsigned int allegrex_clo(unsigned int value) {
    register unsigned int in __asm__("$4") = value;
    register unsigned int out __asm__("$2");
    __asm__(ALLEGREX_ASM(ALLEGREX_CLO(2, 4)) : "=r"(out) : "r"(in));
    return out;
}

static inline int allegrex_max(int a, int b) {
    register int x __asm__("$4") = a;
    register int y __asm__("$5") = b;
    register int out __asm__("$2");
    __asm__(ALLEGREX_ASM(ALLEGREX_MAX(2, 4, 5)) : "=r"(out) : "r"(x), "r"(y));
    return out;
}

static inline int allegrex_min(int a, int b) {
    register int x __asm__("$4") = a;
    register int y __asm__("$5") = b;
    register int out __asm__("$2");
    __asm__(ALLEGREX_ASM(ALLEGREX_MIN(2, 4, 5)) : "=r"(out) : "r"(x), "r"(y));
    return out;
}

static inline unsigned int allegrex_wsbw(unsigned int value) {
    register unsigned int in __asm__("$4") = value;
    register unsigned int out __asm__("$2");
    __asm__(ALLEGREX_ASM(ALLEGREX_WSBW(2, 4)) : "=r"(out) : "r"(in));
    return out;
}

static inline unsigned int allegrex_bitrev(unsigned int value) {
    register unsigned int in __asm__("$4") = value;
    register unsigned int out __asm__("$2");
    __asm__(ALLEGREX_ASM(ALLEGREX_BITREV(2, 4)) : "=r"(out) : "r"(in));
    return out;
}

/* (hi:lo) += a * b, signed; returns the low word of the sum. */
static inline unsigned int allegrex_madd(unsigned int hi, unsigned int lo, int a, int b) {
    register int x __asm__("$4") = a;
    register int y __asm__("$5") = b;
    unsigned int out;
    __asm__("mthi %1\n\tmtlo %2\n\t" ALLEGREX_ASM(ALLEGREX_MADD(4, 5)) "mflo %0"
            : "=r"(out)
            : "r"(hi), "r"(lo), "r"(x), "r"(y)
            : "hi", "lo");
    return out;
}

/* Dot product of two 16-byte aligned four-float vectors through the VFPU
   (C000 and C010, result in S020). */
static inline float allegrex_vdot4(const float *a, const float *b) {
    register const float *pa __asm__("$4") = a;
    register const float *pb __asm__("$5") = b;
    register unsigned int bits __asm__("$2");
    union {
        unsigned int u;
        float f;
    } result;
    __asm__(ALLEGREX_ASM(VFPU_LV_Q(VFPU_C(0, 0, 0), 0, 4)) ALLEGREX_ASM(VFPU_LV_Q(VFPU_C(0, 1, 0), 0, 5))
                ALLEGREX_ASM(VFPU_VDOT(VFPU_SIZE_Q, VFPU_S(0, 2, 0), VFPU_C(0, 0, 0), VFPU_C(0, 1, 0)))
                    ALLEGREX_ASM(VFPU_MFV(2, VFPU_S(0, 2, 0)))
            : "=r"(bits)
            : "r"(pa), "r"(pb)
            : "memory");
    result.u = bits;
    return result.f;
}

#endif

#endif
