package qov.pos;

/**
 * A terminal on the network: requests go to its port 9002, replies come back on this host's
 * port 9005. One per process (see {@link Connection}).
 */
public final class IpConnection extends Connection {
  /** Opens the connection to the terminal at address (IPv4, or IPv6 in full) signed with key. */
  public IpConnection(String address, byte[] key) throws QovException {
    this(Library.get(), address, key);
  }

  public IpConnection(Library library, String address, byte[] key) throws QovException {
    super(library, false);
    open(library.native_.QOV_InitIpConnection(Library.wide(address), Library.wide(key)));
  }

  /** Replaces the terminal's address from the next request on. */
  public void updateIpAddress(String address) throws QovException {
    ensureOpen();
    library.check(library.native_.QOV_UpdateIpAddress(Library.wide(address)));
  }

  @Override
  int sendRequest(byte[] request, int timeoutMillis) {
    return library.native_.QOV_SendDataByIp(Library.wide(request), timeoutMillis);
  }

  @Override
  void releaseConnection() {
    library.native_.QOV_ReleaseIpConnection();
  }
}
