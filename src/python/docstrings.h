// Docstrings of the Database class and its methods (Google style: summary line, Args,
// Returns, Raises, Example). A method docstring starts with its text signature, then "--" and
// an empty line (the interpreter's convention, which yields __text_signature__ and __doc__).
#pragma once

namespace norvex::python::doc {

// The class docstring, the only one with no text-signature line, since it documents the type
// rather than a callable. The raw-string delimiter `doc` lets quotes, backslashes and line breaks
// stand as written; the text must never contain a closing parenthesis followed by `doc"`, which
// would end the literal early. The concurrency it promises (parallel reads, writes taking turns,
// other threads running) is what read_engine, write_engine and released in database.h provide.
inline constexpr const char* kClass =
    R"doc(Handle to one open norvex database: a directory of files, used in-process.

Get one from :meth:`Database.open` (there is no constructor). A handle may be shared
by any number of threads: reads (search, query, get, count, ...) run at the same time,
writes (insert, update, delete, flush, create_index, ...) take turns, and long calls
let other Python threads run. Opening a directory that this process already has
open returns a handle on the same database. In a ``with`` block the database is
closed (flushed) at the end of the block.)doc";

// The first line becomes `__text_signature__`, which `inspect.signature` parses, so adding,
// renaming or re-defaulting a parameter must be mirrored there or introspection shows the wrong
// call; unlike the method docstrings it names no `$self`. Worked example of the size rule:
// dimension 768 rounds up to n = 1024, and bits = 4 gives 1024 * 4 / 8 + 9 = 521 bytes per code,
// with 1024 * 2**3 = 8192 well under 2**26; dimension 65536 with bits 17 gives 2**16 * 2**16 =
// 2**32, over the bound.
inline constexpr const char* kOpen =
    R"doc(open(path, dimension=None, bits=4, seed=42, metric="ip", rerank=True, fast_mode=False, rerank_precision=None, collection=None, wal_flush_threshold=None, normalize=False, durability=None, storage_uri=None, storage_options=None)
--

Open the database in a directory, creating it (and the directory) when new.

``dimension``, ``bits``, ``seed``, ``metric``, ``rerank``, ``fast_mode``,
``rerank_precision`` and ``normalize`` are fixed when the database is created
and stored with it. Reopen with ``Database.open(path)``: every stored setting is
read back. A setting named on reopen that differs from the stored one, which is
kept, raises a ``UserWarning`` saying so. ``wal_flush_threshold`` and
``durability`` apply to this open only.

