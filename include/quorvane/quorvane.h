/* SPDX-License-Identifier: Apache-2.0
 *
 * quorvane.h: the library's C interface, for C and for any language with a
 * foreign-function interface (C#, VB.NET, Delphi, Python's ctypes, another
 * C++ compiler). Plain C with <stdint.h> types.
 *
 * Binary contract
 *   - Calling convention: cdecl (QUORVANE_CALL is __cdecl on Windows, the
 *     platform's default C convention elsewhere), callbacks included.
 *   - Structs hold only fixed-width integers and pointers, in natural
 *     alignment. A struct the caller fills starts with `size`, which the caller
 *     sets to sizeof the struct it knows; a later version reads and writes
 *     only that much, and new fields only ever go at the end.
 *   - Every function that can fail returns int32_t: QUORVANE_OK (0) or one of
 *     the quorvane_status kinds. No C++ exception ever leaves the library.
 *   - Text is NUL-terminated bytes: UTF-8 on Linux, the ANSI code page on
 *     Windows (as the system's own file functions take it).
 *
 * A handle (quorvane_module) is one connection to one module. Create it, open
 * it, call operations, close it, destroy it. The outcome of the last call on
 * a handle (its result code, its text, the message) stays on the handle until
 * the next call on it. One thread uses a handle at a time, except
 * quorvane_cancel, which any thread may call while the handle exists. Two
 * handles share nothing. Calls that take no handle keep their outcome per
 * thread; read it with a NULL handle.
 *
 * Buffers: the caller allocates. A call that returns bytes takes the buffer,
 * its capacity and a `needed` pointer; it always sets *needed to the size of
 * the whole result. With a NULL buffer it only sets *needed (QUORVANE_OK);
 * with too small a buffer it writes nothing and returns
 * QUORVANE_ERROR_BUFFER_TOO_SMALL. The result is also kept on the handle
 * until the next call, so quorvane_last_result fetches it again without
 * repeating the operation (a second finger capture, say).
 *
 * Pointers the library returns (texts, bulk entries) are owned by the library
 * and valid until the next call on the same handle or its destruction. The
 * readers (quorvane_last_*, quorvane_is_*, quorvane_enroll_wait_failed,
 * quorvane_get_bulk_entry) and quorvane_cancel leave the outcome as it is.
 * For a NULL handle: until the thread's next handle-less call.
 * quorvane_version's is valid for ever.
 */
#ifndef QUORVANE_QUORVANE_H
#define QUORVANE_QUORVANE_H

#include <stdint.h>

/* The C functions' export mark. Its own name: on Windows they live in
 * quorvane.dll while the C++ headers' QUORVANE_C_API marks the static library,
 * so either header may come first. */
#ifndef QUORVANE_C_API
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(QUORVANE_BUILDING_DLL)
#define QUORVANE_C_API __declspec(dllexport)
#else
#define QUORVANE_C_API __declspec(dllimport)
#endif
#else
#define QUORVANE_C_API __attribute__((visibility("default")))
#endif
#endif

#if defined(_WIN32) || defined(__CYGWIN__)
#define QUORVANE_CALL __cdecl
#else
#define QUORVANE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The status of every call. The values are fixed for good; new kinds get new
 * numbers. */
enum quorvane_status {
    QUORVANE_OK = 0,
    QUORVANE_ERROR_MODULE = 1,    /* the module answered and refused: quorvane_last_code is its result code */
    QUORVANE_ERROR_LINK = 2,      /* no answer, a bad packet, a port that would not open */
    QUORVANE_ERROR_CANCELLED = 3, /* quorvane_cancel or quorvane_request_stop */
    QUORVANE_ERROR_BAD_INPUT = 4, /* refused before anything was sent (a slot out of range, a NULL argument) */
    QUORVANE_ERROR_FILE = 5,      /* a file or folder could not be read or written: see quorvane_last_path */
    QUORVANE_ERROR_TIMEOUT = 6,   /* a finger wait given a time limit (quorvane_finger_wait) ended without a finger */
    /* The C interface's own. */
    QUORVANE_ERROR_BUFFER_TOO_SMALL = 64, /* *needed says how much to allocate */
    QUORVANE_ERROR_OUT_OF_MEMORY = 65,
    QUORVANE_ERROR_INTERNAL = 66  /* a failure of the library itself; the message says what */
};

typedef struct quorvane_module quorvane_module;

/* ---- Library -------------------------------------------------------- */

