"""A float64 NumPy reference of the batch correction (harmony): set-up
quantities, the initial soft assignment and objective, one clustering round
(centroids, then the block-wise reassignment with either discount form) and
one correction. Written from the method's definition, independently of the
native code; the cell order comes from conftest's pure-Python PCG32."""

import numpy as np

from conftest import PCG32

F = np.float32


def block_size(num_cells, block_proportion):
    """ceil of the single-precision product of the cell count and the proportion."""
    return int(np.ceil(F(num_cells) * F(block_proportion)))


def chunks_per_block(block, chunk):
    return -(-block // chunk)


def theta_batch(theta, tau, batch_sizes, num_clusters):
    batch_sizes = np.asarray(batch_sizes, np.float64)
    if tau == 0:
        return np.full(batch_sizes.size, float(theta))
    return theta * (1.0 - np.exp(-2.0 * batch_sizes / (num_clusters * tau)))


def cell_order(seed, n):
    """Inside-out Fisher-Yates with PCG32 draws in [0, i]."""
    rng = PCG32(seed)
    order = [0] * n
    for i in range(n):
        j = rng.randint(i + 1)
        order[i] = order[j]
        order[j] = i
    return np.array(order, np.int64)


def unit_rows(x):
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def one_hot(labels, num_batches):
    m = np.zeros((labels.size, num_batches))
    m[np.arange(labels.size), labels] = 1
    return m


def xlogx(r):
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(r > 0, r * np.log(np.where(r > 0, r, 1)), 0.0)


class State:
    """Everything the method carries between steps, in float64."""

    def __init__(self, PCs, Z, Y, labels, num_batches, theta=2.0, tau=0.0, sigma=0.1, alpha=0.2):
        self.PCs = np.asarray(PCs, np.float64)
        self.Z = np.asarray(Z, np.float64)
        self.Y = np.asarray(Y, np.float64)
        self.labels = np.asarray(labels, np.int64)
        self.B = num_batches
        self.N, self.d = self.Z.shape
        self.K = self.Y.shape[0]
        self.sigma, self.alpha = sigma, alpha
        self.N_b = np.bincount(self.labels, minlength=num_batches)
        self.Pr_b = self.N_b / self.N
        self.theta_b = theta_batch(theta, tau, self.N_b, self.K)
        self.onehot = one_hot(self.labels, num_batches)

    def objective(self):
        """(objective, k-means error, entropy term, diversity penalty)."""
        dots = self.Z @ self.Y.T
        q = 2 * (self.R * (1 - dots)).sum()
        h = self.sigma * xlogx(self.R).sum()
        diversity = self.O * np.log((self.O + self.E + 1) / (self.E + 1))
        dp = self.sigma * (self.theta_b[:, None] * diversity).sum()
        return q + h + dp, q, h, dp

    def initial(self):
        """First soft assignment from Z and Y as given, E, O, the objective;
        then unit centroids."""
        tos = 2 / self.sigma
        R = np.exp(tos * (self.Z @ self.Y.T - 1))
        self.R = R / R.sum(axis=1, keepdims=True)
        self.E = self.Pr_b[:, None] * self.R.sum(axis=0)[None, :]
        self.O = self.onehot.T @ self.R
        values = self.objective()
        self.Y = unit_rows(self.Y)
        return values

    def clustering_round(self, order, block, chunk=None):
        """Centroids from R and Z, then every block of `order` reassigned. With
        `chunk`, each chunk of a block discounts only its own old assignments
        (the parallel form); without, the whole block (the serial form)."""
        tos = 2 / self.sigma
        self.Y = unit_rows(self.R.T @ self.Z)
        for start in range(0, self.N, block):
            cells_of_block = order[start:start + block]
            pieces = [cells_of_block] if chunk is None else [
                cells_of_block[c:c + chunk] for c in range(0, cells_of_block.size, chunk)]
            dE_total = np.zeros_like(self.E)
            dO_total = np.zeros_like(self.O)
            for cells in pieces:
                hot = self.onehot[cells]
                old = self.R[cells]
                dO = -hot.T @ old
                dE = -self.Pr_b[:, None] * old.sum(axis=0)[None, :]
                e = self.E + dE + 1
                o = self.O + dO
                ratio = (e / (e + o)) ** self.theta_b[:, None] * np.exp(-tos)
                new = np.exp(tos * self.Z[cells] @ self.Y.T) * ratio[self.labels[cells]]
                new /= new.sum(axis=1, keepdims=True)
                self.R[cells] = new
                dO_total += dO + hot.T @ new
                dE_total += dE + self.Pr_b[:, None] * new.sum(axis=0)[None, :]
            self.E += dE_total
            self.O += dO_total

    def correction(self):
        """One ridge regression per cluster on the batch indicators (batches
        with (almost) no mass in the cluster, or no cells, left out), removed
        from the uncorrected components. Returns the corrected Z."""
        B, d = self.B, self.d
        W = np.zeros((self.K, B + 1, d))
        threshold = self.N_b.astype(F) * F(1e-5)
        for k in range(self.K):
            included = (self.N_b > 0) & ~(self.O[:, k].astype(F) < threshold)
            batches = np.flatnonzero(included)
            if batches.size == 0:
                continue
            keep = np.append(batches, B)
            M = np.zeros((B + 1, B + 1))
            M[batches, batches] = self.O[batches, k] + self.alpha * self.E[batches, k]
            M[batches, B] = M[B, batches] = self.O[batches, k]
            M[B, B] = self.O[batches, k].sum()
            weights = self.R[:, k] * included[self.labels]
            scaled = np.zeros((B + 1, d))
            scaled[:B] = (self.onehot * weights[:, None]).T @ self.PCs
            scaled[B] = scaled[batches].sum(axis=0)
            W[k][keep] = np.linalg.inv(M[np.ix_(keep, keep)]) @ scaled[keep]
        self.W = W
        return self.PCs - np.einsum("nk,nkd->nd", self.R, W[:, self.labels, :].transpose(1, 0, 2))


def closed_form_inverse(O, E, N_b, alpha):
    """The inverse through the two factors of the arrowhead matrix, as a
    second route to check against np.linalg.inv."""
    B = len(O)
    c1 = np.zeros((B + 1, B + 1))
    c2 = np.eye(B + 1)
    s = 0.0
    for b in range(B):
        if N_b[b] == 0 or O[b] < N_b[b] * 1e-5:
            continue
        u = 1 / (O[b] + alpha * E[b])
        v = -u * O[b]
        c1[b, b], c2[B, b] = u, v
        s += (1 + v) * O[b]
    factor = 1 / s
    c1[B, B] = factor
    c1[B, :B] = factor * c2[B, :B]
    return c1.T @ c2


def mixing_score(X, batches, k=15):
    """Mean fraction of same-batch cells among each cell's k nearest
    neighbours, and the fraction expected if batches were perfectly mixed."""
    from sklearn.neighbors import NearestNeighbors

    idx = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X, return_distance=False)[:, 1:]
    same = (batches[idx] == batches[:, None]).mean()
    share = np.bincount(batches) / batches.size
    return float(same), float((share ** 2).sum())


def type_purity(X, types, k=15):
    """Mean fraction of same-type cells among each cell's k nearest neighbours."""
    from sklearn.neighbors import NearestNeighbors

    idx = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X, return_distance=False)[:, 1:]
    return float((types[idx] == types[:, None]).mean())