Args:
    path: The database directory; created with its parents when missing.
    dimension: Number of components of every vector, 1 to 65536. Required
        to create a database. On reopen, ``None`` reads ``dimension``, ``bits``,
        ``seed`` and ``metric`` from the stored database; a given dimension must
        equal the stored one, and then ``bits`` and ``metric`` (defaults
        included) must match too.
    bits: Bits per coordinate of the compact code, 2 to 17 (default 4): more
        bits give better recall from the codes alone and bigger codes. A
        vector's code takes ``n * bits / 8 + 9`` bytes, ``n`` being the dimension
        rounded up to a power of two; ``n * 2 ** (bits - 1)`` may not exceed
        2**26.
    seed: Seed of the random rotation applied before quantizing (default 42).
        Used when the database is created. On reopen, a seed named beside
        ``dimension`` must equal the stored one; without ``dimension`` the
        stored one is used (with a warning when another was named).
    metric: ``"ip"`` (inner product, the default), ``"cosine"`` (cosine
        similarity) or ``"l2"`` (scores are minus the Euclidean distance), in
        any letter case. Higher scores are always better.
    rerank: Rescore every search's best candidates (10 x ``top_k`` of an
        exhaustive search, all of a graph walk's) exactly before returning the
        best ``top_k`` (default True). False keeps the code scores and keeps no
        raw vectors, whatever ``rerank_precision`` says.
    fast_mode: Leave out the one-bit residual sketch of every code (default
        False): writes do less work, code scores are less accurate.
    rerank_precision: ``None`` (default) keeps no raw vectors and reranks with
        vectors rebuilt from their codes, which changes little; ``"f16"`` or
        ``"f32"`` keeps each vector in float16 (2 bytes per component) or
        float32 (4 bytes) and reranks exactly, for recall near 1. Case-insensitive;
        ``"half"``, ``"full"`` and ``"float"`` are accepted as aliases, and
        ``"none"``, ``"dequant"`` and ``"disabled"`` mean ``None``.
    collection: A sub-directory of ``path`` to use instead (joined like a
        path; ``None`` or ``""`` use ``path`` itself).
    wal_flush_threshold: Logged writes after which the log is flushed into a
        segment and the slot files are committed (default 5000; 0 or 1 flush
        after every write call). A killed process loses no acknowledged write
        either way; the threshold bounds what a power cut can take with
        ``durability="os"`` and what the next open replays.
    normalize: Store every vector and search with every query divided by its
        Euclidean norm, so that ``"ip"`` scores are cosine similarities
        (default False). Stored when True at creation; True on a later open
        normalizes that engine's writes and queries without storing it.
    durability: ``"os"`` (default): a write call returns once its log entry is
        with the operating system, which survives a killed process;
        ``"fsync"``: the log is also synced to disk before the call returns,
        which survives a power cut (and writes one by one are much slower). A
        flush is durable against a power cut either way.
    storage_uri: Where the durable copy lives. ``None`` (default): the
        directory itself. ``"s3://bucket/prefix"``: an S3 bucket, ``path``
        being the local working directory; opening an empty directory restores
        the newest generation published there, and every flush (automatic or
        ``flush()``) and ``close()`` publishes the next one. Writes since the
        last flush are only in the local log until then. One prefix takes one
        writer: a second writer's publish fails. A local path or ``file://``
        URI keeps a mirror of the durable files there.
    storage_options: For ``s3://``: a dict of str with the keys
        ``aws_access_key_id``, ``aws_secret_access_key``, ``aws_session_token``,
        ``aws_region`` and ``aws_endpoint`` (an S3-compatible server such as
        ``"http://127.0.0.1:9000"``, addressed path-style). An absent key is
        taken from ``AWS_ACCESS_KEY_ID``, ``AWS_SECRET_ACCESS_KEY``,
        ``AWS_SESSION_TOKEN`` (only when the key id is not given here),
        ``AWS_REGION`` or ``AWS_DEFAULT_REGION`` (else ``us-east-1``), and
        ``AWS_ENDPOINT_URL_S3`` or ``AWS_ENDPOINT_URL``.

Returns:
    An open :class:`Database`.

Raises:
    ValueError: A new database without ``dimension``; ``dimension=0``; an empty
        ``path``; a NUL byte in ``path`` or ``collection``; an unknown
        ``metric``, ``rerank_precision`` or ``durability``; or the directory is
        already open in this process with another ``wal_flush_threshold`` or
        ``durability``, or without ``normalize`` while this call asks for it;
        ``storage_options`` without an ``s3://`` ``storage_uri``, or an unknown
        option key.
    RuntimeError: ``dimension``, ``bits`` or ``metric`` differ from the stored
        ones, or a ``seed`` named beside ``dimension`` does; ``bits`` or ``dimension`` out of range; another process has the
        directory open; a damaged database file; the bucket refuses the
        request, is unreachable, or holds a newer generation than the working
        directory (another writer); ``s3://`` in a build without libcurl.
    OSError: The directory cannot be created.
    TypeError: An argument of the wrong type (booleans must be bools).
    OverflowError: A negative integer.

Warns:
    UserWarning: On reopen, a named ``rerank``, ``fast_mode`` or
        ``rerank_precision`` (or, without ``dimension``, ``bits``, ``seed`` or
        ``metric``) differs from the stored value, which the database keeps.

Example::

    db = Database.open("mydb", dimension=768, metric="cosine", rerank_precision="f16")
    db = Database.open("mydb")   # reopen: every setting comes from the stored database)doc";

// `$self` marks the bound receiver, which `inspect` drops from the shown signature. The limits
// quoted here (65535 UTF-8 bytes, 126 nesting levels) are text only and nothing in this string
// enforces them, so a limit changed in the engine or the converters must be edited here too.
// Engine refusals are listed as RuntimeError, matching set_python_error's mapping of engine
// errors; TypeError and ValueError come from argument conversion.
inline constexpr const char* kInsert =
    R"doc(insert($self, id, vector, metadata=None, document=None)
