using System;
using System.IO;

namespace Qov.Pos.Tests
{
    /// <summary>
    /// Programs the tests run in a process of their own.
    ///   lookup: prints the path of the library that Library.Default finds.
    ///   usb KEY_FILE STEP...: run by the simulator's serial --run, where its line is the USB
    ///     terminal; a step is a time-out in ms, or "cancel" (a long time-out, cancelled from
    ///     another thread). Prints one outcome a step: "reply TEXT", "failure CODE MESSAGE" or
    ///     "no-reply REASON".
    /// </summary>
    internal static class TestHost
    {
        private static int Main(string[] args)
        {
            if (args.Length == 1 && args[0] == "lookup")
            {
                Console.WriteLine(Library.Default.Path);
                return 0;
            }
            if (args.Length >= 2 && args[0] == "usb")
            {
                RunUsbSteps(File.ReadAllBytes(args[1]), args, 2);
                return 0;
            }
            Console.Error.WriteLine("usage: Qov.Pos.TestHost.exe lookup | usb KEY_FILE STEP...");
            return 2;
        }

        private static void RunUsbSteps(byte[] key, string[] steps, int first)
        {
            using (var connection = new UsbConnection(key))
            {
                for (int i = first; i < steps.Length; i++)
                {
                    bool cancel = steps[i] == "cancel";
                    // Longer than the test lets this program run: only the cancel can end this wait.
                    TimeSpan timeout = cancel ? TimeSpan.FromMinutes(10)
                                              : TimeSpan.FromMilliseconds(int.Parse(steps[i]));
                    RepeatedCancel canceller = cancel ? new RepeatedCancel(connection) : null;
                    try
                    {
                        string request = "{\"step\":" + (i - first + 1) + "}";
                        Console.WriteLine("reply " + connection.Transact(request, timeout));
                    }
                    catch (NoReplyException e)
                    {
                        Console.WriteLine("no-reply " + e.Reason);
                    }
                    catch (QovException e)
                    {
                        Console.WriteLine("failure " + (int)e.Code + " " + e.LibraryMessage);
                    }
                    finally
                    {
                        if (canceller != null) canceller.Dispose();
                    }
                }
            }
        }
    }
}
