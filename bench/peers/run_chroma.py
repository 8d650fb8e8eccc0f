"""Chroma, PersistentClient, one collection with cosine space, vectors given
by the caller (no embedding function). Text-only search is its document
filter (`$contains`) through get()."""

from __future__ import annotations

import sys

import chromadb
import numpy as np
from chromadb.config import Settings

from common import (BATCH, QUERIES, SINGLE_INSERTS, TOP_K, WARM_QUERIES, Timer, args, disk_bytes,
                    load_corpus, query_summary, report, time_each, timed_figures)

OUR_BREADTH = 200  # the vector index's default search breadth (MemoryIndex)


def main() -> None:
    corpus_dir, size, path = args()
    c = load_corpus(corpus_dir, size)
    client = chromadb.PersistentClient(path=path, settings=Settings(anonymized_telemetry=False))
    col = client.create_collection("messages", embedding_function=None,
                                   metadata={"hnsw:space": "cosine"})

    def meta(i: int) -> dict:
        return {"channel": c.channels[i], "sender": c.senders[i]}

    with Timer() as load:
        for start in range(0, size, BATCH):
            end = min(size, start + BATCH)
            col.add(ids=[str(i) for i in range(start, end)], embeddings=c.vectors[start:end],
                    documents=c.texts[start:end], metadatas=[meta(i) for i in range(start, end)])

    with Timer() as first:
        col.query(query_embeddings=c.query_vectors[0:1], n_results=TOP_K)
    for i in range(1, WARM_QUERIES):
        col.query(query_embeddings=c.query_vectors[i:i + 1], n_results=TOP_K)
    with_embedding = time_each(
        lambda i: col.query(query_embeddings=c.query_vectors[WARM_QUERIES + i:WARM_QUERIES + i + 1],
                            n_results=TOP_K), QUERIES)
    # Recall@10 of the vector search against an exact scan of the same
    # vectors (all unit length: cosine is the dot product), at Chroma's own
    # search breadth and at ours: the same graph shape (16 links, 100 at
    # construction) searched as broadly finds the same share, so the second
    # is Chroma's query time at our recall.
    queries = c.query_vectors[WARM_QUERIES:WARM_QUERIES + QUERIES]
    truth = np.argsort(-(queries @ c.vectors[:size].T), axis=1)[:, :TOP_K]

    def recall() -> float:
        found = 0
        for i in range(QUERIES):
            got = col.query(query_embeddings=queries[i:i + 1], n_results=TOP_K)["ids"][0]
            found += len(set(int(x) for x in got) & set(truth[i].tolist()))
        return found / (QUERIES * TOP_K)

    own_recall = recall()
    at_our_breadth = None
    try:
        col.modify(configuration={"hnsw": {"ef_search": OUR_BREADTH}})
        at_our_breadth = {"recall": recall(), **query_summary(time_each(
            lambda i: col.query(query_embeddings=queries[i:i + 1], n_results=TOP_K), QUERIES))}
        col.modify(configuration={"hnsw": {"ef_search": 100}})
    except Exception as e:  # noqa: BLE001 (an older Chroma without the setting)
        print(f"ef_search not set: {e}", file=sys.stderr)
    text_only = time_each(
        lambda i: col.get(where_document={"$contains": c.text_queries[WARM_QUERIES + i]},
                          limit=TOP_K), QUERIES)

    singles = time_each(
        lambda i: col.add(ids=[str(size + i)], embeddings=c.vectors[size + i:size + i + 1],
                          documents=[c.texts[size + i]], metadatas=[meta(size + i)]),
        SINGLE_INSERTS)
    del col, client
    report("chroma", size, {
        **timed_figures(size, load, singles, with_embedding, text_only, first),
        "disk_mb": disk_bytes(path) / 1e6,
        "versions": f"chromadb {chromadb.__version__}",
        "recall_at_10": own_recall,
        f"query_embedding_at_breadth_{OUR_BREADTH}": at_our_breadth,
    })


if __name__ == "__main__":
    main()