--

Insert a single vector with optional metadata and document.

The write is logged before the call returns (see ``durability`` in
:meth:`open`) and discards the graph index (see :meth:`create_index`).

Args:
    id: A new id: any str of at most 65535 UTF-8 bytes ("" included).
    vector: ``dimension`` finite real numbers: a 1-D NumPy array of any real
        dtype, a list or tuple, or a memoryview.
    metadata: A dict with str keys and JSON-like values (None, bool, int,
        float, str, list, dict) nested at most 126 levels. A value of another
        type (tuple, set, bytes, date, object) is refused, naming where it sits;
        NaN and infinite floats are stored as None (JSON cannot hold them); ints
        beyond 64 bits as floats. None stores ``{}``.
    document: A text stored with the vector and returned by searches, or None.

Raises:
    RuntimeError: The id exists already; the vector's length is not
        ``dimension`` or a component is not a finite 32-bit float; the id is
        longer than 65535 bytes; the disk failed.
    TypeError: ``vector`` is not one-dimensional numbers; ``metadata`` is not a
        dict, has a non-str key or a value of another type; ``id`` or
        ``document`` is not a str.
    ValueError: ``metadata`` nests deeper than 126 levels or contains itself,
        or holds a str that cannot be encoded as UTF-8.

Example::

    db.insert("doc-1", embedding, {"source": "a.md", "year": 2024}, "the text"))doc";

// The chunking rule in worked numbers: 4500 rows are written as chunks of 2000, 2000 and 500, each
// under its own hold of the write lock. Each chunk is checked whole before it is written, so a bad
// row in the third chunk leaves 4000 rows stored and none of the last 500. A repeated id in insert
// mode is caught before any chunk, so for ids ["a", "b", "a"] nothing is stored and the message
// names positions 0 and 2.
inline constexpr const char* kInsertBatch =
    R"doc(insert_batch($self, ids, vectors, metadatas=None, documents=None, mode="insert", progress=None)
--

Write many vectors in one call: insert (default), upsert or update them.

Every argument is checked before anything is written. The rows are then
written in chunks of 2000, each chunk checked whole and written under one
hold of the write lock, so other threads get a turn between chunks; an error
in a chunk leaves the chunks before it stored, and so do Ctrl-C and an
exception from ``progress`` (both checked between chunks). Discards the graph
index.

Args:
    ids: A sequence of n ids (a single str is refused), as in :meth:`insert`.
    vectors: n vectors of ``dimension`` finite real numbers: a 2-D array of
        shape ``(n, dimension)`` of any real dtype, or a sequence of vectors.
    metadatas: A list or tuple of n metadata dicts, as in :meth:`insert`, or
        None (every row gets ``{}``).
    documents: A list or tuple of n documents (str, or None for no
        document), or None.
    mode: ``"insert"`` (every id must be new), ``"upsert"`` (insert or replace)
        or ``"update"`` (every id must exist), in any letter case.
    progress: ``True`` shows a progress bar (tqdm when installed, else a line
        on stderr); a callable is called as ``progress(done, total)`` with the
        rows stored so far. Default ``None``: no progress.

Raises:
    ValueError: ``mode`` is none of the three ("Invalid mode"); the number of
        ids differs from the number of rows ("mismatch"); ``metadatas`` or
        ``documents`` has another length than ``ids``.
    RuntimeError: An id given twice in insert mode, before anything is
        written ("ID 'a' appears twice in the batch, at positions 0 and 2").
        In a chunk, an id that exists (insert) or does not exist
        (update), a row of the wrong length or with a
        non-finite value, an id over 65535 bytes; the disk failed (the error
        then says how many rows were stored).
    TypeError: ``vectors`` is not two-dimensional numbers; ``metadatas`` or
        ``documents`` is a str or not a sequence; a metadata row is not a dict
        or holds a value of another type; an id or document is not a str;
        ``progress`` is neither a bool, None nor a callable.
    KeyboardInterrupt: Ctrl-C, within half a second; the chunks written
        before it stay stored.

Example::

    db.insert_batch(["a", "b"], np.stack([va, vb]), [{"k": 1}, {"k": 2}], ["A", None]))doc";

