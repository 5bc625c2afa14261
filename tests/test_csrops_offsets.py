"""csrops on offsets that fall or start below zero, and on counts that
disagree with the arrays: every kernel that reads such an offset, or relies on
such a count, refuses the call with ValueError instead of giving a result
that depends on the thread count or reads entries twice."""

import numpy as np
import pytest

from conftest import load

THREADS = [0, 1, 3]

# Five stored entries; row 1 runs backwards, so rows 0 and 2 overlap.
FALLING_AP = [0, 3, 2, 5]
AJ = [4, 1, 0, 2, 3]


@pytest.fixture
def csrops(level):
    return load(level, "csrops")


def arrays(I=np.int32, P=np.uint32, Ap=FALLING_AP):
    return np.array(Ap, I), np.array(AJ, I), np.arange(len(AJ), dtype=P)


@pytest.mark.parametrize("nt", THREADS)
@pytest.mark.parametrize("name", ["get_csr_submatrix1", "get_csr_submatrix1_check", "get_csr_submatrix1_sorted"])
def test_submatrix_count_refuses_falling_offsets(csrops, name, nt):
    # Counted as given, rows 0 and 2 would select 6 entries of a matrix of 5.
    Ap, Aj, _ = arrays()
    Bp = np.full(4, -7, np.int32)
    with pytest.raises(ValueError, match=r"^Ap falls from 3 to 2 between entries 1 and 2$"):
        getattr(csrops, name)(3, 5, Ap, Aj, 0, 3, 0, 5, Bp, nt)
    assert (Bp == -7).all()
    # The offsets of the selected rows alone are read: rows 2.. are fine.
    Bp = np.full(2, -7, np.int32)
    getattr(csrops, name)(3, 5, Ap, Aj, 2, 3, 0, 5, Bp, nt)
    assert Bp.tolist() == [0, 3]
    # A negative first offset of the selection is refused as well.
    with pytest.raises(ValueError, match=r"^Ap\[1\] is -1; offsets must not be negative$"):
        getattr(csrops, name)(3, 5, np.array([0, -1, -1, 5], np.int32), Aj, 1, 3, 0, 5, np.zeros(3, np.int32), nt)


@pytest.mark.parametrize("nt", THREADS)
@pytest.mark.parametrize("name", ["get_csr_submatrix2", "get_csr_submatrix2_sorted"])
def test_submatrix_fill_refuses_falling_offsets(csrops, name, nt):
    Ap, Aj, Ax = arrays()
    Bp = np.array([0, 3, 3, 6], np.int32)
    Bj, Bx = np.full(6, -7, np.int32), np.full(6, 9, np.uint32)
    with pytest.raises(ValueError, match=r"^Ap falls from 3 to 2 between entries 1 and 2$"):
        getattr(csrops, name)(3, 5, Ap, Aj, Ax, 0, 3, 0, 5, Bp, Bj, Bx, nt)
    assert (Bj == -7).all() and (Bx == 9).all()
    # Falling output offsets (read by the parallel path) are refused too.
    Ap = np.array([0, 2, 3, 5], np.int32)
    if nt >= 2:
        with pytest.raises(ValueError, match=r"^Bp falls from 3 to 2 between entries 1 and 2$"):
            getattr(csrops, name)(3, 5, Ap, Aj, Ax, 0, 3, 0, 5, np.array([0, 3, 2, 5], np.int32), Bj, Bx, nt)
        assert (Bj == -7).all() and (Bx == 9).all()


@pytest.mark.parametrize("nt", THREADS)
def test_column_selection_refuses_falling_offsets(csrops, nt):
    Ap, Aj, Ax = arrays()
    col_offsets, Bp = np.full(5, -7, np.int32), np.full(4, -7, np.int32)
    with pytest.raises(ValueError, match=r"^Ap falls from 3 to 2 between entries 1 and 2$"):
        csrops.csr_column_index1(2, np.array([1, 3], np.int32), 3, 5, Ap, Aj, col_offsets, Bp, nt)
    assert (col_offsets == -7).all() and (Bp == -7).all()
    # The fill: falling Ap (both paths), falling col_offsets, col_offsets past col_order.
    Bj, Bx = np.full(5, -7, np.int32), np.full(5, 9, np.uint32)
    order = np.arange(5, dtype=np.int64)
    good_offsets = np.arange(1, 6, dtype=np.int32)
    good_Ap = np.array([0, 2, 3, 5], np.int32)
    cases = [
        (Ap, good_offsets, r"^Ap falls from 3 to 2 between entries 1 and 2$"),
        (good_Ap, np.array([1, 2, 1, 4, 5], np.int32), r"^col_offsets falls from 2 to 1 between entries 1 and 2$"),
        (good_Ap, np.array([1, 2, 3, 4, 6], np.int32), r"^col_offsets\[4\] is 6 but col_order has 5 entries$"),
    ]
    for A_p, offsets, message in cases:
        with pytest.raises(ValueError, match=message):
            csrops.csr_column_index2(order, offsets, 5, A_p, Aj, Ax, good_Ap.copy(), Bj, Bx, nt)
        assert (Bj == -7).all() and (Bx == 9).all()
    if nt >= 2:
        with pytest.raises(ValueError, match=r"^Bp falls from 3 to 2 between entries 1 and 2$"):
            csrops.csr_column_index2(order, good_offsets, 5, good_Ap, Aj, Ax, np.array([0, 3, 2, 5], np.int32), Bj, Bx, nt)
        assert (Bj == -7).all() and (Bx == 9).all()


