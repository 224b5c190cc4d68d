package qov.pos;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static qov.pos.SimulatedTerminal.KEY;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The binding against the simulated terminal, a separate process on the same network. */
class BindingTest {
  private static final String LOCAL = "127.0.0.1";
  private static final Duration SHORT = Duration.ofMillis(300);
  private static final Duration AMPLE = Duration.ofSeconds(3);

  @Test
  void replyThenFailuresThenTimeOut() throws Exception {
    try (SimulatedTerminal terminal =
            new SimulatedTerminal("approve {\"result\":\"APPROVED\"}\nbad-hash\nnever\n");
        IpConnection connection = new IpConnection(LOCAL, KEY)) {
      assertEquals("{\"result\":\"APPROVED\"}", connection.transact("{\"amount\":1}", AMPLE));
      QovException badHash =
          assertThrows(QovException.class, () -> connection.transact("{\"amount\":2}", AMPLE));
      assertEquals(8, badHash.code());
      assertEquals("Invalid hash.", badHash.libraryMessage());
      NoReplyException timeOut =
          assertThrows(NoReplyException.class, () -> connection.transact("{\"amount\":3}", SHORT));
      assertNoReply(NoReplyException.Reason.TIMEOUT, "no reply within 300 ms", timeOut);
    }
  }

  private static void assertNoReply(
      NoReplyException.Reason reason, String message, NoReplyException noReply) {
    assertEquals(reason, noReply.getReason());
    assertEquals(0, noReply.code());
    assertEquals(message, noReply.libraryMessage());
    assertEquals(message + " (code 0)", noReply.getMessage());
  }

  @Test
  void bytesCrossUnchanged() throws Exception {
    try (SimulatedTerminal terminal = new SimulatedTerminal("approve {\"text\":\"caf\u00e9\"}\n");
        IpConnection connection = new IpConnection(LOCAL, KEY)) {
      byte[] reply = connection.transactBytes("caf\u00e9".getBytes(StandardCharsets.UTF_8), AMPLE);
      assertArrayEquals("{\"text\":\"caf\u00e9\"}".getBytes(StandardCharsets.UTF_8), reply);
    }
  }

  @Test
  void replyOfUnknownFormLeavesNothingAwaited() throws Exception {
    try (SimulatedTerminal terminal = new SimulatedTerminal("plain garbage\napprove\n");
        IpConnection connection = new IpConnection(LOCAL, KEY)) {
      NoReplyException notAReply =
          assertThrows(NoReplyException.class, () -> connection.transact("first", AMPLE));
      assertNoReply(
          NoReplyException.Reason.NOT_A_REPLY, "the terminal's answer was not a reply", notAReply);
      assertEquals(
          "{\"result\":\"APPROVED\",\"code\":\"00\"}", connection.transact("second", AMPLE));
    }
  }

  @Test
  void cancelFromAnotherThreadEndsTheWait() throws Exception {
    ExecutorService host = Executors.newSingleThreadExecutor();
    ScheduledExecutorService other = Executors.newSingleThreadScheduledExecutor();
    try (SimulatedTerminal terminal = new SimulatedTerminal("never\n");
        IpConnection connection = new IpConnection(LOCAL, KEY)) {
      long started = System.nanoTime();
      Future<NoReplyException> first =
          host.submit(
              () ->
                  assertThrows(
                      NoReplyException.class,
                      () -> connection.transact("data", Duration.ofMinutes(1))));
      // The second transaction comes once the first has reached the terminal, and the cancels
      // only after it: neither a slow thread start nor an early cancel can let it begin alone.
      assertTrue(
          terminal.requestReceived.await(10, TimeUnit.SECONDS),
          "the first request never reached the terminal");
      assertThrows(IllegalStateException.class, () -> connection.transact("second", AMPLE));
      // Repeated, so that a cancel that comes before the wait has begun cannot leave it waiting.
      other.scheduleAtFixedRate(connection::cancel, 0, 300, TimeUnit.MILLISECONDS);
      NoReplyException cancelled = first.get(10, TimeUnit.SECONDS);
      assertTrue(System.nanoTime() - started < TimeUnit.SECONDS.toNanos(10));
      assertNoReply(NoReplyException.Reason.CANCELLED, "cancelled", cancelled);
    } finally {
      other.shutdownNow();
      host.shutdownNow();
    }
  }

