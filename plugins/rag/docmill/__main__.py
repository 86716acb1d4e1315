import sys

from . import _core

sys.exit(_core._batch_main(sys.argv))