@pytest.mark.parametrize("nt", THREADS)
def test_outer_selection_refuses_falling_rows(csrops, nt):
    # Row 1 of A runs backwards: selecting it is refused, in the count and
    # in the fill (where a hand-made Bp gives it no slots).
    Ap, Aj, Ax = arrays()
    rows = np.array([0, 1, 2], np.int32)
    message = r"^row 1 of A has Ap\[1\] = 3 greater than Ap\[2\] = 2$"
    with pytest.raises(ValueError, match=message):
        csrops.csr_outer_index1(rows, np.array([1, 3], np.int32), 5, Ap, Aj, np.zeros(5, np.int32),
                                np.zeros(4, np.int32), nt)
    Bj, Bx = np.full(6, -7, np.int32), np.full(6, 9, np.uint32)
    with pytest.raises(ValueError, match=message):
        csrops.csr_outer_index2(rows, np.arange(5, dtype=np.int64), np.arange(1, 6, dtype=np.int32), 5, Ap, Aj, Ax,
                                np.array([0, 3, 3, 6], np.int32), Bj, Bx, nt)
    # Falling output offsets, read by both paths of the outer fill: refused
    # before anything is written.
    Bj[:], Bx[:] = -7, 9
    with pytest.raises(ValueError, match=r"^Bp falls from 3 to 2 between entries 1 and 2$"):
        csrops.csr_outer_index2(np.array([0, 0, 2], np.int32), np.arange(5, dtype=np.int64),
                                np.arange(1, 6, dtype=np.int32), 5, Ap, Aj, Ax, np.array([0, 3, 2, 6], np.int32), Bj, Bx,
                                nt)
    assert (Bj == -7).all() and (Bx == 9).all()


@pytest.mark.parametrize("nt", [1, 4])
@pytest.mark.parametrize("name", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
def test_sampling_refuses_falling_rows(csrops, name, nt):
    # A sample in row 1 would read as an empty row (0).
    Ap, Aj, Ax = arrays(np.int64, np.uint64)
    rows = np.array([0, 2, 1, 2], np.int64)
    with pytest.raises(ValueError, match=r"^row 1 of A has Ap\[1\] = 3 greater than Ap\[2\] = 2$"):
        getattr(csrops, name)(3, Ap, Aj, Ax, 4, rows, np.zeros(4, np.int64), np.zeros(4, np.uint64), nt)


def test_tocsc_refuses_falling_offsets_before_writing(csrops):
    Ap, Aj, Ax = arrays()
    Bp, Bi, Bx = np.full(6, -7, np.int32), np.full(5, -7, np.int32), np.full(5, 9, np.uint32)
    with pytest.raises(ValueError, match=r"^Ap must rise from 0 to Ap\[n_row\] = 5 without falling"):
        csrops.csr_tocsc(3, 5, Ap, Aj, Ax, Bp, Bi, Bx, 1)
    assert (Bp == -7).all() and (Bi == -7).all() and (Bx == 9).all()


# ---- counts that disagree with the arrays -----------------------------------------------------


@pytest.mark.parametrize("nt", THREADS)
def test_column_fill_refuses_nnz_other_than_the_offsets(csrops, nt):
    # The serial path visits nnz entries, the parallel one the rows of Ap.
    Ap, Aj, Ax = arrays(Ap=[0, 2, 3, 5])
    Bj, Bx = np.full(5, -7, np.int32), np.full(5, 9, np.uint32)
    args = (np.arange(5, dtype=np.int64), np.arange(1, 6, dtype=np.int32))
    for nnz in (4, 6, -1):
        with pytest.raises(ValueError, match=r"^nnz is %d but Ap\[3\] is 5$" % nnz):
            csrops.csr_column_index2(*args, nnz, Ap, Aj, Ax, Ap.copy(), Bj, Bx, nt)
    with pytest.raises(ValueError, match=r"^Ap\[0\] is 1, not 0$"):
        csrops.csr_column_index2(*args, 5, np.array([1, 2, 3, 5], np.int32), Aj, Ax, Ap.copy(), Bj, Bx, nt)
    assert (Bj == -7).all() and (Bx == 9).all()
    csrops.csr_column_index2(*args, 5, Ap, Aj, Ax, Ap.copy(), Bj, Bx, nt)
    assert Bj.tolist() == AJ and Bx.tolist() == list(range(5))


@pytest.mark.parametrize("nt", THREADS)
def test_count_calls_refuse_a_column_table_of_another_length(csrops, nt):
    # A selector of column 4 with 3 columns stated: counted in an entry of
    # col_offsets that only the serial path clears, the parallel sizing read
    # stale values (Bp = [0, 56, 113] for 3 entries).
    Ap, Aj = np.array([0, 2, 3], np.int32), np.array([0, 4, 2], np.int32)
    col_offsets, Bp = np.full(6, 50, np.int32), np.full(3, -7, np.int32)
    with pytest.raises(ValueError, match=r"^col_offsets has 6 entries but num_columns is 3$"):
        csrops.csr_outer_index1(np.array([0, 1], np.int32), np.array([4, 0], np.int32), 3, Ap, Aj, col_offsets, Bp, nt)
    with pytest.raises(ValueError, match=r"^col_offsets has 6 entries but n_col is 3$"):
        csrops.csr_column_index1(2, np.array([4, 0], np.int32), 2, 3, Ap, Aj, col_offsets, Bp, nt)
    assert (col_offsets == 50).all() and (Bp == -7).all()
    # With the table as long as the columns stated, column 4 is out of range.
    with pytest.raises(ValueError, match=r"^col_indices\[0\] is 4, outside \[0, 3\) of col_offsets$"):
        csrops.csr_outer_index1(np.array([0, 1], np.int32), np.array([4, 0], np.int32), 3, Ap, Aj, col_offsets[:3],
                                Bp, nt)
