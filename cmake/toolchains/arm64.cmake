# 64-bit ARM (Debian's arm64) with Debian's cross compiler (crossbuild-essential-arm64); the
# target's libraries come from its multiarch directories (tools/setup_arm_emulation.sh arm64).
set(QOV_TARGET_TRIPLET aarch64-linux-gnu)
set(QOV_TARGET_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
