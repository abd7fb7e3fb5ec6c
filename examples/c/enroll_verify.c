/* Enrolls a finger into a slot and verifies it, through the C interface:
 *   enroll_verify PORT [SLOT] */
#include <quorvane/quorvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void QUORVANE_CALL on_step(void* user, int32_t step, int32_t press, int32_t presses, const char* text)
{
    (void)user;
    (void)step;
    printf("[%d/%d] %s\n", (int)press, (int)presses, text);
}

/* Reports the module's last error and destroys it, so a caller must not touch m afterwards. The
   constant 1 lets main leave with a single return statement. */
static int fail(quorvane_module* m, const char* what)
{
    /* The code and text are read from m, so this has to come before the destroy. */
    fprintf(stderr, "%s: error %d: %s\n", what, (int)quorvane_last_code(m), quorvane_last_text(m));
    quorvane_destroy(m);
    return 1;
}

int main(int argc, char** argv)
{
    quorvane_open_options options;
    quorvane_match match;
    quorvane_module* m;
    uint32_t needed = 0;
    uint8_t* templ;
    int slot = argc > 2 ? atoi(argv[2]) : 1;

    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [SLOT]\n", argv[0]);
        return 2;
    }
    m = quorvane_create();
    if (m == NULL) return 1;
    /* Zeroing comes first: it leaves the options not assigned below at zero, and done later it
       would wipe size. */
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.transport = QUORVANE_SERIAL;
    options.port = argv[1];
    if (quorvane_open(m, &options) != QUORVANE_OK) return fail(m, "open");
    if (quorvane_enroll(m, slot, 3, on_step, NULL) != QUORVANE_OK) return fail(m, "enroll");
    if (quorvane_verify(m, slot, &match) != QUORVANE_OK) return fail(m, "verify");
    printf("slot %d: %s (%d ms)\n", slot, match.matched ? "verified" : "not verified", (int)match.time_ms);

    /* Ask for the size, allocate, read. */
    if (quorvane_get_template(m, slot, NULL, 0, &needed) != QUORVANE_OK) return fail(m, "template size");
    templ = (uint8_t*)malloc(needed);
    if (templ == NULL) return fail(m, "malloc");
    /* needed goes in by value as the buffer's capacity and by address for the resulting length.
       fail releases only the module, so templ is freed here first. */
    if (quorvane_get_template(m, slot, templ, needed, &needed) != QUORVANE_OK) {
        free(templ);
        return fail(m, "template");
    }
    printf("slot %d: template of %u bytes\n", slot, (unsigned)needed);
    free(templ);
    quorvane_destroy(m);
    /* Exit status: 0 for a match, 1 for a mismatch or a failed call, 2 for a missing port. */
    return match.matched ? 0 : 1;
}
