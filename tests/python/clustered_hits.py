"""A hits table of clusters of several pixels, made from a simulated one."""

import numpy as np
import uproot


def clustered_hits(source, target):
    """A copy of the hits table source in which a particle's hits fire their
    neighbours too: every third one the next column (inside its region),
    every fifth one the next row (not across the central band)."""
    a = uproot.open(source)["teloHits"].arrays(library="np")
    rows = {name: [] for name in a}
    for i in range(len(a["bx"])):
        column, row = int(a["column"][i]), int(a["row"][i])
        copies = [(column, row)]
        if a["particle"][i] >= 0 and i % 3 == 0 and column % 42 != 41:
            copies.append((column + 1, row))
        if a["particle"][i] >= 0 and i % 5 == 1 and row not in (83, 167):
            copies.append((column, row + 1))
        for c, r in copies:
            for name in a:
                rows[name].append(a[name][i])
            rows["column"][-1], rows["row"][-1] = c, r
    table = {name: np.array(v, dtype=a[name].dtype) for name, v in rows.items()}
    with uproot.recreate(target) as f:
        f.mktree("teloHits", {name: v.dtype for name, v in table.items()}).extend(table)
