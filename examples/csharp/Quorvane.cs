// SPDX-License-Identifier: Apache-2.0
//
// P/Invoke declarations for quorvane.h and a small Module class on them.
// Copy this file into your project; it loads "quorvane" (quorvane.dll on
// Windows, libquorvane.so on Linux). Every entry point is cdecl.
using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Quorvane
{
    public enum Status
    {
        Ok = 0, Module = 1, Link = 2, Cancelled = 3, BadInput = 4, File = 5, Timeout = 6,
        BufferTooSmall = 64, OutOfMemory = 65, Internal = 66,
    }

    public enum EnrollStep { PlaceFinger = 0, LiftFinger = 1, TryAgain = 2, ExtraPress = 3 }

    [StructLayout(LayoutKind.Sequential)]
    public struct OpenOptions
    {
        public uint Size;
        public int Transport;  // 0 serial, 1 USB
        [MarshalAs(UnmanagedType.LPStr)] public string Port;
        public uint Baud;
        public uint DeviceId;
        public int Secure;
        public int Capacity;
        public IntPtr Messages;
        public IntPtr MessagesUser;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Match
    {
        public int Matched;
        public int Slot;
        public int Learn;
        public int TimeMs;
    }

    // A finger wait's time limit and cancel token (quorvane_finger_wait).
    [StructLayout(LayoutKind.Sequential)]
    public struct FingerWait
    {
        public uint Size;
        public int TimeoutMs;  // 0: no limit
        public IntPtr Cancel;  // a CancelToken's handle, or IntPtr.Zero
    }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void EnrollCallback(IntPtr user, int step, int press, int presses, IntPtr text);

    public static class Native
    {
        const string Lib = "quorvane";

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern IntPtr quorvane_version();
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern IntPtr quorvane_create();
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern void quorvane_destroy(IntPtr m);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_open(IntPtr m, ref OpenOptions options);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_close(IntPtr m);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_cancel(IntPtr m);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_last_status(IntPtr m);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_last_code(IntPtr m);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern IntPtr quorvane_last_text(IntPtr m);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern IntPtr quorvane_last_message(IntPtr m);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_test(IntPtr m);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_enroll(IntPtr m, int slot, int presses, EnrollCallback fn, IntPtr user);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_verify(IntPtr m, int slot, out Match result);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_identify(IntPtr m, out Match result);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_verify_template(IntPtr m, int slot, byte[] templ, uint length, out Match result);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_get_template(IntPtr m, int slot, byte[] buffer, uint capacity, out uint needed);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_put_template(IntPtr m, int slot, byte[] templ, uint length);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_delete_template(IntPtr m, int slot);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_template_count(IntPtr m, out int count);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern IntPtr quorvane_cancel_token_new();
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern void quorvane_cancel_token_free(IntPtr token);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_cancel_token_cancel(IntPtr token);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_verify_ex(IntPtr m, int slot, ref FingerWait wait, out Match result);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_identify_ex(IntPtr m, ref FingerWait wait, out Match result);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int quorvane_identify_range(IntPtr m, int first, int last, ref FingerWait wait, out Match result);

        public static string Text(IntPtr p) { return p == IntPtr.Zero ? "" : Marshal.PtrToStringAnsi(p); }
    }

    public class QuorvaneException : Exception
    {
        public Status Status { get; }
        public int Code { get; }
        public string Text { get; }
        public QuorvaneException(Status status, int code, string text, string message) : base(message)
        {
            Status = status; Code = code; Text = text;
        }
    }

    // Cancels the call it is given to, also before that call starts; any thread.
    public sealed class CancelToken : IDisposable
    {
        internal IntPtr Handle;

        public CancelToken()
        {
            Handle = Native.quorvane_cancel_token_new();
            if (Handle == IntPtr.Zero) throw new OutOfMemoryException();
        }

        public void Cancel() { Native.quorvane_cancel_token_cancel(Handle); }

        // A call under way keeps what it needs of the token.
        public void Dispose()
        {
            IntPtr h = Interlocked.Exchange(ref Handle, IntPtr.Zero);
            if (h != IntPtr.Zero) Native.quorvane_cancel_token_free(h);
        }
    }

    // One module; one thread at a time, except Cancel().
    public sealed class Module : IDisposable
    {
        IntPtr handle;

        public Module()
        {
            handle = Native.quorvane_create();
            if (handle == IntPtr.Zero) throw new OutOfMemoryException();
        }

        void Check(int status)
        {
            if (status == 0) return;
            throw new QuorvaneException((Status)status, Native.quorvane_last_code(handle),
                Native.Text(Native.quorvane_last_text(handle)), Native.Text(Native.quorvane_last_message(handle)));
        }

        // capacity 0: the module's own.
        public void Open(string port, uint baud = 115200, int capacity = 0)
        {
            var o = new OpenOptions { Size = (uint)Marshal.SizeOf(typeof(OpenOptions)), Port = port, Baud = baud, Capacity = capacity };
            Check(Native.quorvane_open(handle, ref o));
        }

        public void Test() { Check(Native.quorvane_test(handle)); }

        public void Enroll(int slot, int presses, Action<EnrollStep, int, int, string> step)
        {
            EnrollCallback cb = (user, s, press, total, text) => step((EnrollStep)s, press, total, Native.Text(text));
            try { Check(Native.quorvane_enroll(handle, slot, presses, cb, IntPtr.Zero)); }
            finally { GC.KeepAlive(cb); }
        }

        public Match Verify(int slot) { Match m; Check(Native.quorvane_verify(handle, slot, out m)); return m; }
        public Match Identify() { Match m; Check(Native.quorvane_identify(handle, out m)); return m; }

        static FingerWait Wait(int timeoutMs, CancelToken token)
        {
            return new FingerWait {
                Size = (uint)Marshal.SizeOf(typeof(FingerWait)), TimeoutMs = timeoutMs,
                Cancel = token == null ? IntPtr.Zero : token.Handle,
            };
        }

        // A finger wait that gives up after timeoutMs (Status.Timeout) or when token is cancelled.
        public Match Verify(int slot, int timeoutMs, CancelToken token = null)
        {
            Match m;
            var w = Wait(timeoutMs, token);
            try { Check(Native.quorvane_verify_ex(handle, slot, ref w, out m)); }
            finally { GC.KeepAlive(token); }
            return m;
        }

        public Match Identify(int timeoutMs, CancelToken token = null)
        {
            Match m;
            var w = Wait(timeoutMs, token);
            try { Check(Native.quorvane_identify_ex(handle, ref w, out m)); }
            finally { GC.KeepAlive(token); }
            return m;
        }

        // Among slots first .. last only.
        public Match IdentifyRange(int first, int last, int timeoutMs = 0, CancelToken token = null)
        {
            Match m;
            var w = Wait(timeoutMs, token);
            try { Check(Native.quorvane_identify_range(handle, first, last, ref w, out m)); }
            finally { GC.KeepAlive(token); }
            return m;
        }

        public Match VerifyTemplate(int slot, byte[] templ)
        {
            Match m;
            Check(Native.quorvane_verify_template(handle, slot, templ, (uint)templ.Length, out m));
            return m;
        }

        // Asks for the size, then reads into a buffer of it.
        public byte[] GetTemplate(int slot)
        {
            uint needed;
            Check(Native.quorvane_get_template(handle, slot, null, 0, out needed));
            var buffer = new byte[needed];
            Check(Native.quorvane_get_template(handle, slot, buffer, needed, out needed));
            return buffer;
        }

        // Any thread.
        public void Cancel() { Native.quorvane_cancel(handle); }

        public void Dispose()
        {
            IntPtr h = Interlocked.Exchange(ref handle, IntPtr.Zero);
            if (h != IntPtr.Zero) Native.quorvane_destroy(h);
        }
    }
}
