// The C interface through P/Invoke, as a .NET integrator uses it, against two
// simulators: PORT feeds fingers, MANUAL_PORT never does.
//   mono capi_test.exe PORT MANUAL_PORT
using System;
using System.Linq;
using System.Threading;
using Quorvane;

class CApiTest
{
    static int passed, failed;

    static void Check(bool ok, string what)
    {
        if (ok) { passed++; Console.WriteLine("ok: " + what); }
        else { failed++; Console.WriteLine("FAIL: " + what); }
    }

    static QuorvaneException Throws(Action a)
    {
        try { a(); } catch (QuorvaneException e) { return e; }
        return null;
    }

    static int Main(string[] args)
    {
        Console.WriteLine("library " + Native.Text(Native.quorvane_version()));
        using (var m = new Module()) {
            m.Open(args[0], 115200, 500);
            int presses = 0;
            m.Enroll(4, 3, (step, press, total, text) => { if (step == EnrollStep.PlaceFinger && text.Length > 0) presses++; });
            Check(presses >= 3, "the enroll callback runs through a delegate for each press");
            var r = m.Verify(4);
            Check(r.Matched == 1 && r.Slot == 4, "verify slot 4 matches");
            byte[] t = m.GetTemplate(4);
            Check(t.Length > 0 && t.Any(b => b != 0), "a template read in two calls: its size, then its bytes");
            Check(m.VerifyTemplate(4, t).Matched == 1, "the template read back matches its slot");

            var e = Throws(() => m.Verify(0));
            Check(e != null && e.Status == Status.BadInput && e.Text == "Please input correct user id(1~500)",
                "slot 0 is bad input with the dialog's words (said: " + (e == null ? "nothing" : e.Text) + ")");
            e = Throws(() => m.Verify(9));
            Check(e != null && e.Status == Status.Module && e.Code == 0x12, "an empty slot is the module's refusal with its code");
            Check(m.IdentifyRange(4, 4).Slot == 4, "a range identify over slot 4 finds it");
        }

        using (var own = new Module()) {
            own.Open(args[0]);
            var e = Throws(() => own.Verify(501));
            Check(e != null && e.Status == Status.BadInput && e.Text == "Please input correct user id(1~500)",
                "opened without a capacity, the module's own 500 slots are taken");
        }

        using (var manual = new Module()) {
            manual.Open(args[1], 115200, 500);
            var t = new Thread(() => { Thread.Sleep(500); manual.Cancel(); });
            t.Start();
            var e = Throws(() => manual.Identify());
            t.Join();
            Check(e != null && e.Status == Status.Cancelled, "Cancel from another thread ends a finger wait");
            manual.Test();

            e = Throws(() => manual.Identify(300));
            Check(e != null && e.Status == Status.Timeout, "a finger wait past its time limit is a timeout");
            using (var token = new CancelToken()) {
                token.Cancel();
                e = Throws(() => manual.Identify(0, token));
                Check(e != null && e.Status == Status.Cancelled, "a token cancelled before the call ends it at once");
            }
            manual.Test();
        }
        Console.WriteLine("{0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }
}
