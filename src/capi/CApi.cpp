// SPDX-License-Identifier: Apache-2.0
//
// The C interface on the public C++ API. Every entry point goes through
// Call(), which clears the handle's outcome, runs the body and turns whatever
// it throws into a status and the outcome: no exception leaves this file.
#include <quorvane/Discovery.h>
#include <quorvane/Files.h>
#include <quorvane/Limits.h>
#include <quorvane/Module.h>
#include <quorvane/Texts.h>

// The C++ headers mark nothing for export on Windows; the C functions are
// what quorvane.dll exports.
#define QUORVANE_BUILDING_DLL
#include <quorvane/quorvane.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Outcome {
    int32_t status = QUORVANE_OK;
    int32_t code = 0;
    int32_t slot = 0;
    int32_t stage = QUORVANE_STAGE_NONE;
    std::string text;
    std::string message;
    std::string reason;
    std::string path;
    int32_t systemError = 0;
    std::vector<uint8_t> result;

    void clear() noexcept
    {
        status = QUORVANE_OK;
        code = slot = systemError = 0;
        stage = QUORVANE_STAGE_NONE;
        text.clear();
        message.clear();
        reason.clear();
        path.clear();
        result.clear();
    }
};

// A failure of the C layer itself (an argument, a buffer), thrown inside a body.
struct CFailure {
    int32_t status;
    std::string message;
};

[[noreturn]] void Fail(int32_t status, std::string message) { throw CFailure{status, std::move(message)}; }

void Need(bool ok, const char* what)
{
    if (!ok) Fail(QUORVANE_ERROR_BAD_INPUT, what);
}

int32_t StatusOf(quorvane::ErrorKind kind)
{
    switch (kind) {
    case quorvane::ErrorKind::Module: return QUORVANE_ERROR_MODULE;
    case quorvane::ErrorKind::Link: return QUORVANE_ERROR_LINK;
    case quorvane::ErrorKind::Cancelled: return QUORVANE_ERROR_CANCELLED;
    case quorvane::ErrorKind::BadInput: return QUORVANE_ERROR_BAD_INPUT;
    case quorvane::ErrorKind::File: return QUORVANE_ERROR_FILE;
    case quorvane::ErrorKind::Timeout: return QUORVANE_ERROR_TIMEOUT;
    }
    return QUORVANE_ERROR_INTERNAL;
}

int32_t StageOf(quorvane::OpenStage stage)
{
    switch (stage) {
    case quorvane::OpenStage::Port: return QUORVANE_STAGE_PORT;
    case quorvane::OpenStage::ConnectionTest: return QUORVANE_STAGE_CONNECTION_TEST;
    case quorvane::OpenStage::KeyExchange: return QUORVANE_STAGE_KEY_EXCHANGE;
    case quorvane::OpenStage::Capacity: return QUORVANE_STAGE_CAPACITY;
    }
    return QUORVANE_STAGE_NONE;
}

// Runs body with out as the call's outcome. Storing the outcome may itself
// run out of memory; then only the status is left.
template <class Body>
int32_t Call(Outcome& out, Body&& body) noexcept
{
    out.clear();
    try {
        try {
            body();
            return QUORVANE_OK;
        } catch (const quorvane::OpenError& e) {
            out.status = StatusOf(e.kind());
            out.code = e.code();
            out.stage = StageOf(e.stage());
            out.text = e.text();
            out.message = e.what();
            out.reason = e.reason();
        } catch (const quorvane::Error& e) {
            out.status = StatusOf(e.kind());
            out.code = e.code();
            out.slot = e.slot();
            out.text = e.text();
            out.message = e.what();
            out.path = e.path();
            out.systemError = e.systemError();
        } catch (const CFailure& e) {
            out.status = e.status;
            out.text = e.message;
            out.message = e.message;
        } catch (const std::bad_alloc&) {
            out.status = QUORVANE_ERROR_OUT_OF_MEMORY;
            out.text = out.message = "out of memory";
        } catch (const std::exception& e) {
            out.status = QUORVANE_ERROR_INTERNAL;
            out.message = e.what();
            out.text = out.message;
        } catch (...) {
            out.status = QUORVANE_ERROR_INTERNAL;
            out.text = out.message = "unknown failure";
        }
    } catch (...) {
        if (out.status == QUORVANE_OK) out.status = QUORVANE_ERROR_OUT_OF_MEMORY;
    }
    return out.status;
}

// Handle-less calls keep their outcome per thread.
Outcome& ThreadOutcome()
{
    thread_local Outcome outcome;
    return outcome;
}

// Keeps the bytes as the call's result and copies them out when they fit.
void Deliver(Outcome& out, const void* data, size_t bytes, void* buffer, uint32_t capacity, uint32_t* needed,
             size_t unit = 1)
{
    Need(buffer || needed, "both the buffer and needed are NULL");
    if (bytes / unit > UINT32_MAX) Fail(QUORVANE_ERROR_INTERNAL, "the result is larger than 4 GiB");
    const auto count = static_cast<uint32_t>(bytes / unit);
    const auto* p = static_cast<const uint8_t*>(data);
    out.result.assign(p, p + bytes);
    if (needed) *needed = count;
    if (!buffer) return;
    if (capacity < count)
        Fail(QUORVANE_ERROR_BUFFER_TOO_SMALL, "the buffer holds " + std::to_string(capacity) + ", " +
                                                  std::to_string(count) + " are needed");
    if (bytes) std::memcpy(buffer, p, bytes);
}

