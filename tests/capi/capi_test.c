/* SPDX-License-Identifier: Apache-2.0
 *
 * The C interface from C, against two simulators: PORT feeds fingers by
 * itself, MANUAL_PORT never does (a finger wait there lasts until cancelled).
 *   capi_test PORT MANUAL_PORT
 * Prints "ok: ..." per check and "N passed, N failed" at the end.
 */
#include <quorvane/quorvane.h>

#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

static int passed, failed;

static void check(int ok, const char* what, const quorvane_module* m)
{
    if (ok) {
        ++passed;
        printf("ok: %s\n", what);
    } else {
        ++failed;
        printf("FAIL: %s (status %d, code %d, text \"%s\", message \"%s\")\n", what, (int)quorvane_last_status(m),
               (int)quorvane_last_code(m), quorvane_last_text(m), quorvane_last_message(m));
    }
    fflush(stdout);
}

static int empty_texts, place_steps;
static void QUORVANE_CALL on_step(void* user, int32_t step, int32_t press, int32_t presses, const char* text)
{
    (void)press;
    (void)presses;
    ++*(int*)user;
    if (step == QUORVANE_PLACE_FINGER) ++place_steps;
    if (text == NULL || text[0] == '\0') ++empty_texts;
}

static int waits, progress_calls;
static void QUORVANE_CALL on_progress(void* user, int64_t done, int64_t total)
{
    (void)user;
    if (done >= 0 && done <= total) ++progress_calls;
}

static int observed_uploads;
static void QUORVANE_CALL on_observe(void* user, const quorvane_progress* p)
{
    (void)user;
    if (p->size >= sizeof *p && p->kind == QUORVANE_PROGRESS_IMAGE_FROM_MODULE && p->what != NULL) ++observed_uploads;
}

static atomic_int identify_done;
static void QUORVANE_CALL on_wait(void* user, int32_t waiting)
{
    (void)user;
    if (waiting) ++waits;
}

static void pause_ms(int ms)
{
#ifdef _WIN32
    Sleep((DWORD)ms);
#else
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
#endif
}

/* Cancels the handle once the call under way has waited a while; a wait
 * that goes on regardless fails the run instead of hanging it. */
static void cancel_then_watch(quorvane_module* m)
{
    int i;
    pause_ms(500);
    quorvane_cancel(m);
    for (i = 0; i < 600 && !atomic_load(&identify_done); ++i) pause_ms(100);
    if (!atomic_load(&identify_done)) {
        printf("FAIL: the finger wait goes on a minute after quorvane_cancel\n");
        fflush(stdout);
        _Exit(1);
    }
}
#ifdef _WIN32
static DWORD WINAPI canceller(LPVOID m)
{
    cancel_then_watch((quorvane_module*)m);
    return 0;
}
#else
static void* canceller(void* m)
{
    cancel_then_watch((quorvane_module*)m);
    return NULL;
}
#endif

/* A time limit that does not end its wait fails the run instead of hanging it. */
static atomic_int limits_done;
static void watch_limits(void)
{
    int i;
    for (i = 0; i < 600 && !atomic_load(&limits_done); ++i) pause_ms(100);
    if (!atomic_load(&limits_done)) {
        printf("FAIL: a finger wait with a time limit or a cancelled token goes on a minute later\n");
        fflush(stdout);
        _Exit(1);
    }
}
#ifdef _WIN32
static DWORD WINAPI limits_watchdog(LPVOID unused)
{
    (void)unused;
    watch_limits();
    return 0;
}
#else
static void* limits_watchdog(void* unused)
{
    (void)unused;
    watch_limits();
    return NULL;
}
#endif

static quorvane_module* open_with(const char* port, int32_t capacity)
{
    quorvane_open_options o;
    quorvane_module* m = quorvane_create();
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.transport = QUORVANE_SERIAL;
    o.port = port;
    o.baud = 115200;
    o.capacity = capacity;
    check(m != NULL, "a handle is made", NULL);
    if (m == NULL) return NULL;
    check(quorvane_open(m, &o) == QUORVANE_OK && quorvane_is_open(m) == 1, "open and the connection test", m);
    return m;
}

static quorvane_module* open_on(const char* port) { return open_with(port, 500); }