/* "MAJOR.MINOR.PATCH" */
QUORVANE_C_API const char* QUORVANE_CALL quorvane_version(void);

/* Asks every handle of the process to give up its wait on the link, as for a
 * program that must end; safe in a signal handler. Stays raised until cleared. */
QUORVANE_C_API void QUORVANE_CALL quorvane_request_stop(void);
QUORVANE_C_API void QUORVANE_CALL quorvane_clear_stop_request(void);

/* ---- The outcome of the last call ----------------------------------- */

/* Each takes a handle, or NULL for the calling thread's last handle-less call. */
/* The status the last call returned. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_last_status(const quorvane_module* module);
/* The module's result code for QUORVANE_ERROR_MODULE (the RES_* values), 2 for
 * a link failure, the failed step's code for an open; 0 otherwise. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_last_code(const quorvane_module* module);
/* The text Quorvane's dialog shows for the outcome ("Template is empty");
 * "" after success. */
QUORVANE_C_API const char* QUORVANE_CALL quorvane_last_text(const quorvane_module* module);
/* The library's message for the failure, for a log; "" after success. */
QUORVANE_C_API const char* QUORVANE_CALL quorvane_last_message(const quorvane_module* module);
/* A store refused as a duplicate: the slot that already holds the finger; else 0. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_last_slot(const quorvane_module* module);
/* QUORVANE_ERROR_FILE: the file or folder concerned ("" when none was named)
 * and the system's error number (errno; 0 when the system gave none). */
QUORVANE_C_API const char* QUORVANE_CALL quorvane_last_path(const quorvane_module* module);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_last_system_error(const quorvane_module* module);

/* The last call's result bytes again (see Buffers above). */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_last_result(quorvane_module* module, void* buffer,
                                                          uint32_t capacity, uint32_t* needed);

/* ---- Handles and opening -------------------------------------------- */

/* NULL only when out of memory. */
QUORVANE_C_API quorvane_module* QUORVANE_CALL quorvane_create(void);
/* Closes the link and frees the handle; NULL is ignored. No other thread may
 * use the handle then, quorvane_cancel included. */
QUORVANE_C_API void QUORVANE_CALL quorvane_destroy(quorvane_module* module);

enum quorvane_transport { QUORVANE_SERIAL = 0, QUORVANE_USB = 1 };

/* Told each message the link has for the operator (text, caption), from the
 * thread running the call. */
typedef void(QUORVANE_CALL* quorvane_message_fn)(void* user, const char* text, const char* caption);

typedef struct quorvane_open_options {
    uint32_t size;          /* sizeof(quorvane_open_options) */
    int32_t transport;      /* quorvane_transport */
    const char* port;       /* serial: the device (/dev/ttyUSB0, COM3); USB: NULL or "" for the first drive
                               whose module answers, a drive, or a virtual drive ("tcp:127.0.0.1:PORT") */
    uint32_t baud;          /* 9600 ... 921600; 0: 115200 */
    uint32_t device_id;     /* the module's id, 0 .. 255 */
    int32_t secure;         /* nonzero: run the key exchange; the open fails if it does not succeed */
    int32_t capacity;       /* template slots: 0, the module's own, found at open; 500 or 3000 bounds the
                               slots to that many, and the open fails at QUORVANE_STAGE_CAPACITY when the
                               module has fewer */
    quorvane_message_fn messages; /* may be NULL: then nothing is said */
    void* messages_user;
} quorvane_open_options;

/* How far a failed open got (quorvane_last_open_stage). */
enum quorvane_open_stage {
    QUORVANE_STAGE_NONE = 0,
    QUORVANE_STAGE_PORT = 1,            /* the port would not open, or no USB drive answered */
    QUORVANE_STAGE_CONNECTION_TEST = 2, /* it opened, but the module failed the connection test */
    QUORVANE_STAGE_KEY_EXCHANGE = 3,    /* the key exchange asked for failed */
    QUORVANE_STAGE_CAPACITY = 4         /* the module has fewer slots than the capacity asked for */
};

/* Opens the link and tests the connection. A handle that is open is closed
 * first. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_open(quorvane_module* module, const quorvane_open_options* options);
/* The last open's failed stage (quorvane_open_stage) and, for a key exchange,
 * why (may be ""). */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_last_open_stage(const quorvane_module* module);