void DeliverText(Outcome& out, const std::string& text, char* buffer, uint32_t capacity, uint32_t* needed)
{
    Deliver(out, text.c_str(), text.size() + 1, buffer, capacity, needed);
}

std::vector<uint8_t> Bytes(const uint8_t* data, uint32_t length)
{
    Need(data || length == 0, "the data is NULL");
    return length ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
}

std::string Text(const char* text, const char* what)
{
    Need(text != nullptr, what);
    return text;
}

// The size of a struct's first version, which callers built then pass for
// ever. A struct that grows keeps that size here (offsetof its first new
// field), and a field past a caller's size is taken as its default.
template <class T>
constexpr uint32_t FirstSize()
{
    return sizeof(T);
}
template <>
constexpr uint32_t FirstSize<quorvane_bulk_result>()
{
    return offsetof(quorvane_bulk_result, removed);
}

template <class T>
void NeedSize(const T* p, const char* what)
{
    Need(p != nullptr, what);
    Need(p->size >= FirstSize<T>(), (std::string(what) + ": size is smaller than the struct").c_str());
}

// Copies a struct the library fills, as far as the caller's size says.
template <class T>
void Fill(T* dst, T src, const char* what)
{
    NeedSize(dst, what);
    src.size = dst->size;
    std::memcpy(dst, &src, dst->size < sizeof(T) ? dst->size : sizeof(T));
}

quorvane::Image ImageOf(const quorvane_image* image)
{
    NeedSize(image, "image");
    Need(image->width >= 0 && image->height >= 0, "image: a negative width or height");
    const size_t n = static_cast<size_t>(image->width) * static_cast<size_t>(image->height);
    Need(image->pixels || n == 0, "image: pixels is NULL");
    quorvane::Image out;
    out.width = image->width;
    out.height = image->height;
    out.pixels.assign(image->pixels, image->pixels + n);
    return out;
}

quorvane::Param ParamOf(int32_t param)
{
    Need(param >= QUORVANE_PARAM_DEVICE_ID && param <= QUORVANE_PARAM_AUTO_LEARN, "param is no quorvane_param");
    return static_cast<quorvane::Param>(param);
}

void PutMatch(quorvane_match* out, const quorvane::MatchResult& r)
{
    out->matched = r.matched ? 1 : 0;
    out->slot = r.slot;
    out->learn = r.learn;
    out->time_ms = static_cast<int32_t>(r.time.count());
}

}  // namespace

struct quorvane_cancel_token {
    quorvane::CancelToken token;
};

namespace {

// NULL: the call waits as long as it takes, as the plain one does.
quorvane::FingerWait WaitOf(const quorvane_finger_wait* wait)
{
    quorvane::FingerWait w;
    if (!wait) return w;
    NeedSize(wait, "wait");
    if (wait->timeout_ms > 0) w.timeout = std::chrono::milliseconds(wait->timeout_ms);
    if (wait->cancel) w.cancel = wait->cancel->token;
    return w;
}

quorvane::ProgressCallback ProgressOf(quorvane_progress_fn fn, void* user)
{
    if (!fn) return {};
    return [fn, user](long long done, long long total) { fn(user, done, total); };
}

}  // namespace

struct quorvane_module {
    Outcome last;
    // Guards the Module's coming and going against quorvane_cancel; the
    // calls themselves run outside it, as the Module allows.
    std::mutex presence;
    std::unique_ptr<quorvane::Module> module;
    quorvane_observer_fn observer = nullptr;
    void* observerUser = nullptr;
    quorvane_finger_wait_fn fingerWait = nullptr;
    void* fingerWaitUser = nullptr;
    quorvane::BulkResult bulk;

    quorvane::Module& open()
    {
        if (!module) throw quorvane::Error(quorvane::ErrorKind::Link, quorvane::result::CommFail, "The module is not open");
        return *module;
    }

    void applyCallbacks()
    {
        if (!module) return;
        if (observer) {
            const quorvane_observer_fn fn = observer;
            void* user = observerUser;
            module->setProgressObserver([fn, user](const quorvane::Progress& p) {
                quorvane_progress c{};
                c.size = sizeof c;
                c.kind = static_cast<int32_t>(p.kind);
                c.what = p.what.c_str();
                c.percent = p.percent;
                c.baud = p.baud;
                c.done = p.done;
                c.total = p.total;
                c.items = p.items;
                c.items_total = p.itemsTotal;
                c.wire_done = p.wireDone;
                c.wire_left = p.wireLeft;
                fn(user, &c);
            });
        } else {
            module->setProgressObserver({});
        }
        if (fingerWait) {
            const quorvane_finger_wait_fn fn = fingerWait;
            void* user = fingerWaitUser;
            module->setFingerWaitCallback([fn, user](bool waiting) { fn(user, waiting ? 1 : 0); });
        } else {
            module->setFingerWaitCallback({});
        }
    }
};

