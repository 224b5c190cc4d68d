package qov.pos;

/** A terminal on a USB serial port, found by its USB identity. One per process. */
public final class UsbConnection extends Connection {
  /** Opens the connection to the first supported USB terminal, signed with key. */
  public UsbConnection(byte[] key) throws QovException {
    this(Library.get(), key);
  }

  public UsbConnection(Library library, byte[] key) throws QovException {
    super(library, true);
    open(library.native_.QOV_InitUsbConnection(Library.wide(key)));
  }

  @Override
  int sendRequest(byte[] request, int timeoutMillis) {
    return library.native_.QOV_SendDataByUsb(Library.wide(request), timeoutMillis);
  }

  @Override
  void releaseConnection() {
    library.native_.QOV_ReleaseUsbConnection();
  }
}
