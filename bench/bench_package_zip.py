"""Reading a large package back: `read_package_zip`, which inflates each member
in chunks under its limits, against reading the same members whole with
`zipfile` and parsing them alike, measured in one run; and the size of the
package's `package.json` against the default member limit.

The package is that of a random forest of BENCH_TREES fully grown trees
(default 50) fitted on BENCH_ROWS rows (default 20 000, 20 features) with
random labels, so that the trees grow as large as the rows allow. The largest
package measured for the default limits came from BENCH_ROWS=100000
BENCH_TREES=100 (3.1 million nodes, a package.json of 1.88 GB, about 8 GB of
memory while it is built). Each side runs BENCH_REPEAT times (default 3); the
best run counts.
"""

import io
import json
import os
import time
import zipfile

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier

from ulmorex_analytics.predictive_models import extended_predictive_model as package_zip
from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder

ROWS = int(os.environ.get("BENCH_ROWS", 20_000))
TREES = int(os.environ.get("BENCH_TREES", 50))
REPEAT = int(os.environ.get("BENCH_REPEAT", 3))


def read_whole(zip_bytes):
    """The members read whole, without limits, and parsed as read_package_zip parses them."""
    with zipfile.ZipFile(io.BytesIO(zip_bytes)) as archive:
        document = json.loads(archive.read("package.json").decode("utf-8"), object_hook=package_zip._read_object)
        images = {n: archive.read(n) for n in archive.namelist() if n.startswith("images/")}
    return {"document": document, "images": images}


def best(function, *args):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        function(*args)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.random((ROWS, 20)), columns=[f"x{i}" for i in range(20)])
    labels = (rng.random(ROWS) < 0.3).astype(int)
    forest = RandomForestClassifier(n_estimators=TREES, n_jobs=-1, random_state=0).fit(frame, labels)
    nodes = sum(tree.tree_.node_count for tree in forest.estimators_)
    package = PredictiveModelBuilder().build(forest, model_name="bench", target_class="1")
    zip_bytes = package.get_content().save_to_zip().getvalue()
    size = zipfile.ZipFile(io.BytesIO(zip_bytes)).getinfo("package.json").file_size
    limit = package_zip.DEFAULT_MAX_MEMBER_SIZE
    print(f"forest: {TREES} trees, {nodes} nodes; zip {len(zip_bytes) / 1e6:.1f} MB")
    print(f"package.json {size / 1e6:.1f} MB, default max_member_size {limit / 1e6:.0f} MB, "
          f"ratio {size / limit:.3f}")

    assert package_zip.read_package_zip(zip_bytes) == read_whole(zip_bytes)
    bounded = best(package_zip.read_package_zip, zip_bytes)
    whole = best(read_whole, zip_bytes)
    print(f"read_package_zip (chunks, limits) {bounded:.3f} s, whole members {whole:.3f} s, "
          f"ratio {bounded / whole:.2f}")


if __name__ == "__main__":
    main()
