# What the ARM toolchain files share: Debian's cross compiler for QOV_TARGET_TRIPLET, libraries
# and CMake packages from the target's multiarch directories, programs from the build machine.
# The programs built run under emulation through binfmt_misc, so no emulator is named here.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${QOV_TARGET_TRIPLET})
set(CMAKE_C_COMPILER ${QOV_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QOV_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QOV_TARGET_TRIPLET})
set(CMAKE_C_FLAGS_INIT "${QOV_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QOV_TARGET_FLAGS}")
# The machine's own pkg-config, shown only the target's .pc files: the triplet's wrapper comes
# with the target's pkg-config package, which Debian 11 cannot install beside the machine's.
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "pkg-config")
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QOV_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# The bindings' tests run on the target's interpreters, which tools/setup_arm_emulation.sh
# installs (Java) or unpacks (Python, Node.js, started through a script that shows it the files
# unpacked with it) for the architecture.
set(QOV_TARGET_PYTHON /opt/qov-pos-emulation/${QOV_TARGET_DEBIAN_ARCH}/usr/bin/python3
    CACHE FILEPATH "The target's Python, run under emulation")
set(QOV_TARGET_NODE /opt/qov-pos-emulation/${QOV_TARGET_DEBIAN_ARCH}/node
    CACHE FILEPATH "The target's Node.js, run under emulation")
set(QOV_TARGET_JAVA /usr/lib/jvm/java-17-openjdk-${QOV_TARGET_DEBIAN_ARCH}/bin/java
    CACHE FILEPATH "The target's Java, run under emulation")
# JNA's native part, unpacked beside the interpreters, where JNA looks once told to look on the
# system's library path.
set(QOV_TARGET_JAVA_OPTIONS
    -Djna.nosys=false
    -Djava.library.path=/opt/qov-pos-emulation/${QOV_TARGET_DEBIAN_ARCH}/usr/lib/${QOV_TARGET_TRIPLET}/jni
    CACHE STRING "Options of the target's Java")
