using System.Globalization;

namespace Qov.Pos
{
    /// <summary>Why a wait ended without a reply and without a failure.</summary>
    public enum NoReplyReason
    {
        /// <summary>Cancel() was called (or the connection disposed) during the transaction.</summary>
        Cancelled,

        /// <summary>The time-out passed since the request was sent.</summary>
        TimedOut,

        /// <summary>The terminal answered in a form the library recognises neither as a reply
        /// nor as a failure.</summary>
        NotAReply,
    }

    /// <summary>
    /// The wait ended without a reply and without a failure (code 0): the time-out passed, the
    /// wait was cancelled, or the answer was not a reply.
    /// </summary>
    /// <remarks>The library itself tells these apart only as far as the reason can say: it is
    /// the binding's reading of what happened during the wait.</remarks>
    public class NoReplyException : QovException
    {
        /// <summary>A wait without a reply for reason; timeoutMillis is the transaction's.</summary>
        public NoReplyException(NoReplyReason reason, int timeoutMillis)
            : base(QovCode.None, "", Describe(reason, timeoutMillis))
        {
            Reason = reason;
        }

        /// <summary>What ended the wait.</summary>
        public NoReplyReason Reason { get; }

        private static string Describe(NoReplyReason reason, int timeoutMillis)
        {
            switch (reason)
            {
                case NoReplyReason.Cancelled:
                    return "cancelled";
                case NoReplyReason.TimedOut:
                    return "no reply within "
                           + timeoutMillis.ToString(CultureInfo.InvariantCulture) + " ms";
                default:
                    return "the terminal's answer was not a reply";
            }
        }
    }
}
