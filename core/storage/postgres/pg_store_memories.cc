// The memories table operations of the PostgreSQL store: single rows,
// batches, listings and the consolidation cycle's narrow reads and writes.
//
// Orderings follow the SQLite store's and name their tie-break (the order
// rows were stored in, SQLite's rowid), with NULLs last, so that the two
// backends list equal keys alike.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/model/embedding_blob.h"
#include "core/model/memory_json.h"
#include "core/model/memory_row.h"
#include "core/storage/full_text.h"
#include "core/storage/postgres/pg_full_text.h"
#include "core/storage/postgres/pg_store.h"
#include "core/util/time.h"
#include "core/util/try.h"

namespace nerivo::pg {
namespace {

// Appends the condition (a WHERE clause with any ORDER BY and LIMIT) to the shared record column
// list after one space. Each caller keeps the result in a function-local static, so each string is
// built once per process.
std::string select_where(std::string_view condition) {
  std::string sql(kSelectRecord);
  sql += ' ';
  sql += condition;
  return sql;
}

// The ingestion time as SQLite's julianday(json_extract(...)) orders it.
#define NERIVO_INGESTION "((temporal_json::jsonb ->> 'ingestion_time')::timestamptz)"

// Twenty parameters fill twenty-one columns. $20, the write timestamp, goes to both created_at and
// updated_at, so a fresh row starts with the two equal.
constexpr std::string_view kSqlInsert =
    "INSERT INTO memories (id, tier, content_json, embedding_blob, temporal_json, source_json, "
    "salience_json, privacy_json, tags_json, metadata_json, links_json, content_hash, namespace, "
    "salience_score, fact_subject, fact_object, pref_key, source_channel, source_identity_id, "
    "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
    "$15, $16, $17, $18, $19, $20, $20)";

// Takes the same $1..$20 as the insert, so row_params serves both statements. created_at keeps its
// stored value and only updated_at moves.
constexpr std::string_view kSqlUpdate =
    "UPDATE memories SET tier=$2, content_json=$3, embedding_blob=$4, temporal_json=$5, "
    "source_json=$6, salience_json=$7, privacy_json=$8, tags_json=$9, metadata_json=$10, "
    "links_json=$11, content_hash=$12, namespace=$13, salience_score=$14, fact_subject=$15, "
    "fact_object=$16, pref_key=$17, source_channel=$18, source_identity_id=$19, updated_at=$20 "
    "WHERE id=$1";

// The order of the calls is the parameter numbering of kSqlInsert and kSqlUpdate, $1 the id
// through $20 the timestamp; moving one call shifts every later column. A record without an
// embedding binds a NULL typed as bytea, so the parameter still has a type.
Params row_params(const EncodedMemoryRow& row, const std::string& timestamp) {
  Params p;
  p.text(row.id).text(row.tier).text(row.content_json);
  if (row.embedding_blob) {
    p.bytes(*row.embedding_blob);
  } else {
    p.null(Type::Bytea);
  }
  p.text(row.temporal_json).text(row.source_json).text(row.salience_json).text(row.privacy_json);
  p.text(row.tags_json).text(row.metadata_json).text(row.links_json);
  p.optional_text(row.content_hash).optional_text(row.namespace_).float8(row.salience_score);
  p.optional_text(row.fact_subject).optional_text(row.fact_object).optional_text(row.pref_key);
  p.text(row.source_channel).optional_text(row.source_identity_id).text(timestamp);
  return p;
}

// Stores the row and its full-text entry, on the connection of the caller's
// transaction.
// The two statements go in one round trip.
Status insert_row(Connection& conn, const EncodedMemoryRow& row, const std::string& timestamp) {
  // The index step is built before anything is sent. If the content's text can't be indexed, the
  // error returns here and neither the row nor its entry is written.
  NERIVO_ASSIGN_OR_RETURN(auto index, index_document_step(row.id, fts_text_of_json(row.content_json)));
  const Params params = row_params(row, timestamp);
  // The row comes first and its full-text entry second, in that order within the one pipeline.
  const Connection::Step steps[] = {{kSqlInsert, &params}, {index.sql, &index.params}};
  NERIVO_ASSIGN_OR_RETURN(auto done, conn.pipeline(steps));
  (void)done;
  return {};
}

// Runs one statement inside read and decodes every returned row. A row that fails to decode fails
// the whole call rather than being dropped.
Result<RecordList> query_records(PostgresStore& store, std::string_view sql, const Params& params) {
  RecordList out;
  Status st = store.read([&](Connection& conn) -> Status {
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run(sql, params));
    NERIVO_ASSIGN_OR_RETURN(out, read_records(rows));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<SharedRecord> query_record(PostgresStore& store, std::string_view sql, const Params& params) {
  NERIVO_ASSIGN_OR_RETURN(auto list, query_records(store, sql, params));
  // A miss is an empty SharedRecord, not an error. With several matching rows only the first is
  // kept.
  return list.empty() ? SharedRecord() : list.front();
}

}  // namespace

// ---- Single records ----

Status PostgresStore::insert_memory(const MemoryRecord& record) {
  // Encoding and the timestamp are done before write, so the callback does only database work.
  const EncodedMemoryRow row = encode_memory_row(record);
  const std::string timestamp = timestamp_now();
  return write([&](Connection& conn) { return insert_row(conn, row, timestamp); });
}

// An ingest's look-up and insert, one round trip (see the schema's
// nerivo_insert_memory_unless_duplicate). A text the tokenizer refuses
// takes the two steps, so that the look-up still comes first.
Result<SharedRecord> PostgresStore::insert_memory_unless_duplicate(const MemoryRecord& record) {
  const EncodedMemoryRow row = encode_memory_row(record);
  // Tokenizing here decides which path is taken. When it yields no tokens, the base Storage's
  // two-step version runs instead, with its look-up before its insert.
  auto tokens = document_tokens(fts_text_of_json(row.content_json));
  if (!tokens) return Storage::insert_memory_unless_duplicate(record);
  Params params = row_params(row, timestamp_now());
  // Parameters $21 and $22 follow the row's twenty: the token count and the joined tokens, which
  // the schema function uses to index the text itself.
  params.int32(tokens->length).text(tokens->joined);
  SharedRecord existing;
  Status st = write([&](Connection& conn) -> Status {
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("SELECT * FROM nerivo_insert_memory_unless_duplicate($1, $2, $3, "
                                                "$4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
                                                "$17, $18, $19, $20, $21, $22)",
                                                params));
    NERIVO_ASSIGN_OR_RETURN(auto found, read_records(rows));
    // A returned row is the already-stored duplicate. No row means the record was inserted, and
    // the caller gets an empty SharedRecord.
    existing = found.empty() ? SharedRecord() : found.front();
    return {};
  });
  if (!st) return fail(st.error());
  return existing;
}

Result<SharedRecord> PostgresStore::get_memory(const Uuid& id) {
  static const std::string sql = select_where("WHERE id = $1");
  return query_record(*this, sql, Params().text(id.to_string()));
}

Status PostgresStore::update_memory(const MemoryRecord& record) {
  const EncodedMemoryRow row = encode_memory_row(record);
  const std::string timestamp = timestamp_now();
  return write([&](Connection& conn) -> Status {
    // Every column but created_at is set from the record, so a field the record leaves empty is
    // written empty.
    NERIVO_ASSIGN_OR_RETURN(auto done, conn.run(kSqlUpdate, row_params(row, timestamp)));
    // As SQLite's trigger on content_json: the entry is indexed anew (and
    // becomes the newest) whenever the row was written.
    if (done.affected() == 0) return {};
    // Reached only when the update matched a row. An unknown id returns success without writing or
    // indexing anything.
    return index_document(conn, row.id, fts_text_of_json(row.content_json));
  });
}

Status PostgresStore::rewrite_memory(const MemoryRecord& record) {
  // The server keeps no page images a client could overwrite; an update
  // replaces the row and its full-text entry.
  return update_memory(record);
}



Result<SharedRecord> PostgresStore::find_by_content_hash_of(std::string_view hash, const std::optional<Uuid>& owner) {
  // Asked by every ingest: a function of the schema, whose plan is kept.
  Params params;
  params.text(hash);
  if (owner) {
    params.text(owner->to_string());
  } else {
    // With no owner, $2 is a NULL typed as text, so the schema function receives the same argument
    // types either way.
    params.null(Type::Text);
  }
  return query_record(*this, "SELECT * FROM nerivo_memory_by_hash($1, $2)", params);
}


// ---- Listings ----

Result<RecordList> PostgresStore::list_by_tier(MemoryTier tier, uint64_t limit) {
  static const std::string sql =
      select_where("WHERE tier = $1 ORDER BY created_at DESC NULLS LAST, fact_subject DESC NULLS LAST, fact_object DESC NULLS LAST, pref_key DESC NULLS LAST, rowid DESC LIMIT $2");
  // Ties in created_at are broken by fact_subject, fact_object and pref_key, then by rowid, all
  // descending with NULLs last. Two rows stored at the same instant with equal keys list the
  // later-stored one first.
  return query_records(*this, sql, Params().text(tier_text(tier)).int64(limit_param(limit)));
}

Result<RecordList> PostgresStore::list_by_tier_ordered_by_ingestion(MemoryTier tier, uint64_t limit) {
  // Orders by the ingestion time parsed from temporal_json rather than created_at. Rows without
  // one follow all dated rows, and among equal times the later-stored row comes first.
  static const std::string sql =
      select_where("WHERE tier = $1 ORDER BY " NERIVO_INGESTION " DESC NULLS LAST, rowid DESC LIMIT $2");
  return query_records(*this, sql, Params().text(tier_text(tier)).int64(limit_param(limit)));
}

Result<std::vector<Uuid>> PostgresStore::list_ids_by_tier_ordered_by_ingestion(MemoryTier tier, uint64_t limit) {
  std::vector<Uuid> out;
  Status st = read([&](Connection& conn) -> Status {
    // Cleared inside the callback, so if read runs it more than once the ids of an earlier run are
    // not kept.
    out.clear();
    NERIVO_ASSIGN_OR_RETURN(
        auto rows, conn.run("SELECT id FROM memories WHERE tier = $1 ORDER BY " NERIVO_INGESTION
                            " DESC NULLS LAST, rowid DESC LIMIT $2",
                            Params().text(tier_text(tier)).int64(limit_param(limit))));
    // An id that doesn't parse is skipped, so the result can hold fewer ids than the rows
    // returned.
    for (int r = 0; r < rows.count(); ++r)
      if (auto id = Uuid::parse(rows.raw(r, 0))) out.push_back(*id);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}


Result<RecordList> PostgresStore::list_by_channel(std::string_view channel, uint64_t limit) {
  static const std::string sql =
      select_where("WHERE source_channel = $1 ORDER BY created_at DESC NULLS LAST, rowid DESC LIMIT $2");
  return query_records(*this, sql, Params().text(channel).int64(limit_param(limit)));
}



Result<RecordList> PostgresStore::list_by_tier_without_embedding(MemoryTier tier, uint64_t limit, uint64_t offset) {
  // Selects NULL in place of the blob, so no embedding crosses the wire. The page uses OFFSET over
  // the same order as list_by_tier, so successive pages follow one another while the table is
  // unchanged.
  static const std::string sql =
      "SELECT id, tier, content_json, NULL::bytea, temporal_json, source_json, salience_json, "
      "privacy_json, tags_json, metadata_json, links_json, content_hash, namespace FROM memories "
      "WHERE tier = $1 ORDER BY created_at DESC NULLS LAST, fact_subject DESC NULLS LAST, fact_object DESC NULLS LAST, pref_key DESC NULLS LAST, rowid DESC LIMIT $2 OFFSET $3";
  // The offset goes through limit_param too, turning the unsigned count into the int64 parameter.
  return query_records(*this, sql,
                       Params().text(tier_text(tier)).int64(limit_param(limit)).int64(limit_param(offset)));
}

Result<RecordList> PostgresStore::list_by_identity(const Uuid& person_id) {
  // Has no LIMIT: every row the person owns is returned, newest first.
  static const std::string sql =
      select_where("WHERE source_identity_id = $1 ORDER BY created_at DESC NULLS LAST, rowid DESC");
  return query_records(*this, sql, Params().text(person_id.to_string()));
}

Result<RecordList> PostgresStore::list_visible_by_tier(MemoryTier tier, const Uuid& person, uint64_t limit,
                                                       bool by_ingestion) {
  // "source_identity_id IS NULL" sorts false before true. With two rows at the same created_at,
  // one the person's own and one shared, the person's own row is listed first, then rowid breaks
  // any remaining tie.
  static const std::string by_created = select_where(
      "WHERE tier = $1 AND (source_identity_id = $2 OR source_identity_id IS NULL) "
      "ORDER BY created_at DESC NULLS LAST, source_identity_id IS NULL, rowid DESC LIMIT $3");
  static const std::string by_ingested = select_where(
      "WHERE tier = $1 AND (source_identity_id = $2 OR source_identity_id IS NULL) "
      "ORDER BY " NERIVO_INGESTION " DESC NULLS LAST, source_identity_id IS NULL, rowid DESC LIMIT $3");
  // The two statements differ only in their ordering key. by_ingestion chooses the one keyed on
  // the ingestion time in temporal_json.
  return query_records(*this, by_ingestion ? by_ingested : by_created,
                       Params().text(tier_text(tier)).text(person.to_string()).int64(limit_param(limit)));
}

Result<RecordList> PostgresStore::list_visible_by_channel(std::string_view channel, const Uuid& person,
                                                          uint64_t limit) {
  static const std::string sql = select_where(
      "WHERE source_channel = $1 AND (source_identity_id = $2 OR source_identity_id IS NULL) "
      "ORDER BY created_at DESC NULLS LAST, source_identity_id IS NULL, rowid DESC LIMIT $3");
  // Rows are visible to a person when they are the person's own or have no owner at all, with the
  // same tie order as list_visible_by_tier.
  return query_records(*this, sql, Params().text(channel).text(person.to_string()).int64(limit_param(limit)));
}

Result<std::vector<Uuid>> PostgresStore::list_visible_ids(const Uuid& person, uint64_t cap) {
  std::vector<Uuid> out;
  // One id more than the cap lets the caller tell that more than cap ids are visible. At
  // UINT64_MAX, adding one would wrap to zero, so the cap passes through unchanged.
  const uint64_t wanted = cap == UINT64_MAX ? cap : cap + 1;
  Status st = read([&](Connection& conn) -> Status {
    out.clear();
    // The LIMIT applies to the whole UNION ALL, not just its second branch. With no ORDER BY, the
    // server chooses which ids fill a cut-short result.
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("SELECT id FROM memories WHERE source_identity_id = $1 UNION ALL "
                                                "SELECT id FROM memories WHERE source_identity_id IS NULL LIMIT $2",
                                                Params().text(person.to_string()).int64(limit_param(wanted))));
    for (int r = 0; r < rows.count(); ++r)
      if (auto id = Uuid::parse(rows.raw(r, 0))) out.push_back(*id);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

// ---- Many records ----

Result<RecordList> PostgresStore::get_many(std::span<const Uuid> ids) {
  // Returns early, so an empty list never reaches the server.
  if (ids.empty()) return RecordList{};
  // The ids travel as one comma-joined text that the server splits, so one statement serves any
  // count. Rows come back in no set order, and ids with no row are simply absent.
  static const std::string sql = select_where("WHERE id = ANY(string_to_array($1, ','))");
  return query_records(*this, sql, Params().text(id_list(ids)));
}

Result<uint64_t> PostgresStore::insert_memories(std::span<const MemoryRecord> records) {
  // An empty batch returns zero without opening a write.
  if (records.empty()) return uint64_t{0};
  std::vector<EncodedMemoryRow> rows;
  rows.reserve(records.size());
  for (const MemoryRecord& record : records) rows.push_back(encode_memory_row(record));
  const std::string timestamp = timestamp_now();
  Status st = write([&](Connection& conn) -> Status {
    // Rows are inserted one by one on the write's connection. Each one takes its own round trip,
    // which insert_row pipelines as two statements.
    for (const EncodedMemoryRow& row : rows) {
      // The first failing row ends the callback with an error naming that row's id, and rows after
      // it are not tried.
      if (Status one = insert_row(conn, row, timestamp); !one)
        return storage_error("batch insert failed for memory " + row.id + ": " + one.error().detail());
    }
    return {};
  });
  if (!st) return fail(st.error());
  // The count returned is the number of records passed in.
  return uint64_t{records.size()};
}

Result<uint64_t> PostgresStore::update_salience_batch(std::span<const SalienceUpdate> updates) {
  if (updates.empty()) return uint64_t{0};
  const std::string timestamp = timestamp_now();
  Status st = write([&](Connection& conn) -> Status {
    // Each update is its own statement. An id with no row raises no error, and the returned count
    // is the number of updates given.
    for (const SalienceUpdate& u : updates) {
      NERIVO_ASSIGN_OR_RETURN(
          auto done, conn.run("UPDATE memories SET salience_json = $2, salience_score = $3, updated_at = $4 "
                              "WHERE id = $1",
                              Params().text(u.id.to_string()).text(u.salience_json).float8(u.effective_score).text(timestamp)));
      (void)done;
    }
    return {};
  });
  if (!st) return fail(st.error());
  return uint64_t{updates.size()};
}


Result<uint64_t> PostgresStore::erase_memories(std::span<const Uuid> ids) {
  uint64_t deleted = 0;
  if (ids.empty()) return deleted;
  Status st = write([&](Connection& conn) -> Status {
    // One list text is built and bound to both statements.
    const std::string list = id_list(ids);
    NERIVO_ASSIGN_OR_RETURN(auto done, conn.run("DELETE FROM memories WHERE id = ANY(string_to_array($1, ','))",
                                                Params().text(list)));
    // Only memory rows actually removed are counted. Ids with no row, and repeats of an id, add
    // nothing.
    deleted = static_cast<uint64_t>(done.affected());
    // Links from or to any of the ids are removed in the same write callback as the memories
    // themselves.
    NERIVO_ASSIGN_OR_RETURN(auto links, conn.run("DELETE FROM links WHERE source_id = ANY(string_to_array($1, ',')) "
                                                 "OR target_id = ANY(string_to_array($1, ','))",
                                                 Params().text(list)));
    (void)links;
    return {};
  });
  if (!st) return fail(st.error());
  return deleted;
}

Result<std::vector<std::pair<Uuid, Embedding>>> PostgresStore::list_embeddings_by_tier(MemoryTier tier,
                                                                                      uint64_t limit) {
  std::vector<std::pair<Uuid, Embedding>> out;
  Status st = read([&](Connection& conn) -> Status {
    out.clear();
    // Uses the same order as list_by_tier. The LIMIT counts rows before any are skipped below.
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("SELECT id, embedding_blob FROM memories WHERE tier = $1 "
                                                "ORDER BY created_at DESC NULLS LAST, fact_subject DESC NULLS LAST, fact_object DESC NULLS LAST, pref_key DESC NULLS LAST, rowid DESC LIMIT $2",
                                                Params().text(tier_text(tier)).int64(limit_param(limit))));
    for (int r = 0; r < rows.count(); ++r) {
      NERIVO_ASSIGN_OR_RETURN(Uuid id, uuid_at(rows, r, 0, "id"));
      // Rows with no blob, or whose blob decodes to an empty vector, are left out, so the result
      // can be shorter than the limit.
      if (rows.is_null(r, 1)) continue;
      Embedding vector = decode_embedding_blob(rows.raw(r, 1));
      if (!vector.empty()) out.emplace_back(id, std::move(vector));
    }
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

// ---- The consolidation cycle ----

Result<std::vector<SalienceRow>> PostgresStore::list_salience_by_tier(MemoryTier tier, uint64_t limit,
                                                                      uint64_t offset) {
  std::vector<SalienceRow> out;
  Status st = read([&](Connection& conn) -> Status {
    out.clear();
    // Paged by LIMIT and OFFSET over the same order as list_by_tier, reading only the id, temporal
    // and salience columns.
    NERIVO_ASSIGN_OR_RETURN(
        auto rows, conn.run("SELECT id, temporal_json, salience_json FROM memories WHERE tier = $1 "
                            "ORDER BY created_at DESC NULLS LAST, fact_subject DESC NULLS LAST, fact_object DESC NULLS LAST, pref_key DESC NULLS LAST, rowid DESC LIMIT $2 OFFSET $3",
                            Params().text(tier_text(tier)).int64(limit_param(limit)).int64(limit_param(offset))));
    for (int r = 0; r < rows.count(); ++r) {
      NERIVO_ASSIGN_OR_RETURN(Uuid id, uuid_at(rows, r, 0, "id"));
      auto temporal = decode_temporal_json(rows.raw(r, 1));
      // A row whose JSON doesn't decode fails the whole page instead of being skipped.
      if (!temporal) return storage_error("invalid temporal_json: " + temporal.error().detail());
      auto salience = decode_salience_json(rows.raw(r, 2));
      if (!salience) return storage_error("invalid salience_json: " + salience.error().detail());
      out.push_back(SalienceRow{id, std::move(*temporal), std::move(*salience)});
    }
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<ContentRow>> PostgresStore::list_content_by_tier(MemoryTier tier, uint64_t limit,
                                                                    uint64_t offset) {
  std::vector<ContentRow> out;
  Status st = read([&](Connection& conn) -> Status {
    out.clear();
    NERIVO_ASSIGN_OR_RETURN(
        auto rows, conn.run("SELECT id, content_json FROM memories WHERE tier = $1 "
                            "ORDER BY created_at DESC NULLS LAST, fact_subject DESC NULLS LAST, fact_object DESC NULLS LAST, pref_key DESC NULLS LAST, rowid DESC LIMIT $2 OFFSET $3",
                            Params().text(tier_text(tier)).int64(limit_param(limit)).int64(limit_param(offset))));
    for (int r = 0; r < rows.count(); ++r) {
      NERIVO_ASSIGN_OR_RETURN(Uuid id, uuid_at(rows, r, 0, "id"));
      auto content = decode_content_json(rows.raw(r, 1));
      // As in list_salience_by_tier, one undecodable content_json fails the whole page.
      if (!content) return storage_error("invalid content_json: " + content.error().detail());
      out.push_back(ContentRow{id, std::move(*content)});
    }
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<std::shared_ptr<const Embedding>>> PostgresStore::get_embeddings(std::span<const Uuid> ids) {
  // One slot per requested id, in request order. A slot stays null when no usable vector is found
  // for it.
  std::vector<std::shared_ptr<const Embedding>> out(ids.size());
  if (ids.empty()) return out;
  Status st = read([&](Connection& conn) -> Status {
    // Reset inside the callback, so a rerun of it starts with empty slots.
    std::fill(out.begin(), out.end(), nullptr);
    NERIVO_ASSIGN_OR_RETURN(
        auto rows, conn.run("SELECT t.ord, m.embedding_blob FROM unnest(string_to_array($1, ',')) "
                            "WITH ORDINALITY AS t(id, ord) JOIN memories m ON m.id = t.id "
                            "WHERE m.embedding_blob IS NOT NULL",
                            Params().text(id_list(ids))));
    for (int r = 0; r < rows.count(); ++r) {
      NERIVO_ASSIGN_OR_RETURN(int64_t ord, rows.int64(r, 0));
      Embedding vector = decode_embedding_blob(rows.raw(r, 1));
      // ord is checked against the vector's range before it is used as an index.
      if (!vector.empty() && ord >= 1 && static_cast<size_t>(ord) <= out.size())
        out[static_cast<size_t>(ord - 1)] = std::make_shared<const Embedding>(std::move(vector));
    }
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<Uuid>> PostgresStore::list_ids_by_tier_below_salience(MemoryTier tier, float threshold) {
  std::vector<Uuid> out;
  Status st = read([&](Connection& conn) -> Status {
    out.clear();
    // Only rows strictly below the threshold are selected, so a row at exactly the threshold is
    // kept out. The float threshold is sent as float8, and rows come in the order they were
    // stored.
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("SELECT id FROM memories WHERE tier = $1 AND salience_score < $2 "
                                                "ORDER BY rowid",
                                                Params().text(tier_text(tier)).float8(threshold)));
    for (int r = 0; r < rows.count(); ++r) {
      NERIVO_ASSIGN_OR_RETURN(Uuid id, uuid_at(rows, r, 0, "id"));
      out.push_back(id);
    }
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<bool>> PostgresStore::archive_memories(std::span<const Uuid> ids) {
  // One flag per id, in input order, each false until its update succeeds.
  std::vector<bool> done(ids.size(), false);
  if (ids.empty()) return done;
  const std::string timestamp = timestamp_now();
  Status st = write([&](Connection& conn) -> Status {
    // Reset inside the callback, so a rerun starts with every flag false.
    std::fill(done.begin(), done.end(), false);
    for (size_t i = 0; i < ids.size(); ++i) {
      // A row the database refuses is undone alone; the others go on.
      Status row = savepoint(conn, [&](Connection& c) -> Status {
        NERIVO_ASSIGN_OR_RETURN(auto r, c.run("UPDATE memories SET tier = $2, updated_at = $3 WHERE id = $1",
                                              Params()
                                                  .text(ids[i].to_string())
                                                  .text(tier_text(MemoryTier::Archived))
                                                  .text(timestamp)));
        (void)r;
        return {};
      });
      // The flag records that the row's statement ran without error inside its savepoint.
      if (row) {
        done[i] = true;
      } else if (conn.lost()) {
        return row;
      }
    }
    return {};
  });
  if (!st) return fail(st.error());
  return done;
}

Result<std::vector<std::pair<Uuid, std::shared_ptr<const Embedding>>>> PostgresStore::list_id_embeddings_by_tier(
    MemoryTier tier) {
  std::vector<std::pair<Uuid, std::shared_ptr<const Embedding>>> out;
  Status st = read([&](Connection& conn) -> Status {
    out.clear();
    // Rows come in stored order. Unlike list_embeddings_by_tier, a row without a usable embedding
    // is kept with a null pointer, so each row of the tier appears once.
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("SELECT id, embedding_blob FROM memories WHERE tier = $1 ORDER BY rowid",
                                                Params().text(tier_text(tier))));
    for (int r = 0; r < rows.count(); ++r) {
      NERIVO_ASSIGN_OR_RETURN(Uuid id, uuid_at(rows, r, 0, "id"));
      std::shared_ptr<const Embedding> vector;
      if (!rows.is_null(r, 1)) {
        Embedding v = decode_embedding_blob(rows.raw(r, 1));
        if (!v.empty()) vector = std::make_shared<const Embedding>(std::move(v));
      }
      out.emplace_back(id, std::move(vector));
    }
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<std::optional<Uuid>>> PostgresStore::find_promoters(std::span<const Uuid> members) {
  // One optional per member, in input order, left empty when no promoter is found.
  std::vector<std::optional<Uuid>> out(members.size());
  if (members.empty()) return out;
  Status st = read([&](Connection& conn) -> Status {
    std::fill(out.begin(), out.end(), std::nullopt);
    NERIVO_ASSIGN_OR_RETURN(
        auto rows, conn.run("SELECT t.ord, (SELECT l.source_id FROM links l JOIN memories m ON m.id = l.source_id "
                            "WHERE l.target_id = t.id AND l.relation = 'part_of' "
                            "ORDER BY m.created_at NULLS LAST, m.rowid LIMIT 1) "
                            "FROM unnest(string_to_array($1, ',')) WITH ORDINALITY AS t(id, ord)",
                            Params().text(id_list(members))));
    for (int r = 0; r < rows.count(); ++r) {
      NERIVO_ASSIGN_OR_RETURN(int64_t ord, rows.int64(r, 0));
      // NULL means the member has no promoter, and an ord outside the vector's range is ignored;
      // either way the slot stays empty.
      if (rows.is_null(r, 1) || ord < 1 || static_cast<size_t>(ord) > out.size()) continue;
      NERIVO_ASSIGN_OR_RETURN(Uuid id, uuid_at(rows, r, 1, "link source id"));
      out[static_cast<size_t>(ord - 1)] = id;
    }
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}


// ---- Following the Semantic tier ----

namespace {

// (0) the listing's key as a number that orders as the timestamp does
// (microseconds stay apart in a double), (1) 1 for a shared row in a
// person's listing, (2) the rowid, (3) the owner, then the record's columns.
#define NERIVO_ENTRY_COLUMNS                                                                        \
  "EXTRACT(EPOCH FROM " NERIVO_INGESTION ")::float8, (source_identity_id IS NULL)::int, rowid, "  \
  "source_identity_id, id, tier, content_json, embedding_blob, temporal_json, source_json, "        \
  "salience_json, privacy_json, tags_json, metadata_json, links_json, content_hash, namespace "    \
  "FROM memories"

// Decodes each record from column 4 onward, past the leading columns of NERIVO_ENTRY_COLUMNS. It
// then fills each entry's ingestion key, stored order and owner from columns 0, 2 and 3.
Result<std::vector<SemanticEntry>> read_entries(const Rows& rows) {
  NERIVO_ASSIGN_OR_RETURN(auto records, read_records(rows, 4));
  std::vector<SemanticEntry> out(records.size());
  for (int r = 0; r < rows.count(); ++r) {
    SemanticEntry& e = out[static_cast<size_t>(r)];
    // A row without an ingestion time gets NaN in place of a number.
    if (rows.is_null(r, 0)) {
      e.ingestion = std::numeric_limits<double>::quiet_NaN();  // sorts last, as NULLS LAST
    } else {
      NERIVO_ASSIGN_OR_RETURN(e.ingestion, rows.float8(r, 0));
    }
    NERIVO_ASSIGN_OR_RETURN(e.order, rows.int64(r, 2));
    // A shared row's owner stays empty, as does an owner text that doesn't parse.
    if (!rows.is_null(r, 3)) e.owner = Uuid::parse(rows.raw(r, 3));
    e.record = std::move(records[static_cast<size_t>(r)]);
  }
  return out;
}

// Both ends of semantic_log's seq. On an empty log both are NULL.
constexpr const char* kSqlSemanticBounds = "SELECT min(seq), max(seq) FROM semantic_log";

}  // namespace

Result<SemanticWindow> PostgresStore::semantic_window(const std::optional<Uuid>& person, uint64_t within) {
  static const std::string all = "SELECT " NERIVO_ENTRY_COLUMNS " WHERE tier = 'semantic' ORDER BY "
                                 NERIVO_INGESTION " DESC NULLS LAST, rowid DESC LIMIT $1";
  static const std::string visible =
      "SELECT " NERIVO_ENTRY_COLUMNS " WHERE tier = 'semantic' AND (source_identity_id = $2 OR "
      "source_identity_id IS NULL) ORDER BY " NERIVO_INGESTION " DESC NULLS LAST, source_identity_id IS NULL, "
      "rowid DESC LIMIT $1";
  SemanticWindow out;
  // One more than asked for tells whether the listing holds more.
  const int64_t limit = limit_param(within == std::numeric_limits<uint64_t>::max() ? within : within + 1);
  Status st = read([&](Connection& conn) -> Status {
    // The log position and the listing are read inside one in_snapshot call, so the position
    // describes the same state the entries were listed from.
    return in_snapshot(conn, [&]() -> Status {
      out = {};
      NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run(kSqlSemanticBounds));
      // With an empty log, max(seq) is NULL and the position stays 0.
      if (rows.count() == 1 && !rows.is_null(0, 1)) {
        NERIVO_ASSIGN_OR_RETURN(int64_t newest, rows.int64(0, 1));
        out.position = static_cast<uint64_t>(newest);
      }
      Params params;
      params.int64(limit);
      // $2 is bound only for the visible statement; the all statement takes just $1.
      if (person) params.text(person->to_string());
      NERIVO_ASSIGN_OR_RETURN(auto listed, conn.run(person ? visible : all, params));
      NERIVO_ASSIGN_OR_RETURN(out.entries, read_entries(listed));
      if (out.entries.size() > within) {
        out.entries.resize(within);
        out.cut_short = true;
      }
      return {};
    });
  });
  if (!st) return fail(st.error());
  return out;
}

Result<SemanticChanges> PostgresStore::semantic_changes_since(uint64_t position) {
  // Grouping by id and person lists each logged subject once, placed by its latest seq. An id
  // logged at seq 4 and again at 7 appears once, in 7's place.
  static const std::string logged =
      "SELECT id, person FROM (SELECT id, person, max(seq) AS seq FROM semantic_log WHERE seq > $1 "
      "GROUP BY id, person) l ORDER BY seq";
  // Fetches the current rows of memories, not people, logged after the position, and only those
  // still in the semantic tier. A logged id that was removed or left the tier gets no row.
  static const std::string now =
      "SELECT " NERIVO_ENTRY_COLUMNS " WHERE tier = 'semantic' AND id IN "
      "(SELECT id FROM semantic_log WHERE seq > $1 AND NOT person)";
  SemanticChanges out;
  Status st = read([&](Connection& conn) -> Status {
    return in_snapshot(conn, [&]() -> Status {
      out = {};
      NERIVO_ASSIGN_OR_RETURN(auto bounds, conn.run(kSqlSemanticBounds));
      uint64_t oldest = 0;
      if (bounds.count() == 1 && !bounds.is_null(0, 1)) {
        NERIVO_ASSIGN_OR_RETURN(int64_t o, bounds.int64(0, 0));
        NERIVO_ASSIGN_OR_RETURN(int64_t n, bounds.int64(0, 1));
        oldest = static_cast<uint64_t>(o);
        out.position = static_cast<uint64_t>(n);
      }
      // A log behind the position is another database's.
      out.complete = out.position == 0 ? position == 0
                                       : position + 1 >= oldest && position <= out.position;
      // There is nothing to read when the log can't cover the position, or when the caller is
      // already at the newest seq.
      if (!out.complete || position == out.position) return {};
      // The same since parameter, the caller's position as int64, is bound to both statements.
      const Params since = Params().int64(limit_param(position));
      NERIVO_ASSIGN_OR_RETURN(auto ids, conn.run(logged, since));
      NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run(now, since));
      NERIVO_ASSIGN_OR_RETURN(auto entries, read_entries(rows));
      // Points into entries, which must neither move nor be resized while by_id is in use.
      std::unordered_map<Uuid, SemanticEntry*, UuidHash> by_id;
      for (SemanticEntry& e : entries) by_id.emplace(e.record->id, &e);
      for (int r = 0; r < ids.count(); ++r) {
        auto id = Uuid::parse(ids.raw(r, 0));
        if (!id) {
          out.complete = false;  // not an id this store could name: the copy cannot follow it
          return {};
        }
        // Rows flagged as a person go to people and never look for a memory row.
        NERIVO_ASSIGN_OR_RETURN(bool person, ids.boolean(r, 1));
        if (person) {
          out.people.push_back(*id);
          continue;
        }
        SemanticChanges::Memory change{*id, std::nullopt};
        // Each memory id appears once among the logged rows, so each entry is moved out at most
        // once. A memory with no current row keeps now empty, meaning it is no longer a semantic
        // memory.
        if (auto it = by_id.find(*id); it != by_id.end()) change.now = std::move(*it->second);
        out.memories.push_back(std::move(change));
      }
      return {};
    });
  });
  if (!st) return fail(st.error());
  return out;
}

#undef NERIVO_ENTRY_COLUMNS

#undef NERIVO_INGESTION

}  // namespace nerivo::pg
