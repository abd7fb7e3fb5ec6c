// SPDX-License-Identifier: Apache-2.0
//
// _quorvane: quorvane::Module with Python names. The package quorvane/ wraps
// it; its exception classes live in quorvane/_errors.py so that they read
// like ordinary Python and the stubs can describe them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <quorvane/Files.h>
#include <quorvane/Module.h>
#include <quorvane/Texts.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

// quorvane's enums are Python's own enum.Enum classes, made at import; the
// casters below take and give their members.
namespace {

// One slot for each enum type, holding the Python class made for it. It is null until
// EnumBuilder::make() runs for E, so the caster below refuses values of that enum before then.
template <class E>
struct EnumClass {
    // A bare owned pointer, not a py::object: a static py::object would drop its reference in a
    // destructor that runs when the interpreter may already be gone.
    static inline PyObject* cls = nullptr;
};

// Collects (name, value) pairs in a chain of value() calls and turns them into a Python class in
// make(). Nothing reaches the Python module before make(), so a chain without it leaves the enum
// missing and its caster without a class.
template <class E>
class EnumBuilder {
public:
    EnumBuilder(py::module_& m, const char* name, const char* doc = nullptr) : m_module(m), m_name(name), m_doc(doc) {}
    EnumBuilder& value(const char* name, E v)
    {
        // The C++ number becomes the member's value, and both directions of the caster rely on
        // that. Two names with the same number would give one member and an alias, as Python's
        // Enum does.
        m_members.append(py::make_tuple(name, static_cast<long long>(v)));
        return *this;
    }
    void make()
    {
        // Enum's functional form: a class name and a list of pairs. Without module="quorvane" the
        // class would name another module as its home, and pickling a member, which looks the
        // class up there by name, would fail.
        py::object cls = py::module_::import("enum").attr("Enum")(m_name, m_members, "module"_a = "quorvane");
        if (m_doc) cls.attr("__doc__") = m_doc;
        m_module.attr(m_name) = cls;
        // The reference is handed over to EnumClass and not dropped again, so the class outlives
        // even a deletion of the module attribute set just above.
        EnumClass<E>::cls = cls.release().ptr();
    }

private:
    py::module_& m_module;
    const char* m_name;
    const char* m_doc;
    py::list m_members;
};

}  // namespace

namespace pybind11::detail {

// Converts between E and the Python member by number: load() reads the member's value attribute,
// cast() calls the class with the number, which is how Enum looks a member up. The convert flag is
// ignored, so a plain int is refused even where pybind11 allows implicit conversions.
template <class E>
struct QuorvaneEnumCaster {
    PYBIND11_TYPE_CASTER(E, const_name("enum.Enum"));
    bool load(handle src, bool)
    {
        PyObject* cls = EnumClass<E>::cls;
        // An instance check can itself raise and then gives -1. That error is cleared and the
        // argument counts as not matching, since load() must return false with no Python error
        // left set for pybind11 to report the mismatch in its own way.
        const int is = cls ? PyObject_IsInstance(src.ptr(), cls) : 0;
        if (is < 0) PyErr_Clear();
        if (is <= 0) return false;
        // No range check is needed: an instance of cls is a member built by EnumBuilder, so its
        // value came from an E in the first place.
        value = static_cast<E>(src.attr("value").cast<long long>());
        return true;
    }
    static handle cast(E v, return_value_policy, handle)
    {
        // A number without a member makes the call raise ValueError, which travels on as
        // py::error_already_set. An enumerator added to the library must therefore be added to its
        // EnumBuilder chain before a result may carry it.
        return reinterpret_borrow<object>(EnumClass<E>::cls)(static_cast<long long>(v)).release();
    }
};

// These specializations must stand before the first binding that uses the types. A use compiled
// earlier would pick pybind11's general caster, which looks for a py::class_ or py::enum_
// registration that these enums don't have.
template <> struct type_caster<quorvane::Param> : QuorvaneEnumCaster<quorvane::Param> {};
template <> struct type_caster<quorvane::ImageKind> : QuorvaneEnumCaster<quorvane::ImageKind> {};
template <> struct type_caster<quorvane::EnrollStep> : QuorvaneEnumCaster<quorvane::EnrollStep> {};
template <> struct type_caster<quorvane::OpenStage> : QuorvaneEnumCaster<quorvane::OpenStage> {};
template <> struct type_caster<quorvane::ProgressKind> : QuorvaneEnumCaster<quorvane::ProgressKind> {};
template <> struct type_caster<quorvane::PortKind> : QuorvaneEnumCaster<quorvane::PortKind> {};
template <> struct type_caster<quorvane::DriveKind> : QuorvaneEnumCaster<quorvane::DriveKind> {};
template <> struct type_caster<quorvane::Text> : QuorvaneEnumCaster<quorvane::Text> {};

}  // namespace pybind11::detail

