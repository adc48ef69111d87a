"""Checks of a write batch before any shard writes: what the Database would refuse, refused
here first, so that bad input changes no shard."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Optional

import numpy as np

MODES = ("insert", "upsert", "update")
MAX_ID_BYTES = 65535
MAX_VALUE_DEPTH = 126
_F32_MAX = float(np.finfo(np.float32).max)


def type_name(obj: Any) -> str:
    return type(obj).__name__


def str_list(values: Any, name: str) -> list[str]:
    if isinstance(values, (str, bytes, bytearray)) or values is None:
        raise TypeError(f"argument '{name}': expected a sequence of str, got "
                        f"'{type_name(values)}'")
    try:
        out = list(values)
    except TypeError:
        raise TypeError(f"argument '{name}': expected a sequence of str, got "
                        f"'{type_name(values)}'") from None
    for value in out:
        if not isinstance(value, str):
            raise TypeError(f"argument '{name}': '{type_name(value)}' object cannot be "
                            f"converted to 'PyString'")
    return out


def check_value(value: Any, path: str, depth_left: int) -> None:
    # The binding's metadata conversion, without converting: what it refuses is refused here.
    if value is None or isinstance(value, bool) or type(value).__name__ in ("bool", "bool_"):
        return
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError(f"value at '{path}' is a str that cannot be encoded as UTF-8 (a "
                             f"lone surrogate): use None, bool, int, float, str, list or "
                             f"dict") from None
        return
    if isinstance(value, (list, dict)):
        if depth_left == 0:
            raise ValueError(f"metadata value nested deeper than {MAX_VALUE_DEPTH} levels "
                             f"(or containing itself)")
        if isinstance(value, list):
            for i, item in enumerate(value):
                check_value(item, f"{path}[{i}]", depth_left - 1)
        else:
            check_dict(value, path + ".", depth_left - 1)
        return
    kind = type(value)
    if hasattr(kind, "__index__") or hasattr(kind, "__float__"):
        return
    raise TypeError(f"value at '{path}' has type '{kind.__name__}', which is not a metadata "
                    f"value: use None, bool, int, float, str, list or dict")


def check_dict(d: Mapping, prefix: str, depth_left: int) -> None:
    for key, value in d.items():
        if not isinstance(key, str):
            raise TypeError(f"'{type_name(key)}' object cannot be converted to 'PyString'")
        check_value(value, prefix + key, depth_left)


def batch_rows(rows: Any, name: str, n: int) -> Optional[list]:
    if rows is None:
        return None
    if isinstance(rows, (str, bytes, bytearray)) or not isinstance(rows, Sequence):
        raise TypeError(f"{name} must be a list with one entry per row, got "
                        f"'{type_name(rows)}'")
    rows = list(rows)
    if len(rows) != n:
        raise ValueError(f"{name} length {len(rows)} does not match ids/vectors length {n}")
    return rows


def check_vectors(vectors: Any, dimension: int) -> np.ndarray:
    try:
        matrix = np.asarray(vectors)
    except ValueError as exc:
        raise ValueError(f"vectors must be 2-dimensional with {dimension} components per row: "
                         f"{exc}") from None
    if matrix.dtype.kind not in "iuf":
        raise TypeError(f"vectors must contain only numbers, got '{matrix.dtype}'")
    if matrix.ndim != 2:
        raise TypeError(f"vectors must be 2-dimensional with {dimension} components per row, "
                        f"got shape {matrix.shape}")
    return matrix


def check_components(matrix: np.ndarray, dimension: int) -> None:
    if matrix.shape[1] != dimension:
        raise RuntimeError(f"vector dimension mismatch: expected {dimension}, got "
                           f"{matrix.shape[1]}")
    with np.errstate(over="ignore", invalid="ignore"):
        as_f32 = matrix.astype(np.float32)
        bad = ~np.isfinite(as_f32)
        if bad.any():
            row = int(np.argmax(bad.any(axis=1)))
            raise RuntimeError(f"vector component {int(np.argmax(bad[row]))} is not a finite "
                               f"32-bit float")
        squares = np.einsum("ij,ij->i", as_f32, as_f32, dtype=np.float64)
    if (squares > _F32_MAX).any():
        raise RuntimeError("vector norm overflows a 32-bit float")
