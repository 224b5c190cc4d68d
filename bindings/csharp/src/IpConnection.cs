namespace Qov.Pos
{
    /// <summary>
    /// A terminal on the network: requests go to its port 9002, replies come back on this
    /// host's port 9005. One per process (see Connection).
    /// </summary>
    public sealed class IpConnection : Connection
    {
        /// <summary>Opens the connection to the terminal at address (IPv4, or IPv6 in full) signed with key.</summary>
        /// <exception cref="QovException">the library refused the address or the key</exception>
        public IpConnection(string address, byte[] key)
            : this(Library.Default, address, key)
        {
        }

        /// <summary>As above, on the given library.</summary>
        public IpConnection(Library library, string address, byte[] key)
            : base(library, false, lib => Init(lib, address, key))
        {
        }

        private static int Init(Library library, string address, byte[] key)
        {
            int[] wideAddress = WideText.FromString(address, nameof(address));
            return WithKey(key, wideKey => library.InitIpConnection(wideAddress, wideKey));
        }

        /// <summary>Replaces the terminal's address from the next request on.</summary>
        public void UpdateIpAddress(string address)
        {
            int[] wide = WideText.FromString(address, nameof(address));
            EnsureOpen();
            Library.Check(Library.UpdateIpAddress(wide));
        }

        internal override int SendRequest(int[] request, int timeoutMillis)
        {
            return Library.SendDataByIp(request, timeoutMillis);
        }

        internal override void ReleaseConnection()
        {
            Library.ReleaseIpConnection();
        }
    }
}
