namespace Qov.Pos
{
    /// <summary>A terminal on a USB serial port, found by its USB identity. One per process.</summary>
    public sealed class UsbConnection : Connection
    {
        /// <summary>Opens the connection to the first supported USB terminal, signed with key.</summary>
        /// <exception cref="QovException">the library refused the key</exception>
        public UsbConnection(byte[] key)
            : this(Library.Default, key)
        {
        }

        /// <summary>As above, on the given library.</summary>
        public UsbConnection(Library library, byte[] key)
            : base(library, true, lib => WithKey(key, lib.InitUsbConnection.Invoke))
        {
        }

        internal override int SendRequest(int[] request, int timeoutMillis)
        {
            return Library.SendDataByUsb(request, timeoutMillis);
        }

        internal override void ReleaseConnection()
        {
            Library.ReleaseUsbConnection();
        }
    }
}
