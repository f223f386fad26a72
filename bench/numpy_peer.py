"""The decode a numpy user would write for these captures: vectorised bit
operations over the whole file, the peer that the module is measured
against. It gives the same arrays as iqconv.read for the default keys and
any others."""

import os

import numpy as np

PAGE_BYTES = 4096


def numpy_decode(path, dtype="int16", iq_polarity=0, pps_polarity=1, flag_value=3, flag_mask=3):
    """Return (iq, invalid, marker) of the complete pages of a capture."""
    words = np.fromfile(path, dtype="<u2", count=(os.path.getsize(path) // PAGE_BYTES) * 2048)
    pairs = words.reshape(-1, 2)
    if iq_polarity:
        pairs = pairs[:, ::-1]
    mask = (flag_mask & 3) << 13
    matchable = (flag_value & ~(flag_mask & 3)) == 0
    key_bits = np.uint16(0x1000 | mask)
    i_key = np.uint16(flag_value << 13) if matchable else None
    q_key = np.uint16(0x1000 | (flag_value << 13)) if matchable else None
    if matchable:
        bad = (pairs & key_bits) != np.array([i_key, q_key], dtype=np.uint16)
    else:
        bad = np.ones(pairs.shape, dtype=bool)
    invalid = bad.any(axis=1)
    marker = ((pairs >> 15) == pps_polarity).any(axis=1)
    samples = (((pairs & 0x0FFF) ^ 0x0800).astype(np.int16) - np.int16(0x0800))
    if dtype == "complex64":
        floats = samples.astype(np.float32) / np.float32(2048)
        return floats.view(np.complex64).reshape(-1), invalid, marker
    return np.ascontiguousarray(samples), invalid, marker