namespace {

const Outcome& OutcomeOf(const quorvane_module* h) { return h ? h->last : ThreadOutcome(); }

// The one pattern of a handle's call: its outcome on the handle.
template <class Body>
int32_t OnHandle(quorvane_module* h, Body&& body) noexcept
{
    if (!h) {
        return Call(ThreadOutcome(), [] { Fail(QUORVANE_ERROR_BAD_INPUT, "the handle is NULL"); });
    }
    return Call(h->last, [&] { body(*h); });
}

// ... and on its open Module.
template <class Body>
int32_t OnModule(quorvane_module* h, Body&& body) noexcept
{
    return OnHandle(h, [&](quorvane_module& c) { body(c.open(), c); });
}

template <class Body>
int32_t Handleless(Body&& body) noexcept
{
    return Call(ThreadOutcome(), std::forward<Body>(body));
}

// A bulk run's result, also when it failed partway.
template <class Run>
void Bulk(quorvane_module& c, quorvane_bulk_result* result, Run&& run)
{
    if (result) NeedSize(result, "result");
    c.bulk = quorvane::BulkResult{};
    auto put = [&] {
        if (!result) return;
        quorvane_bulk_result r{};
        r.count = c.bulk.count;
        r.stopped_at = c.bulk.stoppedAt;
        r.verified = c.bulk.verified;
        r.same = c.bulk.same;
        r.skipped = static_cast<uint32_t>(c.bulk.skipped.size());
        r.mismatched = static_cast<uint32_t>(c.bulk.mismatched.size());
        r.differences = static_cast<uint32_t>(c.bulk.differences.size());
        r.slots = static_cast<uint32_t>(c.bulk.slots.size());
        r.removed = static_cast<uint32_t>(c.bulk.removed.size());
        Fill(result, r, "result");
    };
    try {
        c.bulk = run();
    } catch (const quorvane::BulkError& e) {
        c.bulk = e.result();
        put();
        throw;
    }
    put();
}

}  // namespace