// Carries no Args or Raises section of its own and defers to kInsert, so its signature line must
// stay in step with kInsert's. The replace semantics matter: upserting an existing id with
// `metadata=None` wipes its metadata to `{}` rather than keeping it.
inline constexpr const char* kUpsert =
    R"doc(upsert($self, id, vector, metadata=None, document=None)
--

Insert a vector, or replace the vector, metadata and document of an existing id.

A replaced record keeps nothing of the old one: ``metadata=None`` stores ``{}``
and ``document=None`` leaves it without a document. Arguments and errors are
those of :meth:`insert`, except that an existing id is not an error.)doc";

// Here `None` clears a field, while kUpdateMetadata says `None` keeps it; the two texts point at
// each other so callers pick the right one. The quoted message `ID '<id>' does not exist` also
// appears in kUpdateMetadata, so a change to the engine's wording needs both edited.
inline constexpr const char* kUpdate =
    R"doc(update($self, id, vector, metadata=None, document=None)
--

Replace the vector, metadata and document of an existing id.

Nothing of the old record is kept: ``metadata=None`` stores ``{}`` and
``document=None`` leaves it without a document (use :meth:`update_metadata` to
change only metadata or the document). Arguments and errors are those of
:meth:`insert`, except that the id must exist.

Raises:
    RuntimeError: The id does not exist (``ID '<id>' does not exist``), or as
        for :meth:`insert`.)doc";

// An absent id is reported through the False return rather than an exception, unlike update and
// get_vectors; only TypeError for a non-str id is listed.
inline constexpr const char* kDelete =
    R"doc(delete($self, id)
--

Delete the vector of one id, with its metadata and document.

A deletion discards the graph index (see :meth:`create_index`).

Args:
    id: The id.

Returns:
    True when a vector was deleted, False when the id was not there.

Raises:
    TypeError: ``id`` is not a str.)doc";

// The text signature writes the default of `ids` as `...`, because the Args section gives the
// default as "none" rather than as a Python value callers could pass. Ids and filter combine with
// each deletion counted once: ids ["a", "b"] plus a filter matching "b" and "c" delete three
// records and return 3. An empty filter `{}` here deletes every vector, the opposite of the read
// methods, where `{}` means no filter.
inline constexpr const char* kDeleteBatch =
    R"doc(delete_batch($self, ids=..., where_filter=None)
--

Delete the vectors of the given ids and/or those matched by a metadata filter.

Args:
    ids: A sequence of ids (a single str or None is refused); ids that are not
        there are skipped. Default: none.
    where_filter: A metadata filter (the syntax of :meth:`search`); every
        vector it matches is deleted as well. Unlike the read methods, an
        empty filter ``{}`` here matches, and deletes, every vector.

Returns:
    How many vectors were deleted, each counted once.

Raises:
    ValueError: The filter is malformed; nothing is deleted.
    TypeError: ``ids`` is a str or None or holds a non-str; ``where_filter`` is
        not a dict.

Example::

    deleted = db.delete_batch(["id1", "id2", "id3"])
    # Delete all vectors older than 2020:
    deleted = db.delete_batch(where_filter={"year": {"$lt": 2020}}))doc";

// `None` and `{}` take the counter path, as cheap as `len(db)`; any other filter scans the
// metadata of every vector, so cost grows with the database size. Filter syntax is shared with
// search, whose docstring lists the operators.
inline constexpr const char* kCount =
    R"doc(count($self, filter=None)
--

Count the vectors, or those whose metadata matches a filter.

Without a filter (``None`` or ``{}``) this reads a counter, like ``len(db)``;
with one it checks the metadata of every vector.

Args:
    filter: A metadata filter, with the syntax of :meth:`search`.

Returns:
    The number of matching vectors.

Raises:
    ValueError: The filter is malformed.
    TypeError: ``filter`` is not a dict or None.

Example::

    total = db.count()
    ml_docs = db.count(filter={"topic": "ml"})
    recent = db.count(filter={"year": {"$gte": 2023}}))doc";

// A missing id returns None rather than raising, unlike get_vectors, which raises KeyError; the
// `"document"` key is present only when the record has a document, so callers should use
// `.get("document")`.
inline constexpr const char* kGet =
    R"doc(get($self, id)
