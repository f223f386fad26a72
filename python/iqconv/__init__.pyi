from ._iqconv import Blocks as Blocks
from ._iqconv import Capture as Capture
from ._iqconv import __version__ as __version__
from ._iqconv import blocks as blocks
from ._iqconv import decode as decode
from ._iqconv import read as read
from ._timing import Timing as Timing
from ._timing import timing as timing

__all__ = ["Blocks", "Capture", "Timing", "blocks", "decode", "read", "timing", "__version__"]
