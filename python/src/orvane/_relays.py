"""Relay lists, read as the orvane tool reads them.

A list is one relay (3), a word ("1-4", "1,3,5-8", "all") or a sequence of
ints ([1, 3]). Relays keep the order given and may appear once; "all" is 1
to 8 and stands alone. A bad word is refused with the tool's own reasons,
so that a list means the same in a script and on the command line.
"""
from __future__ import annotations

import operator
import re
from typing import Iterable, List, Union

FIRST, LAST = 1, 8
_ALLOWED = f"a relay is {FIRST} to {LAST}"
_FORMS = "a list is like 1,3,5-8 or all"
_EVERY = "all"
# Decimal or 0x hex, no sign: the numbers the tool takes.
_NUMBER = re.compile(r"0[xX][0-9a-fA-F]+|[0-9]+")
# Longer words are cut in messages; they would only bury the reason.
_SHOWN = 32

Relays = Union[int, str, Iterable[int]]


def _quoted(text: str) -> str:
    """The word as the tool shows it: its bytes, anything unprintable as \\xHH."""
    raw = text.encode("utf-8", "surrogateescape")
    shown = "".join(chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02X}" for b in raw[:_SHOWN])
    return f"'{shown}{'...' if len(raw) > _SHOWN else ''}'"


def check_number(value: object, what: str) -> int:
    """An int 1 to 8 (TypeError for a bool or a non-int, ValueError out of range)."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not bool")
    n = operator.index(value)  # type: ignore[arg-type]
    if not FIRST <= n <= LAST:
        raise ValueError(f"{what} must be {FIRST} to {LAST}, got {n}")
    return n


def _word_number(word: str) -> int:
    """One number of a word, or ValueError with the tool's reason."""
    if word[:1] in ("-", "+"):
        raise ValueError(f"{_quoted(word)} has a sign: numbers here have none; {_ALLOWED}")
    if not _NUMBER.fullmatch(word):
        raise ValueError(f"{_quoted(word)} is not a number (decimal or 0x hex); {_ALLOWED}")
    n = int(word[2:], 16) if word[:2] in ("0x", "0X") else int(word)
    if not FIRST <= n <= LAST:
        raise ValueError(f"{_quoted(word)} is out of range: {_ALLOWED}")
    return n


def _from_word(text: str) -> List[int]:
    if text == _EVERY:
        return list(range(FIRST, LAST + 1))

    def fail(what: str) -> ValueError:
        return ValueError(f"{_quoted(text)} {what}; {_ALLOWED}, and {_FORMS}")

    def number(word: str) -> int:
        try:
            return _word_number(word)
        except ValueError as exc:
            # Shown within the list unless the number is the whole word.
            if any(c in text[1:] for c in ",-"):
                raise ValueError(f"in {_quoted(text)}: {exc}") from None
            raise

    out: List[int] = []
    for item in text.split(","):
        if not item:
            raise fail("has an empty item")
        if item == _EVERY:
            raise fail("mixes all with other values: all stands alone")
        # A dash after the first character joins a range; a leading one is
        # a sign, which number() refuses.
        dash = item.find("-", 1)
        low = number(item if dash < 0 else item[:dash])
        high = low if dash < 0 else number(item[dash + 1 :])
        if high < low:
            raise fail("runs backwards" if item == text else f"has a range that runs backwards: {item}")
        for n in range(low, high + 1):
            if n in out:
                raise fail(f"names {n} twice")
            out.append(n)
    return out


def relay_list(relays: Relays) -> List[int]:
    """The relays a `relays` argument names, in the order given.

    Takes one relay (3), a word as the tool reads it ("1-4", "1,3,5-8",
    "all") or a sequence of ints ([1, 3]). Raises ValueError for a relay
    outside 1 to 8, a relay named twice, an empty list or a bad word (with
    the tool's reason), TypeError for a bool, bytes or anything not an int.
    """
    if isinstance(relays, str):
        return _from_word(relays)
    if isinstance(relays, (bytes, bytearray)):
        raise TypeError("relays must be an int, a str such as '1-4' or a sequence of ints, not bytes")
    if isinstance(relays, bool) or hasattr(relays, "__index__"):
        return [check_number(relays, "relay")]
    try:
        items = list(relays)
    except TypeError:
        raise TypeError(
            f"relays must be an int, a str such as '1-4' or a sequence of ints, not {type(relays).__name__}"
        ) from None
    if not items:
        raise ValueError("relays is empty: name at least one relay")
    out: List[int] = []
    for item in items:
        n = check_number(item, "relay")
        if n in out:
            raise ValueError(f"relays {items!r} name {n} twice")
        out.append(n)
    return out
