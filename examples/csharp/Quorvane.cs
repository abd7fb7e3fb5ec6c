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
        Ok = 0, Module = 1, Link = 2, Cancelled = 3, BadInput = 4, File = 5,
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

        public void Open(string port, uint baud = 115200, int capacity = 3000)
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