--

Fetch the metadata and document of one id.

Args:
    id: The id.

Returns:
    ``{"id": id, "metadata": {...}}``, with ``"document"`` added when the record
    has one, or None when the id is not there. Vectors are read with
    :meth:`get_vectors`.

Raises:
    TypeError: ``id`` is not a str.)doc";

// Order and repeats are preserved one entry per id: for ids ["a", "x", "a"] with "x" absent, the
// result is [record of a, None, record of a]. A single str is refused rather than read as a
// sequence of one-character ids.
inline constexpr const char* kGetMany =
    R"doc(get_many($self, ids)
--

Fetch the records of several ids at once, in the order given.

Args:
    ids: A sequence of ids (a single str is refused); repeats give repeated
        entries.

Returns:
    One entry per id: the dict :meth:`get` returns, or None for an id that is
    not there.

Raises:
    TypeError: ``ids`` is a str or holds a non-str.)doc";

// The output shape is fixed by the call, not by what is stored: ids ["a", "a"] on a
// 768-dimensional database give a float32 array of shape (2, 768) with two equal rows. Without raw
// vectors the rows are reconstructions and will not equal what was inserted, and with `"f16"` they
// are float16-rounded. Any unknown id fails the whole call with KeyError naming the first one.
inline constexpr const char* kGetVectors =
    R"doc(get_vectors($self, ids)
--

Read stored vectors back, one row per id, in the order given.

A database that keeps raw vectors (``rerank_precision="f16"`` or ``"f32"``)
returns them as stored (``"f16"`` rounded to float16; unit length when the
database was opened with ``normalize=True``). Without raw vectors each
row is the vector rebuilt from its compact code and scaled by its stored norm:
an approximation, as close as the code's bit width allows.

Args:
    ids: A sequence of ids (a single ``str`` is refused). Repeated ids give
        repeated rows.

Returns:
    A ``numpy.ndarray`` of float32 with shape ``(len(ids), dimension)``.

Raises:
    KeyError: An id is not in the database; the error names the first such id.

Example::

    rows = db.get_vectors(["doc-1", "doc-2"])   # shape (2, dimension))doc";

// The ordering promise matters because list_ids pages over the same insertion order; an update
// keeps a record's position, so only inserts and deletions shift later pages.
inline constexpr const char* kListAll =
    R"doc(list_all($self)
--

Return every id, in insertion order (updates keep a record's place; not sorted).

Returns:
    A list of str. :meth:`list_ids` filters and pages.)doc";

inline constexpr const char* kSearch =
    R"doc(search($self, query, top_k, filter=None, _use_ann=False, ann_search_list_size=None, include=None, ann_upper_beam=None)
--

Find the stored vectors that score highest against a query vector.

Scores follow the database's metric, higher is better: ``"ip"`` the inner
product, ``"cosine"`` the cosine similarity, ``"l2"`` minus the Euclidean
distance. The search scores the compact code of every vector (exhaustive
search) and, with ``rerank`` on, rescores the best 10 x ``top_k`` exactly
(raw vectors) or, for ``"cosine"`` and ``"l2"``, from their codes'
reconstructions (for ``"ip"`` a reconstruction scores as its code does). With ``_use_ann=True``
and a current index (see :meth:`create_index`) it walks the graph instead.

Args:
    query: ``dimension`` finite real numbers: a 1-D NumPy array (float32 and
        float64 are read in place, other real dtypes converted), a list or
        tuple, or a memoryview. Divided by its norm first when the database
        normalizes.
    top_k: The number of hits wanted; fewer come back when fewer vectors
        match. 0 returns ``[]``.
    filter: A metadata filter; ``None`` or ``{}`` for none. A field maps to a
        value (equality) or to operators: ``$eq``, ``$ne``, ``$gt``, ``$gte``,
        ``$lt``, ``$lte``, ``$in``, ``$nin``, ``$exists``, ``$contains``;
        ``$and`` and ``$or`` take lists of filters; ``"a.b"`` reads key ``b``
        of the dict under ``a``. See docs/guide.md.
    _use_ann: Walk the graph index when one is current; without one the
        search is exhaustive anyway. Default False.
    ann_search_list_size: How many candidates the graph walk keeps (larger:
        better recall, slower). Default: the index's ``search_list_size``.
        Ignored by exhaustive searches.
    include: The keys each hit gets, among ``"id"``, ``"score"``,
        ``"metadata"`` and ``"document"`` (default all four). Other names are
        ignored; a plain str is refused.
    ann_upper_beam: How many nodes the graph walk keeps on the levels above
        the bottom one, where it looks for its starting points (default 32).
        Narrower is faster at small list sizes and may lower recall; setting it
        to the list size suits list sizes below 32. Ignored by exhaustive
        searches.

