package qov.pos;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Objects;
import java.util.concurrent.TimeUnit;

/**
 * One connection to a terminal; closing it releases it.
 *
 * <p>The library keeps its connections once per process: one {@link IpConnection} and one {@link
 * UsbConnection} can be open at a time, and one transaction at a time runs across both. Opening
 * a second connection of a transport while one is open throws {@link IllegalStateException}, as
 * does starting a transaction while another is in progress. The key and the log directory belong
 * to the USB connection while one is open, else to the IP connection; opening a connection
 * clears what the library stored for the other (its key and log directory).
 *
 * <p>{@link #cancel()} may be called from any thread.
 */
public abstract class Connection implements AutoCloseable {
  protected final Library library;
  private final boolean usb;
  private volatile boolean open;

  Connection(Library library, boolean usb) {
    this.library = Objects.requireNonNull(library, "library");
    this.usb = usb;
    if (!library.claim(usb)) {
      throw new IllegalStateException(
          "a" + (usb ? " USB" : "n IP") + " connection is already open in this process");
    }
  }

  /** Calls the library's init; releases the claim when it fails. */
  final void open(int result) throws QovException {
    try {
      library.check(result);
    } catch (QovException e) {
      library.unclaim(usb);
      throw e;
    }
    open = true;
  }

  abstract int sendRequest(byte[] request, int timeoutMillis);

  abstract void releaseConnection();

  /**
   * Releases the connection; harmless when repeated. A transaction in progress on it is
   * cancelled first, as the library asks, and throws {@link NoReplyException} or the failure.
   */
  @Override
  public synchronized void close() {
    if (!open) return;
    open = false;
    if (library.isTransacting(this)) cancel();
    releaseConnection();
    library.unclaim(usb);
  }

  /**
   * Sends the request, signed, and waits for its verified reply, at most timeout.
   *
   * @throws NoReplyException when no reply came in time, the wait was cancelled, or the reply's
   *     form was recognised neither as a reply nor as a failure ({@link
   *     NoReplyException#getReason()})
   * @throws QovException for a failure the library reported (code and message)
   */
  public byte[] transactBytes(byte[] request, Duration timeout) throws QovException {
    Objects.requireNonNull(request, "request");
    int millis = timeoutMillis(timeout);
    ensureOpen();
    if (!library.beginTransaction(this)) {
      throw new IllegalStateException("a transaction is already in progress in this process");
    }
    try {
      long cancelsAtSend = library.cancels();
      long sentAt = System.nanoTime();
      library.check(sendRequest(request, millis));
      return awaitReply(millis, sentAt, cancelsAtSend);
    } finally {
      library.endTransaction();
    }
  }

  /** As {@link #transactBytes}, the request sent as UTF-8 and the reply decoded as UTF-8. */
  public String transact(String request, Duration timeout) throws QovException {
    Objects.requireNonNull(request, "request");
    byte[] reply = transactBytes(request.getBytes(StandardCharsets.UTF_8), timeout);
    return new String(reply, StandardCharsets.UTF_8);
  }

  private byte[] awaitReply(int timeoutMillis, long sentAt, long cancelsAtSend)
      throws QovException {
    byte[] reply = Library.bytes(library.native_.QOV_WaitForResponse());
    if (reply.length > 0) return reply;
    QovException error = library.error();
    if (error.code() != 0) throw error;
    // An empty wait without a failure can leave the outcome awaited (a reply of unknown form);
    // the cancel clears it so that the next transaction starts afresh.
    library.native_.QOV_CancelWaitingPosTerminal();
    throw new NoReplyException(noReplyReason(timeoutMillis, sentAt, cancelsAtSend), timeoutMillis);
  }

  /**
   * What the library does not tell: a cancel of the binding's since the send, else a time-out
   * when it has passed since the send, else an answer that was not a reply.
   */
  private NoReplyException.Reason noReplyReason(
      int timeoutMillis, long sentAt, long cancelsAtSend) {
    if (library.cancels() != cancelsAtSend) return NoReplyException.Reason.CANCELLED;
    if (System.nanoTime() - sentAt >= TimeUnit.MILLISECONDS.toNanos(timeoutMillis)) {
      return NoReplyException.Reason.TIMEOUT;
    }
    return NoReplyException.Reason.NOT_A_REPLY;
  }

  /**
   * Ends a send's connect or a wait in progress on another thread, which then throws {@link
   * NoReplyException} with {@link NoReplyException.Reason#CANCELLED}; returns once the wait has
   * ended. Safe from any thread, also when nothing is awaited.
   */
  public void cancel() {
    library.cancel();
  }

  /** Replaces the key used from the next request on. */
  public void updateKey(byte[] key) throws QovException {
    ensureOpen();
    library.check(library.native_.QOV_UpdateKey(Library.wide(key)));
  }

  /** Logs to hourly files in directory, created with its parents when missing. */
  public void setLogDirectory(Path directory) throws QovException {
    ensureOpen();
    library.check(library.native_.QOV_SetLogDirectoryPath(Library.wide(directory.toString())));
  }

  /** Stops logging. */
  public void removeLogDirectory() {
    library.native_.QOV_RemoveLogDirectoryPath();
  }

  /** Whether the connection is open (not yet closed). */
  public boolean isOpen() {
    return open;
  }

  final void ensureOpen() {
    if (!open) throw new IllegalStateException("the connection is closed");
  }

  private static int timeoutMillis(Duration timeout) {
    long millis = Objects.requireNonNull(timeout, "timeout").toMillis();
    if (millis > Integer.MAX_VALUE) {
      throw new IllegalArgumentException("timeout too long: " + timeout);
    }
    return (int) millis;
  }
}