extern "C" {

// ---- Library

const char* QUORVANE_CALL quorvane_version(void) { return quorvane::version(); }
void QUORVANE_CALL quorvane_request_stop(void) { quorvane::requestStop(); }
void QUORVANE_CALL quorvane_clear_stop_request(void) { quorvane::clearStopRequest(); }

// ---- The outcome of the last call

int32_t QUORVANE_CALL quorvane_last_status(const quorvane_module* h) { return OutcomeOf(h).status; }
int32_t QUORVANE_CALL quorvane_last_code(const quorvane_module* h) { return OutcomeOf(h).code; }
const char* QUORVANE_CALL quorvane_last_text(const quorvane_module* h) { return OutcomeOf(h).text.c_str(); }
const char* QUORVANE_CALL quorvane_last_message(const quorvane_module* h) { return OutcomeOf(h).message.c_str(); }
int32_t QUORVANE_CALL quorvane_last_slot(const quorvane_module* h) { return OutcomeOf(h).slot; }
int32_t QUORVANE_CALL quorvane_last_open_stage(const quorvane_module* h) { return OutcomeOf(h).stage; }
const char* QUORVANE_CALL quorvane_last_open_reason(const quorvane_module* h) { return OutcomeOf(h).reason.c_str(); }
const char* QUORVANE_CALL quorvane_last_path(const quorvane_module* h) { return OutcomeOf(h).path.c_str(); }
int32_t QUORVANE_CALL quorvane_last_system_error(const quorvane_module* h) { return OutcomeOf(h).systemError; }

int32_t QUORVANE_CALL quorvane_last_result(quorvane_module* h, void* buffer, uint32_t capacity, uint32_t* needed)
{
    // A reader: the outcome it reads stays as it was.
    Outcome& out = h ? h->last : ThreadOutcome();
    if (!buffer && !needed) return QUORVANE_ERROR_BAD_INPUT;
    if (out.result.size() > UINT32_MAX) return QUORVANE_ERROR_INTERNAL;
    const auto n = static_cast<uint32_t>(out.result.size());
    if (needed) *needed = n;
    if (!buffer) return QUORVANE_OK;
    if (capacity < n) return QUORVANE_ERROR_BUFFER_TOO_SMALL;
    if (n) std::memcpy(buffer, out.result.data(), n);
    return QUORVANE_OK;
}

// ---- Handles and opening

quorvane_module* QUORVANE_CALL quorvane_create(void) { return new (std::nothrow) quorvane_module(); }

void QUORVANE_CALL quorvane_destroy(quorvane_module* h)
{
    try {
        delete h;
    } catch (...) {
    }
}

int32_t QUORVANE_CALL quorvane_open(quorvane_module* h, const quorvane_open_options* options)
{
    return OnHandle(h, [&](quorvane_module& c) {
        NeedSize(options, "options");
        quorvane::OpenOptions o;
        Need(options->transport == QUORVANE_SERIAL || options->transport == QUORVANE_USB,
             "options: transport is neither QUORVANE_SERIAL nor QUORVANE_USB");
        o.transport = options->transport == QUORVANE_USB ? quorvane::Transport::Usb : quorvane::Transport::Serial;
        if (options->port) o.port = options->port;
        Need(o.transport == quorvane::Transport::Usb || !o.port.empty(), "options: a serial open needs a port");
        if (options->baud) o.baud = options->baud;
        Need(options->device_id <= 255, "options: device_id is 0 .. 255");
        o.deviceId = static_cast<uint8_t>(options->device_id);
        o.secure = options->secure != 0;
        if (options->capacity) o.capacity = options->capacity;
        if (options->messages) {
            const quorvane_message_fn fn = options->messages;
            void* user = options->messages_user;
            o.messages = [fn, user](const std::string& text, const std::string& caption) {
                fn(user, text.c_str(), caption.c_str());
            };
        }
        // The old link goes first: a serial port opens once.
        std::unique_ptr<quorvane::Module> old;
        {
            std::lock_guard<std::mutex> lock(c.presence);
            old = std::move(c.module);
        }
        old.reset();
        auto opened = std::make_unique<quorvane::Module>(quorvane::Module::open(o));
        {
            std::lock_guard<std::mutex> lock(c.presence);
            c.module = std::move(opened);
        }
        c.applyCallbacks();
    });
}

int32_t QUORVANE_CALL quorvane_close(quorvane_module* h)
{
    return OnHandle(h, [](quorvane_module& c) {
        if (c.module) c.module->close();
    });
}

int32_t QUORVANE_CALL quorvane_is_open(const quorvane_module* h) { return h && h->module && h->module->isOpen() ? 1 : 0; }
int32_t QUORVANE_CALL quorvane_is_secure(const quorvane_module* h)
{
    return h && h->module && h->module->isSecure() ? 1 : 0;
}

int32_t QUORVANE_CALL quorvane_cancel(quorvane_module* h)
{
    // Another thread's call owns the outcome: this one tells only its status.
    if (!h) return QUORVANE_ERROR_BAD_INPUT;
    try {
        std::lock_guard<std::mutex> lock(h->presence);
        if (h->module) h->module->cancel();
        return QUORVANE_OK;
    } catch (...) {
        return QUORVANE_ERROR_INTERNAL;
    }
}

quorvane_cancel_token* QUORVANE_CALL quorvane_cancel_token_new(void)
{
    try {
        return new quorvane_cancel_token();
    } catch (...) {
        return nullptr;
    }
}

void QUORVANE_CALL quorvane_cancel_token_free(quorvane_cancel_token* token) { delete token; }

int32_t QUORVANE_CALL quorvane_cancel_token_cancel(quorvane_cancel_token* token)
{
    if (!token) return QUORVANE_ERROR_BAD_INPUT;
    token->token.cancel();
    return QUORVANE_OK;
}

int32_t QUORVANE_CALL quorvane_cancel_token_cancelled(const quorvane_cancel_token* token)
{
    return token && token->token.cancelled() ? 1 : 0;
}

// ---- Callbacks

int32_t QUORVANE_CALL quorvane_set_progress_observer(quorvane_module* h, quorvane_observer_fn fn, void* user)
{
    return OnHandle(h, [&](quorvane_module& c) {
        c.observer = fn;
        c.observerUser = user;
        c.applyCallbacks();
    });
}

int32_t QUORVANE_CALL quorvane_set_finger_wait_callback(quorvane_module* h, quorvane_finger_wait_fn fn, void* user)
{
    return OnHandle(h, [&](quorvane_module& c) {
        c.fingerWait = fn;
        c.fingerWaitUser = user;
        c.applyCallbacks();
    });
}

// ---- Fingers

int32_t QUORVANE_CALL quorvane_enroll_ex(quorvane_module* h, int32_t slot, int32_t presses, quorvane_enroll_fn fn,
                                         void* user, const quorvane_finger_wait* wait)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) {
        quorvane::EnrollCallback cb;
        if (fn) {
            cb = [fn, user](quorvane::EnrollStep step, int press, int total, const std::string& text) {
                fn(user, static_cast<int32_t>(step), press, total, text.c_str());
            };
        }
        m.enroll(slot, presses ? presses : 3, cb, WaitOf(wait));
    });
}

int32_t QUORVANE_CALL quorvane_enroll(quorvane_module* h, int32_t slot, int32_t presses, quorvane_enroll_fn fn,
                                      void* user)
{
    return quorvane_enroll_ex(h, slot, presses, fn, user, nullptr);
}

int32_t QUORVANE_CALL quorvane_enroll_from_images(quorvane_module* h, int32_t slot, const quorvane_image* images,
                                                  uint32_t count)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) {
        Need(images || count == 0, "images is NULL");
        std::vector<quorvane::Image> list;
        list.reserve(count);
        for (uint32_t i = 0; i < count; ++i) list.push_back(ImageOf(&images[i]));
        m.enrollFromImages(slot, list);
    });
}