namespace {

// The classes of quorvane._errors, held for the life of the process; bulk
// holds the BulkError of each kind.
struct ErrorClasses {
    PyObject* error = nullptr;
    PyObject* module = nullptr;
    PyObject* link = nullptr;
    PyObject* cancelled = nullptr;
    PyObject* badInput = nullptr;
    PyObject* file = nullptr;
    PyObject* timeout = nullptr;
    ErrorClasses* bulk = nullptr;
};
ErrorClasses g_errors;
ErrorClasses g_bulkErrors;

// Picks the Python class for an error kind from either table. A null timeout entry falls back to
// the table's base class: g_bulkErrors gets no timeout class at import, so a Timeout looked up
// there gives BulkError. A kind without a case ends at the base class as well.
PyObject* ClassFor(quorvane::ErrorKind kind, const ErrorClasses& c = g_errors)
{
    switch (kind) {
    case quorvane::ErrorKind::Module: return c.module;
    case quorvane::ErrorKind::Link: return c.link;
    case quorvane::ErrorKind::Cancelled: return c.cancelled;
    case quorvane::ErrorKind::BadInput: return c.badInput;
    case quorvane::ErrorKind::File: return c.file;
    case quorvane::ErrorKind::Timeout: return c.timeout ? c.timeout : c.error;
    }
    return c.error;
}

// Python takes the GIL from a thread that asks for it while the interpreter
// finalizes by ending the thread, which a C++ frame cannot survive. Such a
// thread waits instead, for the exit already under way.
bool Finalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

[[noreturn]] void WaitForTheExit()
{
    // Sleeps in a loop because returning is no choice here: the caller is about to take a GIL it
    // cannot have. The process exit ends the thread.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// gil_scoped_release, but safe to end while the interpreter finalizes.
class ReleasedGil {
public:
    // The constructor needs the GIL held, as PyEval_SaveThread gives it up and returns this
    // thread's state. The same thread must end the object, because the destructor restores exactly
    // that state.
    ReleasedGil() : m_state(PyEval_SaveThread()) {}
    ~ReleasedGil()
    {
        // Checked before asking for the GIL, since asking is what would end the thread. This also
        // runs while an exception unwinds, so the wait covers failed operations too.
        if (Finalizing()) WaitForTheExit();
        PyEval_RestoreThread(m_state);
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* m_state;
};

// Texts may carry a port or file name in the local encoding: never let
// decoding them fail.
py::str Text(const std::string& s)
{
    // With "replace", bytes that are not UTF-8 become U+FFFD instead of raising
    // UnicodeDecodeError. The bytes 41 FF 42 turn into A, the replacement character and B. A null
    // result is left for failures such as running out of memory.
    PyObject* p = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(p);
}

py::bytes Bytes(const std::vector<uint8_t>& v)
{
    return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

// Any contiguous buffer: bytes, bytearray, memoryview, an Image, a numpy array.
std::vector<uint8_t> FromBuffer(const py::buffer& b)
{
    Py_buffer view;
    // The request does not ask for a writable buffer, so bytes is accepted. An array with gaps,
    // such as every second column of a numpy array, cannot be given as C-contiguous and raises
    // here.
    if (PyObject_GetBuffer(b.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    const auto* p = static_cast<const uint8_t*>(view.buf);
    // view.len counts bytes, not elements: ten 16-bit items give a vector of 20 bytes. The data is
    // copied so that callers can use it after the GIL is released, when another Python thread may
    // change or resize the source object.
    std::vector<uint8_t> out(p, p + view.len);
    PyBuffer_Release(&view);
    return out;
}

// str, bytes or os.PathLike, as the file system wants it.
std::string FsPath(const py::object& path)
{
    // os.fsencode uses the file system's encoding with surrogate escapes, so a name that Python
    // could not decode comes back as its original bytes. Any type other than str, bytes or
    // PathLike raises TypeError there.
    return py::bytes(py::module_::import("os").attr("fsencode")(path));
}

py::object ToDatetime(const quorvane::ClockTime& t)
{
    // The result is naive: no time zone and no microseconds. Fields that form no real date, such
    // as month 0, make the datetime constructor raise ValueError instead of giving a wrong time.
    return py::module_::import("datetime")
        .attr("datetime")(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

quorvane::ClockTime FromDatetime(const py::handle& dt)
{
    // Reads attributes rather than checking the type, so any object with these six will do, while
    // a plain date fails at hour with AttributeError. Microseconds and time zone are dropped:
    // 12:30:45.9 becomes 12:30:45, with no rounding and no conversion to local time.
    quorvane::ClockTime t;
    t.year = dt.attr("year").cast<int>();
    t.month = dt.attr("month").cast<int>();
    t.day = dt.attr("day").cast<int>();
    t.hour = dt.attr("hour").cast<int>();
    t.minute = dt.attr("minute").cast<int>();
    t.second = dt.attr("second").cast<int>();
    return t;
}

// A Python exception that C++ cannot carry (one raised by a callback, or the
// KeyboardInterrupt a stop check found); raised again once the operation has
// ended. Touched only with the GIL held.
class PendingError {
public:
    // Drops Python references, so the object must end with the GIL held. The operations declare it
    // outside the scope that releases the GIL for this reason.
    ~PendingError() { Clear(); }

    bool Has() const { return m_type != nullptr; }

    // Takes the error now set in the interpreter; the first one wins.
    void Store()
    {
        PyObject *t, *v, *tb;
        // Fetching also clears the interpreter's error indicator, so this thread can go on calling
        // Python. The three references now belong to this object; when an earlier error is already
        // held, they are dropped instead.
        PyErr_Fetch(&t, &v, &tb);
        if (Has()) {
            Py_XDECREF(t);
            Py_XDECREF(v);
            Py_XDECREF(tb);
            return;
        }
        m_type = t;
        m_value = v;
        m_traceback = tb;
    }

    void RaiseIfAny()
    {
        if (!Has()) return;
        // PyErr_Restore takes over the references, so the members are set to null without a
        // decrement; leaving them would make Clear() drop them a second time. The throw then
        // collects the restored error for pybind11 to pass on.
        PyErr_Restore(m_type, m_value, m_traceback);
        m_type = m_value = m_traceback = nullptr;
        throw py::error_already_set();
    }

    void Clear()
    {
        Py_CLEAR(m_type);
        Py_CLEAR(m_value);
        Py_CLEAR(m_traceback);
    }

private:
    PyObject* m_type = nullptr;
    PyObject* m_value = nullptr;
    PyObject* m_traceback = nullptr;
};

class PyModule;

// The operations under way in the process, for the exit to end and wait for.
struct Running {
    // Guards modules and exiting. A Turn takes it while already holding its module's own mutex, so
    // code that holds this one must not wait for a module's mutex.
    std::mutex mutex;
    std::condition_variable ended;
    std::set<PyModule*> modules;
    bool exiting = false;  // at exit: no new operation starts
};
Running& TheRunning()
{
    // Allocated and not freed: a static object would be destroyed at exit while daemon threads may
    // still be ending their Turns.
    static Running* r = new Running;  // outlives every thread that may still use it
    return *r;
}

// The main thread's Ctrl-C ends the main thread's wait on the link at once,
// and Python's own handler still runs to raise KeyboardInterrupt after it.
std::atomic<quorvane::Module*> g_sigintTarget{nullptr};
// The handler found in place, copied here before OnSigint is installed, so the handler has a
// complete copy to chain to from its first call. SigintWatch puts it back at the end.
struct sigaction g_pythonSigint;

extern "C" void OnSigint(int sig, siginfo_t* info, void* context)
{
    // A signal can arrive between a system call and the reading of its errno. The calls below may
    // change errno, so it is saved and put back for the interrupted code.
    const int saved = errno;
    // The pointer is loaded once, so the test and the call use the same module even if the target
    // changes between them.
    if (quorvane::Module* m = g_sigintTarget.load()) m->cancel();
    // sa_handler and sa_sigaction may share storage, and the SA_SIGINFO flag says which one is
    // valid. The special values SIG_DFL and SIG_IGN are not functions and must not be called.
    if (g_pythonSigint.sa_flags & SA_SIGINFO) g_pythonSigint.sa_sigaction(sig, info, context);
    else if (g_pythonSigint.sa_handler != SIG_DFL && g_pythonSigint.sa_handler != SIG_IGN)
        g_pythonSigint.sa_handler(sig);
    errno = saved;
}

// Chained in front of Python's SIGINT handler for one operation on the main
// thread; a program that ignores SIGINT, or left it to the system, keeps that.
class SigintWatch {
public:
    SigintWatch(quorvane::Module& module, bool bMainThread)
    {
        struct sigaction current;
        // With a null new action, sigaction only reports the current one. Threads other than the
        // main one are left out because Python runs its signal handlers on the main thread, where
        // KeyboardInterrupt is raised.
        if (!bMainThread || sigaction(SIGINT, nullptr, &current) != 0) return;
        if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnSigint) {
            // Another Module's operation from a callback of this one's: it
            // takes the Ctrl-C while it runs; ours is cancelled through it.
            m_outer = g_sigintTarget.exchange(&module);
            // Nothing was installed at this level, so the destructor has only the target to put
            // back. Saving the current handler here would make g_pythonSigint point at OnSigint
            // itself, which would then call itself without end.
            m_nested = true;
            return;
        }
        if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
            return;
        g_pythonSigint = current;
        // The target and the saved handler are both set before sigaction() installs OnSigint, so a
        // Ctrl-C in the very next instant finds them ready.
        g_sigintTarget = &module;
        struct sigaction ours = {};
        ours.sa_sigaction = OnSigint;
        // SA_ONSTACK runs the handler on an alternate stack where the thread has one. SA_RESTART
        // is left out, so a blocking read that the signal interrupts returns EINTR instead of
        // being resumed by the system.
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&ours.sa_mask);
        m_installed = sigaction(SIGINT, &ours, nullptr) == 0;
    }
    ~SigintWatch()
    {
        if (m_nested) {
            // The outer operation becomes the target again, as its own watch is still in force and
            // will restore Python's handler later.
            g_sigintTarget = m_outer;
            return;
        }
        if (!m_installed) return;
        // Python's handler goes back first and the target is cleared after it, the reverse of the
        // constructor. In between, a signal no longer reaches OnSigint, so the old target is not
        // used.
        sigaction(SIGINT, &g_pythonSigint, nullptr);
        g_sigintTarget = nullptr;
    }
    SigintWatch(const SigintWatch&) = delete;
    SigintWatch& operator=(const SigintWatch&) = delete;

private:
    bool m_installed = false;
    bool m_nested = false;
    quorvane::Module* m_outer = nullptr;
};

// Zero until the import fills it in; Run() compares the calling thread with it to decide whether
// to watch for Ctrl-C.
unsigned long g_mainThread = 0;  // PyThread_get_thread_ident() of the main thread

// Puts a quorvane::Module behind one mutex and bridges its callbacks to Python. An operation gives
// up the GIL, takes a Turn and runs; callbacks and stop checks take the GIL back for a moment and
// leave any Python exception in the operation's PendingError, which is raised once the GIL is held
// again.
class PyModule {
public:
    explicit PyModule(quorvane::Module module) : m_module(std::move(module))
    {
        // The stop check captures this, as the callback wrappers do, so the object must keep its
        // address. That is why copying is deleted, and with it moving, and why Open() builds the
        // object on the heap.
        m_module.setStopCheck([this] { return StopCheck(); });
    }

    PyModule(const PyModule&) = delete;
    PyModule& operator=(const PyModule&) = delete;

    // Runs one operation without the GIL. Two Python threads sharing one
    // Module take turns rather than corrupt its link.
    template <class F>
    auto Run(F&& f)
    {
        using R = std::invoke_result_t<F, quorvane::Module&>;
        // Refused before the GIL is released and the mutex is asked for, because std::mutex is not
        // recursive and this thread would be waiting for itself.
        RefuseInsideOwnOperation("run another operation on it");
        const bool bMain = PyThread_get_thread_ident() == g_mainThread;
        // Lives outside the scope without the GIL, so it is still there after the Turn has ended,
        // and its references are dropped with the GIL held.
        PendingError pending;
        try {
            if constexpr (std::is_void_v<R>) {
                {
                    // The GIL goes before the turn is awaited. The thread holding the turn may
                    // need the GIL for a callback, so waiting with it would block both. The three
                    // objects end in reverse order: the turn is given back, then the signal
                    // handler, and the GIL is taken again last.
                    ReleasedGil nogil;
                    SigintWatch watch(m_module, bMain);
                    Turn turn(*this, &pending);
                    f(m_module);
                }
                AfterRun(pending);
            } else {
                // The inner lambda ends its scope, and with it the turn, before the result is
                // looked at. Even a good result is dropped if AfterRun() raises, so a callback's
                // exception is not lost when the operation finishes anyway.
                R r = [&] {
                    ReleasedGil nogil;
                    SigintWatch watch(m_module, bMain);
                    Turn turn(*this, &pending);
                    return f(m_module);
                }();
                AfterRun(pending);
                return r;
            }
        } catch (const quorvane::Error&) {
            // Ctrl-C or a callback's own exception is what the caller asked
            // for or wrote; the Cancelled it caused is only the way out.
            AfterRun(pending);
            // Reached when neither a stored exception nor a signal was waiting: the library's own
            // error goes on to the translator registered at import. Errors of other types, such as
            // the ValueError for a closed module, bypass this handler.
            throw;
        }
    }

    // Run with a second Module held too (a mirror reads one and writes the
    // other); both are taken at once, so two mirrors the other way round wait
    // for each other instead of locking up. Its errors go with this one's.
    template <class F>
    auto RunWith(PyModule& other, F&& f)
    {
        // Both modules are asked, since a callback of either one holds a mutex that the lock below
        // would wait for.
        RefuseInsideOwnOperation("run another operation on it");
        other.RefuseInsideOwnOperation("run another operation on it");
        PendingError pending;
        try {
            auto r = [&] {
                py::gil_scoped_release nogil;
                // std::lock takes both mutexes without a fixed order and backs off when one is
                // busy, so A from B and B from A cannot each hold one and wait for the other. The
                // Turns then adopt the locks instead of taking them again.
                std::lock(m_mutex, other.m_mutex);
                // One PendingError serves both Turns: an exception from a callback or stop check
                // of either module lands in the same place, and the first one is kept.
                Turn mine(*this, &pending, std::adopt_lock);
                Turn theirs(other, &pending, std::adopt_lock);
                return f(m_module, other.m_module);
            }();
            pending.RaiseIfAny();
            return r;
        } catch (const quorvane::Error&) {
            pending.RaiseIfAny();
            throw;
        }
    }

    void Close()
    {
        // Closing takes the mutex, so it waits for a running operation to end and does not cut it
        // short; Cancel() does that. No Turn is used, so the check for an open module, which
        // raises ValueError for operations, does not apply here.
        RefuseInsideOwnOperation("close it");
        ReleasedGil nogil;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_module.close();
    }

    // Takes neither the mutex nor a turn. It has to work while another thread holds both, from
    // inside a callback, and from the exit handler.
    void Cancel() { m_module.cancel(); }

    // Called from inside this Module's own callback, an operation runs on the
    // turn already taken; from anywhere else it takes its own.
    template <class F>
    auto RunNested(F&& f)
    {
        // An idle module holds a default thread id, which equals no running thread's id, so it
        // goes on to Run(). On the nested path the outer Turn stays in force, with its
        // PendingError and its cancellation.
        if (m_runner == std::this_thread::get_id()) {
            py::gil_scoped_release nogil;
            return f(m_module);
        }
        return Run(std::forward<F>(f));
    }

    // Reads or sets what an operation must not see change under it.
    template <class F>
    auto Between(F&& f)
    {
        // Inside the module's own callback the mutex is already held by this very thread, so f
        // runs directly. Elsewhere the GIL is released before waiting for the mutex, because the
        // operation that holds it may need the GIL to finish.
        if (m_runner == std::this_thread::get_id()) return f(m_module);
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_module);
    }

    void SetProgressObserver(const py::object& callback)
    {
        // Stays empty when the callback is None, and handing the empty function to the module
        // takes the observer away.
        quorvane::ProgressObserver fn;
        if (!callback.is_none()) {
            py::handle h = callback;
            fn = [this, h](const quorvane::Progress& p) { Call([&] { h(p); }); };
        }
        // The new function is installed before m_observer changes. The old callable therefore
        // stays alive as long as the module can still call it, and the new one is kept by the
        // argument until the member takes it over.
        Between([&](quorvane::Module& x) { x.setProgressObserver(std::move(fn)); });
        m_observer = callback;
    }

    void SetFingerWaitCallback(const py::object& callback)
    {
        std::function<void(bool)> fn;
        if (!callback.is_none()) {
            py::handle h = callback;
            fn = [this, h](bool waiting) { Call([&] { h(waiting); }); };
        }
        Between([&](quorvane::Module& x) { x.setFingerWaitCallback(std::move(fn)); });
        m_fingerWait = callback;
    }

    const quorvane::Module& Get() const { return m_module; }

    // Callbacks run on the operation's thread, which gave the GIL away.
    // They hold the Python callable borrowed: the call's own argument keeps it
    // alive, and copies of the std::function happen without the GIL.
    quorvane::ProgressCallback Progress(const py::object& callback)
    {
        // None becomes an empty callback, so the library can tell that nobody is listening and no
        // GIL is taken for a call without effect.
        if (callback.is_none()) return {};
        py::handle h = callback;
        return [this, h](long long done, long long total) { Call([&] { h(done, total); }); };
    }

    quorvane::EnrollCallback Enroll(const py::object& callback)
    {
        if (callback.is_none()) return {};
        py::handle h = callback;
        // The arguments are turned into Python objects inside the function given to Call(), which
        // runs it with the GIL held. Doing it out here would create objects on a thread without
        // the GIL.
        return [this, h](quorvane::EnrollStep step, int press, int presses, const std::string& text) {
            Call([&] { h(py::cast(step), press, presses, Text(text)); });
        };
    }

private:
    // The Module's own callbacks run inside its operation, holding its turn:
    // waiting for the turn there would wait for ever.
    void RefuseInsideOwnOperation(const char* what)
    {
        // The caller's words complete the message, for example: a Module's callback cannot close
        // it while the operation that called it runs.
        if (m_runner == std::this_thread::get_id())
            throw py::value_error(std::string("a Module's callback cannot ") + what +
                                  " while the operation that called it runs");
    }

    // A Ctrl-C that cut a wait short is raised as Python's KeyboardInterrupt.
    static void AfterRun(PendingError& pending)
    {
        // A stored exception goes first, as it came first and is the reason for the cancellation.
        // PyErr_CheckSignals then runs Python handlers still waiting; it has an effect on the main
        // thread and reports nonzero when a handler raised.
        pending.RaiseIfAny();
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

    // The module to oneself for one operation, and where its Python errors go.
    class Turn {
    public:
        // The lock is a member and is taken before Take() runs. If Take() throws, this destructor
        // does not run, but the lock member is still destroyed and the mutex is free again.
        Turn(PyModule& owner, PendingError* pending) : m_owner(owner), m_lock(owner.m_mutex) { Take(pending); }
        Turn(PyModule& owner, PendingError* pending, std::adopt_lock_t)
            : m_owner(owner), m_lock(owner.m_mutex, std::adopt_lock)
        {
            Take(pending);
        }
        ~Turn()
        {
            // The body runs while the mutex is still held, as m_lock is destroyed after it. The
            // next operation therefore cannot have its pending error or thread id wiped by this
            // one.
            m_owner.m_pending = nullptr;
            m_owner.m_runner = std::thread::id();
            Running& r = TheRunning();
            std::lock_guard<std::mutex> lock(r.mutex);
            // Leaving the set tells the exit handler that this module is finished. The
            // notification matters for that handler alone; at other times nobody waits on it.
            r.modules.erase(&m_owner);
            r.ended.notify_all();
        }

    private:
        void Take(PendingError* pending)
        {
            // Tested with the mutex held, the same one Close() takes. An operation that queued
            // behind a close finds the module closed here and raises ValueError instead of using a
            // dead link.
            if (!m_owner.m_module.isOpen()) throw py::value_error("I/O operation on a closed module");
            Running& r = TheRunning();
            {
                std::lock_guard<std::mutex> lock(r.mutex);
                // The test and the insertion share one lock with the exit handler. Either the
                // handler sees this module in the set and cancels it, or this thread sees exiting
                // and does not start; no operation can slip in between.
                if (r.exiting)
                    throw quorvane::Error(quorvane::ErrorKind::Cancelled, 0, "Operation canceled",
                                          0, "the interpreter is exiting");
                r.modules.insert(&m_owner);
            }
            // Set last, after the points that can throw, so a refused operation leaves no pointer
            // to a PendingError that is about to disappear.
            m_owner.m_pending = pending;
            m_owner.m_runner = std::this_thread::get_id();
        }
        PyModule& m_owner;
        std::lock_guard<std::mutex> m_lock;
    };

    // Asked between the steps of finger waits and bulk loops.
    bool StopCheck()
    {
        // True ends the operation without a Python call, as the GIL can no longer be asked for.
        // The answer has to come before the acquire in the next line.
        if (Finalizing()) return true;
        py::gil_scoped_acquire gil;
        if (!m_pending) return false;
        // An exception is already waiting to be raised, so the operation should end now and no
        // further signal handler should run.
        if (m_pending->Has()) return true;
        // Runs Python's handlers for signals that have arrived, which is where KeyboardInterrupt
        // comes from. Zero means that none raised. A handler that raised has its exception moved
        // into the PendingError, and AfterRun() raises it later.
        if (PyErr_CheckSignals() == 0) return false;
        m_pending->Store();
        return true;
    }

    template <class F>
    void Call(F&& f)
    {
        // Python can no longer be entered, so the callback is skipped and the operation is told to
        // end.
        if (Finalizing()) {
            m_module.cancel();
            return;
        }
        py::gil_scoped_acquire gil;
        // After the first exception the later callbacks are dropped: the library may report a few
        // more steps before the cancellation takes effect, and the Python code that failed should
        // not see them.
        if (!m_pending || m_pending->Has()) return;
        try {
            f();
        } catch (py::error_already_set& e) {
            e.restore();
            // The caught error was put back into the interpreter just above because Store() takes
            // it from there. C++ frames of the library lie between here and the caller, so the
            // exception is stored and the operation cancelled instead of thrown through them.
            m_pending->Store();
            m_module.cancel();
        }
    }

    quorvane::Module m_module;
    std::mutex m_mutex;
    PendingError* m_pending = nullptr;  // the running operation's, while one runs
    // Atomic because other threads compare it without holding the mutex. They may see it change,
    // but a thread finds its own id here only while it runs the operation itself, and that is all
    // the comparisons need.
    std::atomic<std::thread::id> m_runner{};  // the thread running it
    // The callables the Module's observers call, kept alive here.
    py::object m_observer = py::none();
    // Replaced by SetFingerWaitCallback() with the GIL held, after the module has been given the
    // new function.
    py::object m_fingerWait = py::none();
};

// A callable the link calls on the operation's thread, which holds no GIL.
// Copies of it are made without the GIL too, so the reference is shared and
// only the last copy, taking the GIL, lets it go.
quorvane::MessageCallback Messages(const py::object& callback)
{
    if (callback.is_none()) return {};
    // Copying the shared_ptr changes a C++ count and no Python count, so it needs no GIL. The
    // deleter runs on whichever thread lets the last copy go, and takes the GIL because deleting
    // the py::object drops a Python reference.
    std::shared_ptr<py::object> held(new py::object(callback), [](py::object* p) {
        if (Finalizing()) return;  // the interpreter takes it with everything else
        py::gil_scoped_acquire gil;
        delete p;
    });
    // Exceptions are reported through Python's unraisable hook and end here, unlike those of the
    // progress and enrollment callbacks, so a failing message handler does not cancel the
    // operation. While the interpreter finalizes, messages are dropped.
    return [held](const std::string& text, const std::string& caption) {
        if (Finalizing()) return;
        py::gil_scoped_acquire gil;
        try {
            (*held)(Text(text), Text(caption));
        } catch (py::error_already_set& e) {
            // Nothing to hand it back to: the message is the link's, not the caller's.
            e.discard_as_unraisable("quorvane message callback");
        }
    };
}

std::unique_ptr<PyModule> Open(quorvane::OpenOptions options)
{
    std::unique_ptr<PyModule> out;
    {
        // Opening talks to the port and can take a while, so other Python threads run meanwhile.
        // The message callback takes the GIL for itself, and an error thrown in this scope passes
        // the end of nogil, so the GIL is held again when it is translated.
        py::gil_scoped_release nogil;
        quorvane::Module m = quorvane::Module::open(options);
        out = std::make_unique<PyModule>(std::move(m));
    }
    return out;
}

std::string MatchRepr(const quorvane::MatchResult& r)
{
    // Written the way Python would show it, for example MatchResult(matched=True, slot=5, learn=0,
    // time_ms=312). A C++ bool has to be spelled out, as std::to_string would give 1 or 0.
    return "MatchResult(matched=" + std::string(r.matched ? "True" : "False") + ", slot=" + std::to_string(r.slot) +
           ", learn=" + std::to_string(r.learn) + ", time_ms=" + std::to_string(r.time.count()) + ")";
}

}  // namespace

namespace {

// The tools' files and texts.
void BindFilesAndTexts(py::module_& m)
{
    m.attr("MANIFEST_FILE_NAME") = quorvane::manifestFileName();

    // Takes a plain object and checks for a buffer here, inside the call, then copies the bytes as
    // FromBuffer() does.
    auto bytesArg = [](const py::object& o) { return FromBuffer(o.cast<py::buffer>()); };
    m.def("file_size", [](const py::object& path) { return quorvane::fileSize(FsPath(path)); }, "path"_a);
    m.def("is_folder", [](const py::object& path) { return quorvane::isFolder(FsPath(path)); }, "path"_a);
    m.def("template_file_name", [](const std::string& path) { return quorvane::templateFileName(path); }, "path"_a);
    m.def("read_template_file", [](const py::object& path) { return Bytes(quorvane::readTemplateFile(FsPath(path))); },
          "path"_a);
    m.def(
        "write_template_file",
        [bytesArg](const py::object& path, const py::object& data) {
            quorvane::writeTemplateFile(FsPath(path), bytesArg(data));
        },
        "path"_a, "data"_a);
    // The default comes from the library's limits and is worked out once, when the function is
    // registered.
    m.def(
        "read_image_file",
        [](const py::object& path, long long maxPixels) { return quorvane::readImageFile(FsPath(path), maxPixels); },
        "path"_a, "max_pixels"_a = quorvane::limits().imagePixels);
    m.def("read_bmp_file", [](const py::object& path) { return quorvane::readBmpFile(FsPath(path)); }, "path"_a);
    m.def(
        "read_raw_image_file",
        [](const py::object& path, int width, int height) {
            return quorvane::readRawImageFile(FsPath(path), width, height);
        },
        "path"_a, "width"_a, "height"_a);
    m.def(
        "write_image_file",
        [](const py::object& path, const quorvane::Image& image) { quorvane::writeImageFile(FsPath(path), image); },
        "path"_a, "image"_a);
    m.def(
        "check_template_file_writable", [](const py::object& path) { quorvane::checkTemplateFileWritable(FsPath(path)); },
        "path"_a);
    m.def(
        "check_image_file_writable", [](const py::object& path) { quorvane::checkImageFileWritable(FsPath(path)); },
        "path"_a);
    m.def("read_firmware_file", [](const py::object& path) { return Bytes(quorvane::readFirmwareFile(FsPath(path))); },
          "path"_a);

    py::class_<quorvane::BackupFile>(m, "BackupFile", "One template file of a backup, as its manifest lists it.")
        .def_readonly("slot", &quorvane::BackupFile::slot)
        .def_property_readonly("file", [](const quorvane::BackupFile& f) { return Text(f.file); })
        .def_readonly("size", &quorvane::BackupFile::size)
        .def_readonly("sha256", &quorvane::BackupFile::sha256)
        .def("__repr__", [](const quorvane::BackupFile& f) {
            // py::repr adds the quotes and escapes control characters in the name, so an odd file
            // name stays on one line of the output.
            return "BackupFile(slot=" + std::to_string(f.slot) + ", file=" + py::repr(Text(f.file)).cast<std::string>() +
                   ", size=" + std::to_string(f.size) + ")";
        });
    py::class_<quorvane::BackupManifest>(m, "BackupManifest", "What a backup folder's manifest says of it.")
        .def_property_readonly("tool", [](const quorvane::BackupManifest& b) { return Text(b.tool); })
        .def_property_readonly("date", [](const quorvane::BackupManifest& b) { return Text(b.date); })
        .def_property_readonly("serial_number", [](const quorvane::BackupManifest& b) { return Text(b.serialNumber); })
        .def_readonly("capacity", &quorvane::BackupManifest::capacity)
        .def_readonly("template_size", &quorvane::BackupManifest::templateSize)
        .def_readonly("files", &quorvane::BackupManifest::files)
        .def("__repr__", [](const quorvane::BackupManifest& b) {
            return "BackupManifest(serial_number=" + py::repr(Text(b.serialNumber)).cast<std::string>() +
                   ", files=" + std::to_string(b.files.size()) + ")";
        });
    m.def(
        "read_backup_manifest",
        [](const py::object& folder) -> py::object {
            quorvane::BackupManifest manifest;
            // A false return becomes None in Python, while failures that the library throws become
            // exceptions. The manifest is a local variable, so py::cast copies it into the object
            // that Python gets.
            if (!quorvane::readBackupManifest(FsPath(folder), manifest)) return py::none();
            return py::cast(manifest);
        },
        "folder"_a);
    m.def(
        "backup_template_files",
        [](const py::object& folder) {
            py::list out;
            // Built by hand because pybind11 would decode the strings of a returned vector as
            // strict UTF-8, and one name in another encoding would make the whole call fail.
            for (const std::string& s : quorvane::backupTemplateFiles(FsPath(folder))) out.append(Text(s));
            return out;
        },
        "folder"_a);
    m.def("make_backup_folder", [](const py::object& folder) { quorvane::makeBackupFolder(FsPath(folder)); },
          "folder"_a);
    m.def(
        "make_host_key_file",
        [](const py::object& path, bool replace) {
            return Text(quorvane::makeHostKeyFile(path.is_none() ? std::string() : FsPath(path), replace));
        },
        "path"_a = py::none(), "replace"_a = false);

    // Collected as name and number and handed to the Python side as one dict. A code added to
    // quorvane::result has to be added to this list as well, or Python has no name for it.
    py::dict codes;
    for (const auto& c : std::vector<std::pair<const char*, int>>{
             {"SUCCESS", quorvane::result::Success},
             {"COMM_FAIL", quorvane::result::CommFail},
             {"USB_OPEN_FAIL", quorvane::result::UsbOpenFail},
             {"VERIFY_NG", quorvane::result::VerifyNg},
             {"IDENTIFY_NG", quorvane::result::IdentifyNg},
             {"TEMPLATE_EMPTY", quorvane::result::TemplateEmpty},
             {"TEMPLATE_EXISTS", quorvane::result::TemplateExists},
             {"ALL_EMPTY", quorvane::result::AllEmpty},
             {"NO_EMPTY_ID", quorvane::result::NoEmptyId},
             {"NO_BROKEN_ID", quorvane::result::NoBrokenId},
             {"INVALID_TEMPLATE_DATA", quorvane::result::InvalidTemplateData},
             {"DUPLICATED_ID", quorvane::result::DuplicatedId},
             {"BAD_QUALITY", quorvane::result::BadQuality},
             {"MERGE_FAILED", quorvane::result::MergeFailed},
             {"NOT_AUTHORIZED", quorvane::result::NotAuthorized},
             {"MEMORY_ERROR", quorvane::result::MemoryError},
             {"INVALID_TEMPLATE_NO", quorvane::result::InvalidTemplateNo},
             {"INVALID_PARAMETER", quorvane::result::InvalidParameter},
             {"INVALID_GEN_COUNT", quorvane::result::InvalidGenCount},
             {"INVALID_BUFFER_ID", quorvane::result::InvalidBufferId},
             {"INVALID_MODE", quorvane::result::InvalidMode},
             {"FINGER_NOT_DETECTED", quorvane::result::FingerNotDetected},
             {"FINGER_ROLLED", quorvane::result::FingerRolled},
             {"PRESS_OTHER_SIDE", quorvane::result::PressOtherSide},
             {"TEMPLATE_INFO_LEAK", quorvane::result::TemplateInfoLeak},
             {"IMAGE_TOO_LARGE", quorvane::result::ImageTooLarge},
         })
        codes[c.first] = c.second;
    // quorvane.Result, an IntEnum, is made of these.
    m.attr("_RESULT_CODES") = codes;

    using T = quorvane::Text;
    // The alias T stands for the enum because the plain name Text in this code is the function
    // that decodes strings.
    EnumBuilder<T>(m, "Text", "A fixed line the tools show, by what it says.")
        .value("SUCCESS", T::Success)
        .value("TEST_FAILED", T::TestFailed)
        .value("SLOT_USED", T::SlotUsed)
        .value("SLOT_EMPTY", T::SlotEmpty)
        .value("CANCELED", T::Canceled)
        .value("ENROLL_WAIT_FAILED", T::EnrollWaitFailed)
        .value("WAIT_CANCELED", T::WaitCanceled)
        .value("TEMPLATE_WAIT_CANCELED", T::TemplateWaitCanceled)
        .value("TEMPLATE_VERIFIED", T::TemplateVerified)
        .value("IMAGE_UPLOADED", T::ImageUploaded)
        .value("IMAGE_SAVED", T::ImageSaved)
        .value("TEMPLATE_SAVED", T::TemplateSaved)
        .value("PARAM_VALUE_BAD", T::ParamValueBad)
        .value("SN_READ", T::SnRead)
        .value("RTC_SET", T::RtcSet)
        .value("RTC_GET", T::RtcGet)
        .value("ADJUSTING", T::Adjusting)
        .value("ADJUSTED", T::Adjusted)
        .value("FILE_ENDED_EARLY", T::FileEndedEarly)
        .value("LOAD_IMAGE_CAPTION", T::LoadImageCaption)
        .make();
    m.def("text", [](T which) { return std::string(quorvane::text(which)); }, "which"_a);
    m.def("result_text", [](int code) { return Text(quorvane::resultText(code)); }, "code"_a);
    // Functions bound directly return a std::string that pybind11 decodes as strict UTF-8. Those
    // that are given a folder, a reason or a list of skipped files can carry foreign bytes and go
    // through Text() instead.
    m.def("count_text", &quorvane::countText, "count"_a);
    m.def("empty_id_text", &quorvane::emptyIdText, "slot"_a);
    m.def("status_text", &quorvane::statusText, "occupied"_a);
    m.def("broken_text", &quorvane::brokenText, "broken"_a);
    m.def("enrolled_list_text", &quorvane::enrolledListText, "slots"_a);
    m.def("enrolled_text", &quorvane::enrolledText, "slot"_a);
    m.def("duplicate_text", &quorvane::duplicateText, "duplicate_slot"_a);
    // Durations cross the border as plain millisecond counts. pybind11 converts chrono types only
    // with its chrono header, which is not included here, so the wrapper builds the type itself.
    m.def(
        "match_text",
        [](int slot, int learn, long long ms) { return quorvane::matchText(slot, learn, std::chrono::milliseconds(ms)); },
        "slot"_a, "learn"_a, "time_ms"_a);
    m.def(
        "no_match_text",
        [](int code, long long ms) { return Text(quorvane::noMatchText(code, std::chrono::milliseconds(ms))); },
        "code"_a, "time_ms"_a);
    m.def("finger_text", &quorvane::fingerText, "present"_a);
    m.def("clock_text", [](const py::handle& dt) { return quorvane::clockText(FromDatetime(dt)); }, "time"_a);
    m.def(
        "skipped_text",
        [](const std::string& head, const std::vector<quorvane::Skipped>& skipped) {
            return Text(quorvane::skippedText(head, skipped));
        },
        "head"_a, "skipped"_a);
    auto ms = [](long long n) { return std::chrono::milliseconds(n); };
    m.def("backup_count_text", [ms](int saved, long long timeMs) { return quorvane::backupCountText(saved, ms(timeMs)); },
          "saved"_a, "time_ms"_a);
    m.def("total_time_text", [ms](long long timeMs) { return quorvane::totalTimeText(ms(timeMs)); }, "time_ms"_a);
    m.def("stopped_at_text", [](int slot, int code) { return Text(quorvane::stoppedAtText(slot, code)); }, "slot"_a,
          "code"_a);
    m.def(
        "saved_to_text",
        [](int saved, const std::string& folder) { return Text(quorvane::savedToText(saved, folder)); }, "saved"_a,
        "folder"_a);
    m.def(
        "restored_from_text",
        [](int stored, const std::string& folder) { return Text(quorvane::restoredFromText(stored, folder)); },
        "stored"_a, "folder"_a);
    m.def(
        "key_exchange_failed_text",
        [](const std::string& reason, const std::string& separator) {
            return Text(quorvane::keyExchangeFailedText(reason, separator));
        },
        "reason"_a, "separator"_a = "\n");
    m.def("serial_number_too_long_text", &quorvane::serialNumberTooLongText);
    m.def("user_id_range_text", &quorvane::userIdRangeText, "capacity"_a);
    // Returned as bytes, not str, because the result is raw data that need not be valid text; the
    // next function takes bytes for the same reason.
    m.def("serial_number_bytes", [](const std::string& sn) { return py::bytes(quorvane::serialNumberBytes(sn)); },
          "sn"_a);
    m.def(
        "serial_number_text",
        [](const py::bytes& data) { return Text(quorvane::serialNumberText(std::string(data))); }, "data"_a);
    m.def("local_clock", [] { return ToDatetime(quorvane::localClock()); });
}

}  // namespace

namespace {

// timeout= in seconds (None: no limit) and cancel= (a CancelToken or None).
quorvane::FingerWait WaitOf(const py::object& timeout, const py::object& cancel)
{
    quorvane::FingerWait w;
    if (!timeout.is_none()) {
        const double seconds = timeout.cast<double>();
        // Written as a negated comparison so that NaN is refused together with zero and negative
        // numbers. Accepted values are rounded to milliseconds with a floor of 1: 2.5 gives 2500,
        // while 0.0004 would round to 0 and becomes 1.
        if (!(seconds > 0)) throw py::value_error("timeout must be above 0 seconds (None: no limit)");
        // Beyond a millisecond count's range (inf included) no limit is reached: none.
        if (seconds * 1000 < 9e18)
            w.timeout = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
    }
    // An object that is no CancelToken raises here. The bindings build the wait before they call
    // Run(), so a bad argument is reported without touching the module or waiting for its turn.
    if (!cancel.is_none()) w.cancel = cancel.cast<quorvane::CancelToken>();
    return w;
}

}  // namespace

PYBIND11_MODULE(_quorvane, m)
{
    m.doc() = "The compiled part of the quorvane package; import quorvane instead.";

    py::module_ errors = py::module_::import("quorvane._errors");
    // Looks a class up and keeps its reference for good. A name missing from quorvane._errors
    // makes the import of this module fail at once, instead of the first attempt to raise that
    // class.
    auto keep = [&](const char* name) { return py::object(errors.attr(name)).release().ptr(); };
    g_errors.error = keep("Error");
    g_errors.module = keep("ModuleError");
    g_errors.link = keep("LinkError");
    g_errors.cancelled = keep("Cancelled");
    g_errors.badInput = keep("BadInputError");
    g_errors.file = keep("FileError");
    g_errors.timeout = keep("WaitTimeout");
    // No timeout class is set in this table; ClassFor() answers that kind with BulkError.
    g_bulkErrors.error = keep("BulkError");
    g_bulkErrors.module = keep("BulkModuleError");
    g_bulkErrors.link = keep("BulkLinkError");
    g_bulkErrors.cancelled = keep("BulkCancelled");
    g_bulkErrors.badInput = keep("BulkBadInputError");
    g_bulkErrors.file = keep("BulkFileError");
    // Asked of threading rather than taken from the current thread, because the first import may
    // happen on a worker thread.
    g_mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    // Local to this extension, so other pybind11 modules keep their own handling. An exception
    // that is no quorvane::Error leaves the rethrow uncaught here, and pybind11 passes it to the
    // next translator.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const quorvane::Error& e) {
            // The kind picks a class within a table and the dynamic type picks the table: a Link
            // error thrown as BulkError becomes BulkLinkError, and any other Link error becomes
            // LinkError.
            const auto* bulk = dynamic_cast<const quorvane::BulkError*>(&e);
            PyObject* cls = ClassFor(e.kind(), bulk ? g_bulkErrors : g_errors);
            try {
                // A File error's class is called with five arguments, the last two being the
                // system error and the path, or None for an empty path. The other kinds get three.
                // The constructors in quorvane._errors must accept these in this order.
                py::object value =
                    e.kind() == quorvane::ErrorKind::File
                        ? py::reinterpret_borrow<py::object>(cls)(e.code(), Text(e.text()), Text(e.what()),
                                                                  e.systemError(),
                                                                  e.path().empty() ? py::object(py::none())
                                                                                   : py::object(Text(e.path())))
                        : py::reinterpret_borrow<py::object>(cls)(e.code(), Text(e.text()), Text(e.what()));
                // Slot 0 stands for no slot here, and the attribute then stays as the Python
                // constructor left it.
                if (e.slot()) value.attr("slot") = e.slot();
                // The result so far travels with the exception, so a caller can see what a bulk
                // operation had done before it failed. It is copied, as the C++ exception ends
                // with this handler.
                if (bulk) value.attr("result") = py::cast(bulk->result());
                if (const auto* open = dynamic_cast<const quorvane::OpenError*>(&e)) {
                    value.attr("stage") = py::cast(open->stage());
                    value.attr("reason") = Text(open->reason());
                }
                // Sets the finished instance, with its extra attributes, as the current Python
                // error, which pybind11 then raises in the caller.
                PyErr_SetObject(cls, value.ptr());
            } catch (py::error_already_set& raised) {
                // A Ctrl-C noticed while the error was being made wins.
                raised.restore();
            }
        }
    });

    // At exit, operations still under way on daemon threads are cancelled
    // and waited for, so that they clean up (a backup's staging folder)
    // before the interpreter goes.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        Running& r = TheRunning();
        // Threads that are ending need the GIL for their last callbacks, so it is given up during
        // the wait. It is declared before the lock, and so taken back after the mutex has been
        // released.
        ReleasedGil nogil;
        std::unique_lock<std::mutex> lock(r.mutex);
        r.exiting = true;
        // The pointers stay valid during this loop: a module leaves the set under the same mutex
        // at the end of its Turn, and its operation cannot return before that. Cancel() takes no
        // mutex of the module, so holding this one cannot block it.
        for (PyModule* m : r.modules) m->Cancel();
        // Waiting lets go of the mutex so that the Turns can take themselves out of the set. After
        // ten seconds the exit goes on even if an operation has not ended.
        r.ended.wait_for(lock, std::chrono::seconds(10), [&] { return r.modules.empty(); });
    }));

    EnumBuilder<quorvane::Param>(m, "Param", "A module parameter, as the module numbers them.")
        .value("DEVICE_ID", quorvane::Param::DeviceId)
        .value("SECURITY_LEVEL", quorvane::Param::SecurityLevel)
        .value("DUPLICATION_CHECK", quorvane::Param::DuplicationCheck)
        .value("BAUDRATE", quorvane::Param::Baudrate)
        .value("AUTO_LEARN", quorvane::Param::AutoLearn)
        .make();

    // Has to be made before Module is bound: the default of capture_image's kind argument is
    // converted to a Python member at the moment that method is registered.
    EnumBuilder<quorvane::ImageKind>(m, "ImageKind")
        .value("FULL", quorvane::ImageKind::Full)
        .value("QUARTER", quorvane::ImageKind::Quarter)
        .make();

    EnumBuilder<quorvane::EnrollStep>(m, "EnrollStep", "What an enrollment waits for; passed to its callback.")
        .value("PLACE_FINGER", quorvane::EnrollStep::PlaceFinger)
        .value("LIFT_FINGER", quorvane::EnrollStep::LiftFinger)
        .value("TRY_AGAIN", quorvane::EnrollStep::TryAgain)
        .value("EXTRA_PRESS", quorvane::EnrollStep::ExtraPress)
        .make();

    py::class_<quorvane::Image>(m, "Image", py::buffer_protocol(),
                                "An 8-bit grey image; also a read-only 2-D buffer (height, width).")
        // Made whole in __new__, so that Image.__new__(Image) cannot give
        // an object with no image behind it.
        .def_static(
            "__new__",
            [](const py::object& cls, int width, int height, const py::buffer& pixels) {
                // The function returns a plain Image whatever class it was asked for, so a
                // subclass would silently get an object of the wrong type. It is refused instead.
                if (!cls.is(py::type::of<quorvane::Image>())) throw py::type_error("Image cannot be subclassed");
                if (width <= 0 || height <= 0) throw py::value_error("width and height must be positive");
                quorvane::Image im;
                im.width = width;
                im.height = height;
                im.pixels = FromBuffer(pixels);
                // The product is taken in size_t because two ints can overflow: 70000 by 70000 is
                // 4,900,000,000, beyond a 32-bit int. The buffer view below relies on this
                // equality, as it offers width * height bytes without looking at the vector's
                // size.
                if (im.pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height))
                    throw py::value_error("pixels must hold width * height bytes");
                // The finished image is moved into a new Python object. Python calls __init__ with
                // the same arguments afterwards, which is why an empty one is defined next.
                return im;
            },
            "cls"_a, "width"_a, "height"_a, "pixels"_a)
        .def("__init__", [](const py::args&, const py::kwargs&) {})
        .def_property_readonly("width", [](const quorvane::Image& im) { return im.width; })
        .def_property_readonly("height", [](const quorvane::Image& im) { return im.height; })
        .def_property_readonly("pixels", [](const quorvane::Image& im) { return Bytes(im.pixels); })
        .def("to_pgm",
             [](const quorvane::Image& im) {
                 // A binary PGM: a text header, then one byte for each pixel, row by row. An image
                 // 2 wide and 3 high gives a header of 11 bytes and 6 bytes of pixels, 17 in all.
                 std::string s = "P5\n" + std::to_string(im.width) + " " + std::to_string(im.height) + "\n255\n";
                 s.append(im.pixels.begin(), im.pixels.end());
                 return py::bytes(s);
             })
        .def_buffer([](quorvane::Image& im) {
            // Describes the pixels in place without a copy. The strides are one row and one byte,
            // so pixel (y, x) lies at y * w + x: with a width of 256, row 2 and column 5 is byte
            // 517. Height comes first in the shape, as numpy expects of a row-major image.
            const py::ssize_t w = im.width, h = im.height;
            return py::buffer_info(im.pixels.data(), 1, py::format_descriptor<uint8_t>::format(), 2, {h, w},
                                   {w, py::ssize_t(1)}, true);
        })
        .def("__repr__", [](const quorvane::Image& im) {
            return "Image(width=" + std::to_string(im.width) + ", height=" + std::to_string(im.height) + ")";
        });

    py::class_<quorvane::CancelToken>(
        m, "CancelToken",
        "Cancels the finger wait it is given to (cancel=), also one that has not started yet.")
        .def(py::init<>())
        .def("cancel", &quorvane::CancelToken::cancel)
        .def_property_readonly("cancelled", &quorvane::CancelToken::cancelled);

    py::class_<quorvane::MatchResult>(m, "MatchResult", "Outcome of a verify or identify; true when it matched.")
        .def_readonly("matched", &quorvane::MatchResult::matched)
        .def_readonly("slot", &quorvane::MatchResult::slot)
        .def_readonly("learn", &quorvane::MatchResult::learn)
        .def_property_readonly("time_ms", [](const quorvane::MatchResult& r) { return r.time.count(); })
        .def("__bool__", [](const quorvane::MatchResult& r) { return r.matched; })
        .def("__repr__", &MatchRepr);

    py::class_<quorvane::Skipped>(m, "Skipped", "A slot or file a bulk operation passed over, and why.")
        .def_readonly("slot", &quorvane::Skipped::slot)
        .def_property_readonly("file", [](const quorvane::Skipped& s) { return Text(s.file); })
        .def_property_readonly("reason", [](const quorvane::Skipped& s) { return Text(s.reason); })
        .def("__repr__", [](const quorvane::Skipped& s) {
            return "Skipped(slot=" + std::to_string(s.slot) + ", file=" + py::repr(Text(s.file)).cast<std::string>() +
                   ", reason=" + py::repr(Text(s.reason)).cast<std::string>() + ")";
        });

    py::class_<quorvane::BrokenSlots>(m, "BrokenSlots")
        .def_readonly("count", &quorvane::BrokenSlots::count)
        .def_readonly("first", &quorvane::BrokenSlots::first)
        .def("__repr__", [](const quorvane::BrokenSlots& b) {
            return "BrokenSlots(count=" + std::to_string(b.count) + ", first=" + std::to_string(b.first) + ")";
        });

    // Container fields are converted by pybind11's stl header at each access, so Python gets a new
    // list every time. Appending to that list does not change the result object.
    py::class_<quorvane::BulkResult>(m, "BulkResult")
        .def_readonly("count", &quorvane::BulkResult::count)
        .def_property_readonly("folder", [](const quorvane::BulkResult& r) { return Text(r.folder); })
        .def_readonly("skipped", &quorvane::BulkResult::skipped)
        .def_readonly("mismatched", &quorvane::BulkResult::mismatched)
        .def_readonly("slots", &quorvane::BulkResult::slots)
        .def_readonly("stopped_at", &quorvane::BulkResult::stoppedAt)
        .def_readonly("verified", &quorvane::BulkResult::verified)
        .def_readonly("same", &quorvane::BulkResult::same)
        .def_readonly("differences", &quorvane::BulkResult::differences)
        .def_readonly("removed", &quorvane::BulkResult::removed)
        .def("__repr__", [](const quorvane::BulkResult& r) {
            return "BulkResult(count=" + std::to_string(r.count) + ", skipped=" + std::to_string(r.skipped.size()) +
                   ", mismatched=" + std::to_string(r.mismatched.size()) + ")";
        });

    py::class_<quorvane::DiffEntry>(m, "DiffEntry")
        .def_readonly("slot", &quorvane::DiffEntry::slot)
        .def_readonly("where", &quorvane::DiffEntry::where)
        .def_property_readonly("file", [](const quorvane::DiffEntry& d) { return Text(d.file); })
        .def("__repr__", [](const quorvane::DiffEntry& d) {
            return "DiffEntry(slot=" + std::to_string(d.slot) + ", where='" + d.where + "')";
        });

    EnumBuilder<quorvane::OpenStage>(m, "OpenStage", "How far Module.open got before it failed.")
        .value("PORT", quorvane::OpenStage::Port)
        .value("CONNECTION_TEST", quorvane::OpenStage::ConnectionTest)
        .value("KEY_EXCHANGE", quorvane::OpenStage::KeyExchange)
        .value("CAPACITY", quorvane::OpenStage::Capacity)
        .make();

    EnumBuilder<quorvane::ProgressKind>(m, "ProgressKind")
        .value("IMAGE_TO_MODULE", quorvane::ProgressKind::ImageToModule)
        .value("IMAGE_FROM_MODULE", quorvane::ProgressKind::ImageFromModule)
        .value("FIRMWARE", quorvane::ProgressKind::Firmware)
        .value("BACKUP", quorvane::ProgressKind::Backup)
        .value("RESTORE", quorvane::ProgressKind::Restore)
        .make();

    py::class_<quorvane::Progress>(m, "Progress", "Where a transfer stands, with what a progress bar needs.")
        .def_readonly("kind", &quorvane::Progress::kind)
        .def_property_readonly("what", [](const quorvane::Progress& p) { return Text(p.what); })
        .def_readonly("percent", &quorvane::Progress::percent)
        .def_readonly("done", &quorvane::Progress::done)
        .def_readonly("total", &quorvane::Progress::total)
        .def_readonly("items", &quorvane::Progress::items)
        .def_readonly("items_total", &quorvane::Progress::itemsTotal)
        .def_readonly("wire_done", &quorvane::Progress::wireDone)
        .def_readonly("wire_left", &quorvane::Progress::wireLeft)
        .def_readonly("baud", &quorvane::Progress::baud)
        .def(
            "figures",
            [](const quorvane::Progress& p, long long doneAtFirst, double seconds) {
                // The caller supplies the starting count and the elapsed seconds, and gets the
                // figures back as a plain tuple in this order: percent, rate, seconds left.
                const quorvane::ProgressFigures f = quorvane::progressFigures(p, doneAtFirst, seconds);
                return py::make_tuple(f.percent, f.rate, f.secondsLeft);
            },
            "done_at_first"_a, "seconds"_a)
        .def("__repr__", [](const quorvane::Progress& p) {
            return "Progress(" + py::repr(Text(p.what)).cast<std::string>() + ", percent=" + std::to_string(p.percent) +
                   ", done=" + std::to_string(p.done) + ", total=" + std::to_string(p.total) + ")";
        });
    m.def("format_rate", &quorvane::formatRate, "bytes_per_second"_a);
    m.def("format_duration", &quorvane::formatDuration, "seconds"_a);

    py::class_<quorvane::MatchAttempt>(m, "MatchAttempt", "The last comparison an operation ran, also a failed one.")
        .def_readonly("compared", &quorvane::MatchAttempt::compared)
        .def_readonly("result", &quorvane::MatchAttempt::result)
        .def_readonly("slot", &quorvane::MatchAttempt::slot)
        .def_readonly("learn", &quorvane::MatchAttempt::learn)
        .def_property_readonly("time_ms", [](const quorvane::MatchAttempt& a) { return a.time.count(); })
        .def("__repr__", [](const quorvane::MatchAttempt& a) {
            return "MatchAttempt(compared=" + std::string(a.compared ? "True" : "False") +
                   ", result=" + std::to_string(a.result) + ", slot=" + std::to_string(a.slot) +
                   ", time_ms=" + std::to_string(a.time.count()) + ")";
        });

    EnumBuilder<quorvane::PortKind>(m, "PortKind")
        .value("DEVICE", quorvane::PortKind::Device)
        .value("BY_ID", quorvane::PortKind::ById)
        .value("SIMULATOR", quorvane::PortKind::Simulator)
        .make();

    py::class_<quorvane::SerialPortInfo>(m, "SerialPort", "A serial port of this computer.")
        .def_property_readonly("path", [](const quorvane::SerialPortInfo& p) { return Text(p.path); })
        .def_property_readonly("label", [](const quorvane::SerialPortInfo& p) { return Text(p.label); })
        .def_property_readonly("description", [](const quorvane::SerialPortInfo& p) { return Text(p.description); })
        .def_readonly("kind", &quorvane::SerialPortInfo::kind)
        .def_readonly("simulator_pid", &quorvane::SerialPortInfo::simulatorPid)
        .def_readonly("present", &quorvane::SerialPortInfo::present)
        .def("__repr__", [](const quorvane::SerialPortInfo& p) {
            return "SerialPort(" + py::repr(Text(p.path)).cast<std::string>() + ")";
        });

    EnumBuilder<quorvane::DriveKind>(m, "DriveKind")
        .value("REMOVABLE", quorvane::DriveKind::Removable)
        .value("CD_ROM", quorvane::DriveKind::CdRom)
        .value("VIRTUAL", quorvane::DriveKind::Virtual)
        .make();

    py::class_<quorvane::UsbDriveInfo>(m, "UsbDrive", "A drive a module may sit behind.")
        .def_property_readonly("path", [](const quorvane::UsbDriveInfo& d) { return Text(d.path); })
        .def_readonly("kind", &quorvane::UsbDriveInfo::kind)
        .def_readonly("simulator_pid", &quorvane::UsbDriveInfo::simulatorPid)
        .def("__repr__", [](const quorvane::UsbDriveInfo& d) {
            return "UsbDrive(" + py::repr(Text(d.path)).cast<std::string>() + ")";
        });

    py::class_<quorvane::ScanResult>(m, "ScanResult", "What a scan of one port found; true when a module answered.")
        .def_readonly("found", &quorvane::ScanResult::found)
        .def_readonly("port_opened", &quorvane::ScanResult::portOpened)
        .def_readonly("baud", &quorvane::ScanResult::baud)
        .def_property_readonly("device_id",
                               [](const quorvane::ScanResult& r) -> py::object {
                                   // None keeps an id that was not read apart from a real id of 0.
                                   if (!r.deviceIdRead) return py::none();
                                   return py::int_(r.deviceId);
                               })
        .def("__bool__", [](const quorvane::ScanResult& r) { return r.found; })
        .def("__repr__", [](const quorvane::ScanResult& r) {
            return "ScanResult(found=" + std::string(r.found ? "True" : "False") + ", baud=" + std::to_string(r.baud) +
                   ")";
        });

    m.def(
        "list_serial_ports",
        [] {
            // The list is built without the GIL. The guard ends as the lambda returns, so pybind11
            // converts the entries to Python objects with the GIL held again.
            py::gil_scoped_release nogil;
            return quorvane::listSerialPorts();
        },
        "The serial ports present first, then the running simulators'.");
    m.def(
        "list_usb_drives",
        [] {
            py::gil_scoped_release nogil;
            return quorvane::listUsbDrives();
        },
        "Drives that could hold a module, then the simulators' virtual drives.");
    m.def(
        "scan_port",
        [](const std::string& port, uint8_t deviceId, const py::object& onTry) {
            quorvane::ScanOptions o;
            o.deviceId = deviceId;
            // Nothing printed: what a scan finds is its result.
            o.messages = [](const std::string&, const std::string&) {};
            // A scan has no PyModule behind it, so it does its own error keeping, in the same way:
            // store the exception, end the work, raise it afterwards. The callback refers to this
            // local variable, which outlives the call to scanPort().
            PendingError pending;
            if (!onTry.is_none()) {
                py::handle h = onTry;
                o.onTry = [h, &pending](uint32_t baud) {
                    py::gil_scoped_acquire gil;
                    // Once an exception is stored, a further call answers false without entering
                    // the Python code again.
                    if (pending.Has()) return false;
                    try {
                        // Tests the truth of whatever the callable returns. A function without a
                        // return statement gives None, which counts as false and ends the scan
                        // after its first call.
                        return py::bool_(h(baud)).cast<bool>();
                    } catch (py::error_already_set& e) {
                        e.restore();
                        pending.Store();
                        return false;
                    }
                };
            }
            quorvane::ScanResult r;
            {
                py::gil_scoped_release nogil;
                r = quorvane::scanPort(port, o);
            }
            // Raised with the GIL back. The scan result is dropped in that case, since the scan
            // ended because of the exception.
            pending.RaiseIfAny();
            return r;
        },
        "port"_a, py::kw_only(), "device_id"_a = 0, "on_try"_a = py::none(),
        "Tries each baud rate, 115200 first, until a module answers; on_try(baud) false ends it.");

    py::class_<quorvane::ParamInfo>(m, "ParamInfo", "A parameter's name and the values set_param accepts.")
        .def_readonly("param", &quorvane::ParamInfo::param)
        .def_readonly("name", &quorvane::ParamInfo::name)
        .def_readonly("min", &quorvane::ParamInfo::min)
        .def_readonly("max", &quorvane::ParamInfo::max)
        .def_readonly("refusal", &quorvane::ParamInfo::refusal)
        .def("__repr__", [](const quorvane::ParamInfo& p) {
            return "ParamInfo('" + p.name + "', min=" + std::to_string(p.min) + ", max=" + std::to_string(p.max) + ")";
        });

    py::class_<quorvane::Limits>(m, "Limits", "What the host's buffers and files allow.")
        .def_readonly("template_bytes", &quorvane::Limits::templateBytes)
        .def_readonly("image_pixels", &quorvane::Limits::imagePixels)
        .def_readonly("serial_number_bytes", &quorvane::Limits::serialNumberBytes)
        .def_readonly("firmware_bytes", &quorvane::Limits::firmwareBytes)
        .def_readonly("enroll_images", &quorvane::Limits::enrollImages)
        .def_readonly("enroll_image_pixels", &quorvane::Limits::enrollImagePixels)
        .def_readonly("raw_image_width", &quorvane::Limits::rawImageWidth)
        .def_readonly("raw_image_height", &quorvane::Limits::rawImageHeight);

    m.def("baud_rates", &quorvane::baudRates, "9600 ... 921600; Param.BAUDRATE's value n is baud_rates()[n - 1].");
    m.def("params", &quorvane::params, "Every parameter, in the module's numbering.");
    // With the copy policy Python owns the object it gets and holds no pointer into the library.
    m.def("limits", &quorvane::limits, py::return_value_policy::copy);
    m.def("request_stop", &quorvane::requestStop, "Every Module of the process gives up its wait on the link.");
    m.def("stop_requested", &quorvane::stopRequested);
    m.def("clear_stop_request", &quorvane::clearStopRequest);

    using Mod = quorvane::Module;
    py::class_<PyModule>(m, "Module", "One connection to one fingerprint module.")
        // Only open() and open_usb() make one.
        .def_static("__new__",
                    [](const py::args&, const py::kwargs&) -> py::object {
                        throw py::type_error("a Module is made by Module.open() or Module.open_usb()");
                    })
        .def_static(
            "open",
            [](const std::string& port, uint32_t baud, uint8_t deviceId, bool secure, int capacity,
               const py::object& messages) {
                quorvane::OpenOptions o;
                o.port = port;
                o.baud = baud;
                o.deviceId = deviceId;
                o.secure = secure;
                o.capacity = capacity;
                // The options carry the callable in its shared holder, so the module may keep and
                // copy the function after this call has returned, on threads without the GIL.
                o.messages = Messages(messages);
                return Open(o);
            },
            "port"_a, "baud"_a = 115200, py::kw_only(), "device_id"_a = 0, "secure"_a = false,
            "capacity"_a = 0, "messages"_a = py::none())
        .def_static(
            "open_usb",
            [](const std::string& drive, uint8_t deviceId, bool secure, int capacity, const py::object& messages) {
                quorvane::OpenOptions o;
                o.transport = quorvane::Transport::Usb;
                o.port = drive;
                o.deviceId = deviceId;
                o.secure = secure;
                o.capacity = capacity;
                o.messages = Messages(messages);
                return Open(o);
            },
            "drive"_a = "", py::kw_only(), "device_id"_a = 0, "secure"_a = false, "capacity"_a = 0,
            "messages"_a = py::none())
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PyModule& self, const py::args&) { self.Close(); })
        .def("close", &PyModule::Close)
        .def("cancel", &PyModule::Cancel)
        .def_property_readonly("is_open", [](const PyModule& self) { return self.Get().isOpen(); })
        .def_property_readonly("is_secure", [](const PyModule& self) { return self.Get().isSecure(); })
        .def_property_readonly("port", [](const PyModule& self) { return Text(self.Get().options().port); })
        .def_property_readonly("baud", [](const PyModule& self) { return self.Get().options().baud; })
        .def_property_readonly("device_id", [](const PyModule& self) { return self.Get().options().deviceId; })
        .def_property_readonly("capacity", [](const PyModule& self) { return self.Get().options().capacity; })
        .def("test", [](PyModule& self) { self.Run([](Mod& x) { x.test(); }); })
        .def("set_progress_observer", &PyModule::SetProgressObserver, "callback"_a)
        .def("set_finger_wait_callback", &PyModule::SetFingerWaitCallback, "callback"_a)
        .def(
            "set_led", [](PyModule& self, bool on) { self.RunNested([&](Mod& x) { x.setLed(on); }); }, "on"_a)
        .def_property_readonly("last_match",
                               [](PyModule& self) { return self.Between([](Mod& x) { return x.lastMatch(); }); })
        .def_property_readonly("enroll_wait_failed",
                               [](PyModule& self) { return self.Between([](Mod& x) { return x.enrollWaitFailed(); }); })
        .def(
            "enroll",
            [](PyModule& self, int slot, int presses, const py::object& callback, const py::object& timeout,
               const py::object& cancel) {
                // Callback and wait are prepared while the GIL is still held, as both read Python
                // objects. The callback borrows the callable from this call's argument, which
                // lives until the operation has ended.
                auto cb = self.Enroll(callback);
                const auto w = WaitOf(timeout, cancel);
                self.Run([&](Mod& x) { x.enroll(slot, presses, cb, w); });
            },
            "slot"_a, "presses"_a = 3, "callback"_a = py::none(), py::kw_only(), "timeout"_a = py::none(),
            "cancel"_a = py::none())
        .def(
            "enroll_from_images",
            [](PyModule& self, int slot, const std::vector<quorvane::Image>& images) {
                self.Run([&](Mod& x) { x.enrollFromImages(slot, images); });
            },
            "slot"_a, "images"_a)
        .def(
            "verify",
            [](PyModule& self, int slot, const py::object& timeout, const py::object& cancel) {
                const auto w = WaitOf(timeout, cancel);
                return self.Run([&](Mod& x) { return x.verify(slot, w); });
            },
            "slot"_a, py::kw_only(), "timeout"_a = py::none(), "cancel"_a = py::none())
        .def(
            "identify",
            [](PyModule& self, const py::object& first, const py::object& last, const py::object& timeout,
               const py::object& cancel) {
                const auto w = WaitOf(timeout, cancel);
                if (first.is_none() && last.is_none()) return self.Run([&](Mod& x) { return x.identify(w); });
                // One given bound is enough. With a capacity of 200, first=10 searches slots 10 to
                // 200 and last=20 searches 1 to 20. With neither, the call above uses the
                // library's form without a range.
                const int a = first.is_none() ? 1 : first.cast<int>();
                const int b = last.is_none() ? self.Get().options().capacity : last.cast<int>();
                return self.Run([&](Mod& x) { return x.identify(a, b, w); });
            },
            "first"_a = py::none(), "last"_a = py::none(), py::kw_only(), "timeout"_a = py::none(),
            "cancel"_a = py::none())
        .def(
            "verify_image",
            [](PyModule& self, int slot, const quorvane::Image& image) {
                return self.Run([&](Mod& x) { return x.verifyImage(slot, image); });
            },
            "slot"_a, "image"_a)
        .def(
            "identify_image",
            [](PyModule& self, const quorvane::Image& image) {
                return self.Run([&](Mod& x) { return x.identifyImage(image); });
            },
            "image"_a)
        .def(
            "verify_template",
            [](PyModule& self, int slot, const py::buffer& templ) {
                // Copied before the operation starts, so a bytearray changed by another thread
                // while the GIL is released does not alter the template on its way to the module.
                const auto t = FromBuffer(templ);
                return self.Run([&](Mod& x) { return x.verifyTemplate(slot, t); });
            },
            "slot"_a, "template"_a)
        .def(
            "identify_template",
            [](PyModule& self, const py::buffer& templ) {
                const auto t = FromBuffer(templ);
                return self.Run([&](Mod& x) { return x.identifyTemplate(t); });
            },
            "template"_a)
        .def(
            "verify_finger_with_template",
            [](PyModule& self, const py::buffer& templ, const py::object& timeout, const py::object& cancel) {
                const auto t = FromBuffer(templ);
                const auto w = WaitOf(timeout, cancel);
                return self.Run([&](Mod& x) { return x.verifyFingerWithTemplate(t, w); });
            },
            "template"_a, py::kw_only(), "timeout"_a = py::none(), "cancel"_a = py::none())
        .def("finger_present", [](PyModule& self) { return self.Run([](Mod& x) { return x.fingerPresent(); }); })
        .def(
            "capture_image",
            [](PyModule& self, quorvane::ImageKind kind, const py::object& timeout, const py::object& cancel) {
                const auto w = WaitOf(timeout, cancel);
                return self.Run([&](Mod& x) { return x.captureImage(kind, w); });
            },
            "kind"_a = quorvane::ImageKind::Full, py::kw_only(), "timeout"_a = py::none(), "cancel"_a = py::none())
        .def("template_count", [](PyModule& self) { return self.Run([](Mod& x) { return x.templateCount(); }); })
        .def("enrolled_slots", [](PyModule& self) { return self.Run([](Mod& x) { return x.enrolledSlots(); }); })
        .def(
            "is_slot_used",
            [](PyModule& self, int slot) { return self.Run([&](Mod& x) { return x.isSlotUsed(slot); }); }, "slot"_a)
        .def("first_empty_slot", [](PyModule& self) { return self.Run([](Mod& x) { return x.firstEmptySlot(); }); })
        .def("broken_slots", [](PyModule& self) { return self.Run([](Mod& x) { return x.brokenSlots(); }); })
        .def(
            "get_template",
            [](PyModule& self, int slot) { return Bytes(self.Run([&](Mod& x) { return x.getTemplate(slot); })); },
            "slot"_a)
        .def(
            "put_template",
            [](PyModule& self, int slot, const py::buffer& templ) {
                const auto t = FromBuffer(templ);
                self.Run([&](Mod& x) { x.putTemplate(slot, t); });
            },
            "slot"_a, "template"_a)
        .def(
            "delete_template", [](PyModule& self, int slot) { self.Run([&](Mod& x) { x.deleteTemplate(slot); }); },
            "slot"_a)
        .def("delete_all", [](PyModule& self) { self.Run([](Mod& x) { x.deleteAll(); }); })
        .def(
            "get_param",
            [](PyModule& self, quorvane::Param p) { return self.Run([&](Mod& x) { return x.getParam(p); }); },
            "param"_a)
        .def(
            "set_param",
            [](PyModule& self, quorvane::Param p, uint32_t v) { self.Run([&](Mod& x) { x.setParam(p, v); }); },
            "param"_a, "value"_a)
        .def("serial_number",
             [](PyModule& self) { return Text(self.Run([](Mod& x) { return x.serialNumber(); })); })
        .def(
            "set_serial_number",
            [](PyModule& self, const std::string& sn) { self.Run([&](Mod& x) { x.setSerialNumber(sn); }); },
            "serial_number"_a)
        .def("clock", [](PyModule& self) { return ToDatetime(self.Run([](Mod& x) { return x.clock(); })); })
        .def(
            "set_clock",
            [](PyModule& self, const py::object& when) {
                // The fields are read from the Python object first, as the operation itself runs
                // without the GIL. Time zone and microseconds are not sent.
                const auto t = FromDatetime(when);
                self.Run([&](Mod& x) { x.setClock(t); });
            },
            "when"_a)
        .def("enter_standby", [](PyModule& self) { self.Run([](Mod& x) { x.enterStandby(); }); })
        .def("calibrate_sensor", [](PyModule& self) { self.Run([](Mod& x) { x.calibrateSensor(); }); })
        .def(
            "upgrade_firmware",
            [](PyModule& self, const py::buffer& image, const py::object& progress) {
                // The whole image is copied up front, so the caller's buffer is neither held nor
                // read during the transfer.
                const auto bytes = FromBuffer(image);
                auto cb = self.Progress(progress);
                self.Run([&](Mod& x) { x.upgradeFirmware(bytes, cb); });
            },
            "image"_a, "progress"_a = py::none())
        .def(
            "backup",
            [](PyModule& self, const py::object& folder, const py::object& progress) {
                const auto path = FsPath(folder);
                auto cb = self.Progress(progress);
                return self.Run([&](Mod& x) { return x.backup(path, cb); });
            },
            "folder"_a, "progress"_a = py::none())
        .def(
            "restore",
            [](PyModule& self, const py::object& folder, bool verify, bool force, const py::object& progress,
               bool replace) {
                const auto path = FsPath(folder);
                // The options are filled in from plain bools before the operation runs, so nothing
                // in the lambda touches a Python object.
                quorvane::RestoreOptions o;
                o.verify = verify;
                o.force = force;
                o.replace = replace;
                auto cb = self.Progress(progress);
                return self.Run([&](Mod& x) { return x.restore(path, o, cb); });
            },
            "folder"_a, "verify"_a = false, "force"_a = false, "progress"_a = py::none(), "replace"_a = false)
        .def(
            "mirror",
            [](PyModule& self, PyModule& source, const py::object& progress) {
                // RunWith() locks two mutexes, and with the same module twice it would lock one
                // mutex twice and wait for itself.
                if (&self == &source) throw py::value_error("a module cannot mirror itself");
                // The progress callback belongs to self, so an exception in it cancels self's
                // operation and not the source's.
                auto cb = self.Progress(progress);
                return self.RunWith(source, [&](Mod& x, Mod& s) { return x.mirror(s, cb); });
            },
            "source"_a, "progress"_a = py::none())
        .def(
            "diff",
            [](PyModule& self, const py::object& folder) {
                const auto path = FsPath(folder);
                return self.Run([&](Mod& x) { return x.diff(path); });
            },
            "folder"_a)
        .def(
            "compare",
            [](PyModule& self, const py::object& folder) {
                const auto path = FsPath(folder);
                return self.Run([&](Mod& x) { return x.compare(path); });
            },
            "folder"_a)
        .def("__repr__", [](const PyModule& self) {
            // Gives, for example, <quorvane.Module '/dev/ttyUSB0' closed> after a close, and the
            // same without the last word while the module is open.
            return "<quorvane.Module " + py::repr(Text(self.Get().options().port)).cast<std::string>() +
                   (self.Get().isOpen() ? "" : " closed") + ">";
        });

    m.def("version", [] { return std::string(quorvane::version()); }, "The library's version, MAJOR.MINOR.PATCH.");

    // Runs after the classes above are registered, because its functions take and return Image and
    // Skipped. pybind11 writes a function's signature when it is defined and shows raw C++ type
    // names for classes it does not know yet.
    BindFilesAndTexts(m);
}
