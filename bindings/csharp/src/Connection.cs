using System;
using System.Diagnostics;
using System.Text;

namespace Qov.Pos
{
    /// <summary>One connection to a terminal; disposing it releases it.</summary>
    /// <remarks>
    /// The library keeps its connections once per process: one IpConnection and one
    /// UsbConnection can be open at a time, and one transaction at a time runs across both.
    /// Opening a second connection of a transport while one is open throws
    /// InvalidOperationException, as does starting a transaction while another is in progress.
    /// The key and the log directory belong to the USB connection while one is open, else to the
    /// IP connection; opening a connection clears what the library stored for the other. A
    /// connection that is never disposed stays open until the process ends.
    /// <see cref="Cancel"/> may be called from any thread.
    /// </remarks>
    public abstract class Connection : IDisposable
    {
        private readonly bool usb;
        private readonly object disposeLock = new object();
        private volatile bool open;

        /// <summary>Claims the process's connection of the transport and opens it with init.</summary>
        internal Connection(Library library, bool usb, Func<Library, int> init)
        {
            if (library == null) throw new ArgumentNullException(nameof(library));
            Library = library;
            this.usb = usb;
            if (!library.Claim(usb))
            {
                throw new InvalidOperationException(
                    "a" + (usb ? " USB" : "n IP") + " connection is already open in this process");
            }
            try
            {
                library.Check(init(library));
            }
            catch
            {
                library.Unclaim(usb);
                throw;
            }
            open = true;
        }

        /// <summary>The library this connection runs on.</summary>
        public Library Library { get; }

        /// <summary>Whether the connection is open (not yet disposed).</summary>
        public bool IsOpen
        {
            get { return open; }
        }

        internal abstract int SendRequest(int[] request, int timeoutMillis);

        internal abstract void ReleaseConnection();

        /// <summary>
        /// Releases the connection; harmless when repeated. A transaction in progress on it is
        /// cancelled first, as the library asks, and throws NoReplyException or the failure.
        /// </summary>
        public void Dispose()
        {
            lock (disposeLock)
            {
                if (!open) return;
                open = false;
                Transaction current = Library.Current;
                if (current != null && current.Owner == this) Cancel();
                ReleaseConnection();
                Library.Unclaim(usb);
            }
        }

        /// <summary>Sends the request, signed, and waits at most timeout for its verified reply.</summary>
        /// <exception cref="NoReplyException">no reply in time, cancelled, or not a reply</exception>
        /// <exception cref="QovException">a failure the library reported (code and message)</exception>
        /// <exception cref="ArgumentOutOfRangeException">a time-out past 32 bits of milliseconds</exception>
        /// <exception cref="InvalidOperationException">closed, or another transaction runs</exception>
        public byte[] TransactBytes(byte[] request, TimeSpan timeout)
        {
            int millis = TimeoutMillis(timeout);
            int[] wide = WideText.FromBytes(request, nameof(request));
            EnsureOpen();
            Transaction transaction = Library.BeginTransaction(this);
            if (transaction == null)
            {
                throw new InvalidOperationException("a transaction is already in progress in this process");
            }
            try
            {
                Stopwatch sinceSend = Stopwatch.StartNew();
                Library.Check(SendRequest(wide, millis));
                return AwaitReply(transaction, sinceSend, millis);
            }
            finally
            {
                Library.EndTransaction(transaction);
            }
        }

        /// <summary>As <see cref="TransactBytes"/>, the request sent as UTF-8, the reply decoded as UTF-8.</summary>
        public string Transact(string request, TimeSpan timeout)
        {
            if (request == null) throw new ArgumentNullException(nameof(request));
            return Encoding.UTF8.GetString(TransactBytes(Encoding.UTF8.GetBytes(request), timeout));
        }

        private byte[] AwaitReply(Transaction transaction, Stopwatch sinceSend, int millis)
        {
            byte[] reply = WideText.ToBytes(Library.WaitForResponse());
            if (reply.Length > 0) return reply;
            QovException error = Library.Error();
            if (error.Code != QovCode.None) throw error;
            NoReplyReason reason = transaction.Cancelled ? NoReplyReason.Cancelled
                : sinceSend.ElapsedMilliseconds >= millis ? NoReplyReason.TimedOut
                : NoReplyReason.NotAReply;
            // An empty wait without a failure can leave the outcome awaited (an answer of
            // unknown form); the cancel clears it so that the next transaction starts afresh.
            Library.CancelWaitingPosTerminal();
            throw new NoReplyException(reason, millis);
        }

        /// <summary>
        /// Ends a wait in progress on another thread, which then throws NoReplyException; returns
        /// once the wait has ended (the library checks once a second). Safe from any thread, also
        /// when nothing is awaited.
        /// </summary>
        public void Cancel()
        {
            Transaction current = Library.Current;
            if (current != null) current.MarkCancelled();
            Library.CancelWaitingPosTerminal();
        }

        /// <summary>Replaces the key used from the next request on.</summary>
        public void UpdateKey(byte[] key)
        {
            EnsureOpen();
            Library.Check(WithKey(key, Library.UpdateKey.Invoke));
        }

        /// <summary>Calls the library with key as a wide text, which is cleared afterwards.</summary>
        internal static int WithKey(byte[] key, Func<int[], int> call)
        {
            int[] wide = WideText.FromBytes(key, nameof(key));
            try
            {
                return call(wide);
            }
            finally
            {
                Array.Clear(wide, 0, wide.Length);
            }
        }

        /// <summary>Logs to hourly files in directory, created with its parents when missing.</summary>
        public void SetLogDirectory(string directory)
        {
            int[] wide = WideText.FromString(directory, nameof(directory));
            EnsureOpen();
            Library.Check(Library.SetLogDirectoryPath(wide));
        }

        /// <summary>Stops logging.</summary>
        public void RemoveLogDirectory()
        {
            Library.RemoveLogDirectoryPath();
        }

        internal void EnsureOpen()
        {
            if (!open) throw new ObjectDisposedException(GetType().Name, "the connection is closed");
        }

        // Past 32 bits a time-out would wrap around to another one; the library itself refuses
        // one not above 0.
        private static int TimeoutMillis(TimeSpan timeout)
        {
            long millis = timeout.Ticks / TimeSpan.TicksPerMillisecond;
            if (millis > int.MaxValue || millis < int.MinValue)
            {
                throw new ArgumentOutOfRangeException(
                    nameof(timeout), timeout, "a time-out must fit in 32 bits of milliseconds");
            }
            return (int)millis;
        }
    }
}
