package qov.pos;

import com.sun.jna.Native;
import com.sun.jna.Pointer;
import com.sun.jna.WString;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;

/**
 * The loaded shared library: its functions, and the state that the library keeps once per
 * process.
 *
 * <p>The library holds one IP and one USB connection per process, one outcome awaited at a time
 * for both, and one last failure. This class mirrors that: at most one {@link IpConnection} and
 * one {@link UsbConnection} are open on it at a time, and one transaction runs at a time.
 *
 * <p>{@link #get()} finds the library once per process: the file named by the environment
 * variable {@value #PATH_VARIABLE} when it is set, else {@value #SONAME} on the loader's path,
 * else {@value #LINK_NAME}. {@link #load(String)} loads a file the host names itself.
 */
public final class Library {
  public static final String SONAME = "libQOV_POS_SDK_CORE.so.1";
  public static final String LINK_NAME = "libQOV_POS_SDK_CORE.so";
  public static final String PATH_VARIABLE = "QOV_POS_SDK_LIBRARY";

  /** The exported functions; wide texts go in as WString and come back as pointers. */
  interface Functions extends com.sun.jna.Library {
    int QOV_GetErrorCode();

    Pointer QOV_GetErrorMessage();

    int QOV_InitUsbConnection(WString key);

    int QOV_InitIpConnection(WString address, WString key);

    void QOV_ReleaseUsbConnection();

    void QOV_ReleaseIpConnection();

    int QOV_UpdateKey(WString key);

    int QOV_UpdateIpAddress(WString address);

    int QOV_SendDataByUsb(WString data, int timeout);

    int QOV_SendDataByIp(WString data, int timeout);

    Pointer QOV_WaitForResponse();

    int QOV_CancelWaitingPosTerminal();

    int QOV_SetLogDirectoryPath(WString directory);

    int QOV_RemoveLogDirectoryPath();
  }

  // Loaded once per path, so that the claims below are the process's own.
  private static final Map<String, Library> loaded = new HashMap<>();
  private static Library defaultLibrary;

  final Functions native_;
  private final String path;
  private final AtomicBoolean ipOpen = new AtomicBoolean();
  private final AtomicBoolean usbOpen = new AtomicBoolean();
  private final AtomicReference<Connection> transacting = new AtomicReference<>();
  // Counts the binding's cancels, so that a wait can tell whether one ended it.
  private final AtomicLong cancels = new AtomicLong();

  private Library(String path) {
    this.native_ = Native.load(path, Functions.class);
    this.path = path;
  }

  /**
   * The library found as described above, loaded once per process.
   *
   * @throws UnsatisfiedLinkError when no candidate loads (the first one's failure)
   */
  public static synchronized Library get() {
    if (defaultLibrary == null) {
      defaultLibrary = loadFirst(candidates(System.getenv(PATH_VARIABLE)));
    }
    return defaultLibrary;
  }

  /** Loads the library from path (a file, or a name for the loader to find), once per path. */
  public static synchronized Library load(String path) {
    Library library = loaded.get(path);
    if (library == null) {
      library = new Library(path);
      loaded.put(path, library);
    }
    return library;
  }

  /** The path or name the library was loaded from. */
  public String path() {
    return path;
  }

  /** A path the host set is the only candidate: no other library stands in for it. */
  static List<String> candidates(String fromEnvironment) {
    if (fromEnvironment != null && !fromEnvironment.isEmpty()) return List.of(fromEnvironment);
    return List.of(SONAME, LINK_NAME);
  }

  private static Library loadFirst(List<String> names) {
    UnsatisfiedLinkError failure = null;
    for (String name : names) {
      try {
        return load(name);
      } catch (UnsatisfiedLinkError e) {
        if (failure == null) failure = e;
        else failure.addSuppressed(e);
      }
    }
    throw failure;
  }

  /** Each byte becomes one wide character, the form in which the library takes bytes. */
  static WString wide(byte[] bytes) {
    return new WString(new String(bytes, StandardCharsets.ISO_8859_1));
  }

  static WString wide(String text) {
    return wide(text.getBytes(StandardCharsets.UTF_8));
  }

  /**
   * Copies a wide text the library returned into bytes at once (it stays valid only until this
   * thread calls the same function again). The library widens each byte by sign extension.
   */
  static byte[] bytes(Pointer text) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    if (text == null) return out.toByteArray();
    for (long offset = 0; ; offset += Integer.BYTES) {
      int c = text.getInt(offset);
      if (c == 0) return out.toByteArray();
      out.write(c & 0xFF);
    }
  }

  /** The last failure the library recorded. */
  QovException error() {
    int code = native_.QOV_GetErrorCode();
    byte[] message = bytes(native_.QOV_GetErrorMessage());
    return new QovException(code, new String(message, StandardCharsets.UTF_8));
  }

  /** Throws the recorded failure when a call returned other than 0. */
  void check(int result) throws QovException {
    if (result != 0) throw error();
  }

  /** Claims the process's one connection of a transport; false when it is taken. */
  boolean claim(boolean usb) {
    return (usb ? usbOpen : ipOpen).compareAndSet(false, true);
  }

  void unclaim(boolean usb) {
    (usb ? usbOpen : ipOpen).set(false);
  }

  /** Starts the process's one transaction on connection; false while another runs. */
  boolean beginTransaction(Connection connection) {
    return transacting.compareAndSet(null, connection);
  }

  void endTransaction() {
    transacting.set(null);
  }

  boolean isTransacting(Connection connection) {
    return transacting.get() == connection;
  }

  /** Ends the process's send or wait in progress, as the binding's own cancel. */
  void cancel() {
    cancels.incrementAndGet();
    native_.QOV_CancelWaitingPosTerminal();
  }

  /** How many cancels the binding has made on this library. */
  long cancels() {
    return cancels.get();
  }
}