  @Test
  void closeDuringTheWaitEndsTheTransaction() throws Exception {
    ScheduledExecutorService other = Executors.newSingleThreadScheduledExecutor();
    try (SimulatedTerminal terminal = new SimulatedTerminal("never\n")) {
      IpConnection connection = new IpConnection(LOCAL, KEY);
      other.schedule(connection::close, 300, TimeUnit.MILLISECONDS);
      long started = System.nanoTime();
      NoReplyException closed =
          assertThrows(
              NoReplyException.class, () -> connection.transact("data", Duration.ofMinutes(1)));
      assertTrue(System.nanoTime() - started < TimeUnit.SECONDS.toNanos(10));
      assertNoReply(NoReplyException.Reason.CANCELLED, "cancelled", closed);
      other.shutdown();
      assertTrue(other.awaitTermination(10, TimeUnit.SECONDS));
      assertFalse(connection.isOpen());
    } finally {
      other.shutdownNow();
    }
  }

  @Test
  void noTerminalIsAConnectionError() throws Exception {
    try (IpConnection connection = new IpConnection(LOCAL, KEY)) {
      QovException failure = assertThrows(QovException.class, () -> connection.transact("x", AMPLE));
      assertEquals(4, failure.code());
      assertTrue(failure.libraryMessage().startsWith("Connection error."), failure.getMessage());
    }
  }

  @Test
  void argumentErrorsThrowTheLibrarysCode() throws Exception {
    QovException noAddress = assertThrows(QovException.class, () -> new IpConnection("", KEY));
    assertEquals(-10001, noAddress.code());
    try (IpConnection connection = new IpConnection(LOCAL, KEY)) {
      QovException noTimeout =
          assertThrows(QovException.class, () -> connection.transact("data", Duration.ZERO));
      assertEquals("The data or timeout has invalid value", noTimeout.libraryMessage());
      assertThrows(
          IllegalArgumentException.class, () -> connection.transact("data", Duration.ofDays(30)));
    }
  }

  @Test
  void oneConnectionPerTransportPerProcess() throws Exception {
    IpConnection first = new IpConnection(LOCAL, KEY);
    assertThrows(IllegalStateException.class, () -> new IpConnection(LOCAL, KEY));
    first.close();
    first.close();
    assertFalse(first.isOpen());
    assertThrows(IllegalStateException.class, () -> first.transact("data", AMPLE));
    try (IpConnection second = new IpConnection(LOCAL, KEY)) {
      assertTrue(second.isOpen());
    }
  }

  @Test
  void libraryIsFoundBySonameElseByLinkName() throws Exception {
    Path library = Path.of(System.getenv(Library.PATH_VARIABLE));
    Path dir = library.getParent();
    String expected = Files.exists(dir.resolve(Library.SONAME)) ? Library.SONAME : Library.LINK_NAME;
    ProcessBuilder lookup = new ProcessBuilder(HostJvm.command(LibraryLookup.class));
    lookup.environment().remove(Library.PATH_VARIABLE);
    lookup.environment().put("LD_LIBRARY_PATH", dir.toString());
    Process process = lookup.redirectErrorStream(true).start();
    assertTrue(process.waitFor(20, TimeUnit.SECONDS));
    assertEquals(expected, new String(process.getInputStream().readAllBytes()).trim());
    assertEquals(Library.get(), Library.load(library.toString()));
  }

  @Test
  void logsToHourlyFiles(@TempDir Path logs) throws Exception {
    Path directory = logs.resolve("a").resolve("b");
    try (SimulatedTerminal terminal = new SimulatedTerminal("ok\n");
        IpConnection connection = new IpConnection(LOCAL, KEY)) {
      connection.setLogDirectory(directory);
      assertEquals("OK", connection.transact("data", AMPLE));
    }
    try (Stream<Path> files = Files.list(directory)) {
      List<String> names =
          files.map(p -> p.getFileName().toString()).collect(Collectors.toList());
      assertEquals(1, names.size());
      assertTrue(names.get(0).startsWith("QOV-POS-LOG-"), names.toString());
    }
  }
}
