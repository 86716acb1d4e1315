"""Fixtures of the image tests: the processor, log lines and pictures written
with Pillow from NumPy arrays."""
import os
import sys

import pytest
from PIL import Image

from shared_fixtures import host_readers, log_lines, processor  # noqa: F401

# The reference beside this file and the loopback model server of the round
# trip import by name.
_HERE = os.path.dirname(os.path.abspath(__file__))
_SERVICES = os.path.join(os.environ.get("DOCMILL_ROOT", os.path.join(_HERE, "..", "..", "..")), "host", "services")
for _folder in (_HERE, _SERVICES):
    if _folder not in sys.path:
        sys.path.insert(0, _folder)


@pytest.fixture
def picture(tmp_path):
    """Writes `array` (or a ready Image) as `name`, with zero bytes appended up to
    `pad_to` (by default up to the filter's smallest file size of 2048 bytes)."""
    def write(name, array, mode=None, pad_to=None, **save):
        path = tmp_path / name
        img = array if isinstance(array, Image.Image) else Image.fromarray(array, mode)
        img.save(path, **save)
        size = os.path.getsize(path)
        if pad_to is None:
            pad_to = max(size, 2048)
        if size != pad_to:
            assert size <= pad_to, f"{name} is {size} bytes before padding"
            with open(path, "ab") as f:
                f.write(b"\0" * (pad_to - size))
        return str(path)
    return write