QUORVANE_C_API const char* QUORVANE_CALL quorvane_last_open_reason(const quorvane_module* module);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_close(quorvane_module* module);
/* 1 or 0. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_is_open(const quorvane_module* module);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_is_secure(const quorvane_module* module);

/* Ends the running call on the handle with QUORVANE_ERROR_CANCELLED, a wait on
 * the link included; from any thread. The next call starts uncancelled. The
 * handle's outcome stays that of the call it ends. With no call running it
 * does nothing: a cancel that comes before its call is lost. To cancel a call
 * that may not have started yet, give it a quorvane_cancel_token. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_cancel(quorvane_module* module);

/* Cancels one call, also one that has not started yet: give the token to the
 * call (quorvane_finger_wait) and cancel it from any thread at any time. A
 * token cancelled before its call starts ends that call at once; it never
 * reaches a call it was not given to. Cancelled stays cancelled: a token is
 * for one call, or for several meant to end together. A call holds what it
 * needs of the token, so freeing it while a call runs is safe. */
typedef struct quorvane_cancel_token quorvane_cancel_token;
/* NULL only when out of memory. */
QUORVANE_C_API quorvane_cancel_token* QUORVANE_CALL quorvane_cancel_token_new(void);
/* NULL is ignored. */
QUORVANE_C_API void QUORVANE_CALL quorvane_cancel_token_free(quorvane_cancel_token* token);
/* Any thread; QUORVANE_ERROR_BAD_INPUT for NULL. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_cancel_token_cancel(quorvane_cancel_token* token);
/* 1 or 0. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_cancel_token_cancelled(const quorvane_cancel_token* token);

/* How long a finger wait may last and what can end it early, for the _ex
 * calls and quorvane_identify_range; NULL there waits as long as it takes.
 * Each wait counts on its own: every press and every lift of an enrollment.
 * Past timeout_ms the call returns QUORVANE_ERROR_TIMEOUT and leaves the
 * module as a cancel would; a cancelled token, QUORVANE_ERROR_CANCELLED. */
typedef struct quorvane_finger_wait {
    uint32_t size;                  /* sizeof(quorvane_finger_wait) */
    int32_t timeout_ms;             /* 0 or below: no limit */
    quorvane_cancel_token* cancel;  /* may be NULL */
} quorvane_finger_wait;

/* ---- Callbacks ------------------------------------------------------ */

/* Every callback runs on the thread of the call that reports, before that
 * call returns. It must not call into the same handle (quorvane_cancel and
 * quorvane_set_led excepted). */

enum quorvane_enroll_step {
    QUORVANE_PLACE_FINGER = 0, /* press `press` of `presses` */
    QUORVANE_LIFT_FINGER = 1,
    QUORVANE_TRY_AGAIN = 2,    /* bad quality, a rolled finger: the same press again */
    QUORVANE_EXTRA_PRESS = 3   /* the module asked for one more press */
};
typedef void(QUORVANE_CALL* quorvane_enroll_fn)(void* user, int32_t step, int32_t press, int32_t presses,
                                                const char* text);

/* Bytes (or items) done of a total. */
typedef void(QUORVANE_CALL* quorvane_progress_fn)(void* user, int64_t done, int64_t total);

enum quorvane_progress_kind {
    QUORVANE_PROGRESS_IMAGE_TO_MODULE = 0,
    QUORVANE_PROGRESS_IMAGE_FROM_MODULE = 1,
    QUORVANE_PROGRESS_FIRMWARE = 2,
    QUORVANE_PROGRESS_BACKUP = 3,
    QUORVANE_PROGRESS_RESTORE = 4
};
/* Filled by the library; read only the fields up to `size`. */
typedef struct quorvane_progress {
    uint32_t size;
    int32_t kind;         /* quorvane_progress_kind */
    const char* what;     /* the transfer's name ("Uploading image"); valid during the callback */
    int32_t percent;      /* as the dialog shows it */
    uint32_t baud;        /* the line's rate; 0 on a USB drive */
    int64_t done;         /* payload bytes moved */
    int64_t total;
    int64_t items;        /* backup, restore: slots done of items_total */
    int64_t items_total;
    int64_t wire_done;    /* bytes that crossed the line, framing and answers included */
    int64_t wire_left;
} quorvane_progress;
typedef void(QUORVANE_CALL* quorvane_observer_fn)(void* user, const quorvane_progress* progress);

/* Every transfer of the handle as it goes; NULL removes it. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_set_progress_observer(quorvane_module* module, quorvane_observer_fn fn,
                                                                    void* user);
/* Told 1 when a call starts waiting for a finger, 0 once it is captured. */
typedef void(QUORVANE_CALL* quorvane_finger_wait_fn)(void* user, int32_t waiting);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_set_finger_wait_callback(quorvane_module* module,
                                                                       quorvane_finger_wait_fn fn, void* user);

