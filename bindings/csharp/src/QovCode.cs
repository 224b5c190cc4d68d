namespace Qov.Pos
{
    /// <summary>The codes the library reports, as docs/API.md lists them.</summary>
    /// <remarks>
    /// Negative codes are the library's own (bad arguments, directories, memory), positive ones
    /// the transports'. A code the library adds later still arrives, as its number.
    /// </remarks>
    public enum QovCode
    {
        /// <summary>No failure: a wait that ended without a reply (see NoReplyException).</summary>
        None = 0,

        /// <summary>An empty or missing address, key or request, or a time-out not above 0.</summary>
        InvalidValue = -10001,

        /// <summary>The log directory is not one, or cannot be created.</summary>
        InvalidDirectory = -10002,

        /// <summary>The library ran out of memory, or failed inside.</summary>
        AllocationError = -10003,

        /// <summary>No connection of the transport the call needs is open.</summary>
        NullConnector = -10004,

        /// <summary>The USB serial port could not be opened.</summary>
        OpenSerialPortError = 1,

        /// <summary>Reading the USB serial port failed, or brought nothing.</summary>
        ReadSerialPortError = 2,

        /// <summary>Writing the USB serial port failed.</summary>
        WriteSerialPortError = 3,

        /// <summary>A socket call failed: the terminal unreachable, port 9005 taken, and so on.</summary>
        OpenSocketError = 4,

        /// <summary>Sending to the terminal failed.</summary>
        WriteSocketError = 5,

        /// <summary>
        /// The reply could not be read: it stalled without verifying, or its connection was lost
        /// before any data.
        /// </summary>
        ReadSocketError = 6,

        /// <summary>The terminal's address is neither IPv4 nor full IPv6.</summary>
        InvalidIpAddress = 7,

        /// <summary>The reply's signature did not verify (most often: different keys).</summary>
        InvalidHash = 8,

        /// <summary>No supported USB terminal is attached.</summary>
        NoDeviceFound = 9,
    }
}