#define QUORVANE_MATCH_CALL(expr)                                        \
    OnModule(h, [&](quorvane::Module& m, quorvane_module&) {             \
        Need(result != nullptr, "result is NULL");                       \
        PutMatch(result, (expr));                                        \
    })

int32_t QUORVANE_CALL quorvane_verify(quorvane_module* h, int32_t slot, quorvane_match* result)
{
    return QUORVANE_MATCH_CALL(m.verify(slot));
}
int32_t QUORVANE_CALL quorvane_identify(quorvane_module* h, quorvane_match* result)
{
    return QUORVANE_MATCH_CALL(m.identify());
}
int32_t QUORVANE_CALL quorvane_verify_image(quorvane_module* h, int32_t slot, const quorvane_image* image,
                                            quorvane_match* result)
{
    return QUORVANE_MATCH_CALL(m.verifyImage(slot, ImageOf(image)));
}
int32_t QUORVANE_CALL quorvane_identify_image(quorvane_module* h, const quorvane_image* image,
                                              quorvane_match* result)
{
    return QUORVANE_MATCH_CALL(m.identifyImage(ImageOf(image)));
}
int32_t QUORVANE_CALL quorvane_verify_template(quorvane_module* h, int32_t slot, const uint8_t* templ,
                                               uint32_t length, quorvane_match* result)
{
    return QUORVANE_MATCH_CALL(m.verifyTemplate(slot, Bytes(templ, length)));
}
int32_t QUORVANE_CALL quorvane_identify_template(quorvane_module* h, const uint8_t* templ, uint32_t length,
                                                 quorvane_match* result)
{
    return QUORVANE_MATCH_CALL(m.identifyTemplate(Bytes(templ, length)));
}
int32_t QUORVANE_CALL quorvane_verify_finger_with_template(quorvane_module* h, const uint8_t* templ,
                                                           uint32_t length, quorvane_match* result)
{
    return QUORVANE_MATCH_CALL(m.verifyFingerWithTemplate(Bytes(templ, length)));
}
int32_t QUORVANE_CALL quorvane_verify_ex(quorvane_module* h, int32_t slot, const quorvane_finger_wait* wait,
                                         quorvane_match* result)
{
    return QUORVANE_MATCH_CALL(m.verify(slot, WaitOf(wait)));
}
int32_t QUORVANE_CALL quorvane_identify_ex(quorvane_module* h, const quorvane_finger_wait* wait,
                                           quorvane_match* result)
{
    return QUORVANE_MATCH_CALL(m.identify(WaitOf(wait)));
}
int32_t QUORVANE_CALL quorvane_identify_range(quorvane_module* h, int32_t first, int32_t last,
                                              const quorvane_finger_wait* wait, quorvane_match* result)
{
    return QUORVANE_MATCH_CALL(m.identify(first, last, WaitOf(wait)));
}
int32_t QUORVANE_CALL quorvane_verify_finger_with_template_ex(quorvane_module* h, const uint8_t* templ,
                                                              uint32_t length, const quorvane_finger_wait* wait,
                                                              quorvane_match* result)
{
    return QUORVANE_MATCH_CALL(m.verifyFingerWithTemplate(Bytes(templ, length), WaitOf(wait)));
}
#undef QUORVANE_MATCH_CALL

int32_t QUORVANE_CALL quorvane_finger_present(quorvane_module* h, int32_t* present)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) {
        Need(present != nullptr, "present is NULL");
        *present = m.fingerPresent() ? 1 : 0;
    });
}

int32_t QUORVANE_CALL quorvane_capture_image(quorvane_module* h, int32_t kind, uint8_t* pixels, uint32_t capacity,
                                             uint32_t* needed, int32_t* width, int32_t* height)
{
    return quorvane_capture_image_ex(h, kind, nullptr, pixels, capacity, needed, width, height);
}

int32_t QUORVANE_CALL quorvane_capture_image_ex(quorvane_module* h, int32_t kind, const quorvane_finger_wait* wait,
                                                uint8_t* pixels, uint32_t capacity, uint32_t* needed,
                                                int32_t* width, int32_t* height)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module& c) {
        Need(kind == QUORVANE_IMAGE_FULL || kind == QUORVANE_IMAGE_QUARTER, "kind is neither full nor quarter");
        Need(pixels || needed, "both pixels and needed are NULL");
        const quorvane::Image image = m.captureImage(
            kind == QUORVANE_IMAGE_QUARTER ? quorvane::ImageKind::Quarter : quorvane::ImageKind::Full, WaitOf(wait));
        if (width) *width = image.width;
        if (height) *height = image.height;
        Deliver(c.last, image.pixels.data(), image.pixels.size(), pixels, capacity, needed);
    });
}

