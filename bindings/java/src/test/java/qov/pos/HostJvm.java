package qov.pos;

import java.net.URISyntaxException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/** The command that runs a main class of these tests in a JVM of its own, on this binding. */
final class HostJvm {
  private HostJvm() {}

  static List<String> command(Class<?> main, String... args) {
    String classPath =
        Stream.of(main, Library.class, com.sun.jna.Native.class)
            .map(HostJvm::codeSource)
            .distinct()
            .collect(Collectors.joining(":"));
    List<String> command = new ArrayList<>();
    command.add(ProcessHandle.current().info().command().orElse("java"));
    // Where JNA's native part lies (as for an emulated target) carries over.
    for (String name : System.getProperties().stringPropertyNames()) {
      if (name.startsWith("jna.") || name.equals("java.library.path")) {
        command.add("-D" + name + "=" + System.getProperty(name));
      }
    }
    command.addAll(List.of("-cp", classPath, main.getName()));
    command.addAll(List.of(args));
    return command;
  }

  private static String codeSource(Class<?> c) {
    try {
      return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    } catch (URISyntaxException e) {
      throw new IllegalStateException(e);
    }
  }
}