Returns:
    At most ``top_k`` dicts, best first: ``{"id": str, "score": float,
    "metadata": dict, "document": str}``, without ``"document"`` for records
    that have none.

Raises:
    ValueError: The filter is malformed (an unknown operator, an operand of
        the wrong type, an empty ``$and``/``$or``), or ``ann_upper_beam`` is 0.
    RuntimeError: The query's length is not ``dimension``, or a component is
        not a finite 32-bit float.
    TypeError: ``query`` is not one-dimensional numbers; ``filter`` is not a
        dict; ``include`` is a str.
    OverflowError: ``top_k``, ``ann_search_list_size`` or ``ann_upper_beam``
        is negative.

Example::

    hits = db.search(q, 5, filter={"year": {"$gte": 2020}}, include=["id", "score"]))doc";

// Worked degrees: the default `max_degree=32` allows min(32, 127) = 32 links on the bottom level
// and max(16, 4) = 16 above; `max_degree=6` gives 6 and max(3, 4) = 4; `max_degree=200` gives 127
// and 100. The quarter rule for `keep_on_write`: a kept index of 1000 nodes with 250 retired is
// extended in place, while 251 retired forces a fresh build. Any interruption restores the
// previous index, except an exception from the final `(total, total)` progress call.
inline constexpr const char* kCreateIndex =
    R"doc(create_index($self, max_degree=None, ef_construction=None, search_list_size=None, alpha=None, n_refinements=None, progress=None, keep_on_write=False)
--

Build the graph index over every vector, for approximate search.

Flushes first, then builds on all cores. Searches walk the graph only when
they pass ``_use_ann=True``. The index is stored and survives reopening;
the next insert, upsert, update or deletion discards it (metadata updates
keep it), and searches are exhaustive until it is built again, unless it
is kept (``keep_on_write``). An empty
database builds nothing. None for an argument means its default. Ctrl-C,
or an exception from ``progress`` during the build, stops the build and leaves
the index as it was before the call.

Args:
    max_degree: Links per node: at most ``min(max_degree, 127)`` on the bottom
        level and ``max(max_degree // 2, 4)`` above (default 32, at least 1).
    ef_construction: Random candidates each node draws in the first pass of
        the build (default 200).
    search_list_size: The searches' default ``ann_search_list_size``: how many
        candidates a walk keeps (default 128).
    alpha: Diversity of the links, a number of at least 1 (default 1.2): a
        candidate is passed over when a link already kept is closer to it by
        this factor, which leaves room for long links between clusters.
    n_refinements: At most this many passes over neighbours of neighbours
        per level, stopping early when one changes nothing (default 5).
    progress: ``True`` shows a progress bar (tqdm when installed, else a line
        on stderr); a callable is called as ``progress(done, total)`` with the
        build steps done so far, the last time with ``(total, total)`` once
        the new index is in place (an exception raised then leaves the new
        index). Default ``None``: no progress.
    keep_on_write: Keep the index across writes (default False): a write or
        deletion retires the graph node of its record (walks pass through
        it, never return it), and records outside the graph are searched
        exhaustively beside the walk (``stats()["unindexed_vectors"]``).
        On an index kept with the same ``max_degree``, ``ef_construction``
        and ``alpha`` and at most a quarter of its nodes retired, adds the
        records outside the graph to it, in time that grows with their
        number; otherwise builds anew.

Raises:
    RuntimeError: ``max_degree`` is 0; ``alpha`` is below 1 or not finite; a
        file cannot be written.
    TypeError: An argument of the wrong type.
    OverflowError: A negative integer.
    KeyboardInterrupt: Ctrl-C, within half a second; the index is as before.

Example::

    db.create_index()
    hits = db.search(q, 10, _use_ann=True, ann_search_list_size=64))doc";