int main(int argc, char** argv)
{
    quorvane_module* m;
    quorvane_module* manual;
    quorvane_match match;
    uint32_t needed = 0, again = 0, templ_len = 0;
    uint8_t* templ;
    uint8_t* copy;
    int32_t status, used = 0;
    int called = 0;

    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT MANUAL_PORT\n", argv[0]);
        return 2;
    }
    printf("library %s\n", quorvane_version());

    m = open_on(argv[1]);
    if (m == NULL) return 1;

    check(quorvane_enroll(m, 7, 3, on_step, &called) == QUORVANE_OK, "enroll slot 7", m);
    check(called >= 3 && place_steps >= 3 && empty_texts == 0, "the enroll callback hears each press with its text", m);
    check(quorvane_is_slot_used(m, 7, &used) == QUORVANE_OK && used == 1, "slot 7 is used after enrolling", m);

    check(quorvane_set_finger_wait_callback(m, on_wait, NULL) == QUORVANE_OK, "a finger-wait callback is taken", m);
    memset(&match, 0xff, sizeof match);
    check(quorvane_verify(m, 7, &match) == QUORVANE_OK && match.matched == 1 && match.slot == 7,
          "verify slot 7 matches", m);
    check(waits == 1, "verify told the finger-wait callback", m);

    /* A template in two calls: how many bytes, then the bytes. */
    check(quorvane_get_template(m, 7, NULL, 0, &needed) == QUORVANE_OK && needed > 0,
          "get_template without a buffer says how many bytes are needed", m);
    templ = (uint8_t*)malloc(needed);
    copy = (uint8_t*)malloc(needed);
    if (templ == NULL || copy == NULL) return 1;
    memset(templ, 0, needed);
    status = quorvane_get_template(m, 7, templ, needed - 1, &again);
    check(status == QUORVANE_ERROR_BUFFER_TOO_SMALL && again == needed && templ[0] == 0 &&
              strstr(quorvane_last_text(m), "needed") != NULL,
          "a buffer one byte short is refused, untouched, with the size needed", m);
    check(quorvane_last_result(m, copy, needed, &again) == QUORVANE_OK && again == needed,
          "the refused call's template is kept on the handle", m);
    check(quorvane_get_template(m, 7, templ, needed, &again) == QUORVANE_OK && again == needed &&
              memcmp(templ, copy, needed) == 0,
          "get_template fills a buffer of the size needed, the same bytes", m);
    templ_len = needed;
    check(quorvane_verify_template(m, 7, templ, needed, &match) == QUORVANE_OK && match.matched == 1,
          "the template read back matches its slot", m);

    /* Errors: the kind, the module's words, a readable message. */
    status = quorvane_verify(m, 0, &match);
    check(status == QUORVANE_ERROR_BAD_INPUT && quorvane_last_status(m) == status &&
              strcmp(quorvane_last_text(m), "Please input correct user id(1~500)") == 0 &&
              quorvane_last_message(m)[0] != '\0',
          "slot 0 is bad input with the dialog's words", m);
    status = quorvane_verify(m, 9, &match);
    check(status == QUORVANE_ERROR_MODULE && quorvane_last_code(m) == 0x12 &&
              strstr(quorvane_last_text(m), "Template is empty") != NULL,
          "an empty slot is the module's refusal with its result code", m);
    check(quorvane_test(m) == QUORVANE_OK && quorvane_last_text(m)[0] == '\0' && quorvane_last_code(m) == 0,
          "a call that succeeds clears the last error", m);
    check(quorvane_verify(m, 7, NULL) == QUORVANE_ERROR_BAD_INPUT, "a NULL result is bad input", m);
    check(quorvane_test(NULL) == QUORVANE_ERROR_BAD_INPUT && strstr(quorvane_last_text(NULL), "NULL") != NULL,
          "a NULL handle is bad input, told to the thread", NULL);
    check(quorvane_read_template_file("/nonexistent/q.fpt", NULL, 0, &needed) == QUORVANE_ERROR_FILE &&
              quorvane_last_text(NULL)[0] != '\0',
          "a missing template file is a file error with its words", NULL);
    check(strcmp(quorvane_last_path(NULL), "/nonexistent/q.fpt") == 0 && quorvane_last_system_error(NULL) == ENOENT,
          "the file error names its path and the system's error number", NULL);
    check(quorvane_check_template_file_writable("/nonexistent/q.fpt") == QUORVANE_ERROR_FILE &&
              quorvane_last_text(NULL)[0] != '\0' && strcmp(quorvane_last_path(NULL), "/nonexistent/q.fpt") == 0 &&
              quorvane_check_image_file_writable("/nonexistent/q.bmp") == QUORVANE_ERROR_FILE,
          "a file that could not be written is told before the finger wait", NULL);
    check(quorvane_check_template_file_writable("capi-writable.fpt") == QUORVANE_OK &&
              quorvane_last_path(NULL)[0] == '\0' &&
              quorvane_read_template_file("capi-writable.fpt", NULL, 0, &needed) == QUORVANE_ERROR_FILE,
          "a writable file is said so, and nothing is left at its name", NULL);

    /* A range identify finds the finger only where the range holds it. */
    check(quorvane_identify_range(m, 7, 7, NULL, &match) == QUORVANE_OK && match.matched == 1 && match.slot == 7,
          "identify over slots 7 .. 7 finds slot 7", m);
    check(quorvane_identify_range(m, 1, 6, NULL, &match) == QUORVANE_ERROR_MODULE && quorvane_last_code(m) == 0x14,
          "identify over slots 1 .. 6 is told they are all empty", m);
    check(quorvane_identify_range(m, 8, 2, NULL, &match) == QUORVANE_ERROR_BAD_INPUT &&
              quorvane_identify_range(m, 1, 501, NULL, &match) == QUORVANE_ERROR_BAD_INPUT,
          "a range backwards or past the capacity is bad input", m);

    /* An image asked for without a buffer is captured once and kept: the
     * pixels come from the handle, not from a second finger. */
    {
        int32_t width = 0, height = 0;
        int before;
        uint8_t* pixels;
        check(quorvane_set_progress_observer(m, on_observe, NULL) == QUORVANE_OK, "a progress observer is taken", m);
        before = waits;
        check(quorvane_capture_image(m, QUORVANE_IMAGE_FULL, NULL, 0, &needed, &width, &height) == QUORVANE_OK &&
                  width > 0 && height > 0 && needed == (uint32_t)(width * height) && waits == before + 1,
              "capture_image without a buffer says the size and the image's width and height", m);
        check(observed_uploads > 0, "the progress observer saw the upload", m);
        pixels = (uint8_t*)malloc(needed);
        if (pixels == NULL) return 1;
        check(quorvane_last_result(m, pixels, needed, &again) == QUORVANE_OK && again == needed && waits == before + 1,
              "the captured pixels are fetched from the handle without another finger wait", m);
        free(pixels);
        quorvane_set_progress_observer(m, NULL, NULL);
    }

    /* A backup of the one slot, its lists read entry by entry, and a compare. */
    {
        quorvane_bulk_result bulk;
        quorvane_bulk_entry entry;
        memset(&bulk, 0, sizeof bulk);
        bulk.size = sizeof bulk;
        entry.size = sizeof entry;
        check(quorvane_backup(m, "capi-backup", &bulk, on_progress, NULL) == QUORVANE_OK && bulk.count == 1 &&
                  bulk.slots == 1 && progress_calls > 0,
              "backup saves the one template and tells its progress", m);
        check(quorvane_get_bulk_entry(m, QUORVANE_BULK_SLOTS, 0, &entry) == QUORVANE_OK && entry.slot == 7,
              "the backup's slot list names slot 7", m);
        check(quorvane_get_bulk_entry(m, QUORVANE_BULK_SLOTS, 1, &entry) == QUORVANE_ERROR_BAD_INPUT,
              "an entry past the list's end is refused", m);
        check(quorvane_compare(m, "capi-backup", &bulk) == QUORVANE_OK && bulk.same == 1 && bulk.differences == 0,
              "compare finds the module and the backup alike", m);
        bulk.size = 4;
        check(quorvane_compare(m, "capi-backup", &bulk) == QUORVANE_ERROR_BAD_INPUT,
              "a struct whose size is short of its fields is refused", m);

        /* A replacing restore deletes what the backup does not hold and
         * leaves the slot already alike alone. */
        check(quorvane_set_param(m, QUORVANE_PARAM_DUPLICATION_CHECK, 0) == QUORVANE_OK &&
                  quorvane_put_template(m, 9, templ, templ_len) == QUORVANE_OK &&
                  quorvane_set_param(m, QUORVANE_PARAM_DUPLICATION_CHECK, 1) == QUORVANE_OK,
              "slot 9 is given a copy", m);
        memset(&bulk, 0, sizeof bulk);
        bulk.size = sizeof bulk;
        check(quorvane_restore(m, "capi-backup", QUORVANE_RESTORE_REPLACE, &bulk, NULL, NULL) == QUORVANE_OK &&
                  bulk.removed == 1 && bulk.same == 1,
              "a replacing restore removes slot 9 and counts slot 7 alike", m);
        check(quorvane_get_bulk_entry(m, QUORVANE_BULK_REMOVED, 0, &entry) == QUORVANE_OK && entry.slot == 9,
              "the removed list names slot 9", m);
        check(quorvane_is_slot_used(m, 9, &used) == QUORVANE_OK && used == 0, "slot 9 is empty after it", m);
        /* A caller of the struct before `removed` keeps its size working, and
         * nothing is written past it. */
        memset(&bulk, 0x5a, sizeof bulk);
        bulk.size = (uint32_t)offsetof(quorvane_bulk_result, removed);
        check(quorvane_restore(m, "capi-backup", QUORVANE_RESTORE_REPLACE, &bulk, NULL, NULL) == QUORVANE_OK &&
                  bulk.same == 1 && bulk.removed == 0x5a5a5a5au,
              "a bulk result of the first size is filled only as far as its size", m);
        check(quorvane_restore(m, "capi-backup", 8, NULL, NULL, NULL) == QUORVANE_ERROR_BAD_INPUT,
              "an unknown restore flag is refused", m);
    }

    /* An open that fails says how far it got; the handle stays usable. */
    {
        quorvane_module* bad = quorvane_create();
        quorvane_open_options o;
        memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.port = "qv-no-such-port";
        check(bad != NULL && quorvane_open(bad, &o) == QUORVANE_ERROR_LINK &&
                  quorvane_last_open_stage(bad) == QUORVANE_STAGE_PORT && quorvane_last_text(bad)[0] != '\0',
              "a port that does not open is a link error at the port stage", bad);
        o.port = argv[2];
        check(quorvane_open(bad, &o) == QUORVANE_OK && quorvane_last_open_stage(bad) == QUORVANE_STAGE_NONE,
              "the same handle then opens a port that works", bad);
        quorvane_destroy(bad);
    }

    /* Cancel from another thread, during a finger wait that would never end. */
    manual = open_on(argv[2]);
    if (manual != NULL) {
#ifdef _WIN32
        HANDLE t = CreateThread(NULL, 0, canceller, manual, 0, NULL);
        status = quorvane_identify(manual, &match);
        atomic_store(&identify_done, 1);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
#else
        pthread_t t;
        pthread_create(&t, NULL, canceller, manual);
        status = quorvane_identify(manual, &match);
        atomic_store(&identify_done, 1);
        pthread_join(t, NULL);
#endif
        check(status == QUORVANE_ERROR_CANCELLED && quorvane_last_status(manual) == QUORVANE_ERROR_CANCELLED,
              "cancel from another thread ends a finger wait", manual);
        check(quorvane_test(manual) == QUORVANE_OK, "the next call starts uncancelled", manual);

        /* A time limit ends a wait with no finger; a token cancelled before
         * its call ends it at once and reaches no other call. */
        {
            quorvane_finger_wait w;
            quorvane_cancel_token* token = quorvane_cancel_token_new();
            uint32_t size = 0;
#ifdef _WIN32
            HANDLE watchdog = CreateThread(NULL, 0, limits_watchdog, NULL, 0, NULL);
#else
            pthread_t watchdog;
            pthread_create(&watchdog, NULL, limits_watchdog, NULL);
#endif
            memset(&w, 0, sizeof w);
            w.size = sizeof w;
            w.timeout_ms = 300;
            check(quorvane_identify_ex(manual, &w, &match) == QUORVANE_ERROR_TIMEOUT &&
                      quorvane_last_status(manual) == QUORVANE_ERROR_TIMEOUT && quorvane_last_text(manual)[0] != '\0',
                  "a finger wait past its time limit is a timeout", manual);
            check(quorvane_capture_image_ex(manual, QUORVANE_IMAGE_FULL, &w, NULL, 0, &size, NULL, NULL) ==
                          QUORVANE_ERROR_TIMEOUT &&
                      quorvane_enroll_ex(manual, 3, 3, NULL, NULL, &w) == QUORVANE_ERROR_TIMEOUT &&
                      quorvane_identify_range(manual, 1, 500, &w, &match) == QUORVANE_ERROR_TIMEOUT,
                  "capture, enroll and a range identify keep the time limit too", manual);
            w.timeout_ms = 0;
            w.cancel = token;
            check(token != NULL && quorvane_cancel_token_cancel(token) == QUORVANE_OK &&
                      quorvane_cancel_token_cancelled(token) == 1,
                  "a token is cancelled before any call", NULL);
            check(quorvane_identify_ex(manual, &w, &match) == QUORVANE_ERROR_CANCELLED &&
                      quorvane_verify_finger_with_template_ex(manual, templ, templ_len, &w, &match) ==
                          QUORVANE_ERROR_CANCELLED,
                  "calls given a token cancelled beforehand end at once", manual);
            check(quorvane_test(manual) == QUORVANE_OK, "the token reaches no call it was not given to", manual);
            w.size = 4;
            check(quorvane_identify_ex(manual, &w, &match) == QUORVANE_ERROR_BAD_INPUT,
                  "a finger wait whose size is short is refused", manual);
            quorvane_cancel_token_free(token);
            atomic_store(&limits_done, 1);
#ifdef _WIN32
            WaitForSingleObject(watchdog, INFINITE);
            CloseHandle(watchdog);
#else
            pthread_join(watchdog, NULL);
#endif
        }

        /* Mirror: the empty module ends holding what the other holds. */
        {
            quorvane_bulk_result bulk;
            int32_t count = -1;
            memset(&bulk, 0, sizeof bulk);
            bulk.size = sizeof bulk;
            check(quorvane_mirror(manual, m, &bulk, NULL, NULL) == QUORVANE_OK && bulk.count == 1,
                  "mirror copies the one template", manual);
            check(quorvane_is_slot_used(manual, 7, &used) == QUORVANE_OK && used == 1 &&
                      quorvane_template_count(manual, &count) == QUORVANE_OK && count == 1,
                  "the mirrored module holds slot 7 and only it", manual);
            check(quorvane_mirror(manual, manual, &bulk, NULL, NULL) == QUORVANE_ERROR_BAD_INPUT &&
                      quorvane_mirror(manual, NULL, &bulk, NULL, NULL) == QUORVANE_ERROR_BAD_INPUT,
                  "a module cannot mirror itself or nothing", manual);
        }
        quorvane_destroy(manual);
    }

    check(quorvane_close(m) == QUORVANE_OK && quorvane_is_open(m) == 0, "close", m);
    check(quorvane_test(m) == QUORVANE_ERROR_LINK, "a closed handle is a link error", m);
    quorvane_destroy(m);

    /* Capacity: 0 takes the module's own (500 here); more than it has is
     * refused at its own stage. */
    {
        quorvane_module* own = open_with(argv[1], 0);
        quorvane_open_options o;
        if (own != NULL) {
            check(quorvane_verify(own, 501, &match) == QUORVANE_ERROR_BAD_INPUT &&
                      strcmp(quorvane_last_text(own), "Please input correct user id(1~500)") == 0,
                  "capacity 0 opens with the module's 500 slots", own);
            memset(&o, 0, sizeof o);
            o.size = sizeof o;
            o.port = argv[1];
            o.capacity = 3000;
            check(quorvane_close(own) == QUORVANE_OK && quorvane_open(own, &o) == QUORVANE_ERROR_MODULE &&
                      quorvane_last_open_stage(own) == QUORVANE_STAGE_CAPACITY,
                  "3000 slots asked of a 500-slot module fail at the capacity stage", own);
            quorvane_destroy(own);
        }
    }
    free(templ);
    free(copy);

    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
