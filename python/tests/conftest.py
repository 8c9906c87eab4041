import os
import select

import pytest


class Pty:
    """A pseudo-terminal pair: the binding opens `path`, the test reads `master`."""

    def __init__(self) -> None:
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)

    def read(self, quiet: float = 0.1) -> bytes:
        """Everything that arrives until the line has been quiet for `quiet` seconds."""
        out = b""
        while self.master is not None and select.select([self.master], [], [], quiet)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        return out

    def close(self) -> None:
        if self.master is not None:
            os.close(self.master)
            self.master = None


@pytest.fixture
def pty():
    p = Pty()
    yield p
    p.close()


@pytest.fixture(scope="session", autouse=True)
def library_is_configured():
    if not os.environ.get("ORVANE_LIBRARY"):
        pytest.fail("set ORVANE_LIBRARY to the built liborvane.so.1")