// `has_index` is the only bool in the dict; every other value is an int. `ram_estimate_bytes` is
// derived as live_codes_bytes + live_vectors_bytes_estimate + metadata_bytes_estimate, so 521000
// code bytes, no raw vectors and 40000 metadata bytes report 561000. Three keys report one number:
// vector_count, live_id_count and live_vectors_count are equal, and index_nodes equals
// ann_slot_count.
inline constexpr const char* kStats =
    R"doc(stats($self)
--

Report counts and sizes.

Returns:
    A dict of ints (``has_index`` is a bool):

    - ``vector_count``: vectors stored, as ``len(db)``; ``live_id_count`` and
      ``live_vectors_count`` are the same number.
    - ``segment_count``: segment files (one per flush that had writes).
    - ``buffered_vectors``: writes logged since the last flush.
    - ``dimension``, ``bits``: as the database was created.
    - ``total_disk_bytes``: bytes of the database's files, without the id
      table ``live_ids.bin``.
    - ``has_index``: whether a current graph index exists.
    - ``index_nodes``, ``ann_slot_count``: vectors in the current index (0
      without one).
    - ``graph_nodes``: nodes of the graph file loaded, current or not.
    - ``metadata_index_bytes``, ``metadata_indexed_fields``: memory of the
      metadata indexes that answer filters (roughly), and the fields (top-level
      and dotted paths) they answer.
    - ``unindexed_vectors``: vectors an approximate search finds outside the
      graph, exhaustively (all of them without a current index).
    - ``retired_nodes``: nodes of a kept index whose vectors were deleted or
      rewritten.
    - ``index_search_list_size``: the index's default ``ann_search_list_size``
      (0 without an index).
    - ``live_slot_count``: records in the slot files, deleted ones included
      until a flush removes them.
    - ``live_codes_bytes``: bytes of the code records.
    - ``live_vectors_bytes_estimate``: bytes of the raw vectors (0 without).
    - ``metadata_entries``, ``metadata_bytes_estimate``: records with
      metadata, and their size as JSON.
    - ``ram_estimate_bytes``: the sum of the three byte figures above.)doc";

// A flush runs automatically every `wal_flush_threshold` writes and inside close and create_index,
// so callers rarely need it directly. Once it returns, the state survives a power cut whatever
// `durability` was chosen at open. It is also the point where deleted records leave the slot
// files, which is why `live_slot_count` in stats counts them until then.
inline constexpr const char* kFlush =
    R"doc(flush($self)
--

Write the logged writes into a segment and commit the current state.

Durable against a power cut when it returns. Runs by itself every
``wal_flush_threshold`` writes, in :meth:`close` and in :meth:`create_index`.
Deleted records are squeezed out of the slot files here.

Raises:
    RuntimeError: A file cannot be written (the system's message and path).)doc";

// Closing does not invalidate the handle: later calls keep working, and a `with` block calls this
// at its end. Skipping close loses no acknowledged write because the next open replays the log;
// what close adds is the flush and the trimming of the slot files.
inline constexpr const char* kClose =
    R"doc(close($self)
--

Flush and trim the slot files to the records in use.

The handle stays usable afterwards (a later call works as before); dropping
the last handle without closing loses nothing either, as the next open
replays the log. A ``with`` block calls this at its end.

Raises:
    RuntimeError: A file cannot be written.)doc";

// Replacement is whole, never a merge: metadata {"a": 1, "b": 2} updated with {"b": 3} becomes
// {"b": 3}. Passing `None` or `{}` leaves the metadata untouched, so this call cannot clear
// metadata to empty; an update with `metadata=None` does that. The graph index survives, unlike
// after update, upsert or insert.
inline constexpr const char* kUpdateMetadata =
    R"doc(update_metadata($self, id, metadata=None, document=None)
--

Replace the metadata and/or the document of an existing id, keeping its vector.

The graph index is kept. The new metadata replaces the old one whole (keys
are not merged).

Args:
    id: An existing id.
    metadata: The new metadata dict, as in :meth:`insert`; ``None`` or ``{}``
        keep the current metadata.
    document: The new document; ``None`` keeps the current one.

