#!/usr/bin/python3
"""numpy's matrix-vector product on the benchmark's vectors: the median milliseconds per query.

  semantic_numpy.py ROWS_F32 QUERIES_F32 DIMENSIONS
"""
import sys
import time

import numpy

rows = numpy.fromfile(sys.argv[1], dtype=numpy.float32).reshape(-1, int(sys.argv[3]))
queries = numpy.fromfile(sys.argv[2], dtype=numpy.float32).reshape(-1, int(sys.argv[3]))
rows @ queries[0]  # warm-up
times = []
for _ in range(3):
    for query in queries:
        start = time.perf_counter()
        rows @ query
        times.append((time.perf_counter() - start) * 1000)
print("%.2f ms" % numpy.median(times))
