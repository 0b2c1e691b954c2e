import pytest

import lumivane_kernel


@pytest.fixture(scope="session")
def lk():
    return lumivane_kernel