/* ---- Fingers -------------------------------------------------------- */

/* A match that fails is an outcome (matched 0), not an error. */
typedef struct quorvane_match {
    int32_t matched;  /* 1 or 0 */
    int32_t slot;     /* the slot matched (identify) or asked for (verify) */
    int32_t learn;    /* the module's learn result */
    int32_t time_ms;
} quorvane_match;

/* An 8-bit grey image, row by row, width * height bytes. Filled by the caller
 * when it is passed in. */
typedef struct quorvane_image {
    uint32_t size;    /* sizeof(quorvane_image) */
    int32_t width;
    int32_t height;
    const uint8_t* pixels;
} quorvane_image;

enum quorvane_image_kind { QUORVANE_IMAGE_FULL = 0, QUORVANE_IMAGE_QUARTER = 1 };

/* presses: 0 for 3. fn may be NULL. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_enroll(quorvane_module* module, int32_t slot, int32_t presses,
                                                     quorvane_enroll_fn fn, void* user);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_enroll_from_images(quorvane_module* module, int32_t slot,
                                                                 const quorvane_image* images, uint32_t count);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_verify(quorvane_module* module, int32_t slot, quorvane_match* result);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_identify(quorvane_module* module, quorvane_match* result);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_verify_image(quorvane_module* module, int32_t slot,
                                                           const quorvane_image* image, quorvane_match* result);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_identify_image(quorvane_module* module, const quorvane_image* image,
                                                             quorvane_match* result);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_verify_template(quorvane_module* module, int32_t slot,
                                                              const uint8_t* templ, uint32_t length,
                                                              quorvane_match* result);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_identify_template(quorvane_module* module, const uint8_t* templ,
                                                                uint32_t length, quorvane_match* result);
/* Waits for a finger and compares it with a PC-side template (slot, learn 0). */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_verify_finger_with_template(quorvane_module* module,
                                                                          const uint8_t* templ, uint32_t length,
                                                                          quorvane_match* result);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_finger_present(quorvane_module* module, int32_t* present);
/* Waits for a finger and uploads its image: width * height bytes into pixels. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_capture_image(quorvane_module* module, int32_t kind, uint8_t* pixels,
                                                            uint32_t capacity, uint32_t* needed, int32_t* width,
                                                            int32_t* height);

/* The finger-waiting calls with a time limit and a cancel token; wait may be
 * NULL. Otherwise as the calls above. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_enroll_ex(quorvane_module* module, int32_t slot, int32_t presses,
                                                        quorvane_enroll_fn fn, void* user,
                                                        const quorvane_finger_wait* wait);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_verify_ex(quorvane_module* module, int32_t slot,
                                                        const quorvane_finger_wait* wait, quorvane_match* result);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_identify_ex(quorvane_module* module, const quorvane_finger_wait* wait,
                                                          quorvane_match* result);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_verify_finger_with_template_ex(quorvane_module* module,
                                                                             const uint8_t* templ, uint32_t length,
                                                                             const quorvane_finger_wait* wait,
                                                                             quorvane_match* result);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_capture_image_ex(quorvane_module* module, int32_t kind,
                                                               const quorvane_finger_wait* wait, uint8_t* pixels,
                                                               uint32_t capacity, uint32_t* needed, int32_t* width,
                                                               int32_t* height);
/* Identifies among slots first .. last only (1 <= first <= last <= capacity);
 * wait may be NULL. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_identify_range(quorvane_module* module, int32_t first, int32_t last,
                                                             const quorvane_finger_wait* wait,
                                                             quorvane_match* result);

/* The last call's comparison, also one that failed. */
typedef struct quorvane_match_attempt {
    int32_t compared;  /* 1: a comparison ran in the last operation */
    int32_t result;    /* 0: matched; else the module's verdict or refusal */
    int32_t slot;
    int32_t learn;
    int32_t time_ms;
} quorvane_match_attempt;
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_last_match(quorvane_module* module, quorvane_match_attempt* attempt);
/* The last enroll failed in a finger wait, not in the module's processing: 1 or 0. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_enroll_wait_failed(const quorvane_module* module);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_set_led(quorvane_module* module, int32_t on);

/* ---- The template store (slots 1 .. capacity) ----------------------- */

