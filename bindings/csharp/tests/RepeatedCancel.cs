using System;
using System.Threading;

namespace Qov.Pos.Tests
{
    /// <summary>
    /// Cancels every 300 ms from a thread of its own, so that a cancel that comes before the
    /// wait has begun cannot leave it waiting. Disposing it stops it and waits for a cancel on
    /// its way: one still running would end the next wait.
    /// </summary>
    internal sealed class RepeatedCancel : IDisposable
    {
        private readonly ManualResetEventSlim stop = new ManualResetEventSlim();
        private readonly Thread thread;

        internal RepeatedCancel(Connection connection)
        {
            thread = new Thread(() =>
            {
                while (!stop.Wait(300)) connection.Cancel();
            }) { IsBackground = true, Name = "canceller" };
            thread.Start();
        }

        public void Dispose()
        {
            stop.Set();
            if (!thread.Join(TimeSpan.FromSeconds(30))) throw new TimeoutException("a cancel did not return");
        }
    }
}