int32_t QUORVANE_CALL quorvane_last_match(quorvane_module* h, quorvane_match_attempt* attempt)
{
    if (!h || !attempt) return QUORVANE_ERROR_BAD_INPUT;
    *attempt = quorvane_match_attempt{};
    if (!h->module) return QUORVANE_OK;
    try {
        const quorvane::MatchAttempt a = h->module->lastMatch();
        attempt->compared = a.compared ? 1 : 0;
        attempt->result = a.result;
        attempt->slot = a.slot;
        attempt->learn = a.learn;
        attempt->time_ms = static_cast<int32_t>(a.time.count());
        return QUORVANE_OK;
    } catch (...) {
        return QUORVANE_ERROR_INTERNAL;
    }
}

int32_t QUORVANE_CALL quorvane_enroll_wait_failed(const quorvane_module* h)
{
    return h && h->module && h->module->enrollWaitFailed() ? 1 : 0;
}

int32_t QUORVANE_CALL quorvane_set_led(quorvane_module* h, int32_t on)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) { m.setLed(on != 0); });
}

// ---- The template store

int32_t QUORVANE_CALL quorvane_test(quorvane_module* h)
{
    return OnModule(h, [](quorvane::Module& m, quorvane_module&) { m.test(); });
}

int32_t QUORVANE_CALL quorvane_template_count(quorvane_module* h, int32_t* count)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) {
        Need(count != nullptr, "count is NULL");
        *count = m.templateCount();
    });
}

int32_t QUORVANE_CALL quorvane_enrolled_slots(quorvane_module* h, int32_t* slots, uint32_t capacity,
                                              uint32_t* needed)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module& c) {
        Need(slots || needed, "both slots and needed are NULL");
        const std::vector<int> found = m.enrolledSlots();
        const std::vector<int32_t> list(found.begin(), found.end());
        Deliver(c.last, list.data(), list.size() * sizeof(int32_t), slots, capacity, needed, sizeof(int32_t));
    });
}

int32_t QUORVANE_CALL quorvane_is_slot_used(quorvane_module* h, int32_t slot, int32_t* used)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) {
        Need(used != nullptr, "used is NULL");
        *used = m.isSlotUsed(slot) ? 1 : 0;
    });
}

int32_t QUORVANE_CALL quorvane_first_empty_slot(quorvane_module* h, int32_t* slot)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) {
        Need(slot != nullptr, "slot is NULL");
        *slot = m.firstEmptySlot();
    });
}

int32_t QUORVANE_CALL quorvane_broken_slots(quorvane_module* h, int32_t* count, int32_t* first)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) {
        const quorvane::BrokenSlots b = m.brokenSlots();
        if (count) *count = b.count;
        if (first) *first = b.first;
    });
}

int32_t QUORVANE_CALL quorvane_get_template(quorvane_module* h, int32_t slot, uint8_t* buffer, uint32_t capacity,
                                            uint32_t* needed)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module& c) {
        Need(buffer || needed, "both the buffer and needed are NULL");
        const std::vector<uint8_t> t = m.getTemplate(slot);
        Deliver(c.last, t.data(), t.size(), buffer, capacity, needed);
    });
}

int32_t QUORVANE_CALL quorvane_put_template(quorvane_module* h, int32_t slot, const uint8_t* templ, uint32_t length)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) { m.putTemplate(slot, Bytes(templ, length)); });
}

int32_t QUORVANE_CALL quorvane_delete_template(quorvane_module* h, int32_t slot)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) { m.deleteTemplate(slot); });
}

int32_t QUORVANE_CALL quorvane_delete_all(quorvane_module* h)
{
    return OnModule(h, [](quorvane::Module& m, quorvane_module&) { m.deleteAll(); });
}

// ---- Maintenance

int32_t QUORVANE_CALL quorvane_get_param(quorvane_module* h, int32_t param, uint32_t* value)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) {
        Need(value != nullptr, "value is NULL");
        *value = m.getParam(ParamOf(param));
    });
}

int32_t QUORVANE_CALL quorvane_set_param(quorvane_module* h, int32_t param, uint32_t value)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) { m.setParam(ParamOf(param), value); });
}

int32_t QUORVANE_CALL quorvane_serial_number(quorvane_module* h, char* buffer, uint32_t capacity, uint32_t* needed)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module& c) {
        Need(buffer || needed, "both the buffer and needed are NULL");
        DeliverText(c.last, m.serialNumber(), buffer, capacity, needed);
    });
}

int32_t QUORVANE_CALL quorvane_set_serial_number(quorvane_module* h, const char* sn)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) { m.setSerialNumber(Text(sn, "sn is NULL")); });
}

int32_t QUORVANE_CALL quorvane_get_clock(quorvane_module* h, quorvane_clock* time)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) {
        Need(time != nullptr, "time is NULL");
        const quorvane::ClockTime t = m.clock();
        *time = quorvane_clock{t.year, t.month, t.day, t.hour, t.minute, t.second};
    });
}

int32_t QUORVANE_CALL quorvane_set_clock(quorvane_module* h, const quorvane_clock* time)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) {
        Need(time != nullptr, "time is NULL");
        quorvane::ClockTime t;
        t.year = time->year;
        t.month = time->month;
        t.day = time->day;
        t.hour = time->hour;
        t.minute = time->minute;
        t.second = time->second;
        m.setClock(t);
    });
}

