"""Installs the Python binding into SITE_PACKAGES as pip would, from the wheel that the
binding's own build backend makes: the module and its .dist-info metadata, which rpm owns in
pip's stead (INSTALLER says so, and no RECORD lets pip remove the files).
Usage: python3 install_python_module.py SITE_PACKAGES"""

import os
import sys
import tempfile
import zipfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bindings", "python")
sys.path.insert(0, os.path.join(SOURCE, "build_backend"))
import qov_wheel  # noqa: E402  (found only once the backend's directory is on the path)


def main(site_packages: str) -> None:
    with tempfile.TemporaryDirectory() as scratch:
        wheel = os.path.join(scratch, qov_wheel.build_wheel(scratch))
        with zipfile.ZipFile(wheel) as archive:
            names = [n for n in archive.namelist() if not n.endswith(".dist-info/RECORD")]
            archive.extractall(site_packages, names)
    dist_info = next(n for n in os.listdir(site_packages) if n.endswith(".dist-info"))
    with open(os.path.join(site_packages, dist_info, "INSTALLER"), "w", encoding="utf-8") as f:
        f.write("rpm\n")


if __name__ == "__main__":
    main(sys.argv[1])
