/* The sample's display phase: sets the display mode, draws a pattern of four
   coloured quarters with a white frame into a 32-bit frame buffer in video
   memory, hands it over to be shown at the next vertical blank and polls the
   vertical-blank count (each call is a heartbeat of the host) until two more
   have passed, so the frame is on screen when the entry returns. */
typedef unsigned int u32;

#if defined(ENCORE_GUEST_PSP)
u32 sceDisplay_9C6EAAD7(void);                                            /* vertical-blank count */
int sceDisplay_0E20F177(int mode, int width, int height);                 /* set mode */
int sceDisplay_289D82FE(void *address, int stride, int format, int sync); /* set frame buffer */

#define WIDTH 480
#define HEIGHT 272
#define STRIDE 512
#define FRAME_BUFFER ((volatile u32 *)0x04000000u)

/* 0xAABBGGRR: red in the lowest byte. */
static u32 pattern_pixel(u32 x, u32 y) {
    if (x < 4 || y < 4 || x >= WIDTH - 4 || y >= HEIGHT - 4) return 0xFFFFFFFFu;
    if (y < HEIGHT / 2) return x < WIDTH / 2 ? 0xFF2020E0u : 0xFF20C020u;
    return x < WIDTH / 2 ? 0xFFE02020u : 0xFF20E0E0u;
}

void display_phase(void);
void display_phase(void) {
    if (sceDisplay_0E20F177(0, WIDTH, HEIGHT) != 0) return;
    for (u32 y = 0; y < HEIGHT; ++y) {
        for (u32 x = 0; x < WIDTH; ++x) FRAME_BUFFER[y * STRIDE + x] = pattern_pixel(x, y);
    }
    const u32 start = sceDisplay_9C6EAAD7();
    if (sceDisplay_289D82FE((void *)FRAME_BUFFER, STRIDE, 3, 1) != 0) return;
    while (sceDisplay_9C6EAAD7() - start < 2) {
    }
}
#endif