int32_t QUORVANE_CALL quorvane_enter_standby(quorvane_module* h)
{
    return OnModule(h, [](quorvane::Module& m, quorvane_module&) { m.enterStandby(); });
}

int32_t QUORVANE_CALL quorvane_calibrate_sensor(quorvane_module* h)
{
    return OnModule(h, [](quorvane::Module& m, quorvane_module&) { m.calibrateSensor(); });
}

int32_t QUORVANE_CALL quorvane_upgrade_firmware(quorvane_module* h, const uint8_t* image, uint32_t length,
                                                quorvane_progress_fn fn, void* user)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module&) {
        m.upgradeFirmware(Bytes(image, length), ProgressOf(fn, user));
    });
}

// ---- Backups

int32_t QUORVANE_CALL quorvane_backup(quorvane_module* h, const char* folder, quorvane_bulk_result* result,
                                      quorvane_progress_fn fn, void* user)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module& c) {
        const std::string f = Text(folder, "folder is NULL");
        Bulk(c, result, [&] { return m.backup(f, ProgressOf(fn, user)); });
    });
}

int32_t QUORVANE_CALL quorvane_restore(quorvane_module* h, const char* folder, uint32_t flags,
                                       quorvane_bulk_result* result, quorvane_progress_fn fn, void* user)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module& c) {
        const std::string f = Text(folder, "folder is NULL");
        Need((flags & ~uint32_t(QUORVANE_RESTORE_VERIFY | QUORVANE_RESTORE_FORCE | QUORVANE_RESTORE_REPLACE)) == 0,
             "flags: an unknown flag");
        quorvane::RestoreOptions o;
        o.verify = (flags & QUORVANE_RESTORE_VERIFY) != 0;
        o.force = (flags & QUORVANE_RESTORE_FORCE) != 0;
        o.replace = (flags & QUORVANE_RESTORE_REPLACE) != 0;
        Bulk(c, result, [&] { return m.restore(f, o, ProgressOf(fn, user)); });
    });
}

int32_t QUORVANE_CALL quorvane_compare(quorvane_module* h, const char* folder, quorvane_bulk_result* result)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module& c) {
        const std::string f = Text(folder, "folder is NULL");
        Bulk(c, result, [&] { return m.compare(f); });
    });
}

int32_t QUORVANE_CALL quorvane_mirror(quorvane_module* h, quorvane_module* source, quorvane_bulk_result* result,
                                      quorvane_progress_fn fn, void* user)
{
    return OnModule(h, [&](quorvane::Module& m, quorvane_module& c) {
        Need(source != nullptr, "source is NULL");
        Need(source != h, "a module cannot mirror itself");
        quorvane::Module& s = source->open();
        Bulk(c, result, [&] { return m.mirror(s, ProgressOf(fn, user)); });
    });
}

int32_t QUORVANE_CALL quorvane_get_bulk_entry(quorvane_module* h, int32_t list, uint32_t index,
                                          quorvane_bulk_entry* entry)
{
    // A reader of the last bulk call: the outcome stays.
    if (!h || !entry || entry->size < FirstSize<quorvane_bulk_entry>()) return QUORVANE_ERROR_BAD_INPUT;
    const quorvane::BulkResult& b = h->bulk;
    quorvane_bulk_entry e{};
    e.size = sizeof e;
    e.file = "";
    e.reason = "";
    auto fromSkipped = [&](const std::vector<quorvane::Skipped>& v) {
        if (index >= v.size()) return false;
        e.slot = v[index].slot;
        e.file = v[index].file.c_str();
        e.reason = v[index].reason.c_str();
        return true;
    };
    bool found = false;
    switch (list) {
    case QUORVANE_BULK_SKIPPED: found = fromSkipped(b.skipped); break;
    case QUORVANE_BULK_MISMATCHED: found = fromSkipped(b.mismatched); break;
    case QUORVANE_BULK_DIFFERENCES:
        if (index < b.differences.size()) {
            e.slot = b.differences[index].slot;
            e.file = b.differences[index].file.c_str();
            e.reason = b.differences[index].where.c_str();
            found = true;
        }
        break;
    case QUORVANE_BULK_SLOTS:
        if (index < b.slots.size()) {
            e.slot = b.slots[index];
            found = true;
        }
        break;
    case QUORVANE_BULK_REMOVED:
        if (index < b.removed.size()) {
            e.slot = b.removed[index];
            found = true;
        }
        break;
    default: break;
    }
    if (!found) return QUORVANE_ERROR_BAD_INPUT;
    e.size = entry->size;
    std::memcpy(entry, &e, entry->size < sizeof e ? entry->size : sizeof e);
    return QUORVANE_OK;
}

// ---- Discovery

int32_t QUORVANE_CALL quorvane_list_serial_ports(char* buffer, uint32_t capacity, uint32_t* needed)
{
    return Handleless([&] {
        Need(buffer || needed, "both the buffer and needed are NULL");
        std::string lines;
        for (const quorvane::SerialPortInfo& p : quorvane::listSerialPorts()) lines += p.path + "\n";
        DeliverText(ThreadOutcome(), lines, buffer, capacity, needed);
    });
}

