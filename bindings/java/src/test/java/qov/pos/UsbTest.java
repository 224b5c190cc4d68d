package qov.pos;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static qov.pos.SimulatedTerminal.KEY;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Over USB: {@link UsbHost} runs under {@code qov-terminal-sim serial --run}, which makes the
 * simulator's line a supported USB device at /dev/ttyUSB0 for that program alone.
 */
class UsbTest {
  private static final String SIMULATOR =
      System.getenv().getOrDefault("QOV_TERMINAL_SIM", "qov-terminal-sim");
  private static String namespaceProblem;

  @TempDir Path dir;

  /** The simulator's own words when the system cannot give --run its private namespace. */
  @BeforeAll
  static void probeNamespace(@TempDir Path dir) throws Exception {
    Path key = Files.write(dir.resolve("key"), KEY);
    Result probe = run(dir, List.of("--key-file", key.toString(), "--run", "--", "true"));
    if (probe.status == 125) namespaceProblem = probe.errors.strip();
  }

  @BeforeEach
  void needsNamespace() {
    if (namespaceProblem == null) return;
    if (System.getenv("CI") != null) fail(namespaceProblem);
    assumeTrue(false, namespaceProblem);
  }

  @Test
  void replyBadHashTimeOutAndCancelOverUsb() throws Exception {
    // Each row: the terminal's answer (a line of its script), the host's step, the outcome.
    String[][] cases = {
      {"approve {\"result\":\"APPROVED\"}", "3000", "reply {\"result\":\"APPROVED\"}"},
      {"bad-hash", "3000", "failure 8 Invalid hash."},
      {"never", "300", "no-reply"},
      {"never", "cancel", "no-reply"},
      {"ok", "3000", "reply OK"},
    };
    StringBuilder script = new StringBuilder();
    List<String> command = new ArrayList<>(List.of("--key-file", key().toString()));
    List<String> steps = new ArrayList<>(List.of(key().toString()));
    List<String> expected = new ArrayList<>();
    for (String[] row : cases) {
      script.append(row[0]).append('\n');
      steps.add(row[1]);
      expected.add(row[2]);
    }
    Path plan = Files.writeString(dir.resolve("script.txt"), script);
    command.addAll(List.of("--script", plan.toString(), "--run", "--"));
    command.addAll(HostJvm.command(UsbHost.class, steps.toArray(String[]::new)));

    Result result = run(dir, command);
    assertEquals(0, result.status, result.errors);
    assertEquals(expected, result.output, result.errors);
    long signed = result.errors.lines().filter(l -> l.contains("signature: valid")).count();
    assertEquals(cases.length, signed, result.errors);
  }

  private Path key() throws IOException {
    Path key = dir.resolve("key");
    return Files.exists(key) ? key : Files.write(key, KEY);
  }

  private record Result(int status, List<String> output, String errors) {}

  /** Runs the simulator in serial mode with options; bounded, then killed. */
  private static Result run(Path dir, List<String> options) throws Exception {
    List<String> command = new ArrayList<>(List.of(SIMULATOR, "serial"));
    command.addAll(options);
    Path out = dir.resolve("out.txt");
    Path err = dir.resolve("err.txt");
    Process process =
        new ProcessBuilder(command)
            .redirectInput(ProcessBuilder.Redirect.from(Path.of("/dev/null").toFile()))
            .redirectOutput(out.toFile())
            .redirectError(err.toFile())
            .start();
    if (!process.waitFor(60, TimeUnit.SECONDS)) {
      process.destroyForcibly().waitFor();
      fail("serial --run did not end within 60 s:\n" + Files.readString(err));
    }
    assertTrue(Files.exists(out));
    return new Result(process.exitValue(), Files.readAllLines(out), Files.readString(err));
  }
}
