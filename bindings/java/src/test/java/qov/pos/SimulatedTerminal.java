package qov.pos;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/** qov-terminal-sim in IP mode, answering request i with line i of a script. */
final class SimulatedTerminal implements AutoCloseable {
  static final byte[] KEY = "java-binding-key".getBytes(StandardCharsets.UTF_8);

  private final Process process;
  private final Path script;

  /** Counted down once the simulator has received a request and checked its signature. */
  final CountDownLatch requestReceived = new CountDownLatch(1);

  SimulatedTerminal(String lines) throws IOException, InterruptedException {
    script = Files.createTempFile("terminal-script", ".txt");
    Files.writeString(script, lines);
    String simulator = System.getenv().getOrDefault("QOV_TERMINAL_SIM", "qov-terminal-sim");
    process =
        new ProcessBuilder(simulator, "ip", "--script", script.toString())
            .redirectErrorStream(true)
            .start();
    try (OutputStream in = process.getOutputStream()) {
      in.write(KEY);
    }
    CountDownLatch listening = new CountDownLatch(1);
    Thread reader = new Thread(() -> drain(listening), "terminal-output");
    reader.setDaemon(true);
    reader.start();
    if (!listening.await(5, TimeUnit.SECONDS)) {
      close();
      throw new IllegalStateException("the simulated terminal did not start");
    }
  }

  /** Reads the simulator's output to its end, so that it never blocks on a full pipe. */
  private void drain(CountDownLatch listening) {
    try (BufferedReader out =
        new BufferedReader(
            new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
      for (String line; (line = out.readLine()) != null; ) {
        if (line.contains("listening")) listening.countDown();
        if (line.startsWith("signature: ")) requestReceived.countDown();
      }
    } catch (IOException e) {
      // the process ended
    }
  }

  @Override
  public void close() throws IOException, InterruptedException {
    process.destroy();
    if (!process.waitFor(5, TimeUnit.SECONDS)) {
      process.destroyForcibly().waitFor();
    }
    Files.deleteIfExists(script);
  }
}