int32_t QUORVANE_CALL quorvane_list_usb_drives(char* buffer, uint32_t capacity, uint32_t* needed)
{
    return Handleless([&] {
        Need(buffer || needed, "both the buffer and needed are NULL");
        std::string lines;
        for (const quorvane::UsbDriveInfo& d : quorvane::listUsbDrives()) lines += d.path + "\n";
        DeliverText(ThreadOutcome(), lines, buffer, capacity, needed);
    });
}

int32_t QUORVANE_CALL quorvane_scan_port(const char* port, uint32_t device_id, quorvane_scan_result* result)
{
    return Handleless([&] {
        const std::string p = Text(port, "port is NULL");
        Need(device_id <= 255, "device_id is 0 .. 255");
        Need(result != nullptr, "result is NULL");
        quorvane::ScanOptions o;
        o.deviceId = static_cast<uint8_t>(device_id);
        const quorvane::ScanResult s = quorvane::scanPort(p, o);
        quorvane_scan_result r{};
        r.found = s.found ? 1 : 0;
        r.port_opened = s.portOpened ? 1 : 0;
        r.baud = s.baud;
        r.device_id_read = s.deviceIdRead ? 1 : 0;
        r.device_id = s.deviceId;
        Fill(result, r, "result");
    });
}

// ---- Files and limits

int32_t QUORVANE_CALL quorvane_read_template_file(const char* path, uint8_t* buffer, uint32_t capacity,
                                                  uint32_t* needed)
{
    return Handleless([&] {
        Need(buffer || needed, "both the buffer and needed are NULL");
        const std::vector<uint8_t> t = quorvane::readTemplateFile(Text(path, "path is NULL"));
        Deliver(ThreadOutcome(), t.data(), t.size(), buffer, capacity, needed);
    });
}

int32_t QUORVANE_CALL quorvane_write_template_file(const char* path, const uint8_t* templ, uint32_t length)
{
    return Handleless([&] { quorvane::writeTemplateFile(Text(path, "path is NULL"), Bytes(templ, length)); });
}

int32_t QUORVANE_CALL quorvane_read_image_file(const char* path, uint8_t* pixels, uint32_t capacity,
                                               uint32_t* needed, int32_t* width, int32_t* height)
{
    return Handleless([&] {
        Need(pixels || needed, "both pixels and needed are NULL");
        const quorvane::Image image = quorvane::readImageFile(Text(path, "path is NULL"));
        if (width) *width = image.width;
        if (height) *height = image.height;
        Deliver(ThreadOutcome(), image.pixels.data(), image.pixels.size(), pixels, capacity, needed);
    });
}

int32_t QUORVANE_CALL quorvane_write_image_file(const char* path, const quorvane_image* image)
{
    return Handleless([&] { quorvane::writeImageFile(Text(path, "path is NULL"), ImageOf(image)); });
}

int32_t QUORVANE_CALL quorvane_check_template_file_writable(const char* path)
{
    return Handleless([&] { quorvane::checkTemplateFileWritable(Text(path, "path is NULL")); });
}

int32_t QUORVANE_CALL quorvane_check_image_file_writable(const char* path)
{
    return Handleless([&] { quorvane::checkImageFileWritable(Text(path, "path is NULL")); });
}

int32_t QUORVANE_CALL quorvane_read_firmware_file(const char* path, uint8_t* buffer, uint32_t capacity,
                                                  uint32_t* needed)
{
    return Handleless([&] {
        Need(buffer || needed, "both the buffer and needed are NULL");
        const std::vector<uint8_t> f = quorvane::readFirmwareFile(Text(path, "path is NULL"));
        Deliver(ThreadOutcome(), f.data(), f.size(), buffer, capacity, needed);
    });
}

int32_t QUORVANE_CALL quorvane_make_host_key_file(const char* path, int32_t replace)
{
    return Handleless([&] { quorvane::makeHostKeyFile(path ? path : "", replace != 0); });
}

int32_t QUORVANE_CALL quorvane_result_text(int32_t code, char* buffer, uint32_t capacity, uint32_t* needed)
{
    return Handleless([&] {
        Need(buffer || needed, "both the buffer and needed are NULL");
        DeliverText(ThreadOutcome(), quorvane::resultText(code), buffer, capacity, needed);
    });
}

int32_t QUORVANE_CALL quorvane_get_limits(quorvane_limits* limits)
{
    return Handleless([&] {
        const quorvane::Limits& l = quorvane::limits();
        quorvane_limits r{};
        r.template_bytes = l.templateBytes;
        r.image_pixels = l.imagePixels;
        r.serial_number_bytes = l.serialNumberBytes;
        r.enroll_images = l.enrollImages;
        r.enroll_image_pixels = l.enrollImagePixels;
        r.raw_image_width = l.rawImageWidth;
        r.raw_image_height = l.rawImageHeight;
        r.firmware_bytes = l.firmwareBytes;
        Fill(limits, r, "limits");
    });
}

}  // extern "C"
