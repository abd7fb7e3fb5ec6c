// Enrolls a finger into a slot and verifies it:  mono EnrollVerify.exe PORT [SLOT]
//   mcs -out:EnrollVerify.exe EnrollVerify.cs Quorvane.cs
using System;

class EnrollVerify
{
    static int Main(string[] args)
    {
        if (args.Length < 1) { Console.Error.WriteLine("usage: EnrollVerify PORT [SLOT]"); return 2; }
        int slot = args.Length > 1 ? int.Parse(args[1]) : 1;
        try {
            using (var m = new Quorvane.Module()) {
                m.Open(args[0]);
                m.Enroll(slot, 3, (step, press, presses, text) => Console.WriteLine("[{0}/{1}] {2}", press, presses, text));
                var r = m.Verify(slot);
                Console.WriteLine("slot {0}: {1} ({2} ms)", slot, r.Matched != 0 ? "verified" : "not verified", r.TimeMs);
                Console.WriteLine("slot {0}: template of {1} bytes", slot, m.GetTemplate(slot).Length);
                return r.Matched != 0 ? 0 : 1;
            }
        } catch (Quorvane.QuorvaneException e) {
            Console.Error.WriteLine("error {0}: {1}", e.Code, e.Text);
            return 1;
        }
    }
}
