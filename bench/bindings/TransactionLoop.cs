// As transaction_loop.c, through the C# binding: mono TransactionLoop.exe ADDRESS N [WARMUP].
using System;
using System.Diagnostics;
using System.IO;
using Qov.Pos;

static class TransactionLoop
{
    private const string Request = "{\"amount\":1250,\"currency\":\"EUR\"}";

    static void Main(string[] args)
    {
        int n = int.Parse(args[1]);
        int warmup = args.Length > 2 ? int.Parse(args[2]) : 20;
        var times = new double[n];
        var key = new MemoryStream();
        Console.OpenStandardInput().CopyTo(key);
        using (var connection = new IpConnection(args[0], key.ToArray()))
        {
            for (int i = -warmup; i < n; i++)
            {
                long start = Stopwatch.GetTimestamp();
                connection.Transact(Request, TimeSpan.FromSeconds(5));
                if (i >= 0) times[i] = (Stopwatch.GetTimestamp() - start) * 1e6 / Stopwatch.Frequency;
            }
        }
        Array.Sort(times);
        Console.WriteLine("{0:F0} {1:F0}", times[n / 2], times[n * 9 / 10]);
    }
}
