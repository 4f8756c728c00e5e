# The black-box tests drive the built programs inside the hardware simulator (tests/sim).
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))

from velksim import build_dir  # noqa: E402


def pytest_collection_modifyitems(config, items):
    if os.geteuid() == 0 and os.path.exists("/dev/fuse"):
        return
    skip = pytest.mark.skip(reason="the simulator needs root and /dev/fuse")
    for item in items:
        item.add_marker(skip)


@pytest.fixture(scope="session")
def build() -> Path:
    """The build folder: $VELK_BUILD, by default build/ of the repository."""
    return build_dir()
