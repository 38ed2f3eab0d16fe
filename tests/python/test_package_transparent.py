import numpy as np
import pytest

import pelorin
import pelorin._core as core

MiB = 1 << 20


def pager_available():
    try:
        core.RtPager(64 * MiB)
    except NotImplementedError:
        return False
    return True


pytestmark = pytest.mark.skipif(not pager_available(), reason="the pager is not built yet")


def handler_name():
    return np.core.multiarray.get_handler_name()


def test_large_arrays_go_to_the_pager_and_stay_valid_after_the_block():
    before = handler_name()
    with pelorin.transparent("64 MiB", threshold="1 MiB") as pager:
        assert handler_name() == "pelorin_pager"
        big = np.arange(4 * MiB, dtype=np.float32)
        small = np.ones(16)
        assert pager.stats()["regions"] == 1
    assert handler_name() == before
    assert big[-1] == 4 * MiB - 1 and small.sum() == 16
    del big


def test_the_handler_is_restored_after_an_exception_and_when_nested():
    before = handler_name()
    with pytest.raises(KeyError):
        with pelorin.transparent("64 MiB"):
            with pelorin.transparent("32 MiB"):
                raise KeyError("inner")
    assert handler_name() == before


def test_as_a_decorator_each_call_gets_its_own_pager():
    seen = []

    @pelorin.transparent("64 MiB", threshold=0)
    def work(n):
        a = np.zeros(n)
        seen.append(handler_name())
        return a

    assert work(10).shape == (10,) and work(20).shape == (20,)
    assert seen == ["pelorin_pager"] * 2
    assert handler_name() != "pelorin_pager"
