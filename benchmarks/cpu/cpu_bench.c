/* CPU benchmark guest program: seven kernels that stand for the work a game's
   code does (integer sort, CRC32, a string scan, a state machine through a
   switch, calls through function pointers, a single-precision matrix multiply
   and a float filter). Each kernel runs a given number of iterations and
   returns a 32-bit checksum that is the same in every build.

   - PSP build: module_start passes a0 = kernel index and a1 = iterations to
     encore_module_main, which returns the checksum in v0; the host times the
     run around it.
   - Native and qemu builds: `cpu_bench [--scale PERCENT] [kernel...]` times
     each selected kernel with clock_gettime and prints
     "kernel=<name> ns=<n> checksum=0x<8 hex digits>". */
#include "kernels.h"

/* Seven self-contained kernels are reached through one table, each taking an iteration count and
   returning a checksum. A kernel first fills its static buffers from a fixed seed or, like the
   function pointer one, just starts from a fixed value, then folds a result of each pass into acc.
   That makes every pass count and keeps the checksum a function of the iteration count alone. The
   string scan and the state machine share one text buffer, and each rewrites it on entry, so
   kernels can run in any order. The entry point is either a single call by index or a command line
   that times the chosen kernels. */
typedef unsigned int u32;

#define NOINLINE __attribute__((noinline))

/* Linear congruential step modulo 2^32. Bit k of such a sequence repeats after at most 2^(k+1)
   steps, so the low bits are poor; callers shift right and use the upper ones. */