Raises:
    RuntimeError: The id does not exist (``ID '<id>' does not exist``).
    TypeError: ``metadata`` is not a dict or None; ``document`` is not a str.
    ValueError: ``metadata`` nests deeper than 126 levels.

Example::

    db.update_metadata("doc-1", metadata={"status": "published"})
    db.update_metadata("doc-1", document="updated text"))doc";

// All rows are answered under one hold of the read lock, so writes cannot interleave between rows,
// and one bad row fails the whole call with no partial result. `n_results` defaults to 10 whereas
// search requires `top_k`, and each hit always carries all four keys because there is no `include`
// parameter here.
inline constexpr const char* kQuery =
    R"doc(query($self, query_embeddings, n_results=10, where_filter=None, _use_ann=False, ann_search_list_size=None, ann_upper_beam=None)
--

Search with several query vectors in one call.

Each row is answered as :meth:`search` answers one query, all under one hold
of the read lock; every hit has all four keys.

Args:
    query_embeddings: N query vectors: a 2-D array of shape ``(N, dimension)``
        (any float or integer dtype), or a sequence of N vectors of
        ``dimension`` numbers (nested lists, a list of arrays).
    n_results: Hits per query (default 10).
    where_filter: A metadata filter applied to every row (the syntax of
        :meth:`search`).
    _use_ann: As in :meth:`search`.
    ann_search_list_size: As in :meth:`search`.
    ann_upper_beam: As in :meth:`search`.

Returns:
    A list of N lists of hit dicts, in row order (``[]`` for N = 0).

Raises:
    ValueError: ``query_embeddings`` is not two-dimensional, the filter is
        malformed, or ``ann_upper_beam`` is 0.
    RuntimeError: A row's length is not ``dimension``, or a value is not a
        finite 32-bit float; nothing is returned.
    TypeError: Non-numeric values; ``where_filter`` is not a dict.
    OverflowError: ``n_results``, ``ann_search_list_size`` or
        ``ann_upper_beam`` is negative.

Example::

    all_results = db.query(
        query_embeddings=np.stack([q1, q2, q3]),
        n_results=5,
    ))doc";

// Worked paging: `limit=50, offset=50` skips the first 50 matching ids in insertion order and
// returns the 51st to 100th; a database changed between pages can shift them. `limit=None` means
// no limit, but `offset=None` is refused, so callers must pass an int for it.
inline constexpr const char* kListIds =
    R"doc(list_ids($self, where_filter=None, limit=None, offset=0)
--

Return ids, optionally filtered by metadata and paged.

Ids come in insertion order, as :meth:`list_all` returns them, so ``offset``
and ``limit`` page through a database that does not change meanwhile.

Args:
    where_filter: A metadata filter (the syntax of :meth:`search`).
    limit: At most this many ids; ``None`` for all.
    offset: Matching ids to skip first (default 0; None is refused).

Returns:
    A list of str.

Raises:
    ValueError: The filter is malformed.
    TypeError: An argument of the wrong type.
    OverflowError: ``limit`` or ``offset`` is negative.

Example::

    # All IDs for a given category, page 2
    ids = db.list_ids(where_filter={"kind": "A"}, limit=50, offset=50))doc";

// Keys merge across types through their JSON text: three vectors holding the str "1" and two
// holding the number 1 report {"1": 5}, and a bool true is keyed "true". Vectors lacking the field
// add nothing, so the counts can sum to less than `len(db)`; a dotted path reads one level into a
// nested dict per dot.
inline constexpr const char* kListMetadataValues =
    R"doc(list_metadata_values($self, field)
--

Count the distinct values of one metadata field across all vectors.

Args:
    field: A field name, or a dotted path (``"meta.source"`` reads key
        ``source`` of the dict stored under ``meta``).

Returns:
    A dict from each value to the number of vectors holding it. A str value
    is its own key; any other value is keyed by its compact JSON text
    (``1``, ``true``, ``null``, ``["a","b"]``), so the str ``"1"`` and the
    number ``1`` share a key. Vectors without the field are not counted.

Raises:
    TypeError: ``field`` is not a str.

Example::

    counts = db.list_metadata_values("source")
    # {"docs/readme.md": 42, "src/main.py": 17})doc";

}  // namespace norvex::python::doc