QUORVANE_C_API int32_t QUORVANE_CALL quorvane_test(quorvane_module* module);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_template_count(quorvane_module* module, int32_t* count);
/* The enrolled slots, ascending; *needed counts slots, not bytes. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_enrolled_slots(quorvane_module* module, int32_t* slots,
                                                             uint32_t capacity, uint32_t* needed);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_is_slot_used(quorvane_module* module, int32_t slot, int32_t* used);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_first_empty_slot(quorvane_module* module, int32_t* slot);
/* A store with none damaged is refused (QUORVANE_ERROR_MODULE, RES_NO_BROKEN_ID). */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_broken_slots(quorvane_module* module, int32_t* count, int32_t* first);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_get_template(quorvane_module* module, int32_t slot, uint8_t* buffer,
                                                           uint32_t capacity, uint32_t* needed);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_put_template(quorvane_module* module, int32_t slot,
                                                           const uint8_t* templ, uint32_t length);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_delete_template(quorvane_module* module, int32_t slot);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_delete_all(quorvane_module* module);

/* ---- Maintenance ---------------------------------------------------- */

enum quorvane_param {
    QUORVANE_PARAM_DEVICE_ID = 0,
    QUORVANE_PARAM_SECURITY_LEVEL = 1,
    QUORVANE_PARAM_DUPLICATION_CHECK = 2,
    QUORVANE_PARAM_BAUDRATE = 3, /* 1 .. 8: 9600 ... 921600 */
    QUORVANE_PARAM_AUTO_LEARN = 4
};
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_get_param(quorvane_module* module, int32_t param, uint32_t* value);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_set_param(quorvane_module* module, int32_t param, uint32_t value);
/* The serial number and its NUL; *needed counts the NUL. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_serial_number(quorvane_module* module, char* buffer, uint32_t capacity,
                                                            uint32_t* needed);
/* At most 16 bytes. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_set_serial_number(quorvane_module* module, const char* sn);

typedef struct quorvane_clock {
    int32_t year, month, day, hour, minute, second;
} quorvane_clock;
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_get_clock(quorvane_module* module, quorvane_clock* time);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_set_clock(quorvane_module* module, const quorvane_clock* time);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_enter_standby(quorvane_module* module);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_calibrate_sensor(quorvane_module* module);
/* fn may be NULL. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_upgrade_firmware(quorvane_module* module, const uint8_t* image,
                                                               uint32_t length, quorvane_progress_fn fn, void* user);

/* ---- Backups -------------------------------------------------------- */

/* What a backup, restore or compare did; filled also when it failed partway
 * (then the status is the failure). The lists are read one entry at a time
 * with quorvane_get_bulk_entry. */
typedef struct quorvane_bulk_result {
    uint32_t size;          /* sizeof(quorvane_bulk_result) */
    int32_t count;          /* templates saved or restored */
    int32_t stopped_at;     /* the slot whose failure ended the run early; 0 when none did */
    int32_t verified;       /* restore with verify: read back the same */
    int32_t same;           /* compare: slots alike in the module and the folder */
    uint32_t skipped;       /* entries of QUORVANE_BULK_SKIPPED */
    uint32_t mismatched;    /* of QUORVANE_BULK_MISMATCHED */
    uint32_t differences;   /* of QUORVANE_BULK_DIFFERENCES */
    uint32_t slots;         /* of QUORVANE_BULK_SLOTS: the slots read (backup) or stored (restore) */
    /* Added later: a caller whose size ends before a field is not given it. */
    uint32_t removed;       /* of QUORVANE_BULK_REMOVED */
} quorvane_bulk_result;

enum quorvane_bulk_list {
    QUORVANE_BULK_SKIPPED = 0,    /* passed over, with the reason */
    QUORVANE_BULK_MISMATCHED = 1, /* restored, but read back otherwise */
    QUORVANE_BULK_DIFFERENCES = 2,/* where: "module", "folder" or "different" */
    QUORVANE_BULK_SLOTS = 3,
    QUORVANE_BULK_REMOVED = 4     /* replacing restore, mirror: deleted, the source not holding them */
};
/* One entry of the last bulk call's list; texts owned by the handle. */
typedef struct quorvane_bulk_entry {
    uint32_t size;          /* sizeof(quorvane_bulk_entry) */
    int32_t slot;
    const char* file;       /* "" when none */
    const char* reason;     /* skipped, mismatched: why; differences: where */
} quorvane_bulk_entry;