static u32 next_random(u32 *state) {
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

/* Exact bit pattern of the float, not a conversion: 1.0f gives 0x3F800000. A difference in the
   last bit of a float result therefore changes the checksum. */
static u32 float_bits(float value) {
    union {
        float f;
        u32 u;
    } pun;
    pun.f = value;
    return pun.u;
}

/* n must be 1 to 31, since 0 would shift right by 32, which is undefined. Callers pass 1 to 8. */
static u32 rotate_left(u32 value, u32 n) { return (value << n) | (value >> (32u - n)); }

/* ---- integer sort: shell sort of 512 words ----------------------------- */

#define SORT_N 512u
static u32 sort_buf[SORT_N];
/* Descending, all below SORT_N. The final gap of 1 is a plain insertion sort, which is what
   guarantees full order; the larger gaps only shorten its moves. */
static const u32 sort_gaps[] = {301u, 132u, 57u, 23u, 10u, 4u, 1u};

static NOINLINE u32 kernel_sort(u32 iterations) {
    u32 seed = 0x01234567u;
    u32 acc = 0;
    for (u32 it = 0; it < iterations; ++it) {
        /* The seed carries over from pass to pass, so each pass sorts new words instead of an
           already sorted buffer. The shift leaves 24-bit values. */
        for (u32 i = 0; i < SORT_N; ++i) sort_buf[i] = next_random(&seed) >> 8;
        for (u32 g = 0; g < sizeof sort_gaps / sizeof sort_gaps[0]; ++g) {
            const u32 gap = sort_gaps[g];
            for (u32 i = gap; i < SORT_N; ++i) {
                const u32 value = sort_buf[i];
                u32 j = i;
                /* j >= gap has to be tested first: j is unsigned, and j - gap would wrap to a huge
                   index. */
                while (j >= gap && sort_buf[j - gap] > value) {
                    sort_buf[j] = sort_buf[j - gap];
                    j -= gap;
                }
                sort_buf[j] = value;
            }
        }
        /* Samples one position that moves with the pass, plus the middle word. Both depend on the
           sorted order. */
        acc = acc * 31u + sort_buf[it & (SORT_N - 1u)] + sort_buf[SORT_N / 2u];
    }
    return acc;
}

/* ---- CRC32 over 4 KiB, table driven ------------------------------------- */

#define CRC_BYTES 4096u
static u32 crc_table[256];
static unsigned char crc_data[CRC_BYTES];

static NOINLINE u32 kernel_crc32(u32 iterations) {
    for (u32 n = 0; n < 256u; ++n) {
        u32 c = n;
        /* Reflected CRC-32 polynomial, one bit per step. Entry 128 is shifted right seven times to
           1, and the eighth step turns it into 0xEDB88320. */
        for (u32 k = 0; k < 8u; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    u32 seed = 0xC0FFEE11u;
    for (u32 i = 0; i < CRC_BYTES; ++i) crc_data[i] = (unsigned char)(next_random(&seed) >> 24);

    u32 acc = 0;
    /* Set once, outside the loop: the CRC runs on through all passes, as if over one long message
       of repeated blocks. The complement below yields the finished value after each pass without
       disturbing the running one. */
    u32 crc = 0xFFFFFFFFu;
    for (u32 it = 0; it < iterations; ++it) {
        for (u32 i = 0; i < CRC_BYTES; ++i) crc = crc_table[(crc ^ crc_data[i]) & 0xFFu] ^ (crc >> 8);
        acc = rotate_left(acc, 3) ^ ~crc;
    }
    return acc;
}

/* ---- text shared by the string scan and the state machine ---------------- */

#define TEXT_BYTES 4096u
/* The extra byte holds the terminator on which both scanning loops stop. */
static char text_buf[TEXT_BYTES + 1u];

/* Words of one to eight letters a..h separated by single blanks. */
static void make_words(u32 seed) {
    u32 i = 0;
    while (i < TEXT_BYTES) {
        /* The text may end in the middle of a word: the letter loop and the blank below both check
           for room, so a long word never runs past TEXT_BYTES. */
        u32 length = 1u + ((next_random(&seed) >> 16) & 7u);
        while (length-- != 0 && i < TEXT_BYTES) text_buf[i++] = (char)('a' + ((next_random(&seed) >> 20) & 7u));
        if (i < TEXT_BYTES) text_buf[i++] = ' ';
    }
    text_buf[TEXT_BYTES] = '\0';
}

/* ---- string scan: words and occurrences of a three-letter pattern -------- */

static NOINLINE u32 kernel_strscan(u32 iterations) {
    make_words(0x5EED1234u);
    u32 acc = 0;
    for (u32 it = 0; it < iterations; ++it) {
        /* The pattern is the three lowest base-8 digits of the pass number, lowest first. Pass 83
           is 1*64 + 2*8 + 3, so it looks for "dcb"; the patterns repeat after 512 passes. */
        const char p0 = (char)('a' + (it & 7u));
        const char p1 = (char)('a' + ((it >> 3) & 7u));
        const char p2 = (char)('a' + ((it >> 6) & 7u));
        u32 matches = 0;
        u32 words = 0;
        u32 longest = 0;
        u32 run = 0;
        for (const char *s = text_buf; *s != '\0'; ++s) {
            if (*s == ' ') {
                if (run > longest) longest = run;
                run = 0;
                continue;
            }
            if (run++ == 0) ++words;
            /* The short-circuit keeps the look-ahead inside the buffer: s[2] is read only once
               s[1] has matched a letter, so s[1] was not the terminator. */
            if (s[0] == p0 && s[1] == p1 && s[2] == p2) ++matches;
        }
        /* longest is at most 8 and the other terms stay far below 2^20, so the two parts of the
           sum do not overlap before they are added to acc. */
        acc = acc * 33u + matches * 7u + words + (longest << 20);
    }
    return acc;
}

/* ---- state machine through a switch: a small lexer ----------------------- */

static const char lexer_alphabet[16] = {'a', 'b', 'z', '1',  '7', ' ',  ' ', '+',
                                        '-', '*', '"', '\\', '#', '\n', 'x', '0'};

enum LexState {
    LEX_START,
    LEX_IDENT,
    LEX_NUMBER,
    LEX_HEX_PREFIX,
    LEX_HEX,
    LEX_OPERATOR,
    LEX_STRING,
    LEX_STRING_ESCAPE,
    LEX_COMMENT,
    LEX_STATE_COUNT
};

/* Runs the same random text through the lexer on every pass. The transitions depend only on the
   text, so the state counts repeat, while the hash starts from the pass number and differs. */
static NOINLINE u32 kernel_switch_fsm(u32 iterations) {
    u32 seed = 0xFACEB00Cu;
    for (u32 i = 0; i < TEXT_BYTES; ++i) text_buf[i] = lexer_alphabet[(next_random(&seed) >> 24) & 15u];
    text_buf[TEXT_BYTES] = '\0';

    u32 acc = 0;
    for (u32 it = 0; it < iterations; ++it) {
        u32 counts[LEX_STATE_COUNT] = {0};
        u32 hash = it;
        u32 state = LEX_START;
        for (const char *s = text_buf; *s != '\0'; ++s) {
            const char c = *s;
            switch (state) {
            /* The character that opens a token only selects the state; it is not hashed. */
            case LEX_START:
                if (c >= 'a' && c <= 'z')
                    state = c == 'x' ? LEX_HEX_PREFIX : LEX_IDENT;
                else if (c >= '0' && c <= '9')
                    state = LEX_NUMBER;
                else if (c == '"')
                    state = LEX_STRING;
                else if (c == '#')
                    state = LEX_COMMENT;
                else if (c == '+' || c == '-' || c == '*')
                    state = LEX_OPERATOR;
                break;
            /* The character that ends a token is consumed here and not looked at again from
               LEX_START. In "a+7" the plus only closes the identifier, then 7 opens a number. */
            case LEX_IDENT:
                if (c >= 'a' && c <= 'z')
                    hash = hash * 31u + (u32)c;
                else
                    state = LEX_START;
                break;
            case LEX_NUMBER:
                if (c >= '0' && c <= '9')
                    hash = hash * 10u + (u32)(c - '0');
                else
                    state = LEX_START;
                break;
            /* An x followed by a digit starts a hex number; any other character, even a blank,
               continues as an identifier. */
            case LEX_HEX_PREFIX: state = (c >= '0' && c <= '9') ? LEX_HEX : LEX_IDENT; break;
            case LEX_HEX:
                if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                    hash = (hash << 4) ^ (u32)c;
                else
                    state = LEX_START;
                break;
            case LEX_OPERATOR:
                hash ^= (u32)c << 8;
                state = (c == '+' || c == '-' || c == '*') ? LEX_OPERATOR : LEX_START;
                break;
            case LEX_STRING:
                if (c == '\\')
                    state = LEX_STRING_ESCAPE;
                else if (c == '"' || c == '\n')
                    state = LEX_START;
                else
                    hash += (u32)c;
                break;
            /* Whatever follows the backslash goes back to the string, so an escaped quote does not
               end it. */
            case LEX_STRING_ESCAPE:
                hash = rotate_left(hash, 5) + (u32)c;
                state = LEX_STRING;
                break;
            case LEX_COMMENT:
                if (c == '\n') state = LEX_START;
                break;
            default: state = LEX_START; break;
            }
            /* Counts the state entered by this character, after the transition. */
            ++counts[state];
        }
        for (u32 k = 0; k < LEX_STATE_COUNT; ++k) acc = acc * 17u + counts[k];
        acc ^= hash;
    }
    return acc;
}

/* ---- calls through function pointers ------------------------------------ */

typedef u32 (*step_fn)(u32 acc, u32 i);

static NOINLINE u32 step_add(u32 acc, u32 i) { return acc + i * 7u + 3u; }
/* The mask keeps the shift at 15 or less: i = 20 shifts by 4 and gives 320. */
static NOINLINE u32 step_xor(u32 acc, u32 i) { return acc ^ (i << (i & 15u)); }
static NOINLINE u32 step_rot(u32 acc, u32 i) { return rotate_left(acc, (i & 7u) + 1u); }
static NOINLINE u32 step_mul(u32 acc, u32 i) { return acc * 0x2C1B3C6Du + i; }
static NOINLINE u32 step_sub(u32 acc, u32 i) { return acc - (i ^ 0x55u); }
static NOINLINE u32 step_mix(u32 acc, u32 i) {
    acc ^= acc >> 15;
    return acc + i;
}
static NOINLINE u32 step_not(u32 acc, u32 i) { return ~acc + (i & 3u); }
static NOINLINE u32 step_shift(u32 acc, u32 i) { return (acc >> 3) ^ (acc << 7) ^ i; }

/* Writable data: the compiler cannot see which function a slot holds. */
step_fn step_table[8] = {step_add, step_xor, step_rot, step_mul, step_sub, step_mix, step_not, step_shift};

static NOINLINE u32 kernel_fnptr(u32 iterations) {
    u32 acc = 0x9E3779B9u;
    for (u32 it = 0; it < iterations; ++it) {
        /* Bits 7 to 9 of the last result choose the next function, so each target depends on the
           call before it. The starting value selects slot 3, step_mul, for the first call. */
        for (u32 i = 0; i < 256u; ++i) acc = step_table[(acc >> 7) & 7u](acc, i + it);
    }
    return acc;
}

/* ---- single-precision 16 x 16 matrix multiply ---------------------------- */

#define MAT_N 16u
static float mat_a[MAT_N * MAT_N];
static float mat_b[MAT_N * MAT_N];
static float mat_c[MAT_N * MAT_N];

/* A value in [-1, 1) from the top bits of a random word. */
static float unit_float(u32 *seed) { return (float)((int)(next_random(seed) >> 16) - 32768) * (1.0f / 32768.0f); }

static NOINLINE u32 kernel_matmul(u32 iterations) {
    u32 seed = 0x0BADF00Du;
    for (u32 i = 0; i < MAT_N * MAT_N; ++i) {
        mat_a[i] = unit_float(&seed);
        mat_b[i] = unit_float(&seed);
    }
    u32 acc = 0;
    for (u32 it = 0; it < iterations; ++it) {
        /* Changes one element per pass so the products differ. Pass 300 writes element 44, row 2
           column 12, with 300/1024. */
        mat_a[it & (MAT_N * MAT_N - 1u)] = (float)(int)(it & 1023u) * (1.0f / 1024.0f);
        for (u32 i = 0; i < MAT_N; ++i) {
            for (u32 j = 0; j < MAT_N; ++j) {
                float sum = 0.0f;
                for (u32 k = 0; k < MAT_N; ++k) sum += mat_a[i * MAT_N + k] * mat_b[k * MAT_N + j];
                mat_c[i * MAT_N + j] = sum;
            }
        }
        /* Since 7 is odd, the index visits all 256 elements before it repeats. */
        acc = rotate_left(acc, 1) ^ float_bits(mat_c[(it * 7u) & (MAT_N * MAT_N - 1u)]);
    }
    return acc;
}

/* ---- float filter: a low-pass biquad and a clamp over 2048 samples ------ */

#define FILTER_N 2048u
static float filter_in[FILTER_N];
static float filter_out[FILTER_N];

static NOINLINE u32 kernel_filter(u32 iterations) {
    u32 seed = 0x600DCAFEu;
    for (u32 i = 0; i < FILTER_N; ++i) filter_in[i] = unit_float(&seed);
    /* The a terms are subtracted, so the negative a1 adds feedback. The gain for a constant input
       is 0.27 / 0.2698, close to 1. */
    const float b0 = 0.0675f, b1 = 0.135f, b2 = 0.0675f, a1 = -1.143f, a2 = 0.4128f;
    u32 acc = 0;
    for (u32 it = 0; it < iterations; ++it) {
        /* Gain runs from 1.0 to 4.75 in steps of 0.25, then starts over. */
        const float gain = 1.0f + (float)(int)(it & 15u) * 0.25f;
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
        for (u32 n = 0; n < FILTER_N; ++n) {
            const float x = filter_in[n] * gain;
            float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            /* The history keeps the unclamped value, so clamping the output does not feed back
               into the filter. */
            y1 = y;
            if (y > 0.9f)
                y = 0.9f;
            else if (y < -0.9f)
                y = -0.9f;
            filter_out[n] = y;
        }
        acc = rotate_left(acc, 3) ^ float_bits(filter_out[(it * 13u) & (FILTER_N - 1u)]) ^ float_bits(y1);
    }
    return acc;
}

/* ---- entry points -------------------------------------------------------- */

typedef u32 (*kernel_fn)(u32 iterations);

/* Expands the shared list to function names. The name and iteration tables below come from the
   same list, so one index fits all three. */
#define KERNEL_FUNCTION(name, iterations, is_float) kernel_##name,
static kernel_fn const kernel_table[] = {CPU_BENCH_KERNELS(KERNEL_FUNCTION)};
#define KERNEL_COUNT (sizeof kernel_table / sizeof kernel_table[0])

#if defined(ENCORE_GUEST_PSP)

u32 encore_module_main(u32 kernel, u32 iterations);
u32 encore_module_main(u32 kernel, u32 iterations) {
    if (kernel >= KERNEL_COUNT) return 0;
    return kernel_table[kernel](iterations);
}

#else

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define KERNEL_NAME(name, iterations, is_float) #name,
#define KERNEL_ITERATIONS(name, iterations, is_float) iterations,
static const char *const kernel_names[] = {CPU_BENCH_KERNELS(KERNEL_NAME)};
static const u32 kernel_iterations[] = {CPU_BENCH_KERNELS(KERNEL_ITERATIONS)};

static unsigned long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned long long)t.tv_sec * 1000000000ull + (unsigned long long)t.tv_nsec;
}

int main(int argc, char **argv) {
    unsigned long long scale = 100;
    int selected[KERNEL_COUNT] = {0};
    int any_selected = 0;
    for (int i = 1; i < argc; ++i) {
        /* A trailing --scale without a value falls through and is reported as an unknown kernel. */
        if (strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
            char *end = NULL;
            scale = strtoull(argv[++i], &end, 10);
            /* Text without digits parses as 0, so the zero test also rejects an empty argument. */
            if (*end != '\0' || scale == 0) {
                fprintf(stderr, "bad --scale value: %s\n", argv[i]);
                return 2;
            }
            continue;
        }
        u32 k = 0;
        while (k < KERNEL_COUNT && strcmp(argv[i], kernel_names[k]) != 0) ++k;
        if (k == KERNEL_COUNT) {
            fprintf(stderr, "unknown kernel: %s\n", argv[i]);
            return 2;
        }
        selected[k] = 1;
        any_selected = 1;
    }
    /* Runs in table order, not command-line order, and a kernel named twice runs once. */
    for (u32 k = 0; k < KERNEL_COUNT; ++k) {
        if (any_selected && !selected[k]) continue;
        /* Multiplies before dividing to keep the precision: 1400 at 50 percent gives 700. */
        unsigned long long iterations = kernel_iterations[k] * scale / 100u;
        if (iterations == 0) iterations = 1;
        const unsigned long long start = now_ns();
        /* The timed span includes the kernel's own setup, such as filling its buffers. */
        const u32 checksum = kernel_table[k]((u32)iterations);
        const unsigned long long elapsed = now_ns() - start;
        printf("kernel=%s ns=%llu checksum=0x%08X\n", kernel_names[k], elapsed, checksum);
    }
    return 0;
}

#endif
