# 32-bit ARM, hard-float (Debian's armhf) with Debian's cross compiler
# (crossbuild-essential-armhf). off_t and time_t are 64 bits wide: readdir with a 32-bit off_t
# fails on large directory offsets (ext4), and the hourly log names must outlive 2038.
set(QOV_TARGET_TRIPLET arm-linux-gnueabihf)
set(QOV_TARGET_DEBIAN_ARCH armhf)
set(QOV_TARGET_FLAGS "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# Debian's armhf JVM reads directories with a 32-bit off_t, which ext4's directory offsets
# overflow under qemu-user (a 32-bit process on real hardware gets 32-bit ones): the Java tests
# keep their temporary files on a tmpfs (tests/run_on_tmpfs.sh).
set(QOV_TARGET_JAVA_ON_TMPFS ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