enum quorvane_restore_flags {
    QUORVANE_RESTORE_VERIFY = 1,
    QUORVANE_RESTORE_FORCE = 2,   /* into a module whose capacity or template size differs */
    /* The module ends holding exactly the backup: slots it does not hold are
     * deleted (QUORVANE_BULK_REMOVED), the ones that differ rewritten, every
     * one stored read back (verify implied); `same` counts those already
     * alike. Without it a restore only fills empty slots and stops at a used
     * one. */
    QUORVANE_RESTORE_REPLACE = 4
};

/* result may be NULL; fn may be NULL. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_backup(quorvane_module* module, const char* folder,
                                                     quorvane_bulk_result* result, quorvane_progress_fn fn,
                                                     void* user);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_restore(quorvane_module* module, const char* folder, uint32_t flags,
                                                      quorvane_bulk_result* result, quorvane_progress_fn fn,
                                                      void* user);
/* What differs between the module and a backup folder, by slot. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_compare(quorvane_module* module, const char* folder,
                                                      quorvane_bulk_result* result);
/* Makes target hold exactly what source holds, as a replacing restore from a
 * backup of source would, with no folder between. source is only read; it is
 * another open handle, used by no other thread meanwhile (quorvane_cancel on
 * either stops the run). The outcome and the lists are target's. fn: the
 * slots read from source, then the slots target is given. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_mirror(quorvane_module* target, quorvane_module* source,
                                                     quorvane_bulk_result* result, quorvane_progress_fn fn,
                                                     void* user);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_get_bulk_entry(quorvane_module* module, int32_t list, uint32_t index,
                                                             quorvane_bulk_entry* entry);

/* ---- Discovery (no handle) ------------------------------------------ */

/* The serial ports, one path per line ('\n' after each), then the NUL. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_list_serial_ports(char* buffer, uint32_t capacity, uint32_t* needed);
/* The USB drives that could hold a module, the same way. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_list_usb_drives(char* buffer, uint32_t capacity, uint32_t* needed);

typedef struct quorvane_scan_result {
    uint32_t size;          /* sizeof(quorvane_scan_result) */
    int32_t found;          /* a module passed the connection test */
    int32_t port_opened;
    uint32_t baud;          /* the rate it answered at */
    int32_t device_id_read;
    uint32_t device_id;
} quorvane_scan_result;
/* Tries one serial port at each baud rate, 115200 first, until a module answers. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_scan_port(const char* port, uint32_t device_id,
                                                        quorvane_scan_result* result);

/* ---- Files and limits (no handle) ----------------------------------- */

QUORVANE_C_API int32_t QUORVANE_CALL quorvane_read_template_file(const char* path, uint8_t* buffer, uint32_t capacity,
                                                                 uint32_t* needed);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_write_template_file(const char* path, const uint8_t* templ,
                                                                  uint32_t length);
/* A .bmp file as the tools open it, as 8-bit grey. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_read_image_file(const char* path, uint8_t* pixels, uint32_t capacity,
                                                              uint32_t* needed, int32_t* width, int32_t* height);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_write_image_file(const char* path, const quorvane_image* image);
/* Whether quorvane_write_template_file / quorvane_write_image_file could
 * write path now, tried as they write, with nothing left at the name: for a
 * tool with a finger wait or a long transfer before its write. Fails as that
 * write would (QUORVANE_ERROR_FILE, "Save Fail!!!..."). */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_check_template_file_writable(const char* path);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_check_image_file_writable(const char* path);
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_read_firmware_file(const char* path, uint8_t* buffer, uint32_t capacity,
                                                                 uint32_t* needed);
/* A fresh host key pair for the secure link (path NULL or "": the default
 * place). An existing file is kept, and an error, unless replace. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_make_host_key_file(const char* path, int32_t replace);
/* A result code as the tools show it ("Result : Fail\r\n..."), with its NUL. */
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_result_text(int32_t code, char* buffer, uint32_t capacity,
                                                          uint32_t* needed);

typedef struct quorvane_limits {
    uint32_t size;               /* sizeof(quorvane_limits) */
    int32_t template_bytes;      /* the largest template */
    int32_t image_pixels;        /* the largest image (width * height) */
    int32_t serial_number_bytes;
    int32_t enroll_images;       /* images quorvane_enroll_from_images takes at most */
    int32_t enroll_image_pixels;
    int32_t raw_image_width;
    int32_t raw_image_height;
    int64_t firmware_bytes;
} quorvane_limits;
QUORVANE_C_API int32_t QUORVANE_CALL quorvane_get_limits(quorvane_limits* limits);

#ifdef __cplusplus
}
#endif

#endif
